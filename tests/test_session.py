"""Whole sessions against the real peers: the backend, the Flight server and an aiortc browser."""

import asyncio
import concurrent.futures
import json
import logging
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import requests

import velmora
from velmora import OrvaneGrpcClient, OrvaneSession, WebRTCStreamer
from peers.browser import BrowserPeer
from peers.dripping import DrippingPeer, json_answer

pytestmark = pytest.mark.usefixtures("loopback_ice")

FRONT = "observation.images.cam_front"


@pytest.fixture
def recording(flight_server, monkeypatch):
    monkeypatch.setattr(velmora.config, "ORVANE_GRPC_SERVER", flight_server.location)
    return flight_server


@pytest.fixture
def stalled_recording(recording):
    """A Flight server that takes the uploads and answers none until its `stall` is set."""
    recording.stall = threading.Event()
    yield recording
    recording.stall.set()


def observation(i=0):
    return {"timestamp": i / 30, FRONT: np.full((48, 64, 3), 90, np.uint8), "state": np.arange(3, dtype=np.float32)}


def statuses(browser):
    return [json.loads(m) for m in browser.messages]


def connect_browser(session, backend, loop_thread, user, timeout=10):
    """A blocking connect of `session` while a browser peer answers on `loop_thread`; returns the
    browser and what connect returned."""
    browser = loop_thread.run(asyncio.sleep(0, BrowserPeer(backend.url, user)))
    answering = loop_thread.start(browser.connect())
    connected = session.connect(timeout=timeout)
    answering.result(10)
    return browser, connected


def test_blocking_session(backend, recording, loop_thread, caplog):
    caplog.set_level(logging.INFO)
    session = OrvaneSession([FRONT], repo_id="teleoperation", robot_type="so101_follower", server_url=backend.url,
                            user_id="ann")
    assert session._loop is None and session.get_camera_selection() == []
    browser, connected = connect_browser(session, backend, loop_thread, "ann")
    assert connected is True
    assert session._thread.daemon and session._thread.is_alive() and session.is_connected
    loop_thread.run(browser.wait_for(lambda: {"status": "waiting"} in statuses(browser)))

    for message in ({"command": "select_cameras", "selected": [FRONT]}, {"command": "start", "repoId": "lab/other"}):
        loop_thread.call(lambda m=message: browser.send(**m))
    assert [session.wait_for_command(2), session.wait_for_command(2)] == ["select_cameras", "start"]
    assert session.wait_for_command(0.001) is None
    assert (session.get_camera_selection(), session.repo_id) == ([FRONT], "lab/other")

    for i in range(3):
        session.update_frame(FRONT, observation(i)[FRONT])
        session.log_frame(observation(i), [0.5, 0.25])
    session.log_frame(observation(3), [0.5], episode_end=True)
    assert session.end_episode() is True
    assert (session.episode_index, session.episode_frame_count, session.total_frame_count) == (1, 0, 4)
    session.log_frame(observation(4), [0.5])
    assert session.reset_episode() is True
    assert (session.episode_index, session.episode_frame_count, session.total_frame_count) == (1, 0, 5)

    session.send_status("recording", {"episode": 1})  # handed to the loop that owns the channel
    loop_thread.run(browser.wait_for(lambda: {"status": "recording", "episode": 1} in statuses(browser)))
    loop_thread.call(lambda: browser.send(command="end", datasetName="pick-v2"))
    assert session.wait_for_command(2) == "end"

    thread, loop = session._thread, session._loop
    session.close(export=True)
    assert session._loop is None and session._thread is None and not thread.is_alive()
    assert loop.is_closed()  # and with it its executor, whose threads end now, not at the next collection
    assert session._streamer.peer_connection is None
    loop_thread.run(browser.close())

    rows = recording.rows()
    assert len(rows) == 5 and {row["user_id"] for row in rows} == {"ann"}
    assert [row["robot_type"] for row in rows if row["episode_end"]] == ["so101_follower"]
    assert backend.bodies("/sessions/episodes/end") == [{"userId": "ann", "repoId": "teleoperation"}]
    assert backend.bodies("/sessions/episodes/reset") == [{"userId": "ann"}]
    export = backend.bodies("/sessions/end")
    assert [list(body.items()) for body in export] == [
        [("userId", "ann"), ("repoId", "pick-v2"), ("robotType", "so101_follower"), ("fps", 30)]]
    logged = [r.getMessage() for r in caplog.records if r.name == "root"]
    assert "Episode 0 ended with 4 frames" in logged and "Episode 1 reset, 1 frames cleared" in logged
    assert "Exporting dataset 'pick-v2' with 2 episode(s)..." in logged
    assert "Dataset export started: {'status': 'exporting'}" in logged
    caplog.clear()
    for _ in range(2):  # refused after close: the caller learns, nothing is queued or counted
        with pytest.raises(RuntimeError, match="^cannot log the frame: the session is closed"):
            session.log_frame(observation(), [])
        session.update_frame(FRONT, observation()[FRONT])  # its track is gone: ignored
    assert (session.episode_frame_count, session.total_frame_count) == (0, 5) and caplog.records == []


