// velmora.webrtc_streamer: the robot's side of a browser session over WebRTC: the streamer, its
// peer connection with one video track per camera, and the "control" data channel. The camera
// track, the signalling and the DTLS cap for older aiortc have files of their own.
#include "kernel/blocking.hpp"
#include "kernel/coroutine.hpp"
#include "kernel/errors.hpp"
#include "kernel/globals.hpp"
#include "kernel/pyclass.hpp"
#include "kernel/python.hpp"
#include "velmora/camera_track.hpp"
#include "velmora/dtls_cap.hpp"
#include "velmora/frame_calls.hpp"
#include "velmora/markup.hpp"
#include "velmora/modules.hpp"
#include "velmora/signalling.hpp"
#include "velmora/streamer_commands.hpp"
#include "velmora/webrtc_streamer_state.hpp"

#include <optional>

namespace velmora {

namespace webrtc_streamer_module {
k::Globals globals;
k::Log log{globals};
}  // namespace webrtc_streamer_module

namespace {

using k::Coroutine;
using webrtc_streamer_module::globals;
using webrtc_streamer_module::log;

// The public STUN server, and the relay service that takes the TURN settings.
constexpr const char *default_stun_host = "stun.l.google.com";
constexpr const char *default_turn_host = "turn.velmora.example";

// Tells blocking callers how many commands the queue holds (on the loop, where it changes).
void signal_commands(Streamer &s) { s.commands->set(s.command_queue.attr("qsize")().cast<std::size_t>()); }

Streamer make_streamer(py::object signaling_url, py::object on_command, py::object user_id) {
    if (user_id.is_none()) {
        log("debug", py::str("Authenticating with corlan..."));
        user_id = globals["authenticate_with_browser"]("frontend_url"_a = globals["config"].attr("CORLAN_URL"),
                                                       "callback_port"_a = 8765);
    }
    Streamer s;
    s.user_id = user_id;
    s.signaling_url = signaling_url;
    s.peer_connection = py::none();
    s.video_tracks = py::dict();
    s.running = py::bool_(false);
    s.session = py::none();
    s.ice_poll_task = py::none();
    s.control_channel = py::none();
    s.on_command = on_command;
    s.command_queue = globals["asyncio"].attr("Queue")();
    s.dataset_name = py::none();
    s.repo_id = py::none();
    s.selected_cameras = py::list();
    s.track_class = py::none();
    return s;
}

// Whether this runs on the session's own loop (see serve_on_session_loop).
bool on_session_loop(Streamer &s) {
    if (s.session_loop.is_none()) return false;
    return s.session_loop().is(globals["asyncio"].attr("get_running_loop")());
}

void on_control_message(py::object self, py::object message) {
    Streamer &s = state(self);
    py::object parsed;
    try {
        parsed = globals["json"].attr("loads")(message);
    } catch (py::error_already_set &e) {
        // Text that is not JSON, and bytes that are not even UTF-8, alike.
        if (!e.matches(PyExc_ValueError)) throw;
        log("warning", py::str("Invalid control message: {}").format(shown(message)));
        return;
    }
    if (!py::isinstance<py::dict>(parsed)) {
        log("warning", py::str("Invalid control message: {}").format(shown(message)));
        return;
    }
    py::dict fields = parsed;
    py::object command = fields.attr("get")("command");
    if (!truthy(command)) return;
    if (!py::isinstance<py::str>(command)) {
        // Commands are texts: anything else would reach the capture flow's comparisons.
        log("warning", py::str("Invalid control message: {}").format(shown(message)));
        return;
    }
    log("debug", py::str("WebRTC control: received command '{}'").format(shown(command)));
    auto store = [&](const char *expected, const char *key, py::object &slot, const char *what) {
        if (py::str(expected).equal(command) && fields.contains(key)) {
            slot = fields[key];
            log("debug", py::str("{} set to: {}").format(what, shown(slot)));
        }
    };
    store("start", "repoId", s.repo_id, "Repo ID");
    store("select_cameras", "selected", s.selected_cameras, "Selected cameras");
    store("end", "datasetName", s.dataset_name, "Dataset name");
    s.command_queue.attr("put_nowait")(command);
    signal_commands(s);
    if (!s.on_command.is_none()) {
        try {
            k::blocking_call(s.on_command, py::make_tuple(command));
        } catch (py::error_already_set &e) {
            // Raised into pyee, it would end aiortc's receive loop and the whole connection. A
            // Ctrl-C or sys.exit() is the program's, on its own loop; on a session's loop it would
            // end the loop that serves the session, and its thread. The interpreter's exit passes.
            if (k::phase() >= k::Phase::exit_guarded || (!k::ordinary(e) && !on_session_loop(s))) throw;
            py::str text(e.value()), kind(py::type::of(e.value()).attr("__name__"));
            py::str shown_error = k::ordinary(e) ? text : py::len(text) ? py::str("{}: {}").format(kind, text) : kind;
            log("warning",
                py::str("Control command callback failed for '{}': {}").format(shown(command), shown(shown_error)));
        }
    }
}

void on_control_open(py::object self, py::object camera_names) {
    log("debug", py::str("WebRTC control channel opened"));
    py::object channel = state(self).control_channel;
    if (!channel.is_none() && truthy(camera_names)) {
        py::dict message("type"_a = "camera_names", "names"_a = camera_names);
        channel.attr("send")(globals["json"].attr("dumps")(message));
    }
}

Coroutine on_connectionstatechange(py::object self) {
    if (self.is_none()) co_return py::none();  // the streamer is gone
    py::object peer_connection = state(self).peer_connection;
    if (peer_connection.is_none()) co_return py::none();
    py::str connection_state = peer_connection.attr("connectionState");
    log("debug", py::str("WebRTC: {}").format(connection_state));
    if (connection_state.equal(py::str("failed")) || connection_state.equal(py::str("closed")))
        co_await self.attr("close")();
    co_return py::none();
}

// Whether every sender still has a working transport. A lost browser makes the senders fail
// to send before the connection's own state has turned.
bool transports_up(py::handle peer_connection) {
    for (py::handle sender : peer_connection.attr("getSenders")()) {
        py::object dtls = sender.attr("transport");
        if (dtls.is_none()) continue;
        if (!py::str("connected").equal(dtls.attr("state")) ||
            !py::str("completed").equal(dtls.attr("transport").attr("state")))
            return false;
    }
    return true;
}

// Whether the session and its browser are both up: the streamer runs, its peer connection is
// connected over working transports, and main has not returned (from then on asyncio's default
// executor refuses the encoders' work, which stops the senders of a loop that uses it).
bool session_up(py::handle self) {
    if (self.is_none()) return false;
    Streamer &s = state(self);
    if (!truthy(s.running) || s.peer_connection.is_none()) return false;
    py::object peer_connection = s.peer_connection;
    if (!py::str("connected").equal(peer_connection.attr("connectionState")) ||
        py::str("closed").equal(peer_connection.attr("signalingState")) || !transports_up(peer_connection))
        return false;
    return k::phase() == k::Phase::running;
}

// How long a stopped sender waits to be reported: a lost browser makes its senders fail a
// moment before its transports report the loss.
constexpr double sender_report_delay = 2.0;

// aiortc stops a track when its sender gives up (an encoder that failed, say); closing the peer
// connection, losing the browser or ending the program stops them too, and that is no news.
void on_track_ended(py::object self, py::object camera_name) {
    if (!session_up(self)) return;
    py::weakref streamer(self);
    globals["asyncio"].attr("get_running_loop")().attr("call_later")(
        sender_report_delay, k::callback(
                                 [streamer, camera_name] {
                                     if (!session_up(streamer())) return;
                                     log("warning", py::str("Camera {}: its video sender stopped; the browser no "
                                                            "longer receives this camera")
                                                        .format(camera_name));
                                 },
                                 py::name("report_stopped_sender")));
}

py::list ice_servers() {
    py::object config = globals["config"];
    py::object RTCIceServer = globals["RTCIceServer"];
    py::str stun = globals["STUN_HOST"], turn = globals["TURN_HOST"];
    py::list stun_urls, turn_urls;
    stun_urls.append(py::str("stun:{}:19302").format(stun));
    for (const char *form : {"turn:{}:80", "turn:{}:80?transport=tcp", "turn:{}:443", "turns:{}:443?transport=tcp"})
        turn_urls.append(py::str(form).format(turn));
    return k::list(RTCIceServer("urls"_a = stun_urls),
                   RTCIceServer("urls"_a = turn_urls, "username"_a = config.attr("TURN_USERNAME"),
                                "credential"_a = config.attr("TURN_CREDENTIAL")));
}

Coroutine create_peer_connection(py::object self, py::object camera_names) {
    Streamer &s = state(self);
    py::object configuration = globals["RTCConfiguration"]("iceServers"_a = ice_servers());
    s.peer_connection = globals["RTCPeerConnection"]("configuration"_a = configuration);
    py::object peer_connection = s.peer_connection;
    py::object CameraVideoTrack = globals["CameraVideoTrack"];
    s.track_class = CameraVideoTrack;
    py::dict tracks = s.video_tracks;
    // The handlers hold the streamer weakly: aiortc keeps them for as long as it lives, and a
    // strong reference through C++ would be a cycle that the garbage collector cannot see.
    py::weakref streamer(self);
    for (py::handle name : camera_names) {
        py::object track = CameraVideoTrack("camera_name"_a = name);
        tracks[name] = track;
        peer_connection.attr("addTrack")(track);
        track.attr("on")("ended")(k::callback(
            [streamer, camera = py::reinterpret_borrow<py::object>(name)] { on_track_ended(streamer(), camera); },
            py::name("on_track_ended")));
    }
    s.control_channel = peer_connection.attr("createDataChannel")("control", "ordered"_a = true);
    py::object channel = s.control_channel;
    channel.attr("on")("message")(k::callback(
        [streamer](py::object message) {
            py::object self = streamer();
            if (self.is_none()) return;
            try {
                on_control_message(self, message);
            } catch (py::error_already_set &e) {
                // Whatever a message does, it must not reach pyee and aiortc's receive loop.
                if (!k::ordinary(e)) throw;
                log("warning", py::str("Control message dropped: {}: {}").format(shown(message), shown(e.value())));
            }
        },
        py::name("on_control_message")));
    channel.attr("on")("open")(k::callback(
        [streamer, camera_names] {
            py::object self = streamer();
            if (!self.is_none()) on_control_open(self, camera_names);
        },
        py::name("on_control_open")));
    peer_connection.attr("on")("connectionstatechange")(
        k::callback([streamer] { return on_connectionstatechange(streamer()); }, py::name("on_connectionstatechange")));
    co_return py::none();
}

void update_camera_frame(Streamer &s, py::handle camera_name, py::handle frame) {
    PyObject *tracks = s.video_tracks.ptr();
    if (!PyDict_Check(tracks)) {
        if (s.video_tracks.contains(camera_name)) s.video_tracks[camera_name].attr("update_frame")(frame);
        return;
    }
    PyObject *track = PyDict_GetItemWithError(tracks, camera_name.ptr());  // borrowed
    if (!track) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    auto held = py::reinterpret_borrow<py::object>(track);
    if (Py_TYPE(track) == reinterpret_cast<PyTypeObject *>(s.track_class.ptr())) {
        // What the track's own update_frame does, without a call through Python for each image.
        if (PyObject_SetAttr(track, s.latest_frame.ptr(), frame.ptr()) < 0) throw py::error_already_set();
        return;
    }
    held.attr("update_frame")(frame);
}

bool is_connected(py::object self) {
    Streamer &s = state(self);
    return !s.peer_connection.is_none() && py::str("connected").equal(s.peer_connection.attr("connectionState")) &&
           !s.control_channel.is_none() && py::str("open").equal(s.control_channel.attr("readyState"));
}

// The oldest queued command, taken (on the loop).
py::object take_command(Streamer &s) {
    py::object command = s.command_queue.attr("get_nowait")();
    signal_commands(s);
    return command;
}

// Wakes every wait_for_command in progress, on whichever loop each waits (GIL held, any thread).
void wake_waiters(Streamer &s) {
    py::object wake = k::callback(
        [](py::object waiter) {
            if (!truthy(waiter.attr("done")())) waiter.attr("set_result")(py::none());
        },
        py::name("wake"));
    for (py::handle waiter : py::list(s.command_waiters))
        k::suppress_ordinary([&] { waiter.attr("get_loop")().attr("call_soon_threadsafe")(wake, waiter); });
}

// The next command: None once the limit has passed, or when the commands close (the streamer
// or its session closes) with none queued. Once they are closed, a wait without a limit ends at
// once (no command can come); one with a limit keeps it.
Coroutine wait_for_command(py::object self, py::object timeout) {
    Streamer &s = state(self);
    // The limit in seconds: one that is no number (TypeError) or NaN (ValueError) fails here;
    // one beyond any clock (infinity included) is none.
    py::object limit = py::none();
    if (!timeout.is_none()) {
        double seconds = k::seconds_of(timeout);
        if (seconds < k::longest_wait) limit = py::float_(seconds);
    }
    py::object queue = s.command_queue;
    if (!truthy(queue.attr("empty")())) co_return take_command(s);
    if (limit.is_none() && s.commands->closed()) co_return py::none();
    py::object asyncio = globals["asyncio"];
    py::object woken = asyncio.attr("get_running_loop")().attr("create_future")();
    s.command_waiters.attr("append")(woken);
    py::object get = asyncio.attr("ensure_future")(queue.attr("get")());  // exit-safe: an asyncio queue's: an awaitable
    py::object first = globals["asyncio"].attr("wait")(k::list(get, woken), "timeout"_a = limit,
                                                       "return_when"_a = asyncio.attr("FIRST_COMPLETED"));
    std::optional<py::error_already_set> failure;
    try {
        co_await first;
    } catch (py::error_already_set &e) {
        failure.emplace(std::move(e));  // cancelled, most likely: the get is cancelled below first
    }
    k::suppress_ordinary([&] { s.command_waiters.attr("remove")(woken); });
    py::object command = py::none();
    if (truthy(get.attr("done")()) && !truthy(get.attr("cancelled")())) {
        command = get.attr("result")();  // exit-safe: a done task's
    } else {
        get.attr("cancel")();  // a command it was about to take stays queued
        py::object cancelled = globals["asyncio"].attr("wait")(k::list(get));
        co_await cancelled;
    }
    if (failure) throw *failure;
    // Woken by a close, or at the limit: a command that came meanwhile is still given out.
    if (command.is_none() && !truthy(queue.attr("empty")())) co_return take_command(s);
    signal_commands(s);
    co_return command;
}

void send_status(py::object self, py::object status, py::object data) {
    py::object channel = state(self).control_channel;
    if (channel.is_none() || !py::str("open").equal(channel.attr("readyState"))) return;
    py::dict message("status"_a = status);
    if (truthy(data)) message.attr("update")(data);
    channel.attr("send")(globals["json"].attr("dumps")(message));
}

Coroutine close(py::object self) {
    Streamer &s = state(self);
    s.running = py::bool_(false);
    close_commands(self);
    if (!s.ice_poll_task.is_none()) {
        py::object task = s.ice_poll_task;
        task.attr("cancel")();
        try {
            co_await task;
        } catch (py::error_already_set &e) {
            if (!e.matches(globals["asyncio"].attr("CancelledError"))) throw;
        }
        s.ice_poll_task = py::none();
    }
    if (!s.peer_connection.is_none()) {
        co_await k::suppress_ordinary(
            globals["asyncio"].attr("wait_for")(s.peer_connection.attr("close")(), "timeout"_a = 2.0));
        s.peer_connection = py::none();
    }
    if (!s.session.is_none()) {
        co_await k::suppress_ordinary(s.session.attr("close")());
        s.session = py::none();
    }
    s.video_tracks.attr("clear")();
    s.pending_candidates = py::list();
    co_return py::none();
}

}  // namespace

bool update_camera_frame_of(py::handle streamer, k::ExactInstance<Streamer> &seen, py::handle camera_name,
                            py::handle frame) {
    Streamer *s = seen.of(streamer);
    if (!s) return false;
    update_camera_frame(*s, camera_name, frame);
    return true;
}

// The state of `streamer` when it is a WebRTCStreamer itself, null for anything else, a subclass
// included: a subclass may feed its queue, or take its commands, some other way (only its own
// wait_for_command can tell).
Streamer *exactly_streamer(py::handle streamer) {
    return py::type::of(streamer).is(py::type::of<Streamer>()) ? &state(streamer) : nullptr;
}

py::object take_queued_command(py::handle streamer) {
    Streamer *s = exactly_streamer(streamer);
    if (!s || truthy(s->command_queue.attr("empty")())) return py::none();
    return take_command(*s);
}

std::shared_ptr<CommandSignal> command_signal(py::handle streamer) {
    Streamer *s = exactly_streamer(streamer);
    return s ? s->commands : nullptr;
}

void close_commands(py::handle streamer) {
    if (!py::isinstance<Streamer>(streamer)) return;
    Streamer &s = state(streamer);
    s.commands->close();
    wake_waiters(s);
}

void serve_on_session_loop(py::handle streamer, py::handle loop) {
    if (py::isinstance<Streamer>(streamer)) state(streamer).session_loop = py::weakref(loop);
}

void exec_webrtc_streamer(py::module_ m) {
    globals.bind(m);
    m.doc() = "WebRTC video streaming for robot cameras.";
    for (const char *name : {"asyncio", "json", "logging", "platform", "socket"})
        m.attr(name) = py::module_::import(name);
    for (const char *name : {"Callable", "Dict", "List", "Optional"}) m.attr(name) = k::import_from("typing", name);
    m.attr("aiohttp") = py::module_::import("aiohttp");
    m.attr("np") = py::module_::import("numpy");
    for (const char *name : {"RTCConfiguration", "RTCDataChannel", "RTCIceServer", "RTCPeerConnection",
                             "RTCSessionDescription", "VideoStreamTrack"})
        m.attr(name) = k::import_from("aiortc", name);
    m.attr("candidate_from_sdp") = k::import_from("aiortc.sdp", "candidate_from_sdp");
    m.attr("VideoFrame") = k::import_from("av", "VideoFrame");
    py::module_::import("aioice.ice");
    m.attr("aioice") = py::module_::import("aioice");
    m.attr("config") = py::module_::import("velmora.config");
    m.attr("authenticate_with_browser") = k::import_from("velmora.auth", "authenticate_with_browser");

    // Process-wide: consent freshness (RFC 7675) gives a vanished browser up after about 6 s.
    py::object ice = m.attr("aioice").attr("ice");
    ice.attr("CONSENT_FAILURES") = 3;
    ice.attr("CONSENT_INTERVAL") = 2;
    // Process-wide as well: DTLS 1.2 where the installed aiortc cannot carry DTLS 1.3.
    keep_old_aiortc_at_dtls_1_2();

    // Read each time a peer connection is made.
    m.attr("STUN_HOST") = default_stun_host;
    m.attr("TURN_HOST") = default_turn_host;

    m.attr("CameraVideoTrack") = make_camera_track_class(m);

    k::define_class<Streamer>(
        m, "WebRTCStreamer",
        [&m](py::class_<Streamer> &cls) {
            py::none none;
            auto t = k::type_names();
            py::object ndarray = m.attr("np").attr("ndarray");
            py::object on_command = t.Optional[t.Callable[py::make_tuple(py::make_tuple(t.str), t.None)]];
            cls.def(py::init(&make_streamer), k::param("signaling_url", t.str),
                    k::param("on_command", on_command) = none, k::param("user_id", t.Optional[t.str]) = none,
                    "Initialize the WebRTC streamer.\n\n"
                    "Args:\n"
                    "    signaling_url: Base URL of the signaling (HTTP) server\n"
                    "    on_command: Callback called with every command from the browser\n"
                    "    user_id: User id; when None, the user signs in through the browser\n")
                .def_readwrite("user_id", &Streamer::user_id)
                .def_readwrite("signaling_url", &Streamer::signaling_url)
                .def_readwrite("peer_connection", &Streamer::peer_connection)
                .def_readwrite("video_tracks", &Streamer::video_tracks)
                .def_readwrite("_running", &Streamer::running)
                .def_readwrite("_session", &Streamer::session)
                .def_readwrite("_ice_poll_task", &Streamer::ice_poll_task)
                .def_readwrite("_control_channel", &Streamer::control_channel)
                .def_readwrite("_on_command", &Streamer::on_command)
                .def_readwrite("_command_queue", &Streamer::command_queue)
                .def_readwrite("_dataset_name", &Streamer::dataset_name)
                .def_readwrite("_repo_id", &Streamer::repo_id)
                .def_readwrite("_selected_cameras", &Streamer::selected_cameras)
                .def("create_peer_connection", create_peer_connection, k::param("camera_names", t.List[t.str]),
                     "Create the peer connection with one video track per camera and the control channel.")
                .def(
                    "update_camera_frame",
                    [](py::object self, py::object camera_name, py::object frame) {
                        update_camera_frame(state(self), camera_name, frame);
                    },
                    k::param("camera_name", t.str), k::param("frame", ndarray),
                    "Update the frame of one camera's track.")
                .def("connect", connect, k::param("camera_names", t.List[t.str]),
                     "Connect to the browser: send the offer and wait for the answer.", k::returns(t.None))
                .def("_poll_answer", poll_answer, "Poll the signaling server for the browser's answer.",
                     k::returns(t.Optional[t.Dict[py::make_tuple(t.str, t.str)]]))
                .def("_poll_ice_candidates", poll_ice_candidates,
                     "Poll the signaling server for the browser's ICE candidates.", k::returns(t.None))
                .def("_send_candidates_from_sdp", send_candidates_from_sdp, k::param("sdp", t.str),
                     "Send ICE candidates extracted from SDP to signaling server.", k::returns(t.None))
                .def("close", close, "Close the connection.", k::returns(t.None))
                .def_property_readonly("is_connected", is_connected, "Whether the browser is connected.",
                                       k::returns(t.bool_))
                .def_property_readonly(
                    "dataset_name", [](py::object self) { return state(self).dataset_name; },
                    "Dataset name provided by the browser on session end.", k::returns(t.Optional[t.str]))
                .def_property_readonly(
                    "repo_id", [](py::object self) { return state(self).repo_id; },
                    "Repo ID provided by the browser on session start.", k::returns(t.Optional[t.str]))
                .def_property_readonly(
                    "selected_cameras", [](py::object self) { return state(self).selected_cameras; },
                    "Camera selection provided by the browser.", k::returns(t.List[t.str]))
                .def("wait_for_command", wait_for_command, k::param("timeout", t.Optional[t.float_]) = none,
                     "Wait for a control command from the browser.\n\n"
                     "Args:\n"
                     "    timeout: Seconds to wait; None waits without limit\n\n"
                     "Returns:\n"
                     "    The command, or None when the time ran out\n",
                     k::returns(t.Optional[t.str]))
                .def("send_status", send_status, k::param("status", t.str), k::param("data", t.Optional[t.Dict]) = none,
                     "Send status update to browser via data channel.");
        },
        py::dynamic_attr(), "Streams robot cameras to the browser over WebRTC and receives its commands.");
}

}  // namespace velmora
