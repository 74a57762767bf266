// velmora: the package statements. Every submodule import runs them first.
#include "kernel/python.hpp"
#include "velmora/modules.hpp"

namespace velmora {

void exec_package(py::module_ m) {
    m.doc() = "Velmora SDK - Python SDK for robot teleoperation and data collection.";
    m.attr("config") = py::module_::import("velmora.config");
    m.attr("OrvaneSession") = kernel::import_from("velmora.session", "OrvaneSession");
    m.attr("OrvaneGrpcClient") = kernel::import_from("velmora.grpc_client", "OrvaneGrpcClient");
    m.attr("WebRTCStreamer") = kernel::import_from("velmora.webrtc_streamer", "WebRTCStreamer");
    m.attr("authenticate_with_browser") = kernel::import_from("velmora.auth", "authenticate_with_browser");
    py::list all;
    for (const char *name : {"config", "OrvaneSession", "OrvaneGrpcClient", "WebRTCStreamer", "authenticate_with_browser"})
        all.append(name);
    m.attr("__all__") = all;
}

}  // namespace velmora