def test_awaitable_session(backend, recording):
    threads = threading.active_count()

    async def main():
        session = OrvaneSession([FRONT], repo_id=None, server_url=backend.url, user_id="bo")
        browser = BrowserPeer(backend.url, "bo")
        connecting = session.connect(timeout=10, blocking=False)
        assert asyncio.iscoroutine(connecting) and session._loop is None
        answering = asyncio.ensure_future(browser.connect())
        assert await connecting is True
        await answering
        await browser.wait_for(lambda: {"status": "waiting"} in statuses(browser))
        browser.send(command="start", repoId="browser/repo")
        assert await session.wait_for_command(2, blocking=False) == "start"
        assert await session.wait_for_command(0.01, blocking=False) is None
        session.log_frame(observation(), [1.0], episode_end=True)
        ended = await asyncio.get_running_loop().run_in_executor(None, session.end_episode)
        rows = recording.rows()  # the episode end waited for the upload
        session.send_status("idle")  # no loop thread: sent directly
        await browser.wait_for(lambda: {"status": "idle"} in statuses(browser))
        closing = session.close(export=False, blocking=False)
        assert asyncio.iscoroutine(closing)
        assert await closing is None
        await browser.close()
        return session, ended, rows

    session, ended, rows = asyncio.run(main())
    assert ended is True and session._loop is None
    assert [(row["user_id"], row["episode_end"], row["action"], row["robot_type"]) for row in rows] == [
        ("bo", True, [1.0], "unknown")]
    assert backend.bodies("/sessions/episodes/end") == [{"userId": "bo", "repoId": "browser/repo"}]
    assert backend.bodies("/sessions/end") == []  # export=False
    assert threading.active_count() <= threads + 1  # the executor's worker at most, no loop thread


class TestBlockingPoll:
    """The blocking wait_for_command against a connected browser: what it returns and when."""

    @pytest.fixture
    def live(self, backend, recording, loop_thread):
        session = OrvaneSession([FRONT], repo_id="teleoperation", server_url=backend.url, user_id="poll")
        browser, connected = connect_browser(session, backend, loop_thread, "poll")
        assert connected is True
        send = lambda **message: loop_thread.call(lambda: browser.send(**message))  # noqa: E731
        yield session, send
        session.close(export=False)
        loop_thread.run(browser.close())

    def test_commands_in_order_each_with_its_value_already_stored(self, live):
        session, send = live
        steps = [({"command": "select_cameras", "selected": [FRONT]}, lambda: session.get_camera_selection() == [FRONT]),
                 ({"command": "retry_episode"}, lambda: True),
                 ({"command": "start", "repoId": "lab/pick"}, lambda: session.repo_id == "lab/pick"),
                 ({"command": "end", "datasetName": "pick-v3"}, lambda: session.dataset_name == "pick-v3")]
        for message, value_seen in steps:
            send(**message)
            assert session.wait_for_command(5) == message["command"]
            assert value_seen()  # read right away: stored before the command could be taken
        for _ in range(3):
            send(command="start")
        send(command="end_episode")
        assert [session.wait_for_command(5) for _ in range(4)] == ["start", "start", "start", "end_episode"]

    def test_none_once_the_limit_passes(self, live):
        session, _ = live
        began = time.monotonic()
        assert session.wait_for_command(0.2) is None
        assert 0.2 <= time.monotonic() - began < 10  # its own limit passed; the loop is not asked (the stuck-loop test)

    def test_empty_short_poll_keeps_the_gil(self, live):
        """With nothing queued, a poll shorter than the switch interval answers holding the GIL: a
        thread that needs the GIL for each step takes none while 1,000 polls run. A queued command
        is still taken."""
        session, send = live
        counted, stop = [0], threading.Event()

        def count():
            while not stop.is_set():
                counted[0] += 1
                time.sleep(0)  # gives the GIL back after each step

        interval = sys.getswitchinterval()
        sys.setswitchinterval(100)  # the interpreter takes the GIL from no thread during the polls
        counter = threading.Thread(target=count)
        try:
            counter.start()
            while counted[0] < 10:
                time.sleep(0.001)
            before = counted[0]
            answers = {session.wait_for_command(0.001) for _ in range(1000)}
            after = counted[0]
        finally:
            stop.set()
            sys.setswitchinterval(interval)
            counter.join()
        assert answers == {None} and after == before
        send(command="start")
        deadline = time.monotonic() + 10
        while not session._streamer._command_queue.qsize() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert session.wait_for_command(0.001) == "start"

    def test_a_command_sent_during_the_wait_ends_it(self, live):
        session, send = live
        timer = threading.Timer(0.3, lambda: send(command="end_episode"))
        timer.start()
        began = time.monotonic()
        assert session.wait_for_command(20) == "end_episode"
        assert 0.25 < time.monotonic() - began < 10  # woken by the command, long before the limit
        timer.join()

    def test_no_trip_through_a_busy_loop_while_nothing_is_queued(self, live):
        session, send = live
        release = threading.Event()
        session._loop.call_soon_threadsafe(release.wait, 30)  # the loop thread is stuck until released
        try:
            began = time.monotonic()
            # Answered here: through the stuck loop it would raise its time-out instead.
            assert session.wait_for_command(0.05) is None
            assert time.monotonic() - began < 10
        finally:
            release.set()
        send(command="start")  # taken through the loop once it runs again
        assert session.wait_for_command(5) == "start"

    def test_close_while_a_thread_waits(self, live):
        session, send = live
        send(command="select_cameras", selected=[FRONT])
        assert session.wait_for_command(5) == "select_cameras"
        results = []
        waiters = [threading.Thread(target=lambda: results.append(session.wait_for_command(30))) for _ in range(2)]
        for waiter in waiters:
            waiter.start()
        time.sleep(0.1)
        session.close(export=False)
        for waiter in waiters:
            waiter.join(10)  # woken by the close, long before their limit
        assert not any(waiter.is_alive() for waiter in waiters) and results == [None, None]
        assert session._loop is None and session._streamer.peer_connection is None

    def test_after_close_the_queue_is_still_given_out_and_the_limit_kept(self, live):
        """Nothing empties the queue, close included; with nothing queued a poll waits its limit, so
        a loop that polls after another thread closed the session does not spin."""
        session, send = live
        for command in ("start", "end_episode", "end"):
            send(command=command)
        deadline = time.monotonic() + 10
        while session._streamer._command_queue.qsize() < 3:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        session.close(export=False)
        assert [session.wait_for_command(5) for _ in range(3)] == ["start", "end_episode", "end"]
        began = time.monotonic()
        assert session.wait_for_command(0.3) is None
        assert time.monotonic() - began >= 0.3


