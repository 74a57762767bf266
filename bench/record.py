"""Recording against a loopback Flight server, next to a plain-Python recording client.

For 1 and 3 cameras at 640x480 and 1280x720 it prints the frames per second sustained by
OrvaneGrpcClient and by a straightforward Python implementation of the same frame format (one
frame at a time, images encoded one after another), and the caller's cost of one
log_robot_data call (median and p99) for both clients, measured in the same run with the
calls of the two clients taking turns: paced (sleeping between frames, at a pace the uploads
sustain, as a capture loop does) and back to back (bursts of four frames, then a drain).
The ratio is OrvaneGrpcClient's cost over the plain-Python client's.

Run: python bench/record.py (with the test extra installed); pinned to two cores:
taskset -c 0,1 python bench/record.py
"""

import os
import pathlib
import statistics
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import cv2
import numpy as np
import pyarrow as pa
import pyarrow.flight as flight

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from peers.flight_server import RecordingFlightServer  # noqa: E402

from velmora.grpc_client import OrvaneGrpcClient  # noqa: E402

THROUGHPUT_FRAMES = 60
LATENCY_FRAMES = 400


class CountingServer(RecordingFlightServer):
    """Counts uploads without keeping them, so a long run holds no memory."""

    def do_put(self, context, descriptor, reader, writer):
        for _ in reader:
            pass
        with self.arrived:
            self.uploads.append(None)
            self.arrived.notify_all()


