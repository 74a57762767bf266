// velmora.session: one browser session behind one object, the WebRTC streamer and the
// recording client together, usable with blocking calls or with awaitables.
#include "kernel/blocking.hpp"
#include "kernel/coroutine.hpp"
#include "kernel/errors.hpp"
#include "kernel/globals.hpp"
#include "kernel/pyclass.hpp"
#include "kernel/python.hpp"
#include "kernel/worker_pool.hpp"
#include "velmora/frame_calls.hpp"
#include "velmora/grpc_client.hpp"
#include "velmora/http_deadline.hpp"
#include "velmora/markup.hpp"
#include "velmora/modules.hpp"
#include "velmora/session_close.hpp"
#include "velmora/session_state.hpp"
#include "velmora/signalling.hpp"
#include "velmora/streamer_commands.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

namespace velmora {

namespace session_module {
k::Globals globals;
k::Log log{globals};
}  // namespace session_module

namespace {

using k::Coroutine;
using session_module::globals;
using session_module::log;

Session make_session(py::object camera_names, py::object repo_id, py::object robot_type, py::object fps,
                     py::object server_url, py::object user_id) {
    check_flight_usable();  // before the sign-in, which would be for nothing
    Session s;
    s.server_url = truthy(server_url) ? server_url : py::object(globals["config"].attr("ORVANE_HTTP_SERVER"));
    s.camera_names = camera_names;
    s.repo_id = repo_id;
    s.robot_type = robot_type;
    s.fps = fps;
    s.loop = py::none();
    s.thread = py::none();
    if (s.server_url.is_none()) k::raise(PyExc_AssertionError, "");
    // With no user id this signs the user in through the browser, on this thread.
    s.streamer = globals["WebRTCStreamer"]("signaling_url"_a = s.server_url, "user_id"_a = user_id);
    s.grpc = globals["OrvaneGrpcClient"]("user_id"_a = s.streamer.attr("user_id"));
    if (truthy(repo_id)) {
        s.streamer.attr("_repo_id") = repo_id;
        s.grpc.attr("repo_id") = repo_id;
    }
    return s;
}

}  // namespace

void ensure_loop(py::object self) {
    Session &s = state(self);
    if (!s.loop.is_none()) return;
    s.loop = globals["asyncio"].attr("new_event_loop")();
    // asyncio's own refuses work once main has returned: the encoders and the name look-ups
    // serve the program's threads that outlive main.
    s.loop.attr("set_default_executor")(globals["_LoopExecutor"]("thread_name_prefix"_a = "asyncio"));
    s.loop_done = std::make_shared<k::Event>();
    serve_on_session_loop(s.streamer, s.loop);
    // Once the program's exit work has begun, the exiting thread runs the loop itself.
    if (k::phase() >= k::Phase::exit_work) return;
    py::object run_loop = k::callback(
        [self, done = s.loop_done] {
            struct Loop {
                py::object loop;
                std::shared_ptr<k::Event> done;
                ~Loop() {
                    done->set();
                    k::leak_if_finalizing(loop);
                }
            } running{state(self).loop, done};
            globals["asyncio"].attr("set_event_loop")(running.loop);
            // The loop runs through the program's own exit work that comes before the
            // extension's exit guard; the guard stops it cleanly (what runs in its last pass
            // runs as usual), and the work that comes after the guard runs it on the exiting
            // thread.
            py::object loop = running.loop;
            k::blocking_call(
                loop.attr("run_forever"), py::tuple(), py::dict(),
                [loop] { loop.attr("call_soon_threadsafe")(loop.attr("stop")); }, k::AtExit::stop_first);
        },
        py::name("run_loop"));
    py::object thread = globals["threading"].attr("Thread")("target"_a = run_loop, "daemon"_a = true);
    try {
        thread.attr("start")();
    } catch (py::error_already_set &e) {
        // Once main has returned CPython 3.12 starts no thread: the callers run the loop.
        if (!e.matches(PyExc_RuntimeError) || k::phase() == k::Phase::running) {
            s.loop = py::none();
            s.loop_done.reset();
            throw;
        }
        return;
    }
    s.thread = thread;
}

namespace {

// Whether the blocking calls run the session's loop on the calling thread: main has returned and
// no thread runs the loop (the exit guard stopped it, or none could start), so the program's
// threads and its own exit work can still use the session, whenever they run.
bool loop_runs_here(Session &s) {
    return !s.loop.is_none() && (s.thread.is_none() || (s.loop_done && s.loop_done->is_set())) &&
           k::phase() != k::Phase::running;
}

// Runs `coro` on `loop` on this thread until it ends, or until `timeout` seconds (None: no
// limit) have passed (concurrent.futures.TimeoutError; the coroutine is left where it stands).
py::object run_here(py::object loop, py::object coro, py::object timeout) {
    py::object task = loop.attr("create_task")(coro);
    py::object waiting = globals["asyncio"].attr("wait")(k::list(task), "timeout"_a = timeout);
    k::blocking_call(loop.attr("run_until_complete"), py::make_tuple(waiting));
    if (!truthy(task.attr("done")())) k::raise_no_result_within(timeout);
    return task.attr("result")();  // exit-safe: the task is done
}

}  // namespace

py::object run_on_loop(py::object self, py::object coro, py::object timeout, py::object *shared) {
    Session &s = state(self);
    if (shared && !shared->is_none()) {
        coro.attr("close")();
        py::object running = *shared;
        return k::future_result(running, timeout, s.loop_done);
    }
    ensure_loop(self);
    if (s.loop.is_none()) k::raise(PyExc_AssertionError, "");
    if (loop_runs_here(s)) return run_here(s.loop, coro, timeout);
    py::object future = globals["asyncio"].attr("run_coroutine_threadsafe")(coro, s.loop);
    if (shared) *shared = future;
    return k::future_result(future, timeout, s.loop_done);
}

namespace {

py::object run_async(py::object self, py::object coro, py::object timeout) { return run_on_loop(self, coro, timeout); }

Coroutine connect_async(py::object self, py::object timeout) {
    Session &s = state(self);
    // The limit in seconds: one that is no number (TypeError) or NaN (ValueError) fails before anything runs.
    const double seconds = k::seconds_of(timeout);
    log("debug", py::str("Connecting WebRTC for cameras: {}").format(s.camera_names));
    co_await s.streamer.attr("connect")("camera_names"_a = s.camera_names);
    log("debug", py::str("Waiting for WebRTC connection..."));
    // One poll each half second; a limit beyond any clock (infinity included) is none.
    const double polls = std::trunc(seconds / 0.5);
    for (double i = 0; seconds >= k::longest_wait || i < polls; ++i) {
        if (truthy(s.streamer.attr("is_connected"))) break;
        co_await globals["asyncio"].attr("sleep")(0.5);
    }
    if (!truthy(s.streamer.attr("is_connected"))) {
        log("error", py::str("WebRTC connection timeout"));
        co_return false;
    }
    log("debug", py::str("WebRTC connected!"));
    s.streamer.attr("send_status")("waiting");
    co_return true;
}

Coroutine wait_for_command_async(py::object self, py::object timeout) {
    if (!timeout.is_none()) k::seconds_of(timeout);  // no number: TypeError; NaN: ValueError
    py::object command = co_await state(self).streamer.attr("wait_for_command")("timeout"_a = timeout);
    co_return command;
}

// Waits up to `seconds` for the streamer's queue to hold a command (or, unless `only_commands`,
// the session to close), with the GIL released. A limit shorter than the interpreter's switch
// interval with nothing queued is answered at once, the GIL held: while this thread holds it
// nobody can queue a command, and giving it up would cost a hand-over between threads longer
// than the limit.
bool command_arrives(CommandSignal &signal, double seconds, bool only_commands = false) {
    if (signal.any()) return true;
    if (seconds < k::import_attr("sys", "getswitchinterval")().cast<double>()) return false;
    return k::wait(
        [&signal, only_commands](k::Clock::time_point deadline) { return signal.wait_until(deadline, only_commands); },
        seconds);
}

// The blocking poll: None once the limit passes with nothing queued, without going to the loop;
// a queued command is taken from the queue on the loop, in order, like any blocking call. A close
// of the session or of its streamer ends a wait in progress (a command queued meanwhile is still
// given out); once closed, a wait keeps its limit, ended only by a command that still arrives.
// Once the session's close has begun the loop takes no more commands (it is closing, or gone),
// yet nothing empties the queue: what it holds is taken here, in order.
py::object wait_for_command_blocking(py::object self, py::object timeout) {
    // The limit in seconds: one that is no number (TypeError) or NaN (ValueError) fails before anything runs.
    double seconds = k::seconds_of(timeout);
    Session &s = state(self);
    std::shared_ptr<CommandSignal> signal = command_signal(s.streamer);
    if (signal && s.closing) {
        command_arrives(*signal, seconds, true);
        return take_queued_command(s.streamer);
    }
    ensure_loop(self);
    // Where this thread runs the loop, commands arrive only while it does.
    if (signal && !loop_runs_here(s)) {
        if (!command_arrives(*signal, seconds, signal->closed())) return py::none();
        if (s.closing) return take_queued_command(s.streamer);
        if (!signal->any()) return py::none();  // woken by the streamer's close, with nothing queued
    }
    py::object coro = wait_for_command_async(self, timeout).to_python();
    return run_async(self, coro, py::float_(seconds + 1.0));
}

py::object wait_for_command(py::object self, py::object timeout, py::object blocking) {
    if (!truthy(blocking)) return wait_for_command_async(self, timeout).to_python();
    return wait_for_command_blocking(self, timeout);
}

void update_frame(py::object self, py::object camera_key, py::object frame) {
    Session &s = state(self);
    if (s.closing) return;  // its video track is closing with the streamer
    if (!update_camera_frame_of(s.streamer, s.streamer_seen, camera_key, frame))
        s.streamer.attr("update_camera_frame")(camera_key, frame);
}

void log_frame(py::object self, py::object observation, py::object action, py::object episode_end) {
    Session &s = state(self);
    // The caller learns at once, and a logging thread stops rather than spin beside the close.
    if (s.closing) k::raise(PyExc_RuntimeError, "cannot log the frame: the session is closed (close() has begun)");
    std::optional<py::object> queued =
        log_robot_data_of(s.grpc, s.grpc_seen, observation, action, episode_end, s.fps, s.robot_type);
    if (!queued)
        queued = s.grpc.attr("log_robot_data")("observation"_a = observation, "action"_a = action,
                                               "episode_end"_a = episode_end, "fps"_a = s.fps,
                                               "robot_type"_a = s.robot_type);
    // A frame the recording client dropped is no frame of the episode.
    if (!truthy(*queued)) return;
    ++s.episode_frame_count;
    ++s.total_frame_count;
}

// The blocking form waits on the loop thread; the other returns the coroutine, not started.
py::object blocking_or_awaitable(py::object self, Coroutine coroutine, py::object blocking, py::object timeout,
                                 double extra) {
    py::object coro = std::move(coroutine).to_python();
    if (!truthy(blocking)) return coro;
    return run_async(self, coro, timeout + py::float_(extra));
}

// A browser that never answers: the time-out says what was waited for, and where.
py::object session_connect(py::object self, py::object timeout, py::object blocking) {
    if (truthy(blocking)) k::seconds_of(timeout);  // no number, or NaN: fails before anything runs
    try {
        return blocking_or_awaitable(self, connect_async(self, timeout), blocking, timeout, 5);
    } catch (py::error_already_set &e) {
        py::object timeout_error = k::import_attr("concurrent.futures", "TimeoutError");
        if (!e.matches(timeout_error)) throw;
        py::object waiting = answer_wait(state(self).streamer);
        if (waiting.is_none()) throw;
        k::raise(timeout_error(py::str("Waited {} s for {}").format(timeout + py::float_(5.0), waiting)));
    }
}

py::object end_episode(py::object self) {
    Session &s = state(self);
    s.grpc.attr("wait_pending")();
    s.grpc.attr("repo_id") = truthy(s.repo_id) ? s.repo_id : py::object(s.streamer.attr("repo_id"));
    py::object success = s.grpc.attr("end_episode")("http_server_url"_a = s.server_url);
    if (truthy(success)) {
        log("info", py::str("Episode {} ended with {} frames").format(s.episode_index, s.episode_frame_count));
        ++s.episode_index;
        s.episode_frame_count = 0;
    }
    return success;
}

py::object reset_episode(py::object self) {
    Session &s = state(self);
    s.grpc.attr("wait_pending")();
    py::object success = s.grpc.attr("reset_episode")("http_server_url"_a = s.server_url);
    if (truthy(success)) {
        log("info", py::str("Episode {} reset, {} frames cleared").format(s.episode_index, s.episode_frame_count));
        s.episode_frame_count = 0;
    }
    return success;
}

void send_status(py::object self, py::object status, py::object data) {
    Session &s = state(self);
    if (!s.loop.is_none() && !s.thread.is_none()) {
        // Sent from the loop that owns the data channel; the caller does not wait.
        s.loop.attr("call_soon_threadsafe")(
            k::callback([self, status, data] { state(self).streamer.attr("send_status")(status, data); }));
        return;
    }
    s.streamer.attr("send_status")(status, data);
}

constexpr const char *class_doc = R"(Unified session for WebRTC streaming and gRPC recording.

Sync usage:
    session = OrvaneSession(camera_names=["observation.images.cam_front"])
    session.connect()
    command = session.wait_for_command()
    session.log_frame(observation, action)
    session.close(export=True)

Async usage:
    session = OrvaneSession(camera_names=["observation.images.cam_front"])
    await session.connect(blocking=False)
    command = await session.wait_for_command(blocking=False)
    session.log_frame(observation, action)
    await session.close(export=True, blocking=False)
)";

constexpr const char *init_doc = R"(Initialize the session.

Args:
    camera_names: Camera keys, one video track each
    repo_id: Repo ID for episode ends and the dataset export
    robot_type: Robot type, sent with the frames and the export
    fps: Frame rate, sent with the frames and the export
    server_url: HTTP server URL (defaults to config.ORVANE_HTTP_SERVER)
    user_id: User id; when None, the user signs in through the browser
)";

