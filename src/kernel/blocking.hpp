// Blocking calls that interpreter exit can end: every wait that may block a thread for long
// goes through here.
//
//   k::Event done;                                      // set from any thread, no GIL needed
//   if (!k::wait(done, 2.0)) ...                        // GIL released; false at the limit
//
//   py::object value = k::future_result(future, timeout);  // a concurrent.futures.Future
//
//   response = k::blocking_call(session.attr("request"), args, kwargs,   // a Python call that
//                               [sockets] { shut(sockets); });           // may block; exit runs
//                                                                        // the cancel action
//   k::locked(lock, [&] { ... });                       // with lock: ..., acquired through it
//
// The exit and fork rules these follow are written at the top of kernel/lifecycle.hpp. A Python
// call made from C++ that may block for long (a sleep, a future's result, a server's request
// loop, network or device I/O, a callback of the program's own) goes through `blocking_call`;
// releasing the GIL around a wait any other way (py::gil_scoped_release, a Python `thread.join()`
// or `future.result()` made directly) is a bug, and tests/test_blocking_calls.py finds the
// blocking calls made any other way.
#pragma once

#include <pybind11/pybind11.h>

#include "kernel/errors.hpp"
#include "kernel/lifecycle.hpp"
#include "kernel/python.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace velmora::kernel {

namespace py = pybind11;

// Seconds beyond which a limit means none: any later deadline is kept here, inside the clock's
// range (about three years).
inline constexpr double longest_wait = 1e8;

// The time `seconds` from now; negative is now, and one beyond `longest_wait` (infinity included)
// is `longest_wait` from now rather than an overflow.
Clock::time_point deadline_after(double seconds);

// Raises concurrent.futures' TimeoutError: "no result within <timeout> s".
[[noreturn]] void raise_no_result_within(py::handle timeout);

// Seconds the exit hook waits for other threads to leave the extension.
inline constexpr double exit_grace = 3.0;
// Seconds it first gives the operations that can end cleanly (AtExit::stop_first), at most.
inline constexpr double stop_grace = 1.0;

// A flag threads wait for without the GIL; set from any thread, the GIL not needed. Its lock is
// a Monitor: a forked child gets one of its own.
class Event {
public:
    void set() {
        {
            std::unique_lock<std::mutex> lock = monitor_.lock();
            set_ = true;
        }
        monitor_.notify_all();
    }
    bool is_set() {
        std::unique_lock<std::mutex> lock = monitor_.lock();
        return set_;
    }
    // True once set, false at `deadline`. Call it without the GIL.
    bool wait_until(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock = monitor_.lock();
        return monitor_.wait_until(lock, deadline, [this] { return set_; });
    }

private:
    Monitor monitor_;
    bool set_ = false;
};

// When interpreter exit runs an operation's cancel action: together with refusing the other
// threads (`cancel`), or before any thread is refused, with the grace to end on its own
// (`stop_first`: the action asks it to stop, such as an event loop's stop, and whatever runs
// until it has stopped runs as usual).
enum class AtExit { cancel, stop_first };

// An in-flight blocking operation of this thread, for as long as this object lives: the exit
// guard runs `cancel` (once, with the GIL held) and waits for the operation to end (it then ends
// with `raise_exiting()`), unless its thread is held in a blocking call nested in the operation's
// own (a program's callback that the operation runs), which the cancel action cannot end.
// Registered once the guard has begun, `cancel` runs at once. Needs the GIL, on construction and
// destruction.
class Cancellable {
public:
    explicit Cancellable(std::function<void()> cancel, AtExit when = AtExit::cancel);
    ~Cancellable();
    // Whether exit has run the cancel action: the operation should end with `raise_exiting()`.
    bool cancelled() const noexcept;
    Cancellable(const Cancellable &) = delete;
    Cancellable &operator=(const Cancellable &) = delete;

    struct Entry;

private:
    std::shared_ptr<Entry> entry_;
};

// Raises SystemExit ("the interpreter is exiting"): how a thread whose blocking call exit cut
// short leaves, silently.
[[noreturn]] void raise_exiting();

// `callable(*args, **kwargs)`, a Python call that may block for long, made so that interpreter
// exit never unwinds this thread through the caller's frames (see above): it runs `cancel`
// (when given) at exit; a thread ended inside the call parks there; back once exit has begun,
// it raises SystemExit. Nothing of the call is left for C++ to release if the thread is ended.
py::object blocking_call(py::handle callable, py::tuple args = py::tuple(), py::dict kwargs = py::dict(),
                         std::function<void()> cancel = {}, AtExit when = AtExit::cancel);

// `lock.acquire()` of a threading lock, through `blocking_call`: held on return. A thread that
// exit refuses once it has the lock gives it back before it leaves with SystemExit.
void acquire(py::handle lock);

