// The recording client's episode calls: POSTs that end or reset an episode on the backend.
#include "velmora/episode_calls.hpp"

#include "kernel/errors.hpp"
#include "kernel/python.hpp"
#include "velmora/grpc_client_state.hpp"
#include "velmora/http_deadline.hpp"
#include "velmora/markup.hpp"

namespace velmora {

namespace {

using grpc_client_module::globals;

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
            py::print(py::str("{}{}").format(failure, printable(e.value())));
            return false;
        }
        // Anything but an object would break the lookups below, out in the capture loop.
        if (!py::isinstance<py::dict>(result)) {
            py::print(py::str("{}{}").format(
                failure, py::str("expected a JSON object, got {}").format(py::type::of(result).attr("__name__"))));
            return false;
        }
        report(py::dict(result));
        return true;
    } catch (py::error_already_set &e) {
        // RuntimeError: no thread could be started for the call's deadline (process thread limit).
        if (!e.matches(requests.attr("RequestException")) && !e.matches(PyExc_RuntimeError)) throw;
        py::print(py::str("{}{}").format(failure, printable(e.value())));
    }
    return false;
}

}  // namespace

bool end_episode(py::object self, py::object http_server_url) {
    GrpcClient &client = state(self);
    // The episode's boundary matters more than its last row: the backend is asked all the same.
    // (A forked child's copy of the client knows nothing of its parent's uploads.)
    if (std::optional<Loss> lost = client.made.inherited() ? std::nullopt : client.uploads->end_lost())
        py::print(py::str("[gRPC Client] The frame that ends the episode was not uploaded ({})")
                      .format(loss_text[static_cast<std::size_t>(*lost)]));
    py::dict body("userId"_a = client.user_id, "repoId"_a = client.repo_id);
    bool ended = episode_call("/sessions/episodes/end", body, http_server_url,
                              "[gRPC Client] Failed to end episode: ", [](py::dict result) {
                                  py::print(py::str("[gRPC Client] Episode {} ended, total episodes: {}")
                                                .format(printable(result.attr("get")("episodeIndex")),
                                                        printable(result.attr("get")("totalEpisodes"))));
                              });
    if (ended && !client.made.inherited()) client.uploads->forget_end_lost();  // the next episode starts
    return ended;
}

bool reset_episode(py::object self, py::object http_server_url) {
    GrpcClient &client = state(self);
    py::dict body("userId"_a = client.user_id);
    bool reset = episode_call("/sessions/episodes/reset", body, http_server_url,
                              "[gRPC Client] Failed to reset episode: ", [](py::dict result) {
                                  py::print(py::str("[gRPC Client] Episode reset, {} frames cleared")
                                                .format(printable(result.attr("get")("framesCleared"))));
                              });
    if (reset && !client.made.inherited()) client.uploads->forget_end_lost();  // the episode starts over
    return reset;
}

const char *const end_episode_doc = R"(End the current episode without exporting the dataset.

This marks an episode boundary and allows starting a new episode.
All data stays in the session.

The last data point sent with log_robot_data() must carry episode_end=True
before this call.

Args:
    http_server_url: HTTP server URL (defaults to config.ORVANE_HTTP_SERVER)

Returns:
    True if successful, False otherwise
)";

const char *const reset_episode_doc = R"(Reset the current episode by discarding all data points.

Use this to retry the current episode: all frames recorded for it are
cleared on the server, so it can be restarted from scratch.

Args:
    http_server_url: HTTP server URL (defaults to config.ORVANE_HTTP_SERVER)

Returns:
    True if successful, False otherwise
)";

}  // namespace velmora
