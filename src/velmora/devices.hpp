// What the capture entry and serve mode share about the LeRobot devices they own.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

namespace velmora::devices {

namespace py = pybind11;

// One camera key per camera of the robot, in its order ("observation.images.cam_" and the
// camera's name); none when the robot has no `cameras`.
py::list camera_keys(py::handle robot);

// Disconnects the teleoperator, then the robot, also when the teleoperator's disconnect fails:
// the robot's disconnect is what releases the follower's torque. Then rethrows the first error:
// `pending` (what ended the work before), else the first disconnect's.
void disconnect(py::object teleop, py::object robot, std::exception_ptr pending);

}  // namespace velmora::devices
