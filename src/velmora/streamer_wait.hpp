// What the session asks of its WebRTCStreamer beyond the streamer's Python methods: what its
// connect is waiting for, for a caller that gives up on it; the session's own loop, told apart
// from a program's; the commands still queued once the session is closed.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {

// True on a thread while it runs a session's event loop (the session's loop thread, or the
// exiting thread that runs it at interpreter exit): that loop serves every call of the session,
// so a Ctrl-C or sys.exit() from the program's command callback must not end it.
inline thread_local bool on_session_loop = false;

// The oldest command queued in a WebRTCStreamer's queue, taken on the calling thread, or None
// when none is queued (or it is no WebRTCStreamer). For a closed session, whose loop no longer
// takes them.
pybind11::object take_queued_command(pybind11::handle streamer);

// "the browser's answer at <url> (last reply: ...)" while the streamer's connect waits for the
// browser's answer, None otherwise (and for anything that is not a WebRTCStreamer).
pybind11::object answer_wait(pybind11::handle streamer);

}  // namespace velmora
