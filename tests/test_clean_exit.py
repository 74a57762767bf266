"""Every way out of a program ends cleanly: no native crash and no hang when the interpreter exits.

Each case runs in a fresh process; what is checked is how it ends (exit status, time, and no
"Segmentation fault" or "Fatal Python error" on stderr, which PYTHONFAULTHANDLER would print)."""

import asyncio
import concurrent.futures
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from peers.browser import BrowserPeer, colour_close

pytestmark = pytest.mark.usefixtures("loopback_ice")

TESTS = pathlib.Path(__file__).parent
FRONT = "observation.images.cam_front"
CRASHES = ("Segmentation fault", "Fatal Python error", "terminate called", "Aborted")
REPORT = "frames were not uploaded: the server did not answer"

# What every child script starts with: WebRTC on loopback only, as the loopback_ice fixture does.
PRELUDE = """
import concurrent.futures, os, sys, time
import numpy as np
import aioice.ice
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
import velmora
from velmora import webrtc_streamer, grpc_client
import pyarrow
# Arrow imports pandas (where installed) on its first array: done here, not in the middle of a test's
# Ctrl-C, where CPython before 3.12 would take the import's exec for the end of the interrupted script
# (the import takes most of a second: only there).
if sys.version_info < (3, 12):
    pyarrow.array(np.zeros(1))
webrtc_streamer.STUN_HOST = "stun.invalid"
webrtc_streamer.TURN_HOST = "turn.invalid"
FRONT = "observation.images.cam_front"

# From now on this process may start `extra` more threads: as a user of its own (the limit binds
# no root), so that no other process of the user counts.
def limit_threads(extra):
    import resource
    if os.geteuid() == 0:
        os.setuid(100000 + os.getpid())
    running = len(os.listdir("/proc/self/task"))
    resource.setrlimit(resource.RLIMIT_NPROC, (running + extra, running + extra))

def frame(i=0, images=(FRONT,)):
    observation = {"timestamp": i / 30, "state": np.arange(3, dtype=np.float32)}
    for key in images:
        observation[key] = np.full((48, 64, 3), 90, np.uint8)
    return observation
"""


class Child:
    """A Python process whose output lines are collected as they come."""

    def __init__(self, args, env=None, cwd=None):
        full_env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVANE_", "VELMORA_"))}
        full_env.update({"PYTHONFAULTHANDLER": "1", "PYTHONUNBUFFERED": "1", "COLUMNS": "200", "TERM": "dumb"})
        full_env.update(env or {})
        self.started = time.monotonic()
        self.process = subprocess.Popen(args, env=full_env, cwd=cwd, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out, self.err = [], []
        self.arrivals = []  # (time, line) of both streams
        self.arrived = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(stream, lines), daemon=True)
                        for stream, lines in ((self.process.stdout, self.out), (self.process.stderr, self.err))]
        for reader in self.readers:
            reader.start()

    @classmethod
    def script(cls, code, env=None, first=""):
        """`code` after the prelude; `first` before it (before velmora is imported)."""
        return cls([sys.executable, "-c", textwrap.dedent(first) + PRELUDE + textwrap.dedent(code)], env)

    def _read(self, stream, lines):
        for line in stream:
            with self.arrived:
                lines.append(line)
                self.arrivals.append((time.monotonic(), line))
                self.arrived.notify_all()

    def text(self):
        with self.arrived:
            return "".join(self.out) + "".join(self.err)

    def wait_for(self, text, timeout=60):
        with self.arrived:
            found = self.arrived.wait_for(lambda: text in "".join(self.out + self.err) or self.process.poll() is not None,
                                          timeout)
        if not found or text not in self.text():
            self.kill()
            raise AssertionError(f"no {text!r} in the output:\n{self.text()}")

    def seconds_to(self, text):
        """Seconds from the start (or the interrupt) to the first line holding `text`."""
        with self.arrived:
            return next(at for at, line in self.arrivals if text in line) - self.started

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)
        self.started = time.monotonic()

    def finish(self, timeout):
        """Waits for the end; returns (exit status, seconds since start or since the interrupt)."""
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"still running after {timeout} s:\n{self.text()}")
        elapsed = time.monotonic() - self.started
        for reader in self.readers:
            reader.join(5)
        print(f"\n[exit] status {status} after {elapsed:.1f} s")
        crashes = [marker for marker in CRASHES if marker in "".join(self.err)]
        assert not crashes, self.text()
        return status, elapsed

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


@pytest.fixture
def stalled(flight_server):
    """A Flight server that takes uploads and never answers them."""
    flight_server.stall = threading.Event()
    return flight_server


# --- The command line: Ctrl-C in every phase of a session -----------------------------------------

@pytest.fixture
def machine(tmp_path, backend, flight_server, sign_in_port):
    """The test machine of the end-to-end test, with its setup already saved (no discovery)."""
    import json

    import fake_camera
    from test_capture_end_to_end import Machine

    made = Machine(tmp_path, backend, flight_server)
    made.setup_file.parent.mkdir(parents=True)
    arm = {"motor_type": "feetech", "motor_count": 6}
    made.setup_file.write_text(json.dumps({
        "robot_type": "so101_follower", "teleop_type": "so101_leader",
        "leader": {"serial_number": "LEADER-1", "last_port": made.leader.device, **arm},
        "follower": {"serial_number": "FOLLOWER-1", "last_port": made.follower.device, **arm},
        "cameras": {"front": {"type": "opencv", "index_or_path": 0, "width": fake_camera.WIDTH,
                              "height": fake_camera.HEIGHT, "fps": fake_camera.FPS}},
        "selected_cameras": [FRONT]}))
    yield made
    made.close()


