// The WebRTC streamer's C++ state (WebRTCStreamer), shared by the source files of
// velmora.webrtc_streamer, and the module's names and log as they read them.
#pragma once

#include "kernel/globals.hpp"
#include "kernel/pyclass.hpp"
#include "velmora/streamer_commands.hpp"
#include "velmora/markup.hpp"
#include "velmora/modules.hpp"

#include <memory>

namespace velmora {

// The session's per-frame call holds a typed handle to it.
struct Streamer {
    py::object user_id, signaling_url, peer_connection, video_tracks, running, session, ice_poll_task, control_channel,
        on_command, command_queue, dataset_name, repo_id, selected_cameras;
    py::object track_class;  // the class of the tracks made here, whose update_frame is known
    // The browser's candidates fetched before its answer is applied, in order, how many
    // candidates this connection has taken, and where its next poll for them starts.
    py::list pending_candidates;
    long candidates_taken = 0;
    py::object candidates_cursor = py::int_(0);
    bool applying_candidates = false;
    // What the answer poll got last, for the caller that gives up waiting; none when not waiting.
    py::object answer_wait = py::none();
    py::str latest_frame = py::reinterpret_steal<py::str>(PyUnicode_InternFromString("latest_frame"));
    std::shared_ptr<CommandSignal> commands = std::make_shared<CommandSignal>();
    py::list command_waiters;              // a future each wait_for_command in progress ends with a close
    py::object session_loop = py::none();  // a weak reference to its session's own loop, once it has one
};

inline Streamer &state(py::handle self) { return k::instance<Streamer>(self); }

namespace webrtc_streamer_module {
extern k::Globals globals;  // velmora.webrtc_streamer's
extern k::Log log;          // logging.<level>(...) through them
}  // namespace webrtc_streamer_module

// Text from the browser as a log line shows it: its control characters written as escapes.
inline py::str shown(py::handle value) { return printable(py::str(value)); }

}  // namespace velmora
