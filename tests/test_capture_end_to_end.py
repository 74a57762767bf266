"""`velmora capture` end to end, twice, in a fresh process as a user runs it: two simulated
SO-101 arms on pseudo-terminals (driven by LeRobot's own follower and leader), one fake camera,
the sign-in answered through BROWSER, and the backend, the Flight server and an aiortc browser
on loopback. The first run finds the hardware (the leader by its motion) and saves it; the
second asks nothing."""

import asyncio
import json
import os
import pathlib
import subprocess
import sys
import time

import cv2
import numpy as np
import pytest

import fake_camera
from peers.browser import BrowserPeer, colour_close
from peers.servo_sim import ServoSimProcess

pytestmark = pytest.mark.usefixtures("loopback_ice")

TESTS = pathlib.Path(__file__).parent
FRONT = "observation.images.cam_front"
SO_MOTORS = ["shoulder_pan", "shoulder_lift", "elbow_flex", "wrist_flex", "wrist_roll", "gripper"]
USER = "ann"
MOVED_TO = 2400  # where the user moves every joint of the leader


class Machine:
    """The user's machine: the arms, the files in the LeRobot home, the environment of a run."""

    def __init__(self, tmp_path, backend, flight_server):
        # The servos answer from processes of their own: this one is busy with the browser peer.
        self.follower = ServoSimProcess("feetech", range(1, 7))
        self.leader = ServoSimProcess("feetech", range(1, 7), positions={i: [2048, 2048, MOVED_TO] for i in range(1, 7)})
        self.home = tmp_path / "lerobot"
        self.setup_file = self.home / "velmora" / "setup.json"
        # LeRobot's calibration files (a device without an id reads "None.json"), matching the servos
        for kind, device, sim in (("robots", "so_follower", self.follower), ("teleoperators", "so_leader", self.leader)):
            folder = self.home / "calibration" / kind / device
            folder.mkdir(parents=True)
            (folder / "None.json").write_text(json.dumps(sim.calibration(SO_MOTORS)))
        browser = tmp_path / "browser"
        browser.write_text(f"#!/bin/sh\nexec '{sys.executable}' '{TESTS / 'peers' / 'signin_browser.py'}' \"$@\"\n")
        browser.chmod(0o755)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("HF_", "ORVANE_", "CORLAN_", "VELMORA_"))}
        self.env.update({
            "ORVANE_HTTP_SERVER": backend.url, "ORVANE_GRPC_SERVER": flight_server.location,
            "CORLAN_URL": "http://127.0.0.1:9", "VELMORA_INDEX_URL": "http://127.0.0.1:9",
            "HF_HOME": str(tmp_path / "hf"), "HF_LEROBOT_HOME": str(self.home),
            "BROWSER": str(browser), "SIGNIN_USER": USER, "SIGNIN_REPORT": str(tmp_path / "signin.json"),
            "VELMORA_TEST_PORTS": json.dumps([[self.leader.device, "LEADER-1"], [self.follower.device, "FOLLOWER-1"]]),
            "COLUMNS": "200", "TERM": "dumb"})
        self.tmp_path, self.runs = tmp_path, 0

    def close(self):
        self.follower.close()
        self.leader.close()

    def capture(self, loop_thread, backend, drive):
        """Runs `velmora capture` while `drive(browser, alive)` plays the browser; returns its output."""
        self.runs += 1
        backend.offers.pop(USER, None)  # the browser must answer this run's offer, not the last one's
        output = self.tmp_path / f"run{self.runs}.txt"
        with open(output, "w") as sink:
            process = subprocess.Popen([sys.executable, str(TESTS / "velmora_on_test_machine.py"), "capture"],
                                       env=self.env, stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.STDOUT)
        browser = loop_thread.run(asyncio.sleep(0, BrowserPeer(backend.url, USER)))

        def alive():
            if process.poll() is not None:
                raise AssertionError(f"velmora capture ended ({process.returncode}):\n{output.read_text()}")

        try:
            drive(browser, alive)
            process.wait(60)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            loop_thread.run(browser.close())
        assert process.returncode == 0, output.read_text()
        return output.read_text()


@pytest.fixture
def machine(tmp_path, backend, flight_server, sign_in_port):
    made = Machine(tmp_path, backend, flight_server)
    yield made
    made.close()


def wait(loop_thread, alive, awaitable, timeout=90):
    future = loop_thread.start(awaitable)
    deadline = time.monotonic() + timeout
    try:
        while not future.done():
            alive()
            if time.monotonic() > deadline:
                raise TimeoutError("the browser waited too long")
            time.sleep(0.05)
    finally:
        future.cancel()  # the browser's wait ends with the test's
    return future.result()


