#include "velmora/http_deadline.hpp"

#include <memory>

namespace velmora {

namespace {

namespace k = kernel;

// How often the watchdog looks again for a connection that was still being opened.
constexpr double retry_seconds = 0.05;

// What the watchdog and the request share; touched only with the GIL held.
struct Watch {
    py::list connections;  // every connection the request's pools made
    py::object timer = py::none();
    bool expired = false, finished = false;
};

void arm(const std::shared_ptr<Watch> &watch, double seconds);

// Shuts down every socket of the request, which wakes a read blocked on it at once; a
// connection without its socket yet is looked at again shortly.
void expire(const std::shared_ptr<Watch> &watch) {
    if (watch->finished) return;
    watch->expired = true;
    // The plain socket's shutdown: an SSL socket's own would unwrap it under the reading thread.
    py::object shutdown = k::import_attr("socket", "socket").attr("shutdown");
    py::object both = k::import_attr("socket", "SHUT_RDWR");
    bool opening = false;
    py::list connections = watch->connections;  // the request may finish while a shutdown runs
    for (py::handle connection : connections) {
        py::object sock = py::getattr(connection, "sock", py::none());
        if (sock.is_none()) {
            opening = true;
            continue;
        }
        try {
            shutdown(sock, both);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;  // already closed
        }
    }
    if (opening && !watch->finished) arm(watch, retry_seconds);
}

void arm(const std::shared_ptr<Watch> &watch, double seconds) {
    py::object timer = k::import_attr("threading", "Timer")(seconds, py::cpp_function([watch] { expire(watch); }));
    timer.attr("daemon") = true;
    watch->timer = timer;
    timer.attr("start")();
}

// The pool classes of one pool manager, each making pools whose new connections the watch sees.
py::dict watched_pools(py::handle pool_classes, const std::shared_ptr<Watch> &watch) {
    py::dict watched;
    for (py::handle item : pool_classes.attr("items")()) {
        py::object scheme = item[py::int_(0)], pool_class = item[py::int_(1)];
        watched[scheme] = py::cpp_function([pool_class, watch](py::args args, py::kwargs kwargs) {
            py::object pool = pool_class(*args, **kwargs);
            py::object make_connection = pool.attr("ConnectionCls");
            pool.attr("ConnectionCls") = py::cpp_function([make_connection, watch](py::args args, py::kwargs kwargs) {
                if (watch->expired) k::raise(PyExc_TimeoutError, "the request's deadline has passed");
                py::object connection = make_connection(*args, **kwargs);
                watch->connections.append(connection);
                return connection;
            });
            return pool;
        });
    }
    return watched;
}

void finish(const std::shared_ptr<Watch> &watch, py::handle session) {
    watch->finished = true;
    watch->timer.attr("cancel")();
    watch->timer = py::none();  // the timer's function holds the watch
    watch->connections = py::list();
    session.attr("close")();
}

}  // namespace

py::object request_within(py::handle requests, const char *method, py::handle url, double limit, py::dict options) {
    auto watch = std::make_shared<Watch>();
    py::object session = requests.attr("Session")();
    for (py::handle adapter : session.attr("adapters").attr("values")()) {
        py::object manager = adapter.attr("poolmanager");
        manager.attr("pool_classes_by_scheme") = watched_pools(manager.attr("pool_classes_by_scheme"), watch);
    }
    arm(watch, limit);
    py::object response;
    try {
        response = session.attr("request")(method, url, **options);
    } catch (py::error_already_set &e) {
        bool expired = watch->expired;
        finish(watch, session);
        if (expired && e.matches(PyExc_Exception))
            k::raise(requests.attr("Timeout")(py::str("no complete answer within {} s").format(limit)));
        throw;
    }
    finish(watch, session);
    return response;
}

}  // namespace velmora
