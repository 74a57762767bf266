#include "kernel/lifecycle.hpp"

#include "kernel/python.hpp"

#include <atomic>
#include <new>
#include <set>

namespace velmora::kernel {

namespace {

using namespace pybind11::literals;

std::atomic<unsigned long> generation{0};
std::atomic<bool> main_returned{false}, guard_begun{false};
std::atomic<unsigned long> exit_thread{0};  // set before guard_begun

// Every live monitor, for a forked child to make anew. Never destroyed: a thread may still use
// one while the process ends. The lock is taken only to add or remove one, and around a fork.
std::mutex *monitors_lock = new std::mutex;
std::set<Monitor *> *monitors = new std::set<Monitor *>;

// Whether a thread that is not a daemon runs besides the main one: CPython waits for those
// before the program's exit work.
bool program_threads_running() {
    py::module_ threading = py::module_::import("threading");
    py::object main = threading.attr("main_thread")();
    for (py::handle thread : threading.attr("enumerate")())
        if (!thread.is(main) && !truthy(thread.attr("daemon")) && truthy(thread.attr("is_alive")())) return true;
    return false;
}

}  // namespace

// Makes every monitor anew in a forked child, where the fork found them (their lock was free, or
// held by a thread that the child does not have).
struct MonitorRenewal {
    static void in_child() {
        for (Monitor *monitor : *monitors) {
            new (&monitor->mutex_) std::mutex;
            new (&monitor->changed_) std::condition_variable;
        }
    }
};

Monitor::Monitor() {
    std::lock_guard<std::mutex> lock(*monitors_lock);
    monitors->insert(this);
}

Monitor::~Monitor() {
    std::lock_guard<std::mutex> lock(*monitors_lock);
    monitors->erase(this);
}

Phase phase() {
    if (finalizing()) return Phase::finalizing;
    if (guard_begun.load(std::memory_order_acquire)) return Phase::exit_guarded;
    if (!main_returned.load(std::memory_order_acquire)) return Phase::running;
    return program_threads_running() ? Phase::main_returned : Phase::exit_work;
}

bool runs_the_exit() {
    const unsigned long me = PyThread_get_thread_ident();
    if (guard_begun.load(std::memory_order_acquire)) return me == exit_thread.load(std::memory_order_acquire);
    return py::int_(me).equal(import_attr("threading", "main_thread")().attr("ident"));
}

unsigned long fork_generation() noexcept { return generation.load(std::memory_order_acquire); }

void reset_in_forked_child(std::function<void()> reset) {
    py::module_ os = py::module_::import("os");
    if (!py::hasattr(os, "register_at_fork")) return;  // no fork here
    os.attr("register_at_fork")("after_in_child"_a = py::cpp_function(std::move(reset)));
}

namespace detail {

void install_lifecycle() {
    static bool installed = false;
    if (std::exchange(installed, true)) return;
    // threading runs these as main returns, before it waits for the threads that are not daemons.
    py::module_ threading = py::module_::import("threading");
    if (py::hasattr(threading, "_register_atexit"))
        threading.attr("_register_atexit")(
            py::cpp_function([] { main_returned.store(true, std::memory_order_release); }));
    py::module_ os = py::module_::import("os");
    if (!py::hasattr(os, "register_at_fork")) return;
    // No monitor is added or removed across the fork, so the child finds the list whole.
    os.attr("register_at_fork")("before"_a = py::cpp_function([] { monitors_lock->lock(); }),
                                "after_in_parent"_a = py::cpp_function([] { monitors_lock->unlock(); }),
                                "after_in_child"_a = py::cpp_function([] {
                                    monitors_lock = new (monitors_lock) std::mutex;
                                    MonitorRenewal::in_child();
                                    generation.fetch_add(1, std::memory_order_acq_rel);
                                    main_returned.store(false);
                                    guard_begun.store(false);
                                    exit_thread.store(0);
                                }));
}

bool guarded() noexcept { return guard_begun.load(std::memory_order_acquire); }

bool refused_here() noexcept {
    return guarded() && PyThread_get_thread_ident() != exit_thread.load(std::memory_order_acquire);
}

void begin_guard() noexcept {
    exit_thread.store(PyThread_get_thread_ident(), std::memory_order_release);
    guard_begun.store(true, std::memory_order_release);
}

}  // namespace detail

}  // namespace velmora::kernel
