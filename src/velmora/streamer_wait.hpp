// What a WebRTCStreamer's connect is waiting for, for a caller that gives up on it.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {

// "the browser's answer at <url> (last reply: ...)" while the streamer's connect waits for the
// browser's answer, None otherwise (and for anything that is not a WebRTCStreamer).
pybind11::object answer_wait(pybind11::handle streamer);

}  // namespace velmora
