// Closing a session (OrvaneSession.close): the uploads drained, the dataset exported when asked
// for, the streamer closed, and in blocking use the event loop stopped.
#include "velmora/session_close.hpp"

#include "kernel/blocking.hpp"
#include "kernel/coroutine.hpp"
#include "kernel/errors.hpp"
#include "kernel/python.hpp"
#include "velmora/grpc_client.hpp"
#include "velmora/http_deadline.hpp"
#include "velmora/markup.hpp"
#include "velmora/session_state.hpp"
#include "velmora/streamer_commands.hpp"

#include <chrono>
#include <memory>

namespace velmora {

using k::Coroutine;
using session_module::globals;
using session_module::log;

// Close has begun: frames are refused from now on, and every wait_for_command in progress ends.
void begin_closing(Session &s) {
    s.closing = true;
    close_commands(s.streamer);
}

Coroutine close_async(py::object self, py::object export_dataset) {
    Session &s = state(self);
    begin_closing(s);
    bool cut_short = false;
    {
        // Interpreter exit gives the uploads up.
        k::Cancellable cut([grpc = s.grpc] { give_up_uploads(grpc); });
        try {
            s.grpc.attr("shutdown")();  // exit-safe: the client's own, which waits through the kernel
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_SystemExit)) throw;  // its wait, cut short by exit
            cut_short = true;
        }
        cut_short = cut_short || cut.cancelled();
    }
    bool exporting = truthy(export_dataset) && s.total_frame_count > 0;
    if (exporting && (cut_short || s.interrupted)) {
        // Reported once, and no request (nor its watchdog thread) starts.
        log("warning", py::str(s.interrupted ? "Dataset not exported: the close was interrupted"
                                             : "Dataset not exported: the interpreter is exiting"));
        exporting = false;
    }
    s.grpc.attr("close")();
    if (exporting) {
        py::object dataset_name = s.streamer.attr("dataset_name");
        if (!truthy(dataset_name)) dataset_name = s.repo_id;
        log("info", py::str("Exporting dataset '{}' with {} episode(s)...")
                        .format(printable(dataset_name), s.episode_index + 1));
        try {
            py::dict body("userId"_a = s.streamer.attr("user_id"), "repoId"_a = dataset_name,
                          "robotType"_a = s.robot_type, "fps"_a = s.fps);
            py::object response =
                request_within(globals["requests"], "POST", py::str("{}/sessions/end").format(s.server_url),
                               globals["EXPORT_TIMEOUT"].cast<double>(), py::dict("json"_a = body, "timeout"_a = 30.0));
            response.attr("raise_for_status")();
            log("info", py::str("Dataset export started: {}").format(printable(response.attr("json")())));
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_SystemExit))
                log("warning", py::str("Dataset not exported: the interpreter is exiting"));
            if (!k::ordinary(e)) throw;
            log("error", py::str("Failed to export dataset: {}").format(printable(e.value())));
        }
    }
    log("debug", py::str("Closing WebRTC..."));
    co_await s.streamer.attr("close")();
    co_return py::none();
}

namespace {

// `thread.join(seconds)` through the blocking-call facility: first for the loop to leave
// run_forever, then for the thread to end (a moment later).
void join_loop_thread(py::handle thread, const std::shared_ptr<k::Event> &done, double seconds) {
    const auto began = k::Clock::now();
    if (done && !k::wait(*done, seconds)) return;
    k::join(thread, seconds - std::chrono::duration<double>(k::Clock::now() - began).count());
}

}  // namespace

void cleanup_thread(py::object self) {
    Session &s = state(self);
    if (s.loop.is_none()) return;
    // Another thread's close may clean up meanwhile: this one works on what it found.
    py::object loop = s.loop, thread = s.thread;
    std::shared_ptr<k::Event> done = s.loop_done;
    loop.attr("call_soon_threadsafe")(loop.attr("stop"));
    if (!thread.is_none()) join_loop_thread(thread, done, 2.0);
    if (!s.loop.is(loop)) return;
    s.loop = py::none();  // taken by this close before anything below can let another run
    s.thread = py::none();
    s.loop_done.reset();
    s.closed = py::none();
    // A loop that has stopped is closed, which lets its executor's threads end now rather than
    // whenever the collector gets to the loop.
    if (thread.is_none() || !truthy(thread.attr("is_alive")())) loop.attr("close")();
}

py::object close(py::object self, py::object export_dataset, py::object blocking) {
    py::object coro = close_async(self, export_dataset).to_python();
    if (!truthy(blocking)) return coro;
    Session &s = state(self);
    begin_closing(s);
    try {
        // A close from another thread while one runs waits for that one.
        run_on_loop(self, coro, globals["CLOSE_TIMEOUT"], &s.closed);
    } catch (py::error_already_set &e) {
        // Ctrl-C: the loop goes on closing, without waiting for the uploads and without the
        // export.
        if (e.matches(PyExc_KeyboardInterrupt)) {
            s.interrupted = true;
            give_up_uploads(s.grpc);
        }
        // A close that failed may be tried again.
        if (!s.closed.is_none() && truthy(s.closed.attr("done")())) s.closed = py::none();
        throw;
    }
    cleanup_thread(self);
    return py::none();
}

const char *const close_doc = R"(Cleanup: optionally export dataset, close connections.

Args:
    export: If True, export the dataset before closing
    blocking: If True (default), blocks until closed. If False, returns coroutine.

Once close has begun, log_frame raises RuntimeError, update_frame ignores the
frame, and a wait_for_command in progress, blocking or awaited, is woken (it gets a
command still queued, else None). A close called while another thread's close runs
waits for that one. Ctrl-C stops the wait for the
uploads at once; the dataset is then not exported (one line says so).
)";

}  // namespace velmora
