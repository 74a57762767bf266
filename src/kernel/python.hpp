// Small helpers for calling into Python.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora::kernel {

namespace py = pybind11;

// `module.name`, imported now (for names a function looks up each time it runs).
inline py::object import_attr(const char *module, const char *name) {
    return py::module_::import(module).attr(name);
}

// A built-in such as `property` or `super`.
inline py::object builtin(const char *name) { return import_attr("builtins", name); }

}  // namespace velmora::kernel
