#include "velmora/http_deadline.hpp"

#include "kernel/blocking.hpp"
#include "kernel/errors.hpp"

#include <memory>
#include <optional>

namespace velmora {

namespace {

namespace k = kernel;
using namespace pybind11::literals;

double monotonic() { return k::import_attr("time", "monotonic")().cast<double>(); }

// What the watchdog and the request share; touched only with the GIL held.
struct Watch {
    // A duplicate of each connection's socket: shutting it down ends the connection whatever has
    // become of the original since (wrapped for TLS, handed to the response), and it is ours to close.
    py::list sockets;
    py::object timer = py::none();
    double deadline = 0;  // on time.monotonic()'s clock
    bool expired = false, finished = false;

    double left() const { return deadline - monotonic(); }
    bool over() const { return expired || left() <= 0; }
};

// Shutting a socket down wakes a read, a connect or a handshake blocked on it at once.
void shut(py::handle sock) {
    k::suppress_ordinary([&] { sock.attr("shutdown")(k::import_attr("socket", "SHUT_RDWR")); });  // closed already
}

void expire(const std::shared_ptr<Watch> &watch) {
    if (watch->finished) return;
    watch->expired = true;
    py::list sockets = watch->sockets;  // the request may finish while a shutdown runs
    for (py::handle sock : sockets) shut(sock);
}

[[noreturn]] void connect_timed_out(py::handle connection, py::str what) {
    k::raise(k::import_attr("urllib3.exceptions", "ConnectTimeoutError")(connection, what));
}

// The numeric addresses of `host`, looked up within what is left of the deadline. A look-up
// cannot be interrupted: it runs on a thread of its own, which is left behind at the deadline.
py::list addresses_within(py::handle connection, py::object host, py::object port,
                          const std::shared_ptr<Watch> &watch) {
    py::list found;
    py::object bare = host.attr("strip")("[]");
    if (k::suppress_ordinary([&] { k::import_attr("ipaddress", "ip_address")(bare); })) {
        found.append(host);  // numeric already
        return found;
    }
    py::dict outcome;
    auto done = std::make_shared<k::Event>();
    py::object family = k::import_attr("urllib3.util.connection", "allowed_gai_family")();
    py::cpp_function look_up(
        [outcome, done, host, port, family] {
            try {
                // Nothing of this frame to release if interpreter exit ends the thread in there.
                outcome["found"] =
                    k::call_to_exit(k::import_attr("socket", "getaddrinfo"),
                                    py::make_tuple(host, port, family, k::import_attr("socket", "SOCK_STREAM")));
            } catch (py::error_already_set &e) {
                if (!k::ordinary(e)) throw;
                outcome["error"] = e.value();
            }
            done->set();
        },
        py::name("look_up"));
    k::import_attr("threading", "Thread")("target"_a = look_up, "daemon"_a = true).attr("start")();
    double left = watch->left();
    if (left > 0) k::wait(*done, left);
    if (outcome.contains("error")) {
        py::object error = outcome["error"], failure;
        try {
            failure = k::import_attr("urllib3.exceptions", "NameResolutionError")(host, connection, error);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_AttributeError)) throw;  // urllib3 1.x
            failure = k::import_attr("urllib3.exceptions", "NewConnectionError")(
                connection, py::str("Failed to resolve {} ({})").format(host, error));
        }
        k::raise(failure);
    }
    if (!outcome.contains("found")) connect_timed_out(connection, py::str("Looking up {} took too long.").format(host));
    for (py::handle entry : outcome["found"]) {
        py::object address = entry[py::int_(4)][py::int_(0)];
        if (!found.contains(address)) found.append(address);
    }
    return found;
}

// What one connection attempt may take: its own connect time-out, at most what is left.
py::object attempt_timeout(py::handle timeout, double left) {
    if (py::isinstance<py::float_>(timeout) || py::isinstance<py::int_>(timeout))
        if (timeout.cast<double>() < left) return py::reinterpret_borrow<py::object>(timeout);
    return py::float_(left);
}

// The connection's socket, made within the deadline: each address of the host is tried with
// what is left of it, and the socket is watched as soon as it is connected, so that a proxy's
// CONNECT and the TLS handshake that follow end at the deadline as well.
py::object new_socket(py::object connection, const std::shared_ptr<Watch> &watch) {
    py::object make = py::type::of(connection).attr("_new_conn");
    py::object host = connection.attr("_dns_host"), timeout = connection.attr("timeout");
    std::optional<py::error_already_set> failure;
    for (py::handle address : addresses_within(connection, host, connection.attr("port"), watch)) {
        double left = watch->left();
        if (watch->expired || left <= 0) break;
        connection.attr("_dns_host") = address;
        connection.attr("timeout") = attempt_timeout(timeout, left);
        py::object sock;
        try {
            sock = make(connection);
        } catch (py::error_already_set &e) {
            if (!k::ordinary(e)) throw;
            failure = e;
        }
        connection.attr("_dns_host") = host;
        connection.attr("timeout") = timeout;
        if (!sock) continue;
        watch->sockets.append(sock.attr("dup")());
        if (watch->expired) shut(watch->sockets[py::int_(-1)]);
        return sock;
    }
    if (failure && !watch->over()) throw *failure;
    connect_timed_out(connection, py::str("Connection to {} timed out.").format(host));
}

py::object watched_connection(py::object connection, const std::shared_ptr<Watch> &watch) {
    py::cpp_function new_conn([watch](py::object self) { return new_socket(self, watch); }, py::name("_new_conn"));
    connection.attr("_new_conn") = k::import_attr("types", "MethodType")(new_conn, connection);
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

// A POST that the server redirects is a failed call: following it would send the request, or
// a GET without its body, to wherever the answer points.
void refuse_redirected_posts(py::handle requests, py::handle session) {
    py::cpp_function refuse(
        [requests = py::reinterpret_borrow<py::object>(requests)](py::object response, py::args,
                                                                  py::kwargs) -> py::object {
            int status = response.attr("status_code").cast<int>();
            if (status < 300 || status >= 400 || !py::str("POST").equal(response.attr("request").attr("method")))
                return response;
            k::raise(requests.attr("HTTPError")(
                py::str("{} Redirection: not followed for a POST, url: {}").format(status, response.attr("url")),
                "response"_a = response));
        },
        py::name("refuse_redirected_post"));
    session.attr("hooks")["response"].attr("append")(refuse);
}

void finish(const std::shared_ptr<Watch> &watch, py::handle session) {
    watch->finished = true;
    watch->timer.attr("cancel")();
    watch->timer = py::none();  // the timer's function holds the watch
    py::list sockets = watch->sockets;
    watch->sockets = py::list();
    for (py::handle sock : sockets) sock.attr("close")();
    session.attr("close")();
}

}  // namespace

py::object request_within(py::handle requests, const char *method, py::handle url, double limit, py::dict options) {
    auto watch = std::make_shared<Watch>();
    watch->deadline = monotonic() + limit;
    py::object session = requests.attr("Session")();
    for (py::handle adapter : session.attr("adapters").attr("values")()) watch_adapter(adapter, watch);
    refuse_redirected_posts(requests, session);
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
        bool expired = watch->over();
        finish(watch, session);
        if (cut.cancelled()) k::raise_exiting();
        if (expired && k::ordinary(e) && !e.matches(requests.attr("HTTPError")))
            k::raise(requests.attr("Timeout")(py::str("no complete answer within {} s").format(limit)));
        throw;
    }
    finish(watch, session);
    return response;
}

}  // namespace velmora
