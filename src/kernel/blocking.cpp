#include "kernel/blocking.hpp"

#include "kernel/python.hpp"

#include <algorithm>
#include <atomic>
#include <list>
#include <set>
#include <thread>
#include <vector>

namespace velmora::kernel {

struct Cancellable::Entry {
    std::function<void()> cancel;
    unsigned long thread;  // its ident, as threading gives it
    bool thread_goes_on;
    bool cancelled = false;
};

namespace {

// A thread's mark for interpreter exit: whether it is inside a call into the extension. Set
// and cleared on each call without a lock (a call into the extension is the per-frame path);
// the thread is listed on its first call and taken off when it ends.
struct Presence {
    unsigned long ident = PyThread_get_thread_ident();
    unsigned depth = 0;  // calls into the extension, nested
    std::atomic<bool> inside{false};
    Presence();
    ~Presence();
};

// What the exit hook and the daemon threads share. Made once and never destroyed: threads may
// still use it while the process ends.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;  // the hook waits on it
    std::condition_variable parked;   // never notified
    bool installed = false, exiting = false, abandoned = false;
    std::multiset<unsigned long> waiting;                       // daemon threads without the GIL in a wait here
    std::set<const Presence *> present;                         // threads that have called into the extension
    long reacquiring = 0;                                       // daemon threads on their way back to the GIL
    std::list<std::shared_ptr<Cancellable::Entry>> operations;  // of daemon threads
    std::atomic<std::uint64_t> releases{0};
};

Registry &registry() {
    static Registry *made = new Registry;
    return *made;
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

// The interpreter ends these threads at exit rather than waiting for them. A thread that
// Python did not start counts as one (threading calls it a daemon too).
bool daemon_thread() { return truthy(import_attr("threading", "current_thread")().attr("daemon")); }

[[noreturn]] void park(std::unique_lock<std::mutex> &lock) {
    for (;;) registry().parked.wait(lock);
}

Clock::time_point after(double seconds) {
    constexpr double longest = 1e8;  // keeps the deadline inside the clock's range
    seconds = std::clamp(seconds, 0.0, longest);
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Of the threads inside a call into the extension, those the interpreter may end at exit:
// daemon threads, and threads that Python did not start. Needs the GIL.
std::set<unsigned long> daemons_inside(const std::set<unsigned long> &inside) {
    std::set<unsigned long> daemons;
    py::dict active = import_attr("threading", "_active");
    for (unsigned long ident : inside) {
        py::int_ key(ident);
        if (!active.contains(key) || truthy(active[key].attr("daemon"))) daemons.insert(ident);
    }
    return daemons;
}

// Whether any of `threads` (idents) still runs. Needs the GIL.
bool any_running(const std::set<unsigned long> &threads) {
    for (py::handle thread : import_attr("threading", "enumerate")()) {
        py::object ident = thread.attr("ident");
        if (!ident.is_none() && threads.count(ident.cast<unsigned long>())) return true;
    }
    return false;
}

// Cancels the daemon threads' operations and waits, without the GIL and bounded, until the
// threads that were in them or in a wait here have ended (left every frame of ours); those
// still in a wait then park when they come back. Never raises: the interpreter's own exit
// work must go on.
void at_exit() noexcept {
    Registry &r = registry();
    try {
        std::vector<std::shared_ptr<Cancellable::Entry>> operations;
        std::set<unsigned long> threads, inside;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            r.exiting = true;
            operations.assign(r.operations.begin(), r.operations.end());
            threads.insert(r.waiting.begin(), r.waiting.end());
            for (const Presence *thread : r.present)
                if (thread->inside.load()) inside.insert(thread->ident);
        }
        inside.erase(PyThread_get_thread_ident());
        for (unsigned long ident : daemons_inside(inside)) threads.insert(ident);
        for (const auto &operation : operations) {
            if (!operation->thread_goes_on) threads.insert(operation->thread);
            operation->cancelled = true;
            try {
                operation->cancel();
            } catch (py::error_already_set &) {  // a socket closed already, a Ctrl-C: exit goes on
            } VELMORA_RETHROW_FORCED_UNWIND catch (...) {
            }
        }
        operations.clear();
        const Clock::time_point deadline = after(exit_grace);
        bool left;
        PyThreadState *thread = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> lock(r.mutex);
            left = r.changed.wait_until(lock, deadline, [&r] { return r.waiting.empty() && r.operations.empty(); });
        }
        PyEval_RestoreThread(thread);
        while (left && any_running(threads)) {
            if (Clock::now() >= deadline) left = false;
            thread = PyEval_SaveThread();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            PyEval_RestoreThread(thread);
        }
        if (left) return;
        thread = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> lock(r.mutex);
            r.abandoned = true;
            // Threads already past their check take the GIL back now, while nothing ends them.
            r.changed.wait(lock, [&r] { return r.reacquiring == 0; });
        }
        PyEval_RestoreThread(thread);
    } catch (py::error_already_set &) {
    } VELMORA_RETHROW_FORCED_UNWIND catch (...) {
    }
}

}  // namespace

