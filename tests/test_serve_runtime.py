"""Serve mode (velmora.serve_runtime): devices connected and the user signed in once, then one
session after another until the keyboard interrupts; LeRobot devices of test types."""

import logging

import pytest

import lerobot_devices
import velmora.config
from lerobot_devices import FakeFollowerConfig, FakeLeaderConfig
from velmora import serve_runtime

FRONT, SIDE = "observation.images.cam_front", "observation.images.cam_side"
RULE = "=" * 60
CONNECTED = [("teleop", "connect"), ("robot", "connect")]
DISCONNECTED = [("teleop", "disconnect"), ("robot", "disconnect")]


class Serve:
    """run_hosted_serve with the test devices, a recorded sign-in and scripted sessions: each entry
    of the script is what one session returns, or an exception it raises."""

    def __init__(self, monkeypatch, tmp_path):
        self.tmp_path, self.user = tmp_path, "zoe"
        self.sessions, self.sign_ins, self.logging_set_up = [], [], 0
        monkeypatch.setattr(serve_runtime, "init_logging", self._init_logging)  # it would drop caplog's handler
        monkeypatch.setattr(serve_runtime, "authenticate_with_browser", self._sign_in)
        monkeypatch.setattr(serve_runtime, "run_session", self._session)
        monkeypatch.setattr(velmora.config, "ORVANE_HTTP_SERVER", "http://backend.test")
        monkeypatch.setattr(velmora.config, "ORVANE_GRPC_SERVER", "grpc://flight.test:50051")
        monkeypatch.setattr(velmora.config, "CORLAN_URL", "http://front.test")
        # The devices are kept here: LeRobot disconnects a connected device that is garbage-collected.
        self.devices = []
        for factory in ("make_robot_from_config", "make_teleoperator_from_config"):
            monkeypatch.setattr(serve_runtime, factory, self._keeping(getattr(serve_runtime, factory)))
        lerobot_devices.calls.clear()

    def _keeping(self, factory):
        def make(config):
            self.devices.append(factory(config))
            return self.devices[-1]
        return make

    def _init_logging(self):
        self.logging_set_up += 1

    def _sign_in(self, **kwargs):
        self.sign_ins.append(kwargs)
        if isinstance(self.user, BaseException):
            raise self.user
        return self.user

    def _session(self, *args, **kwargs):
        self.sessions.append((args, kwargs))
        outcome = self.script.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    def __call__(self, script, selected=None, **leader_fields):
        self.script = list(script)
        self.robot_cfg = FakeFollowerConfig(calibration_dir=self.tmp_path)
        self.teleop_cfg = FakeLeaderConfig(calibration_dir=self.tmp_path, **leader_fields)
        return serve_runtime.run_hosted_serve(self.robot_cfg, self.teleop_cfg, selected)

    @property
    def selections(self):
        return [args[6] for args, _ in self.sessions]


@pytest.fixture
def serve(monkeypatch, tmp_path):
    return Serve(monkeypatch, tmp_path)


def logged(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "root"]


@pytest.mark.parametrize("selected", [None, [SIDE]])
def test_sessions_until_interrupted(serve, caplog, selected):
    caplog.set_level(logging.INFO)
    assert serve([[FRONT], None, KeyboardInterrupt()], selected=selected) is None

    assert serve.logging_set_up == 1
    assert serve.sign_ins == [{"frontend_url": "http://front.test", "callback_port": 8765}]
    # the selection a session used goes to the next; none after a session that ended early
    assert serve.selections == [selected, [FRONT], None]
    first_args = serve.sessions[0][0]
    robot, teleop = first_args[:2]
    assert (type(robot).__name__, type(teleop).__name__) == ("FakeFollower", "FakeLeader")
    assert first_args[5] == [FRONT, SIDE] and all(callable(p) for p in first_args[2:5])
    for args, kwargs in serve.sessions:
        assert len(args) == 7 and args[:6] == first_args[:6]  # the same devices and processors throughout
        assert kwargs == {"robot_cfg": serve.robot_cfg, "teleop_cfg": serve.teleop_cfg, "user_id": "zoe"}
    assert lerobot_devices.calls == CONNECTED + DISCONNECTED
    waiting = "Waiting for browser connection via http://backend.test"
    ended = "Session ended. Waiting for next browser connection..."
    assert logged(caplog) == [
        f"\n{RULE}\n  velmora serve\n  HTTP  : http://backend.test\n  Flight: grpc://flight.test:50051\n{RULE}",
        waiting, ended, waiting, ended, waiting, "Shutting down..."]


def test_an_error_a_session_does_not_handle_ends_serve_mode(serve, caplog):
    caplog.set_level(logging.INFO)
    with pytest.raises(TimeoutError, match="no browser"):
        serve([[FRONT], TimeoutError("no browser")])
    assert len(serve.sessions) == 2
    assert lerobot_devices.calls == CONNECTED + DISCONNECTED
    assert "Shutting down..." not in logged(caplog)


@pytest.mark.parametrize("script, raised", [
    ([KeyboardInterrupt()], OSError),  # the disconnect's own error
    ([RuntimeError("offer refused")], RuntimeError),  # the first error wins
])
def test_failed_teleoperator_disconnect_still_disconnects_the_robot(serve, script, raised):
    with pytest.raises(raised):
        serve(script, fail_disconnect=True)
    assert lerobot_devices.calls == CONNECTED + DISCONNECTED


@pytest.mark.parametrize("user, leader_fields, calls", [
    (OSError("callback port in use"), {}, CONNECTED),
    (KeyboardInterrupt(), {}, CONNECTED),
    ("zoe", {"fail_connect": True}, [("teleop", "connect")]),
])
def test_failures_before_the_sessions_disconnect_nothing(serve, caplog, user, leader_fields, calls):
    caplog.set_level(logging.INFO)
    serve.user = user
    with pytest.raises((OSError, KeyboardInterrupt)):
        serve([], **leader_fields)
    assert serve.sessions == [] and lerobot_devices.calls == calls
    assert "Shutting down..." not in logged(caplog)


def test_robot_without_cameras(serve, monkeypatch):
    make_robot = serve_runtime.make_robot_from_config

    def without_cameras(config):
        robot = make_robot(config)
        del robot.cameras
        return robot

    monkeypatch.setattr(serve_runtime, "make_robot_from_config", without_cameras)
    serve([KeyboardInterrupt()])
    assert serve.sessions[0][0][5] == []