// `queue.get()` of a queue.SimpleQueue (whose put never waits), through `blocking_call`. A thread that
// exit refuses once it has taken an item puts it back before it leaves with SystemExit: the
// item (an end mark above all) is left for the threads that still take from the queue.
py::object take(py::handle queue);

// `with lock: body()`, the lock acquired through `acquire`.
template <typename Body>
void locked(py::handle lock, Body &&body) {
    acquire(lock);
    finally(std::forward<Body>(body), [&] { lock.attr("release")(); });
}

// A limit in seconds, as Python's waits take one: a number (TypeError otherwise); NaN raises
// ValueError. Negative values are kept (the callers give them their meaning).
double seconds_of(py::handle limit);

namespace detail {

// One stretch without the GIL: what PyEval_SaveThread and PyEval_RestoreThread do, with the
// exit rules above. Not a destructor's work: taking the GIL back may end the thread.
struct Released {
    PyThreadState *thread;
    bool refusable;  // not the thread that runs the exit
};
// Needs the GIL. Raises SystemExit on a thread that exit refuses, unless `whatever_exit` (a wait
// that must end, whatever exit does, since others write into the caller's frames).
Released release_gil(bool whatever_exit = false);
void take_gil_back(Released stretch);  // parks instead when this thread may no longer take it
// True once the exit hook wants this thread out of its wait. No GIL needed.
bool cut_short(const Released &stretch) noexcept;

// For as long as it lives, this thread runs a call into the extension: interpreter exit waits
// (bounded) for every other thread to leave such calls, since CPython may end it anywhere inside
// them. Cheap: a thread-local count and flag, a lock only on a thread's first call and when the
// thread ends. Touches no Python object.
class InExtension {
public:
    InExtension() noexcept;
    ~InExtension();
    InExtension(const InExtension &) = delete;
    InExtension &operator=(const InExtension &) = delete;
};

// Whether this thread may enter the extension now; false, with SystemExit set, once exit has
// begun and this is not the thread that runs it. Needs the GIL.
bool may_enter() noexcept;

// The wait loop: `wait_until(deadline)` (called without the GIL) until it says true, the
// limit passes, Ctrl-C, or exit. `seconds` < 0: no limit.
bool wait(const std::function<bool(Clock::time_point)> &wait_until, double seconds);

}  // namespace detail

// Waits up to `seconds` (no limit when negative) for `until(deadline)` to be true, with the GIL
// released; `until` waits at most to `deadline` (given in slices), is called without the GIL
// and must touch no Python object. True when it was, false at the limit. A Ctrl-C raises
// KeyboardInterrupt; interpreter exit raises SystemExit in any thread but the exiting one.
template <typename Until>
bool wait(Until &&until, double seconds) {
    return detail::wait(std::function<bool(Clock::time_point)>(std::forward<Until>(until)), seconds);
}
inline bool wait(Event &event, double seconds) {
    return detail::wait([&event](Clock::time_point deadline) { return event.wait_until(deadline); }, seconds);
}

// `future.result(timeout)` of a concurrent.futures.Future, waited for here rather than in
// Python: TimeoutError (concurrent.futures') naming the limit when it passes; `timeout` None
// waits without limit; NaN is a ValueError. When `gone` is set first (the thread that was to
// finish the future has ended), RuntimeError. The future goes on when the wait ends early.
py::object future_result(py::handle future, py::handle timeout, const std::shared_ptr<Event> &gone = nullptr);

// `thread.join(seconds)` of a threading.Thread (no limit when negative), waited for here: short
// waits between looks at `thread.is_alive()`. True when the thread has ended.
bool join(py::handle thread, double seconds);

// Runs `work` (native work that touches no Python object and does not block for long) with
// the GIL released, under the same exit rules as the waits.
template <typename Work>
std::invoke_result_t<Work> without_gil(Work &&work) {
    detail::Released stretch = detail::release_gil();
    if constexpr (std::is_void_v<std::invoke_result_t<Work>>) {
        try {
            work();
        } VELMORA_RETHROW_FORCED_UNWIND catch (...) {
            detail::take_gil_back(stretch);
            throw;
        }
        detail::take_gil_back(stretch);
        if (detail::cut_short(stretch)) raise_exiting();
    } else {
        std::invoke_result_t<Work> result = [&] {
            try {
                return work();
            } VELMORA_RETHROW_FORCED_UNWIND catch (...) {
                detail::take_gil_back(stretch);
                throw;
            }
        }();
        detail::take_gil_back(stretch);
        if (detail::cut_short(stretch)) raise_exiting();
        return result;
    }
}

// How many times this facility has released the GIL (for tests and benchmarks).
std::uint64_t gil_releases() noexcept;

// Registers the exit hooks and the fork reset (once per process). Called by the package's exec
// step, before any module registers its own exit work.
void install_exit_hook();

}  // namespace velmora::kernel