def record(loop_thread, flight_server, browser, child):
    """Plays the browser until the session records: answers, selects the camera, starts an episode."""
    def alive():
        assert child.process.poll() is None, child.text()

    def until(condition):
        future = loop_thread.start(browser.wait_for(condition, timeout=90))
        while not future.done():
            alive()
            time.sleep(0.05)
        future.result()

    def selecting():
        return any(s.get("status") == "camera_selection" for s in browser.statuses())

    until(lambda: selecting() or {"status": "waiting", "episode": 1} in browser.statuses())
    if any(s.get("status") == "camera_selection" for s in browser.statuses()):
        loop_thread.call(lambda: browser.send(command="select_cameras", selected=[FRONT]))
    until(lambda: {"status": "waiting", "episode": 1} in browser.statuses())
    uploaded = len(flight_server.uploads)
    loop_thread.call(lambda: browser.send(command="start"))
    deadline = time.monotonic() + 60
    while len(flight_server.uploads) < uploaded + 10:
        alive()
        assert time.monotonic() < deadline, child.text()
        time.sleep(0.05)


@pytest.mark.parametrize("command", ["serve", "capture"])
@pytest.mark.parametrize("phase", ["waiting for the browser", "recording"])
def test_ctrl_c_ends_the_command_cleanly(machine, loop_thread, backend, flight_server, command, phase):
    from test_capture_end_to_end import USER

    child = Child([sys.executable, str(TESTS / "velmora_on_test_machine.py"), command], machine.env)
    browser = None
    try:
        deadline = time.monotonic() + 120
        while USER not in backend.offers:  # the session has made its offer: it waits for its browser
            assert child.process.poll() is None and time.monotonic() < deadline, child.text()
            time.sleep(0.05)
        if phase == "recording":
            browser = loop_thread.run(asyncio.sleep(0, BrowserPeer(backend.url, USER)))
            answered = loop_thread.start(browser.connect(timeout=60))
            record(loop_thread, flight_server, browser, child)
            answered.result(5)
        else:
            time.sleep(1)
        child.interrupt()
        status, elapsed = child.finish(60)
    finally:
        child.kill()
        if browser is not None:
            loop_thread.run(browser.close())
    assert status == 0 and elapsed < 10, child.text()  # some 1.5 s on a quiet machine
    assert "Using saved setup" in child.text() and "Shutting down..." in child.text()


# --- Scripts that end without closing their session ------------------------------------------------

def test_script_ends_after_its_connect_timed_out(backend, flight_server):
    child = Child.script(f"""
        session = velmora.OrvaneSession([FRONT], server_url={backend.url!r}, user_id="ann")
        try:
            session.connect(timeout=0.5)  # no browser answers: the blocking call times out after 5.5 s
        except concurrent.futures.TimeoutError:  # the builtin TimeoutError from CPython 3.11 on
            print("connect timed out")
        """, {"ORVANE_GRPC_SERVER": flight_server.location})
    status, elapsed = child.finish(60)
    assert status == 0 and "connect timed out" in child.text()
    assert elapsed < 30


@pytest.mark.parametrize("call", ["connect(timeout=30)", "wait_for_command(timeout=30)"])
def test_script_ends_while_a_thread_waits_in_a_blocking_call(backend, flight_server, call):
    child = Child.script(f"""
        import threading
        session = velmora.OrvaneSession([FRONT], server_url={backend.url!r}, user_id="ann")
        threading.Thread(target=lambda: session.{call}, daemon=True).start()
        time.sleep(1.5)  # the thread now waits with the GIL released
        print("leaving")
        """, {"ORVANE_GRPC_SERVER": flight_server.location})
    status, elapsed = child.finish(60)
    assert status == 0 and "leaving" in child.text(), child.text()
    assert elapsed < 30


@pytest.mark.parametrize("cleanup", ["none", "an atexit close registered before the import"])
def test_script_ends_while_connected(backend, flight_server, loop_thread, cleanup):
    """The script ends with the browser connected. Its own close at exit, registered before the
    import (so run after the extension's exit hook), still closes the streamer and exports."""
    closes = cleanup != "none"
    browser = loop_thread.run(asyncio.sleep(0, BrowserPeer(backend.url, "ann")))
    answering = loop_thread.start(browser.connect(timeout=60))
    child = Child.script(f"""
        import logging
        logging.basicConfig(level=logging.INFO, format="%(message)s")
        session = velmora.OrvaneSession([FRONT], repo_id="r", server_url={backend.url!r}, user_id="ann")
        assert session.connect(timeout=20)
        for i in range(5):
            session.update_frame(FRONT, frame(i)[FRONT])
            session.log_frame(frame(i), [0.5], episode_end=i == 4)
        time.sleep(0.5)
        def cleanup():
            session.close(export=True)
            print("closed", flush=True)
        print("connected", flush=True)
        """, {"ORVANE_GRPC_SERVER": flight_server.location},
        first="import atexit; atexit.register(lambda: cleanup())\n" if closes else "")
    try:
        answering.result(60)
        status, elapsed = child.finish(60)
    finally:
        child.kill()
        loop_thread.run(browser.close())
    assert status == 0 and "connected" in child.text(), child.text()
    if closes:
        assert "closed" in child.text() and "Dataset export started" in child.text(), child.text()
        assert "Traceback" not in child.text(), child.text()
    assert len(flight_server.wait_for(5)) == 5  # the frames went out before the process ended


