// velmora.grpc_client: the recording client. It takes each frame for upload off the caller's
// thread (admission and the pending list), uploads it over Flight on a worker, and stops: the
// shutdown's one deadline, the exit hook's. The frame's conversion, the upload accounting and the
// episode calls have files of their own.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/blocking.hpp"
#include "kernel/errors.hpp"
#include "kernel/globals.hpp"
#include "kernel/pyclass.hpp"
#include "kernel/python.hpp"
#include "kernel/worker_pool.hpp"
#include "velmora/episode_calls.hpp"
#include "velmora/frame_batch.hpp"
#include "velmora/frame_calls.hpp"
#include "velmora/grpc_client.hpp"
#include "velmora/grpc_client_state.hpp"
#include "velmora/http_deadline.hpp"
#include "velmora/markup.hpp"
#include "velmora/modules.hpp"
#include "velmora/upload_accounting.hpp"

namespace velmora {

namespace grpc_client_module {
k::Globals globals;
}  // namespace grpc_client_module

namespace {

using grpc_client_module::globals;

// The process that made the first Flight connection of this line of processes; none yet when unset.
std::optional<k::ForkStamp> flight_made_in;

[[noreturn]] void refuse_closed() {
    k::raise(PyExc_RuntimeError, "cannot log the frame: the client is closed (close() or shutdown() was called)");
}

// The frame is refused because the interpreter exits: a thread of the program's other than the
// exiting one ends silently (SystemExit), the exiting one learns why.
[[noreturn]] void refuse_at_exit() {
    if (!k::runs_the_exit()) k::raise_exiting();
    k::raise(PyExc_RuntimeError, "cannot log the frame: the interpreter is exiting");
}

// Gives up the uploads still pending, once per client: the queued ones are cancelled and the
// report of every frame not uploaded is returned (none when all were).
std::optional<std::string> abandon_pending(GrpcClient &client) {
    std::optional<std::string> line = client.uploads->report();
    // Does not wait: it cancels what has not started.
    client.executor.attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
    return line;
}

void print_report(const std::optional<std::string> &line) {
    if (line) py::print(*line);
}

// Waits while `left()` gives seconds still to wait, looking again every 50 ms: what it watches
// changes on other threads, with no event of its own. A Ctrl-C raises between the looks.
void wait_while(const std::function<double()> &left) {
    k::Event never;
    for (double seconds; (seconds = left()) > 0;) k::wait(never, std::min(seconds, 0.05));
}

// Waits until no upload is queued or running, or the client's stop deadline has passed, then
// gives up the rest and reports. A Ctrl-C (KeyboardInterrupt) ends the wait at once; it is
// returned. The waits may run on a session's loop thread, which interpreter exit can end inside them.
std::optional<py::error_already_set> drain(GrpcClient &client) {
    std::optional<py::error_already_set> interrupt;
    try {
        wait_while([&client] { return client.uploads->drain_left(); });
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        interrupt.emplace(std::move(e));
        client.uploads->give_up();
    }
    print_report(abandon_pending(client));
    return interrupt;
}

bool starts_with(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

// A location without a scheme is plain gRPC; one that names a Flight transport is kept.
std::string flight_location(const std::string &server_url) {
    for (const char *scheme : {"grpc://", "grpc+tcp://", "grpc+tls://", "grpc+unix://"})
        if (starts_with(server_url, scheme)) return server_url;
    return "grpc://" + server_url;
}

// Closes the Flight connection of a closed client (its last upload has ended), unless this
// process is a forked child that inherited it.
void close_connection(py::handle self) {
    py::object connection = state(self).client;
    if (globals["_inherited"].contains(connection)) return;
    try {
        connection.attr("close")();
    } catch (py::error_already_set &e) {
        if (!k::ordinary(e)) throw;
        py::print(py::str("Flight error: {}").format(printable(e.value())));
    }
}

GrpcClient make_client(py::object server_url, py::object user_id) {
    check_flight_usable();
    if (!truthy(server_url)) server_url = globals["config"].attr("ORVANE_GRPC_SERVER");
    GrpcClient client;
    try {
        client.client = globals["flight"].attr("FlightClient")(flight_location(server_url.cast<std::string>()));
    } catch (py::error_already_set &e) {
        rethrow_without_passwords(e);  // Arrow names the location it could not parse
    }
    if (!flight_made_in) flight_made_in.emplace();
    globals["_connections"].attr("add")(client.client);
    client.user_id = std::move(user_id);
    client.repo_id = py::none();
    client.write_lock = globals["threading"].attr("Lock")();
    // Not concurrent.futures' pool: that one refuses work once main has returned, while the
    // program's other threads may still record.
    client.executor = globals["_WorkerPool"](workers, "OrvaneGrpcClient");
    client.pending_futures = py::list();
    start_watchdog();  // the episode calls' deadlines need no thread of their own later on
    client.upload_job = k::callback([uploads = client.uploads](py::object self, std::size_t bytes, py::args args) {
        uploads->job_begins();
        // The last upload of a closed client takes the connection with it.
        return k::finally([&] { return self.attr("_send_robot_data")(*args); },
                          [&] {
                              if (uploads->release(bytes, true)) close_connection(self);
                          });
    });
    return client;
}

// Bytes of the arrays a frame holds while it waits for its upload. An observation that is no
// map holds none here: the upload job reports it like any other bad frame.
std::size_t frame_bytes(py::handle observation, py::handle ndarray, py::handle nbytes) {
    std::size_t bytes = 0;
    auto count = [&](PyObject *value) {
        int is_array = PyObject_IsInstance(value, ndarray.ptr());
        if (is_array < 0) throw py::error_already_set();
        if (is_array)
            bytes += py::reinterpret_steal<py::object>(PyObject_GetAttr(value, nbytes.ptr())).cast<std::size_t>();
    };
    bool counted = k::suppress_ordinary([&] {
        if (PyDict_CheckExact(observation.ptr())) {
            // The loop's own map: walked in place, nothing of Python runs between its items.
            Py_ssize_t position = 0;
            PyObject *key, *value;
            while (PyDict_Next(observation.ptr(), &position, &key, &value)) count(value);
            return;
        }
        for (py::handle value : observation.attr("values")()) count(value.ptr());
    });
    return counted ? bytes : 0;
}

// Keeps, in order, only the handles of the pending list whose uploads have not finished. At
// most `workers` uploads run at once and the pool starts them first in, first out, so once
// more handles than that were found unfinished, the later ones have not even started: the
// scan stops there, or once `ended` handles were found done (when `ended` is above 0), so a
// long backlog costs no more per frame than a short one.
void prune_pending(PyObject *list, PyObject *done, long ended) {
    const Py_ssize_t size = PyList_GET_SIZE(list);
    std::vector<Py_ssize_t> finished;
    int unfinished = 0;
    for (Py_ssize_t i = 0; i < size && unfinished <= workers; ++i) {
        if (ended > 0 && static_cast<long>(finished.size()) == ended) break;
        auto handle = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list, i));
        bool is_done = truthy(py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(handle.ptr(), done)));
        if (PyList_GET_SIZE(list) != size) return;  // changed by a handle's done(): left as it is
        if (is_done)
            finished.push_back(i);
        else
            ++unfinished;
    }
    for (auto at = finished.rbegin(); at != finished.rend(); ++at)
        if (PyList_SetSlice(list, *at, *at + 1, nullptr) < 0) throw py::error_already_set();
}

