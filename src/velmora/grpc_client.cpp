// velmora.grpc_client: uploads one Arrow record batch per frame over Flight, off the caller's
// thread, and marks episode boundaries on the backend's HTTP service.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "kernel/errors.hpp"
#include "kernel/globals.hpp"
#include "kernel/helpers.hpp"
#include "kernel/pyclass.hpp"
#include "kernel/python.hpp"
#include "velmora/frame_calls.hpp"
#include "velmora/grpc_client.hpp"
#include "velmora/http_deadline.hpp"
#include "velmora/modules.hpp"

namespace velmora {

namespace {

py::str intern(const char *text) { return py::reinterpret_steal<py::str>(PyUnicode_InternFromString(text)); }

// The names log_robot_data uses on each frame, interned: look-ups by them hit the types' caches.
struct Interned {
    py::str ndarray = intern("ndarray"), nbytes = intern("nbytes"), submit = intern("submit"), done = intern("done");
};

// The jobs submitted and not yet ended, shared by the caller's thread (which adds each) and the
// upload jobs on the workers (each removes its own when it ends).
struct Jobs {
    std::mutex mutex;
    std::unordered_set<std::uint64_t> running;
    std::uint64_t next = 0;
};

// One handle of the pending list and the job behind it (none when the handle came from elsewhere).
struct PendingUpload {
    py::object future;
    std::optional<std::uint64_t> job;
    bool done = false;
};

struct GrpcClient {
    py::object client;
    py::object user_id;
    py::object repo_id;
    py::object write_lock;
    py::object executor;
    py::object pending_futures;
    // Bytes held by frames whose upload has not finished (changed only with the GIL held).
    std::shared_ptr<std::size_t> queued_bytes = std::make_shared<std::size_t>(0);
    py::object upload_job;  // runs one upload on a worker, then gives its bytes back
    std::shared_ptr<Jobs> jobs = std::make_shared<Jobs>();
    std::vector<PendingUpload> pending;  // the pending list as log_robot_data last left it
    Interned interned;
    long dropped_frames = 0;
    // Shutting down: uploads end by `stop_deadline`; those that ran out are counted for the one report.
    bool stopping = false, reported = false, given_up = false, tracked = false;
    bool closed = false;  // close() was called: the connection goes with the last upload
    std::chrono::steady_clock::time_point stop_deadline;
    long timed_out = 0;
    // Uploads queued or running (changed only with the GIL held); a wait_pending that ran out
    // drops its handles, so shutdown counts these instead.
    std::shared_ptr<long> unfinished = std::make_shared<long>(0);
};

GrpcClient &state(py::handle self) { return k::instance<GrpcClient>(self); }

k::Globals globals;  // velmora.grpc_client's

using Clock = std::chrono::steady_clock;

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double seconds_until(Clock::time_point deadline) {
    return std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
}

// From now on, every upload of `client` ends by one deadline, `seconds` from now (or an earlier one).
void stop_by(GrpcClient &client, double seconds) {
    Clock::time_point deadline = after(seconds);
    if (!client.stopping || deadline < client.stop_deadline) client.stop_deadline = deadline;
    client.stopping = true;
}

// Gives up the uploads still pending: the queued ones are cancelled, and the frames that were
// not uploaded (those, the one still running and the ones whose upload ran out of time
// meanwhile) are reported in one line, once per client.
void abandon_pending(GrpcClient &client) {
    if (client.reported) return;
    client.reported = true;
    stop_by(client, 0);
    long lost = *client.unfinished + client.timed_out;
    // Does not wait: it cancels what has not started.
    client.executor.attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
    if (lost > 0)
        py::print(py::str("[gRPC Client] {} frames were not uploaded: the server did not answer").format(lost));
}

// Waits until no upload is queued or running, or the client's stop deadline has passed, then
// gives up the rest. A Ctrl-C (KeyboardInterrupt) ends the wait at once; it is returned. The
// waits may run on a session's loop thread, which interpreter exit can end inside them.
std::optional<py::error_already_set> wait_until_stopped(GrpcClient &client) {
    std::optional<py::error_already_set> interrupt;
    try {
        py::object sleep = k::import_attr("time", "sleep");
        for (double left; *client.unfinished > 0 && (left = seconds_until(client.stop_deadline)) > 0;)
            k::call_to_exit(sleep, py::make_tuple(std::min(left, 0.05)));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        interrupt.emplace(std::move(e));
        client.given_up = true;
    }
    abandon_pending(client);
    return interrupt;
}


bool starts_with(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

// A location without a scheme is plain gRPC; one that names a Flight transport is kept.
std::string flight_location(const std::string &server_url) {
    for (const char *scheme : {"grpc://", "grpc+tcp://", "grpc+tls://", "grpc+unix://"})
        if (starts_with(server_url, scheme)) return server_url;
    return "grpc://" + server_url;
}

GrpcClient make_client(py::object server_url, py::object user_id) {
    if (!truthy(server_url)) server_url = globals["config"].attr("ORVANE_GRPC_SERVER");
    GrpcClient client;
    client.client = globals["flight"].attr("FlightClient")(flight_location(server_url.cast<std::string>()));
    client.user_id = std::move(user_id);
    client.repo_id = py::none();
    client.write_lock = globals["threading"].attr("Lock")();
    client.executor = globals["ThreadPoolExecutor"]("max_workers"_a = 4);
    client.pending_futures = py::list();
    client.upload_job = py::cpp_function([queued = client.queued_bytes, unfinished = client.unfinished,
                                          jobs = client.jobs](py::object self, std::size_t bytes, std::uint64_t job,
                                                              py::args args) {
        struct GiveBack {
            std::size_t *queued, bytes;
            long *unfinished;
            Jobs &jobs;
            std::uint64_t job;
            ~GiveBack() {
                *queued -= bytes;
                --*unfinished;
                std::lock_guard<std::mutex> lock(jobs.mutex);
                jobs.running.erase(job);
            }
        } give_back{queued.get(), bytes, unfinished.get(), *jobs, job};
        return self.attr("_send_robot_data")(*args);
    });
    return client;
}

// Bytes of the arrays a frame holds while it waits for its upload. An observation that is no
// map holds none here: the upload job reports it like any other bad frame.
std::size_t frame_bytes(py::handle observation, py::handle ndarray, py::handle nbytes) {
    try {
        std::size_t bytes = 0;
        auto count = [&](PyObject *value) {
            int is_array = PyObject_IsInstance(value, ndarray.ptr());
            if (is_array < 0) throw py::error_already_set();
            if (is_array)
                bytes += py::reinterpret_steal<py::object>(PyObject_GetAttr(value, nbytes.ptr())).cast<std::size_t>();
        };
        if (PyDict_CheckExact(observation.ptr())) {
            // The loop's own map: walked in place, nothing of Python runs between its items.
            Py_ssize_t position = 0;
            PyObject *key, *value;
            while (PyDict_Next(observation.ptr(), &position, &key, &value)) count(value);
            return bytes;
        }
        for (py::handle value : observation.attr("values")()) count(value.ptr());
        return bytes;
    } catch (py::error_already_set &e) {
        if (!k::ordinary(e)) throw;
        return 0;
    }
}

// Whether `pending` still mirrors the pending list, handle for handle.
bool mirrors(const std::vector<PendingUpload> &pending, PyObject *list) {
    if (static_cast<Py_ssize_t>(pending.size()) != PyList_GET_SIZE(list)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
        if (pending[i].future.ptr() != PyList_GET_ITEM(list, i)) return false;
    return true;
}

// Adds `future`, the handle of `job`, to the pending list, then keeps, in order, only the handles
// whose uploads have not finished. This client's jobs say so themselves; a handle put there from
// elsewhere is asked (`done()`).
void add_pending(GrpcClient &client, PyObject *list, py::object future, std::uint64_t job) {
    std::vector<PendingUpload> &pending = client.pending;
    if (!mirrors(pending, list)) {  // changed from outside since (cleared by wait_pending, or replaced)
        pending.clear();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
            pending.push_back({py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list, i)), std::nullopt});
    }
    if (PyList_Append(list, future.ptr()) < 0) throw py::error_already_set();
    pending.push_back({std::move(future), job});

    bool asked = false;
    for (PendingUpload &upload : pending) {
        if (upload.job) continue;
        upload.done = truthy(py::reinterpret_steal<py::object>(
            PyObject_CallMethodNoArgs(upload.future.ptr(), client.interned.done.ptr())));
        asked = true;
    }
    if (asked && !mirrors(pending, list)) return;  // code run by done() changed it: left as it is
    {
        std::lock_guard<std::mutex> lock(client.jobs->mutex);
        for (PendingUpload &upload : pending)
            if (upload.job) upload.done = client.jobs->running.count(*upload.job) == 0;
    }
    for (std::size_t i = pending.size(); i-- > 0;) {
        if (!pending[i].done) continue;
        auto at = static_cast<Py_ssize_t>(i);
        if (PyList_SetSlice(list, at, at + 1, nullptr) < 0) throw py::error_already_set();
        pending.erase(pending.begin() + at);
    }
}

py::object log_robot_data(GrpcClient &client, py::object self, py::object observation, py::object action,
                          py::object episode_end, py::object fps, py::object robot_type) {
    const Interned &name = client.interned;
    if (!client.tracked) {  // what it still uploads at interpreter exit gets one deadline too
        globals["_live_clients"].attr("add")(self);
        client.tracked = true;
    }
    std::size_t bytes = frame_bytes(observation, globals["np"].attr(name.ndarray), name.nbytes);
    bool ends_episode = truthy(episode_end);
    // The frame that ends an episode carries its end, frame rate and robot type: never dropped.
    if (!ends_episode && *client.queued_bytes + bytes > globals["MAX_QUEUED_BYTES"].cast<std::size_t>()) {
        ++client.dropped_frames;
        py::print(py::str("[gRPC Client] Frame dropped because uploads fall behind ({} dropped so far)")
                      .format(client.dropped_frames));
        return py::bool_(false);
    }
    Jobs &jobs = *client.jobs;
    std::uint64_t job = jobs.next++;
    py::int_ size(bytes), job_number(job);
    PyObject *call[] = {client.executor.ptr(), client.upload_job.ptr(), self.ptr(), size.ptr(), job_number.ptr(),
                        observation.ptr(),     action.ptr(),            episode_end.ptr(),
                        ends_episode ? fps.ptr() : Py_None, ends_episode ? robot_type.ptr() : Py_None};
    {
        // Entered before the submit: a worker may take the job and end it at once.
        std::lock_guard<std::mutex> lock(jobs.mutex);
        jobs.running.insert(job);
    }
    auto future = py::reinterpret_steal<py::object>(PyObject_VectorcallMethod(
        name.submit.ptr(), call, std::size(call) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!future) {
        std::lock_guard<std::mutex> lock(jobs.mutex);
        jobs.running.erase(job);
        throw py::error_already_set();
    }
    *client.queued_bytes += bytes;
    ++*client.unfinished;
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
    add_pending(client, pending.ptr(), future, job);
    return py::bool_(true);
}

// Closes the Flight connection of a closed client (its last upload has ended).
void close_connection(GrpcClient &client) {
    try {
        client.client.attr("close")();
    } catch (py::error_already_set &e) {
        if (!k::ordinary(e)) throw;
        py::print(py::str("Flight error: {}").format(e.value()));
    }
}

py::object send_robot_data(py::object self, py::object observation, py::object action, py::object episode_end,
                           py::object fps, py::object robot_type) {
    GrpcClient &client = state(self);
    bool sent = false;
    k::with(client.write_lock, [&] {
        double limit = globals["UPLOAD_TIMEOUT"].cast<double>(), timeout = limit;
        if (client.stopping) {
            // Shutting down: the upload must end by the one deadline.
            timeout = std::min(timeout, seconds_until(client.stop_deadline));
            if (timeout <= 0) {
                if (!client.reported) ++client.timed_out;
                return;
            }
        }
        try {
            py::object batch = self.attr("_observation_to_arrow")(observation, action, episode_end, fps, robot_type);
            if (truthy(episode_end)) py::print("[gRPC Client] Sending episode_end=True");
            py::object flight = globals["flight"];
            py::object descriptor = flight.attr("FlightDescriptor").attr("for_path")("robot_data");
            // A stalled server must not hold a worker (and with it shutdown and interpreter exit) forever.
            py::object options = flight.attr("FlightCallOptions")("timeout"_a = timeout);
            py::tuple put = client.client.attr("do_put")(descriptor, batch.attr("schema"), "options"_a = options);
            py::object writer = put[0];
            writer.attr("write_batch")(batch);
            writer.attr("close")();
            // A server that answers, however slowly, loses nothing: the shutdown's deadline counts
            // from its latest answer.
            if (client.stopping && !client.reported) client.stop_deadline = after(limit);
            sent = true;
        } catch (py::error_already_set &e) {
            if (client.stopping && e.matches(globals["flight"].attr("FlightTimedOutError"))) {
                if (!client.reported) ++client.timed_out;  // part of the shutdown's one report
            } else if (e.matches(globals["flight"].attr("FlightError")))
                py::print(py::str("Flight error: {}").format(e.value()));
            else if (k::ordinary(e))
                py::print(py::str("Error sending data: {}").format(e.value()));
            else
                throw;
        }
    });
    // The last upload of a closed client takes the connection with it (this one is still counted).
    if (client.closed && *client.unfinished == 1) close_connection(client);
    return py::bool_(sent);
}

// Lets the pool's workers end once the uploads queued so far have run, and closes the Flight
// connection after the last of them; it does not wait. A closed client queues no more frames.
void close(py::object self) {
    GrpcClient &client = state(self);
    if (client.closed) return;
    client.closed = true;
    client.executor.attr("shutdown")("wait"_a = false);
    if (*client.unfinished == 0) close_connection(client);
}

// RGB to BGR (what OpenCV's encoder expects), then JPEG at quality 95; None when the encoder refuses.
py::object encode_jpeg(py::handle cv2, py::handle image) {
    py::object bgr = cv2.attr("cvtColor")(image, cv2.attr("COLOR_RGB2BGR"));
    py::tuple encoded = cv2.attr("imencode")(".jpg", bgr, k::list(cv2.attr("IMWRITE_JPEG_QUALITY"), 95));
    if (!truthy(encoded[0])) return py::none();
    return encoded[1].attr("tobytes")();
}

// Encodes the images of one frame side by side (OpenCV releases the GIL while it works); the
// first error in image order wins, as if they had been encoded one after another. The helper
// threads are the kernel's long-lived ones: OpenCV keeps some memory for every thread that ever
// converted an image, so a thread per frame grew the process by about 1 kB a frame.
std::vector<py::object> encode_images(py::handle cv2, const std::vector<py::object> &images) {
    std::vector<py::object> encoded(images.size());
    std::vector<std::exception_ptr> errors(images.size());
    k::in_parallel(images.size(), [&](std::size_t i) {
        try {
            encoded[i] = encode_jpeg(cv2, images[i]);
        } VELMORA_RETHROW_FORCED_UNWIND catch (...) {
            errors[i] = k::current_error();
        }
    });
    for (std::exception_ptr &error : errors)
        if (error) std::rethrow_exception(error);
    return encoded;
}

py::object observation_to_arrow(py::object self, py::object observation, py::object action, py::object episode_end,
                                py::object fps, py::object robot_type) {
    py::object pa = globals["pa"];
    py::object cv2 = globals["cv2"];
    py::object ndarray = globals["np"].attr("ndarray");
    py::list names, arrays;
    auto column = [&](const py::handle name, py::object array) {
        names.append(name);
        arrays.append(std::move(array));
    };

    if (observation.contains("timestamp"))
        column(py::str("timestamp"), pa.attr("array")(k::list(observation["timestamp"]), pa.attr("float64")()));
    if (py::isinstance<py::list>(action) && py::len(action) > 0) column(py::str("action"), pa.attr("array")(k::list(action)));
    column(py::str("episode_end"), pa.attr("array")(k::list(episode_end), pa.attr("bool_")()));
    column(py::str("user_id"), pa.attr("array")(k::list(state(self).user_id), pa.attr("string")()));
    if (!fps.is_none()) column(py::str("fps"), pa.attr("array")(k::list(fps), pa.attr("float64")()));
    if (!robot_type.is_none()) column(py::str("robot_type"), pa.attr("array")(k::list(robot_type), pa.attr("string")()));

    std::vector<py::object> image_keys, images;
    for (py::handle item : observation.attr("items")()) {
        py::object key = item[py::int_(0)], value = item[py::int_(1)];
        if (key.attr("__contains__")("observation.images.").cast<bool>() && py::isinstance(value, ndarray)) {
            image_keys.push_back(key);
            images.push_back(value);
        }
    }
    std::vector<py::object> encoded = encode_images(cv2, images);
    for (std::size_t i = 0; i < encoded.size(); ++i)
        if (!encoded[i].is_none()) column(image_keys[i], pa.attr("array")(k::list(encoded[i]), pa.attr("binary")()));

    if (!observation.contains("state")) throw py::value_error("observation must contain 'state' key");
    py::object state_array = observation["state"];
    if (!py::isinstance(state_array, ndarray)) throw py::value_error("observation['state'] must be a numpy array");
    column(py::str("state"), pa.attr("array")(k::list(state_array.attr("tolist")())));
    return pa.attr("RecordBatch").attr("from_arrays")(arrays, "names"_a = names);
}

void wait_pending(py::object self, py::object timeout) {
    py::list pending = state(self).pending_futures;
    for (py::handle future : pending) {
        try {
            future.attr("result")("timeout"_a = timeout);
        } catch (py::error_already_set &e) {
            if (!k::ordinary(e)) throw;
            py::print(py::str("gRPC call failed: {}").format(e.value()));
        }
    }
    pending.attr("clear")();
    state(self).pending.clear();  // its copy of the handles, which would keep the ended futures
}

// Waits for the queued uploads until the server has not answered for the upload deadline (not
// that deadline per frame); what is left then is given up and reported. A Ctrl-C stops the wait at once, with the same report.
void shutdown(py::object self) {
    GrpcClient &client = state(self);
    stop_by(client, globals["UPLOAD_TIMEOUT"].cast<double>());
    std::optional<py::error_already_set> interrupt = wait_until_stopped(client);
    py::list(client.pending_futures).attr("clear")();
    client.pending.clear();
    // An upload still running ends by the stop deadline; after a Ctrl-C it is not waited for.
    k::call_to_exit(client.executor.attr("shutdown"), py::tuple(), py::dict("wait"_a = !client.given_up));
    if (interrupt) throw *interrupt;
}

// At interpreter exit, before the worker threads are joined: the uploads that clients still
// hold get one upload deadline in all, as a shutdown gives them; a Ctrl-C gives them up at once.
void finish_uploads_at_exit() {
    py::list clients = k::builtin("list")(globals["_live_clients"]);
    double deadline = globals["UPLOAD_TIMEOUT"].cast<double>();
    bool interrupted = false;
    for (py::handle self : clients) {
        GrpcClient &client = state(self);
        stop_by(client, deadline);
        if (interrupted)
            abandon_pending(client);
        else
            interrupted = wait_until_stopped(client).has_value();  // the interpreter is ending anyway
    }
}

// POST one episode call; True when the backend answered with a JSON object.
bool episode_call(const char *path, py::dict body, py::object http_server_url, const char *failure,
                  const auto &report) {
    if (!truthy(http_server_url)) http_server_url = globals["config"].attr("ORVANE_HTTP_SERVER");
    py::object requests = globals["requests"];
    py::str url = py::str("{}{}").format(http_server_url, path);
    try {
        py::object response = request_within(requests, "POST", url, globals["EPISODE_CALL_TIMEOUT"].cast<double>(),
                                             py::dict("json"_a = body, "timeout"_a = 10.0));
        response.attr("raise_for_status")();
        py::object result;
        try {
            result = response.attr("json")();
        } catch (py::error_already_set &e) {
            // Whatever the reply holds (nesting too deep for the decoder included), it is a failed call.
            if (!k::ordinary(e)) throw;
            py::print(py::str("{}{}").format(failure, e.value()));
            return false;
        }
        // Anything but an object would break the lookups below, out in the capture loop.
        if (!py::isinstance<py::dict>(result)) {
            py::print(py::str("{}{}").format(failure,
                                             py::str("expected a JSON object, got {}").format(
                                                 py::type::of(result).attr("__name__"))));
            return false;
        }
        report(py::dict(result));
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(requests.attr("RequestException"))) throw;
        py::print(py::str("{}{}").format(failure, e.value()));
    }
    return false;
}

bool end_episode(py::object self, py::object http_server_url) {
    GrpcClient &client = state(self);
    py::dict body("userId"_a = client.user_id, "repoId"_a = client.repo_id);
    return episode_call("/sessions/episodes/end", body, http_server_url, "[gRPC Client] Failed to end episode: ",
                        [](py::dict result) {
                            py::print(py::str("[gRPC Client] Episode {} ended, total episodes: {}")
                                          .format(result.attr("get")("episodeIndex"), result.attr("get")("totalEpisodes")));
                        });
}

bool reset_episode(py::object self, py::object http_server_url) {
    py::dict body("userId"_a = state(self).user_id);
    return episode_call("/sessions/episodes/reset", body, http_server_url, "[gRPC Client] Failed to reset episode: ",
                        [](py::dict result) {
                            py::print(py::str("[gRPC Client] Episode reset, {} frames cleared")
                                          .format(result.attr("get")("framesCleared")));
                        });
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
    uploads fall behind (the last frame of an episode is never dropped)
)";

constexpr const char *end_episode_doc = R"(End the current episode without exporting the dataset.

This marks an episode boundary and allows starting a new episode.
All data stays in the session.

The last data point sent with log_robot_data() must carry episode_end=True
before this call.

Args:
    http_server_url: HTTP server URL (defaults to config.ORVANE_HTTP_SERVER)

Returns:
    True if successful, False otherwise
)";

constexpr const char *reset_episode_doc = R"(Reset the current episode by discarding all data points.

Use this to retry the current episode: all frames recorded for it are
cleared on the server, so it can be restarted from scratch.

Args:
    http_server_url: HTTP server URL (defaults to config.ORVANE_HTTP_SERVER)

Returns:
    True if successful, False otherwise
)";

}  // namespace