# --- The recording client's shutdown: one deadline in all -------------------------------------------

DEADLINE = 3.0  # the upload deadline the children use, shorter than the default to keep the tests quick
# The deadline where a Ctrl-C is to end the wait at once: long enough that "at once" can be told
# from "at the deadline" with a wide margin.
INTERRUPTED_DEADLINE = 10.0


def logging_client(stalled, frames, then, deadline=DEADLINE):
    return Child.script(textwrap.dedent(f"""
        grpc_client.UPLOAD_TIMEOUT = {deadline}
        client = velmora.OrvaneGrpcClient({stalled.location!r}, user_id="ann")
        for i in range({frames}):
            client.log_robot_data(frame(i), [0.5])
        print("logged", flush=True)
        """) + then)


@pytest.mark.parametrize("then", ["client.shutdown()\nprint('shut down')", "pass"], ids=["shutdown", "exit"])
def test_stalled_server_holds_shutdown_and_exit_for_one_deadline(stalled, then):
    child = logging_client(stalled, 6, then)
    status, elapsed = child.finish(60)
    assert status == 0, child.text()
    assert DEADLINE - 0.5 < elapsed < DEADLINE + 10, child.text()
    assert f"[gRPC Client] 6 {REPORT}" in child.text()
    # The upload that was running may fail at the deadline just before the report: its own line.
    assert child.text().count(REPORT) == 1 and child.text().count("Flight error") <= 1
    if "shutdown" in then:
        assert "shut down" in child.text()


def test_ctrl_c_stops_the_shutdown_wait_at_once(stalled):
    child = logging_client(stalled, 6, "client.shutdown()", INTERRUPTED_DEADLINE)
    child.wait_for("logged")
    time.sleep(0.5)
    child.interrupt()
    status, elapsed = child.finish(60)
    assert status == -signal.SIGINT and "KeyboardInterrupt" in child.text(), child.text()
    assert f"[gRPC Client] 6 {REPORT}" in child.text() and child.text().count(REPORT) == 1
    # At once, well before the deadline; the upload in flight still ends by its deadline.
    assert child.seconds_to(REPORT) < INTERRUPTED_DEADLINE / 2
    assert elapsed < INTERRUPTED_DEADLINE + 10


@pytest.mark.parametrize("interrupted", [False, True], ids=["waited", "ctrl-c"])
def test_blocking_close_with_a_stalled_server(backend, stalled, interrupted):
    deadline = INTERRUPTED_DEADLINE if interrupted else DEADLINE
    child = Child.script(f"""
        grpc_client.UPLOAD_TIMEOUT = {deadline}
        session = velmora.OrvaneSession([FRONT], server_url={backend.url!r}, user_id="ann")
        for i in range(6):
            session.log_frame(frame(i), [0.5])
        print("closing", flush=True)
        session.close(export=False)
        print("closed")
        """, {"ORVANE_GRPC_SERVER": stalled.location})
    child.wait_for("closing")
    if interrupted:
        time.sleep(0.5)
        child.interrupt()
    status, elapsed = child.finish(60)
    assert f"[gRPC Client] 6 {REPORT}" in child.text() and child.text().count(REPORT) == 1
    assert elapsed < deadline + 10, child.text()
    if interrupted:
        assert status == -signal.SIGINT and child.seconds_to(REPORT) < deadline / 2, child.text()
    else:
        assert status == 0 and "closed" in child.text(), child.text()


def test_answering_server_gets_every_frame(flight_server):
    child = Child.script(f"""
        client = velmora.OrvaneGrpcClient({flight_server.location!r}, user_id="ann")
        for i in range(40):
            client.log_robot_data(frame(i), [0.5])
        client.shutdown()
        """)
    status, _ = child.finish(60)
    assert status == 0 and REPORT not in child.text(), child.text()
    assert len(flight_server.wait_for(40)) == 40


# --- Threads that outlive main: part of the program until they end ----------------------------------

# A thread that is not a daemon, started before main returns, works on after it (CPython waits for it).
OUTLIVING = """
import threading
def outlive():
    time.sleep(0.3)  # main has returned by now
    try:
        work()
    except BaseException as error:
        print("raised:", repr(error), flush=True)
        raise
    print("done", flush=True)
threading.Thread(target=outlive).start()
print("main returns", flush=True)
"""


@pytest.mark.parametrize("part, work", [
    ("client", "part = velmora.OrvaneGrpcClient(FLIGHT, user_id='ann')\n"
               "part.log_robot_data(frame(0), [0.5])  # a worker starts before main returns\n"
               "def work():\n"
               "    for i in range(1, 20):\n"
               "        part.log_robot_data(frame(i), [0.5])\n"
               "        time.sleep(0.01)\n"
               "    part.wait_pending()\n"),
    ("session", "part = velmora.OrvaneSession([FRONT], repo_id='r', server_url=BACKEND, user_id='ann')\n"
                "part.log_frame(frame(0), [0.5])\n"
                "def work():\n"
                "    for i in range(1, 20):\n"
                "        assert part.wait_for_command(0.01) is None\n"
                "        part.log_frame(frame(i), [0.5], episode_end=i == 19)\n"
                "    assert part.end_episode()\n"
                "    part.close(export=True)\n"),
])
def test_a_thread_that_outlives_main_records_every_frame(backend, flight_server, part, work):
    child = Child.script(f"FLIGHT, BACKEND = {flight_server.location!r}, {backend.url!r}\n" + work + OUTLIVING,
                         {"ORVANE_GRPC_SERVER": flight_server.location})
    status, _ = child.finish(60)
    assert status == 0 and "done" in child.text() and "raised" not in child.text(), child.text()
    assert len(flight_server.wait_for(20)) == 20
    if part == "session":
        assert len(backend.bodies("/sessions/end")) == 1


