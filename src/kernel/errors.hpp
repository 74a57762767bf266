// Errors on their way through C++: which ones code may handle, `with` blocks, and clean-up
// steps that run however the work ended.
//
//   try { ... } catch (py::error_already_set &e) {
//       if (!k::ordinary(e)) throw;            // KeyboardInterrupt, CancelledError, ... pass on
//       log("warning", ...);
//   }
//
//   k::suppress_ordinary([&] { sock.attr("shutdown")(how); });    // try: ... except Exception: pass
//   co_await k::suppress_ordinary(session.attr("close")());        // the same around an await
//
//   k::with(lock, [&] { ... });                 // with lock: ...
//   k::with(open(path), [&](py::object file) { data = json.attr("load")(file); });
//
//   k::finally([&] { scan(); },                 // try: scan()
//              [&] { close_bus(a); },           // finally: close_bus(a); close_bus(b)
//              [&] { close_bus(b); });          //   (each step also after an earlier one failed)
//
// A C++ destructor must not call Python code that can raise (an exception leaving a
// destructor ends the process): release Python resources with these instead.
#pragma once

#include <pybind11/pybind11.h>

#include "kernel/coroutine.hpp"
#include "kernel/python.hpp"

#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::kernel {

namespace py = pybind11;

// An ordinary error: the Exception family, what code may catch and handle. KeyboardInterrupt,
// SystemExit, GeneratorExit and asyncio.CancelledError are BaseException only and pass on.
inline bool ordinary(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

// `try: work() except Exception: pass`: true when the work ran to its end, false when an
// ordinary error ended it; any other error passes on.
template <typename Work>
    requires(std::is_invocable_v<Work &> && !std::is_base_of_v<py::handle, std::remove_cvref_t<Work>>)
bool suppress_ordinary(Work &&work) {
    try {
        work();
        return true;
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        return false;
    }
}

// `try: await awaitable except Exception: pass`, for a coroutine to await: its result is True
// when the await ran to its end, False when an ordinary error ended it; any other error
// (cancellation included) passes on.
Coroutine suppress_ordinary(py::object awaitable);
inline Coroutine suppress_ordinary(Coroutine &&inner) { return suppress_ordinary(std::move(inner).to_python()); }

// Inside a `catch (...)` block: lets glibc's forced unwind go on (the rule on ending threads
// in kernel/coroutine.hpp); for code that cannot put VELMORA_RETHROW_FORCED_UNWIND before it.
inline void rethrow_forced_unwind() {
    try {
        throw;
    } VELMORA_RETHROW_FORCED_UNWIND catch (...) {
    }
}

// Inside a `catch (...)` block that keeps the error for later: the caught exception (glibc's
// forced unwind goes on instead).
inline std::exception_ptr current_error() {
    rethrow_forced_unwind();
    return std::current_exception();
}

// Inside a `catch (...)` block: the caught exception as the Python error it becomes when it
// reaches Python (a Python error as it is; a C++ one translated the way pybind11 does).
py::error_already_set as_python_error();

// Calls `exit(manager, type, value, traceback)` for the error leaving a `with` body, with that
// error as the exception being handled (so one raised by __exit__ has it as __context__, as
// in Python); true when __exit__ suppresses it.
bool exit_suppresses(py::handle exit, py::handle manager, const py::error_already_set &error);

// `with manager: body()` (or `with manager as entered: body(entered)`): __enter__, the body,
// then __exit__, also when the body fails. __exit__ gets the body's error as Python gives it
// (a C++ error as the Python error it becomes), and a true result suppresses it, ending the
// block normally; an error raised by __exit__ takes the place of the body's. glibc's forced
// unwind leaves without calling __exit__ (no Python may run then).
template <typename Body>
void with(py::handle manager, Body &&body) {
    py::handle type(reinterpret_cast<PyObject *>(Py_TYPE(manager.ptr())));
    // A thread ended at interpreter exit unwinds through here without the GIL: leaked, not released.
    struct Methods {
        py::object enter, exit, entered;
        ~Methods() { leak_if_finalizing(enter, exit, entered); }
    } held{type.attr("__enter__"), type.attr("__exit__")};
    held.entered = held.enter(manager);
    try {
        if constexpr (std::is_invocable_v<Body, py::object>)
            body(held.entered);
        else
            body();
    } catch (py::error_already_set &e) {
        if (!exit_suppresses(held.exit, manager, e)) throw;
        return;
    } catch (...) {
        rethrow_forced_unwind();
        py::error_already_set e = as_python_error();
        if (!exit_suppresses(held.exit, manager, e)) throw e;
        return;
    }
    py::none none;
    held.exit(manager, none, none, none);
}

// Runs every step in order, each also after an earlier one failed, then rethrows the first
// error: `pending` (the error that called for the clean-up) when there is one, else the first
// failing step's. Later errors are dropped: a clean-up that fails must not hide why the work
// ended. Returns normally only when there was no error at all.
void clean_up(std::exception_ptr pending, std::initializer_list<std::function<void()>> steps);

// `try: work() finally: step1(); step2(); ...`, except that every step runs even when an
// earlier one fails, and the first error passes on (the work's, else the first failing
// step's). Returns what `work` returns.
template <typename Work, typename... Steps>
std::invoke_result_t<Work> finally(Work &&work, Steps &&...steps) {
    using Result = std::invoke_result_t<Work>;
    std::exception_ptr error;
    if constexpr (std::is_void_v<Result>) {
        try {
            work();
        } catch (...) {
            error = current_error();
        }
        clean_up(error, {std::function<void()>(std::ref(steps))...});
    } else {
        std::optional<Result> result;
        try {
            result.emplace(work());
        } catch (...) {
            error = current_error();
        }
        clean_up(error, {std::function<void()>(std::ref(steps))...});
        return std::move(*result);
    }
}

// `try: work() except BaseException: step1(); step2(); ...; raise`: the steps run only when
// the work fails, all of them, and the work's error passes on.
template <typename Work, typename... Steps>
std::invoke_result_t<Work> on_failure(Work &&work, Steps &&...steps) {
    try {
        return work();
    } catch (...) {
        clean_up(current_error(), {std::function<void()>(std::ref(steps))...});
        throw;  // not reached: clean_up rethrows the work's error
    }
}

}  // namespace velmora::kernel