py::object log_robot_data(GrpcClient &client, py::object self, py::object observation, py::object action,
                          py::object episode_end, py::object fps, py::object robot_type) {
    const Interned &name = client.interned;
    if (client.made.inherited()) refuse_flight_in_forked_child();
    if (!client.tracked) {  // what it still uploads at interpreter exit gets one deadline too
        globals["_live_clients"].attr("add")(self);
        client.tracked = true;
    }
    std::size_t bytes = frame_bytes(observation, globals["np"].attr(name.ndarray), name.nbytes);
    bool ends_episode = truthy(episode_end);
    // The frame that ends an episode carries its end, frame rate and robot type: never dropped.
    Uploads::Admitted admitted =
        client.uploads->admit(bytes, globals["MAX_QUEUED_BYTES"].cast<std::size_t>(), ends_episode);
    if (admitted.admission == Uploads::Admission::refused) refuse_closed();
    if (admitted.admission == Uploads::Admission::exiting) refuse_at_exit();
    if (admitted.admission == Uploads::Admission::dropped) {
        // One line per run of drops, with the count so far, and one with the run's length when
        // it ends: a loop far ahead of its uploads does not flood the terminal.
        if (admitted.first)
            py::print(py::str("[gRPC Client] Frame dropped because uploads fall behind ({} dropped so far)")
                          .format(admitted.dropped));
        return py::bool_(false);
    }
    if (admitted.run_ended > 0) py::print(drop_run_line(admitted.run_ended));
    py::object future;
    try {
        future = k::submit(client.executor, client.pool_seen, client.upload_job,
                           py::make_tuple(self, bytes, observation, action, episode_end,
                                          ends_episode ? fps : py::none(), ends_episode ? robot_type : py::none()));
    } catch (py::error_already_set &) {  // a pool shut down from outside, or one that could start no worker
        client.uploads->release(bytes, false);
        throw;
    }
    py::object pending = client.pending_futures;
    if (!PyList_Check(pending.ptr())) {
        // Some other sequence put there from outside: rebuilt as a list, as it always was.
        pending.attr("append")(future);
        py::list still_pending;
        for (py::handle handle : pending)
            if (!truthy(handle.attr("done")())) still_pending.append(handle);
        client.pending_futures = still_pending;
        return py::bool_(true);
    }
    PyObject *list = pending.ptr();
    bool as_left = list == client.pruned_list && PyList_GET_SIZE(list) == client.pruned_size;
    if (PyList_Append(list, future.ptr()) < 0) throw py::error_already_set();
    // An upload that ended may not show as done yet: its handle goes at a later frame's scan.
    long ended = client.uploads->take_ended();
    if (!as_left || ended > 0) prune_pending(list, name.done.ptr(), as_left ? ended : 0);
    client.pruned_list = list;
    client.pruned_size = PyList_GET_SIZE(list);
    return py::bool_(true);
}

