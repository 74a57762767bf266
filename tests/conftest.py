import asyncio
import fcntl
import gc
import os
import pathlib
import signal
import subprocess
import threading
import sys
import tempfile
import textwrap
import time

import pytest

from kernel.build import build_kernel_test_module
from peers.backend import Backend
from peers.flight_server import RecordingFlightServer


# A run started in the background of a non-interactive shell inherits SIGINT ignored, and so would
# every process the tests start: the Ctrl-C tests need it delivered, as at a terminal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

_reported_leftovers = set()


def waited_for(task):
    """Whether `task` is what asyncio.wait_for waits on: before CPython 3.12 it runs the awaitable as a
    task of its own, which ends with the task that called it (that one is checked instead)."""
    release = getattr(asyncio.tasks, "_release_waiter", None)
    return release is not None and any(getattr(callback, "func", None) is release
                                       for callback, _ in (task._callbacks or ()))


@pytest.fixture(scope="module", autouse=True)
def no_peer_connection_left():
    """Fails the test module that leaves an aiortc peer connection open, or a task pending on an event
    loop that no longer runs (a closed peer connection's own connect task, when its loop was stopped
    before the task could end; a peer's task cancelled but never awaited): each would end the run
    with "Task was destroyed but it is pending!". The session's own coroutines are let be: a blocking
    call's coroutine goes on after its limit, and a blocking close stops the loop under it."""
    yield
    from aiortc import RTCPeerConnection

    left = []
    for obj in gc.get_objects():
        kind = type(obj)  # not isinstance: some objects answer `__class__` with a warning
        if id(obj) in _reported_leftovers:
            continue
        if issubclass(kind, RTCPeerConnection) and obj.connectionState != "closed":
            left.append(f"peer connection {obj.connectionState}: {obj!r}")
        elif (issubclass(kind, asyncio.Task) and not obj.done() and not obj.get_loop().is_running()
              and type(obj.get_coro()).__module__ != "velmora" and not waited_for(obj)):
            left.append(f"task on a stopped loop: {obj!r}")
        else:
            continue
        _reported_leftovers.add(id(obj))
    if left:
        pytest.fail("left behind by this module:\n" + "\n".join(left), pytrace=False)


@pytest.fixture(scope="session")
def kt():
    """The kernel's test module: coroutines and classes built with the interop kernel."""
    return build_kernel_test_module()


def run_python(code, env=None, unset=(), check=True):
    """Runs `code` in a fresh interpreter with `env` added and `unset` removed from the environment."""
    full_env = {k: v for k, v in os.environ.items() if k not in unset}
    full_env.update(env or {})
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                          capture_output=True, text=True, timeout=120)
    if check and done.returncode:
        raise AssertionError(f"exit {done.returncode}\n{done.stdout}\n{done.stderr}")
    return done


@pytest.fixture
def flight_server():
    server = RecordingFlightServer()
    yield server
    if server.stall is not None:
        server.stall.set()
    server.shutdown()


@pytest.fixture
def client(flight_server):
    """A recording client of user "ann" on the Flight server, shut down afterwards."""
    from velmora.grpc_client import OrvaneGrpcClient

    recorder = OrvaneGrpcClient(flight_server.location, user_id="ann")
    yield recorder
    recorder.shutdown()


@pytest.fixture
def backend():
    service = Backend()
    yield service
    service.close()


@pytest.fixture
def elsewhere():
    """Another backend: the host a redirect points to."""
    other = Backend()
    yield other
    other.close()


@pytest.fixture
def loopback_ice(monkeypatch):
    """WebRTC on loopback only: aioice offers 127.0.0.1 (it leaves loopback out by itself), and the
    STUN and TURN hosts do not resolve, so candidate gathering ends at once."""
    import aioice.ice
    from velmora import webrtc_streamer

    monkeypatch.setattr(aioice.ice, "get_host_addresses", lambda use_ipv4, use_ipv6: ["127.0.0.1"])
    monkeypatch.setattr(webrtc_streamer, "STUN_HOST", "stun.invalid")
    monkeypatch.setattr(webrtc_streamer, "TURN_HOST", "turn.invalid")


class LoopThread:
    """An event loop on a thread of its own, for peers that run beside blocking calls."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def run(self, coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def start(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop)

    def call(self, function, *args):
        self.loop.call_soon_threadsafe(function, *args)

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)


@pytest.fixture
def loop_thread():
    runner = LoopThread()
    yield runner
    runner.stop()


@pytest.fixture
def sign_in_port():
    """The sign-in listens on its one fixed port: test runs side by side on this machine (one per
    interpreter) take turns at it, or the second run's bind fails."""
    with open(pathlib.Path(tempfile.gettempdir()) / "velmora-tests-sign-in-port.lock", "w") as lock:
        deadline = time.monotonic() + 600
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise TimeoutError("another test run kept the sign-in port for 10 minutes")
                time.sleep(0.2)
        yield
        fcntl.flock(lock, fcntl.LOCK_UN)