Cancellable::Cancellable(std::function<void()> cancel, bool thread_goes_on) {
    if (!daemon_thread()) return;  // never cut short: the interpreter waits for it
    entry_ = std::make_shared<Entry>(Entry{std::move(cancel), PyThread_get_thread_ident(), thread_goes_on});
    Registry &r = registry();
    bool late;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        late = r.exiting;
        if (!late) r.operations.push_back(entry_);
    }
    if (late) {
        entry_->cancelled = true;
        entry_->cancel();
    }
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

bool exiting() noexcept {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.exiting;
}

namespace detail {

namespace {
Presence &this_thread() {
    thread_local Presence mine;
    return mine;
}  // namespace detail
}  // namespace

InExtension::InExtension() noexcept {
    Presence &thread = this_thread();
    if (thread.depth++ == 0) thread.inside.store(true);
}

InExtension::~InExtension() {
    Presence &thread = this_thread();
    if (--thread.depth == 0) thread.inside.store(false);
}

Released release_gil() {
    Registry &r = registry();
    bool daemon = daemon_thread();
    unsigned long ident = PyThread_get_thread_ident();
    if (daemon) {
        std::unique_lock<std::mutex> lock(r.mutex);
        if (r.exiting) {
            lock.unlock();
            raise_exiting();
        }
        r.waiting.insert(ident);
    }
    r.releases.fetch_add(1, std::memory_order_relaxed);
    return {PyEval_SaveThread(), daemon, ident};
}

void take_gil_back(Released stretch) {
    Registry &r = registry();
    if (stretch.daemon) {
        std::unique_lock<std::mutex> lock(r.mutex);
        r.waiting.erase(r.waiting.find(stretch.ident));
        r.changed.notify_all();
        if (r.abandoned || finalizing()) park(lock);
        ++r.reacquiring;
    } else if (finalizing()) {
        std::unique_lock<std::mutex> lock(r.mutex);
        park(lock);
    }
    PyEval_RestoreThread(stretch.thread);
    if (stretch.daemon) {
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            --r.reacquiring;
        }
        r.changed.notify_all();
    }
}

bool cut_short(const Released &stretch) noexcept {
    if (!stretch.daemon) return false;
    return exiting();
}

bool wait(const std::function<bool(Clock::time_point)> &until, double seconds) {
    using namespace std::chrono;
    const Clock::time_point deadline = seconds < 0 ? Clock::time_point::max() : after(seconds);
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
    double seconds = -1;
    if (!timeout.is_none()) {
        seconds = PyFloat_AsDouble(timeout.ptr());
        if (PyErr_Occurred()) throw py::error_already_set();
        seconds = std::max(seconds, 0.0);
    }
    auto done = std::make_shared<Event>();
    future.attr("add_done_callback")(py::cpp_function([done](py::handle) { done->set(); }));
    auto finished = [&done, &gone](Clock::time_point deadline) {
        return done->wait_until(deadline) || (gone && gone->is_set() && !done->is_set());
    };
    if (!wait(finished, seconds))
        raise(import_attr("concurrent.futures", "TimeoutError")(py::str("no result within {} s").format(timeout)));
    if (!done->is_set()) raise(PyExc_RuntimeError, "no result: the thread that was to give it has ended");
    return future.attr("result")(0);  // done: answers at once
}

bool join(py::handle thread, double seconds) {
    const Clock::time_point deadline = seconds < 0 ? Clock::time_point::max() : after(seconds);
    Event never;
    for (;;) {
        if (!truthy(thread.attr("is_alive")())) return true;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        wait(never, std::min(std::chrono::duration<double>(deadline - now).count(), 0.001));
    }
}

std::uint64_t gil_releases() noexcept { return registry().releases.load(std::memory_order_relaxed); }

void install_exit_hook() {
    Registry &r = registry();
    if (r.installed) return;
    // threading runs its exit hooks last registered first: concurrent.futures' (which joins the
    // pools' workers) must come after this one.
    py::module_::import("concurrent.futures.thread");
    py::module_ threading = py::module_::import("threading");
    if (!py::hasattr(threading, "_register_atexit")) return;
    threading.attr("_register_atexit")(py::cpp_function(at_exit));
    r.installed = true;
}

}  // namespace velmora::kernel
