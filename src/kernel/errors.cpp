#include "kernel/errors.hpp"

#include "kernel/python.hpp"

namespace velmora::kernel {

namespace {

// sys.exc_info() as an `except` block sees it, for the length of one call; the one before
// comes back afterwards.
class Handling {
public:
    explicit Handling(const py::error_already_set &error) {
        PyErr_GetExcInfo(&type_, &value_, &traceback_);
        PyErr_SetExcInfo(py::object(error.type()).release().ptr(), py::object(error.value()).release().ptr(),
                         py::object(error.trace()).release().ptr());
    }
    // Takes the references back; runs no Python code. A thread unwound at interpreter exit has
    // no GIL here: they are leaked.
    ~Handling() {
        if (!finalizing()) PyErr_SetExcInfo(type_, value_, traceback_);
    }
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

private:
    PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;
};

}  // namespace

Coroutine suppress_ordinary(py::object awaitable) {
    bool completed = true;
    try {
        co_await std::move(awaitable);
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        completed = false;
    }
    co_return completed;
}

py::error_already_set as_python_error() {
    try {
        throw;
    } catch (py::error_already_set &e) {
        return e;
    } VELMORA_RETHROW_FORCED_UNWIND catch (...) {
        py::detail::try_translate_exceptions();
    }
    return py::error_already_set();
}

bool exit_suppresses(py::handle exit, py::handle manager, const py::error_already_set &error) {
    Handling handling(error);
    // An error raised in C++ has no traceback yet: None, as sys.exc_info() would say.
    py::object traceback = error.trace() ? error.trace() : py::none();
    return truthy(exit(manager, error.type(), error.value(), traceback));
}

void clean_up(std::exception_ptr pending, std::initializer_list<std::function<void()>> steps) {
    for (const auto &step : steps) {
        try {
            step();
        } catch (...) {
            std::exception_ptr error = current_error();
            if (!pending) pending = error;
        }
    }
    if (pending) std::rethrow_exception(pending);
}

}  // namespace velmora::kernel
