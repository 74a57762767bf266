// Python callables made from C++ functions that introspection reads like Python functions:
// a name, a qualified name, a module, a docstring and a signature for help(), inspect.signature,
// typing.get_type_hints and Typer (a bound C++ function has none of these).
//
// Functions, methods, constructors and properties that pybind11 defines are signed by the kernel
// once their module or class is made: names, defaults and keyword-only markers come from their
// py::arg declarations, annotations from `annotate` given at the same place:
//
//   cls.def("connect", connect, arg("timeout") = 15.0, arg("blocking") = true, connect_doc,
//           k::annotate("timeout"_a = float_, "blocking"_a = bool_, "return"_a = Any));
//   cls.def_property_readonly("is_connected", is_connected, doc, k::annotate("return"_a = bool_));
//
// A signed callable binds to instances like a Python function (a method descriptor) and
// forwards every call to the C++ function unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include "kernel/direct_call.hpp"

#include <optional>
#include <utility>

namespace velmora::kernel {

namespace py = pybind11;

// A function's annotations as `__annotations__` holds them: parameter name (or "return") to
// annotation object.
struct Annotations {
    py::dict values;
};

template <typename... Items>
Annotations annotate(Items &&...items) {
    return Annotations{py::dict(std::forward<Items>(items)...)};
}

// The objects annotations are made of: `t.Optional[t.str]`, `t.list[t.str] | t.None`.
struct TypeNames {
    py::object str, int_, float_, bool_, None, Any, Optional, List, Dict, Callable, list, dict, tuple, set;
};
TypeNames type_names();

// `inspect.Parameter(name, POSITIONAL_OR_KEYWORD, annotation=..., default=...)`; without a
// default the parameter is required.
py::object parameter(const char *name, py::object annotation, std::optional<py::object> default_value = std::nullopt);

// A callable that calls `body` with the arguments it gets and carries `__signature__` (built
// from `parameters`, returning `return_annotation`), `__annotations__`, `__name__`,
// `__qualname__`, `__module__` (the name of `module`) and `__doc__`. `body` must accept the
// parameters by keyword under their names.
py::object signed_function(py::module_ module, const char *name, const char *doc, py::cpp_function body,
                           py::list parameters, py::object return_annotation = py::none());

// Replaces the pybind11 functions defined in `module` by signed callables.
void sign_module(py::module_ module);

// Replaces the pybind11 methods, constructors, class and static methods and property
// accessors of `cls` by signed callables (qualified names `Class.name`).
void sign_class(py::handle cls);

// The signed form of one pybind11 function (or `function` itself when its parameters are
// unnamed); `first` names a lone unnamed first parameter ("self" of a method).
py::object sign(py::handle function, py::handle module_name, py::handle qualname, const char *first = nullptr);

namespace detail {
// Keeps the annotations given at a definition until the kernel signs that function.
void keep_annotations(const void *record, py::dict values);
}  // namespace detail

}  // namespace velmora::kernel

namespace pybind11::detail {

template <>
struct process_attribute<velmora::kernel::Annotations> : process_attribute_default<velmora::kernel::Annotations> {
    static void init(const velmora::kernel::Annotations &annotations, function_record *record) {
        velmora::kernel::detail::keep_annotations(record, annotations.values);
    }
};

}  // namespace pybind11::detail
