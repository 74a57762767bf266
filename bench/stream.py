"""Streaming: one and three 640x480 camera tracks fed at 30 fps through update_camera_frame.

For each configuration the robot's side (WebRTCStreamer, the test backend, a feeder thread that
hands over a new image per camera every 1/30 s) runs in this process, and the aiortc browser
peer of the tests in a child process, so this process's CPU time is the sending side's alone.
Printed: frames per second received per track by the browser peer, and the CPU time of this
process per delivered frame; beside it the same run with the tracks replaced by a plain
aiortc VideoStreamTrack subclass written in Python (same images, same signalling, same
encoder), measured in the same run as the baseline. Target: at least 29 of 30 fps per track.

Everything stays on 127.0.0.1.

Run: python bench/stream.py [seconds per configuration, default 10] (with the test extra installed)
"""

import asyncio
import json
import logging
import pathlib
import sys
import threading
import time
import warnings

import aioice.ice
import numpy as np
from aiortc import VideoStreamTrack
from av import VideoFrame

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from peers.backend import Backend  # noqa: E402
from peers.browser import BrowserPeer  # noqa: E402

FPS = 30
WARM_UP = 2.0  # seconds between the connection and the measurement (bandwidth estimate settles)


def keep_ice_on_loopback():
    """aioice leaves loopback out of its host candidates; STUN and TURN hosts that do not resolve."""
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


class PythonCameraTrack(VideoStreamTrack):
    """The baseline: the newest image, sent at the base track's pace, written in Python."""

    def __init__(self, camera_name="cam_"):
        super().__init__()
        self.camera_name = camera_name
        self.latest_frame = None

    def update_frame(self, frame):
        self.latest_frame = frame

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        image = self.latest_frame
        if image is None:
            image = np.zeros((480, 640, 3), np.uint8)
        frame = VideoFrame.from_ndarray(image, format="rgb24")
        frame.pts = pts
        frame.time_base = time_base
        return frame


def camera_images(count, seed):
    """A scene that moves a little each frame: gradients, blocks and noise, so the encoder has work."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:480, 0:640].astype(np.float32)
    scene = np.stack([x / 640 * 200, y / 480 * 200, (x + y) / 1120 * 150 + 50], axis=-1)
    for _ in range(12):
        top, left = rng.integers(0, 400), rng.integers(0, 560)
        scene[top:top + 80, left:left + 80] = rng.integers(0, 255, 3)
    scene += rng.normal(0, 6, scene.shape)
    scene = np.clip(scene, 0, 255).astype(np.uint8)
    return [np.ascontiguousarray(np.roll(scene, 4 * i, axis=1)) for i in range(count)]


class Feeder(threading.Thread):
    """The capture loop's part: a new image per camera every 1/30 s, on a thread of its own."""

    def __init__(self, streamer, cameras):
        super().__init__(daemon=True)
        self.streamer, self.cameras = streamer, cameras
        self.images = {camera: camera_images(FPS, seed) for seed, camera in enumerate(cameras)}
        self.stop = threading.Event()

    def run(self):
        due, index = time.monotonic(), 0
        while not self.stop.is_set():
            for camera in self.cameras:
                self.streamer.update_camera_frame(camera, self.images[camera][index % FPS])
            index += 1
            due += 1 / FPS
            self.stop.wait(max(0.0, due - time.monotonic()))


