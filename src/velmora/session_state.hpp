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
// interpreter's exit has begun, makes the loop without a thread.
void ensure_loop(py::object self);

// Whether the blocking calls run the session's loop on the calling thread: the interpreter's exit
// has begun and no thread runs the loop (exit stopped it, or none was started), so the
// program's own exit work can still use the session, whenever it runs.
bool loop_runs_here(Session &s);

// Runs `coro` on `loop` on this thread until it ends, or until `timeout` seconds (None: no
// limit) have passed (concurrent.futures.TimeoutError; the coroutine is left where it stands).
py::object run_here(py::object loop, py::object coro, py::object timeout);

}  // namespace velmora
