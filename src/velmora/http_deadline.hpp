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
// the deadline the process's one watchdog thread shuts the request's sockets down (a proxy's
// CONNECT and the TLS handshake included); the call then raises requests' Timeout. A host's
// name is looked up by one thread at a time, which later requests for it share; where no
// thread can start, the look-up runs on the caller's. RuntimeError when the watchdog was never
// started and cannot start now (`start_watchdog`). The per-read `timeout` in
// `options` still applies. A POST answered with 301 or 302 raises requests' HTTPError naming
// the status (following it would turn it into a GET without its body); 303 is followed with a
// GET, 307 and 308 with the method and body. An infinite `limit` (or one beyond any clock) is no
// limit; NaN is a ValueError.
py::object request_within(py::handle requests, const char *method, py::handle url, double limit, py::dict options);

// Starts the watchdog of request_within where a thread can start now, so that later requests
// (at the program's exit, where CPython 3.12 starts no thread, or at a thread limit) need none.
void start_watchdog();

}  // namespace velmora
