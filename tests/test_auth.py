"""velmora.auth: browser sign-in through a callback server on the loopback interface."""

import errno
import http.client
import io
import json
import pathlib
import re
import socket
import sys
import threading
import time
import types
import urllib.parse

import pytest
from rich.console import Console
from rich.status import Status

import velmora.auth as auth
from conftest import run_python

BROWSER_SCRIPT = pathlib.Path(__file__).parent / "peers" / "signin_browser.py"
FRONTEND = "http://127.0.0.1:9"
WAITING = "Waiting for authentication..."


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# In a request a test sends: the callback path of the sign-in under way (with its secret), as the
# front end has it from the sign-in URL.
CALLBACK = "<callback>"


def sign_in_url(base, port):
    """The sign-in URL's pattern: the callback's path holds 128 random bits, in hex."""
    return re.escape(f"{base}/api/auth/orvane-login?redirect_uri=http://127.0.0.1:{port}/callback/") + "[0-9a-f]{32}"


def callback_path(url):
    """The callback path that the sign-in URL `url` sends the browser back to."""
    redirect_uri = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["redirect_uri"][0]
    return urllib.parse.urlsplit(redirect_uri).path


class SignIn:
    """Runs the sign-in against its real callback server with a stand-in browser.

    The browser's `open` sends the requests given to the call at once, each on a connection
    of its own (a bytes item is sent as it is; CALLBACK in either stands for the callback path
    of the sign-in URL it was opened with), so they queue at the server in order; their
    answers are read once the sign-in has returned and the browser command has ended (the
    sign-in does not wait for it). The console records its output, the
    spinner its texts, and the clock runs twenty times fast unless a test sets its readings.
    """

    def __init__(self, monkeypatch):
        self.output = io.StringIO()
        self.opened, self.connections, self.statuses = [], [], []
        self.readings = None
        monkeypatch.setattr(auth, "console", Console(file=self.output, width=200, color_system=None))
        monkeypatch.setattr(auth, "webbrowser", types.SimpleNamespace(open=self.open))
        monkeypatch.setattr(auth, "time", types.SimpleNamespace(time=self.clock))
        statuses = self.statuses

        class RecordingStatus(Status):
            def __init__(self, status, **kwargs):
                statuses.append((status, kwargs.get("spinner")))
                super().__init__(status, **kwargs)

            def update(self, status=None, **kwargs):
                statuses.append(status)
                super().update(status, **kwargs)

        monkeypatch.setattr(auth, "Status", RecordingStatus)
        self.started = time.monotonic()

    def __call__(self, *requests, frontend_url=FRONTEND, port=None):
        self.requests, self.port = requests, port or free_port()
        self.browser_ended = threading.Event()
        try:
            return auth.authenticate_with_browser(frontend_url, self.port)
        finally:
            if self.opened:
                self.browser_ended.wait(30)

    def set_clock(self, *readings):
        """The wall clock's readings in turn; the last one repeats."""
        self.readings = list(readings)

    def clock(self):
        if self.readings is None:
            return 1e9 + (time.monotonic() - self.started) * 20  # a lost callback fails in 15 s, not 300
        reading = self.readings[0]
        if len(self.readings) > 1:
            self.readings.pop(0)
        if isinstance(reading, BaseException):
            raise reading
        return reading

    def open(self, url):
        self.opened.append(url)
        self.callback = callback_path(url)
        for request in self.requests:
            connection = socket.create_connection(("127.0.0.1", self.port), timeout=30)
            if isinstance(request, tuple):
                method, path = request
                request = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n\r\n".encode()
            request = request.replace(CALLBACK.encode(), self.callback.encode())
            connection.sendall(request)
            self.connections.append((connection, request.split(b" ")[0].decode()))
        # the server takes the loopback address only
        with socket.socket() as other:
            self.other_address_refused = other.connect_ex(("127.0.0.2", self.port)) == errno.ECONNREFUSED
        self.browser_ended.set()
        return True

    def answers(self):
        """(status, reason, headers, page) of each request, in order."""
        got = []
        for connection, method in self.connections:
            answer = http.client.HTTPResponse(connection, method=method)
            answer.begin()
            got.append((answer.status, answer.reason, answer.headers, answer.read().decode("utf-8")))
            connection.close()
        return got

    def close_connections(self):
        for connection, _ in self.connections:
            connection.close()


