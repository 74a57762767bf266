// One deadline for a whole HTTP request made with requests. Its time-outs bound each wait for
// data only, so a peer that sends its answer a byte at a time holds the caller for as long as
// it likes, and each address of a name gets the whole connect time-out again; here the request
// ends at its deadline whatever the peer sends, from the name look-up to the last byte.
#pragma once

#include "kernel/python.hpp"

namespace velmora {

namespace py = pybind11;

// `requests.request(method, url, **options)` on a session of its own that ends within `limit`
// seconds: the name look-up and each connection attempt get what is left of the limit, and at
// the deadline a watchdog shuts the request's sockets down (a proxy's CONNECT and the TLS
// handshake included); the call then raises requests' Timeout. The per-read `timeout` in
// `options` still applies. A POST is never redirected: a 3xx answer to it raises requests'
// HTTPError naming the status.
py::object request_within(py::handle requests, const char *method, py::handle url, double limit, py::dict options);

}  // namespace velmora