// The cause of a failed upload, or nullopt for an error that is not the upload's to handle.
std::optional<Loss> loss_of(const py::error_already_set &e) {
    py::object flight = globals["flight"];
    if (e.matches(flight.attr("FlightUnavailableError"))) return Loss::unavailable;
    if (e.matches(flight.attr("FlightTimedOutError"))) return Loss::timed_out;
    if (e.matches(flight.attr("FlightError"))) return Loss::rejected;
    if (k::ordinary(e)) return Loss::unconvertible;
    return std::nullopt;
}

py::object send_robot_data(py::object self, py::object observation, py::object action, py::object episode_end,
                           py::object fps, py::object robot_type) {
    GrpcClient &client = state(self);
    if (client.made.inherited()) refuse_flight_in_forked_child();
    Uploads &uploads = *client.uploads;
    // Called directly rather than as a queued frame's job: a closed client takes no frame.
    if (!uploads.runs_job_here() && uploads.closed()) refuse_closed();
    bool sent = false, ends_episode = truthy(episode_end);
    k::locked(client.write_lock, [&] {
        double limit = k::seconds_of(globals["UPLOAD_TIMEOUT"]);
        // Shutting down: the upload must end by the one deadline.
        std::optional<double> timeout = uploads.time_for_upload(limit);
        if (!timeout) return;
        Uploads::Shown shown;
        try {
            py::object batch;
            try {
                batch = self.attr("_observation_to_arrow")(observation, action, episode_end, fps, robot_type);
            } catch (py::error_already_set &e) {
                if (!ends_episode || !k::ordinary(e)) throw;
                std::optional<std::pair<py::dict, py::list>> kept = end_frame_without_bad_images(observation);
                if (!kept) throw;
                py::print(py::str("Error sending data: {}").format(printable(e.value())));
                py::print(py::str("[gRPC Client] Sending the episode end without the images that could not be "
                                  "converted: {}")
                              .format(py::str(", ").attr("join")(kept->second)));
                batch = self.attr("_observation_to_arrow")(kept->first, action, episode_end, fps, robot_type);
            }
            if (ends_episode) py::print("[gRPC Client] Sending episode_end=True");
            py::object flight = globals["flight"];
            py::object descriptor = flight.attr("FlightDescriptor").attr("for_path")("robot_data");
            // A stalled server must not hold a worker (and with it shutdown and interpreter exit) forever.
            // A limit beyond any clock (infinity included) is none.
            py::object seconds = *timeout < k::longest_wait ? py::object(py::float_(*timeout)) : py::object(py::none());
            py::object options = flight.attr("FlightCallOptions")("timeout"_a = seconds);
            // The Flight call's deadline, known to the exit while the call runs.
            if (!seconds.is_none()) uploads.call_runs_until(k::deadline_after(*timeout));
            k::finally(
                [&] {
                    py::tuple put =
                        k::blocking_call(client.client.attr("do_put"), py::make_tuple(descriptor, batch.attr("schema")),
                                         py::dict("options"_a = options));
                    py::object writer = put[0];
                    // Closed whatever happens; its close waits for the server's answer. A failed
                    // write is the error that counts.
                    k::finally([&] { k::blocking_call(writer.attr("write_batch"), py::make_tuple(batch)); },
                               [&] { k::blocking_call(writer.attr("close")); });
                },
                [&] { uploads.call_runs_until(std::nullopt); });
            shown = uploads.succeeded(ends_episode, limit);
            sent = true;
        } catch (py::error_already_set &e) {
            std::optional<Loss> cause = loss_of(e);
            if (!cause) throw;
            shown = uploads.failed(*cause, ends_episode);
            if (shown.line)
                py::print(py::str(*cause == Loss::unconvertible ? "Error sending data: {}" : "Flight error: {}")
                              .format(printable(e.value())));
        }
        if (shown.run_ended > 0)
            py::print(py::str("[gRPC Client] {} frames in a row were not uploaded: {}")
                          .format(shown.run_ended, loss_text[static_cast<std::size_t>(shown.run_cause)]));
    });
    return py::bool_(sent);
}

