// The upload accounting of one recording client, a plain C++ class: the bytes its queued frames
// hold, how many are queued or running, what became of each frame, and the shutdown's one
// deadline. The caller's thread and the workers share it; each change is one method, under its
// one lock. It touches no Python object.
#pragma once

#include "kernel/blocking.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace velmora {

namespace upload_accounting {

using Clock = std::chrono::steady_clock;

inline double seconds_until(Clock::time_point deadline) {
    return std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
}

// Why a frame handed over for upload did not reach the server.
enum class Loss : std::size_t { unavailable, timed_out, rejected, unconvertible };
constexpr std::size_t loss_kinds = 4;
inline constexpr const char *loss_text[loss_kinds] = {"the server refused or was unreachable",
                                                      "the server did not answer", "the server rejected them",
                                                      "they could not be converted"};

// The line that ends a run of `dropped` frames dropped because uploads fell behind; empty for none.
inline std::string drop_run_line(long dropped) {
    if (dropped == 0) return "";
    return "[gRPC Client] Frames dropped in a row because uploads fell behind: " + std::to_string(dropped);
}

// The uploads of one client: the bytes its queued frames hold, how many are queued or running,
// what became of each frame, and the shutdown's one deadline. The caller's thread and the
// workers share it; each change is one method, under the one lock.
class Uploads {
public:
    // refused: the client was closed; exiting: the interpreter's exit stopped it.
    enum class Admission { queued, dropped, refused, exiting };
    struct Admitted {
        Admission admission;
        bool first;          // the first of a run of drops: the one that gets a line
        long dropped;        // frames dropped so far
        long run_ended = 0;  // a queued frame ended a run of this many drops
    };

    // A frame of `bytes` is offered for upload (the caller's thread). Refused once shutting down;
    // dropped beyond `bound` unless it ends an episode; else counted as queued.
    Admitted admit(std::size_t bytes, std::size_t bound, bool ends_episode) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || (stopping_ && !exiting_)) return {Admission::refused, false, dropped_};
        if (exiting_) return {Admission::exiting, false, dropped_};
        if (!ends_episode && queued_bytes_ + bytes > bound) {
            ++dropped_;
            return {Admission::dropped, run_dropped_++ == 0, dropped_};
        }
        queued_bytes_ += bytes;
        ++unfinished_;
        return {Admission::queued, false, dropped_, std::exchange(run_dropped_, 0)};
    }

    // A worker begins a queued frame's upload job: only such an upload counts among the frames
    // queued or running (a direct call of the upload does not).
    void job_begins() {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_[std::this_thread::get_id()] = false;
    }

    // Whether this thread runs a queued frame's upload job now.
    bool runs_job_here() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return jobs_.count(std::this_thread::get_id()) > 0;
    }

    // A queued frame's job has ended (a worker), or was never submitted (the caller's thread).
    // True when it was the last of a closed client: the connection is to be closed now.
    bool release(std::size_t bytes, bool ended) {
        std::lock_guard<std::mutex> lock(mutex_);
        queued_bytes_ -= bytes;
        --unfinished_;
        if (auto job = jobs_.find(std::this_thread::get_id()); job != jobs_.end()) {
            if (job->second) --counted_unfinished_;
            jobs_.erase(job);
        }
        ended_ += ended;
        return closed_ && unfinished_ == 0 && !std::exchange(connection_closed_, true);
    }

    // The client is closed: no frame is taken any more. Nullopt when it was closed already; else
    // whether the connection is to be closed now (nothing queued or running) rather than by the
    // last upload's release.
    std::optional<bool> close() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::exchange(closed_, true)) return std::nullopt;
        return unfinished_ == 0 && !std::exchange(connection_closed_, true);
    }

    // Jobs that ended since the last call.
    long take_ended() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(ended_, 0);
    }

    // What an outcome asks the worker to print: the line of the failure itself, and the length
    // of the run of failures of one cause that it ends, with that cause.
    struct Shown {
        bool line = false;
        long run_ended = 0;
        Loss run_cause = Loss::unavailable;
    };

    // An upload failed (a worker): each shows its line. Runs of the same server failure also
    // show their length when they end.
    Shown failed(Loss cause, bool ends_episode) {
        std::lock_guard<std::mutex> lock(mutex_);
        Shown shown;
        if (reported_) return shown;  // counted already, in the report
        ++lost_[static_cast<std::size_t>(cause)];
        count_outcome();
        last_failed_ = true;
        last_cause_ = cause;
        if (ends_episode) end_lost_ = cause;
        shown.line = true;
        if (cause == Loss::unconvertible) return shown;  // a frame's own fault: no run of the server's
        if (run_length_ > 0 && run_cause_ == cause) {
            ++run_length_;
            return shown;
        }
        shown = end_run();
        shown.line = true;
        run_cause_ = cause;
        run_length_ = 1;
        return shown;
    }

    // An upload reached the server (a worker). While shutting down, the deadline counts from
    // the server's latest answer, so a server that answers, however slowly, loses nothing.
    Shown succeeded(bool ends_episode, double limit) {
        std::lock_guard<std::mutex> lock(mutex_);
        last_failed_ = false;
        if (ends_episode) end_lost_.reset();
        if (!reported_) count_outcome();
        if (stopping_ && !reported_) deadline_ = kernel::deadline_after(limit);
        return end_run();
    }

    // From now on every upload ends by one deadline, `seconds` from now (or an earlier one),
    // and no frame is taken any more; `at_exit`: because the interpreter exits.
    void stop_by(double seconds, bool at_exit = false) {
        std::lock_guard<std::mutex> lock(mutex_);
        Clock::time_point deadline = kernel::deadline_after(seconds);  // beyond any clock: none
        if (!stopping_ || deadline < deadline_) deadline_ = deadline;
        stopping_ = true;
        exiting_ = exiting_ || at_exit;
    }

    bool closed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

    // A Flight call of this client runs until `ends` at the latest (its own deadline); nullopt:
    // it has ended. The calls of one client run one at a time.
    void call_runs_until(std::optional<Clock::time_point> ends) {
        std::lock_guard<std::mutex> lock(mutex_);
        call_ends_ = ends;
    }

    // Seconds until the running Flight call's deadline, where that comes within `within`
    // seconds; 0 when no such call runs.
    double call_ending_within(double within) const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!call_ends_) return 0;
        double left = seconds_until(*call_ends_);
        return left <= within ? left : 0;
    }

    // Seconds an upload starting now may take: `limit`, or less when shutting down; none once
    // the deadline has passed (that frame is then lost: the server did not answer in time).
    std::optional<double> time_for_upload(double limit) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) return limit;
        double left = std::min(limit, seconds_until(deadline_));
        if (left > 0) return left;
        if (!reported_) {
            ++lost_[static_cast<std::size_t>(Loss::timed_out)];
            count_outcome();
        }
        return std::nullopt;
    }

    // Seconds left until the shutdown's deadline while something is queued or running, else 0.
    double drain_left() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return unfinished_ > 0 ? seconds_until(deadline_) : 0.0;
    }

    void give_up() {
        std::lock_guard<std::mutex> lock(mutex_);
        given_up_ = true;
    }

    bool given_up() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return given_up_;
    }

    // The one report of the frames that were not uploaded, once per client: every loss so far
    // and the frames still queued or running, which are given up (they share the cause of the
    // latest failure, else the server did not answer them); after the end of a run of drops
    // still going on. Empty when nothing was lost.
    std::optional<std::string> report() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reported_) return std::nullopt;
        reported_ = true;
        stopping_ = true;
        deadline_ = Clock::now();
        std::array<long, loss_kinds> lost = lost_;
        lost[static_cast<std::size_t>(last_failed_ ? last_cause_ : Loss::timed_out)] +=
            unfinished_ - counted_unfinished_;
        long total = 0;
        std::size_t causes = 0;
        for (long count : lost) {
            total += count;
            causes += count > 0;
        }
        std::string line = drop_run_line(std::exchange(run_dropped_, 0));
        if (total == 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (!line.empty()) line += "\n";
        line += "[gRPC Client] " + std::to_string(total) + " frames were not uploaded: ";
        bool first = true;
        for (std::size_t i = 0; i < loss_kinds; ++i) {
            if (lost[i] == 0) continue;
            line += (first ? "" : ", ") + std::string(loss_text[i]);
            if (causes > 1) line += " (" + std::to_string(lost[i]) + ")";
            first = false;
        }
        return line;
    }

    // Why the last frame that ended an episode was not uploaded, when it was not.
    std::optional<Loss> end_lost() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return end_lost_;
    }

    void forget_end_lost() {
        std::lock_guard<std::mutex> lock(mutex_);
        end_lost_.reset();
    }

