// Python callables made from C++ functions that introspection reads like Python functions:
// a name, a docstring and a signature for inspect.signature, typing.get_type_hints and
// inspect.getdoc. Typer builds its commands from these (a bound C++ function has no signature).
//
//   py::list params;
//   params.append(kernel::parameter("verbose", bool_type, py::bool_(false)));
//   m.attr("run") = kernel::signed_function(m, "run", "Run it.", py::cpp_function(run, py::arg("verbose")), params);
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace velmora::kernel {

namespace py = pybind11;

// `inspect.Parameter(name, POSITIONAL_OR_KEYWORD, annotation=..., default=...)`; without a
// default the parameter is required.
py::object parameter(const char *name, py::object annotation, std::optional<py::object> default_value = std::nullopt);

// A callable that calls `body` with the arguments it gets and carries `__signature__` (built
// from `parameters`, returning `return_annotation`), `__annotations__`, `__name__`,
// `__qualname__`, `__module__` (the name of `module`) and `__doc__`. `body` must accept the
// parameters by keyword under their names.
py::object signed_function(py::module_ module, const char *name, const char *doc, py::cpp_function body,
                           py::list parameters, py::object return_annotation = py::none());

}  // namespace velmora::kernel