async def measure(streamer_module, backend, cameras, track_class, seconds):
    """Frames per second per track at the browser, and CPU seconds of this process per delivered frame."""
    streamer_module.CameraVideoTrack = track_class
    user = f"bench-{len(backend.offers)}"  # a user of its own, so no run sees an earlier run's offer
    browser = await asyncio.create_subprocess_exec(
        sys.executable, __file__, "--browser", backend.url, user,
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    streamer = streamer_module.WebRTCStreamer(backend.url, user_id=user)
    feeder = Feeder(streamer, cameras)
    try:
        await asyncio.wait_for(streamer.connect(cameras), 30)
        feeder.start()
        await asyncio.wait_for(browser.stdout.readline(), 30)  # the browser peer is connected
        await asyncio.sleep(WARM_UP)
        began, cpu_began = time.monotonic(), time.process_time()
        await asyncio.sleep(seconds)
        ended, cpu_ended = time.monotonic(), time.process_time()
        browser.stdin.write(b"stop\n")
        arrivals = json.loads(await asyncio.wait_for(browser.stdout.readline(), 30))
    finally:
        feeder.stop.set()
        await streamer.close()
        if browser.returncode is None:
            browser.kill()
        await browser.wait()
        feeder.join(5)
    video = [times for mid, times in sorted(arrivals.items(), key=lambda item: int(item[0]))][:len(cameras)]
    counts = [sum(began <= t <= ended for t in times) for times in video]
    counts += [0] * (len(cameras) - len(counts))  # a track that delivered nothing
    fps = [count / (ended - began) for count in counts]
    delivered = sum(counts)
    cpu = (cpu_ended - cpu_began) / delivered if delivered else float("nan")
    return fps, cpu, (cpu_ended - cpu_began) / (ended - began)


async def bench(seconds):
    import velmora.webrtc_streamer as streamer_module

    warnings.filterwarnings("ignore", message="The libvpx encoder did not use")
    # The robot polls for candidates before the answer is applied; aiortc adds them and warns.
    logging.getLogger("aiortc.rtcpeerconnection").setLevel(logging.ERROR)
    keep_ice_on_loopback()
    streamer_module.STUN_HOST, streamer_module.TURN_HOST = "stun.invalid", "turn.invalid"
    ours = streamer_module.CameraVideoTrack
    backend = Backend()
    try:
        print(f"{seconds:g} s per run after {WARM_UP:g} s of warm-up; fps: frames per second the browser peer "
              f"received, per track (min / mean); CPU: this process's CPU time per delivered frame, and its load")
        print(f"{'tracks':>6} {'track':>8} | {'fps min':>7} {'fps mean':>8} | {'CPU ms/frame':>12} "
              f"{'ratio':>5} | {'load %':>6} | target >= 29 fps")
        for count in (1, 3):
            cameras = [f"observation.images.cam_{i}" for i in range(count)]
            baseline = await measure(streamer_module, backend, cameras, PythonCameraTrack, seconds)
            velmora = await measure(streamer_module, backend, cameras, ours, seconds)
            for name, (fps, cpu, load) in (("python", baseline), ("velmora", velmora)):
                print(f"{count:>6} {name:>8} | {min(fps):7.1f} {sum(fps) / len(fps):8.1f} | {cpu * 1e3:12.2f} "
                      f"{cpu / baseline[1]:5.2f} | {load * 100:6.0f} | {'met' if min(fps) >= 29 else 'NOT met'}")
    finally:
        backend.close()


class CountingPeer(BrowserPeer):
    """The browser peer, keeping the arrival time of each decoded frame instead of the frame."""

    def __init__(self, *args):
        super().__init__(*args)
        self.arrivals = {}

    async def _read(self, track, mid):
        times = self.arrivals.setdefault(mid, [])
        while True:
            try:
                await track.recv()
            except Exception:
                return
            times.append(time.monotonic())


async def browser(url, user):
    """Child process: answers the robot, counts frames until told to stop, prints the arrivals as JSON."""
    keep_ice_on_loopback()
    peer = CountingPeer(url, user)
    try:
        await peer.connect(timeout=30)
        print("connected", flush=True)
        await asyncio.wait_for(asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline), 300)
        print(json.dumps(peer.arrivals), flush=True)
    finally:
        await peer.close()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--browser"]:
        asyncio.run(browser(sys.argv[2], sys.argv[3]))
    else:
        asyncio.run(bench(float(sys.argv[1]) if len(sys.argv) > 1 else 10.0))