private:
    // This worker's upload has its outcome counted (lock held): from then on the report no
    // longer counts it as still queued or running.
    void count_outcome() {
        auto job = jobs_.find(std::this_thread::get_id());
        if (job != jobs_.end() && !std::exchange(job->second, true)) ++counted_unfinished_;
    }

    Shown end_run() {
        Shown shown;
        if (run_length_ > 1 && !stopping_) {  // shutting down, the one report counts them
            shown.run_ended = run_length_;
            shown.run_cause = run_cause_;
        }
        run_length_ = 0;
        return shown;
    }

    mutable std::mutex mutex_;
    std::size_t queued_bytes_ = 0;
    std::map<std::thread::id, bool> jobs_;        // the upload jobs running, and whether each one's outcome is counted
    std::optional<Clock::time_point> call_ends_;  // the running Flight call's deadline
    long unfinished_ = 0;                         // frames queued or running
    long counted_unfinished_ = 0;                 // of those, running ones whose outcome is counted already
    long ended_ = 0;                              // jobs ended since take_ended
    long dropped_ = 0;
    long run_dropped_ = 0;  // drops in a row, until a frame is queued again
    std::array<long, loss_kinds> lost_{};
    bool last_failed_ = false;
    Loss last_cause_ = Loss::timed_out;
    Loss run_cause_ = Loss::unavailable;
    long run_length_ = 0;  // failures in a row of `run_cause_`
    std::optional<Loss> end_lost_;
    bool stopping_ = false, exiting_ = false, reported_ = false, given_up_ = false;
    bool closed_ = false, connection_closed_ = false;
    Clock::time_point deadline_;
};

}  // namespace upload_accounting

using upload_accounting::drop_run_line;
using upload_accounting::Loss;
using upload_accounting::loss_text;
using upload_accounting::Uploads;

}  // namespace velmora
