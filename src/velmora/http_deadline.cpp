#include "velmora/http_deadline.hpp"

#include "kernel/blocking.hpp"
#include "kernel/errors.hpp"
#include "kernel/platform.hpp"
#include "velmora/markup.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {

namespace {

namespace k = kernel;
using namespace pybind11::literals;
using Clock = std::chrono::steady_clock;

double monotonic() { return k::import_attr("time", "monotonic")().cast<double>(); }

// What the watchdog touches of a request, without the GIL: the numbers of the duplicates of
// its connections' sockets, shut down at the deadline unless the request has finished. `finish`
// closes the duplicates only after it has taken their numbers away under the lock, so a number
// the process has reused is never shut down. No Python object: the watchdog may hold the last
// reference to it.
struct Expiry {
    std::mutex mutex;
    std::vector<std::intptr_t> handles;
    bool finished = false;
    std::atomic<bool> expired{false};

    // Shuts every socket down (the deadline has passed), unless the request has finished.
    void expire() {
        std::lock_guard<std::mutex> lock(mutex);
        if (finished) return;
        expired.store(true);
        for (std::intptr_t handle : handles) k::platform::shutdown_socket(handle);
    }
};

// What the request and its connections share (GIL held).
struct Watch {
    // A duplicate of each connection's socket. Shutting it down ends the connection whatever has
    // become of the original since (wrapped for TLS, handed to the response), and it is ours to
    // close.
    py::list sockets;
    double deadline = 0;  // on time.monotonic()'s clock
    std::shared_ptr<Expiry> expiry = std::make_shared<Expiry>();
    py::object stalled_lookup = py::none();  // the host whose look-up did not end in time

    double left() const { return deadline - monotonic(); }
    bool expired() const { return expiry->expired.load(); }
    bool over() const { return expired() || left() <= 0; }

    // Adds a connection's duplicate; shut down at once when the deadline has passed.
    void watch(py::object sock) {
        std::intptr_t handle = sock.attr("fileno")().cast<std::intptr_t>();
        sockets.append(std::move(sock));
        std::lock_guard<std::mutex> lock(expiry->mutex);
        expiry->handles.push_back(handle);
        if (expiry->expired.load()) k::platform::shutdown_socket(handle);
    }
};

// One native thread for the whole process that expires requests at their deadlines: no thread
// is started per request (CPython 3.12 starts none at all during the program's atexit work), and
// it touches no Python object. A forked child makes its own when it first needs one.
class Watchdog {
public:
    // Watches `watch` until `deadline`; false when no thread could be started for it.
    bool add(const std::shared_ptr<Expiry> &watch, Clock::time_point deadline) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) {
            try {
                std::thread([this] { run(); }).detach();
            } catch (const std::system_error &) {
                return false;
            }
            started_ = true;
        }
        due_.emplace(deadline, watch);
        changed_.notify_one();
        return true;
    }

    // Starts the thread now, where it can, so that later requests need none.
    void start() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return;
        try {
            std::thread([this] { run(); }).detach();
            started_ = true;
        } catch (const std::system_error &) {
        }
    }

private:
    [[noreturn]] void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (due_.empty()) {
                changed_.wait(lock);
                continue;
            }
            auto first = due_.begin();
            if (Clock::now() < first->first) {
                changed_.wait_until(lock, first->first);
                continue;
            }
            std::weak_ptr<Expiry> watch = first->second;
            due_.erase(first);
            lock.unlock();  // one lock at a time: the watch's is taken next
            if (std::shared_ptr<Expiry> live = watch.lock()) live->expire();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<Clock::time_point, std::weak_ptr<Expiry>> due_;
    bool started_ = false;
};

// Process-wide; never destroyed (its thread runs until the process ends).
Watchdog *watchdog_now = nullptr;

Watchdog &watchdog() {
    if (!watchdog_now) {
        watchdog_now = new Watchdog;
        k::reset_in_forked_child([] { watchdog_now = new Watchdog; });
    }
    return *watchdog_now;
}

[[noreturn]] void connect_timed_out(py::handle connection, py::str what) {
    k::raise(k::import_attr("urllib3.exceptions", "ConnectTimeoutError")(connection, what));
}

// One look-up of a host's addresses, shared by every request that wants them while it runs.
struct Lookup {
    py::dict outcome;  // "found": getaddrinfo's list, or "error": its exception
    k::Event done;
    double stalled_at = 0;  // on time.monotonic()'s clock: the deadline of the request that started it
};