def test_a_thread_that_outlives_main_reads_a_camera_track():
    child = Child.script(textwrap.dedent("""
        import asyncio
        from velmora.webrtc_streamer import CameraVideoTrack
        def work():
            async def read():
                track = CameraVideoTrack(FRONT)
                track.update_frame(frame()[FRONT])
                return [(await track.recv()).width for _ in range(5)]
            print("widths", asyncio.run(read()), flush=True)
        """) + OUTLIVING)
    status, _ = child.finish(60)
    assert status == 0 and "widths [64, 64, 64, 64, 64]" in child.text(), child.text()


def test_a_thread_that_outlives_main_streams_video(backend, loop_thread):
    """The session's video is encoded on its loop's executor, which still takes work after main has
    returned (asyncio's own refuses it then)."""
    browser = loop_thread.run(asyncio.sleep(0, BrowserPeer(backend.url, "ann")))
    answering = loop_thread.start(browser.connect(timeout=60))
    child = Child.script(textwrap.dedent(f"""
        import logging
        logging.basicConfig(level=logging.WARNING, format="%(name)s %(message)s")
        red = np.full((48, 64, 3), (200, 30, 60), np.uint8)
        session = velmora.OrvaneSession([FRONT], server_url={backend.url!r}, user_id="ann")
        assert session.connect(timeout=20)
        time.sleep(0.5)  # black frames sent meanwhile
        def work():
            for _ in range(90):
                session.update_frame(FRONT, red)
                time.sleep(1 / 30)
            session.close()
        """) + OUTLIVING)
    try:
        status, _ = child.finish(60)
        assert status == 0 and "done" in child.text() and "raised" not in child.text(), child.text()
        answering.result(5)
    finally:
        child.kill()
        loop_thread.run(browser.close())
    assert "Traceback" not in child.text(), child.text()
    assert any(colour_close(frames[-1], (200, 30, 60)) for frames in browser.frames.values() if frames)


def test_ctrl_c_ends_the_exit_wait_for_uploads_at_once(stalled):
    """One Ctrl-C while exit waits for a server that stopped answering: the wait ends within about a
    second, the frames not uploaded are reported once, and no traceback is printed."""
    for _ in range(3):
        child = logging_client(stalled, 30, "", INTERRUPTED_DEADLINE)
        child.wait_for("logged")
        time.sleep(1)  # main has returned: exit waits for the uploads
        child.interrupt()
        status, elapsed = child.finish(60)
        assert status == 0 and elapsed < 2.5, child.text()
        assert child.text().count(f"[gRPC Client] 30 {REPORT}") == 1, child.text()
        assert "Traceback" not in child.text() and "KeyboardInterrupt" not in child.text(), child.text()


def test_exit_does_not_wait_for_a_busy_command_callback(backend, flight_server, loop_thread):
    """The program's command callback is still running when main ends: exit cuts it off at once."""
    for run in range(3):
        user = f"ann{run}"  # a browser of its own each time: the backend keeps the last offer per user
        browser = loop_thread.run(asyncio.sleep(0, BrowserPeer(backend.url, user)))
        answering = loop_thread.start(browser.connect(timeout=60))
        child = Child.script(f"""
            import threading
            session = velmora.OrvaneSession([FRONT], server_url={backend.url!r}, user_id={user!r})
            busy = threading.Event()
            def callback(command):
                print("callback runs", flush=True)
                busy.set()
                time.sleep(30)
            session._streamer._on_command = callback
            assert session.connect(timeout=20)
            print("connected", flush=True)
            assert busy.wait(30)
            print("leaving", flush=True)
            """, {"ORVANE_GRPC_SERVER": flight_server.location})
        try:
            answering.result(60)
            child.wait_for("connected")
            loop_thread.call(lambda: browser.send(command="start"))
            child.wait_for("leaving")
            left = time.monotonic()
            status, _ = child.finish(60)
        finally:
            child.kill()
            loop_thread.run(browser.close())
        assert status == 0 and "callback runs" in child.text(), child.text()
        assert time.monotonic() - left < 1.5, child.text()


# --- Image encoding when no helper thread can start -------------------------------------------------

def test_three_images_when_only_one_more_thread_can_start(flight_server):
    images = [f"observation.images.cam_{i}" for i in range(3)]
    child = Child.script(f"""
        import threading
        client = velmora.OrvaneGrpcClient({flight_server.location!r}, user_id="ann")
        client.log_robot_data(frame(0), [0.5])  # starts the worker and the Flight channel
        client.wait_pending()
        limit_threads(1)
        first = threading.Thread(target=time.sleep, args=(1,))
        first.start()
        try:
            threading.Thread(target=print).start()
        except RuntimeError:
            print("one more thread only")
        first.join()
        client.log_robot_data(frame(1, {images!r}), [0.5])  # a helper thread for the second image, none for the third
        client.wait_pending()
        print("done")
        """)
    status, _ = child.finish(60)
    assert status == 0 and "one more thread only" in child.text() and "done" in child.text(), child.text()
    rows = [row for _, batches in flight_server.wait_for(2) for batch in batches for row in batch.to_pylist()]
    assert len(rows) == 2 and all(rows[1][key] for key in images)