def camera_image(height, width, seed):
    """Smooth gradients, shapes and fine texture: compresses like a camera image, not like flat colour."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    image = np.stack([x / width * 200, y / height * 200, (x + y) / (width + height) * 150 + 50], axis=-1)
    for _ in range(12):
        cx, cy, r = rng.integers(0, width), rng.integers(0, height), rng.integers(10, height // 4)
        cv2.circle(image, (int(cx), int(cy)), int(r), rng.integers(0, 255, 3).tolist(), -1)
    image += cv2.GaussianBlur(rng.normal(0, 12, (height, width, 3)).astype(np.float32), (3, 3), 0)
    return np.clip(image, 0, 255).astype(np.uint8)


def observation(cameras, height, width, index):
    obs = {"timestamp": index / 30.0}
    for camera in range(cameras):
        obs[f"observation.images.cam_{camera}"] = camera_image(height, width, seed=camera)
    obs["state"] = np.linspace(-1, 1, 12, dtype=np.float32)
    return obs


def plain_python_frame(client, obs, action, user_id):
    """The same frame format, written the straightforward way: one thing after another."""
    arrays = {"timestamp": pa.array([obs["timestamp"]], pa.float64()), "action": pa.array([action]),
              "episode_end": pa.array([False], pa.bool_()), "user_id": pa.array([user_id], pa.string())}
    for key, value in obs.items():
        if "observation.images." in key and isinstance(value, np.ndarray):
            ok, jpeg = cv2.imencode(".jpg", cv2.cvtColor(value, cv2.COLOR_RGB2BGR), [cv2.IMWRITE_JPEG_QUALITY, 95])
            if ok:
                arrays[key] = pa.array([jpeg.tobytes()], pa.binary())
    arrays["state"] = pa.array([obs["state"].tolist()])
    batch = pa.RecordBatch.from_arrays(list(arrays.values()), names=list(arrays))
    writer, _ = client.do_put(flight.FlightDescriptor.for_path("robot_data"), batch.schema)
    writer.write_batch(batch)
    writer.close()


class PlainPythonClient:
    """The recording client written in plain Python: a pool of four workers, one lock, the pending list."""

    def __init__(self, location, user_id):
        self.client = flight.FlightClient(location)
        self.user_id = user_id
        self._write_lock = threading.Lock()
        self._executor = ThreadPoolExecutor(max_workers=4)
        self._pending_futures = []

    def log_robot_data(self, observation, action, episode_end=False, fps=None, robot_type=None):
        future = self._executor.submit(self._send_robot_data, observation, action, episode_end,
                                       fps if episode_end else None, robot_type if episode_end else None)
        self._pending_futures.append(future)
        self._pending_futures = [f for f in self._pending_futures if not f.done()]

    def _send_robot_data(self, observation, action, episode_end=False, fps=None, robot_type=None):
        with self._write_lock:
            try:
                plain_python_frame(self.client, observation, action, self.user_id)
                return True
            except flight.FlightError as e:
                print(f"Flight error: {e}")
            except Exception as e:
                print(f"Error sending data: {e}")
            return False

    def wait_pending(self, timeout=5.0):
        for future in self._pending_futures:
            try:
                future.result(timeout=timeout)
            except Exception as e:
                print(f"gRPC call failed: {e}")
        self._pending_futures.clear()

    def shutdown(self):
        self.wait_pending()
        self._executor.shutdown(wait=True)


def timed_call(samples, client, obs, action):
    began = time.perf_counter()
    client.log_robot_data(obs, action)
    samples.append((time.perf_counter() - began) * 1e6)
    return began


def measure(cameras, height, width):
    server = CountingServer()
    frames = [observation(cameras, height, width, i) for i in range(4)]
    action = [0.1] * 6
    try:
        plain = PlainPythonClient(server.location, user_id="bench")
        client = OrvaneGrpcClient(server.location, user_id="bench")
        fps = {}
        for name, recorder in (("plain", plain), ("client", client)):
            done = len(server.uploads)
            start = time.perf_counter()
            for i in range(THROUGHPUT_FRAMES):
                recorder.log_robot_data(frames[i % 4], action)
            server.wait_for(done + THROUGHPUT_FRAMES, timeout=120)
            fps[name] = THROUGHPUT_FRAMES / (time.perf_counter() - start)

        # The caller's cost, the two clients taking turns at a pace both sets of uploads keep up
        # with; beside it a trivial call timed the same way, the floor that waking up from a
        # sleep puts under any code on this machine.
        period = 1.2 * (1 / fps["plain"] + 1 / fps["client"])
        costs = {"plain": [], "client": []}
        floor = []
        for i in range(LATENCY_FRAMES):
            turns = (("client", client), ("plain", plain)) if i % 2 else (("plain", plain), ("client", client))
            for name, recorder in turns:
                began = timed_call(costs[name], recorder, frames[i % 4], action)
                time.sleep(max(0.0, period / 3 - (time.perf_counter() - began)))
            began = time.perf_counter()
            dict(frames[i % 4])
            floor.append((time.perf_counter() - began) * 1e6)
            time.sleep(period / 3)
        # Back to back: bursts of four frames from one client, then its uploads drain.
        bursts = {"plain": [], "client": []}
        for i in range(LATENCY_FRAMES // 4):
            turns = (("client", client), ("plain", plain)) if i % 2 else (("plain", plain), ("client", client))
            for name, recorder in turns:
                for j in range(4):
                    timed_call(bursts[name], recorder, frames[j], action)
                recorder.wait_pending()
        client.shutdown()
        plain.shutdown()
        return fps, {n: percentiles(c) for n, c in costs.items()}, {n: percentiles(b) for n, b in bursts.items()}, \
            percentiles(floor)
    finally:
        server.shutdown()


def percentiles(samples):
    samples = sorted(samples)
    return statistics.median(samples), samples[int(len(samples) * 0.99) - 1]


def main():
    print(f"{len(os.sched_getaffinity(0))} cores. fps: frames per second sustained (plain Python, OrvaneGrpcClient).")
    print("log_robot_data: the caller's cost in us, median / p99, OrvaneGrpcClient (client) beside the plain-Python")
    print("client (plain) and their ratio (client / plain, of the medians and of the p99s); paced like a capture")
    print("loop and back to back; floor: a dict copy of the frame timed the paced way")
    print(f"{'cams':>4} {'size':>9} | {'fps plain':>9} {'client':>6} | {'paced client':>13} {'plain':>13} "
          f"{'ratio':>11} | {'b2b client':>13} {'plain':>13} {'ratio':>11} | {'floor':>11}")
    for height, width in ((480, 640), (720, 1280)):
        for cameras in (1, 3):
            fps, paced, burst, floor = measure(cameras, height, width)
            print(f"{cameras:>4} {width:>4}x{height:<4} | {fps['plain']:9.1f} {fps['client']:6.1f} | "
                  f"{paced['client'][0]:5.1f} /{paced['client'][1]:6.1f} {paced['plain'][0]:5.1f} /{paced['plain'][1]:6.1f} "
                  f"{paced['client'][0] / paced['plain'][0]:5.2f}/{paced['client'][1] / paced['plain'][1]:5.2f} | "
                  f"{burst['client'][0]:5.1f} /{burst['client'][1]:6.1f} {burst['plain'][0]:5.1f} /{burst['plain'][1]:6.1f} "
                  f"{burst['client'][0] / burst['plain'][0]:5.2f}/{burst['client'][1] / burst['plain'][1]:5.2f} | "
                  f"{floor[0]:4.1f} /{floor[1]:5.1f}")


if __name__ == "__main__":
    main()
