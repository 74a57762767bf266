// The C++ state behind an object that is exactly an instance of a class made by define_class,
// for calls that skip Python when they can (a per-frame call into a part the caller holds).
#pragma once

#include <pybind11/pybind11.h>

#include "kernel/pyclass.hpp"

namespace velmora::kernel {

namespace py = pybind11;

// Remembers the object it was last asked about (held, so that its address names it alone) and
// that object's state: a subclass or a stand-in has none, and the caller goes through Python.
// `State` may be declared only where this is held; `of` needs it complete.
template <typename State>
class ExactInstance {
public:
    // The state of `object` when its type is State's class itself, else null.
    State *of(py::handle object) {
        if (object.ptr() != seen_.ptr()) {
            bool exact = Py_TYPE(object.ptr()) == reinterpret_cast<PyTypeObject *>(py::type::of<State>().ptr());
            seen_ = py::reinterpret_borrow<py::object>(object);
            state_ = exact ? &instance<State>(object) : nullptr;
        }
        return state_;
    }

    // The object last asked about.
    const py::object &object() const { return seen_; }

private:
    py::object seen_;
    State *state_ = nullptr;
};

}  // namespace velmora::kernel