# --- Instances whose __init__ never ran --------------------------------------------------------------

@pytest.mark.parametrize("cls, call", [
    ("velmora.OrvaneGrpcClient", "instance.log_robot_data({}, [])"),
    ("velmora.OrvaneGrpcClient", "instance.shutdown()"),
    ("velmora.OrvaneGrpcClient", "instance.user_id"),
    ("velmora.OrvaneSession", "instance.close()"),
    ("velmora.OrvaneSession", "instance.is_connected"),
    ("velmora.OrvaneSession", "instance._loop"),
    ("velmora.WebRTCStreamer", "instance.update_camera_frame('x', None)"),
    ("velmora.WebRTCStreamer", "instance.is_connected"),
])
def test_methods_of_an_instance_without_init(cls, call):
    name = cls.rsplit(".", 1)[1]
    child = Child.script(f"""
        instance = {cls}.__new__({cls})
        try:
            {call}
        except TypeError as error:
            print("TypeError:", error)
        """)
    status, _ = child.finish(60)
    assert status == 0 and "TypeError:" in child.text() and name in child.text(), child.text()


# --- Every blocking call, every way out ---------------------------------------------------------------

# What each call needs before it runs: a session (its backend answers, but no browser does), a
# session whose backend takes requests and never answers, frames queued for a Flight server that
# never answers, a recording client of its own.
SETUPS = {
    "session": 'session = velmora.OrvaneSession([FRONT], server_url=BACKEND, user_id="ann")',
    "silent session": 'session = velmora.OrvaneSession([FRONT], server_url=SILENT, user_id="ann")',
    "session, frames": 'session = velmora.OrvaneSession([FRONT], server_url=BACKEND, user_id="ann")\n'
                       'for i in range(6): session.log_frame(frame(i), [0.5])',
    "silent session, frames": 'session = velmora.OrvaneSession([FRONT], server_url=SILENT, user_id="ann")\n'
                              'for i in range(6): session.log_frame(frame(i), [0.5])',
    "client, frames": 'client = velmora.OrvaneGrpcClient(FLIGHT, user_id="ann")\n'
                      'for i in range(6): client.log_robot_data(frame(i), [0.5])',
}
CALLS = {  # call: (setup, expression)
    "connect": ("session", "session.connect(timeout=30)"),
    "wait_for_command": ("session", "session.wait_for_command(30)"),
    "log_frame burst": ("session", "[session.log_frame(frame(i), [0.5]) for i in iter(int, 1)]"),
    "end_episode": ("silent session", "session.end_episode()"),
    "reset_episode": ("silent session", "session.reset_episode()"),
    "close": ("session, frames", "session.close(export=False)"),
    "close with export": ("silent session, frames", "session.close(export=True)"),
    "client shutdown": ("client, frames", "client.shutdown()"),
    "client wait_pending": ("client, frames", "client.wait_pending(30)"),
    "client end_episode": ("client, frames", "client.end_episode(http_server_url=SILENT)"),
}
WAYS = {  # way out: the script's end, after `call` (the blocking call) is defined
    "script ends": "threading.Thread(target=call, daemon=True).start()\ntime.sleep(1.5)\nprint('leaving')",
    "ctrl-c": "print('calling', flush=True)\ncall()",
    "close from another thread": "threading.Thread(target=call, daemon=True).start()\ntime.sleep(1.5)\n"
                                 "CLOSE\nprint('closed', flush=True)\ntime.sleep(0.5)",
}
CASES = [pytest.param(call, way, id=f"{call}-{way}") for call in CALLS for way in WAYS]


def said_outside_tracebacks(output):
    """The lines of `output` that are not part of a traceback (its header, its indented frames, the
    lines that chain tracebacks)."""
    chained = ("Traceback (most recent call last):", "During handling of the above exception",
               "The above exception was the direct cause")
    return [line for line in output.splitlines() if line.strip() and not line.startswith((" ",) + chained)]


@pytest.fixture(scope="module")
def exits():
    """Runs every case at once, each in a process of its own, against peers shared by all: the
    backend, a Flight server that never answers and an HTTP peer that never answers."""
    from peers.backend import Backend
    from peers.dripping import DrippingPeer, json_answer
    from peers.flight_server import RecordingFlightServer

    backend, flight, silent = Backend(), RecordingFlightServer(), DrippingPeer(json_answer("{}"), interval=3600)
    flight.stall = threading.Event()

    def run(call, way):
        setup, expression = CALLS[call]
        closer = "client.shutdown()" if setup.startswith("client") else "session.close(export=False)"
        script = "\n".join([
            "import threading",
            f"grpc_client.UPLOAD_TIMEOUT = grpc_client.EPISODE_CALL_TIMEOUT = {DEADLINE}",
            f"velmora.session.EXPORT_TIMEOUT = {DEADLINE}",
            f"BACKEND, SILENT, FLIGHT = {backend.url!r}, {silent.url!r}, {flight.location!r}",
            SETUPS[setup],
            "def call():",
            f"    print('returned ' + repr({expression}), flush=True)",  # one write: no other line lands inside
            WAYS[way].replace("CLOSE", closer)])
        child = Child.script(script, {"ORVANE_GRPC_SERVER": flight.location})
        try:
            if way == "ctrl-c":
                child.wait_for("calling")
                time.sleep(1.5)
                child.interrupt()
            status, elapsed = child.finish(90)
            return status, elapsed, child.text()
        finally:
            child.kill()

    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        yield {case.values: pool.submit(run, *case.values) for case in CASES}
        flight.stall.set()
    flight.shutdown()
    silent.close()
    backend.close()