@pytest.fixture
def signin(monkeypatch):
    monkeypatch.setattr(auth.SimpleCallbackHandler, "received_username", None)
    monkeypatch.setattr(auth.SimpleCallbackHandler, "redirect_url", "")
    session = SignIn(monkeypatch)
    yield session
    session.close_connections()


@pytest.mark.parametrize("slashes", ["", "/", "///"])
def test_callback_signs_in_and_sends_browser_on(signin, slashes):
    name = signin(("GET", CALLBACK + "?username=zoe"), frontend_url=FRONTEND + slashes)

    assert name == "zoe"
    [opened] = signin.opened
    assert re.fullmatch(sign_in_url(FRONTEND, signin.port), opened)
    assert signin.other_address_refused
    [(status, reason, headers, page)] = signin.answers()
    assert (status, headers["Content-type"], headers["Content-Length"]) == (200, "text/html; charset=utf-8", None)
    assert '<body style="font-family: sans-serif; text-align: center; padding: 50px;">' in page
    assert "<h1>\u2705 Authentication Successful!</h1>" in page and "<p>Redirecting to orvane...</p>" in page
    assert f"<script>window.location.href = '{FRONTEND}/orvane';</script>" in page
    assert "zoe" not in page
    assert auth.SimpleCallbackHandler.received_username == "zoe"
    assert auth.SimpleCallbackHandler.redirect_url == FRONTEND + "/orvane"

    output = signin.output.getvalue()
    assert output.startswith("\n\u256d") and "Authentication Required" in output.splitlines()[1]
    panel = [line.strip("│ ") for line in output.splitlines()[2:6]]
    assert panel == ["Opening browser for authentication...", "", "If browser doesn't open, visit:", opened]
    assert output.endswith("\nAuthenticated as: zoe\n\n")
    assert signin.statuses[0] == (WAITING, "dots")


@pytest.mark.parametrize("path, name", [
    (CALLBACK + "?username=a&username=b", "a"),
    (CALLBACK + "?username=J%C3%B6rg+K", "J\u00f6rg K"),
    (CALLBACK + "?username=" + urllib.parse.quote("[/cyan][red]x[/red] :smile: [link=http://e]y[/link]"),
     "[/cyan][red]x[/red] :smile: [link=http://e]y[/link]"),
    (CALLBACK + "?username=" + urllib.parse.quote("back\\"), "back\\"),
], ids=["first-of-two", "percent-and-plus", "markup", "trailing-backslash"])
def test_name_is_decoded_and_shown_literally(signin, path, name):
    assert signin(("GET", path)) == name
    assert signin.answers()[0][0] == 200
    assert signin.output.getvalue().endswith(f"\nAuthenticated as: {name}\n\n")


@pytest.mark.parametrize("path", [
    "/callback?username=mallory",
    "/callback/" + "0" * 32 + "?username=mallory",
    CALLBACK + "0?username=mallory",
    CALLBACK + "/?username=mallory",
    "/callbacks/x?username=mallory",
], ids=["without-the-secret", "a-wrong-secret", "the-secret-and-more", "the-secret-and-a-slash", "path-prefix"])
def test_a_callback_without_this_sign_ins_secret_is_not_found(signin, path):
    """Any process, or any web page open in the user's browser, can send the callback server a
    request: only the path the sign-in URL gave the front end signs the user in."""
    assert signin(("GET", path), ("GET", CALLBACK + "?username=ann")) == "ann"
    assert [status for status, *_ in signin.answers()] == [404, 200]
    assert "mallory" not in signin.output.getvalue()