// Lets the pool's workers end once the uploads queued so far have run, and closes the Flight
// connection after the last of them; it does not wait. A closed client queues no more frames.
void close(py::object self) {
    GrpcClient &client = state(self);
    if (client.made.inherited()) return;  // the parent's to close
    std::optional<bool> connection_goes_now = client.uploads->close();
    if (!connection_goes_now) return;  // closed already
    client.executor.attr("shutdown")("wait"_a = false);
    if (*connection_goes_now) close_connection(self);
}

void wait_pending(py::object self, py::object timeout) {
    if (!timeout.is_none()) k::seconds_of(timeout);  // no number: TypeError; NaN: ValueError (None: no limit)
    if (state(self).made.inherited()) return;        // the parent's uploads: none is this process's to wait for
    // Held past a wait that interpreter exit may end: leaked then, not released without the GIL.
    struct Held {
        py::list pending;
        ~Held() { k::leak_if_finalizing(pending); }
    } held{state(self).pending_futures};
    // As Python's list iterator does: another thread may empty the list (shutdown does) while
    // this one waits, so the size is read at each step and the handle is held.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.pending.ptr()); ++i) {
        py::object future = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(held.pending.ptr(), i));
        try {
            k::future_result(future, timeout);
        } catch (py::error_already_set &e) {
            if (!k::ordinary(e)) throw;
            py::print(py::str("gRPC call failed: {}").format(printable(e.value())));
        }
    }
    held.pending.attr("clear")();
}

// Waits for the queued uploads until the server has not answered for the upload deadline (not
// that deadline per frame); what is left then is given up and reported. From its start, new
// frames are refused. A Ctrl-C stops the wait at once, with the same report.
void shutdown(py::object self) {
    GrpcClient &client = state(self);
    if (client.made.inherited()) return;  // the parent's uploads: none is this process's to wait for or report
    client.uploads->stop_by(k::seconds_of(globals["UPLOAD_TIMEOUT"]));
    std::optional<py::error_already_set> interrupt = drain(client);
    py::list(client.pending_futures).attr("clear")();
    // An upload still running ends by the stop deadline; after a Ctrl-C it is not waited for.
    // Once the exit guard has begun, a worker that wakes is refused (or, given up on, parks):
    // none is waited for then.
    client.executor.attr("shutdown")("wait"_a = false);
    if (!client.uploads->given_up() && k::phase() < k::Phase::exit_guarded)
        for (py::handle worker : py::list(client.executor.attr("_threads"))) k::join(worker, -1);
    if (interrupt) throw *interrupt;
}

// Seconds ahead within which a running Flight call's deadline makes the exit wait for it.
constexpr double call_grace = 5.0;

