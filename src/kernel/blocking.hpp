// Blocking calls that interpreter exit can end: every wait that may block a thread for long
// goes through here.
//
//   k::Event done;                                      // set from any thread, no GIL needed
//   if (!k::wait(done, 2.0)) ...                        // GIL released; false at the limit
//
//   py::object value = k::future_result(future, timeout);  // a concurrent.futures.Future
//
//   k::Cancellable watch([sockets] { shut(sockets); });     // while a Python call blocks:
//   response = k::call_to_exit(session.attr("request"), ...);  // exit runs the cancel action
//
// Why: at interpreter exit CPython ends a daemon thread when it next takes the GIL, by unwinding
// it (glibc's forced unwind) through whatever C++ frames it is in, whose Python references are
// then freed without the GIL. So no daemon thread may still be blocked in our frames when
// finalization begins:
// - an exit hook (threading's, which runs before concurrent.futures joins its workers and
//   before finalization) runs the cancel action of every operation a daemon thread has
//   registered, wakes every daemon thread waiting here, and waits (bounded, without the GIL)
//   until each of those threads has ended;
// - a daemon thread woken by the exit raises SystemExit (which ends a thread silently) with
//   the GIL held, so its frames unwind normally; one that enters a wait after the hook ran gets
//   SystemExit at once, without releasing the GIL. An operation that exit cancelled raises
//   SystemExit too (`raise_exiting`) rather than reporting a failure;
// - a daemon thread that would take the GIL back after the hook gave up on it, or once the
//   interpreter finalizes, parks (blocks for good) instead: what CPython 3.14 does itself.
// Threads that are not daemons are never cut short: the interpreter waits for them anyway.
//
// A wait slices its time so that a Ctrl-C on the main thread ends it (KeyboardInterrupt), as
// Python's own waits do. Any new blocking call goes through one of these; releasing the GIL
// around a wait any other way (py::gil_scoped_release, a Python blocking call such as
// `thread.join()` or `future.result()` made from C++) is a bug.
#pragma once

#include <pybind11/pybind11.h>

#include "kernel/python.hpp"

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

using Clock = std::chrono::steady_clock;

// Seconds the exit hook waits for daemon threads to leave the waits and operations.
inline constexpr double exit_grace = 3.0;

// A flag threads wait for without the GIL; set from any thread, the GIL not needed.
class Event {
public:
    void set() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }
    bool is_set() {
        std::lock_guard<std::mutex> lock(mutex_);
        return set_;
    }
    // True once set, false at `deadline`. Call it without the GIL.
    bool wait_until(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_until(lock, deadline, [this] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// An in-flight blocking operation of this thread, for as long as this object lives: when it
// is a daemon thread, interpreter exit runs `cancel` (once, with the GIL held) and waits for
// the operation to end and then, unless `thread_goes_on`, for the thread to end (the operation
// then ends with `raise_exiting()`). `thread_goes_on`: the thread carries on after the
// cancelled operation, as an event loop's thread that still has closing to do. Registered
// once exit has begun, `cancel` runs at once. Needs the GIL, on construction and destruction.
class Cancellable {
public:
    explicit Cancellable(std::function<void()> cancel, bool thread_goes_on = false);
    ~Cancellable();
    // Whether exit has run the cancel action: the operation should end with `raise_exiting()`.
    bool cancelled() const noexcept;
    Cancellable(const Cancellable &) = delete;
    Cancellable &operator=(const Cancellable &) = delete;

    struct Entry;

private:
    std::shared_ptr<Entry> entry_;
};

// True once the exit hook has begun.
bool exiting() noexcept;

// Raises SystemExit ("the interpreter is exiting"): how a daemon thread whose blocking call exit
// cut short leaves, silently.
[[noreturn]] void raise_exiting();

namespace detail {

// One stretch without the GIL: what PyEval_SaveThread and PyEval_RestoreThread do, with the
// exit rules above. Not a destructor's work: taking the GIL back may end the thread.
struct Released {
    PyThreadState *thread;
    bool daemon;
    unsigned long ident;
};
Released release_gil();                // needs the GIL
void take_gil_back(Released stretch);  // parks instead when this thread may no longer take it
// True once the exit hook wants this (daemon) thread out of its wait. No GIL needed.
bool cut_short(const Released &stretch) noexcept;

// For as long as it lives, this thread runs a call into the extension (a function or method
// it defines): interpreter exit waits (bounded) for a daemon thread to leave such calls, since
// CPython may end it anywhere inside them. Cheap: a thread-local count and flag, a lock
// only on a thread's first call and when the thread ends. Touches no Python object.
class InExtension {
public:
    InExtension() noexcept;
    ~InExtension();
    InExtension(const InExtension &) = delete;
    InExtension &operator=(const InExtension &) = delete;
};

// The wait loop: `wait_until(deadline)` (called without the GIL) until it says true, the
// limit passes, Ctrl-C, or exit. `seconds` < 0: no limit.
bool wait(const std::function<bool(Clock::time_point)> &wait_until, double seconds);

}  // namespace detail

// Waits up to `seconds` (no limit when negative) for `until(deadline)` to be true, with the GIL
// released; `until` waits at most to `deadline` (given in slices), is called without the GIL
// and must touch no Python object. True when it was, false at the limit. A Ctrl-C raises
// KeyboardInterrupt; interpreter exit raises SystemExit in a daemon thread.
template <typename Until>
bool wait(Until &&until, double seconds) {
    return detail::wait(std::function<bool(Clock::time_point)>(std::forward<Until>(until)), seconds);
}
inline bool wait(Event &event, double seconds) {
    return detail::wait([&event](Clock::time_point deadline) { return event.wait_until(deadline); }, seconds);
}

// `future.result(timeout)` of a concurrent.futures.Future, waited for here rather than in
// Python: TimeoutError (concurrent.futures') naming the limit when it passes; `timeout` None
// waits without limit. When `gone` is set first (the thread that was to finish the future has
// ended), RuntimeError. The future goes on when the wait ends early.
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
        return result;
    }
}

// How many times this facility has released the GIL (for tests and benchmarks).
std::uint64_t gil_releases() noexcept;

// Registers the exit hook (once per process). Called by the package's exec step, before any
// module registers its own exit work, so that work (a drain of uploads) runs before this.
void install_exit_hook();

}  // namespace velmora::kernel