class FrameRecorder:
    """Records the per-frame calls a session makes on it; mixed into a stand-in or a subclass."""

    def log_robot_data(self, observation, action, episode_end=False, fps=None, robot_type=None):
        self.calls.append((observation, action, episode_end, fps, robot_type))
        return True

    def update_camera_frame(self, camera_name, frame):
        self.calls.append((camera_name, frame))


def replacement(part, kind, session):
    """What replaces `session.<part>`: an object of the caller's own or a subclass of the part's class."""
    if kind == "stand-in":
        made = FrameRecorder()
    elif part == "_grpc":
        made = type("RecordingClient", (FrameRecorder, OrvaneGrpcClient), {})(user_id=session.user_id)
    else:
        made = type("RecordingStreamer", (FrameRecorder, WebRTCStreamer), {})(session._server_url,
                                                                             user_id=session.user_id)
    made.calls = []
    return made


@pytest.mark.parametrize("frame_before", [False, True], ids=["from-the-first-frame", "after-a-frame"])
@pytest.mark.parametrize("kind", ["stand-in", "subclass"])
@pytest.mark.parametrize("part", ["_grpc", "_streamer"])
def test_frame_calls_reach_a_replaced_part(backend, recording, part, kind, frame_before):
    """The session calls its own parts directly; a part replaced by something else, also after
    frames went to the original, gets each call through its Python method, with the arguments."""
    session = OrvaneSession([FRONT], robot_type="so101_follower", fps=15, server_url=backend.url, user_id="max")
    real = getattr(session, part)
    if frame_before:
        session.update_frame(FRONT, observation(0)[FRONT])
        session.log_frame(observation(0), [0.5])
    setattr(session, part, replacement(part, kind, session))
    logged, image = observation(1), observation(1)[FRONT]
    try:
        session.update_frame(FRONT, image)
        session.log_frame(logged, [0.25], episode_end=True)
        calls = getattr(session, part).calls
    finally:
        if kind == "subclass" and part == "_grpc":
            session._grpc.shutdown()
        setattr(session, part, real)
    if part == "_grpc":
        assert [(c[0] is logged,) + c[1:] for c in calls] == [(True, [0.25], True, 15, "so101_follower")]
    else:
        assert [(name, frame is image) for name, frame in calls] == [(FRONT, True)]
    assert session.total_frame_count == 1 + frame_before
    session.close(export=False)
    assert len(recording.rows()) == frame_before + (part == "_streamer")  # the real client's frames only


