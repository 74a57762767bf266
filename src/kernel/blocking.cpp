#include "kernel/blocking.hpp"

#include "kernel/python.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <list>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace velmora::kernel {

namespace {

struct Presence;

}  // namespace

struct Cancellable::Entry {
    std::function<void()> cancel;
    unsigned long thread;  // its ident, as threading gives it
    AtExit when = AtExit::cancel;
    bool cancelled = false;
    const Presence *presence = nullptr;  // its thread's (which outlives the entry)
    unsigned depth = 0;                  // the thread's blocking calls when it was made
};

namespace {

// A thread's mark: how deep it is in calls into the extension. Set and cleared on each call
// without a lock (a call into the extension is the per-frame path); the thread is listed on
// its first call and taken off when it ends.
struct Presence {
    unsigned long ident = PyThread_get_thread_ident();
    unsigned depth = 0;  // calls into the extension, nested, since the last blocking call
    std::atomic<bool> inside{false};
    std::atomic<unsigned> blocking{0};  // blocking calls it is in, nested
    Presence();
    ~Presence();
};

// What the exit hook and the other threads share. Never destroyed: threads may still use it
// while the process ends. A forked child makes a new one and leaves this one as it was.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;  // the hook waits on it
    std::condition_variable parked;   // never notified
    bool abandoned = false;
    std::multiset<unsigned long> waiting;                       // threads without the GIL in a wait here
    std::set<Presence *> present;                               // threads that have called into the extension
    long reacquiring = 0;                                       // threads on their way back to the GIL
    std::list<std::shared_ptr<Cancellable::Entry>> operations;  // of every thread
};

std::atomic<Registry *> current{nullptr};
std::atomic<bool> installed{false};
std::atomic<std::uint64_t> releases{0};

Registry &registry() {
    Registry *r = current.load(std::memory_order_acquire);
    if (r) return *r;
    static Registry *first = new Registry;
    Registry *expected = nullptr;
    current.compare_exchange_strong(expected, first, std::memory_order_acq_rel);
    return *current.load(std::memory_order_acquire);
}

Presence &this_thread() {
    thread_local Presence mine;
    return mine;
}

Presence::Presence() {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.present.insert(this);
}

Presence::~Presence() {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.present.erase(this);
}

using detail::refused_here;

// Whether this thread runs the exit, once the guard has begun.
bool guard_runs_here() noexcept { return detail::guarded() && !refused_here(); }

[[noreturn]] void park(std::unique_lock<std::mutex> &lock) {
    for (;;) registry().parked.wait(lock);
}

// Blocks this thread for good, touching nothing: where a thread being ended by the interpreter
// stops instead of unwinding through our frames.
[[noreturn]] void park_here() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Gives up the GIL and parks: a thread that exit gave up on, back from a Python call.
[[noreturn]] void park_without_gil() {
    PyEval_SaveThread();
    park_here();
}

// Whether the thread of `operation` is held in a blocking call nested in the operation's own (a
// program's callback that the operation runs): its cancel action cannot end that, and
// finalization would end the thread in there, where it parks.
bool held_in_nested_call(const Cancellable::Entry &operation) {
    return operation.presence->blocking.load() > operation.depth + 1;
}

// Whether any thread but `me` is inside the extension, in a wait here or in an operation (lock held).
bool others_inside(const Registry &r, unsigned long me) {
    if (std::any_of(r.waiting.begin(), r.waiting.end(), [me](unsigned long t) { return t != me; })) return true;
    for (const auto &operation : r.operations)
        if (operation->thread != me && !held_in_nested_call(*operation)) return true;
    for (const Presence *thread : r.present)
        if (thread->ident != me && thread->inside.load()) return true;
    return false;
}

// `callable(*args, **kwargs)` with nothing of ours to unwind between here and the call: a
// thread that the interpreter ends in there stops in this frame.
PyObject *call_or_park(PyObject *callable, PyObject *args, PyObject *kwargs) {
#if defined(__GLIBCXX__)
    try {
        return PyObject_Call(callable, args, kwargs);
    } catch (abi::__forced_unwind &) {
        park_here();
    }
#else
    return PyObject_Call(callable, args, kwargs);
#endif
}

