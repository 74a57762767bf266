"""The teleoperation loop at 30 fps: period jitter and missed periods, with and without a session.

The test robot (three 640x480 cameras) and leader are built by LeRobot's own factories and
driven through its default processors. With a session, the loop streams to an aiortc browser
peer and records to a Flight server, both on loopback; the baseline runs the same loop
without a session. Printed per run: the jitter of the frame period (p50, p99, max, in ms),
the periods the loop missed (an iteration that took longer than one period) and, with a
session, the time the loop's command poll (a blocking wait of at most 1 ms) took.

Run: python bench/loop.py [frames] (default 3000 frames per run, 100 s each); pinned to two
cores: taskset -c 0,1 python bench/loop.py
"""

import os
import pathlib
import statistics
import sys
import tempfile
import time

from live import live_session  # puts tests/ on the path

import lerobot_devices  # noqa: E402
from lerobot.processor import make_default_processors  # noqa: E402
from lerobot.robots import make_robot_from_config  # noqa: E402
from lerobot.teleoperators import make_teleoperator_from_config  # noqa: E402
from velmora import capture  # noqa: E402

FPS = 30
CAMERAS = {name: lerobot_devices.camera(FPS, 640, 480) for name in ("front", "side", "top")}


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

    def figures(self):
        jitter = sorted(abs(b - a - 1 / FPS) * 1e3 for a, b in zip(self.ends, self.ends[1:]))
        return statistics.median(jitter), jitter[int(len(jitter) * 0.99) - 1], jitter[-1], self.missed


class TimedPoll:
    """Stands in for the session's wait_for_command on that one session object and times each call."""

    def __init__(self, session):
        self.poll, self.times = session.wait_for_command, []

    def __call__(self, *args, **kwargs):
        began = time.perf_counter()
        try:
            return self.poll(*args, **kwargs)
        finally:
            self.times.append((time.perf_counter() - began) * 1e3)

    def figures(self):
        times = sorted(self.times)
        return statistics.median(times), times[int(len(times) * 0.99) - 1], times[-1]


def run(frames, session):
    calibration = pathlib.Path(tempfile.mkdtemp())
    robot = make_robot_from_config(lerobot_devices.FakeFollowerConfig(calibration_dir=calibration, cameras=CAMERAS))
    teleop = make_teleoperator_from_config(lerobot_devices.FakeLeaderConfig(calibration_dir=calibration))
    tap, rap, rop = make_default_processors()
    robot.connect()
    teleop.connect()
    recorder = Recorder(capture.busy_wait, frames)
    capture.busy_wait = recorder
    try:
        capture.teleop_loop(teleop=teleop, robot=robot, fps=FPS, teleop_action_processor=tap,
                            robot_action_processor=rap, robot_observation_processor=rop,
                            selected_cameras=[f"observation.images.cam_{n}" for n in CAMERAS], session=session)
    except StopIteration:
        pass
    finally:
        capture.busy_wait = recorder.wait
    return recorder.figures()


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    baseline = run(frames, None)

    keys = [f"observation.images.cam_{n}" for n in CAMERAS]
    with live_session(keys) as (session, browser, flight):
        session.wait_for_command = poll = TimedPoll(session)  # an instance attribute shadows the method
        with_session = run(frames, session)
        del session.wait_for_command
        received = {mid: len(shown) > 0 for mid, shown in browser.frames.items()}

    print(f"{frames} frames at {FPS} fps, three 640x480 cameras, {len(os.sched_getaffinity(0))} cores; "
          "jitter = |period - 1/fps|; poll = wait_for_command(timeout=0.001)")
    print(f"{'run':>13} | {'p50 ms':>7} {'p99 ms':>7} {'max ms':>7} | {'missed':>6} | "
          f"{'poll p50':>8} {'poll p99':>8} {'poll max':>8}")
    print(f"{'no session':>13} | {baseline[0]:7.2f} {baseline[1]:7.2f} {baseline[2]:7.2f} | {baseline[3]:>6} |")
    p50, p99, worst, missed = with_session
    print(f"{'live session':>13} | {p50:7.2f} {p99:7.2f} {worst:7.2f} | {missed:>6} | "
          + " ".join(f"{t:8.2f}" for t in poll.figures()))
    print(f"uploads at the Flight server: {len(flight.uploads)}; browser tracks showing video: {received}")


if __name__ == "__main__":
    main()
