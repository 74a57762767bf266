// A module's global names, as the module's functions read them.
//
//   namespace { k::Globals globals; }
//
//   void exec_session(py::module_ m) {
//       globals.bind(m);                        // first thing the module's statements do
//       m.attr("requests") = py::module_::import("requests");
//       ...
//   }
//
//   ... globals["requests"].attr("post")(url, "json"_a = body);   // in a function, when it runs
//
//   namespace { k::Globals globals; k::Log log{globals}; }
//   ... log("info", "Using %s", name);                  // logging.info("Using %s", name)
//
// A name is looked up in the module's namespace at the moment of use, as a Python function
// reads its globals: a caller or a test that replaces a module attribute is seen by the next
// call. No module is looked up through sys.modules.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace velmora::kernel {

namespace py = pybind11;

class Globals {
public:
    constexpr Globals() = default;
    Globals(const Globals &) = delete;
    Globals &operator=(const Globals &) = delete;

    // Binds the namespace (the `__dict__`) of `module`. Ownership: a strong reference that is
    // never released. The namespace lives until the process ends, like the lazily made
    // objects pybind11 leaks on purpose at exit; so nothing here calls into Python from a
    // static destructor, and a function of the module that outlives the module object
    // still finds its names. When the module's statements run again (an earlier import
    // failed and is retried), the new namespace replaces the old one, which is released.
    // Needs the GIL.
    void bind(py::module_ module) {
        PyObject *dict = PyModule_GetDict(module.ptr());
        Py_INCREF(dict);
        Py_XDECREF(std::exchange(namespace_, dict));
    }

    // The value of the module's global `name`; NameError when the module has none. Needs the GIL.
    py::object operator[](const char *name) const {
        PyObject *value = PyDict_GetItemWithError(namespace_, py::str(name).ptr());
        if (!value) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(value);
    }

private:
    PyObject *namespace_ = nullptr;
};

// Lines on the root logger through the module's own `logging` global, read at each call like
// any other: `log("info", "Using %s", name)` is `logging.info("Using %s", name)`, keyword
// arguments included. Needs the GIL.
class Log {
public:
    explicit constexpr Log(const Globals &globals) : globals_(globals) {}

    template <typename... Args>
    void operator()(const char *level, Args &&...args) const {
        globals_["logging"].attr(level)(std::forward<Args>(args)...);
    }

private:
    const Globals &globals_;
};

}  // namespace velmora::kernel