// For as long as it lives, this thread is in a blocking call: not inside as far as exit is
// concerned (a call it makes back into the extension is, again).
class Outside {
public:
    Outside() : thread_(this_thread()), depth_(std::exchange(thread_.depth, 0)) {
        thread_.inside.store(false);
        ++thread_.blocking;
    }
    ~Outside() {
        --thread_.blocking;
        thread_.depth = depth_;
        thread_.inside.store(depth_ > 0);
    }
    Outside(const Outside &) = delete;
    Outside &operator=(const Outside &) = delete;

private:
    Presence &thread_;
    unsigned depth_;
};

// Runs the cancel action of each of `operations` (GIL held), once; a failing one is let be: the
// interpreter's own exit work must go on.
void cancel_all(std::vector<std::shared_ptr<Cancellable::Entry>> &operations) {
    for (const auto &operation : operations) {
        operation->cancelled = true;
        try {
            operation->cancel();
        } catch (py::error_already_set &) {  // a socket closed already, a Ctrl-C: exit goes on
        } VELMORA_RETHROW_FORCED_UNWIND catch (...) {
        }
    }
    operations.clear();
}

// Waits, without the GIL, while `busy()` (looked at under the registry's lock every few
// milliseconds: marks change without it) and for at most `seconds`. Where `interruptible`, a
// Ctrl-C ends the wait at once, as it ends Python's own, and is taken here.
void exit_wait(Registry &r, double seconds, const std::function<bool()> &busy, bool interruptible) {
    using namespace std::chrono;
    const Clock::time_point deadline = deadline_after(seconds);
    for (;;) {
        bool still;
        PyThreadState *thread = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> lock(r.mutex);
            const Clock::time_point slice = std::min(deadline, Clock::now() + milliseconds(50));
            while ((still = busy()) && Clock::now() < slice) r.changed.wait_for(lock, milliseconds(5));
        }
        PyEval_RestoreThread(thread);
        if (!still || Clock::now() >= deadline) return;
        if (interruptible && PyErr_CheckSignals() != 0) {
            PyErr_Clear();
            return;
        }
    }
}

// The exit guard (atexit's): first asks the operations that can end cleanly to stop, and gives
// them a moment to end with no thread refused; then refuses the other threads, cancels their
// operations and waits, without the GIL and bounded, until none of them is inside; those still
// inside then park when they come back. A Ctrl-C ends its first wait. Never raises: the interpreter's
// own exit work must go on.
void at_exit() noexcept {
    Registry &r = registry();
    const unsigned long me = PyThread_get_thread_ident();
    try {
        std::vector<std::shared_ptr<Cancellable::Entry>> operations;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            for (const auto &operation : r.operations)
                if (operation->thread != me && operation->when == AtExit::stop_first) operations.push_back(operation);
        }
        if (!operations.empty()) {
            std::vector<std::shared_ptr<Cancellable::Entry>> stopping = operations;
            cancel_all(operations);
            // Until each has ended, or is held where only the cancelling below ends it (a wait of
            // its pass, a program's callback), or `stop_grace` has passed: the rest of the grace
            // is the others'.
            exit_wait(
                r, stop_grace,
                [&r, &stopping] {
                    return std::any_of(stopping.begin(), stopping.end(), [&r](const auto &operation) {
                        return std::find(r.operations.begin(), r.operations.end(), operation) != r.operations.end() &&
                               r.waiting.count(operation->thread) == 0 && !held_in_nested_call(*operation);
                    });
                },
                true);
        }
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            detail::begin_guard();
            for (const auto &operation : r.operations)
                if (operation->thread != me && !operation->cancelled) operations.push_back(operation);
        }
        cancel_all(operations);
        // Not cut short by a Ctrl-C: a thread still inside when finalization begins is ended in
        // our frames. The grace bounds it.
        exit_wait(r, exit_grace, [&r, me] { return others_inside(r, me); }, false);
        PyThreadState *thread = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> lock(r.mutex);
            if (others_inside(r, me)) {
                r.abandoned = true;
                // Threads already past their check take the GIL back now, while nothing ends them.
                r.changed.wait(lock, [&r] { return r.reacquiring == 0; });
            }
        }
        PyEval_RestoreThread(thread);
        // A Ctrl-C that came meanwhile has ended what it could: nothing is left for it to end.
        if (PyErr_CheckSignals() != 0) PyErr_Clear();
    } catch (py::error_already_set &) {
    } VELMORA_RETHROW_FORCED_UNWIND catch (...) {
    }
}

