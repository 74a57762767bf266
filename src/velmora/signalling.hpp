// The WebRTC streamer's signalling through the backend's HTTP service (WebRTCStreamer's connect
// and its polls): the offer and the robot's candidates go out as POSTs, the browser's answer and
// candidates come back through polls. Coroutines, run on the streamer's event loop.
#pragma once

#include "kernel/coroutine.hpp"
#include "velmora/modules.hpp"

namespace velmora {

// Makes the peer connection, posts the offer and the candidates, and waits for the answer.
k::Coroutine connect(py::object self, py::object camera_names);
// The browser's answer, polled for while the streamer runs; None once it stops.
k::Coroutine poll_answer(py::object self);
// Takes the browser's candidates while the streamer runs.
k::Coroutine poll_ice_candidates(py::object self);
// Posts the candidates of an SDP text, one request each.
k::Coroutine send_candidates_from_sdp(py::object self, py::str sdp);

// "the browser's answer at <url> (last reply: ...)" while the streamer's connect waits for the
// browser's answer, None otherwise (and for anything that is not a WebRTCStreamer): for a caller
// that gives up on it.
py::object answer_wait(py::handle streamer);

}  // namespace velmora