@pytest.mark.parametrize("call, way", CASES)
def test_every_blocking_call_every_way_out(exits, call, way):
    status, elapsed, output = exits[(call, way)].result()  # no crash: checked as the child finished
    assert status == (-signal.SIGINT if way == "ctrl-c" else 0), output
    assert elapsed < 30, output
    # No flood: few lines besides a traceback's (whose length differs between interpreters: 3.13
    # shows more of each line's source).
    assert len(said_outside_tracebacks(output)) < 40, output
    if call == "wait_for_command" and way == "close from another thread":
        assert "returned None" in output, output  # woken by the close


# --- A thread inside the extension at exit, whatever it does there ------------------------------------

SIDE = "observation.images.cam_side"
# Finalization that takes a moment: a thread that wakes meanwhile is ended by the interpreter.
SLOW_FINALIZATION = """
class SlowToFinalize:
    def __del__(self):
        time.sleep(4)
slow_to_finalize = SlowToFinalize()
"""
FAKE_PORT = """
import serial.tools.list_ports
from serial.tools.list_ports_common import ListPortInfo
from lerobot.motors.dynamixel import DynamixelMotorsBus
from lerobot.motors.feetech import FeetechMotorsBus
port = ListPortInfo("/dev/ttyFAKE0", skip_link_detection=True)
port.vid, port.pid, port.serial_number = 0x1A86, 0x7523, "SN0"
serial.tools.list_ports.comports = lambda *args, **kwargs: [port]
for bus in (FeetechMotorsBus, DynamixelMotorsBus):
    bus.scan_port = classmethod(lambda cls, port, *args, **kwargs: time.sleep(3) or {})  # a slow bus
"""
IMAGES = "frame(0, (FRONT, SIDE))"  # two images: encoded side by side on the kernel's helper threads
INSIDE = {  # what a daemon thread does when the script ends: (setup, the thread's work, Ctrl-C during the exit)
    "sign-in waiting": (SLOW_FINALIZATION, "velmora.authenticate_with_browser('http://127.0.0.1:9', callback_port=0)",
                        False),
    "port scan": (SLOW_FINALIZATION + FAKE_PORT, "velmora.ports.find_robot_ports(verbose=False)", False),
    "converting images": ("client = velmora.OrvaneGrpcClient(FLIGHT)",
                          f"while True: client._observation_to_arrow({IMAGES}, [0.5])", False),
    "client logging images": ("client = velmora.OrvaneGrpcClient(FLIGHT)",
                              f"while True: client.log_robot_data({IMAGES}, [0.5])", True),
    "session logging images": ("session = velmora.OrvaneSession([FRONT, SIDE], server_url='http://127.0.0.1:9', "
                               "user_id='ann')", f"while True: session.log_frame({IMAGES}, [0.5])", True),
}
RUNS = {"sign-in waiting": 3, "port scan": 3}  # the others: often enough to catch a crash of one run in three


def exit_inside(flight, name, without_exit_hook=False):
    """Runs the case `name` once; its exit status and output, and whether it crashed."""
    setup, work, interrupt = INSIDE[name]
    child = Child.script("\n".join([
        "import atexit, threading",
        "grpc_client.UPLOAD_TIMEOUT = 2.0",  # the exit drain waits this long for the stalled server
        f"FLIGHT, SIDE = {flight!r}, {SIDE!r}",
        setup,
        "def work():",
        f"    {work}",
        "threading.Thread(target=work, daemon=True).start()",
        "time.sleep(1.0)",
        "atexit._clear()" if without_exit_hook else "",
        "print('leaving', flush=True)"]), {"BROWSER": "true"})
    try:
        child.wait_for("leaving")
        if interrupt:
            time.sleep(0.5)  # in the exit drain
            child.interrupt()
        status = child.process.wait(60)
    except subprocess.TimeoutExpired:
        status = "hung"
    finally:
        child.kill()
    for reader in child.readers:
        reader.join(5)
    crashed = status == "hung" or any(marker in child.text() for marker in CRASHES)
    return status, child.text(), crashed


@pytest.mark.parametrize("name", INSIDE)
def test_exit_while_a_daemon_thread_is_inside(stalled, name):
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        runs = list(pool.map(lambda _: exit_inside(stalled.location, name), range(RUNS.get(name, 8))))
    for status, output, crashed in runs:
        assert not crashed and status in (0, 1, -signal.SIGINT), output


def test_workers_woken_after_the_exit_guard_leave_the_end_mark_for_each_other():
    """Exit work that comes after the guard shuts a pool down and waits for its workers: each one
    woken leaves (refused), and puts back what it took, so every other one wakes too."""
    child = Child.script("""
        pool = grpc_client._WorkerPool(3, "p")
        for started in [pool.submit(time.sleep, 0.2) for _ in range(3)]:
            started.result()
        def stop():
            pool.shutdown(wait=True)
            print("stopped", flush=True)
        """, first="import atexit; atexit.register(lambda: stop())\n")
    status, _ = child.finish(30)
    assert status == 0 and "stopped" in child.text(), child.text()