// The look-ups of one host (by host, port and family) in flight: the newest, which later
// requests share, and how many run. A look-up that has outlived the limit of the request that
// started it is stalled; a request that starts after that gets one of its own, so one stuck
// answer does not fail the host's requests for as long as it lasts, while at most
// `most_lookups_per_host` run: a resolver that never answers holds that many threads per host, not
// one per request.
struct HostLookups {
    std::shared_ptr<Lookup> newest;
    int running = 0;
};
constexpr int most_lookups_per_host = 3;

// Touched with the GIL held; never destroyed; a forked child starts with none.
std::map<std::string, HostLookups> *lookups_now = nullptr;

std::map<std::string, HostLookups> &lookups() {
    if (!lookups_now) {
        lookups_now = new std::map<std::string, HostLookups>;
        k::reset_in_forked_child([] { lookups_now = new std::map<std::string, HostLookups>; });
    }
    return *lookups_now;
}

// The look-up of `key` has ended (or never started): later requests no longer share it.
void forget(const std::string &key, const std::shared_ptr<Lookup> &lookup) {
    auto found = lookups().find(key);
    if (found == lookups().end()) return;
    HostLookups &host = found->second;
    --host.running;
    if (host.newest == lookup) host.newest.reset();
    if (host.running <= 0 && !host.newest) lookups().erase(found);
}

// Runs the look-up for `key` (on the look-up's thread, or on the caller's where none could start).
void look_up(const std::string &key, const std::shared_ptr<Lookup> &lookup, py::tuple arguments) {
    k::finally(
        [&] {
            try {
                lookup->outcome["found"] = k::blocking_call(k::import_attr("socket", "getaddrinfo"), arguments);
            } catch (py::error_already_set &e) {
                if (!k::ordinary(e)) throw;
                lookup->outcome["error"] = e.value();
            }
        },
        [&] {
            forget(key, lookup);
            lookup->done.set();
        });
}

// The numeric addresses of `host`, looked up within what is left of the deadline. A look-up
// cannot be interrupted: it runs on a thread of its own, which is left behind at the deadline
// (and serves the host's next request); where no thread can start, on this one.
py::list addresses_within(py::handle connection, py::object host, py::object port,
                          const std::shared_ptr<Watch> &watch) {
    py::list found;
    py::object bare = host.attr("strip")("[]");
    if (k::suppress_ordinary([&] { k::import_attr("ipaddress", "ip_address")(bare); })) {
        found.append(host);  // numeric already
        return found;
    }
    py::object family = k::import_attr("urllib3.util.connection", "allowed_gai_family")();
    py::tuple arguments = py::make_tuple(host, port, family, k::import_attr("socket", "SOCK_STREAM"));
    std::string key = py::str(py::repr(py::make_tuple(host, port, family)));
    HostLookups &running = lookups()[key];
    std::shared_ptr<Lookup> lookup = running.newest;
    if (!lookup || (monotonic() >= lookup->stalled_at && running.running < most_lookups_per_host)) {
        lookup = std::make_shared<Lookup>();
        lookup->stalled_at = watch->deadline;
        running.newest = lookup;
        ++running.running;
        // Once the program's exit work has begun, a new thread would be refused (or cannot start):
        // looked up here.
        bool started = false;
        if (k::phase() < k::Phase::exit_work) {
            // A failure to start (a Ctrl-C, no memory) leaves no entry that nothing would end.
            k::on_failure(
                [&] {
                    py::object run =
                        k::callback([key, lookup, arguments] { look_up(key, lookup, arguments); }, py::name("look_up"));
                    try {
                        k::import_attr("threading", "Thread")("target"_a = run, "daemon"_a = true).attr("start")();
                        started = true;
                    } catch (py::error_already_set &e) {
                        if (!e.matches(PyExc_RuntimeError)) throw;  // no thread can start: looked up here
                    }
                },
                [&] { forget(key, lookup); });
        }
        if (!started) look_up(key, lookup, arguments);
    }
    double left = watch->left();
    if (left > 0) k::wait(lookup->done, left);
    py::dict outcome = lookup->outcome;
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
    if (!outcome.contains("found")) {
        watch->stalled_lookup = host;
        connect_timed_out(connection, py::str("Looking up {} took too long.").format(host));
    }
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
        if (watch->expired() || left <= 0) break;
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
        watch->watch(sock.attr("dup")());
        return sock;
    }
    if (failure && !watch->over()) throw *failure;
    connect_timed_out(connection, py::str("Connection to {} timed out.").format(host));
}