@pytest.mark.parametrize("part", ["_grpc", "_streamer"])
def test_a_part_replaced_by_one_never_initialised_or_of_a_new_class(backend, recording, capsys, part):
    """An instance whose __init__ never ran is refused on every call, and leaves nothing of the part
    it replaced behind (the previous part is gone meanwhile); a part whose class is reassigned to a
    subclass is called through the subclass."""
    import gc

    session = OrvaneSession([FRONT], server_url=backend.url, user_id="max")
    session.update_frame(FRONT, observation(0)[FRONT])
    session.log_frame(observation(0), [0.5])  # the session's calls know the real part now
    real = getattr(session, part)
    cls = type(real)
    setattr(session, part, cls.__new__(cls))
    if part == "_grpc":
        real.shutdown()
    del real
    gc.collect()
    for _ in range(3):
        with pytest.raises(TypeError):
            session.log_frame(observation(1), [0.5]) if part == "_grpc" else session.update_frame(FRONT, observation(1)[FRONT])
    assert "Frame refused" not in capsys.readouterr().out
    fresh = OrvaneGrpcClient(user_id="max") if part == "_grpc" else WebRTCStreamer(backend.url, user_id="max")
    setattr(session, part, fresh)
    session.update_frame(FRONT, observation(1)[FRONT])
    session.log_frame(observation(1), [0.5])  # the fresh part's own calls
    fresh.__class__ = type("Recording", (cls,), {"__slots__": (),  # the layout of the part's own class
                                                 "log_robot_data": FrameRecorder.log_robot_data,
                                                 "update_camera_frame": FrameRecorder.update_camera_frame})
    fresh.calls = []
    session.update_frame(FRONT, observation(2)[FRONT])
    session.log_frame(observation(2), [0.5])
    assert len(fresh.calls) == 1  # the subclass's method, not the part's own
    fresh.__class__ = cls
    if part == "_grpc":
        fresh.shutdown()
    session.close(export=False)


class OwnQueueStreamer:
    """A streamer of the caller's own: commands come from its asyncio queue."""

    def __init__(self):
        self._command_queue = asyncio.Queue()

    async def wait_for_command(self, timeout=None):
        try:
            return await asyncio.wait_for(self._command_queue.get(), timeout)
        except asyncio.TimeoutError:
            return None


class FedStreamer(WebRTCStreamer):
    """A subclass fed by its owner, who puts the commands into its queue."""


class OverridingStreamer(WebRTCStreamer):
    """A subclass that takes commands from a queue of its own."""

    async def wait_for_command(self, timeout=None):
        return await OwnQueueStreamer.wait_for_command(self, timeout)


@pytest.mark.parametrize("kind", [OwnQueueStreamer, FedStreamer, OverridingStreamer])
def test_blocking_poll_with_a_streamer_of_the_callers_own(backend, recording, kind):
    session = OrvaneSession([FRONT], server_url=backend.url, user_id="ned")
    real = session._streamer
    streamer = kind() if kind is OwnQueueStreamer else kind(backend.url, user_id="ned")
    if kind is OverridingStreamer:
        streamer._command_queue = asyncio.Queue()  # another queue than the one the class fills
    session._streamer = streamer
    session._ensure_loop()
    put = lambda command: session._loop.call_soon_threadsafe(streamer._command_queue.put_nowait, command)  # noqa: E731
    try:
        put("start")
        assert session.wait_for_command(5) == "start"
        assert session.wait_for_command(0.2) is None
        timer = threading.Timer(0.3, put, ["end"])
        timer.start()
        assert session.wait_for_command(20) == "end"  # taken during the wait
        timer.join()
        put("end_episode")
        deadline = time.monotonic() + 10
        while not streamer._command_queue.qsize() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert session.wait_for_command(0.001) == "end_episode"  # queued: taken within the short limit too
    finally:
        session._streamer = real
    session.close(export=False)


@pytest.mark.parametrize("answer, error", [
    ((500, {"error": "down"}), "500 Server Error"),
    ((200, "text", "<html>not json</html>"), "Expecting value"),
    (None, "Connection refused"),
    ((200, "text", "[" * 100_000 + "]" * 100_000), "maximum recursion depth exceeded"),
], ids=["500", "not-json", "unreachable", "nested-too-deep"])
def test_failed_export_is_logged_and_the_streamer_closed(backend, recording, caplog, answer, error):
    url = backend.url
    if answer is None:
        url = "http://127.0.0.1:1"
    else:
        backend.answers["/sessions/end"] = answer
    session = OrvaneSession([FRONT], repo_id="teleoperation", server_url=url, user_id="cy")

    async def main():
        await session._streamer.create_peer_connection([FRONT])
        session.log_frame(observation(), [])
        await session.close(blocking=False)

    asyncio.run(main())
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and errors[0].startswith("Failed to export dataset: ") and error in errors[0]
    assert session._streamer.peer_connection is None and session._streamer.video_tracks == {}


@pytest.mark.parametrize("drip", ["head", "body"])
def test_dripping_export_answer_ends_at_the_deadline(backend, recording, caplog, monkeypatch, drip):
    assert velmora.session.EXPORT_TIMEOUT == 30.0
    monkeypatch.setattr(velmora.session, "EXPORT_TIMEOUT", 1.0)  # each byte comes well within 30 s
    answer = json_answer('{"status": "exporting"}')
    peer = DrippingPeer(answer, at_once=answer.index(b"\r\n\r\n") + 4 if drip == "body" else 0)
    try:
        session = OrvaneSession([FRONT], repo_id="teleoperation", server_url=peer.url, user_id="lu")
        session.log_frame(observation(), [])
        began = time.monotonic()
        session.close(export=True)
        assert time.monotonic() - began < 1.0 + 10  # the limit given is named below
        assert len(peer.requests) == 1 and peer.requests[0].startswith("POST /sessions/end ")
        errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
        assert errors == ["Failed to export dataset: no complete answer within 1.0 s"]
        assert session._loop is None and session._streamer.peer_connection is None
    finally:
        peer.close()


