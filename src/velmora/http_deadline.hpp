// One deadline for a whole HTTP request made with requests. Its time-outs bound each wait for
// data only, so a peer that sends its answer a byte at a time holds the caller for as long as
// it likes; here the request ends at its deadline whatever the peer sends.
#pragma once

#include "kernel/python.hpp"

namespace velmora {

namespace py = pybind11;

// `requests.request(method, url, **options)` on a session of its own that ends within `limit`
// seconds: at the deadline a watchdog shuts the request's sockets down, and the call raises
// requests' Timeout. The per-read `timeout` in `options` still applies.
py::object request_within(py::handle requests, const char *method, py::handle url, double limit, py::dict options);

}  // namespace velmora
