#include "velmora/devices.hpp"

#include "kernel/python.hpp"

namespace velmora::devices {

py::list camera_keys(py::handle robot) {
    py::list keys;
    if (py::hasattr(robot, "cameras"))
        for (py::handle name : robot.attr("cameras")) keys.append(py::str("observation.images.cam_{}").format(name));
    return keys;
}

void disconnect(py::object teleop, py::object robot, std::exception_ptr pending) {
    for (py::object *device : {&teleop, &robot}) {
        try {
            device->attr("disconnect")();
        } VELMORA_RETHROW_FORCED_UNWIND catch (...) {
            if (!pending) pending = std::current_exception();
        }
    }
    if (pending) std::rethrow_exception(pending);
}

}  // namespace velmora::devices
