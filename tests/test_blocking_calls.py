"""The C++ sources make every Python call that may block for long through the kernel's
blocking_call, and hand Python only callbacks that mark their thread (k::callback): interpreter exit
then never ends a thread inside the extension's frames, whatever the thread is doing there.

The check goes by what is called, however it is reached: every mention of a blocking callable's
name (a method or attribute looked up with .attr, py::getattr, globals[...], import_attr, the C API
or an interned name, whether called on the spot or bound first) must be the callable that
blocking_call is given. A name is a name however it is spelt: a raw string, adjacent literals and
escapes are read as the compiler reads them, a text made into a Python string at run time counts
(but for one that is compared with), and a macro that makes texts of its arguments is refused. A
mention that is no blocking call carries a comment saying why, beginning "exit-safe:"."""

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parents[1] / "src"

# Python callables that wait for the network, a device, a person, another process or thread, or the clock.
BLOCKING = {
    # the clock, other threads and processes
    "sleep", "busy_wait", "precise_sleep", "result", "as_completed", "wait", "acquire", "join", "shutdown",
    "get", "run_forever", "run_until_complete", "run", "call", "check_call", "check_output", "communicate",
    "Popen", "select", "poll",
    # the network
    "handle_request", "serve_forever", "request", "urlopen", "getaddrinfo", "gethostbyname", "gethostbyaddr",
    "recv", "recv_into", "accept", "sendall", "write", "do_put", "write_batch", "post", "put",
    # files (a pipe at a path waits for a writer), a future's outcome, a shell
    "read_text", "read_bytes", "readline", "readlines", "exception", "wait_for", "system",
    # a person, a browser
    "ask", "prompt", "input", "getpass", "open", "open_new", "open_new_tab",
    # devices
    "connect", "_connect", "disconnect", "read", "_read", "get_observation", "get_action", "send_action",
    "scan_port", "VideoCapture",
}
# Names that are blocking only when called in some ways: a dict's get takes a key (a queue's get
# none, or a block flag, positional or not, and a limit); an executor's shutdown without waiting
# returns at once.
RETURNS_AT_ONCE = {
    "get": re.compile(r'^\(\s*(?!(?:true|false|Py_True|Py_False|py::bool_|py::True|[0-9.]+)\b)[^)\s"]'
                      r'|^\(\s*"(?!block"|timeout")'),
    "shutdown": re.compile(r'^\([^)]*"wait"_a\s*=\s*false'),
}
MARKER = "exit-safe:"

PREFIX = r"(?<![A-Za-z0-9_])(?:u8|u|U|L)?"
RAW = rf'{PREFIX}R"(?P<delim>[^(\s]*)\((?P<raw>(?:.|\n)*?)\)(?P=delim)"'
PLAIN = rf'{PREFIX}"(?P<plain>(?:\\.|[^"\\\n])*)"'
STRING = rf"{RAW}|{PLAIN}|\'(?:\\.|[^\'\\\n])*\'"
TOKEN = re.compile(rf"(?P<string>{STRING})|(?P<line>//[^\n]*)|(?P<block>/\*(?:.|\n)*?\*/)")
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z_0-9]*")


def code_and_comments(text):
    """The text with its comments blanked out (strings kept, lines kept in place), and each line's
    comment text by line number."""
    comments, parts, at = {}, [], 0
    for match in TOKEN.finditer(text):
        if match.lastgroup == "string" or match.group("string"):
            continue
        parts.append(text[at:match.start()])
        comment = match.group(0)
        line = text.count("\n", 0, match.start()) + 1
        comments[line] = comments.get(line, "") + comment
        parts.append(re.sub(r"[^\n]", " ", comment))
        at = match.end()
    parts.append(text[at:])
    return "".join(parts), comments


def literal_value(match):
    """The text a string literal stands for, as the compiler reads it."""
    if match.group("raw") is not None:
        return match.group("raw")
    try:
        return match.group("plain").encode("latin-1", "backslashreplace").decode("unicode_escape")
    except UnicodeDecodeError:
        return match.group("plain")


