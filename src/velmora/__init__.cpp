// velmora: the package statements.
#include "velmora/modules.hpp"

namespace velmora {

void exec_package(py::module_ m) {
    m.doc() = "Velmora SDK - Python SDK for robot teleoperation and data collection.";
    m.attr("config") = py::module_::import("velmora.config");
    py::list all;
    all.append("config");
    m.attr("__all__") = all;
}

}  // namespace velmora
