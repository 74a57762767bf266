// The session's calls on each frame, made straight into its parts when they are this package's
// own classes. A part that is anything else (replaced, or a subclass) gets nullopt or false here,
// and the caller goes through Python as usual.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace velmora {

// One part of a session as last seen by a per-frame call: the object (held, so that its address
// names it alone) and its C++ state when it is of this package's own class, else null.
struct Part {
    pybind11::object object;
    void *state = nullptr;
};

// `client.log_robot_data(observation, action, episode_end, fps, robot_type)` of an OrvaneGrpcClient.
std::optional<pybind11::object> log_robot_data_of(pybind11::handle client, Part &seen, pybind11::object observation,
                                                  pybind11::object action, pybind11::object episode_end,
                                                  pybind11::object fps, pybind11::object robot_type);

// `streamer.update_camera_frame(camera_name, frame)` of a WebRTCStreamer.
bool update_camera_frame_of(pybind11::handle streamer, Part &seen, pybind11::handle camera_name,
                            pybind11::handle frame);

}  // namespace velmora