def test_bad_requests_are_answered_and_the_wait_goes_on(signin, capfd):
    bad = [
        (("GET", CALLBACK + "?username="), 400, "Missing username"),
        (("GET", CALLBACK), 400, "Missing username"),
        (("GET", "/favicon.ico"), 404, "Not Found"),
        (("POST", CALLBACK + "?username=eve"), 501, "Unsupported method ('POST')"),
    ]
    name = signin(*(request for request, _, _ in bad), ("GET", CALLBACK + "?username=ok"))

    assert name == "ok"
    answers = signin.answers()
    assert [(status, reason) for status, reason, _, _ in answers[:-1]] == [(s, r) for _, s, r in bad]
    assert "Missing username" in answers[0][3]
    assert answers[-1][0] == 200
    assert capfd.readouterr().err == ""  # the server logs nothing


@pytest.mark.parametrize("requests, readings, expected", [
    ((), (0.0, 2.9, 2.9, 300.5), "default"),
    ((("GET", CALLBACK + "?username=ann"),), (0.0, 300.0), "ann"),  # over 300 is the limit, not 300
    ((("GET", CALLBACK + "?username=ann"),), (0.0, 300.5), "default"),  # the name came in the last pass
], ids=["no-callback", "name-at-300s", "name-in-last-pass"])
def test_time_limit(signin, requests, readings, expected):
    signin.set_clock(*readings)
    assert signin(*requests) == expected
    assert all(status == 200 for status, *_ in signin.answers())
    output = signin.output.getvalue()
    if expected == "default":
        assert output.endswith("\nAuthentication timeout\n") and "Authenticated as" not in output
    if not requests:
        assert signin.statuses == [(WAITING, "dots"), f"{WAITING} (2s)", f"{WAITING} (300s)"]


@pytest.mark.parametrize("stalled", [b"", b"GET /callb"], ids=["silent", "half-request-line"])
def test_stalled_connection_does_not_hold_the_time_limit(signin, stalled):
    signin.set_clock(0.0, 301.0)
    result = []
    worker = threading.Thread(target=lambda: result.append(signin(stalled)), daemon=True)
    worker.start()
    worker.join(60)
    held = worker.is_alive()
    signin.close_connections()  # lets a server that still reads go
    worker.join(10)
    assert not held and result == ["default"]


def test_dripping_client_is_dropped_and_a_real_callback_served(signin, monkeypatch):
    """A client sends its callback a byte every 0.2 s (each byte well within any read time-out),
    and the browser's real callback comes while it drips."""
    dripped = []

    def drip(connection):
        try:
            for byte in f"GET {signin.callback}?username=mallory HTTP/1.1\r\nHost: x\r\n\r\n".encode():
                connection.sendall(bytes([byte]))
                time.sleep(0.2)
            dripped.append(connection.recv(1024))  # whatever came back once it was all sent
        except OSError as error:
            dripped.append(error)

    def callback():
        time.sleep(0.5)
        connection = socket.create_connection(("127.0.0.1", signin.port), timeout=30)
        connection.sendall(f"GET {signin.callback}?username=ann HTTP/1.1\r\n\r\n".encode())
        signin.connections.append((connection, "GET"))

    def open_browser(url):
        signin.callback = callback_path(url)
        dripper = socket.create_connection(("127.0.0.1", signin.port), timeout=30)
        signin.connections.append((dripper, "GET"))
        threading.Thread(target=drip, args=(dripper,), daemon=True).start()
        threading.Thread(target=callback, daemon=True).start()
        return True

    monkeypatch.setattr(auth, "webbrowser", types.SimpleNamespace(open=open_browser))
    signin.set_clock(0.0)  # the 300 s limit stays out of this
    began = time.monotonic()
    assert signin() == "ann"
    assert time.monotonic() - began < 5 + 10  # 5 s for the dripping request, then the callback
    dripper, real = [connection for connection, _ in signin.connections]
    dripper.settimeout(10)
    assert dripper.recv(1024) == b""  # dropped without an answer
    answer = http.client.HTTPResponse(real, method="GET")
    answer.begin()
    assert answer.status == 200
    assert auth.SimpleCallbackHandler.received_username == "ann"


