"""The caller's cost of update_frame and log_frame during a live session.

A blocking OrvaneSession connects through the loopback backend to an aiortc browser peer and
records to a loopback Flight server; the caller's thread then hands over one 640x480 camera
image and logs one frame 30 times a second, as the teleoperation loop does. Printed: median
and p99 of each call in microseconds, next to a dict copy of the frame timed the same way
(what waking from the pacing sleep costs any code on this machine).

Run: python bench/session_calls.py (with the test extra installed)
"""

import statistics
import time

import numpy as np
from live import live_session

FRAMES = 300
KEY = "observation.images.cam_front"


def percentiles(samples):
    samples = sorted(samples)
    return statistics.median(samples), samples[int(len(samples) * 0.99) - 1]


def main():
    rng = np.random.default_rng(0)
    images = [rng.integers(0, 255, (480, 640, 3), dtype=np.uint8) for _ in range(4)]
    update, log, floor = [], [], []
    with live_session([KEY]) as (session, browser, flight):
        next_frame = time.perf_counter()
        for i in range(FRAMES):
            obs = {"timestamp": i / 30, KEY: images[i % 4], "state": np.zeros(6, np.float32)}
            began = time.perf_counter()
            session.update_frame(KEY, images[i % 4])
            update.append((time.perf_counter() - began) * 1e6)
            began = time.perf_counter()
            session.log_frame(obs, [0.0] * 6)
            log.append((time.perf_counter() - began) * 1e6)
            next_frame += 1 / 30
            time.sleep(max(0.0, next_frame - time.perf_counter()) / 2)
            began = time.perf_counter()
            dict(obs)
            floor.append((time.perf_counter() - began) * 1e6)
            time.sleep(max(0.0, next_frame - time.perf_counter()))
        received = sum(len(v) for v in browser.frames.values())

    print(f"{FRAMES} frames at 30 fps, one 640x480 camera, live session (browser received frames: {received > 0})")
    for name, samples in (("update_frame", update), ("log_frame", log), ("dict copy (floor)", floor)):
        median, p99 = percentiles(samples)
        print(f"{name:>18}: median {median:7.1f} us   p99 {p99:7.1f} us")
    print(f"uploads that reached the Flight server: {len(flight.uploads)} of {FRAMES}")


if __name__ == "__main__":
    main()