def test_frames_the_client_drops_are_not_counted(backend, recording, monkeypatch, capsys):
    stall = recording.stall = threading.Event()
    frame_bytes = sum(value.nbytes for value in observation().values() if isinstance(value, np.ndarray))
    monkeypatch.setattr(velmora.grpc_client, "MAX_QUEUED_BYTES", frame_bytes)
    session = OrvaneSession([FRONT], robot_type="so101_follower", server_url=backend.url, user_id="kit")
    session.log_frame(observation(0), [])
    session.log_frame(observation(1), [])  # over the bound while the first upload stalls
    session.log_frame(observation(2), [0.5], episode_end=True)  # the end of the episode always goes
    assert (session.episode_frame_count, session.total_frame_count) == (2, 2)
    assert capsys.readouterr().out.splitlines() == [
        "[gRPC Client] Frame dropped because uploads fall behind (1 dropped so far)",
        "[gRPC Client] Frames dropped in a row because uploads fell behind: 1"]  # the end frame ended the run
    recording.stall = None
    stall.set()
    assert session.end_episode() is True
    assert (session.episode_index, session.episode_frame_count, session.total_frame_count) == (1, 0, 2)
    ends = [row for row in recording.rows() if row["episode_end"]]
    assert [(row["timestamp"], row["fps"], row["robot_type"]) for row in ends] == [(2 / 30, 30.0, "so101_follower")]
    session.close(export=False)


def test_no_export_without_frames(backend, recording, caplog):
    caplog.set_level(logging.INFO)
    session = OrvaneSession([FRONT], server_url=backend.url, user_id="dee")
    session.close(export=True)
    session.close(export=True)  # a second close runs the sequence again, harmlessly
    assert backend.bodies("/sessions/end") == []
    assert not [r for r in caplog.records if "Exporting" in r.getMessage()]


def test_second_close_exports_again(backend, recording):
    session = OrvaneSession([FRONT], repo_id="r", server_url=backend.url, user_id="ed")
    session.log_frame(observation(), [])
    session.close()
    session.close()
    assert [body["repoId"] for body in backend.bodies("/sessions/end")] == ["r", "r"]
    assert session._loop is None


TIMEOUTS = (TimeoutError, concurrent.futures.TimeoutError)


def test_browser_that_never_answers(backend, recording):
    session = OrvaneSession([FRONT], server_url=backend.url, user_id="fay")
    began = time.monotonic()
    with pytest.raises(TIMEOUTS, match=r"^Waited 5\.2 s for the browser's answer at http://127\.0\.0\.1:\d+/webrtc/answer"):
        session.connect(timeout=0.2)  # waits 5.2 s in all
    assert 5.15 <= time.monotonic() - began < 5.2 + 10  # the limit given, named in the time-out
    thread = session._thread
    assert thread.is_alive() and session._loop.is_running()  # the attempt goes on
    session.close(export=False)
    assert not thread.is_alive()


def test_blocking_wait_for_command_on_a_blocked_loop(backend, recording, loop_thread):
    session = OrvaneSession([FRONT], server_url=backend.url, user_id="fay")
    browser, connected = connect_browser(session, backend, loop_thread, "fay")
    assert connected is True

    def stuck_loop():
        release = threading.Event()
        session._loop.call_soon_threadsafe(release.wait, 30)  # the loop answers nothing meanwhile
        return release

    release, began = stuck_loop(), time.monotonic()
    try:
        assert session.wait_for_command(0.2) is None  # nothing queued: answered without the loop
        assert 0.2 <= time.monotonic() - began < 10
    finally:
        release.set()

    loop_thread.call(lambda: browser.send(command="end"))
    deadline = time.monotonic() + 10
    while not session._streamer._command_queue.qsize() and time.monotonic() < deadline:
        time.sleep(0.01)
    release, began = stuck_loop(), time.monotonic()
    try:
        with pytest.raises(TIMEOUTS, match=r"no result within 1\.2 s"):
            session.wait_for_command(0.2)  # a command waits: taken through the loop, within 1.2 s
        waited = time.monotonic() - began
    finally:
        release.set()
    assert 1.15 <= waited < 1.2 + 10  # the limit given is named in the time-out
    assert session.wait_for_command(0.001) is None  # the loop answers again (the late take has "end")
    session.close(export=False)
    loop_thread.run(browser.close())