constexpr const char *connect_doc = R"(Connect WebRTC to the browser.

Args:
    timeout: Seconds to wait for the connection once the browser answered
    blocking: If True (default), blocks until connected. If False, returns coroutine.

Returns:
    True if connected, False on timeout (blocking); else a coroutine
)";

constexpr const char *wait_doc = R"(Wait for a control command from the browser.

A command already queued is taken at once. Blocking, with none queued, a limit
shorter than the interpreter's switch interval (sys.getswitchinterval()) is
answered at once with None, without giving up the GIL: a loop that polls every
iteration costs no hand-over between threads. Longer limits wait for a command,
letting other threads run. A close of the session (or of its WebRTC connection)
wakes a wait in progress, in either form (it gets a command still queued, else
None); later calls still give out the queued commands in order, and with none wait
their limit and return None.

Args:
    timeout: Seconds to wait
    blocking: If True (default), blocks. If False, returns coroutine.

Returns:
    The command, or None when none arrived in time (blocking); else a coroutine
)";

constexpr const char *end_episode_doc = R"(End the current episode and prepare for the next one.

The last frame of the episode must have been sent with episode_end=True.
Waits for all pending frames before the episode is ended.

Returns:
    True if successful, False otherwise
)";

}  // namespace

void exec_session(py::module_ m) {
    globals.bind(m);
    m.doc() =
        "Unified session manager for WebRTC streaming and gRPC recording.\n"
        "\n"
        "Combines WebRTCStreamer and OrvaneGrpcClient into a single interface\n"
        "that can be used with blocking calls or with awaitables.\n";
    m.attr("asyncio") = py::module_::import("asyncio");
    m.attr("logging") = py::module_::import("logging");
    m.attr("threading") = py::module_::import("threading");
    m.attr("Any") = k::import_from("typing", "Any");
    m.attr("np") = py::module_::import("numpy");
    m.attr("requests") = py::module_::import("requests");
    m.attr("OrvaneGrpcClient") = k::import_from("velmora.grpc_client", "OrvaneGrpcClient");
    k::define_executor(m, "_LoopExecutor");
    m.attr("WebRTCStreamer") = k::import_from("velmora.webrtc_streamer", "WebRTCStreamer");
    m.attr("config") = py::module_::import("velmora.config");
    // Seconds the export request may take in all, from connecting to the last byte of the answer.
    m.attr("EXPORT_TIMEOUT") = 30.0;
    // Seconds a blocking close waits for the loop to finish closing.
    m.attr("CLOSE_TIMEOUT") = 60.0;

    k::define_class<Session>(
        m, "OrvaneSession",
        [&m](py::class_<Session> &cls) {
            py::none none;
            auto t = k::type_names();
            py::object text_or_none = t.str | t.None, ndarray = m.attr("np").attr("ndarray");
            py::object observation = t.dict[py::make_tuple(t.str, t.Any)];
            auto counter = [](long Session::*field) { return [field](py::object self) { return state(self).*field; }; };
            cls.def(py::init(&make_session), k::param("camera_names", t.list[t.str]),
                    k::param("repo_id", t.str) = "dataset", k::param("robot_type", t.str) = "unknown",
                    k::param("fps", t.int_) = 30, k::param("server_url", text_or_none) = none,
                    k::param("user_id", text_or_none) = none, init_doc)
                .def_readwrite("_server_url", &Session::server_url)
                .def_readwrite("_camera_names", &Session::camera_names)
                .def_readwrite("_repo_id", &Session::repo_id)
                .def_readwrite("_robot_type", &Session::robot_type)
                .def_readwrite("_fps", &Session::fps)
                .def_readwrite("_loop", &Session::loop)
                .def_readwrite("_thread", &Session::thread)
                .def_readwrite("_streamer", &Session::streamer)
                .def_readwrite("_grpc", &Session::grpc)
                .def_readwrite("_episode_index", &Session::episode_index)
                .def_readwrite("_episode_frame_count", &Session::episode_frame_count)
                .def_readwrite("_total_frame_count", &Session::total_frame_count)
                .def("_ensure_loop", ensure_loop, "Lazily create background event loop for sync operations.",
                     k::returns(t.None))
                .def("_run_async", run_async, k::param("coro", t.Any), k::param("timeout", t.float_) = 30.0,
                     "Run an async coroutine from sync context.", k::returns(t.Any))
                .def("connect", session_connect, k::param("timeout", t.float_) = 15.0,
                     k::param("blocking", t.bool_) = true, connect_doc)
                .def("_connect_async", connect_async, k::param("timeout", t.float_) = 15.0,
                     "Async implementation of connect.", k::returns(t.bool_))
                .def("wait_for_command", wait_for_command, k::param("timeout", t.float_) = 1.0,
                     k::param("blocking", t.bool_) = true, wait_doc)
                .def("_wait_for_command_async", wait_for_command_async, k::param("timeout", t.float_) = 1.0,
                     "Async implementation of wait_for_command.", k::returns(text_or_none))
                .def("update_frame", update_frame, k::param("camera_key", t.str), k::param("frame", ndarray),
                     "Update camera frame for WebRTC streaming.\n\nOnce close() has begun the frame is ignored.",
                     k::returns(t.None), k::direct_call)
                .def("log_frame", log_frame, k::param("observation", observation), k::param("action", t.list[t.float_]),
                     k::param("episode_end", t.bool_) = false,
                     "Log frame data via gRPC (non-blocking).\n\n"
                     "Raises RuntimeError once close() has begun: the session is closed, nothing is\n"
                     "queued and the counters stay as they are.",
                     k::returns(t.None), k::direct_call)
                .def("end_episode", end_episode, end_episode_doc, k::returns(t.bool_))
                .def("reset_episode", reset_episode, "Reset the current episode to start over from scratch.",
                     k::returns(t.bool_))
                .def("send_status", send_status, k::param("status", t.str),
                     k::param("data", observation | t.None) = none, "Send status update to browser via data channel.",
                     k::returns(t.None))
                .def(
                    "get_camera_selection",
                    [](py::object self) { return state(self).streamer.attr("selected_cameras"); },
                    "Camera selection provided by the browser.", k::returns(t.list[t.str]))
                .def("close", close, k::param("export", t.bool_) = true, k::param("blocking", t.bool_) = true,
                     close_doc)
                .def("_close_async", close_async, k::param("export", t.bool_) = true, "Async implementation of close.",
                     k::returns(t.None))
                .def("_cleanup_thread", cleanup_thread,
                     "Stop background event loop and join thread (must be called from main thread).",
                     k::returns(t.None))
                .def_property_readonly(
                    "user_id", [](py::object self) { return state(self).streamer.attr("user_id"); },
                    "Session identifier (from authentication).", k::returns(t.str))
                .def_property_readonly(
                    "is_connected", [](py::object self) { return state(self).streamer.attr("is_connected"); },
                    "Whether WebRTC is connected to browser.", k::returns(t.bool_))
                .def_property_readonly(
                    "dataset_name", [](py::object self) { return state(self).streamer.attr("dataset_name"); },
                    "Dataset name provided by browser on session end.", k::returns(text_or_none))
                .def_property_readonly(
                    "repo_id", [](py::object self) { return state(self).streamer.attr("repo_id"); },
                    "Repo ID provided by browser on session start.", k::returns(text_or_none))
                .def_property_readonly("episode_index", counter(&Session::episode_index),
                                       "Current episode index (0-based).", k::returns(t.int_))
                .def_property_readonly("episode_frame_count", counter(&Session::episode_frame_count),
                                       "Number of frames in current episode.", k::returns(t.int_))
                .def_property_readonly("total_frame_count", counter(&Session::total_frame_count),
                                       "Total number of frames across all episodes.", k::returns(t.int_));
        },
        py::dynamic_attr(), class_doc);
}

}  // namespace velmora
