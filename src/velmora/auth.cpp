// velmora.auth: browser sign-in. The front end's sign-in page opens in the browser, and the
// front end sends the browser back to a small callback server on the loopback interface
// with the signed-in user's name.
#include "kernel/blocking.hpp"
#include "kernel/errors.hpp"
#include "kernel/globals.hpp"
#include "kernel/pyclass.hpp"
#include "kernel/python.hpp"
#include "velmora/markup.hpp"
#include "velmora/modules.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace velmora {

namespace {

constexpr const char *default_frontend_url = "http://localhost:8787";
constexpr int default_callback_port = 8765;
constexpr double sign_in_limit_seconds = 300.0;
// How long one turn of the wait loop waits for a connection.
constexpr double poll_seconds = 1.0;
// The server reads one connection at a time on the waiting thread, so no client may hold it
// long: a connection gets this long for its first byte, and a request this long from its first
// byte to its last (a client that sends a byte now and then is dropped all the same).
constexpr double request_read_seconds = 5.0;
constexpr double request_seconds = 5.0;
// A request head longer than this is handed on as it stands (the framework answers it).
constexpr std::size_t head_limit = 65536 + 1024;

k::Globals globals;  // velmora.auth's

py::str success_page(py::handle redirect_url) {
    // The check mark is U+2705, spelt as UTF-8 bytes so that every compiler reads it alike.
    return py::str(
               "<html>\n"
               "<body style=\"font-family: sans-serif; text-align: center; padding: 50px;\">\n"
               "    <h1>\xE2\x9C\x85 Authentication Successful!</h1>\n"
               "    <p>Redirecting to orvane...</p>\n"
               "    <script>window.location.href = '{}';</script>\n"
               "</body>\n"
               "</html>\n")
        .format(redirect_url);
}

// Opens `url` in the browser on a thread of its own: a browser command may run in the foreground
// until the browser closes, and the callback must be served meanwhile. Where no thread can start,
// here.
void open_browser(py::object url) {
    py::object open = k::callback([url] { k::blocking_call(globals["webbrowser"].attr("open"), py::make_tuple(url)); },
                                  py::name("open_browser"));
    try {
        k::import_attr("threading", "Thread")("target"_a = open, "daemon"_a = true).attr("start")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        open();
    }
}

// Whether `path` (without its query) is the callback path of the sign-in that runs `server`,
// compared in constant time: only the front end that was sent there knows it.
bool is_callback_path(py::handle server, py::handle path) {
    py::object expected = py::getattr(server, "_callback_path", py::none());
    if (expected.is_none()) return false;
    py::object given = k::import_attr("urllib.parse", "urlsplit")(path).attr("path");
    return truthy(
        k::import_attr("hmac", "compare_digest")(given.attr("encode")("utf-8"), expected.attr("encode")("utf-8")));
}

void do_get(py::object self) {
    py::object path = self.attr("path");
    // Any other path, and a callback without the secret of this sign-in (sent by anyone else
    // than the front end, which got it with the sign-in URL), are not found.
    if (!truthy(path.attr("startswith")("/callback")) || !is_callback_path(self.attr("server"), path)) {
        self.attr("send_error")(404);
        return;
    }
    py::dict params = globals["parse_qs"](globals["urlparse"](path).attr("query"));
    if (!params.contains("username")) {
        self.attr("send_error")(400, "Missing username");
        return;
    }
    py::list names = params["username"];
    py::object username = names[0];  // the first of several counts
    py::object handler = globals["SimpleCallbackHandler"];
    // Stored before answering: the wait loop has the name even when the page cannot be sent. The
    // sign-in that waits reads it from its own server: another sign-in of the process may run.
    self.attr("server").attr("_received_username") = username;
    handler.attr("received_username") = username;
    self.attr("send_response")(200);
    self.attr("send_header")("Content-type", "text/html; charset=utf-8");
    self.attr("end_headers")();
    k::blocking_call(self.attr("wfile").attr("write"),
                     py::make_tuple(success_page(handler.attr("redirect_url")).attr("encode")("utf-8")));
}

// The request deadline's own clock, imported here: the module's `time` is the sign-in's wall
// clock, which callers may replace with one of their own.
double monotonic() { return k::import_attr("time", "monotonic")().cast<double>(); }

// Reads the request head under one deadline, then lets the framework parse and answer it from
// what was read. A request that is not complete in time is dropped without an answer.
void handle(const k::DefiningClass &cls, py::object self) {
    py::object connection = self.attr("connection");
    // The sign-in's own end bounds every wait here too.
    py::object sign_in_ends = py::getattr(self.attr("server"), "_sign_in_ends", py::none());
    double ends = sign_in_ends.is_none() ? std::numeric_limits<double>::infinity() : sign_in_ends.cast<double>();
    double deadline = std::min(monotonic() + request_read_seconds, ends);
    bool started = false;
    std::string head;
    for (;;) {
        double left = deadline - monotonic();
        if (left <= 0) return;
        std::string piece;
        try {
            connection.attr("settimeout")(left);
            piece = py::bytes(k::blocking_call(connection.attr("recv"), py::make_tuple(4096)));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;  // timed out or reset
            return;
        }
        if (piece.empty()) break;  // the client has sent all it will send
        if (!started) {
            started = true;
            deadline = std::min(monotonic() + request_seconds, ends);
        }
        head += piece;
        // The head ends with an empty line.
        if (head.find("\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos) break;
        if (head.size() >= head_limit) break;
    }
    if (head.empty()) return;
    self.attr("rfile").attr("close")();
    self.attr("rfile") = k::import_attr("io", "BytesIO")(py::bytes(head));
    cls.super(self).attr("handle")();
}

// The wait with the spinner shown, for the name this sign-in's server receives; false when the
// time ran out.
bool wait_for_username(py::object server, py::object console) {
    auto now = [] { return globals["time"].attr("time")().cast<double>(); };
    double start = now(), waited = 0.0;
    py::object status = globals["Status"]("Waiting for authentication...", "console"_a = console, "spinner"_a = "dots");
    bool arrived = true;
    k::with(status, [&] {
        while (!truthy(server.attr("_received_username"))) {
            // No request may hold the server past the sign-in's end.
            server.attr("_sign_in_ends") = monotonic() + (sign_in_limit_seconds - waited);
            k::blocking_call(server.attr("handle_request"));
            py::int_ elapsed(py::float_(now() - start));
            status.attr("update")(py::str("Waiting for authentication... ({}s)").format(elapsed));
            waited = now() - start;
            if (waited > sign_in_limit_seconds) {
                server.attr("server_close")();
                console.attr("print")("[red]Authentication timeout[/red]");
                arrived = false;
                return;
            }
        }
    });
    return arrived;
}

py::object authenticate_with_browser(py::object frontend_url, py::object callback_port) {
    py::object handler = globals["SimpleCallbackHandler"];
    // A name left over from an earlier sign-in in this process must not count.
    handler.attr("received_username") = py::none();

    py::object base = frontend_url.attr("rstrip")("/");
    handler.attr("redirect_url") = py::str("{}/orvane").format(base);
    // A secret of this sign-in in the callback's path (128 bits from the OS, in hex: a query
    // value as it stands): the user is whoever the front end names, not whoever asks first.
    py::str callback_path = py::str("/callback/{}").format(k::import_attr("secrets", "token_hex")(16));
    py::str callback_url = py::str("http://127.0.0.1:{}{}").format(callback_port, callback_path);
    py::str auth_url = py::str("{}/api/auth/orvane-login?redirect_uri={}").format(base, callback_url);

    // Created before anything is shown: a port in use fails the sign-in right here.
    py::object server = globals["HTTPServer"](py::make_tuple("127.0.0.1", callback_port), handler);
    server.attr("timeout") = poll_seconds;
    server.attr("_callback_path") = callback_path;
    server.attr("_received_username") = py::none();
    // The port is free again on every way out.
    return k::on_failure(
        [&]() -> py::object {
            py::object console = globals["console"];
            console.attr("print")();
            // The browser gets the address as it is; the console shows no password in it.
            py::str text = py::str(
                               "Opening browser for authentication...\n"
                               "\n"
                               "If browser doesn't open, visit:\n"
                               "[link={0}]{0}[/link]")
                               .format(without_passwords(auth_url));
            console.attr("print")(
                globals["Panel"](text, "title"_a = "[bold]Authentication Required[/bold]", "border_style"_a = "blue"));
            // When no browser opens, the panel shows the address to open by hand.
            open_browser(auth_url);

            if (!wait_for_username(server, console)) return py::str("default");

            py::object username = server.attr("_received_username");
            server.attr("server_close")();
            // The name comes from outside: shown literally, not read as markup, emoji codes or
            // terminal control sequences.
            py::object shown = escaped(controls_escaped(username));
            console.attr("print")(py::str("[green]Authenticated as:[/green] [cyan]{}[/cyan]\n").format(shown),
                                  "emoji"_a = false);
            return username;
        },
        [&] { server.attr("server_close")(); });
}

}  // namespace

void exec_auth(py::module_ m) {
    globals.bind(m);
    m.doc() = "Simple CLI authentication via browser callback.";
    m.attr("time") = py::module_::import("time");
    m.attr("webbrowser") = py::module_::import("webbrowser");
    m.attr("BaseHTTPRequestHandler") = k::import_from("http.server", "BaseHTTPRequestHandler");
    m.attr("HTTPServer") = k::import_from("http.server", "HTTPServer");
    m.attr("Any") = k::import_from("typing", "Any");
    m.attr("Optional") = k::import_from("typing", "Optional");
    m.attr("parse_qs") = k::import_from("urllib.parse", "parse_qs");
    m.attr("urlparse") = k::import_from("urllib.parse", "urlparse");
    m.attr("Console") = k::import_from("rich.console", "Console");
    m.attr("Panel") = k::import_from("rich.panel", "Panel");
    m.attr("Status") = k::import_from("rich.status", "Status");

    m.attr("console") = m.attr("Console")();

    // One handler object per connection: what the handler and the waiting function share
    // lives on the class.
    auto t = k::type_names();
    py::dict annotations("received_username"_a = m.attr("Optional")[k::builtin("str")],
                         "redirect_url"_a = k::builtin("str"));
    k::ClassBuilder handler(m, "SimpleCallbackHandler", py::make_tuple(m.attr("BaseHTTPRequestHandler")),
                            "Handles simple username callback from browser");
    k::DefiningClass cls = handler.defining_class();
    handler.attr("__annotations__", annotations)
        .attr("received_username", py::none())
        .attr("redirect_url", py::str(""))
        .attr("timeout", py::float_(request_read_seconds))  // per connection, set on its socket
        .def(
            "handle", [cls](py::object self) { handle(cls, self); }, "Handle one request, within its deadline.")
        .def("do_GET", do_get, nullptr, k::returns(t.None))
        .def(
            "log_message", [](py::object, py::object, py::args) {}, "Suppress HTTP logs", k::param("self"),
            k::param("format", t.str), k::varargs(t.Any), k::returns(t.None));
    m.attr("SimpleCallbackHandler") = handler.build();

    m.def("authenticate_with_browser", &authenticate_with_browser,
          "Authenticate by opening browser and receiving username via callback.\n"
          "\n"
          "Args:\n"
          "    frontend_url: Base URL of the web front end\n"
          "    callback_port: Port for the local callback server\n"
          "\n"
          "Returns:\n"
          "    The signed-in user name, or \"default\" when none arrived within 300 seconds\n",
          k::param("frontend_url", t.str) = default_frontend_url,
          k::param("callback_port", t.int_) = default_callback_port, k::returns(t.str));
}

}  // namespace velmora