def test_close_has_its_own_limit(backend, recording, monkeypatch):
    assert velmora.session.CLOSE_TIMEOUT == 60
    monkeypatch.setattr(velmora.session, "CLOSE_TIMEOUT", 0.6)
    session = OrvaneSession([FRONT], server_url=backend.url, user_id="hal")
    release, real = threading.Event(), session._grpc

    class StalledShutdown:
        def shutdown(self):
            release.wait(30)

        def close(self):
            pass

    session._grpc = StalledShutdown()
    began = time.monotonic()
    try:
        with pytest.raises(TIMEOUTS, match=r"no result within 0\.6 s"):
            session.close(export=False)
        waited = time.monotonic() - began
        assert 0.55 <= waited < 0.6 + 10  # the limit given is named in the time-out
        assert session._loop is not None and session._thread.is_alive()  # no clean-up after a time-out
    finally:
        release.set()
    session._grpc = real
    session.close(export=False)
    assert session._loop is None


def test_blocking_wait_lets_other_threads_run(backend, recording):
    session = OrvaneSession([FRONT], server_url=backend.url, user_id="kim")
    ticks, stop = [], threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    other = threading.Thread(target=ticker)
    other.start()
    try:
        began = time.monotonic()
        assert session.wait_for_command(2) is None
        ended = time.monotonic()
    finally:
        stop.set()
        other.join()
    during = [began] + [t for t in ticks if began <= t <= ended] + [ended]
    assert ended - began >= 1.95 and len(during) > 20  # ticking every 10 ms: some 200 ticks
    # Never held up for the whole wait, nor for most of it (a held GIL stops the ticks for 2 s).
    assert max(b - a for a, b in zip(during, during[1:])) < 1.0
    session.close(export=False)


def test_ctrl_c_ends_a_blocking_connect(tmp_path):
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import sys, time
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        from peers.backend import Backend
        from velmora import OrvaneSession, webrtc_streamer
        webrtc_streamer.STUN_HOST, webrtc_streamer.TURN_HOST = "stun.invalid", "turn.invalid"
        backend = Backend()  # no browser ever answers
        session = OrvaneSession(["{FRONT}"], server_url=backend.url, user_id="ike")
        print(backend.url, flush=True)
        try:
            session.connect(timeout=60)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        url = child.stdout.readline().strip()
        deadline = time.monotonic() + 30
        while requests.get(f"{url}/webrtc/offer", params={"userId": "ike"}).status_code != 200:  # as a browser would
            assert time.monotonic() < deadline, "no offer"
            time.sleep(0.1)
        time.sleep(0.3)  # the robot polls for the answer: connect is waiting
        interrupted = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        took = time.monotonic() - interrupted
    finally:
        child.kill()  # how the process ends after that is not this test's concern
        err = child.communicate()[1]
    assert line == "interrupted\n", err
    assert took < 20  # long before the 60 s limit


def test_connect_limit_below_one_poll(backend, recording, loop_thread, caplog):
    session = OrvaneSession([FRONT], server_url=backend.url, user_id="gus")
    browser, connected = connect_browser(session, backend, loop_thread, "gus", timeout=0.3)
    assert connected is False  # no poll: tested once, right after the answer
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == ["WebRTC connection timeout"]
    # Let the connection come up before closing: the close stops the loop, and a peer connection
    # still connecting would leave its own connect task pending there.
    loop_thread.run(browser.wait_for(lambda: session.is_connected))
    session.close(export=False)
    loop_thread.run(browser.close())


def test_close_that_fails_or_runs_out_leaves_the_loop(backend, recording):
    session = OrvaneSession([FRONT], server_url=backend.url, user_id="hal")

    class SlowShutdown:
        def shutdown(self):
            time.sleep(0.5)

        def close(self):
            pass

    real = session._grpc
    session._grpc = SlowShutdown()
    with pytest.raises((TimeoutError, concurrent.futures.TimeoutError)):
        session._run_async(session._close_async(), 0.1)
    assert session._thread.is_alive()

    class FailingShutdown(SlowShutdown):
        def shutdown(self):
            raise OSError("disk gone")

    session._grpc = FailingShutdown()
    with pytest.raises(OSError, match="disk gone"):
        session.close()
    assert session._loop is not None and session._thread.is_alive()  # no clean-up after a failed close
    session._grpc = real
    session.close()
    assert session._loop is None


@pytest.mark.parametrize("limit, error", [(None, TypeError), ("5", TypeError), ([5], TypeError),
                                          (float("nan"), ValueError)])
def test_blocking_forms_need_a_number(backend, recording, limit, error):
    session = OrvaneSession([FRONT], server_url=backend.url, user_id="ivy")
    with pytest.raises(error):
        session.wait_for_command(limit)
    assert session._loop is None  # failed before anything was scheduled
    session.close(export=False)


# Every wait that takes a limit: (what it is called on, the call). Each fails before it waits or sends anything.
WAITS = {
    "wait_pending": ("client", lambda client, limit: client.wait_pending(limit)),
    "wait_for_command": ("session", lambda session, limit: session.wait_for_command(limit)),
    "wait_for_command,awaited": ("session",
                                 lambda session, limit: asyncio.run(session.wait_for_command(limit, blocking=False))),
    "streamer.wait_for_command": ("streamer", lambda streamer, limit: asyncio.run(streamer.wait_for_command(limit))),
    "connect": ("session", lambda session, limit: session.connect(limit)),
    "connect,awaited": ("session", lambda session, limit: asyncio.run(session.connect(limit, blocking=False))),
}


