// What the session asks of its recording client beyond the client's Python methods.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {

namespace py = pybind11;

// A Ctrl-C during a blocking close: stop waiting for the uploads of `client` (an
// OrvaneGrpcClient; anything else is left alone), cancel the queued ones and report the frames
// that were not uploaded.
void give_up_uploads(py::handle client);

// Raises RuntimeError where no recording client can work: in a process forked from one that
// made a Flight connection (gRPC does not survive fork). Checked before a session signs in.
void check_flight_usable();

}  // namespace velmora