def spelt_plainly(code):
    """The code with each run of adjacent string literals (raw ones, ones with a prefix or escapes)
    that makes a name written as one plain literal of that name, lines kept in place."""
    literals = [m for m in re.finditer(STRING, code) if m.group("raw") is not None or m.group("plain") is not None]
    parts, at, i = [], 0, 0
    while i < len(literals):
        run = [literals[i]]
        while i + 1 < len(literals) and not code[run[-1].end():literals[i + 1].start()].strip():
            i += 1
            run.append(literals[i])
        i += 1
        start, end = run[0].start(), run[-1].end()
        value = "".join(literal_value(literal) for literal in run)
        if IDENTIFIER.fullmatch(value) and code[start:end] != f'"{value}"':
            parts += [code[at:start], f'"{value}"' + "\n" * code[start:end].count("\n")]
            at = end
    return "".join(parts) + code[at:]


def closing(code, opening):
    """The index of the bracket that closes the one at `opening` (strings skipped)."""
    pairs, depth, i = {"(": ")", "[": "]", "{": "}"}, [], opening
    strings = re.compile(STRING)
    while i < len(code):
        found = strings.match(code, i)
        if found:
            i = found.end()
            continue
        if code[i] in pairs:
            depth.append(pairs[code[i]])
        elif depth and code[i] == depth[-1]:
            depth.pop()
            if not depth:
                return i
        i += 1
    return len(code)


def first_arguments(code):
    """Spans of the first argument of every blocking_call(...) (the callable it is given)."""
    spans = []
    for match in re.finditer(r"\b(?:blocking_call|call_through)\s*\(", code):
        start = match.end()
        end, depth, i = closing(code, match.end() - 1), 0, start
        while i < end:  # the first top-level comma ends the first argument
            if code[i] in "([{":
                i = closing(code, i) + 1
                continue
            if code[i] == ",":
                end = i
                break
            i += 1
        spans.append((start, end))
    return spans


def statement_start(code, at):
    return max(code.rfind(";", 0, at), code.rfind("{", 0, at), code.rfind("}", 0, at)) + 1


def findings(text):
    """(line, text) of each blocking call in `text` (C++ source) made outside the facility."""
    code, comments = code_and_comments(text)
    code = spelt_plainly(code)
    lines = text.splitlines()
    spans = first_arguments(code)
    found = []

    def flag(at, why):
        line = code.count("\n", 0, at) + 1
        # The reason stands on the line, or on a comment line of its own just above it.
        above = comments.get(line - 1, "") if line > 1 and lines[line - 2].strip().startswith("//") else ""
        if MARKER not in comments.get(line, "") + above:
            found.append((line, f"{lines[line - 1].strip()}  <- {why}"))

    for match in re.finditer(r'"([A-Za-z_][A-Za-z_0-9]*)"', code):
        name = match.group(1)
        if name not in BLOCKING or "_a" == code[match.end():match.end() + 2]:  # a keyword argument's name
            continue
        after = code[match.end():]
        before = code[:match.start()]
        if after.startswith(",") and re.search(r"\bimport_(?:attr|from)\(\s*$", before):
            continue  # the module's name
        if re.search(r"py::str\(\s*$", before) and re.match(r"\s*\)\s*\.equal\(", after):
            continue  # a text compared with
        if re.match(r"\s*[)\]]\s*(?:\.|=(?!=))", after):  # an attribute of it is read, or it is assigned
            continue
        called = re.match(r"\s*[)\]]\s*(\()", after)
        call_text = after[called.start(1):] if called else None
        if name in RETURNS_AT_ONCE and call_text is not None and RETURNS_AT_ONCE[name].search(call_text):
            continue
        statement = code[statement_start(code, match.start()):match.start()]
        if re.search(r"\bco_await\b", statement):  # an awaitable, run by the event loop
            continue
        if re.search(r'asyncio"\s*\]\s*\.attr\(\s*$|import_attr\(\s*"asyncio",\s*$', statement):
            continue  # asyncio's functions make awaitables
        if re.search(r'py::str\("[^"]*"\)\.attr\(\s*$', statement):  # a text's join
            continue
        if re.search(r'\.def(?:_property\w*)?\(\s*$|\bk::param\(\s*$|\bm\.def\(\s*$|\.attr\(\s*"on"\s*\)\(\s*$',
                     statement):
            continue  # defines a method or parameter of that name, or names an event
        since = code[code.rfind(";", 0, match.start()) + 1:match.start()].lstrip(" \n{}")
        if re.match(r'm\.attr\("\w+"\)\s*=\s*(?:k::import_(?:from|attr)|compat::first_available)\(', since) \
                and call_text is None:
            continue  # a module's statement binds what it imports (its calls are checked where they are made)
        inside = any(start <= match.start() < end for start, end in spans)
        if inside and call_text is None:
            continue  # the callable blocking_call is given
        flag(match.start(), "called inside blocking_call's argument" if inside else f"{name!r} outside blocking_call")

    # A macro that makes a text of its argument spells a name the check cannot read.
    for match in re.finditer(r"^[ \t]*#[ \t]*define\b(?:[^\n]*\\\n)*[^\n]*", code, re.M):
        if re.search(r"(?<!#)#(?!#)\s*[A-Za-z_]", match.group(0)[match.group(0).index("define") + 6:]):
            flag(match.start(), "a macro makes a text of its argument")
    # A lock held in a with block waits for it without the facility.
    for match in re.finditer(r"\bk::with\(\s*([^,]*)", code):
        if re.search(r"(?i)lock|semaphore|condition", match.group(1)):
            flag(match.start(), "a lock acquired by k::with; use k::locked")
    # The GIL given up around a wait any other way than the facility's.
    for match in re.finditer(r"\b(?:gil_scoped_release|Py_BEGIN_ALLOW_THREADS|PyEval_SaveThread)\b", code):
        flag(match.start(), "the GIL released outside the facility")
    return found


