// The session's C++ state (OrvaneSession), shared by the source files of velmora.session, and
// the module's names and log as they read them.
#pragma once

#include "kernel/blocking.hpp"
#include "kernel/exact_instance.hpp"
#include "kernel/globals.hpp"
#include "kernel/pyclass.hpp"
#include "velmora/frame_calls.hpp"
#include "velmora/modules.hpp"

#include <memory>

namespace velmora {

struct Session {
    py::object server_url, camera_names, repo_id, robot_type, fps, loop, thread, streamer, grpc;
    // The parts as the per-frame calls last found them.
    k::ExactInstance<Streamer> streamer_seen;
    k::ExactInstance<GrpcClient> grpc_seen;
    long episode_index = 0, episode_frame_count = 0, total_frame_count = 0;
    std::shared_ptr<k::Event> loop_done;  // set when the loop thread leaves run_forever
    py::object closed = py::none();       // the blocking close's future, while one runs
    // Close has begun: frames are refused; a Ctrl-C cut it short.
    bool closing = false, interrupted = false;
};

inline Session &state(py::handle self) { return k::instance<Session>(self); }

namespace session_module {
extern k::Globals globals;  // velmora.session's
extern k::Log log;          // logging.<level>(...) through them
}  // namespace session_module

// Starts the session's event loop on a thread of its own, unless it runs already; once the
// program's exit work has begun (or where no thread can start once main has returned), makes
// the loop without a thread.
void ensure_loop(py::object self);

// Runs `coro` on the session's loop and waits for its result, `timeout` seconds at most (None:
// no limit; at the limit concurrent.futures.TimeoutError, and the coroutine goes on): hands it to
// the loop's thread, or, once main has returned and no thread runs the loop, runs the loop on
// this thread. The wait releases the GIL and a Ctrl-C ends it; a loop thread that ended ends it
// too. `shared`, when given, holds the future of a hand-over that other callers wait for instead:
// one that finds it set drops `coro` and waits for that one.
py::object run_on_loop(py::object self, py::object coro, py::object timeout, py::object *shared = nullptr);

}  // namespace velmora