// In a forked child: a new registry, listing only the child's one thread; the old one is left
// as the fork found it, its lock perhaps held by a thread the child does not have.
void fresh_registry() {
    current.store(new Registry, std::memory_order_release);
    Presence &mine = this_thread();  // made now, it lists itself in the new registry
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.present.insert(&mine);
}

// blocking_call, with `give_back(result)` run (GIL held) when the call succeeded but the thread
// may not go on with its result (exit refused it meanwhile).
py::object call_through(py::handle callable, py::tuple args, py::dict kwargs, std::function<void()> cancel, AtExit when,
                        const std::function<void(PyObject *)> &give_back) {
    if (refused_here()) raise_exiting();
    std::optional<Cancellable> operation;
    if (cancel) {
        operation.emplace(std::move(cancel), when);
        if (operation->cancelled()) raise_exiting();
    }
    PyObject *result;
    {
        Outside outside;
        result = call_or_park(callable.ptr(), args.ptr(), kwargs.ptr());
    }
    if (refused_here() || (operation && operation->cancelled())) {
        // Given back while this thread still holds the GIL, whether it then leaves or parks.
        if (result && give_back) {
            give_back(result);
            PyErr_Clear();
        }
        {
            Registry &r = registry();
            std::unique_lock<std::mutex> lock(r.mutex);
            if (r.abandoned) {
                lock.unlock();
                park_without_gil();
            }
        }
        Py_XDECREF(result);
        PyErr_Clear();
        raise_exiting();
    }
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace

Cancellable::Cancellable(std::function<void()> cancel, AtExit when) {
    const Presence &thread = this_thread();
    entry_ = std::make_shared<Entry>(
        Entry{std::move(cancel), PyThread_get_thread_ident(), when, false, &thread, thread.blocking.load()});
    if (refused_here()) {
        entry_->cancelled = true;
        entry_->cancel();
        return;
    }
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.operations.push_back(entry_);
}

bool Cancellable::cancelled() const noexcept { return entry_ && entry_->cancelled; }

Cancellable::~Cancellable() {
    if (!entry_) return;
    Registry &r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.operations.remove(entry_);
    }
    r.changed.notify_all();
    // Unwound without the GIL: what the action holds is leaked, not released.
    if (finalizing()) new std::shared_ptr<Entry>(std::move(entry_));
}

void raise_exiting() {
    PyErr_SetString(PyExc_SystemExit, "the interpreter is exiting");
    throw py::error_already_set();
}

