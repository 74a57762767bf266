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
// Why: CPython ends a thread that asks for the GIL once the interpreter finalizes, by unwinding
// it (glibc's forced unwind) through whatever C++ frames it is in, whose Python references are
// then freed without the GIL. So when finalization begins no thread other than the exiting one
// may be inside our frames, whatever it is doing there. The guarantee rests on the marks, not on
// each call site:
// - every call into the extension (a signed function or method, a coroutine step, a callback
//   made with k::callback) marks its thread as inside for as long as it runs;
// - the exit hook, registered with atexit at import, first asks the operations that can end
//   cleanly (an event loop's run, `AtExit::stop_first`) to stop, and waits for them at most
//   `stop_grace` seconds (less where one is held in a wait here, which only what follows ends);
//   then refuses new entries from every other thread (they get SystemExit, which ends a thread
//   silently), runs the cancel action of every operation still in flight, and waits, without
//   the GIL and for at most `exit_grace` seconds, until no other thread is inside;
// - the program's own atexit work may run before or after the hook (atexit runs its work in
//   the reverse order of registration, and a program may register some before importing the
//   package): on the thread that runs the exit, after the hook, whatever an operation stopped
//   first served can be done on that thread itself (a session runs its stopped loop there);
// - a thread in a blocking Python call made through `blocking_call` does not count as inside:
//   should finalization end it in there, the unwinding stops at that call's own frame, which
//   then parks the thread (blocks it for good) instead of going on through ours; back from the
//   call once exit has begun, it leaves with SystemExit;
// - a thread woken in a wait here raises SystemExit with the GIL held, so its frames unwind
//   normally; one that would take the GIL back after the hook gave up on it, or once the
//   interpreter finalizes, parks instead: what CPython 3.14 does itself.
// A thread left inside after the grace (native work or a Python call that is not blocking and
// takes longer than that) is what remains unguarded.
//
// A Python call made from C++ that may block for long (a sleep, a future's result, a server's
// request loop, network or device I/O, a callback of the program's own) goes through
// `blocking_call`; releasing the GIL around a wait any other way (py::gil_scoped_release, a
// Python `thread.join()` or `future.result()` made directly) is a bug, and tests/test_blocking_calls.py
// finds the known blocking calls made any other way.
//
// Process-wide state and fork: every piece of process-wide state (this facility's registry,
// the helper threads' pool, the HTTP watchdog and look-ups) is replaced by a fresh one in a
// forked child (`reset_in_forked_child`), so the child starts with nothing registered, no wait
// inherited and no lock held: a lock that another thread held at the fork is never touched
// again. What the library holds of a dependency that keeps threads of its own (the Flight
// connections) is kept in the child as the fork found it, never closed nor freed there.
// Lock order: a thread holds at most one of these locks at a time, takes none of them while it
// waits for the GIL, and calls no Python while holding one.
#pragma once

#include <pybind11/pybind11.h>

#include "kernel/errors.hpp"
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

using Clock = std::chrono::steady_clock;

// Seconds beyond which a limit means none: any later deadline is kept here, inside the clock's
// range (about three years).
inline constexpr double longest_wait = 1e8;

// The time `seconds` from now; negative is now, and one beyond `longest_wait` (infinity included)
// is `longest_wait` from now rather than an overflow.
Clock::time_point deadline_after(double seconds);

// Raises concurrent.futures' TimeoutError: "no result within <timeout> s".
[[noreturn]] void raise_no_result_within(py::handle timeout);

// 0 in the process the extension was loaded in, one more in each forked child. What a process
// makes records it, to tell its own from what a forked child inherited. No GIL needed.
unsigned long process_generation() noexcept;

// Seconds the exit hook waits for other threads to leave the extension.
inline constexpr double exit_grace = 3.0;
// Seconds it first gives the operations that can end cleanly (AtExit::stop_first), at most.
inline constexpr double stop_grace = 1.0;

// A flag threads wait for without the GIL; set from any thread, the GIL not needed. A forked
// child's copy keeps its state and gets a lock of its own on its first use there (the one copied
// may be held by a thread the child does not have).
class Event {
public:
    void set() {
        own();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }
    bool is_set() {
        own();
        std::lock_guard<std::mutex> lock(mutex_);
        return set_;
    }
    // True once set, false at `deadline`. Call it without the GIL.
    bool wait_until(Clock::time_point deadline) {
        own();
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_until(lock, deadline, [this] { return set_; });
    }

private:
    void own() {
        if (made_in_.load(std::memory_order_acquire) != 2 * process_generation()) renew();
    }
    void renew();  // the lock and its condition made anew, once per process

    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
    std::atomic<unsigned long> made_in_{2 * process_generation()};  // see renew()
};

// When interpreter exit runs an operation's cancel action: together with refusing the other
// threads (`cancel`), or before any thread is refused, with the grace to end on its own
// (`stop_first`: the action asks it to stop, such as an event loop's stop, and whatever runs
// until it has stopped runs as usual).
enum class AtExit { cancel, stop_first };

// An in-flight blocking operation of this thread, for as long as this object lives: interpreter
// exit runs `cancel` (once, with the GIL held) and waits for the operation to end (it then ends
// with `raise_exiting()`). Registered once exit has begun, `cancel` runs at once. Needs the GIL,
// on construction and destruction.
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

// True once the exit hook has begun: the extension refuses every thread but the exiting one.
bool exiting() noexcept;

// Whether this thread runs the interpreter's exit: the thread the exit hook runs on, and before
// the hook the main thread. Needs the GIL.
bool runs_the_exit();

// True once the interpreter has begun to exit at all (threading's shutdown has begun: from then
// on the thread pools refuse work, and CPython 3.12 starts no thread), before `exiting`. Needs
// the GIL.
bool exit_begun();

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

// `with lock: body()`, the lock acquired through `acquire`.
template <typename Body>
void locked(py::handle lock, Body &&body) {
    acquire(lock);
    finally(std::forward<Body>(body), [&] { lock.attr("release")(); });
}

// A limit in seconds, as Python's waits take one: a number (TypeError otherwise); NaN raises
// ValueError. Negative values are kept (the callers give them their meaning).
double seconds_of(py::handle limit);

// Runs `reset` in a forked child, before anything else of the extension runs there (with the
// GIL, on the one thread the child has). For process-wide state: it is to make a fresh one and
// leave the old one (and its locks) untouched. Needs the GIL.
void reset_in_forked_child(std::function<void()> reset);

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
