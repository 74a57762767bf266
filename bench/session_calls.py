"""The caller's cost of update_frame and log_frame during a live session.

A blocking OrvaneSession connects through the loopback backend to an aiortc browser peer and
records to a loopback Flight server; the caller's thread then hands over one 640x480 camera
image and logs one frame 30 times a second, as the teleoperation loop does. Printed: median
and p99 of each call in microseconds, next to a dict copy of the frame timed the same way
(what waking from the pacing sleep costs any code on this machine).

Run: python bench/session_calls.py (with the test extra installed)
"""

import asyncio
import pathlib
import statistics
import sys
import time

import aioice.ice
import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from conftest import LoopThread  # noqa: E402
from peers.backend import Backend  # noqa: E402
from peers.browser import BrowserPeer  # noqa: E402
from peers.flight_server import RecordingFlightServer  # noqa: E402

import velmora  # noqa: E402

FRAMES = 300
KEY = "observation.images.cam_front"


def percentiles(samples):
    samples = sorted(samples)
    return statistics.median(samples), samples[int(len(samples) * 0.99) - 1]


def main():
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    velmora.webrtc_streamer.STUN_HOST, velmora.webrtc_streamer.TURN_HOST = "stun.invalid", "turn.invalid"
    backend, flight, peer_loop = Backend(), RecordingFlightServer(), LoopThread()
    velmora.config.ORVANE_GRPC_SERVER = flight.location
    session = velmora.OrvaneSession([KEY], repo_id="bench", server_url=backend.url, user_id="bench")
    browser = peer_loop.run(asyncio.sleep(0, BrowserPeer(backend.url, "bench")))
    answering = peer_loop.start(browser.connect())
    assert session.connect(timeout=10)
    answering.result(10)

    rng = np.random.default_rng(0)
    images = [rng.integers(0, 255, (480, 640, 3), dtype=np.uint8) for _ in range(4)]
    update, log, floor = [], [], []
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
    session.close(export=False)
    peer_loop.run(browser.close())
    peer_loop.stop()
    backend.close()
    flight.shutdown()

    print(f"{FRAMES} frames at 30 fps, one 640x480 camera, live session (browser received frames: {received > 0})")
    for name, samples in (("update_frame", update), ("log_frame", log), ("dict copy (floor)", floor)):
        median, p99 = percentiles(samples)
        print(f"{name:>18}: median {median:7.1f} us   p99 {p99:7.1f} us")
    print(f"uploads that reached the Flight server: {len(flight.uploads)} of {FRAMES}")


if __name__ == "__main__":
    main()
