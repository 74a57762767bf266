"""The recording client against a real Flight server and a real HTTP backend on loopback."""

import functools
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import cv2
import numpy as np
import pyarrow as pa
import pyarrow.flight as flight
import pytest
import requests

import velmora
from velmora import grpc_client
from velmora.grpc_client import OrvaneGrpcClient
from peers.dripping import DrippingPeer, json_answer
from peers.flight_server import RecordingFlightServer
from test_clean_exit import INTERRUPTED_DEADLINE, PRELUDE, Child, stalled  # noqa: F401 (a fixture)

FRONT, SIDE = "observation.images.cam_front", "observation.images.cam_side"


def camera_image(height=48, width=64, seed=0):
    """An RGB image with structure and distinct channels (flat colour would hide a channel swap)."""
    y, x = np.mgrid[0:height, 0:width]
    image = np.stack([x * 255 // width, y * 255 // height, np.full_like(x, 40 + seed * 50)], axis=-1)
    return image.astype(np.uint8)


def frame(**extra):
    observation = {"timestamp": 1.25, FRONT: camera_image(seed=0), SIDE: camera_image(seed=1),
                   "state": np.array([0.5, -1.0, 2.0], dtype=np.float32)}
    observation.update(extra)
    return observation


def upload(client, flight_server, observation, action, **kwargs):
    """Logs one frame, waits for it, returns the batch the server got (None when none arrived)."""
    before = len(flight_server.uploads)
    client.log_robot_data(observation, action, **kwargs)
    client.wait_pending()
    client._executor.submit(lambda: None).result()
    if len(flight_server.uploads) == before:
        return None
    path, batches = flight_server.uploads[-1]
    assert path == [b"robot_data"] and len(batches) == 1 and batches[0].num_rows == 1
    return batches[0]


def replace_cv2(monkeypatch, **replaced):
    """Gives the client the real cv2 with the named functions replaced; each replacement is called
    with the real function first."""
    real_cv2 = grpc_client.cv2

    class Cv2:
        def __getattr__(self, name):
            if name in replaced:
                return functools.partial(replaced[name], getattr(real_cv2, name))
            return getattr(real_cv2, name)

    monkeypatch.setattr(grpc_client, "cv2", Cv2())


def test_frame_record_batch(client, flight_server, capsys):
    batch = upload(client, flight_server, frame(), [0.1, 0.2], fps=30, robot_type="so101")
    assert batch.schema.names == ["timestamp", "action", "episode_end", "user_id", FRONT, SIDE, "state"]
    assert [f.type for f in batch.schema] == [pa.float64(), pa.list_(pa.float64()), pa.bool_(), pa.string(),
                                              pa.binary(), pa.binary(), pa.list_(pa.float64())]
    assert all(f.nullable for f in batch.schema) and batch.schema.metadata is None
    row = batch.to_pylist()[0]
    assert (row["timestamp"], row["action"], row["episode_end"], row["user_id"], row["state"]) == \
        (1.25, [0.1, 0.2], False, "ann", [0.5, -1.0, 2.0])
    for key, seed in ((FRONT, 0), (SIDE, 1)):
        decoded = cv2.imdecode(np.frombuffer(row[key], np.uint8), cv2.IMREAD_COLOR)  # BGR
        rgb = cv2.cvtColor(decoded, cv2.COLOR_BGR2RGB)
        assert np.abs(rgb.astype(int) - camera_image(seed=seed)).mean() < 3  # true colours, JPEG at q95
    assert "Sending episode_end" not in capsys.readouterr().out


def test_episode_end_frame_carries_fps_and_robot_type(client, flight_server, capsys):
    batch = upload(client, flight_server, frame(), [0.1], episode_end=True, fps=30, robot_type="unknown")
    assert batch.schema.names == ["timestamp", "action", "episode_end", "user_id", "fps", "robot_type",
                                  FRONT, SIDE, "state"]
    row = batch.to_pylist()[0]
    assert (row["episode_end"], row["fps"], row["robot_type"]) == (True, 30.0, "unknown")
    assert batch.schema.field("fps").type == pa.float64()
    assert capsys.readouterr().out.count("[gRPC Client] Sending episode_end=True\n") == 1


@pytest.mark.parametrize("observation, action, columns, state_type", [
    ({"state": np.array([1, 2])}, [], ["episode_end", "user_id", "state"], pa.list_(pa.int64())),
    ({"state": np.array([], dtype=np.float32)}, (0.5,), ["episode_end", "user_id", "state"], pa.list_(pa.null())),
    ({"state": np.zeros((2, 2))}, None, ["episode_end", "user_id", "state"], pa.list_(pa.list_(pa.float64()))),
    ({"state": np.zeros(1), "x.observation.images.top": camera_image(), FRONT: "not an array", "other": 5},
     [1, 2], ["action", "episode_end", "user_id", "x.observation.images.top", "state"], pa.list_(pa.float64())),
], ids=["int-state-empty-action", "empty-state-tuple-action", "nested-state-no-action", "substring-image-key"])
def test_columns_come_and_go(client, flight_server, observation, action, columns, state_type):
    batch = upload(client, flight_server, observation, action)
    assert batch.schema.names == columns
    assert batch.schema.field("state").type == state_type
    if "action" in columns:
        assert batch.schema.field("action").type == pa.list_(pa.int64())


@pytest.mark.parametrize("observation, message", [
    ({"timestamp": 1.0}, "Error sending data: observation must contain 'state' key"),
    ({"state": [1.0, 2.0]}, "Error sending data: observation['state'] must be a numpy array"),
    ({"state": np.zeros(2), FRONT: np.zeros((8, 8, 2), np.uint8)}, "Error sending data: "),
    ({"state": np.zeros(2), "timestamp": "soon"}, "Error sending data: "),
    (None, "Error sending data: "),
    ([np.zeros(2)], "Error sending data: "),
    ("state", "Error sending data: "),
], ids=["no-state", "state-list", "two-channel-image", "bad-timestamp", "none", "list", "text"])
def test_bad_frames_are_lost_with_a_line(client, flight_server, capsys, observation, message):
    assert upload(client, flight_server, observation, [1.0]) is None
    out = capsys.readouterr().out
    assert out.startswith(message) and out.count("Error sending data: ") == 1
    assert upload(client, flight_server, frame(), [1.0]) is not None  # the next frame goes through


def test_images_are_encoded_before_the_state_check(client, monkeypatch):
    encoded = []
    replace_cv2(monkeypatch, imencode=lambda imencode, *args: encoded.append(args[0]) or imencode(*args))
    assert client._send_robot_data({FRONT: camera_image(), "state": [1]}, []) is False
    assert encoded == [".jpg"]


def test_encoder_failure_leaves_only_that_column_out(client, flight_server, monkeypatch):
    def refusing(imencode, ext, image, params):
        if image.shape[1] == 10:
            return False, None
        return imencode(ext, image, params)

    replace_cv2(monkeypatch, imencode=refusing)
    batch = upload(client, flight_server, {FRONT: camera_image(width=10), SIDE: camera_image(), "state": np.zeros(1)}, [])
    assert batch.schema.names == ["episode_end", "user_id", SIDE, "state"]


@pytest.mark.parametrize("failing, error", [
    ({1: 0}, "image 1 refused"),
    ({0: 0, 2: 0}, "image 0 refused"),
    ({1: 0.3, 2: 0}, "image 1 refused"),  # the later image fails first: image order decides
], ids=["middle", "first-and-last", "order-not-time"])
def test_a_frame_with_an_image_that_cannot_be_encoded_is_lost(client, flight_server, monkeypatch, capsys, failing,
                                                              error):
    encoded = []

    def raising(imencode, ext, image, params):
        index = image.shape[1] - 60
        if index in failing:
            time.sleep(failing[index])
            raise ValueError(f"image {index} refused")
        encoded.append(index)
        return imencode(ext, image, params)

    replace_cv2(monkeypatch, imencode=raising)
    images = {f"observation.images.cam_{i}": camera_image(width=60 + i) for i in range(3)}
    assert upload(client, flight_server, {**images, "state": np.zeros(1)}, []) is None
    assert capsys.readouterr().out == f"Error sending data: {error}\n"
    assert sorted(encoded) == sorted(set(range(3)) - set(failing))  # the others were still encoded
    assert upload(client, flight_server, {FRONT: camera_image(), "state": np.zeros(1)}, []) is not None


def test_one_frame_converted_and_uploaded_at_a_time(monkeypatch):
    """Each frame's span, from its first image conversion to the end of its upload on the server,
    ends before the next frame's begins."""
    spans, clock = {}, threading.Lock()

    def slow(cvtColor, image, code):
        with clock:
            spans.setdefault(int(image[0, 0, 2]), [time.monotonic(), None])
        time.sleep(0.02)
        return cvtColor(image, code)

    class SlowServer(RecordingFlightServer):
        def do_put(self, context, descriptor, reader, writer):
            batches = [chunk.data for chunk in reader]
            time.sleep(0.03)
            with clock:
                spans[int(batches[0].column("timestamp")[0].as_py())][1] = time.monotonic()
            with self.arrived:
                self.uploads.append((descriptor.path, batches))
                self.arrived.notify_all()

    replace_cv2(monkeypatch, cvtColor=slow)
    server = SlowServer()
    client = OrvaneGrpcClient(server.location)
    try:
        for i in range(8):
            image = np.full((48, 64, 3), i, np.uint8)
            client.log_robot_data({"timestamp": i, FRONT: image, SIDE: image.copy(), "state": np.zeros(1)}, [])
        client.shutdown()
    finally:
        server.shutdown()
    assert len(server.uploads) == 8 and sorted(spans) == list(range(8))
    ordered = sorted(spans.values())
    assert all(end < next_start for (_, end), (next_start, _) in zip(ordered, ordered[1:]))


def test_a_burst_of_frames_all_arrive(client, flight_server):
    for i in range(200):
        client.log_robot_data({"timestamp": i, FRONT: camera_image(seed=i % 4), "state": np.array([i])}, [float(i)])
    client.shutdown()
    rows = flight_server.rows()
    assert sorted(row["timestamp"] for row in rows) == list(range(200))  # in any order, none lost
    assert all(row["state"] == [row["timestamp"]] == row["action"] for row in rows)


@pytest.mark.parametrize("given, setting, location", [
    ("flight.local:5005", None, "grpc://flight.local:5005"),
    ("grpc://flight.local:5005", None, "grpc://flight.local:5005"),
    ("grpc+tls://flight.local:443", None, "grpc+tls://flight.local:443"),
    ("grpc+tcp://flight.local:1", None, "grpc+tcp://flight.local:1"),
    ("grpc+unix:///tmp/flight.sock", None, "grpc+unix:///tmp/flight.sock"),
    ("GRPC://flight.local:1", None, "grpc://GRPC://flight.local:1"),
    ("", "from-setting:7", "grpc://from-setting:7"),
    ("", "", "grpc://"),
])
def test_location_rule(monkeypatch, given, setting, location):
    seen, closed = [], []
    real_flight = grpc_client.flight

    class Connection:
        def __init__(self, where):
            seen.append(where)
            self.close = lambda: closed.append(where)

    class SpyFlight:
        def __getattr__(self, name):
            return getattr(real_flight, name)

        FlightClient = Connection

    monkeypatch.setattr(grpc_client, "flight", SpyFlight())
    if setting is not None:
        monkeypatch.setattr(velmora.config, "ORVANE_GRPC_SERVER", setting)
    client = OrvaneGrpcClient(given)
    assert (seen, client.user_id, client.repo_id, client._pending_futures) == ([location], "default", None, [])
    client.close()
    assert closed == [location]  # the connection made for that location is the one closed


def test_setting_is_read_at_construction(flight_server, monkeypatch):
    monkeypatch.setattr(velmora.config, "ORVANE_GRPC_SERVER", f"127.0.0.1:{flight_server.port}")
    with OrvaneGrpcClient(user_id="bo") as client:
        monkeypatch.setattr(velmora.config, "ORVANE_GRPC_SERVER", "127.0.0.1:1")
        assert upload(client, flight_server, frame(), []).to_pylist()[0]["user_id"] == "bo"


@pytest.mark.parametrize("queued", [0, 3])
def test_close_releases_the_pool_and_connection_after_the_queued_uploads(flight_server, queued):
    client = OrvaneGrpcClient(flight_server.location)
    with client._write_lock:  # the uploads wait for it: still queued when the client is closed
        for _ in range(queued):
            client.log_robot_data(frame(), [])
        client.close()  # does not wait for them
        workers = list(client._executor._threads)
    flight_server.wait_for(queued)  # every upload queued before the close arrives
    for worker in workers:
        worker.join(10)
        assert not worker.is_alive()
    with pytest.raises(pa.ArrowInvalid, match="closed"):
        client.client.do_put(velmora.grpc_client.flight.FlightDescriptor.for_path("x"), pa.schema([]))
    client.close()  # a second close is harmless


def test_ended_uploads_leave_no_handles_behind(client, flight_server):
    """Handles of finished uploads (and with them the frames' results) die with the wait that
    collected them, and with the shutdown."""
    import gc
    import weakref

    for end in ("wait_pending", "shutdown"):
        for _ in range(5):
            client.log_robot_data(frame(), [])
        handles = [weakref.ref(future) for future in client._pending_futures]
        getattr(client, end)()
        gc.collect()
        assert handles and not any(handle() for handle in handles), end


def test_images_are_encoded_on_threads_that_last(flight_server, monkeypatch):
    """The frames' images are converted on a few threads that outlive them: OpenCV keeps memory for
    every thread that ever converted an image, so a thread per frame grows the process per frame."""
    threads = set()
    replace_cv2(monkeypatch, cvtColor=lambda cvtColor, *args: threads.add(threading.get_native_id()) or cvtColor(*args))
    images = {f"observation.images.cam_{i}": camera_image(seed=i) for i in range(3)}
    for _ in range(2):  # two clients, one after the other, 30 frames of three images each
        client = OrvaneGrpcClient(flight_server.location)
        for i in range(30):
            client.log_robot_data({"timestamp": i, **images, "state": np.zeros(1)}, [])
        client.shutdown()
    assert len(flight_server.uploads) == 60
    # Each client's four workers, and the process's helpers (at most one per core), not 120 threads.
    assert len(threads) <= 4 + 4 + (os.cpu_count() or 2), len(threads)


REFUSED, SILENT, REJECTED = ("the server refused or was unreachable", "the server did not answer",
                               "the server rejected them")


def outage(server, kind):
    """Puts `server` out of service in one of three ways; returns what puts it back (the server that
    answers from then on)."""
    if kind == "down":
        port = server.port
        server.shutdown()
        return lambda: type(server)(port)
    if kind == "stalled":
        stall = server.stall = threading.Event()

        def back():
            server.stall = None
            stall.set()
            return server
        return back
    server.reject = flight.FlightServerError("disk full")

    def back():
        server.reject = None
        return server
    return back


@pytest.mark.parametrize("kind, cause", [("down", REFUSED), ("stalled", SILENT), ("rejecting", REJECTED)])
def test_an_outage_is_counted_and_named(flight_server, monkeypatch, capsys, kind, cause):
    """Each lost frame prints its failure and, once the server answers again, the run's length; the
    shutdown's one report counts them all, with their cause."""
    monkeypatch.setattr(grpc_client, "UPLOAD_TIMEOUT", 0.3)
    client = OrvaneGrpcClient(flight_server.location)
    assert upload(client, flight_server, frame(), []) is not None
    back = outage(flight_server, kind)
    for _ in range(5):
        client.log_robot_data(frame(), [])
    client.wait_pending()
    client._executor.submit(lambda: None).result()
    revived = back()
    try:
        for attempt in range(50):  # a restarted server: gRPC backs off before it reconnects
            if upload(client, revived, frame(), []) is not None:
                break
            time.sleep(0.2)
        assert revived.uploads
        client.shutdown()
    finally:
        if revived is not flight_server:
            revived.shutdown()
    lines = capsys.readouterr().out.splitlines()
    lost = 5 + attempt
    assert len(lines) == lost + 2 and all(line.startswith("Flight error: ") for line in lines[:lost]), lines
    assert lines[lost:] == [f"[gRPC Client] {lost} frames in a row were not uploaded: {cause}",
                            f"[gRPC Client] {lost} frames were not uploaded: {cause}"]


def test_report_names_each_cause_with_its_count(flight_server, capsys):
    client = OrvaneGrpcClient(flight_server.location)
    flight_server.reject = flight.FlightServerError("disk full")
    for _ in range(2):
        client.log_robot_data(frame(), [])
    client.log_robot_data({"state": [1.0]}, [])
    client.wait_pending()
    flight_server.reject = None
    client.shutdown()
    assert capsys.readouterr().out.splitlines()[-1] == \
        f"[gRPC Client] 3 frames were not uploaded: {REJECTED} (2), they could not be converted (1)"


def test_shutdown_keeps_waiting_while_a_slow_server_answers(flight_server, monkeypatch, capsys):
    """The backlog takes longer than the upload deadline, but every upload is answered in time."""
    monkeypatch.setattr(grpc_client, "UPLOAD_TIMEOUT", 1.0)
    answer = flight_server.do_put

    def slow_put(*args):
        time.sleep(0.25)
        answer(*args)

    monkeypatch.setattr(flight_server, "do_put", slow_put)
    client = OrvaneGrpcClient(flight_server.location)
    for _ in range(10):
        client.log_robot_data(frame(), [])
    client.shutdown()
    assert len(flight_server.uploads) == 10
    assert "not uploaded" not in capsys.readouterr().out


def test_stalled_server_times_out_and_shutdown_finishes(flight_server, monkeypatch, capsys):
    monkeypatch.setattr(grpc_client, "UPLOAD_TIMEOUT", 0.5)
    flight_server.stall = threading.Event()
    client = OrvaneGrpcClient(flight_server.location)
    client.log_robot_data(frame(), [])
    client.wait_pending(timeout=0.05)  # the upload is still running
    assert capsys.readouterr().out == "gRPC call failed: no result within 0.05 s\n"
    client.shutdown()  # returns once the call time-out has freed the worker
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("Flight error: ") and "Deadline Exceeded" in lines[0]
    assert lines[1:] == ["[gRPC Client] 1 frames were not uploaded: the server did not answer"]
    with pytest.raises(RuntimeError, match=r"^cannot log the frame: the client is closed \(close\(\) or shutdown"):
        client.log_robot_data(frame(), [])
    client.shutdown()  # a second shutdown is harmless
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("ends, queued", [
    ([False] * 5, [True, True, False, False, False]),
    ([False] * 3 + [True, False], [True, True, False, True, False]),  # its bytes count like any others
], ids=["plain-frames", "episode-end-never-dropped"])
def test_queued_frames_are_bounded(flight_server, monkeypatch, capsys, ends, queued):
    """While uploads stall, frames beyond the byte bound are dropped (one line per run of drops),
    except a frame that ends an episode; once uploads finish there is room again."""
    stall = flight_server.stall = threading.Event()
    size = sum(v.nbytes for v in frame().values() if isinstance(v, np.ndarray))
    monkeypatch.setattr(grpc_client, "MAX_QUEUED_BYTES", size * 2)
    client = OrvaneGrpcClient(flight_server.location, user_id="ann")
    end = {"episode_end": True, "fps": 30, "robot_type": "so101"}
    assert [client.log_robot_data(frame(timestamp=float(i)), [0.5], **end) if ended
            else client.log_robot_data(frame(timestamp=float(i)), [])
            for i, ended in enumerate(ends)] == queued
    lines, dropped, run = [], 0, 0  # a line at a run's first drop, and its length once a frame is queued
    for ok in queued:
        if not ok:
            dropped, run = dropped + 1, run + 1
            if run == 1:
                lines.append(f"[gRPC Client] Frame dropped because uploads fall behind ({dropped} dropped so far)")
        elif run:
            lines.append(f"[gRPC Client] Frames dropped in a row because uploads fell behind: {run}")
            run = 0
    assert capsys.readouterr().out.splitlines() == lines
    flight_server.stall = None  # uploads go through again
    stall.set()
    client.wait_pending()
    assert upload(client, flight_server, frame(), []) is not None  # room again once uploads finished
    assert [line for line in capsys.readouterr().out.splitlines() if "dropped" in line] == [
        f"[gRPC Client] Frames dropped in a row because uploads fell behind: {run}"]  # the run it ended
    client.shutdown()
    assert [(row["timestamp"], row["fps"], row["robot_type"], row["action"]) for row in flight_server.rows()
            if row["episode_end"]] == [(float(i), 30.0, "so101", [0.5]) for i, ended in enumerate(ends) if ended]


def test_frames_logged_while_shutting_down_are_refused(flight_server, monkeypatch, capsys):
    """Another thread logs as fast as it can while shutdown drains to a stalled server: the first
    frame logged after shutdown has begun raises, and the drain is not refilled."""
    monkeypatch.setattr(grpc_client, "UPLOAD_TIMEOUT", 0.5)
    flight_server.stall = threading.Event()
    observation = frame()
    size = sum(v.nbytes for v in observation.values() if isinstance(v, np.ndarray))
    monkeypatch.setattr(grpc_client, "MAX_QUEUED_BYTES", size * 3)
    client = OrvaneGrpcClient(flight_server.location)
    for _ in range(3):
        client.log_robot_data(observation, [])
    results, raised = [], []

    def burst():
        try:
            while True:
                results.append(client.log_robot_data(observation, []))
        except RuntimeError as error:
            raised.append(str(error))

    logger = threading.Thread(target=burst)
    logger.start()
    time.sleep(0.1)
    began = time.monotonic()
    client.shutdown()
    took = time.monotonic() - began
    logger.join(5)
    assert not logger.is_alive() and raised == ["cannot log the frame: the client is closed (close() or shutdown() was called)"]
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "[gRPC Client] Frame dropped because uploads fall behind (1 dropped so far)"
    assert lines[1].startswith("Flight error: ")  # the upload that was running, at its deadline
    assert lines[2:] == [
        f"[gRPC Client] Frames dropped in a row because uploads fell behind: {len(results)}",
        "[gRPC Client] 3 frames were not uploaded: the server did not answer",
    ]
    assert len(results) > 10 and not any(results) and took < 0.5 + 5


CLOSED = "cannot log the frame: the client is closed (close() or shutdown() was called)"


def test_logging_that_races_a_close_is_told_the_client_is_closed(flight_server, monkeypatch):
    """Another thread closes the client while this one logs: whichever step of the frame the close
    lands in, the frame is refused with the same message."""
    monkeypatch.setattr(sys, "getswitchinterval", sys.getswitchinterval)  # restored afterwards
    sys.setswitchinterval(1e-6)  # threads change hands often: the close lands anywhere in a frame
    messages = set()
    for _ in range(40):
        client = OrvaneGrpcClient(flight_server.location)
        logging = threading.Event()

        def log():
            try:
                while True:
                    client.log_robot_data({"state": np.zeros(3, np.float32)}, [])
                    logging.set()
            except RuntimeError as error:
                messages.add(str(error))

        logger = threading.Thread(target=log)
        logger.start()
        logging.wait(5)
        client.close()
        logger.join(10)
        client.shutdown()
    assert messages == {CLOSED}


@pytest.mark.parametrize("closed", [False, True], ids=["open", "closed"])
def test_a_direct_upload_leaves_the_report_right(client, flight_server, capsys, closed):
    """The internal upload called directly, not through the queue: it is no queued frame, and a
    closed client takes it no more than a logged one."""
    client.log_robot_data(frame(), [])
    if closed:
        client.close()
        with pytest.raises(RuntimeError, match=re.escape(CLOSED)):
            client._send_robot_data(frame(), [])
    else:
        assert client._send_robot_data(frame(), []) is True
    client.shutdown()
    assert "not uploaded" not in capsys.readouterr().out
    assert len(flight_server.wait_for(1 if closed else 2)) == (1 if closed else 2)


@pytest.mark.parametrize("image", [np.zeros((48, 64, 3)), np.zeros((48, 64, 5), np.uint8), np.zeros((0, 0, 3), np.uint8)],
                         ids=["float64", "five-channels", "zero-size"])
def test_an_end_frame_with_an_image_that_cannot_be_converted_still_ends_the_episode(flight_server, backend, capsys,
                                                                                     image):
    client = OrvaneGrpcClient(flight_server.location, user_id="ann")
    client.log_robot_data(frame(**{FRONT: image}), [0.5], episode_end=True, fps=30, robot_type="so101")
    client.wait_pending()
    assert client.end_episode(backend.url) is True
    client.shutdown()
    [row] = flight_server.rows()
    assert (row["episode_end"], row["fps"], row["robot_type"], FRONT in row, row[SIDE] is not None) == \
        (True, 30.0, "so101", False, True)
    out = capsys.readouterr().out
    assert out.startswith("Error sending data: ") and out.count("Error sending data: ") == 1
    assert out.endswith(f"[gRPC Client] Sending the episode end without the images that could not be converted: {FRONT}\n"
                        "[gRPC Client] Sending episode_end=True\n"
                        "[gRPC Client] Episode 0 ended, total episodes: 1\n")
    assert "not uploaded" not in out


@pytest.mark.parametrize("observation, reject, cause", [
    ({FRONT: camera_image()}, None, "they could not be converted"),
    (frame(), flight.FlightServerError("disk full"), "the server rejected them"),
], ids=["no-state", "server-rejects"])
def test_a_lost_end_frame_is_named_and_the_episode_still_ends(flight_server, backend, capsys, observation, reject,
                                                              cause):
    """The boundary matters more than the row: the backend is asked to end the episode all the same."""
    client = OrvaneGrpcClient(flight_server.location, user_id="ann")
    flight_server.reject = reject
    client.log_robot_data(observation, [0.5], episode_end=True, fps=30, robot_type="so101")
    client.wait_pending()
    assert client.end_episode(backend.url) is True
    assert capsys.readouterr().out.splitlines()[-2:] == [
        f"[gRPC Client] The frame that ends the episode was not uploaded ({cause})",
        "[gRPC Client] Episode 0 ended, total episodes: 1"]
    assert backend.bodies("/sessions/episodes/end") == [{"userId": "ann", "repoId": None}]
    flight_server.reject = None
    client.log_robot_data(frame(), [0.5], episode_end=True, fps=30, robot_type="so101")
    client.wait_pending()
    assert client.end_episode(backend.url) is True
    assert "not uploaded" not in capsys.readouterr().out  # the next episode's end is its own
    client.shutdown()


def test_episode_calls_when_no_thread_can_start(flight_server, backend):
    """The calls' deadlines need no thread of their own once a client exists."""
    child = Child.script(f"""
        import threading
        client = velmora.OrvaneGrpcClient({flight_server.location!r}, user_id="ann")
        client.log_robot_data(frame(0), [0.5], episode_end=True, fps=30, robot_type="so101")
        client.wait_pending()
        limit_threads(0)
        try:
            threading.Thread(target=print).start()
        except RuntimeError as error:
            print("no thread:", error)
        print("end", client.end_episode({backend.url!r}))
        print("reset", client.reset_episode({backend.url!r}))
        """)
    status, _ = child.finish(60)
    lines = child.text().splitlines()
    assert status == 0 and "end True" in lines and "reset True" in lines, child.text()
    assert any(line.startswith("no thread:") for line in lines) and "Traceback" not in child.text()


STALLED_EXIT = """
    grpc_client.UPLOAD_TIMEOUT = {deadline}
    client = velmora.OrvaneGrpcClient(sys.argv[1], user_id="ann")
    for i in range(6):
        client.log_robot_data(frame(i), [0.5])
    print("ending", flush=True)
    """


def test_exit_report_with_standard_output_closed(stalled, tmp_path):
    """`python rec.py | head -1`: the report cannot be printed, and the workers are still joined."""
    script = tmp_path / "rec.py"
    script.write_text(PRELUDE + textwrap.dedent(STALLED_EXIT.format(deadline=3.0)))
    began = time.monotonic()
    done = subprocess.run(f"{sys.executable} {script} {stalled.location} | head -1", shell=True, capture_output=True,
                          text=True, timeout=60, env={**os.environ, "PYTHONFAULTHANDLER": "1"})
    assert done.stdout == "ending\n" and time.monotonic() - began < 3.0 + 10
    assert "<module 'threading'" not in done.stderr and "Fatal Python error" not in done.stderr, done.stderr


def test_ctrl_c_in_the_exit_hook_gives_the_uploads_up_at_once(stalled):
    deadline = INTERRUPTED_DEADLINE
    child = Child.script(STALLED_EXIT.format(deadline=deadline).replace("sys.argv[1]", repr(stalled.location)))
    child.wait_for("ending")
    time.sleep(0.5)
    child.interrupt()
    status, elapsed = child.finish(60)
    assert status in (0, -signal.SIGINT) and elapsed < deadline + 10, child.text()
    # At once, well before the deadline.
    assert child.seconds_to("[gRPC Client] 6 frames were not uploaded: the server did not answer") < deadline / 2
    assert "<module 'threading'" not in child.text()


class TestEpisodeCalls:
    @pytest.fixture
    def client(self, backend, monkeypatch):
        monkeypatch.setattr(velmora.config, "ORVANE_HTTP_SERVER", backend.url)
        recorder = OrvaneGrpcClient("127.0.0.1:1", user_id="ann")
        yield recorder
        recorder.shutdown()

    def test_bodies_and_success_lines(self, client, backend, capsys):
        backend.answers["/sessions/episodes/end"] = (200, {"episodeIndex": 3, "totalEpisodes": 4})
        backend.answers["/sessions/episodes/reset"] = (200, {"framesCleared": 12})
        assert client.end_episode() is True
        client.repo_id = "lab/pick"
        assert client.end_episode("") is True
        assert client.reset_episode(None) is True
        assert backend.bodies("/sessions/episodes/end") == [{"userId": "ann", "repoId": None},
                                                           {"userId": "ann", "repoId": "lab/pick"}]
        assert backend.bodies("/sessions/episodes/reset") == [{"userId": "ann"}]
        assert capsys.readouterr().out.splitlines() == [
            "[gRPC Client] Episode 3 ended, total episodes: 4",
            "[gRPC Client] Episode 3 ended, total episodes: 4",
            "[gRPC Client] Episode reset, 12 frames cleared",
        ]

    def test_missing_fields_print_none(self, client, backend, capsys):
        backend.answers["/sessions/episodes/end"] = (200, {})
        backend.answers["/sessions/episodes/reset"] = (200, {})
        assert client.end_episode() and client.reset_episode()
        assert capsys.readouterr().out.splitlines() == [
            "[gRPC Client] Episode None ended, total episodes: None",
            "[gRPC Client] Episode reset, None frames cleared",
        ]

    @pytest.mark.parametrize("answer, reason", [
        ((500, {"error": "boom"}), "500 Server Error"),
        ((200, "text", "<html>not json</html>"), "Expecting value"),
        ((200, [1, 2]), "expected a JSON object, got list"),
        ((200, "just text"), "expected a JSON object, got str"),
        ((200, "text", "[" * 100_000 + "]" * 100_000), "maximum recursion depth exceeded"),
        ((200, "text", '{"episodeIndex": ' + "[" * 100000 + "]" * 100000 + "}"), "maximum recursion depth"),
    ], ids=["500", "not-json", "json-list", "json-string", "nested-too-deep", "nested-member"])
    def test_failures_return_false(self, client, backend, capsys, answer, reason):
        backend.answers["/sessions/episodes/end"] = answer
        backend.answers["/sessions/episodes/reset"] = answer
        assert client.end_episode() is False
        assert client.reset_episode() is False
        end, reset = capsys.readouterr().out.splitlines()
        assert end.startswith("[gRPC Client] Failed to end episode: ") and reason in end
        assert reset.startswith("[gRPC Client] Failed to reset episode: ") and reason in reset

    def test_explicit_url_and_trailing_slash(self, client, backend):
        assert client.end_episode(backend.url + "/") is False  # "//sessions/..." is not a route here
        assert backend.requests[-1][1] == "//sessions/episodes/end"

    def test_unreachable_and_silent_servers(self, client, backend, monkeypatch, capsys):
        assert client.reset_episode("http://127.0.0.1:1") is False
        assert capsys.readouterr().out.startswith("[gRPC Client] Failed to reset episode: ")

        backend.answers["/sessions/episodes/end"] = "hang"
        timeouts = []

        real_request = requests.Session.request

        def quick_request(session, method, url, json, timeout):  # the real 10 s, shortened for the test
            timeouts.append(timeout)
            return real_request(session, method, url, json=json, timeout=0.3)

        monkeypatch.setattr(requests.Session, "request", quick_request)
        assert client.end_episode() is False
        assert timeouts == [10.0]
        assert "Read timed out" in capsys.readouterr().out

    @pytest.mark.parametrize("drip", ["head", "body"])
    @pytest.mark.parametrize("call, failure", [
        ("end_episode", "[gRPC Client] Failed to end episode: "),
        ("reset_episode", "[gRPC Client] Failed to reset episode: "),
    ], ids=["end", "reset"])
    def test_dripping_answer_ends_at_the_deadline(self, client, monkeypatch, capsys, drip, call, failure):
        assert grpc_client.EPISODE_CALL_TIMEOUT == 10.0
        monkeypatch.setattr(grpc_client, "EPISODE_CALL_TIMEOUT", 1.0)  # each byte comes well within 10 s
        answer = json_answer('{"episodeIndex": 1, "totalEpisodes": 2, "framesCleared": 3}')
        peer = DrippingPeer(answer, at_once=answer.index(b"\r\n\r\n") + 4 if drip == "body" else 0)
        try:
            began = time.monotonic()
            assert getattr(client, call)(peer.url) is False
            took = time.monotonic() - began
            assert 1.0 <= took < 1.0 + 10  # the limit given is named below
            assert capsys.readouterr().out == failure + "no complete answer within 1.0 s\n"
            assert len(peer.requests) == 1
            for _ in range(50):  # the connection was shut: the peer notices at its next byte
                if peer.ended:
                    break
                time.sleep(0.1)
            assert peer.ended and peer.ended[0] < 5
        finally:
            peer.close()


TITLE = "\x1b]0;owned\x07"  # would retitle the user's terminal
SHOWN = "\\x1b]0;owned\\x07"


@pytest.mark.parametrize("peer_text", ["episode-end reply", "HTTP reason", "Flight error"])
def test_peer_text_in_console_lines_cannot_drive_the_terminal(flight_server, backend, capsys, peer_text):
    client = OrvaneGrpcClient(flight_server.location, user_id="ann")
    url, peer = backend.url, None
    if peer_text == "episode-end reply":
        backend.answers["/sessions/episodes/end"] = (200, {"episodeIndex": TITLE, "totalEpisodes": 1})
    elif peer_text == "HTTP reason":
        peer = DrippingPeer(json_answer("{}", status=f"500 {TITLE}"), at_once=1000)
        url = peer.url
    else:
        flight_server.reject = flight.FlightServerError(TITLE)
        client.log_robot_data(frame(), [])
        client.wait_pending()
    try:
        client.end_episode(url)
    finally:
        client.shutdown()
        if peer:
            peer.close()
    out = capsys.readouterr().out
    assert SHOWN in out and "\x1b" not in out and "\x07" not in out, out