// At interpreter exit, once the program's threads have ended: the uploads that clients still
// hold get one upload deadline in all, as a shutdown gives them; a Ctrl-C gives them up at once.
// It never raises: whatever fails here (a report that cannot be printed with standard output
// closed, a Ctrl-C), every client's queue is given up.
void finish_uploads_at_exit() {
    std::vector<py::object> clients;
    double deadline = 10.0;
    try {
        for (py::handle self : k::builtin("list")(globals["_live_clients"]))
            clients.push_back(py::reinterpret_borrow<py::object>(self));
        deadline = k::seconds_of(globals["UPLOAD_TIMEOUT"]);
    } VELMORA_RETHROW_FORCED_UNWIND catch (...) {  // with what there is, and the default deadline
    }
    bool interrupted = false;
    for (py::object &self : clients) {
        try {
            GrpcClient &client = state(self);
            try {
                client.uploads->stop_by(deadline, true);
                if (interrupted) {
                    client.uploads->give_up();
                    print_report(abandon_pending(client));
                } else {
                    interrupted = drain(client).has_value();  // the interpreter is ending anyway
                }
            } catch (py::error_already_set &e) {
                interrupted = interrupted || e.matches(PyExc_KeyboardInterrupt);
                client.uploads->give_up();
                abandon_pending(client);  // given up already when it was the report that failed
            }
        } VELMORA_RETHROW_FORCED_UNWIND catch (...) {
        }
    }
    // A Flight call still running has pyarrow raise its error when its deadline comes, which
    // needs the interpreter: one due before the interpreter is gone is waited for (a Ctrl-C ends
    // that wait); one due later ends with the process.
    try {
        wait_while([&clients] {
            double left = 0;
            for (py::object &self : clients) left = std::max(left, state(self).uploads->call_ending_within(call_grace));
            return left;
        });
    } catch (py::error_already_set &) {  // a Ctrl-C: the rest is the process's
    } VELMORA_RETHROW_FORCED_UNWIND catch (...) {
    }
}

constexpr const char *log_robot_data_doc = R"(Send robot data to the visualizer server (non-blocking).

The data is submitted to a background thread pool and sent from there.
Use wait_pending() to wait for all submissions to complete.

Args:
    observation: Dictionary of observation values ("state", "timestamp" and camera images)
    action: List of action values
    episode_end: Whether this is the last frame of the episode
    fps: Frames per second of the recording (sent with the last frame of an episode)
    robot_type: Robot type (sent with the last frame of an episode)

Returns:
    True if the frame was queued for upload, False if it was dropped because
    uploads fall behind (the last frame of an episode is never dropped).
    A queued frame may still fail to upload: each failure prints its line,
    and shutdown() reports every frame that was not uploaded, with its cause.

Raises:
    RuntimeError: the client is closed (close() or shutdown() was called), the
        interpreter is exiting, or this process was forked from one that had
        connected to a Flight server (gRPC does not survive fork)
)";

}  // namespace

std::optional<py::object> log_robot_data_of(py::handle client, k::ExactInstance<GrpcClient> &seen,
                                            py::object observation, py::object action, py::object episode_end,
                                            py::object fps, py::object robot_type) {
    GrpcClient *ours = seen.of(client);
    if (!ours) return std::nullopt;
    return log_robot_data(*ours, seen.object(), std::move(observation), std::move(action), std::move(episode_end),
                          std::move(fps), std::move(robot_type));
}

void give_up_uploads(py::handle client) {
    const auto *type = py::detail::get_type_info(typeid(GrpcClient));
    if (!type || !PyObject_TypeCheck(client.ptr(), type->type)) return;
    GrpcClient &ours = state(client);
    if (ours.made.inherited()) return;
    ours.uploads->give_up();
    print_report(abandon_pending(ours));
}

void refuse_flight_in_forked_child() {
    k::raise(PyExc_RuntimeError,
             "cannot record in this process: it was forked from one that had connected to a Flight server, and "
             "gRPC does not survive fork(); start it with the 'spawn' or 'forkserver' start method "
             "(multiprocessing.set_start_method)");
}

void check_flight_usable() {
    if (flight_made_in && flight_made_in->inherited()) refuse_flight_in_forked_child();
}