@pytest.mark.parametrize("limit, error", [(float("nan"), ValueError), ("2", TypeError), ([2], TypeError)],
                         ids=["nan", "text", "list"])
@pytest.mark.parametrize("wait", WAITS)
def test_every_limit_is_a_number(backend, stalled_recording, wait, limit, error):
    part, call = WAITS[wait]
    session = OrvaneSession([FRONT], server_url=backend.url, user_id="ivy")
    session.log_frame(observation(), [0.5])  # pending: the server never answers
    began = time.monotonic()
    with pytest.raises(error):
        call({"client": session._grpc, "session": session, "streamer": session._streamer}[part], limit)
    assert time.monotonic() - began < 1 and session._loop is None and backend.requests == []
    stalled_recording.stall.set()
    session.close(export=False)


def test_limits_beyond_any_clock_mean_none(backend, recording):
    session = OrvaneSession([FRONT], server_url=backend.url, user_id="ivy")
    for limit in (None, float("inf"), 1e300):
        session.log_frame(observation(), [0.5])
        session._grpc.wait_pending(limit)
        assert not session._grpc._pending_futures

    async def arrive_later():
        taken = []
        for limit in (float("inf"), 1e300):
            waiting = asyncio.ensure_future(session._streamer.wait_for_command(limit))
            await asyncio.sleep(0.1)
            session._streamer._command_queue.put_nowait("start")
            taken.append(await asyncio.wait_for(waiting, 5))
        return taken

    assert asyncio.run(arrive_later()) == ["start", "start"]
    session.close(export=False)


@pytest.mark.parametrize("limit", [None, 30.0], ids=["no-limit", "a-limit"])
def test_a_streamer_close_wakes_every_wait(limit):
    """An asyncio program's command loop ends when another task closes the streamer; after the
    close a wait without a limit ends at once (nothing can come), one with a limit keeps it."""
    async def main():
        streamer = WebRTCStreamer("http://127.0.0.1:9", user_id="ann")
        seen = []

        async def commands():
            while (command := await streamer.wait_for_command(limit)) is not None:
                seen.append(command)

        loops = [asyncio.ensure_future(commands()) for _ in range(2)]
        streamer._command_queue.put_nowait("start")
        await asyncio.sleep(0.1)
        await streamer.close()
        await asyncio.wait_for(asyncio.gather(*loops), 5)
        began = asyncio.get_running_loop().time()
        after = await asyncio.wait_for(streamer.wait_for_command(None if limit is None else 0.3), 5)
        return seen, after, asyncio.get_running_loop().time() - began

    seen, after, took = asyncio.run(main())
    assert seen == ["start"] and after is None
    assert took < 0.1 if limit is None else took >= 0.25


@pytest.mark.parametrize("form", ["blocking", "awaitable"])
@pytest.mark.parametrize("closed", ["session", "streamer"])
def test_a_close_wakes_a_session_wait_in_progress(backend, recording, loop_thread, form, closed):
    session = OrvaneSession([FRONT], server_url=backend.url, user_id="ann")
    close = {"session": lambda: session.close(export=False, blocking=False), "streamer": session._streamer.close}[closed]
    if form == "blocking":
        session.wait_for_command(0.01)  # its loop runs
        waited = []
        waiter = threading.Thread(target=lambda: waited.append(session.wait_for_command(30)))
        waiter.start()
        time.sleep(0.3)
        began = time.monotonic()
        asyncio.run_coroutine_threadsafe(close(), session._loop).result(10)
        waiter.join(5)
        assert waited == [None] and time.monotonic() - began < 2
    else:
        async def main():
            waiting = asyncio.ensure_future(session.wait_for_command(30.0, blocking=False))
            await asyncio.sleep(0.1)
            began = asyncio.get_running_loop().time()
            closing = asyncio.ensure_future(close())
            command = await asyncio.wait_for(waiting, 5)
            await closing
            return command, asyncio.get_running_loop().time() - began

        assert asyncio.run(main())[0] is None
    session.close(export=False)


def test_construction(monkeypatch, recording):
    signed_in = []
    monkeypatch.setattr(velmora.webrtc_streamer, "authenticate_with_browser",
                        lambda frontend_url, callback_port: signed_in.append(1) or "zoe")
    monkeypatch.setattr(velmora.config, "ORVANE_HTTP_SERVER", "http://setting.test")
    for empty in (None, ""):
        session = OrvaneSession([FRONT], server_url=empty, repo_id=empty, user_id="")
        assert (session._server_url, session.user_id, session._grpc.user_id) == ("http://setting.test", "", "")
        assert session._streamer._repo_id is None and session._grpc.repo_id is None and session.repo_id is None
    monkeypatch.setattr(velmora.config, "ORVANE_HTTP_SERVER", "http://later.test")
    assert session._server_url == "http://setting.test"
    assert signed_in == []

    session = OrvaneSession([FRONT])
    assert (session.user_id, session._grpc.user_id, signed_in) == ("zoe", "zoe", [1])
    assert (session._repo_id, session.repo_id, session._grpc.repo_id) == ("dataset", "dataset", "dataset")
    assert (session._robot_type, session._fps, session.episode_index, session.total_frame_count) == ("unknown", 30, 0, 0)

    monkeypatch.setattr(velmora.config, "ORVANE_HTTP_SERVER", None)
    with pytest.raises(AssertionError):
        OrvaneSession([FRONT], user_id="x")


