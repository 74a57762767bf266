"""Recording throughput against a loopback Flight server, next to a plain-Python recorder.

For 1, 2 and 3 cameras at 640x480 and 1280x720 it prints the frames per second sustained by
OrvaneGrpcClient and by a straightforward Python implementation of the same frame format (one
frame at a time, images encoded one after another), and the caller's cost of one
log_robot_data call (median and p99) while frames are logged at a pace the uploads sustain.

Run: python bench/record.py (with the test extra installed)
"""

import pathlib
import statistics
import sys
import time

import cv2
import numpy as np
import pyarrow as pa
import pyarrow.flight as flight

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from peers.flight_server import RecordingFlightServer  # noqa: E402

from velmora.grpc_client import OrvaneGrpcClient  # noqa: E402

THROUGHPUT_FRAMES = 60
LATENCY_FRAMES = 200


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


def measure(cameras, height, width):
    server = CountingServer()
    frames = [observation(cameras, height, width, i) for i in range(4)]
    action = [0.1] * 6
    try:
        plain = flight.FlightClient(server.location)
        start = time.perf_counter()
        for i in range(THROUGHPUT_FRAMES):
            plain_python_frame(plain, frames[i % 4], action, "bench")
        baseline_fps = THROUGHPUT_FRAMES / (time.perf_counter() - start)

        client = OrvaneGrpcClient(server.location, user_id="bench")
        done = len(server.uploads)
        start = time.perf_counter()
        for i in range(THROUGHPUT_FRAMES):
            client.log_robot_data(frames[i % 4], action)
        server.wait_for(done + THROUGHPUT_FRAMES, timeout=120)
        client_fps = THROUGHPUT_FRAMES / (time.perf_counter() - start)

        # The caller's cost, logging at a pace the uploads keep up with and sleeping between
        # frames as a capture loop does; beside it the same measurement of a trivial call, the
        # floor that waking up from a sleep puts under any code on this machine.
        period = 1.2 / client_fps
        costs, floor = [], []
        for i in range(LATENCY_FRAMES):
            began = time.perf_counter()
            client.log_robot_data(frames[i % 4], action)
            costs.append((time.perf_counter() - began) * 1e6)
            time.sleep(max(0.0, period / 2 - (time.perf_counter() - began)))
            began = time.perf_counter()
            dict(frames[i % 4])
            floor.append((time.perf_counter() - began) * 1e6)
            time.sleep(period / 2)
        # Back to back: bursts of four frames, then the uploads drain.
        burst = []
        for i in range(LATENCY_FRAMES // 4):
            for j in range(4):
                began = time.perf_counter()
                client.log_robot_data(frames[j], action)
                burst.append((time.perf_counter() - began) * 1e6)
            client.wait_pending()
        client.shutdown()
        return baseline_fps, client_fps, percentiles(costs), percentiles(burst), percentiles(floor)
    finally:
        server.shutdown()


def percentiles(samples):
    samples = sorted(samples)
    return statistics.median(samples), samples[int(len(samples) * 0.99) - 1]


def main():
    print("fps: frames per second sustained; log: the caller's cost of one log_robot_data, in us (median / p99),")
    print("paced like a capture loop (sleeping between frames) and back to back; floor: a dict copy of the")
    print("frame measured the paced way (what waking from a sleep costs any code on this machine)")
    print(f"{'cameras':>7} {'size':>9} | {'plain fps':>9} {'client fps':>10} {'ratio':>5} | "
          f"{'log paced':>13} | {'log back-to-back':>16} | {'floor':>13} | {'plain frame us':>14}")
    for height, width in ((480, 640), (720, 1280)):
        for cameras in (1, 2, 3):
            baseline, fps, paced, burst, floor = measure(cameras, height, width)
            print(f"{cameras:>7} {width}x{height:<4} | {baseline:9.1f} {fps:10.1f} {fps / baseline:5.2f} | "
                  f"{paced[0]:6.1f} /{paced[1]:6.1f} | {burst[0]:7.1f} /{burst[1]:7.1f} | "
                  f"{floor[0]:5.1f} /{floor[1]:6.1f} | {1e6 / baseline:14.0f}")


if __name__ == "__main__":
    main()
