#include "velmora/http_deadline.hpp"

#include "kernel/blocking.hpp"
#include "kernel/errors.hpp"

#include <memory>

namespace velmora {

namespace {

namespace k = kernel;

// What the watchdog and the request share; touched only with the GIL held.
struct Watch {
    py::list sockets;  // every socket the request's connections opened
    py::object timer = py::none();
    bool expired = false, finished = false;
};

// Shutting a socket down wakes a read blocked on it at once. The plain socket's shutdown: an
// SSL socket's own would unwrap it under the reading thread.
void shut(py::handle sock) {
    try {
        k::import_attr("socket", "socket").attr("shutdown")(sock, k::import_attr("socket", "SHUT_RDWR"));
    } catch (py::error_already_set &e) {
        if (!k::ordinary(e)) throw;  // closed already
    }
}

void expire(const std::shared_ptr<Watch> &watch) {
    if (watch->finished) return;
    watch->expired = true;
    py::list sockets = watch->sockets;  // the request may finish while a shutdown runs
    for (py::handle sock : sockets) shut(sock);
}

// Each new connection reports its socket once connected: the response keeps reading from it
// after the connection itself has let go of it.
py::object watched_connection(py::object connection, const std::shared_ptr<Watch> &watch) {
    py::cpp_function connect([watch](py::object self) {
        py::type::of(self).attr("connect")(self);
        py::object sock = self.attr("sock");
        watch->sockets.append(sock);
        if (watch->expired) shut(sock);
    });
    connection.attr("connect") = k::import_attr("types", "MethodType")(connect, connection);
    return connection;
}

// The pool classes of one pool manager, each making pools whose connections the watch sees.
py::dict watched_pools(py::handle pool_classes, const std::shared_ptr<Watch> &watch) {
    py::dict watched;
    for (py::handle item : pool_classes.attr("items")()) {
        py::object scheme = item[py::int_(0)], pool_class = item[py::int_(1)];
        watched[scheme] = py::cpp_function([pool_class, watch](py::args args, py::kwargs kwargs) {
            py::object pool = pool_class(*args, **kwargs);
            py::object make_connection = pool.attr("ConnectionCls");
            pool.attr("ConnectionCls") = py::cpp_function([make_connection, watch](py::args args, py::kwargs kwargs) {
                if (watch->expired) k::raise(PyExc_TimeoutError, "the request's deadline has passed");
                return watched_connection(make_connection(*args, **kwargs), watch);
            });
            return pool;
        });
    }
    return watched;
}

// Has the adapter's pool managers, those it makes for proxies later on included, watch their pools.
void watch_adapter(py::handle adapter, const std::shared_ptr<Watch> &watch) {
    py::object manager = adapter.attr("poolmanager");
    manager.attr("pool_classes_by_scheme") = watched_pools(manager.attr("pool_classes_by_scheme"), watch);
    py::cpp_function proxy_manager_for([watch](py::object self, py::object proxy, py::kwargs kwargs) {
        bool made = !self.attr("proxy_manager").contains(proxy);
        py::object manager = py::type::of(self).attr("proxy_manager_for")(self, proxy, **kwargs);
        if (made) manager.attr("pool_classes_by_scheme") = watched_pools(manager.attr("pool_classes_by_scheme"), watch);
        return manager;
    });
    adapter.attr("proxy_manager_for") = k::import_attr("types", "MethodType")(proxy_manager_for, adapter);
}

void finish(const std::shared_ptr<Watch> &watch, py::handle session) {
    watch->finished = true;
    watch->timer.attr("cancel")();
    watch->timer = py::none();  // the timer's function holds the watch
    watch->sockets = py::list();
    session.attr("close")();
}

}  // namespace

py::object request_within(py::handle requests, const char *method, py::handle url, double limit, py::dict options) {
    auto watch = std::make_shared<Watch>();
    py::object session = requests.attr("Session")();
    for (py::handle adapter : session.attr("adapters").attr("values")()) watch_adapter(adapter, watch);
    // Interpreter exit ends the request (of a daemon thread) as its deadline would, and the
    // call with SystemExit; once exit has begun none starts.
    k::Cancellable cut([watch] { expire(watch); });
    if (cut.cancelled()) {
        session.attr("close")();
        k::raise_exiting();
    }
    watch->timer = k::import_attr("threading", "Timer")(limit, py::cpp_function([watch] { expire(watch); }));
    watch->timer.attr("daemon") = true;
    watch->timer.attr("start")();
    py::object response;
    try {
        // A session's close makes this call on its loop thread, which interpreter exit may end inside it.
        response = k::call_to_exit(session.attr("request"), py::make_tuple(method, url), options);
    } catch (py::error_already_set &e) {
        bool expired = watch->expired;
        finish(watch, session);
        if (cut.cancelled()) k::raise_exiting();
        if (expired && k::ordinary(e))
            k::raise(requests.attr("Timeout")(py::str("no complete answer within {} s").format(limit)));
        throw;
    }
    finish(watch, session);
    return response;
}

}  // namespace velmora