std::optional<py::object> log_robot_data_of(py::handle client, Part &seen, py::object observation, py::object action,
                                            py::object episode_end, py::object fps, py::object robot_type) {
    if (seen.object.ptr() != client.ptr()) {
        bool ours = Py_TYPE(client.ptr()) == reinterpret_cast<PyTypeObject *>(py::type::of<GrpcClient>().ptr());
        seen = {py::reinterpret_borrow<py::object>(client), ours ? &state(client) : nullptr};
    }
    if (!seen.state) return std::nullopt;
    return log_robot_data(*static_cast<GrpcClient *>(seen.state), seen.object, std::move(observation),
                          std::move(action), std::move(episode_end), std::move(fps), std::move(robot_type));
}

void give_up_uploads(py::handle client) {
    const auto *type = py::detail::get_type_info(typeid(GrpcClient));
    if (!type || !PyObject_TypeCheck(client.ptr(), type->type)) return;
    state(client).given_up = true;
    abandon_pending(state(client));
}

void exec_grpc_client(py::module_ m) {
    globals.bind(m);
    m.doc() = "Arrow Flight client for sending robot data to the visualizer.\n";
    m.attr("threading") = py::module_::import("threading");
    m.attr("ThreadPoolExecutor") = k::import_attr("concurrent.futures", "ThreadPoolExecutor");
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
    // Clients that logged frames, for the exit hook below.
    m.attr("_live_clients") = k::import_attr("weakref", "WeakSet")();
    // Runs before the interpreter joins the pool's workers (threading's own exit hooks run in
    // reverse order of registration, and concurrent.futures registered its hook on import).
    py::object threading = m.attr("threading");
    if (py::hasattr(threading, "_register_atexit"))
        threading.attr("_register_atexit")(py::cpp_function(finish_uploads_at_exit));

    k::define_class<GrpcClient>(
        m, "OrvaneGrpcClient",
        [](py::class_<GrpcClient> &cls) {
            using py::arg;
            py::none none;
            auto t = k::type_names();
            cls.def(py::init(&make_client), arg("server_url") = "", arg("user_id") = "default",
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
                    arg("observation"), arg("action"), arg("episode_end") = false,
                     arg("fps") = none, arg("robot_type") = none, log_robot_data_doc)
                .def("_send_robot_data", send_robot_data, arg("observation"), arg("action"),
                     arg("episode_end") = false, arg("fps") = none, arg("robot_type") = none,
                     "Internal sync method to send robot data.")
                .def("wait_pending", wait_pending, arg("timeout") = 5.0, "Wait for all pending async calls to complete.")
                .def("shutdown", shutdown, "Wait for pending calls and shutdown the executor.")
                .def("end_episode", end_episode, arg("http_server_url") = none, end_episode_doc,
                     k::annotate(arg("http_server_url") = t.Optional[t.str]))
                .def("reset_episode", reset_episode, arg("http_server_url") = none, reset_episode_doc,
                     k::annotate(arg("http_server_url") = t.Optional[t.str]))
                .def("_observation_to_arrow", observation_to_arrow, arg("observation"), arg("action"),
                     arg("episode_end") = false, arg("fps") = none, arg("robot_type") = none,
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