def test_exit_does_not_wait_for_a_browser_that_stays_open(tmp_path):
    """The sign-in's browser command runs until its browser closes (a console browser): a thread in
    the sign-in at exit is in a blocking call there, not inside the extension, so the exit does not
    wait out its grace (3 s) for that thread."""
    browser = tmp_path / "console-browser"
    browser.write_text("#!/bin/sh\nexec sleep 30 </dev/null >/dev/null 2>&1\n")
    browser.chmod(0o755)
    child = Child.script("""
        import threading
        sign_in = lambda: velmora.authenticate_with_browser("http://127.0.0.1:9", callback_port=0)
        threading.Thread(target=sign_in, daemon=True).start()
        time.sleep(1.0)
        print("leaving", flush=True)
        """, {"BROWSER": str(browser)})
    try:
        child.wait_for("leaving")
        left = time.monotonic()
        status = child.process.wait(60)
        took = time.monotonic() - left
    finally:
        child.kill()
    assert status == 0 and "Authentication Required" in child.text(), child.text()
    assert took < 2.5, child.text()


LOGGERS = {  # a part that logs, and how many frames it accepted
    "client": ("part = velmora.OrvaneGrpcClient(FLIGHT, user_id='ann')",
               "accepted[0] += bool(part.log_robot_data(frame(0, ()), [0.5]))", "accepted[0]"),
    "session": ("part = velmora.OrvaneSession([FRONT], server_url='http://127.0.0.1:9', user_id='ann')",
                "part.log_frame(frame(0, ()), [0.5])", "part.total_frame_count"),
}


@pytest.mark.parametrize("logger", LOGGERS)
def test_a_thread_still_logging_when_the_script_ends_stops_silently(flight_server, logger):
    """A daemon thread is served through the program's exit work and refused once the uploads' drain
    begins: it ends silently (a logger that catches Exception does not catch that), is never told of
    a close that nobody made, and every frame it had handed over is stored. The report is exit work
    registered before the import, which runs after the extension's."""
    setup, log, accepted = LOGGERS[logger]
    child = Child.script(f"""
        import threading
        FLIGHT = {flight_server.location!r}
        {setup}
        accepted = [0]
        def work():
            while True:
                try:
                    {log}
                except Exception as error:
                    print("caught:", error, flush=True)
                time.sleep(0.002)
        worker = threading.Thread(target=work, daemon=True)
        worker.start()
        time.sleep(0.5)
        def report():
            worker.join(5)
            print("ended", not worker.is_alive(), "accepted", {accepted}, flush=True)
        print("leaving", flush=True)
        """, {"ORVANE_GRPC_SERVER": flight_server.location}, first="import atexit; atexit.register(lambda: report())\n")
    status, _ = child.finish(60)
    assert status == 0 and "caught:" not in child.text() and "closed" not in child.text(), child.text()
    [line] = [line for line in child.text().splitlines() if line.startswith("ended ")]
    assert line.startswith("ended True accepted "), child.text()
    assert len(flight_server.uploads) == int(line.split()[-1]) > 0


def test_exit_hook_is_what_keeps_a_converting_thread_whole(stalled):
    """The control of the table above: without the exit hook, the thread converting images is
    ended inside the extension, and the process crashes."""
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda _: exit_inside(stalled.location, "converting images", True), range(4)))
    assert any(crashed for _, _, crashed in runs)


@pytest.mark.parametrize("registered", ["after the import", "before the import"])
@pytest.mark.parametrize("work, done", [
    ("session.close(export=True)", "Dataset export started"),
    ("print('ended', session.end_episode(), flush=True)", "ended True"),
    ("print('ended', session.end_episode(), flush=True)\nsession.close(export=True)", "Dataset export started"),
], ids=["close with export", "end_episode", "end_episode then close"])
def test_atexit_work_uses_the_session(backend, flight_server, work, done, registered):
    """Exit work of the program's own, whether atexit runs it before or after the extension's
    exit hook: on CPython 3.12 no thread can start there, and the requests' deadlines and the
    look-up of a host name need none."""
    url = backend.url.replace("127.0.0.1", "localhost")  # a name to look up
    register = "import atexit; atexit.register(lambda: cleanup())"
    child = Child.script(f"""
        import logging
        logging.basicConfig(level=logging.INFO, format="%(message)s")
        session = velmora.OrvaneSession([FRONT], repo_id="r", server_url={url!r}, user_id="ann")
        session.wait_for_command(0.01)  # its loop thread runs
        session.log_frame(frame(0), [0.5], episode_end=True)
        def cleanup():
            {textwrap.indent(work, "            ").strip()}
        {register if registered == "after the import" else ""}
        print("leaving", flush=True)
        """, {"ORVANE_GRPC_SERVER": flight_server.location},
        first=register + "\n" if registered == "before the import" else "")
    status, elapsed = child.finish(60)
    assert status == 0 and done in child.text(), child.text()
    assert "exiting" not in child.text() and "thread" not in child.text(), child.text()
    assert "Traceback" not in child.text(), child.text()


# --- Fork: the child starts with nothing of the parent's threads ------------------------------------------

