// The streamer's signalling through the backend's HTTP service: the offer, the candidates both
// ways and the polls for the browser's answer and candidates.
#include "velmora/signalling.hpp"

#include "kernel/blocking.hpp"
#include "kernel/coroutine.hpp"
#include "kernel/errors.hpp"
#include "kernel/python.hpp"
#include "velmora/webrtc_streamer_state.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

namespace {

using k::Coroutine;
using webrtc_streamer_module::globals;
using webrtc_streamer_module::log;

// More remote candidates than any browser gathers: a backend that sends more would starve the
// loop in candidate pairing.
constexpr long max_remote_candidates = 200;

py::object client_timeout(double total) { return globals["aiohttp"].attr("ClientTimeout")("total"_a = total); }

// A user id or cursor as a URL query value.
py::str query_value(py::handle value) { return k::import_attr("urllib.parse", "quote")(py::str(value), "safe"_a = ""); }

py::object require_session(py::object self) {
    py::object session = state(self).session;
    if (session.is_none()) k::raise(PyExc_AssertionError, "");
    return session;
}

// The next line of `text` (taken off its front) without surrounding blanks, as str.strip() leaves it.
std::string_view next_line(std::string_view &text) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    constexpr std::string_view blanks = " \t\n\v\f\r\x1c\x1d\x1e\x1f";
    std::size_t first = line.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

constexpr const char *post_redirect_refused = "Redirection: not followed for a POST";

// A trace handler of the signalling session: a POST answered with 301 or 302 ends there
// (ClientResponseError naming the status), since aiohttp would follow it as a GET without the
// body. A 303 says the POST was done (followed with a GET, as aiohttp does); 307 and 308 keep the
// method and the body, and are followed.
Coroutine refuse_redirected_post(py::object, py::object, py::object params) {
    py::object response = params.attr("response");
    int status = response.attr("status").cast<int>();
    if (status >= 301 && status <= 302 && py::str("POST").equal(params.attr("method"))) {
        response.attr("release")();
        k::raise(globals["aiohttp"].attr("ClientResponseError")(response.attr("request_info"), py::make_tuple(response),
                                                                "status"_a = status,
                                                                "message"_a = post_redirect_refused));
    }
    co_return py::none();
}

py::object signalling_session() {
    py::object trace = globals["aiohttp"].attr("TraceConfig")();
    trace.attr("on_request_redirect").attr("append")(k::callback(refuse_redirected_post));
    return globals["aiohttp"].attr("ClientSession")("trace_configs"_a = k::list(trace));
}

// POSTs `body` as JSON on the signalling session; the answer's status (that of a redirect it
// did not follow included), the answer released.
Coroutine post_json(py::object session, py::str url, py::dict body, double total) {
    py::object response;
    std::optional<int> refused;
    try {
        response = co_await session.attr("post")(url, "json"_a = body, "timeout"_a = client_timeout(total));
    } catch (py::error_already_set &e) {
        py::object error = e.value();
        if (!py::type::of(error).is(globals["aiohttp"].attr("ClientResponseError")) ||
            !py::str(post_redirect_refused).equal(error.attr("message")))
            throw;
        refused = error.attr("status").cast<int>();
    }
    if (refused) co_return *refused;
    int status = response.attr("status").cast<int>();
    response.attr("release")();
    co_return status;
}

}  // namespace

Coroutine send_candidates_from_sdp(py::object self, py::str sdp) {
    py::object session = require_session(self);
    Streamer &s = state(self);
    py::str url = py::str("{}/webrtc/ice").format(s.signaling_url);
    py::object mid = py::none();
    long index = -1;
    std::string text = sdp;
    for (std::string_view rest = text; !rest.empty();) {
        std::string_view line = next_line(rest);
        if (line.starts_with("m=")) {
            ++index;
        } else if (line.starts_with("a=mid:")) {
            mid = py::str(line.substr(6));
        } else if (line.starts_with("a=candidate:")) {
            py::dict body("sender"_a = "robot", "userId"_a = s.user_id, "candidate"_a = py::str(line.substr(2)),
                          "sdpMid"_a = mid, "sdpMLineIndex"_a = index);
            co_await k::suppress_ordinary(post_json(session, url, body, 1.0));
        }
    }
    co_return py::none();
}

