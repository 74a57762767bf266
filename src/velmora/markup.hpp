// Outside text shown through Rich's console markup.
#pragma once

#include "kernel/python.hpp"

namespace velmora {

namespace py = pybind11;

// `text` with everything that Rich would read as markup escaped, so it prints literally.
inline py::str escaped(py::handle text) { return kernel::import_attr("rich.markup", "escape")(py::str(text)); }

}  // namespace velmora