def test_failed_episode_calls_change_nothing(recording, monkeypatch, capsys):
    session = OrvaneSession([FRONT], server_url="http://127.0.0.1:1", user_id="jo")
    session.log_frame(observation(), [])
    session.log_frame(observation(), [], episode_end=True)
    assert session.end_episode() is False
    assert session.reset_episode() is False
    assert (session.episode_index, session.episode_frame_count, session.total_frame_count) == (0, 2, 2)
    session.close(export=False)


@pytest.mark.parametrize("outage", ["server stops", "server rejects"])
def test_flight_outage_mid_episode_keeps_the_episode_boundary(backend, recording, monkeypatch, capsys, outage):
    """Each lost frame prints its own Flight error, the episode still ends on the backend, and the
    session moves on to the next episode."""
    import pyarrow.flight as flight

    monkeypatch.setattr(velmora.grpc_client, "UPLOAD_TIMEOUT", 1.0)
    session = OrvaneSession([FRONT], repo_id="teleoperation", server_url=backend.url, user_id="ann")
    session.log_frame(observation(0), [0.5])
    session._grpc.wait_pending()
    recording.wait_for(1)
    if outage == "server stops":
        recording.shutdown()
    texts = [f"disk {i} full" for i in range(3)]
    for i, text in enumerate(texts, 1):
        if outage == "server rejects":
            recording.reject = flight.FlightServerError(text)
        session.log_frame(observation(i), [0.5], episode_end=i == len(texts))
        session._grpc.wait_pending()
    assert session.end_episode() is True
    assert (session.episode_index, session.episode_frame_count, session.total_frame_count) == (1, 0, 4)
    assert backend.bodies("/sessions/episodes/end") == [{"userId": "ann", "repoId": "teleoperation"}]
    lines = capsys.readouterr().out.splitlines()
    errors = [line for line in lines if line.startswith("Flight error: ")]
    assert len(errors) == 3, lines
    if outage == "server rejects":
        assert all(text in line for text, line in zip(texts, errors))
    assert lines[-2:] == [f"[gRPC Client] The frame that ends the episode was not uploaded "
                          f"({'the server refused or was unreachable' if outage == 'server stops' else 'the server rejected them'})",
                          "[gRPC Client] Episode 0 ended, total episodes: 1"]
    recording.reject = None
    session.close(export=False)


def test_close_beside_a_thread_logging_as_fast_as_it_can(backend, recording, loop_thread):
    """The logging thread learns of the close at once, from the error of its next frame, and the
    close finishes instead of being starved of the interpreter by refused calls."""
    session = OrvaneSession([FRONT], server_url=backend.url, user_id="ann")
    browser, connected = connect_browser(session, backend, loop_thread, "ann")
    assert connected
    logged, raised = [], []

    def burst():
        try:
            for i in iter(int, 1):
                session.update_frame(FRONT, observation(i)[FRONT])
                session.log_frame(observation(i), [0.5])
                logged.append(i)
        except RuntimeError as error:
            raised.append(str(error))

    logger = threading.Thread(target=burst)
    logger.start()
    time.sleep(0.5)
    session.close(export=False)  # on today's loops well within its 60 s
    logger.join(10)
    loop_thread.run(browser.close())
    assert not logger.is_alive() and logged
    assert raised == ["cannot log the frame: the session is closed (close() has begun)"]
    assert session.total_frame_count == len(logged)


@pytest.mark.parametrize("raised, shown", [(SystemExit(), "SystemExit"), (SystemExit(3), "SystemExit: 3"),
                                           (KeyboardInterrupt(), "KeyboardInterrupt")],
                         ids=["sys.exit()", "sys.exit(3)", "KeyboardInterrupt"])
def test_a_command_callback_that_raises_anything_leaves_the_loop_running(backend, recording, loop_thread, caplog,
                                                                         raised, shown):
    session = OrvaneSession([FRONT], repo_id="r", server_url=backend.url, user_id="ann")
    browser, connected = connect_browser(session, backend, loop_thread, "ann")
    assert connected

    def callback(command):
        raise raised

    session._streamer._on_command = callback
    session.log_frame(observation(0), [0.5])
    for command in ("start", "end"):
        loop_thread.call(lambda c=command: browser.send(command=c))
        assert session.wait_for_command(5) == command
    assert session.is_connected and session._thread.is_alive()
    session.close(export=True)
    loop_thread.run(browser.close())
    assert len(backend.bodies("/sessions/end")) == 1  # exported
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == [f"Control command callback failed for '{c}': {shown}" for c in ("start", "end")]