py::object watched_connection(py::object connection, const std::shared_ptr<Watch> &watch) {
    py::object new_conn =
        k::callback([watch](py::object self) { return new_socket(self, watch); }, py::name("_new_conn"));
    connection.attr("_new_conn") = k::import_attr("types", "MethodType")(new_conn, connection);
    return connection;
}

// The pool classes of one pool manager, each making pools whose connections the watch sees.
py::dict watched_pools(py::handle pool_classes, const std::shared_ptr<Watch> &watch) {
    py::dict watched;
    for (py::handle item : pool_classes.attr("items")()) {
        py::object scheme = item[py::int_(0)], pool_class = item[py::int_(1)];
        watched[scheme] = k::callback([pool_class, watch](py::args args, py::kwargs kwargs) {
            py::object pool = pool_class(*args, **kwargs);
            py::object make_connection = pool.attr("ConnectionCls");
            pool.attr("ConnectionCls") = k::callback([make_connection, watch](py::args args, py::kwargs kwargs) {
                if (watch->expired()) k::raise(PyExc_TimeoutError, "the request's deadline has passed");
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
    py::object proxy_manager_for = k::callback([watch](py::object self, py::object proxy, py::kwargs kwargs) {
        bool made = !self.attr("proxy_manager").contains(proxy);
        py::object manager = py::type::of(self).attr("proxy_manager_for")(self, proxy, **kwargs);
        if (made) manager.attr("pool_classes_by_scheme") = watched_pools(manager.attr("pool_classes_by_scheme"), watch);
        return manager;
    });
    adapter.attr("proxy_manager_for") = k::import_attr("types", "MethodType")(proxy_manager_for, adapter);
}

// A POST answered with 301 or 302 is a failed call: requests would follow it as a GET without
// the body, and a reply to that GET would pass for the POST's. A 303 says the POST was done and
// names where its result is (followed with a GET, as requests does); 307 and 308 keep the method
// and the body, and are followed.
void refuse_redirected_posts(py::handle requests, py::handle session) {
    py::object refuse = k::callback(
        [requests = py::reinterpret_borrow<py::object>(requests)](py::object response, py::args,
                                                                  py::kwargs) -> py::object {
            int status = response.attr("status_code").cast<int>();
            if (status < 301 || status > 302 || !py::str("POST").equal(response.attr("request").attr("method")))
                return response;
            k::raise(requests.attr("HTTPError")(py::str("{} Redirection: not followed for a POST, url: {}")
                                                    .format(status, without_passwords(response.attr("url"))),
                                                "response"_a = response));
        },
        py::name("refuse_redirected_post"));
    session.attr("hooks")["response"].attr("append")(refuse);
}

// The request has ended: the watchdog leaves its sockets alone from now on, and they are closed.
void finish(const std::shared_ptr<Watch> &watch, py::handle session) {
    {
        std::lock_guard<std::mutex> lock(watch->expiry->mutex);
        watch->expiry->finished = true;
        watch->expiry->handles.clear();
    }
    py::list sockets = watch->sockets;
    watch->sockets = py::list();
    for (py::handle sock : sockets) sock.attr("close")();
    session.attr("close")();
}

}  // namespace

void start_watchdog() { watchdog().start(); }

py::object request_within(py::handle requests, const char *method, py::handle url, double limit, py::dict options) {
    if (std::isnan(limit)) k::raise(PyExc_ValueError, "Invalid value NaN (not a number)");
    auto watch = std::make_shared<Watch>();
    watch->deadline = monotonic() + limit;
    py::object session = requests.attr("Session")();
    for (py::handle adapter : session.attr("adapters").attr("values")()) watch_adapter(adapter, watch);
    refuse_redirected_posts(requests, session);
    if (!watchdog().add(watch->expiry, k::deadline_after(limit))) {
        session.attr("close")();
        k::raise(PyExc_RuntimeError, "can't start a thread for the request's deadline");
    }
    py::object response;
    try {
        // Interpreter exit ends the request as its deadline would, and the call with SystemExit.
        response = k::blocking_call(session.attr("request"), py::make_tuple(method, url), options,
                                    [expiry = watch->expiry] { expiry->expire(); });
    } catch (py::error_already_set &e) {
        bool expired = watch->over();
        finish(watch, session);
        if (expired && k::ordinary(e) && !e.matches(requests.attr("HTTPError"))) {
            py::str why = py::str("no complete answer within {} s").format(limit);
            if (!watch->stalled_lookup.is_none())
                why = py::str("{}: the look-up of {} did not end").format(why, watch->stalled_lookup);
            k::raise(requests.attr("Timeout")(why));
        }
        throw;
    }
    finish(watch, session);
    return response;
}

}  // namespace velmora
