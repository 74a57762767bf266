// What the capture entry and serve mode share about the LeRobot devices they own.
#pragma once

#include <pybind11/pybind11.h>

#include "kernel/globals.hpp"

#include <functional>

namespace velmora::devices {

namespace py = pybind11;

// The key of one camera's images: "observation.images.cam_" and the camera's name.
py::str camera_key(py::handle name);

// One camera key per camera of the robot, in its order; none when the robot has no `cameras`.
py::list camera_keys(py::handle robot);

// Runs `work` with the connected teleoperator and robot. A Ctrl-C ends it quietly ("Shutting
// down...", on the caller's `log`). Then the teleoperator, then the robot are disconnected,
// whatever happened, the robot also when the teleoperator's disconnect fails: that is what
// releases the follower's torque. The first error passes on (the work's, else the first disconnect's).
void operate(const kernel::Log &log, py::object teleop, py::object robot, const std::function<void()> &work);

}  // namespace velmora::devices