FORKS = {  # what the parent does before it forks, and how often it forks
    "after use": ("session.log_frame(frame(0), [0.5])\nsession.wait_for_command(0.05)", 1),
    "while another thread waits": ("threading.Thread(target=poll, daemon=True).start()\ntime.sleep(0.3)", 3),
    "300 times while threads keep entering waits": (
        "for _ in range(4): threading.Thread(target=poll, daemon=True).start()\ntime.sleep(0.3)", 300),
}


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
@pytest.mark.parametrize("case", FORKS)
def test_forked_child_exits_at_once(backend, flight_server, case):
    before, forks = FORKS[case]
    child = Child.script(f"""
        import threading, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running: the point here
        session = velmora.OrvaneSession([FRONT], server_url={backend.url!r}, user_id="ann")
        def poll():
            while True:
                session.wait_for_command(0.01)
        {textwrap.indent(before, "        ").strip()}
        import gc
        gc.freeze()  # as servers that fork do: a child's exit does not walk (and copy) the parent's objects
        slowest, hung = 0.0, 0
        for batch in range(0, {forks}, 30):
            began, children = time.monotonic(), []
            for _ in range(min(30, {forks} - batch)):
                pid = os.fork()
                if pid == 0:
                    sys.exit(0)  # a child that simply exits, through the interpreter's exit
                children.append(pid)
            for pid in children:
                while os.waitpid(pid, os.WNOHANG) == (0, 0):
                    if time.monotonic() - began > 20:
                        hung += 1
                        os.kill(pid, 9)
                        os.waitpid(pid, 0)
                        break
                    time.sleep(0.01)
            slowest = max(slowest, time.monotonic() - began)
        print(f"hung {{hung}} slowest {{slowest:.1f}}", flush=True)
        """, {"ORVANE_GRPC_SERVER": flight_server.location})
    status, _ = child.finish(300)
    [report] = [line for line in child.text().splitlines() if line.startswith("hung ")]
    hung, slowest = int(report.split()[1]), float(report.split()[3])
    # None hangs, and a child forked alone does not wait out the parent's threads (the exit hook's
    # grace is 3 s) or uploads; 30 children exiting at once may take longer on a loaded machine.
    assert status == 0 and hung == 0 and (forks > 3 or slowest < 3.0), child.text()
    assert "not uploaded" not in child.text()  # the parent's frames are not the children's to report


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
@pytest.mark.parametrize("then", ["pass", "client.close()", "client.shutdown()"],
                         ids=["exits", "closes the client", "shuts the client down"])
def test_forked_child_leaves_the_parents_flight_connection_alone(flight_server, then):
    """gRPC's threads stay in the parent: a child that closed the connection it inherited, or freed
    it at its exit, would wait for them for good."""
    child = Child.script(f"""
        client = velmora.OrvaneGrpcClient({flight_server.location!r}, user_id="ann")
        time.sleep(0.3)
        pid = os.fork()
        if pid == 0:
            {then}
            sys.exit(0)
        began = time.monotonic()
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() - began > 20:
                print("child hung", flush=True)
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                break
            time.sleep(0.01)
        client.log_robot_data(frame(0), [0.5])  # the parent's connection still serves the parent
        client.shutdown()
        """)
    status, _ = child.finish(60)
    assert status == 0 and "hung" not in child.text() and "Flight error" not in child.text(), child.text()
    assert len(flight_server.uploads) == 1


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
def test_forked_children_are_refused_at_once_and_the_parent_records_on(flight_server):
    """gRPC's state does not survive fork: in a child of a process that has used Flight, a recording
    client (new, in a new session, or inherited) refuses at once and says why and what to do, its
    shutdown returns at once, and the parent's uploads go on untouched."""
    child = Child.script(f"""
        import multiprocessing, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running: the point here
        LOCATION = {flight_server.location!r}
        ATTEMPTS = {{
            "new client": lambda: velmora.OrvaneGrpcClient(LOCATION, user_id="child"),
            "new session": lambda: velmora.OrvaneSession([FRONT], server_url="http://127.0.0.1:9", user_id="child"),
            "inherited client": lambda: parent.log_robot_data(frame(0), [0.5]),
        }}
        def say(line):  # one write for the line: the children share the pipe
            os.write(1, (line + "\\n").encode())
        def child(n):
            for attempt, make in ATTEMPTS.items():
                try:
                    made = make()
                    say(f"{{n}} {{attempt}} was made")
                    if attempt == "new client":  # it would record on its own
                        made.log_robot_data(frame(0), [0.5])
                        made.shutdown()
                except RuntimeError as error:
                    say(f"{{n}} {{attempt}} refused: {{error}}")
            began = time.monotonic()
            parent.shutdown()
            say(f"{{n}} shut down in {{round(time.monotonic() - began)}} s")
        parent = velmora.OrvaneGrpcClient(LOCATION, user_id="ann")
        parent.log_robot_data(frame(0), [0.5])
        parent.wait_pending()
        children = [multiprocessing.get_context("fork").Process(target=child, args=(n,)) for n in range(4)]
        for process in children:
            process.start()
        for i in range(1, 60):
            parent.log_robot_data(frame(i), [0.5])
            time.sleep(0.01)
        for process in children:
            process.join(30)
            print("child", "hung" if process.is_alive() else f"exit {{process.exitcode}}", flush=True)
            process.kill()
        parent.shutdown()
        """)
    status, _ = child.finish(90)
    output = child.text()
    assert status == 0 and output.count("child exit 0") == 4, output
    for n in range(4):
        for attempt in ("new client", "new session", "inherited client"):
            [line] = [line for line in output.splitlines() if line.startswith(f"{n} {attempt} ")]
            assert "refused:" in line and "fork" in line and "'spawn' or 'forkserver'" in line, output
        assert f"{n} shut down in 0 s" in output, output
    assert "not uploaded" not in output and "Flight error" not in output, output
    assert len(flight_server.wait_for(60)) == 60
