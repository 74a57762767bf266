"""The teleoperation loop at 30 fps: the period where the user feels it, with and without a session.

The test robot (three 640x480 cameras) and leader are built by LeRobot's own factories and
driven through its default processors. With a session, the loop streams to an aiortc browser
peer and records to a Flight server; the peers (and the backend) run in a process of their own,
on the cores this one is not pinned to. The baseline runs the same loop without a session, and
the runs alternate (baseline, session, baseline, session, ...) so that both see the same machine.

Printed per run, in ms:
- send_action: the period error at the moment the follower is driven, |interval between two
  send_action calls - 1/fps| (p50, p99, max): what the user feels;
- frame wait: the same error at the ends of the loop's frame wait (what the loop aims at);
- missed: iterations that took longer than one period;
- poll: the time of the loop's command poll (a blocking wait_for_command of at most 1 ms).

Run: python bench/loop.py [frames] [repetitions] (default 3000 frames, 3 repetitions; 100 s a
run). Pinned to two cores, the peers elsewhere: taskset -c 0,1 python bench/loop.py
"""

import contextlib
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

FPS = 30
USER = "bench"


def percentiles(values):
    values = sorted(values)
    return statistics.median(values), values[max(int(len(values) * 0.99) - 1, 0)], values[-1]


def period_errors(times):
    return [abs(b - a - 1 / FPS) * 1e3 for a, b in zip(times, times[1:])]


class Recorder:
    """Wraps the loop's wait: when each period ended, and which iterations overran."""

    def __init__(self, wait, frames):
        self.wait, self.frames = wait, frames
        self.ends, self.missed = [], 0

    def __call__(self, seconds):
        if seconds <= 0:
            self.missed += 1
        self.wait(seconds)
        self.ends.append(time.perf_counter())
        if len(self.ends) >= self.frames:
            raise StopIteration  # ends the endless loop


class Timed:
    """Stands in for one bound method of one object (an instance attribute shadows the method):
    when each call began and how long it took."""

    def __init__(self, method):
        self.method, self.began, self.took = method, [], []

    def __call__(self, *args, **kwargs):
        began = time.perf_counter()
        self.began.append(began)
        try:
            return self.method(*args, **kwargs)
        finally:
            self.took.append((time.perf_counter() - began) * 1e3)


def run(frames, session):
    import lerobot_devices
    from lerobot.processor import make_default_processors
    from lerobot.robots import make_robot_from_config
    from lerobot.teleoperators import make_teleoperator_from_config
    from velmora import capture

    cameras = {name: lerobot_devices.camera(FPS, 640, 480) for name in ("front", "side", "top")}
    calibration = pathlib.Path(tempfile.mkdtemp())
    robot = make_robot_from_config(lerobot_devices.FakeFollowerConfig(calibration_dir=calibration, cameras=cameras))
    teleop = make_teleoperator_from_config(lerobot_devices.FakeLeaderConfig(calibration_dir=calibration))
    tap, rap, rop = make_default_processors()
    robot.connect()
    teleop.connect()
    robot.send_action = send = Timed(robot.send_action)
    if session is not None:
        session.wait_for_command = poll = Timed(session.wait_for_command)
    recorder = Recorder(capture.busy_wait, frames)
    capture.busy_wait = recorder
    try:
        capture.teleop_loop(teleop=teleop, robot=robot, fps=FPS, teleop_action_processor=tap,
                            robot_action_processor=rap, robot_observation_processor=rop,
                            selected_cameras=[f"observation.images.cam_{n}" for n in cameras], session=session)
    except StopIteration:
        pass
    finally:
        capture.busy_wait = recorder.wait
        if session is not None:
            del session.wait_for_command
        robot.disconnect()
        teleop.disconnect()
    return {"send_action": percentiles(period_errors(send.began)), "frame wait": percentiles(period_errors(recorder.ends)),
            "missed": recorder.missed, "poll": percentiles(poll.took) if session is not None else None}


# --- The peers, in a process of their own ---------------------------------------------------------------

def serve_peers(affinity):
    """The peer process: backend, Flight server and browser; ends when its stdin closes."""
    import asyncio

    import aioice.ice

    if hasattr(os, "sched_setaffinity"):
        others = set(range(os.cpu_count())) - {int(c) for c in affinity.split(",") if c}
        if others:
            os.sched_setaffinity(0, others)
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    from conftest import LoopThread
    from peers.backend import Backend
    from peers.browser import BrowserPeer
    from peers.flight_server import RecordingFlightServer

    backend, flight, loop = Backend(), RecordingFlightServer(), LoopThread()
    browser = loop.run(asyncio.sleep(0, BrowserPeer(backend.url, USER)))
    answering = loop.start(browser.connect())
    print("ready", backend.url, flight.location, flush=True)
    sys.stdin.read()
    answering.result(10)
    shown = {mid: len(frames) > 0 for mid, frames in browser.frames.items()}
    loop.run(browser.close())
    loop.stop()
    print("uploads", len(flight.uploads), "tracks showing video", shown, flush=True)
    backend.close()
    flight.shutdown()


@contextlib.contextmanager
def live_session(camera_keys):
    """Yields a connected session whose peers run in another process; prints what they received."""
    import aioice.ice

    import velmora

    affinity = ",".join(map(str, sorted(os.sched_getaffinity(0)))) if hasattr(os, "sched_getaffinity") else ""
    peers = subprocess.Popen([sys.executable, __file__, "--peers", affinity], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        _, url, location = peers.stdout.readline().split()
        aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
        velmora.webrtc_streamer.STUN_HOST, velmora.webrtc_streamer.TURN_HOST = "stun.invalid", "turn.invalid"
        velmora.config.ORVANE_GRPC_SERVER = location
        session = velmora.OrvaneSession(list(camera_keys), repo_id="bench", server_url=url, user_id=USER)
        assert session.connect(timeout=10)
        try:
            yield session
        finally:
            session.close(export=False)
        peers.stdin.close()
        print(peers.stdout.read().strip())
    finally:
        peers.kill()
        peers.wait()


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    keys = [f"observation.images.cam_{n}" for n in ("front", "side", "top")]
    results = []
    with live_session(keys) as session:
        for repetition in range(repetitions):
            results.append(("no session", run(frames, None)))
            results.append(("live session", run(frames, session)))
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"{frames} frames at {FPS} fps, three 640x480 cameras, {cores} cores; {repetitions} repetitions, "
          "interleaved; period error = |period - 1/fps| in ms; poll = wait_for_command(timeout=0.001) in ms")
    print(f"{'run':>13} | {'send_action p50/p99/max':>23} | {'frame wait p50/p99/max':>22} | {'missed':>6} | "
          f"{'poll p50/p99/max':>18}")
    for name, figures in results:
        triple = lambda t: "/".join(f"{v:.2f}" for v in t)  # noqa: E731
        poll = triple(figures["poll"]) if figures["poll"] else ""
        print(f"{name:>13} | {triple(figures['send_action']):>23} | {triple(figures['frame wait']):>22} | "
              f"{figures['missed']:>6} | {poll:>18}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--peers"]:
        serve_peers(sys.argv[2] if len(sys.argv) > 2 else "")
    else:
        main()
