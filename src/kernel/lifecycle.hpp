// The process's lifecycle, answered here and nowhere else: the phase the interpreter is in, which
// thread runs its exit, and the fork generation that tells what a process made itself from what a
// forked child inherited. Every module asks these; none keeps a stamp or a flag of its own.
//
// Phases, in order (`phase()`):
// - running: the program's main has not returned;
// - main_returned: main has returned and CPython waits for the threads that are not daemons.
//   Those are part of the program: the SDK serves them as before (frames upload, tracks give
//   frames, waits work). What a dependency refuses then (asyncio's default executor refuses
//   work, CPython 3.12 starts no thread) fails with that dependency's own RuntimeError;
// - exit_work: those threads have ended and the program's atexit work runs, the SDK's among it
//   (the uploads still pending get one deadline in all). Work registered after `import velmora`
//   comes before the exit guard, work registered before it comes after;
// - exit_guarded: the exit guard (kernel/blocking.hpp) has begun; the program's exit work goes on
//   on the exiting thread, and every other thread is refused;
// - finalizing: the interpreter finalizes; no thread but the exiting one may touch Python.
//
// Why a guard: CPython ends a thread that asks for the GIL once the interpreter finalizes, by
// unwinding it (glibc's forced unwind) through whatever C++ frames it is in, whose Python
// references are then freed without the GIL. So when finalization begins no thread other than
// the exiting one may be inside our frames, whatever it is doing there. The guarantee rests on
// marks, not on each call site:
// - every call into the extension (a signed function or method, a coroutine step, a callback made
//   with k::callback) marks its thread as inside for as long as it runs;
// - the guard, registered with atexit at import, first asks the operations that can end cleanly
//   (an event loop's run, `AtExit::stop_first`) to stop and gives them `stop_grace` seconds at most
//   (less where one is held in a wait or in a nested blocking call, which only what follows ends);
//   then refuses new entries from every other thread (they get SystemExit, which ends a thread
//   silently: exit cut it short), runs the cancel action of every operation still in flight, and
//   waits, without the GIL and for at most `exit_grace` seconds, until no other thread is inside.
//   A Ctrl-C ends the first wait at once, as it ends Python's own, and prints nothing; the second
//   keeps its bounded course, since a thread left inside is ended in our frames;
// - on the exiting thread, after the guard, whatever an operation stopped first served can be done
//   on that thread itself (a session runs its stopped loop there);
// - a thread in a blocking Python call made through `blocking_call` does not count as inside:
//   should finalization end it in there, the unwinding stops at that call's own frame, which then
//   parks the thread (blocks it for good) instead of going on through ours; back from the call
//   once the guard has begun, it leaves with SystemExit;
// - a thread woken in a wait of the kernel raises SystemExit with the GIL held, so its frames
//   unwind normally; one that would take the GIL back after the guard gave up on it, or once the
//   interpreter finalizes, parks instead: what CPython 3.14 does itself.
// A thread left inside after the grace (native work or a Python call that is not blocking and
// takes longer than that) is what remains unguarded.
//
// Fork: a forked child has only the thread that forked. Every piece of process-wide state (the
// guard's registry, the helper threads' pool, the HTTP watchdog and look-ups) is replaced by a
// fresh one in the child (`reset_in_forked_child`), and every `Monitor` (the lock and condition
// under the kernel's events and a streamer's command count) is made anew there, so the child
// starts with nothing registered, no wait inherited and no lock held: a lock that another thread
// held at the fork is never taken again. What a process made of a dependency that keeps threads
// of its own (the Flight connections) carries its `ForkStamp`: a child keeps it as the fork found
// it, never closed nor freed, and refuses to use it.
// Lock order: a thread holds at most one of the kernel's locks at a time, takes none of them while
// it waits for the GIL, and calls no Python while holding one.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace velmora::kernel {

namespace py = pybind11;

using Clock = std::chrono::steady_clock;

enum class Phase { running, main_returned, exit_work, exit_guarded, finalizing };

// The interpreter's phase now. Needs the GIL (between main's return and the end of the threads
// that are not daemons, it looks at the threads).
Phase phase();

// Whether this thread runs the interpreter's exit: the main thread, and once the guard has begun
// the thread it runs on. Needs the GIL.
bool runs_the_exit();

// 0 in the process the extension was loaded in, one more in each forked child. No GIL needed.
unsigned long fork_generation() noexcept;

// What a process made, stamped with its generation: a forked child inherited what is not its own.
struct ForkStamp {
    unsigned long generation = fork_generation();
    bool inherited() const noexcept { return generation != fork_generation(); }
};

// A lock and its condition, made anew in a forked child (the one copied may be held by a thread
// the child does not have). Usable without the GIL.
class Monitor {
public:
    Monitor();
    ~Monitor();
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;

    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
    void notify_all() { changed_.notify_all(); }
    // Until `ready()` (checked under the lock), or false at `deadline`.
    template <typename Ready>
    bool wait_until(std::unique_lock<std::mutex> &lock, Clock::time_point deadline, Ready ready) {
        return changed_.wait_until(lock, deadline, ready);
    }

private:
    friend struct MonitorRenewal;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Runs `reset` in a forked child, before anything else of the extension runs there (with the
// GIL, on the one thread the child has). For process-wide state: it is to make a fresh one and
// leave the old one (and its locks) untouched. Needs the GIL.
void reset_in_forked_child(std::function<void()> reset);

namespace detail {

// Installs the phase's marks and the fork handlers, once per process. Needs the GIL.
void install_lifecycle();

// Whether the guard has begun and this thread is not the exiting one. No GIL needed.
bool refused_here() noexcept;
// Whether the guard has begun. No GIL needed.
bool guarded() noexcept;
// The guard begins on this thread.
void begin_guard() noexcept;

}  // namespace detail

}  // namespace velmora::kernel