def sources():
    facility = {SRC / "kernel" / "blocking.cpp"}
    return sorted(p for p in SRC.rglob("*") if p.suffix in (".cpp", ".hpp") and p not in facility)


def test_no_blocking_python_call_outside_the_facility():
    found = [f"{path.relative_to(SRC)}:{line}: {text}" for path in sources() for line, text in findings(path.read_text())]
    assert found == [], "blocking Python calls made outside k::blocking_call:\n" + "\n".join(found)


def test_headers_are_checked_too():
    assert any(p.suffix == ".hpp" for p in sources()) and all(p.name != "blocking.cpp" for p in sources())


PROBES = {  # C++ text: whether the check must flag it
    "called on the spot": ('server.attr("handle_request")();', True),
    "imported": ('k::import_attr("time", "sleep")(0.1);', True),
    "a global": ('globals["busy_wait"](period);', True),
    "bound to a name first": ('py::object join = worker.attr("join");\njoin();', True),
    "py::getattr": ('py::getattr(worker, "join")();', True),
    "the C API": ('PyObject_CallMethod(worker.ptr(), "join", nullptr);', True),
    "an interned name": ('static py::str name = intern("acquire");', True),
    "a queue's get": ('py::object item = queue.attr("get")();', True),
    "a queue's get with a limit": ('queue.attr("get")("timeout"_a = 5.0);', True),
    "subprocess.run": ('k::import_attr("subprocess", "run")(command);', True),
    "webbrowser.open": ('globals["webbrowser"].attr("open")(url);', True),
    "a lock in a with block": ("k::with(client.write_lock, [&] { upload(); });", True),
    "a URL before the call": ('py::str url("http://host"); server.attr("handle_request")();', True),
    "a raw string before the call": ('auto doc = R"(text)"; server.attr("handle_request")();', True),
    "called inside blocking_call": ('k::blocking_call(worker.attr("join")());', True),
    "an argument of blocking_call": ('k::blocking_call(f, py::make_tuple(worker.attr("join")()));', True),
    "the GIL released by hand": ("py::gil_scoped_release release;", True),
    "an executor's shutdown that waits": ('pool.attr("shutdown")("wait"_a = true);', True),
    "through the facility": ('k::blocking_call(server.attr("handle_request"));', False),
    "through the facility, getattr": ('k::blocking_call(py::getattr(worker, "join"), py::make_tuple(1.0));', False),
    "awaited": ('co_await globals["asyncio"].attr("sleep")(0.5);', False),
    "asyncio's awaitable made": ('py::object waiting = globals["asyncio"].attr("wait")(tasks);', False),
    "a text's join": ('py::str(", ").attr("join")(names);', False),
    "a dict's get": ('result.attr("get")("episodeIndex");', False),
    "an executor's shutdown that does not wait": ('pool.attr("shutdown")("wait"_a = false);', False),
    "in a comment": ('x = 1;  // then server.attr("handle_request")()', False),
    "marked": ('task.attr("result")();  // exit-safe: the task is done', False),
    "marked on the line above": ("// exit-safe: the session's own call\n" 'session.attr("connect")();', False),
    "marked two lines above": ("// exit-safe: the session's own call\n" 'x = 1;\nsession.attr("connect")();', True),
    "a keyword argument": ('f("timeout"_a = 1.0, "connect"_a = true);', False),
    # Names spelt otherwise, or made at run time.
    "a name made at run time": ('worker.attr(py::str("join"))();', True),
    "a text compared with": ('if (py::str("open").equal(channel.attr("readyState"))) send();', False),
    "a raw string": ('worker.attr(R"(join)")();', True),
    "a raw string that is no name": ('const char *doc = R"(Wait for a join.)";', False),
    "adjacent literals": ('worker.attr("jo" "in")();', True),
    "adjacent literals that are no name": ('const char *doc = "Wait " "for it.";', False),
    "an escape": ('worker.attr("jo\\x69n")();', True),
    "a literal with a prefix": ('worker.attr(u8"join")();', True),
    "a macro that makes texts": ("#define NAME(x) #x\nworker.attr(NAME(join))();", True),
    "a macro that pastes names": ("#define JOIN(a, b) a##b\nint JOIN(x, y) = 1;", False),
    "a queue's get with a positional block": ('queue.attr("get")(true, 30.0);', True),
    "a dict's get with a key of a variable": ('device_of.attr("get")(serial);', False),
    "a module statement that calls": ('m.attr("X") = server.attr("handle_request")();', True),
    "a module statement that imports": ('m.attr("busy_wait") = k::import_from("lerobot.utils", "busy_wait");', False),
    # Names beyond the first list.
    "requests.post": ('globals["requests"].attr("post")(url);', True),
    "a path's read_text": ('py::object text = path.attr("read_text")();', True),
    "a stream's readline": ('py::object line = stream.attr("readline")();', True),
    "a future's exception": ('py::object error = future.attr("exception")();', True),
    "a condition's wait_for": ('condition.attr("wait_for")(ready);', True),
    "asyncio's wait_for awaited": ('co_await globals["asyncio"].attr("wait_for")(task, 1.0);', False),
    "os.system": ('k::import_attr("os", "system")(command);', True),
    "getpass": ('k::import_attr("getpass", "getpass")();', True),
    "a bounded queue's put": ('queue.attr("put")(item);', True),
    "a queue's put_nowait": ('queue.attr("put_nowait")(item);', False),
}


@pytest.mark.parametrize("probe", PROBES)
def test_the_check_itself(probe):
    text, flagged = PROBES[probe]
    assert bool(findings(text)) is flagged, findings(text)


def test_callbacks_handed_to_python_mark_their_thread():
    """A bare py::cpp_function is allowed only where the kernel signs it (a class body, a command)."""
    found = []
    for path in sorted((SRC / "velmora").glob("*.cpp")):
        lines = path.read_text().splitlines()
        for number, line in enumerate(lines, 1):
            if "py::cpp_function" not in line.split("//")[0]:
                continue
            near = "\n".join(lines[max(0, number - 3):number + 2])
            if "k::sign(" not in near and "classmethod" not in near:
                found.append(f"{path.relative_to(SRC)}:{number}: {line.strip()}")
    assert found == [], "callbacks made without k::callback:\n" + "\n".join(found)
