// How many of the browser's commands wait in a streamer's queue, readable from any thread:
// a blocking caller waits here, without the GIL and without a trip through the event loop,
// and goes to the loop for the queue only once a command is there.
#pragma once

#include <pybind11/pybind11.h>

#include "kernel/blocking.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace velmora {

class CommandSignal {
public:
    using Clock = std::chrono::steady_clock;

    // Set on the loop each time the queue grows or shrinks; wakes the waiters when it holds any.
    void set(std::size_t waiting) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waiting_ = waiting;
        }
        if (waiting) arrived_.notify_all();
    }

    // True as soon as a command waits (or, unless `only_commands`, the session closed), false at
    // `deadline`. Call it without the GIL.
    bool wait_until(Clock::time_point deadline, bool only_commands = false) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_until(lock, deadline,
                                   [this, only_commands] { return waiting_ > 0 || (closed_ && !only_commands); });
    }

    // Whether a command waits now; never blocks for long.
    bool any() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_ > 0;
    }

    // The session closes: every waiter wakes now, and later waits end at once.
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        arrived_.notify_all();
    }

    // Whether a forked child inherited this signal: its lock may be held by a thread the child
    // does not have, so the child takes a `renewed` one instead.
    bool inherited() const noexcept { return generation_ != kernel::process_generation(); }

    // The same counts with a lock of the calling process's own (read without the old lock: the
    // child runs one thread when it first looks).
    std::shared_ptr<CommandSignal> renewed() const {
        auto fresh = std::make_shared<CommandSignal>();
        fresh->waiting_ = waiting_;
        fresh->closed_ = closed_;
        return fresh;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::size_t waiting_ = 0;
    bool closed_ = false;
    unsigned long generation_ = kernel::process_generation();
};

// The signal of a WebRTCStreamer; null for any other object, a subclass included.
std::shared_ptr<CommandSignal> command_signal(pybind11::handle streamer);

}  // namespace velmora