Coroutine poll_answer(py::object self) {
    py::object session = require_session(self);
    Streamer &s = state(self);
    py::str url = py::str("{}/webrtc/answer?userId={}").format(s.signaling_url, query_value(s.user_id));
    s.answer_wait = py::str("nothing yet");
    while (truthy(s.running)) {
        try {
            py::object response = co_await session.attr("get")(url, "timeout"_a = client_timeout(1.0));
            py::object answer = py::none();
            std::optional<py::error_already_set> failure;
            try {
                int status = response.attr("status").cast<int>();
                py::str where = py::len(response.attr("history")) == 0
                                    ? py::str("")
                                    : py::str(" from {}, where it was redirected").format(shown(response.attr("url")));
                if (status != 200) {
                    s.answer_wait = py::str("status {}{}").format(status, where);
                } else {
                    py::object parsed = co_await response.attr("json")();
                    if (!py::isinstance<py::dict>(parsed))
                        s.answer_wait =
                            py::str("a JSON {}, not an object{}").format(py::type::of(parsed).attr("__name__"), where);
                    else if (!truthy(parsed.attr("get")("sdp")))
                        s.answer_wait = py::str("no SDP in the answer{}").format(where);
                    else
                        answer = parsed;
                }
            } catch (py::error_already_set &e) {
                failure = e;
            }
            response.attr("release")();
            if (failure) throw *failure;
            if (!answer.is_none()) {
                s.answer_wait = py::none();
                co_return answer;
            }
        } catch (py::error_already_set &e) {
            if (!k::ordinary(e)) throw;
            s.answer_wait = py::str("{}: {}").format(py::type::of(e.value()).attr("__name__"), shown(e.value()));
        }
        co_await globals["asyncio"].attr("sleep")(1.0);
    }
    s.answer_wait = py::none();
    co_return py::none();
}

namespace {

// Applies the browser's candidates taken so far, in the order they came, once its answer is
// applied: before that aiortc would take them without a description to match them against.
Coroutine apply_candidates(py::object self) {
    Streamer &s = state(self);
    if (s.applying_candidates) co_return py::none();  // the one applying goes on with those added meanwhile
    s.applying_candidates = true;
    std::optional<py::error_already_set> failure;
    try {
        while (py::len(s.pending_candidates) > 0 && !s.peer_connection.is_none() &&
               !s.peer_connection.attr("remoteDescription").is_none()) {
            py::object candidate = s.pending_candidates.attr("pop")(0);
            co_await k::suppress_ordinary(s.peer_connection.attr("addIceCandidate")(candidate));
        }
    } catch (py::error_already_set &e) {
        failure = e;
    }
    s.applying_candidates = false;
    if (failure) throw *failure;
    co_return py::none();
}

// Takes the browser's candidates of one poll response; returns the next cursor.
Coroutine add_remote_candidates(py::object self, py::dict body, py::object cursor) {
    Streamer &s = state(self);
    py::object candidate_from_sdp = globals["candidate_from_sdp"];
    for (py::handle entry : body.attr("get")("candidates", py::list())) {
        py::object text = entry.attr("get")("candidate");
        if (text.is_none()) text = py::str("");
        if (!truthy(text) || truthy(text.attr("__contains__")(".local"))) continue;  // mDNS host names
        if (s.candidates_taken >= max_remote_candidates) {
            if (s.candidates_taken++ == max_remote_candidates)
                log("warning", py::str("WebRTC: the signalling server sent more than {} ICE candidates; "
                                       "the others are ignored")
                                   .format(max_remote_candidates));
            continue;
        }
        k::suppress_ordinary([&] {
            py::object candidate = candidate_from_sdp(text);
            candidate.attr("sdpMid") = entry.attr("get")("sdpMid");
            candidate.attr("sdpMLineIndex") = entry.attr("get")("sdpMLineIndex");
            s.pending_candidates.append(candidate);
            ++s.candidates_taken;
        });
    }
    co_await apply_candidates(self);
    co_return body.attr("get")("nextSince", cursor);
}

// One poll for the browser's candidates from the connection's cursor on: takes them and moves the cursor.
Coroutine poll_candidates_once(py::object self, py::object session) {
    Streamer &s = state(self);
    py::str url = py::str("{}/webrtc/ice?userId={}&receiver=robot&since={}")
                      .format(s.signaling_url, query_value(s.user_id), query_value(s.candidates_cursor));
    py::object response = co_await session.attr("get")(url, "timeout"_a = client_timeout(1.0));
    std::optional<py::error_already_set> failure;
    try {
        if (response.attr("status").cast<int>() == 200) {
            py::object body = co_await response.attr("json")();
            if (!py::isinstance<py::dict>(body)) k::raise(PyExc_TypeError, "candidate poll: not a JSON object");
            s.candidates_cursor = co_await add_remote_candidates(self, body, s.candidates_cursor);
        }
    } catch (py::error_already_set &e) {
        failure = e;
    }
    response.attr("release")();
    if (failure) throw *failure;
    co_return py::none();
}

}  // namespace

Coroutine poll_ice_candidates(py::object self) {
    py::object session = require_session(self);
    Streamer &s = state(self);
    while (truthy(s.running) && !s.peer_connection.is_none()) {
        co_await k::suppress_ordinary(poll_candidates_once(self, session));  // a failed poll is tried again
        co_await globals["asyncio"].attr("sleep")(0.5);
    }
    co_return py::none();
}