@pytest.mark.parametrize("dripping", [False, True], ids=["silent", "dripping"])
def test_no_request_holds_the_sign_in_past_its_limit(signin, monkeypatch, dripping):
    """Half a second is left of the sign-in when a client connects and then sends nothing, or
    drips its request: the server gives it that half second, not its usual five."""
    def drip(connection):
        try:
            for byte in b"GET /callback?username=mallory HTTP/1.1\r\n\r\n":
                connection.sendall(bytes([byte]))
                time.sleep(0.2)
        except OSError:
            pass

    def open_browser(url):
        first = socket.create_connection(("127.0.0.1", signin.port), timeout=30)
        first.sendall(b"GET /favicon.ico HTTP/1.1\r\n\r\n")
        stalling = socket.create_connection(("127.0.0.1", signin.port), timeout=30)
        signin.connections += [(first, "GET"), (stalling, "GET")]
        if dripping:
            threading.Thread(target=drip, args=(stalling,), daemon=True).start()
        return True

    monkeypatch.setattr(auth, "webbrowser", types.SimpleNamespace(open=open_browser))
    signin.set_clock(0.0, 299.5, 299.5, 301.0)  # 299.5 s gone after the first request
    began = time.monotonic()
    assert signin() == "default"
    assert time.monotonic() - began < 4.5  # never the usual 5 s


@pytest.mark.parametrize("sent, shown", [
    ("%1B%5D0%3BPWNED%07%1B%5B2J", r"\x1b]0;PWNED\x07\x1b[2J"),
    ("a%C2%9B31mb%7Fc", r"a\x9b31mb\x7fc"),
    ("tab%09new%0Aline%00", r"tab\x09new\x0aline\x00"),
], ids=["osc-and-csi", "c1-and-del", "tab-newline-nul"])
def test_control_characters_in_the_name_are_shown_escaped(signin, sent, shown):
    name = urllib.parse.unquote(sent)
    assert signin(("GET", CALLBACK + "?username=" + sent)) == name  # the name itself is unchanged
    output = signin.output.getvalue()
    assert output.endswith(f"\nAuthenticated as: {shown}\n\n")
    assert not any(ord(c) < 0x20 and c != "\n" or 0x7F <= ord(c) < 0xA0 for c in output)


def test_escape_laden_name_reaches_no_terminal_end_to_end(tmp_path):
    browser = tmp_path / "browser"
    browser.write_text(f"#!/bin/sh\nexec '{sys.executable}' '{BROWSER_SCRIPT}' \"$@\"\n")
    browser.chmod(0o755)
    name = "\x1b]0;PWNED\x07\x1b[2J"
    done = run_python(f"""
        from velmora.auth import authenticate_with_browser
        print(ascii(authenticate_with_browser("{FRONTEND}/", {free_port()})))
    """, env={"BROWSER": str(browser), "SIGNIN_USER": name, "SIGNIN_REPORT": str(tmp_path / "report.json"),
              "COLUMNS": "200", "TERM": "dumb"})
    lines = done.stdout.splitlines()
    assert lines[-1] == ascii(name)
    assert lines[-3] == r"Authenticated as: \x1b]0;PWNED\x07\x1b[2J"
    assert "\x1b" not in done.stdout and "\x07" not in done.stdout


def test_port_in_use_fails_before_any_output(signin):
    auth.SimpleCallbackHandler.received_username = "old"
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        with pytest.raises(OSError) as failure:
            signin(("GET", CALLBACK + "?username=x"), port=holder.getsockname()[1], frontend_url="http://f/")
    assert failure.value.errno == errno.EADDRINUSE
    assert signin.output.getvalue() == "" and signin.opened == []
    assert auth.SimpleCallbackHandler.received_username is None
    assert auth.SimpleCallbackHandler.redirect_url == "http://f/orvane"


def test_second_sign_in_needs_its_own_callback(signin):
    assert signin(("GET", CALLBACK + "?username=ann")) == "ann"
    signin.set_clock(0.0, 301.0)
    assert signin() == "default"


