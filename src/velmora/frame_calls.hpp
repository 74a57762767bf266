// The session's calls on each frame, made straight into its parts when they are this package's
// own classes. A part that is anything else (replaced, or a subclass) gets nullopt or false here,
// and the caller goes through Python as usual.
#pragma once

#include <pybind11/pybind11.h>

#include "kernel/exact_instance.hpp"

#include <optional>

namespace velmora {

struct GrpcClient;  // velmora.grpc_client's OrvaneGrpcClient
struct Streamer;    // velmora.webrtc_streamer's WebRTCStreamer

// `client.log_robot_data(observation, action, episode_end, fps, robot_type)` of an OrvaneGrpcClient.
std::optional<pybind11::object> log_robot_data_of(pybind11::handle client, kernel::ExactInstance<GrpcClient> &seen,
                                                  pybind11::object observation, pybind11::object action,
                                                  pybind11::object episode_end, pybind11::object fps,
                                                  pybind11::object robot_type);

// `streamer.update_camera_frame(camera_name, frame)` of a WebRTCStreamer.
bool update_camera_frame_of(pybind11::handle streamer, kernel::ExactInstance<Streamer> &seen,
                            pybind11::handle camera_name, pybind11::handle frame);

}  // namespace velmora