def episode(loop_thread, flight_server, browser, alive, frames=15):
    """Starts an episode, lets it record `frames` frames, and ends it."""
    uploaded = len(flight_server.uploads)
    loop_thread.call(lambda: browser.send(command="start", repoId="lab/ignored"))
    wait(loop_thread, alive, browser.wait_for(lambda: {"status": "recording", "episode": 1} in browser.statuses()))
    deadline = time.monotonic() + 30
    while len(flight_server.uploads) < uploaded + frames:
        alive()
        assert time.monotonic() < deadline, "frames did not arrive"
        time.sleep(0.05)
    loop_thread.call(lambda: browser.send(command="end_episode"))
    wait(loop_thread, alive, browser.wait_for(lambda: {"status": "waiting", "episode": 2} in browser.statuses()))
    assert {"status": "idle", "episode": 1, "completed": True} in browser.statuses()


def test_capture_twice(machine, loop_thread, backend, flight_server):
    def first_run(browser, alive):
        wait(loop_thread, alive, browser.connect(timeout=120))
        wait(loop_thread, alive, browser.wait_for(lambda: any(s.get("status") == "camera_selection"
                                                              for s in browser.statuses())))
        assert {"type": "camera_names", "names": [FRONT]} in browser.statuses()
        assert {"status": "camera_selection", "cameras": [FRONT], "selected": [FRONT]} in browser.statuses()
        loop_thread.call(lambda: browser.send(command="select_cameras", selected=[FRONT]))
        wait(loop_thread, alive, browser.wait_for(lambda: {"status": "waiting", "episode": 1} in browser.statuses()))
        episode(loop_thread, flight_server, browser, alive)
        wait(loop_thread, alive, browser.wait_for(lambda: any(browser.frames.values())))
        assert colour_close(next(f for f in browser.frames.values() if f)[-1], fake_camera.RGB)
        loop_thread.call(lambda: browser.send(command="end", datasetName="pick-v1"))

    first = machine.capture(loop_thread, backend, first_run)
    assert f"Detected leader: {machine.leader.device}" in first
    assert "Setup saved! Next time just run: velmora capture" in first
    setup = json.loads(machine.setup_file.read_text())
    assert setup == {
        "robot_type": "so101_follower", "teleop_type": "so101_leader",
        "leader": {"serial_number": "LEADER-1", "last_port": machine.leader.device, "motor_type": "feetech",
                   "motor_count": 6},
        "follower": {"serial_number": "FOLLOWER-1", "last_port": machine.follower.device, "motor_type": "feetech",
                     "motor_count": 6},
        "cameras": {"front": {"type": "opencv", "index_or_path": 0, "width": fake_camera.WIDTH,
                              "height": fake_camera.HEIGHT, "fps": fake_camera.FPS}},
        "selected_cameras": [FRONT]}
    first_rows = flight_server.rows()

    def second_run(browser, alive):
        wait(loop_thread, alive, browser.connect(timeout=120))
        wait(loop_thread, alive, browser.wait_for(lambda: {"status": "waiting", "episode": 1} in browser.statuses()))
        episode(loop_thread, flight_server, browser, alive)
        loop_thread.call(lambda: browser.send(command="end"))
        assert not [s for s in browser.statuses() if s.get("status") == "camera_selection"]

    second = machine.capture(loop_thread, backend, second_run)
    assert f"Using saved setup: robot={machine.follower.device}, teleop={machine.leader.device}" in second
    assert "Move the LEADER arm" not in second and "Scanning" not in second
    assert json.loads(machine.setup_file.read_text()) == setup

    # Both sessions, as the backend and the Flight server saw them.
    assert [body["userId"] for body in backend.bodies("/webrtc/offer")] == [USER, USER]
    assert backend.bodies("/sessions/episodes/end") == [{"userId": USER, "repoId": "teleoperation"}] * 2
    assert backend.bodies("/sessions/end") == [
        {"userId": USER, "repoId": "pick-v1", "robotType": "so_follower", "fps": 30},
        {"userId": USER, "repoId": "teleoperation", "robotType": "so_follower", "fps": 30}]
    rows = flight_server.rows()
    assert len(first_rows) >= 16 and len(rows) >= len(first_rows) + 16
    assert {row["user_id"] for row in rows} == {USER}
    ends = [row for row in rows if row["episode_end"]]
    assert [(row["robot_type"], row["fps"]) for row in ends] == [("so_follower", 30.0)] * 2
    moved_degrees = (MOVED_TO - 4095 / 2) * 360 / 4095
    for row in rows:
        assert len(row["state"]) == 6 and row["timestamp"] >= 0
        assert row["action"] == pytest.approx([moved_degrees] * 5 + [MOVED_TO / 4095 * 100])
    image = cv2.cvtColor(cv2.imdecode(np.frombuffer(rows[-1][FRONT], np.uint8), cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB)
    assert np.abs(image.astype(int) - fake_camera.RGB).mean() < 3
    # The follower was driven where the leader went, and let go at the end.
    for motor_id in range(1, 7):
        assert machine.follower.written(motor_id, 42)[-1] in (MOVED_TO - 1, MOVED_TO)
        assert machine.follower.written(motor_id, 40)[-1] == 0  # Torque_Enable
