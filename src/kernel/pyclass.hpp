// Python classes built from C++, also on pure-Python bases (pybind11 classes cannot
// derive from those). The class is made the way a `class` statement makes it, through
// the bases' metaclass, with C++ functions as its methods:
//
//   ClassBuilder track(m, "CameraVideoTrack", py::make_tuple(VideoStreamTrack), doc);
//   auto cls = track.defining_class();
//   track.def_init([cls](py::object self, py::str name) { cls.super(self).attr("__init__")(); ... });
//   track.def("recv", recv);          // recv returns a Coroutine: an async method
//   track.attr("kind", py::str("video"));
//   m.attr("CameraVideoTrack") = track.build();
//
// Methods receive the instance as their first argument (`py::object self`).
#pragma once

#include <pybind11/options.h>
#include <pybind11/pybind11.h>

#include "kernel/function.hpp"
#include "kernel/python.hpp"

#include <memory>
#include <string>
#include <utility>

namespace velmora::kernel {

namespace py = pybind11;

// The class a method was defined in, for `super()` calls; known once the class is built.
class DefiningClass {
public:
    DefiningClass() : class_(std::make_shared<py::object>()) {}
    const py::object &get() const { return *class_; }
    // `super(DefiningClass, self)`, what a zero-argument `super()` means in the class body.
    py::object super(py::handle self) const;

private:
    friend class ClassBuilder;
    std::shared_ptr<py::object> class_;
};

class ClassBuilder {
public:
    ClassBuilder(py::module_ module, const char *name, py::tuple bases = py::tuple(), const char *doc = nullptr);

    // An instance method. `extra` takes the parameter declarations (`param`; the first names `self`).
    template <typename F, typename... Extra>
    ClassBuilder &def(const char *name, F &&f, const char *doc = nullptr, const Extra &...extra) {
        return method(name, function(std::forward<F>(f), name, doc, extra...));
    }

    // `__init__` (pybind11 reserves that name for its own constructors, hence a method of its own).
    template <typename F, typename... Extra>
    ClassBuilder &def_init(F &&f, const char *doc = nullptr, const Extra &...extra) {
        return method("__init__", function(std::forward<F>(f), "init", doc, extra...));
    }

    template <typename F, typename... Extra>
    ClassBuilder &def_static(const char *name, F &&f, const char *doc = nullptr, const Extra &...extra) {
        return attr(name, builtin("staticmethod")(function(std::forward<F>(f), name, doc, extra...)));
    }

    // A read-only property; the getter takes the instance.
    template <typename Get, typename... Extra>
    ClassBuilder &def_property(const char *name, Get &&get, const char *doc = nullptr, const Extra &...extra) {
        return attr(name, builtin("property")(function(std::forward<Get>(get), name, nullptr, extra...), py::none(),
                                              py::none(), doc ? py::object(py::str(doc)) : py::object(py::none())));
    }

    // A class attribute, shared by all instances.
    ClassBuilder &attr(const char *name, py::object value);

    DefiningClass defining_class() const { return defining_; }

    // Creates the class; its C++ methods are signed like Python functions.
    py::object build();

private:
    // Docstrings stay exactly as written: no signature lines.
    template <typename F, typename... Extra>
    static py::cpp_function function(F &&f, const char *name, const char *doc, const Extra &...extra) {
        py::options options;
        options.disable_function_signatures();
        return py::cpp_function(std::forward<F>(f), py::name(name), py::doc(doc), extra...);
    }

    ClassBuilder &method(const char *name, py::cpp_function function);

    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict namespace_;
    DefiningClass defining_;
};

// Raises TypeError naming the class when `self`, an instance of a class made by define_class,
// has no C++ state (made by `__new__` alone, its `__init__` never ran).
void require_initialized(py::handle self);

// Makes the attributes that a class made in C++ defines (but for the double-underscore ones,
// such as `__init__`) raise that TypeError on its instances while they have no C++ state. What a
// Python subclass defines, and attributes set on the instance, stay usable before its __init__
// has called the base's. Reading is guarded by the class's signed methods and property
// accessors themselves (sign_class), so that attribute look-ups stay the interpreter's own
// (method calls without a bound method); setting, by the class.
void guard_uninitialized(PyHeapTypeObject *type);

namespace detail {
// Whether `type` is a class that guard_uninitialized set up.
bool guards_state(PyTypeObject *type);
// Whether `self`, an instance of such a class, has no C++ state; the TypeError is set then.
bool refuse_uninitialized(PyObject *self);
}  // namespace detail

// The C++ state of `self`, an instance of the class define_class made for T.
template <typename T>
T &instance(py::handle self) {
    // Looked up once: define_class registers a class once per process, and it stays.
    static const py::detail::type_info *const type = py::detail::get_type_info(typeid(T));
    if (!type) return self.cast<T &>();
    if (Py_TYPE(self.ptr()) == type->type) {  // the class itself (the per-frame calls): no search
        auto state = reinterpret_cast<py::detail::instance *>(self.ptr())->get_value_and_holder(type, false);
        if (!state.holder_constructed()) require_initialized(self);
        return *state.template value_ptr<T>();
    }
    if (PyObject_TypeCheck(self.ptr(), type->type)) require_initialized(self);
    return self.cast<T &>();
}

// Defines the pybind11 class for the C++ type T in `module`, once per process: pybind11
// registers a type only once, so when a module's statements run again (its first import
// failed later on), the class made then is bound instead of being defined anew. Its methods
// reach the state through `instance<T>(self)`.
//
//   kernel::define_class<Client>(m, "Client", [](auto &cls) { cls.def(...); }, py::dynamic_attr());
template <typename T, typename Define, typename... Extra>
void define_class(py::module_ module, const char *name, Define &&define, const Extra &...extra) {
    if (const auto *registered = py::detail::get_type_info(typeid(T))) {
        module.attr(name) = py::handle(reinterpret_cast<PyObject *>(registered->type));
        return;
    }
    py::options options;
    options.disable_function_signatures();
    py::class_<T> cls(module, name, extra..., py::custom_type_setup(guard_uninitialized));
    define(cls);
    sign_class(cls);
}

}  // namespace velmora::kernel