Clock::time_point deadline_after(double seconds) {
    seconds = std::clamp(seconds, 0.0, longest_wait);
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void raise_no_result_within(py::handle timeout) {
    raise(import_attr("concurrent.futures", "TimeoutError")(py::str("no result within {} s").format(timeout)));
}

py::object blocking_call(py::handle callable, py::tuple args, py::dict kwargs, std::function<void()> cancel,
                         AtExit when) {
    return call_through(callable, std::move(args), std::move(kwargs), std::move(cancel), when, {});
}

void acquire(py::handle lock) {
    call_through(lock.attr("acquire"), py::tuple(), py::dict(), {}, AtExit::cancel, [&lock](PyObject *acquired) {
        if (acquired == Py_True) Py_XDECREF(PyObject_CallMethod(lock.ptr(), "release", nullptr));
    });
}

py::object take(py::handle queue) {
    return call_through(queue.attr("get"), py::tuple(), py::dict(), {}, AtExit::cancel,
                        [&queue](PyObject *item) { Py_XDECREF(PyObject_CallMethod(queue.ptr(), "put", "O", item)); });
}

double seconds_of(py::handle limit) {
    double seconds = PyFloat_AsDouble(limit.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isnan(seconds)) raise(PyExc_ValueError, "Invalid value NaN (not a number)");
    return seconds;
}

namespace detail {

InExtension::InExtension() noexcept {
    Presence &thread = this_thread();
    if (thread.depth++ == 0) thread.inside.store(true);
}

InExtension::~InExtension() {
    Presence &thread = this_thread();
    if (--thread.depth == 0) thread.inside.store(false);
}

bool may_enter() noexcept {
    if (!refused_here()) return true;
    PyErr_SetString(PyExc_SystemExit, "the interpreter is exiting");
    return false;
}

Released release_gil(bool whatever_exit) {
    Registry &r = registry();
    const unsigned long ident = PyThread_get_thread_ident();
    bool refusable;
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        refusable = !guard_runs_here();
        if (refused_here() && !whatever_exit) {
            lock.unlock();
            raise_exiting();
        }
        r.waiting.insert(ident);
    }
    releases.fetch_add(1, std::memory_order_relaxed);
    return {PyEval_SaveThread(), refusable};
}

void take_gil_back(Released stretch) {
    Registry &r = registry();
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        r.waiting.erase(r.waiting.find(PyThread_get_thread_ident()));
        r.changed.notify_all();
        if (!guard_runs_here() && (r.abandoned || finalizing())) park(lock);
        ++r.reacquiring;
    }
    PyEval_RestoreThread(stretch.thread);
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        --r.reacquiring;
    }
    r.changed.notify_all();
}

bool cut_short(const Released &stretch) noexcept { return stretch.refusable && refused_here(); }

bool wait(const std::function<bool(Clock::time_point)> &until, double seconds) {
    using namespace std::chrono;
    if (std::isnan(seconds)) raise(PyExc_ValueError, "Invalid value NaN (not a number)");
    const Clock::time_point deadline = seconds < 0 ? Clock::time_point::max() : deadline_after(seconds);
    for (;;) {
        Released stretch = release_gil();
        const Clock::time_point now = Clock::now();
        const Clock::time_point slice = deadline - now > milliseconds(50) ? now + milliseconds(50) : deadline;
        bool done, cut;
        try {
            done = until(slice);
            cut = cut_short(stretch);
        } VELMORA_RETHROW_FORCED_UNWIND catch (...) {
            take_gil_back(stretch);
            throw;
        }
        take_gil_back(stretch);
        if (cut) raise_exiting();  // even when done: what follows would run on into the exit
        if (done) return true;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (slice >= deadline) return false;
    }
}

}  // namespace detail

py::object future_result(py::handle future, py::handle timeout, const std::shared_ptr<Event> &gone) {
    double seconds = timeout.is_none() ? -1 : std::max(seconds_of(timeout), 0.0);
    auto done = std::make_shared<Event>();
    future.attr("add_done_callback")(py::cpp_function([done](py::handle) { done->set(); }));
    auto finished = [&done, &gone](Clock::time_point deadline) {
        return done->wait_until(deadline) || (gone && gone->is_set() && !done->is_set());
    };
    if (!wait(finished, seconds)) raise_no_result_within(timeout);
    if (!done->is_set()) raise(PyExc_RuntimeError, "no result: the thread that was to give it has ended");
    return future.attr("result")(0);  // done: answers at once
}

bool join(py::handle thread, double seconds) {
    const Clock::time_point deadline = seconds < 0 ? Clock::time_point::max() : deadline_after(seconds);
    Event never;
    for (;;) {
        if (!truthy(thread.attr("is_alive")())) return true;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        wait(never, std::min(std::chrono::duration<double>(deadline - now).count(), 0.001));
    }
}

std::uint64_t gil_releases() noexcept { return releases.load(std::memory_order_relaxed); }

void install_exit_hook() {
    if (installed.exchange(true)) return;
    detail::install_lifecycle();  // its fork handler runs first in a child
    py::module_::import("atexit").attr("register")(py::cpp_function(at_exit));
    reset_in_forked_child(fresh_registry);
}

}  // namespace velmora::kernel