namespace {

py::str host_name() {
    py::str node = globals["platform"].attr("node")();
    return truthy(node) ? node : py::str("unknown");
}

py::str host_address() {
    py::object socket = globals["socket"];
    py::str address("unknown");
    k::suppress_ordinary([&] {
        address = k::blocking_call(socket.attr("gethostbyname"), py::make_tuple(socket.attr("gethostname")()));
    });
    return address;
}

// aiohttp's own TooManyRedirects for an offer redirected without end, with no password in what it
// shows: its message names the URL and the limit; its request's URL is masked, and the responses
// it went through (and their headers), whose URLs hold the password as well, are left out.
py::object offer_redirected(py::handle error, py::str offer_url) {
    py::str shown_url = without_passwords(offer_url);
    py::object url = k::import_attr("yarl", "URL")(shown_url);
    py::object info = error.attr("request_info");
    py::object request = k::import_attr("aiohttp", "RequestInfo")(url, info.attr("method"), info.attr("headers"), url);
    py::tuple history = error.attr("history");
    py::str message =
        py::str("Failed to send offer: exceeded {} redirects from {}").format(py::len(history), shown_url);
    py::object status =
        py::len(history) > 0 ? py::object(history[py::len(history) - 1].attr("status")) : error.attr("status");
    return globals["aiohttp"].attr("TooManyRedirects")(request, py::tuple(), "status"_a = status,
                                                       "message"_a = message);
}

}  // namespace

Coroutine connect(py::object self, py::object camera_names) {
    Streamer &s = state(self);
    s.session = signalling_session();
    co_await self.attr("create_peer_connection")(camera_names);
    if (s.peer_connection.is_none()) k::raise(PyExc_AssertionError, "");
    py::object peer_connection = s.peer_connection;
    py::object offer = co_await peer_connection.attr("createOffer")();
    co_await peer_connection.attr("setLocalDescription")(offer);
    py::object local = peer_connection.attr("localDescription");
    if (local.is_none()) k::raise(PyExc_AssertionError, "");

    py::dict body("type"_a = "offer", "sdp"_a = local.attr("sdp"), "userId"_a = s.user_id, "hostname"_a = host_name(),
                  "ip"_a = host_address(), "cameraNames"_a = camera_names);
    py::str offer_url = py::str("{}/webrtc/offer").format(s.signaling_url);
    py::object posted;
    try {
        posted = co_await post_json(s.session, offer_url, body, 5.0);
    } catch (py::error_already_set &e) {
        if (e.matches(globals["aiohttp"].attr("TooManyRedirects"))) k::raise(offer_redirected(e.value(), offer_url));
        if (!k::ordinary(e)) throw;
        rethrow_without_passwords(e);  // the HTTP client's own error, as it names the URL
    }
    int status = posted.cast<int>();
    if (status != 200) k::raise(PyExc_RuntimeError, "Failed to send offer: " + std::to_string(status));

    co_await self.attr("_send_candidates_from_sdp")(local.attr("sdp"));
    s.pending_candidates = py::list();
    s.candidates_taken = 0;
    s.candidates_cursor = py::int_(0);
    s.running = py::bool_(true);
    s.ice_poll_task =
        globals["asyncio"].attr("get_running_loop")().attr("create_task")(self.attr("_poll_ice_candidates")());

    std::optional<py::error_already_set> failure;
    try {
        py::object answer = co_await self.attr("_poll_answer")();
        if (answer.is_none()) k::raise(PyExc_RuntimeError, "Polling stopped before receiving an answer");
        py::object type = answer.attr("get")("type");
        if (!truthy(type)) type = answer.attr("get")("sdpType");
        if (!truthy(type)) type = py::str("answer");
        py::object description = globals["RTCSessionDescription"]("sdp"_a = answer["sdp"], "type"_a = type);
        co_await state(self).peer_connection.attr("setRemoteDescription")(description);
        co_await apply_candidates(self);
    } catch (py::error_already_set &e) {
        if (!k::ordinary(e)) throw;  // cancellation passes without the clean-up
        failure = e;
    }
    if (failure) {
        s.running = py::bool_(false);
        if (!s.ice_poll_task.is_none()) s.ice_poll_task.attr("cancel")();
        co_await self.attr("close")();
        throw *failure;
    }
    co_return py::none();
}

py::object answer_wait(py::handle streamer) {
    if (!py::isinstance<Streamer>(streamer)) return py::none();
    Streamer &s = state(streamer);
    if (s.answer_wait.is_none()) return py::none();
    return py::str("the browser's answer at {}/webrtc/answer (last reply: {})")
        .format(without_passwords(s.signaling_url), s.answer_wait);
}

}  // namespace velmora
