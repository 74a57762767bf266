// Closing a session (OrvaneSession.close and _close_async, _cleanup_thread).
#pragma once

#include "kernel/coroutine.hpp"
#include "velmora/modules.hpp"
#include "velmora/session_state.hpp"

namespace velmora {

// Close has begun: frames are refused from now on, and every wait_for_command in progress ends.
void begin_closing(Session &s);

// The close sequence, on the event loop that runs it.
k::Coroutine close_async(py::object self, py::object export_dataset);
// Stops the session's event loop and waits (2 s at the most) for its thread.
void cleanup_thread(py::object self);
// close(export, blocking): blocking, the sequence on the session's loop and then the loop
// stopped; else the sequence's coroutine.
py::object close(py::object self, py::object export_dataset, py::object blocking);

extern const char *const close_doc;

}  // namespace velmora
