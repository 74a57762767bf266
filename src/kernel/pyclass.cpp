#include "kernel/pyclass.hpp"

namespace velmora::kernel {

py::object DefiningClass::super(py::handle self) const {
    return builtin("super")(*class_, self);
}

ClassBuilder::ClassBuilder(py::module_ module, const char *name, py::tuple bases, const char *doc)
    : module_(std::move(module)), name_(name), bases_(std::move(bases)) {
    // Without these, type() takes __module__ from whatever Python frame is running.
    namespace_["__module__"] = module_.attr("__name__");
    namespace_["__qualname__"] = py::str(name_);
    if (doc) namespace_["__doc__"] = py::str(doc);
}

ClassBuilder &ClassBuilder::attr(const char *name, py::object value) {
    namespace_[name] = std::move(value);
    return *this;
}

ClassBuilder &ClassBuilder::method(const char *name, py::cpp_function function) {
    // Built-in functions do not bind to instances; an instancemethod wrapper does.
    auto bound = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!bound) throw py::error_already_set();
    return attr(name, std::move(bound));
}

py::object ClassBuilder::build() {
    // types.new_class resolves the metaclass and runs __prepare__ like a class statement.
    py::dict body = namespace_;
    py::cpp_function exec_body([body](py::dict ns) { ns.attr("update")(body); });
    py::object cls = py::module_::import("types").attr("new_class")(name_, bases_, py::dict(), exec_body);
    *defining_.class_ = cls;
    sign_class(cls);
    return cls;
}

}  // namespace velmora::kernel
