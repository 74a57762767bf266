#include "kernel/pyclass.hpp"

#include <exception>

namespace velmora::kernel {

namespace {

bool has_state(PyObject *self) {
    return reinterpret_cast<py::detail::instance *>(self)->get_value_and_holder().holder_constructed();
}

// Whether `cls` is a class that define_class made, rather than a Python subclass of one.
bool made_in_cpp(py::handle cls) {
    const auto *info = py::detail::get_type_info(reinterpret_cast<PyTypeObject *>(cls.ptr()));
    return info && reinterpret_cast<PyObject *>(info->type) == cls.ptr();
}

// Whether `name`, looked up on an instance without C++ state, would reach that state: it names
// an attribute of a class made in C++ (its fields, properties and methods). Double-underscore
// names stay reachable (`__init__` gives the instance its state), and so does everything a
// Python subclass defines or sets on the instance, as for any Python class.
bool guarded(PyObject *self, PyObject *name) {
    if (PyUnicode_Check(name) && PyUnicode_Tailmatch(name, py::str("__").ptr(), 0, 2, -1) == 1) return false;
    for (py::handle cls : py::reinterpret_borrow<py::tuple>(Py_TYPE(self)->tp_mro)) {
        if (cls.attr("__dict__").contains(py::handle(name))) return made_in_cpp(cls);
    }
    return false;
}

PyObject *raise_uninitialized(PyObject *self) {
    PyErr_Format(PyExc_TypeError, "%s instance is not initialized: its __init__() was never called",
                 Py_TYPE(self)->tp_name);
    return nullptr;
}

// Lookups that cannot raise through C++: a failed one reports a Python error.
bool refused(PyObject *self, PyObject *name) {
    if (has_state(self)) return false;
    try {
        return guarded(self, name);
    } catch (py::error_already_set &e) {
        e.restore();
        return true;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return true;
    }
}

int guarded_setattro(PyObject *self, PyObject *name, PyObject *value) {
    if (refused(self, name)) {
        if (!PyErr_Occurred()) raise_uninitialized(self);
        return -1;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

}  // namespace

void require_initialized(py::handle self) {
    if (!has_state(self.ptr())) {
        raise_uninitialized(self.ptr());
        throw py::error_already_set();
    }
}

void guard_uninitialized(PyHeapTypeObject *type) { type->ht_type.tp_setattro = guarded_setattro; }

namespace detail {

bool guards_state(PyTypeObject *type) { return type->tp_setattro == guarded_setattro; }

bool refuse_uninitialized(PyObject *self) {
    if (has_state(self)) return false;
    raise_uninitialized(self);
    return true;
}

}  // namespace detail

py::object DefiningClass::super(py::handle self) const { return builtin("super")(*class_, self); }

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
