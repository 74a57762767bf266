"""A robot and a teleoperator of test types, registered through LeRobot's own config registry,
so that LeRobot's factories build them and its processors run on their data.

The module is imported once, under this one name (LeRobot finds the device classes beside
their configs in the same top-level module).
"""

from dataclasses import dataclass, field

import numpy as np
from lerobot.cameras.opencv import OpenCVCameraConfig
from lerobot.robots import Robot, RobotConfig
from lerobot.teleoperators import Teleoperator, TeleoperatorConfig

MOTORS = ("shoulder", "elbow", "gripper")
# What each camera shows: camera name -> RGB colour.
COLOURS = {"front": (200, 30, 60), "side": (20, 40, 220), "top": (30, 180, 40)}

calls = []  # ("robot", "get_observation") ... in the order the devices were used


def camera(fps=30, width=64, height=48):
    return OpenCVCameraConfig(index_or_path=0, fps=fps, width=width, height=height)


class Calibrated:
    """The calibration members both devices need: always calibrated, nothing to configure."""

    @property
    def is_calibrated(self):
        return True

    def calibrate(self):
        pass

    def configure(self):
        pass


@RobotConfig.register_subclass("velmora_test_follower")
@dataclass
class FakeFollowerConfig(RobotConfig):
    cameras: dict = field(default_factory=lambda: {"front": camera(), "side": camera()})
    fail_after: int | None = None  # get_observation raises once it has answered this often
    fail_disconnect: bool = False


class FakeFollower(Calibrated, Robot):
    config_class = FakeFollowerConfig
    name = "velmora_test_follower"

    def __init__(self, config):
        super().__init__(config)
        self.config = config
        self.cameras = {name: None for name in config.cameras}
        self.connected = False
        self.reads = 0
        self.sent = []
        self.disconnects = 0

    @property
    def observation_features(self):
        features = {f"{m}.pos": float for m in MOTORS}
        features.update({name: (c.height, c.width, 3) for name, c in self.config.cameras.items()})
        return features

    @property
    def action_features(self):
        return {f"{m}.pos": float for m in MOTORS}

    @property
    def is_connected(self):
        return self.connected

    def connect(self, calibrate=True):
        calls.append(("robot", "connect"))
        self.connected = True

    def get_observation(self):
        calls.append(("robot", "get_observation"))
        if self.config.fail_after is not None and self.reads >= self.config.fail_after:
            raise RuntimeError("follower stopped answering")
        self.reads += 1
        obs = {f"{m}.pos": float(self.reads + i) for i, m in enumerate(MOTORS)}
        for name, c in self.config.cameras.items():
            obs[name] = np.full((c.height, c.width, 3), COLOURS.get(name, (90, 90, 90)), np.uint8)
        return obs

    def send_action(self, action):
        calls.append(("robot", "send_action"))
        self.sent.append(dict(action))
        return action

    def disconnect(self):
        calls.append(("robot", "disconnect"))
        self.disconnects += 1
        self.connected = False
        if self.config.fail_disconnect:
            raise OSError("follower port gone")


@TeleoperatorConfig.register_subclass("velmora_test_leader")
@dataclass
class FakeLeaderConfig(TeleoperatorConfig):
    fail_connect: bool = False
    fail_disconnect: bool = False


class FakeLeader(Calibrated, Teleoperator):
    config_class = FakeLeaderConfig
    name = "velmora_test_leader"

    def __init__(self, config):
        super().__init__(config)
        self.config = config
        self.connected = False
        self.reads = 0
        self.disconnects = 0

    @property
    def action_features(self):
        return {f"{m}.pos": float for m in MOTORS}

    @property
    def feedback_features(self):
        return {}

    @property
    def is_connected(self):
        return self.connected

    def connect(self, calibrate=True):
        calls.append(("teleop", "connect"))
        if self.config.fail_connect:
            raise ConnectionError("leader not found")
        self.connected = True

    def get_action(self):
        calls.append(("teleop", "get_action"))
        self.reads += 1
        return {f"{m}.pos": 100.0 * self.reads + i for i, m in enumerate(MOTORS)}

    def send_feedback(self, feedback):
        pass

    def disconnect(self):
        calls.append(("teleop", "disconnect"))
        self.disconnects += 1
        self.connected = False
        if self.config.fail_disconnect:
            raise OSError("leader port gone")
