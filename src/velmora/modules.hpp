// The statements of each Python module of the package, one source file each.
#pragma once

#include <pybind11/pybind11.h>

#include "kernel/python.hpp"

namespace velmora {

namespace py = pybind11;

// What every module's code reads: the interop kernel as `k`, truth values through it, keyword
// arguments and dict literals as "name"_a = value.
namespace k = kernel;
using k::truthy;
using namespace pybind11::literals;

void exec_package(py::module_ m);  // velmora itself (__init__.cpp)
void exec_config(py::module_ m);
void exec_grpc_client(py::module_ m);
void exec_auth(py::module_ m);
void exec_webrtc_streamer(py::module_ m);
void exec_session(py::module_ m);
void exec_ports(py::module_ m);
void exec_cameras(py::module_ m);
void exec_robots(py::module_ m);
void exec_capture(py::module_ m);
void exec_serve_runtime(py::module_ m);
void exec_cli(py::module_ m);

}  // namespace velmora