def test_interrupt_while_waiting_propagates_and_frees_the_port(signin):
    port = free_port()
    signin.set_clock(0.0, KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        signin(port=port)
    signin.readings = None
    assert signin(("GET", CALLBACK + "?username=again"), port=port) == "again"


def test_browser_follows_the_sign_in_url_end_to_end(tmp_path):
    """A fresh interpreter signs in; `webbrowser` runs the sign-in browser through BROWSER."""
    browser = tmp_path / "browser"
    browser.write_text(f"#!/bin/sh\nexec '{sys.executable}' '{BROWSER_SCRIPT}' \"$@\"\n")
    browser.chmod(0o755)
    report, port = tmp_path / "report.json", free_port()
    done = run_python(f"""
        from velmora.auth import authenticate_with_browser
        print(repr(authenticate_with_browser("{FRONTEND}/", {port})))
    """, env={"BROWSER": str(browser), "SIGNIN_USER": "Ann [admin]", "SIGNIN_REPORT": str(report),
              "COLUMNS": "200", "TERM": "dumb"})

    lines = done.stdout.splitlines()
    assert lines[-1] == repr("Ann [admin]")
    assert lines[-3:-1] == ["Authenticated as: Ann [admin]", ""]
    seen = json.loads(report.read_text(encoding="utf-8"))
    assert re.fullmatch(sign_in_url(FRONTEND, port), seen["sign_in_url"]) and seen["sign_in_url"] in done.stdout
    assert (seen["status"], seen["content_type"]) == (200, "text/html; charset=utf-8")
    assert f"window.location.href = '{FRONTEND}/orvane'" in seen["page"]


def test_a_browser_that_stays_in_the_foreground_does_not_hold_the_sign_in(tmp_path):
    """A console browser over SSH: the browser command runs until the user quits it. The callback
    is served meanwhile, and the sign-in returns while the command still runs."""
    browser = tmp_path / "browser"
    browser.write_text(f"#!/bin/sh\nexec '{sys.executable}' '{BROWSER_SCRIPT}' --stay 15 \"$@\"\n")
    browser.chmod(0o755)
    done = run_python(f"""
        import time
        from velmora.auth import authenticate_with_browser
        began = time.monotonic()
        name = authenticate_with_browser("{FRONTEND}/", {free_port()})
        print(repr(name), round(time.monotonic() - began, 1))
    """, env={"BROWSER": str(browser), "SIGNIN_USER": "ann", "SIGNIN_REPORT": str(tmp_path / "report.json"),
              "COLUMNS": "200", "TERM": "dumb"})
    name, took = done.stdout.splitlines()[-1].split()
    assert name == repr("ann") and float(took) < 5, done.stdout


def test_two_sign_ins_at_once_each_keep_their_own_user(monkeypatch):
    """Two sign-ins in one process, on two ports, the second begun while the first still waits:
    each returns the name its own server received."""
    def open_browser(url):
        port = urllib.parse.urlsplit(urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["redirect_uri"][0]).port
        user, delay = users[port]

        def follow():
            time.sleep(delay)
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            connection.request("GET", callback_path(url) + "?username=" + user)
            connection.getresponse().read()
            connection.close()

        threading.Thread(target=follow, daemon=True).start()
        return True

    monkeypatch.setattr(auth, "console", Console(file=io.StringIO(), width=200, color_system=None))
    monkeypatch.setattr(auth, "webbrowser", types.SimpleNamespace(open=open_browser))
    first, second = free_port(), free_port()
    # The first one's name arrives while the second one waits.
    users = {first: ("alice", 0.8), second: ("bob", 2.0)}
    got = {}
    signing_in = [threading.Thread(target=lambda p=port: got.update({p: auth.authenticate_with_browser(FRONTEND, p)}))
                  for port in (first, second)]
    signing_in[0].start()
    time.sleep(0.4)
    signing_in[1].start()
    for thread in signing_in:
        thread.join(30)
    assert got == {first: "alice", second: "bob"}
    assert auth.SimpleCallbackHandler.received_username == "bob"  # the last name the class was told