void exec_grpc_client(py::module_ m) {
    globals.bind(m);
    m.doc() = "Arrow Flight client for sending robot data to the visualizer.\n";
    m.attr("threading") = py::module_::import("threading");
    k::define_worker_pool(m, "_WorkerPool");
    m.attr("cv2") = py::module_::import("cv2");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pa") = py::module_::import("pyarrow");
    m.attr("flight") = py::module_::import("pyarrow.flight");
    m.attr("requests") = py::module_::import("requests");
    m.attr("config") = py::module_::import("velmora.config");
    // Seconds one upload may take before it fails like any Flight error.
    m.attr("UPLOAD_TIMEOUT") = 10.0;
    // Seconds an episode call may take in all, from connecting to the last byte of the answer.
    m.attr("EPISODE_CALL_TIMEOUT") = 10.0;
    // Bytes that frames waiting for upload may hold; a frame beyond it is dropped (unless it ends
    // an episode).
    m.attr("MAX_QUEUED_BYTES") = std::size_t{1} << 30;
    // Clients that logged frames, for the exit hook below. A forked child has none: what they
    // upload is the parent's.
    m.attr("_live_clients") = k::import_from("weakref", "WeakSet")();
    // Every client's Flight connection. gRPC's threads stay in the parent: a child that closed an
    // inherited connection (or freed its client at exit) would wait for them for good, so the
    // child keeps each one as it found it, never closed nor freed.
    m.attr("_connections") = k::import_from("weakref", "WeakSet")();
    m.attr("_inherited") = k::import_from("weakref", "WeakSet")();
    k::reset_in_forked_child([] {
        globals["_live_clients"].attr("clear")();
        for (py::handle connection : k::builtin("list")(globals["_connections"])) {
            globals["_inherited"].attr("add")(connection);
            connection.inc_ref();
        }
    });
    // Part of the program's exit work, once its threads that are not daemons have ended: before
    // the exit guard (registered earlier, at the package's import), after the work a program
    // registered once it had imported the package.
    py::module_::import("atexit").attr("register")(k::callback(finish_uploads_at_exit));

    k::define_class<GrpcClient>(
        m, "OrvaneGrpcClient",
        [](py::class_<GrpcClient> &cls) {
            py::none none;
            auto t = k::type_names();
            cls.def(py::init(&make_client), k::param("server_url") = "", k::param("user_id") = "default",
                    "Initialize the Arrow Flight client.\n\n"
                    "Args:\n"
                    "    server_url: Flight server address (defaults to config.ORVANE_GRPC_SERVER)\n"
                    "    user_id: Session identifier for this client\n")
                .def_readwrite("client", &GrpcClient::client)
                .def_readwrite("user_id", &GrpcClient::user_id)
                .def_readwrite("repo_id", &GrpcClient::repo_id)
                .def_readwrite("_write_lock", &GrpcClient::write_lock)
                .def_readwrite("_executor", &GrpcClient::executor)
                .def_readwrite("_pending_futures", &GrpcClient::pending_futures)
                .def(
                    "log_robot_data",
                    [](py::object self, py::object observation, py::object action, py::object episode_end,
                       py::object fps, py::object robot_type) {
                        return log_robot_data(state(self), self, observation, action, episode_end, fps, robot_type);
                    },
                    k::param("observation"), k::param("action"), k::param("episode_end") = false,
                    k::param("fps") = none, k::param("robot_type") = none, log_robot_data_doc, k::direct_call)
                .def("_send_robot_data", send_robot_data, k::param("observation"), k::param("action"),
                     k::param("episode_end") = false, k::param("fps") = none, k::param("robot_type") = none,
                     "Internal sync method to send robot data.")
                .def("wait_pending", wait_pending, k::param("timeout") = 5.0,
                     "Wait for all pending async calls to complete.")
                .def("shutdown", shutdown, "Wait for pending calls and shutdown the executor.")
                .def("end_episode", end_episode, k::param("http_server_url", t.Optional[t.str]) = none, end_episode_doc)
                .def("reset_episode", reset_episode, k::param("http_server_url", t.Optional[t.str]) = none,
                     reset_episode_doc)
                .def(
                    "_observation_to_arrow",
                    [](py::object self, py::object observation, py::object action, py::object episode_end,
                       py::object fps, py::object robot_type) {
                        return frame_batch(state(self).user_id, observation, action, episode_end, fps, robot_type);
                    },
                    k::param("observation"), k::param("action"), k::param("episode_end") = false,
                    k::param("fps") = none, k::param("robot_type") = none,
                    "Convert observation and action to Apache Arrow RecordBatch.")
                .def("close", close,
                     "Close the gRPC client connection.\n\n"
                     "Frames queued before it are still uploaded; the worker threads end and the\n"
                     "connection is closed after the last of them. It does not wait for them\n"
                     "(shutdown() does).\n")
                .def("__enter__", [](py::object self) { return self; })
                .def("__exit__", [](py::object self, py::args) { self.attr("close")(); });
        },
        py::dynamic_attr(), "Client for sending robot data via Apache Arrow Flight.");
}

}  // namespace velmora
