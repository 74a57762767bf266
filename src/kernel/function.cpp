#include "kernel/function.hpp"

#include "kernel/python.hpp"

namespace velmora::kernel {

py::object parameter(const char *name, py::object annotation, std::optional<py::object> default_value) {
    py::object Parameter = import_attr("inspect", "Parameter");
    py::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
    py::object value = default_value ? *default_value : Parameter.attr("empty");
    return Parameter(name, kind, py::arg("default") = value, py::arg("annotation") = annotation);
}

py::object signed_function(py::module_ module, const char *name, const char *doc, py::cpp_function body,
                           py::list parameters, py::object return_annotation) {
    // A partial object forwards the call and, unlike a built-in function, takes attributes.
    py::object function = import_attr("functools", "partial")(body);
    py::object empty = import_attr("inspect", "Parameter").attr("empty");
    py::dict annotations;
    for (py::handle each : parameters)
        if (!py::object(each.attr("annotation")).is(empty)) annotations[each.attr("name")] = each.attr("annotation");
    annotations["return"] = return_annotation;
    function.attr("__signature__") =
        import_attr("inspect", "Signature")(parameters, py::arg("return_annotation") = return_annotation);
    function.attr("__annotations__") = annotations;
    function.attr("__name__") = name;
    function.attr("__qualname__") = name;
    function.attr("__module__") = module.attr("__name__");
    function.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    return function;
}

}  // namespace velmora::kernel
