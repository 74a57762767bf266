// The browser's commands as a session takes them from its WebRTCStreamer, beyond the streamer's
// Python methods: how many wait in its queue, readable from any thread (a blocking caller waits
// here, without the GIL and without a trip through the event loop, and goes to the loop for the
// queue only once a command is there); the queue's commands taken on another thread once the
// session closes; every waiter woken by a close; and the session's own loop, told apart from a
// program's.
#pragma once

#include <pybind11/pybind11.h>

#include "kernel/lifecycle.hpp"

#include <cstddef>
#include <memory>
#include <mutex>

namespace velmora {

class CommandSignal {
public:
    using Clock = kernel::Clock;

    // Set on the loop each time the queue grows or shrinks; wakes the waiters when it holds any.
    void set(std::size_t waiting) {
        {
            std::unique_lock<std::mutex> lock = monitor_.lock();
            waiting_ = waiting;
        }
        if (waiting) monitor_.notify_all();
    }

    // True as soon as a command waits (or, unless `only_commands`, the commands closed), false at
    // `deadline`. Call it without the GIL.
    bool wait_until(Clock::time_point deadline, bool only_commands = false) {
        std::unique_lock<std::mutex> lock = monitor_.lock();
        return monitor_.wait_until(lock, deadline,
                                   [this, only_commands] { return waiting_ > 0 || (closed_ && !only_commands); });
    }

    // Whether a command waits now; never blocks for long.
    bool any() {
        std::unique_lock<std::mutex> lock = monitor_.lock();
        return waiting_ > 0;
    }

    // No command will be taken any more (the streamer or its session closes): every waiter wakes
    // now, and later waits that take a close as their end end at once.
    void close() {
        {
            std::unique_lock<std::mutex> lock = monitor_.lock();
            closed_ = true;
        }
        monitor_.notify_all();
    }

    bool closed() {
        std::unique_lock<std::mutex> lock = monitor_.lock();
        return closed_;
    }

private:
    kernel::Monitor monitor_;
    std::size_t waiting_ = 0;
    bool closed_ = false;
};

// The signal of a WebRTCStreamer; null for any other object, a subclass included (a subclass may
// feed its queue, or take its commands, some other way: only its own wait_for_command can tell).
std::shared_ptr<CommandSignal> command_signal(pybind11::handle streamer);

// The oldest command queued in a WebRTCStreamer's queue, taken on the calling thread, or None
// when none is queued (or it is no WebRTCStreamer). For a closed session, whose loop no longer
// takes them.
pybind11::object take_queued_command(pybind11::handle streamer);

// The commands of a WebRTCStreamer (a subclass included) close: every wait_for_command in
// progress returns, with a command still queued or None, whichever thread and loop it waits on.
void close_commands(pybind11::handle streamer);

// `loop` is the session's own, which serves every call of the session: a Ctrl-C or sys.exit()
// from the program's command callback, run there, must not end it.
void serve_on_session_loop(pybind11::handle streamer, pybind11::handle loop);

}  // namespace velmora
