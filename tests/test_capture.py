"""The capture flow with real LeRobot devices of test types and the real default processors."""

import asyncio
import concurrent.futures
import json
import logging
import threading
import time

import numpy as np
import pytest
from lerobot.processor import make_default_processors
from lerobot.robots import make_robot_from_config
from lerobot.teleoperators import make_teleoperator_from_config

import lerobot_devices
import velmora
from hardware import lerobot_home  # noqa: F401
from lerobot_devices import FakeFollowerConfig, FakeLeaderConfig, camera
from velmora import capture
from velmora.capture import TeleoperateConfig

FRONT, SIDE = "observation.images.cam_front", "observation.images.cam_side"


@pytest.fixture
def rig(tmp_path):
    """Connected test devices and LeRobot's default processors."""
    made = []

    class Rig:
        def __init__(self, **robot_fields):
            self.robot = make_robot_from_config(FakeFollowerConfig(calibration_dir=tmp_path, **robot_fields))
            self.teleop = make_teleoperator_from_config(FakeLeaderConfig(calibration_dir=tmp_path))
            made.extend((self.robot, self.teleop))
            self.tap, self.rap, self.rop = make_default_processors()
            self.robot.connect()
            self.teleop.connect()

        def loop(self, session, selected=(FRONT,), fps=200, duration=None):
            return capture.teleop_loop(teleop=self.teleop, robot=self.robot, fps=fps, teleop_action_processor=self.tap,
                                       robot_action_processor=self.rap, robot_observation_processor=self.rop,
                                       selected_cameras=list(selected), duration=duration, session=session)

        def session_flow(self, camera_names=(FRONT, SIDE), selected=None, duration=None):
            return capture.run_session(self.robot, self.teleop, self.tap, self.rap, self.rop, list(camera_names),
                                       selected, robot_cfg=self.robot.config, teleop_cfg=self.teleop.config,
                                       duration=duration, user_id="tess")

    yield Rig
    # Disconnected here, not whenever garbage collection lets LeRobot do it in some later test.
    for device in made:
        if device.is_connected:
            device.disconnect()


class ScriptedSession:
    """Stands in for OrvaneSession: commands come from a script, everything done is recorded."""

    def __init__(self, script=(), connected=True, connect_result=True, selection=None, episode_calls_succeed=True):
        self.script = list(script)
        self.is_connected = connected
        self.connect_result = connect_result
        self.selection = [] if selection is None else selection
        self.succeed = episode_calls_succeed
        self.frames, self.shown, self.statuses, self.closes, self.done = [], [], [], [], []
        self.episode_frame_count = 0

    def connect(self, timeout, blocking):
        self.done.append(("connect", timeout, blocking))
        if isinstance(self.connect_result, BaseException):
            raise self.connect_result
        return self.connect_result

    def wait_for_command(self, timeout, blocking):
        if not self.script:
            return None
        step = self.script.pop(0)
        if callable(step):
            return step(self)
        return step

    def update_frame(self, key, frame):
        self.shown.append(key)

    def log_frame(self, observation, action, episode_end=False):
        self.frames.append((observation, action, episode_end))
        self.episode_frame_count += 1

    def end_episode(self):
        self.done.append("end_episode")
        self.episode_frame_count = 0
        return self.succeed

    def reset_episode(self):
        self.done.append("reset_episode")
        self.episode_frame_count = 0
        return self.succeed

    def send_status(self, status, data=None):
        self.statuses.append((status, data))

    def get_camera_selection(self):
        return self.selection

    def close(self, export=True, blocking=True):
        self.closes.append((export, blocking))


def lost(session):
    session.is_connected = False
    return None


def timestamps(session):
    return [frame[0]["timestamp"] for frame in session.frames]


@pytest.mark.parametrize("transition, selected, expected_keys, state", [
    ({"joint": 1.5, "front": np.zeros((480, 640, 3), np.uint8), "grip": 2}, [FRONT], [FRONT, "state", "timestamp"], [1.5, 2.0]),
    ({"joint": 1.5, "front": np.zeros((480, 640, 3), np.uint8), "grip": 2}, [], ["state", "timestamp"], [1.5, 2.0]),
    ({"joint": 1.0, "timestamp": 99.0}, [FRONT], ["state", "timestamp"], [1.0]),
    ({"a": np.array(3.0), "b": np.array([1, 2]), "flag": True, "n": np.int16(4), "f": np.float32(0.5)}, [],
     ["state", "timestamp"], [3.0, 1.0, 2.0, 1.0, 4.0, 0.5]),
    ({"grey": np.zeros((4, 6), np.uint8), "text": "x", "none": None, "list": [1], "b": np.bool_(True)},
     ["observation.images.cam_grey"], ["observation.images.cam_grey", "state", "timestamp"], []),
], ids=["camera-selected", "no-selection", "own-timestamp", "arrays-and-scalars", "grey-image-and-skipped"])
def test_logged_observation(transition, selected, expected_keys, state):
    logged = capture.build_observation_for_logging(transition)
    logged["timestamp"] = 0.25
    logged = capture.filter_cameras(logged, selected)
    assert list(logged) == expected_keys and logged["timestamp"] == 0.25
    assert logged["state"].dtype == np.float32 and logged["state"].tolist() == state
    for key in expected_keys[:-2]:
        assert logged[key] is transition[key.removeprefix("observation.images.cam_")]  # no copy


def test_filter_cameras_keeps_plain_entries():
    assert capture.filter_cameras({"state": 1, FRONT: 2}, [SIDE]) == {"state": 1}


def test_capture_frame(rig):
    rig = rig()
    lerobot_devices.calls.clear()
    logged, raw, action = capture._capture_frame(rig.robot, rig.teleop, rig.rop, rig.tap, [SIDE], 0.5)
    assert lerobot_devices.calls == [("robot", "get_observation"), ("teleop", "get_action")]
    assert list(logged) == [SIDE, "state", "timestamp"] and logged["timestamp"] == 0.5
    assert logged["state"].tolist() == [1.0, 2.0, 3.0] and logged[SIDE] is raw["side"]
    assert action == {"shoulder.pos": 100.0, "elbow.pos": 101.0, "gripper.pos": 102.0}


class TestTeleopLoop:
    def test_without_session_duration_zero(self, rig):
        rig = rig()
        assert rig.loop(None, duration=0) == "duration"
        assert len(rig.robot.sent) == 1 and rig.robot.reads == 1  # no final frame

    def test_end_episode_writes_a_final_frame_the_robot_never_gets(self, rig, caplog):
        caplog.set_level(logging.INFO)
        rig = rig()
        session = ScriptedSession([None, "start", "select_cameras", None, "end_episode"])
        assert rig.loop(session) == "end_episode"
        assert [episode_end for _, _, episode_end in session.frames] == [False] * 4 + [True]
        assert len(rig.robot.sent) == 4 and rig.teleop.reads == 5
        final_action = session.frames[-1][1]
        assert final_action == [500.0, 501.0, 502.0] and all(sent["shoulder.pos"] != 500.0 for sent in rig.robot.sent)
        assert set(session.shown) == {FRONT} and len(session.shown) == 4  # selected cameras only
        assert list(session.frames[0][0]) == [FRONT, "state", "timestamp"]
        assert session.done == ["end_episode"] and "Episode ended." in caplog.messages

    @pytest.mark.parametrize("script, message", [
        ([None, "end"], "Stop recording requested"),
        ([None, lambda s: lost(s) or "end_episode"], "Browser disconnected"),
    ])
    def test_end_and_lost_browser(self, rig, caplog, script, message):
        caplog.set_level(logging.INFO)
        rig = rig()
        session = ScriptedSession(script)
        assert rig.loop(session) == "end"
        assert message in caplog.messages
        assert [frame[2] for frame in session.frames] == [False] and session.done == []

    def test_retry_restarts_the_clock(self, rig, caplog):
        caplog.set_level(logging.INFO)
        rig = rig()
        session = ScriptedSession([None] * 6 + ["retry_episode", None, "end_episode"])
        assert rig.loop(session, fps=100) == "end_episode"
        before, after = timestamps(session)[:6], timestamps(session)[6:]
        assert before[-1] >= 0.04 and all(t < before[-1] for t in after)
        assert session.done == ["reset_episode", "end_episode"]
        assert ("recording", {"retried": True}) in session.statuses
        assert "Episode reset. Recording restarted." in caplog.messages

    def test_duration_with_session(self, rig, monkeypatch):
        waits, real_wait = [], capture.busy_wait
        monkeypatch.setattr(capture, "busy_wait", lambda seconds: waits.append(seconds) or real_wait(seconds))
        rig = rig()
        session = ScriptedSession()
        assert rig.loop(session, fps=100, duration=0.05) == "duration"
        assert session.frames[-1][2] is True and session.done == ["end_episode"]
        assert session.frames[-1][0]["timestamp"] >= 0.05
        # Each frame waits out what is left of its 10 ms, then one more frame ends the episode.
        assert len(waits) == len(session.frames) - 1 and all(wait <= 0.01 for wait in waits)

    def test_failed_backend_calls_are_logged(self, rig, caplog):
        rig = rig()
        session = ScriptedSession([None, "retry_episode", None, "end_episode"], episode_calls_succeed=False)
        assert rig.loop(session) == "end_episode"
        warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
        assert len(warnings) == 2
        assert warnings[0].startswith("Resetting the episode on the backend failed")
        assert warnings[1].startswith("Ending the episode on the backend failed")


class TestWaitForCommand:
    @pytest.mark.parametrize("script, result, previews", [
        (["end_episode", None, "start"], "start", 2),
        ([None, "end"], "end", 1),
        ([None, lost], "end", 1),
    ])
    def test_waits_with_preview(self, rig, script, result, previews):
        rig = rig()
        session = ScriptedSession(script)
        assert capture._wait_for_command(session, rig.robot, rig.rop, {"start"}) == result
        assert session.shown == [FRONT, SIDE] * previews  # every camera, selected or not
        assert rig.teleop.reads == 0 and rig.robot.sent == [] and session.frames == []


def test_preview_shows_only_arrays_of_three_dimensions(rig):
    rig = rig()

    def processor(obs):
        transition = dict(rig.rop(obs))
        transition.update({"grey": np.zeros((4, 6), np.uint8), "vector": np.zeros(3), "scalar": np.float32(1),
                           "stack": np.zeros((2, 4, 6, 3), np.uint8), "nested": [[[0, 0, 0]]],
                           "one_channel": np.zeros((4, 6, 1), np.uint8)})
        return transition

    session = ScriptedSession()
    capture._stream_preview_frames(rig.robot, processor, session)
    assert session.shown == [FRONT, SIDE, "observation.images.cam_one_channel"]
    assert rig.robot.sent == [] and rig.teleop.reads == 0 and session.frames == []


def statuses_of(session):
    return [(status, data) for status, data in session.statuses]


class TestSessionFlow:
    @pytest.fixture
    def scripted(self, monkeypatch):
        made = []

        def install(**kwargs):
            def factory(**session_kwargs):
                session = ScriptedSession(**kwargs)
                session.kwargs = session_kwargs
                made.append(session)
                return session

            monkeypatch.setattr(velmora.session, "OrvaneSession", factory)
            return made

        return install

    def test_two_episodes_then_end(self, rig, scripted, caplog):
        caplog.set_level(logging.INFO)
        made = scripted(script=["start", None, "end_episode", "start", "end_episode", "end"])
        rig = rig()
        assert rig.session_flow(selected=[FRONT]) == [FRONT]
        session = made[0]
        assert session.kwargs == {"camera_names": [FRONT, SIDE], "repo_id": "teleoperation",
                                  "robot_type": "velmora_test_follower", "fps": 30, "user_id": "tess"}
        assert session.done[0] == ("connect", 600.0, True)
        assert statuses_of(session) == [
            ("waiting", {"episode": 1}), ("recording", {"episode": 1}), ("idle", {"episode": 1, "completed": True}),
            ("waiting", {"episode": 2}), ("recording", {"episode": 2}), ("idle", {"episode": 2, "completed": True}),
            ("waiting", {"episode": 3}),
        ]
        assert session.closes == [(True, True)]
        assert "Browser connected" in caplog.messages and "Using camera FPS: 30" in caplog.messages

    def test_frame_rate_from_the_slowest_camera(self, rig, scripted, caplog):
        made = scripted(script=["end"])
        rig = rig(cameras={"a": camera(30), "b": camera(15), "c": camera(30)})
        rig.session_flow(camera_names=[], selected=None)
        assert made[0].kwargs["fps"] == 15
        assert "Cameras have different FPS values: [30, 15, 30]. Using minimum (15) to avoid dropping frames." in \
            caplog.messages

    def test_no_camera_frame_rate_is_an_error_before_any_session(self, rig, scripted):
        made = scripted()
        rig = rig(cameras={})
        with pytest.raises(ValueError, match="No camera with a frame rate"):
            rig.session_flow(camera_names=[])
        assert made == []

    def test_connection_timeout(self, rig, scripted, caplog):
        made = scripted(connect_result=False)
        assert rig().session_flow() is None
        assert made[0].closes == [(True, True)] and made[0].statuses == []
        assert "Connection timeout" in caplog.messages

    def test_camera_selection_saved_into_the_setup(self, rig, scripted, lerobot_home):
        from velmora import ports

        arm = ports.PortRoleConfig(serial_number="SN1", last_port="/dev/ttyACM0", motor_type="feetech")
        ports.save_capture_setup(ports.CaptureSetup(robot_type="so101_follower", teleop_type="so101_leader",
                                                    leader=arm, follower=arm))
        made = scripted(script=["select_cameras", "end"], selection=[SIDE])
        assert rig().session_flow() == [SIDE]
        assert made[0].statuses[0] == ("camera_selection", {"cameras": [FRONT, SIDE], "selected": [FRONT, SIDE]})
        assert ports.load_capture_setup().selected_cameras == [SIDE]

    @pytest.mark.parametrize("bad", [None, "observation.images.cam_front", {"a": 1}, [1, 2]])
    def test_bad_selection_is_asked_again(self, rig, scripted, lerobot_home, bad):
        def select(value):
            return lambda session: setattr(session, "selection", value) or "select_cameras"

        made = scripted(script=[select(bad), select([FRONT]), "end"])
        assert rig().session_flow() == [FRONT]
        assert [status for status, _ in made[0].statuses].count("camera_selection") == 2

    def test_end_during_camera_selection(self, rig, scripted, lerobot_home):
        made = scripted(script=[None, "end"])
        assert rig().session_flow() is None
        assert made[0].closes == [(True, True)] and len(made[0].statuses) == 1

    def test_no_camera_keys_means_no_selection(self, rig, scripted):
        made = scripted(script=["end"])
        assert rig().session_flow(camera_names=[]) == []
        assert made[0].statuses == [("waiting", {"episode": 1})]

    def test_end_during_an_episode_writes_the_final_frame(self, rig, scripted):
        def retry_late(session):
            time.sleep(2.0)  # two seconds of recording are discarded by the retry
            return "retry_episode"

        made = scripted(script=["start"] + [None] * 4 + [retry_late, None, None, "end"])
        assert rig().session_flow(selected=[FRONT]) == [FRONT]
        session = made[0]
        final = session.frames[-1]
        assert final[2] is True and session.done[-1] == "end_episode"
        retried = session.frames[-2][0]["timestamp"]  # the last frame after the retry, on the retry's clock
        # The same clock, not the start's (on which any frame after the retry is past 2 s).
        assert retried < 1.5 and retried < final[0]["timestamp"] < retried + 1.5
        assert session.closes == [(True, True)]

    def test_a_loop_on_another_thread_leaves_the_run_clock_alone(self, rig, scripted):
        rig = rig()

        def loop_elsewhere(session):
            other = threading.Thread(target=rig.loop, args=(ScriptedSession(),), kwargs={"duration": 0})
            other.start()
            other.join()

        made = scripted(script=["start"] + [None] * 4 + [loop_elsewhere, "end"])
        assert rig.session_flow(selected=[FRONT]) == [FRONT]
        *_, last, final = made[0].frames
        assert final[2] is True and final[0]["timestamp"] > last[0]["timestamp"]  # the run's clock, not the other's

    @pytest.mark.parametrize("where, error", [
        ("connect", TimeoutError()),
        ("connect", RuntimeError("Failed to send offer: 500")),
        ("selection", OSError("setup file unreadable")),
        ("selection", KeyboardInterrupt()),
    ], ids=["connect-times-out", "connect-refused", "error-in-selection", "ctrl-c-in-selection"])
    def test_failure_before_the_episodes_passes_on_with_the_session_unclosed(self, rig, scripted, lerobot_home,
                                                                            where, error):
        def fail(session):
            raise error

        made = scripted(connect_result=error if where == "connect" else True, script=[None, fail])
        with pytest.raises(type(error)) as raised:
            rig().session_flow()
        assert raised.value is error
        session = made[0]
        assert session.closes == [] and session.frames == []
        if where == "selection":
            assert [status for status, _ in session.statuses] == ["camera_selection"]
        else:
            assert session.statuses == []

    def test_end_at_the_start_of_an_episode(self, rig, scripted):
        made = scripted(script=["start", "end"])
        rig().session_flow(selected=[FRONT])
        assert made[0].frames == [] and "end_episode" not in made[0].done and made[0].closes == [(True, True)]

    def test_error_during_an_episode(self, rig, scripted, caplog):
        made = scripted(script=["start"])
        assert rig(fail_after=3).session_flow(selected=[FRONT]) == [FRONT]
        errors = [r for r in caplog.records if r.levelno == logging.ERROR]
        assert [r.getMessage() for r in errors] == ["Session error"] and "follower stopped answering" in caplog.text
        assert errors[0].exc_info is not None
        assert made[0].closes == [(False, True)]

    @pytest.mark.parametrize("phase", [["start", None], []], ids=["recording", "waiting"])
    @pytest.mark.parametrize("exit_", [SystemExit, GeneratorExit, KeyboardInterrupt])
    def test_every_exit_from_the_episodes_closes_without_export(self, rig, scripted, caplog, exit_, phase):
        caplog.set_level(logging.INFO)

        def leave(session):
            raise exit_()

        made = scripted(script=phase + [leave])
        with pytest.raises(exit_):
            rig().session_flow(selected=[FRONT])
        assert made[0].closes == [(False, True)]
        assert ("KeyboardInterrupt - exiting without export" in caplog.messages) == (exit_ is KeyboardInterrupt)

    @pytest.mark.parametrize("command", [{"x": 1}, ["start"], ["end"], 7, True])
    def test_a_command_that_is_no_text_is_unknown_in_every_phase(self, rig, scripted, lerobot_home, command):
        # Straight from a session that does not filter them, in selection, waiting and recording.
        made = scripted(script=[command, "select_cameras", command, "start", None, command, None, "end_episode",
                                command, "end"], selection=[FRONT])
        assert rig().session_flow() == [FRONT]
        session = made[0]
        assert [status for status, data in session.statuses] == [
            "camera_selection", "waiting", "recording", "idle", "waiting"]
        assert session.done.count("end_episode") == 1 and session.closes == [(True, True)]
        assert len(session.frames) == 4  # three frames and the final one

    def test_configuration_record(self, monkeypatch):
        first = TeleoperateConfig(teleop=None, robot=None)
        second = TeleoperateConfig(None, None)
        first.selected_cameras.append(FRONT)
        assert second.selected_cameras == [] and first != second
        assert (first.teleop_time_s, first.use_webrtc, first.repo_id) == (None, True, "teleoperation")
        assert first.webrtc_server_url == velmora.config.ORVANE_HTTP_SERVER


class TestTeleoperate:
    @pytest.fixture
    def entry(self, monkeypatch, tmp_path):
        seen = {}

        def run_session(*args, **kwargs):
            seen["args"], seen["kwargs"] = args, kwargs
            if "raise" in seen:
                raise seen["raise"]
            return None

        monkeypatch.setattr(capture, "run_session", run_session)
        monkeypatch.setattr(capture, "init_logging", lambda: seen.setdefault("init_logging", True))
        lerobot_devices.calls.clear()

        def run(raise_=None, **leader_fields):
            if raise_ is not None:
                seen["raise"] = raise_
            cfg = TeleoperateConfig(teleop=FakeLeaderConfig(calibration_dir=tmp_path, **leader_fields),
                                    robot=FakeFollowerConfig(calibration_dir=tmp_path), teleop_time_s=30,
                                    selected_cameras=[FRONT])
            capture.teleoperate(cfg)
            return seen

        return run

    def test_devices_connected_and_disconnected_in_order(self, entry):
        seen = entry()
        assert seen["init_logging"] and lerobot_devices.calls == [
            ("teleop", "connect"), ("robot", "connect"), ("teleop", "disconnect"), ("robot", "disconnect")]
        assert seen["args"][5:] == ([FRONT, SIDE], [FRONT])
        assert seen["kwargs"]["duration"] == 30 and seen["kwargs"]["robot_cfg"].type == "velmora_test_follower"

    def test_interrupt_shuts_down_quietly(self, entry, caplog):
        caplog.set_level(logging.INFO)
        entry(raise_=KeyboardInterrupt())
        assert "Shutting down..." in caplog.messages and lerobot_devices.calls[-1] == ("robot", "disconnect")

    def test_errors_pass_on_after_disconnecting(self, entry):
        with pytest.raises(RuntimeError, match="no browser"):
            entry(raise_=RuntimeError("no browser"))
        assert lerobot_devices.calls[-2:] == [("teleop", "disconnect"), ("robot", "disconnect")]

    def test_robot_disconnected_when_the_leader_fails_to(self, entry):
        with pytest.raises(OSError, match="leader port gone"):
            entry(fail_disconnect=True)
        assert lerobot_devices.calls[-1] == ("robot", "disconnect")

    def test_failed_connect_disconnects_nothing(self, entry):
        with pytest.raises(ConnectionError):
            entry(fail_connect=True)
        assert lerobot_devices.calls == [("teleop", "connect")]


def beside_the_browser(flow, driving, hang_up, timeout=180):
    """Runs the blocking `flow` on a thread of its own while `driving` (a future) plays the browser,
    then `hang_up()`s the browser and returns the flow's result (or raises its error). A browser side
    that fails ends the wait at once with its error, and a flow still running after `timeout` seconds
    fails with a time-out: neither holds the test run. A flow left waiting on the browser gets a
    while to end once the browser has gone, so that it does not run on into later tests."""
    flowing = concurrent.futures.Future()

    def run():
        try:
            flowing.set_result(flow())
        except BaseException as e:
            flowing.set_exception(e)

    threading.Thread(target=run, daemon=True).start()
    concurrent.futures.wait([flowing, driving], timeout, return_when=concurrent.futures.FIRST_EXCEPTION)
    if not flowing.done():
        hang_up()
        concurrent.futures.wait([flowing], 10)
        if driving.done() and driving.exception() is not None:
            raise driving.exception()
        raise TimeoutError(f"the session flow did not end within {timeout} s")
    try:
        driving.result(40)
    except Exception:
        flowing.result()  # the flow's own error says more than the browser's wait for it
        raise
    finally:
        hang_up()
    return flowing.result()


@pytest.mark.usefixtures("loopback_ice")
def test_whole_session_with_the_real_peers(rig, backend, flight_server, loop_thread, monkeypatch):
    from peers.browser import BrowserPeer

    monkeypatch.setattr(velmora.config, "ORVANE_HTTP_SERVER", backend.url)
    monkeypatch.setattr(velmora.config, "ORVANE_GRPC_SERVER", flight_server.location)
    browser = loop_thread.run(asyncio.sleep(0, BrowserPeer(backend.url, "tess")))

    async def drive():
        """The browser application: select, start, retry, end the episode, then end the session."""
        await browser.connect()

        async def status(expected):
            await browser.wait_for(lambda: any(json.loads(m).get("status") == expected[0] and
                                               json.loads(m).get("episode") == expected[1] for m in browser.messages))

        await browser.wait_for(lambda: any('"camera_selection"' in m for m in browser.messages))
        browser.send(command="select_cameras", selected=[FRONT])
        await status(("waiting", 1))
        browser.send(command="start", repoId="ignored/repo")
        await browser.wait_for(lambda: len(flight_server.uploads) >= 5)
        browser.send(command="retry_episode")
        await browser.wait_for(lambda: any('"retried": true' in m for m in browser.messages))
        shown = len(browser.frames.get("0", []))
        await browser.wait_for(lambda: len(flight_server.uploads) >= 10 and len(browser.frames.get("0", [])) > 0)
        browser.send(command="end_episode")
        await status(("waiting", 2))
        browser.send(command="end", datasetName="pick-v3")
        return shown

    selection = beside_the_browser(rig().session_flow, loop_thread.start(drive()),
                                   hang_up=lambda: loop_thread.run(browser.close()))

    assert selection == [FRONT]
    rows = flight_server.rows()
    assert {row["user_id"] for row in rows} == {"tess"} and all(FRONT in row and SIDE not in row for row in rows)
    assert [row["robot_type"] for row in rows if row["episode_end"]] == ["velmora_test_follower"]
    assert backend.bodies("/sessions/episodes/reset") == [{"userId": "tess"}]
    assert backend.bodies("/sessions/episodes/end") == [{"userId": "tess", "repoId": "teleoperation"}]
    assert [body["repoId"] for body in backend.bodies("/sessions/end")] == ["pick-v3"]
    statuses = [json.loads(m) for m in browser.messages]
    assert {"status": "recording", "episode": 1} in statuses and {"status": "idle", "episode": 1, "completed": True} in statuses


HOSTILE_COMMANDS = [{"x": 1}, ["start"], ["end"], 7, True]


@pytest.mark.usefixtures("loopback_ice")
@pytest.mark.parametrize("command", HOSTILE_COMMANDS, ids=json.dumps)
def test_a_command_that_is_no_text_ends_nothing(rig, backend, flight_server, loop_thread, monkeypatch, caplog,
                                                lerobot_home, command):
    """The browser sends it while the cameras are selected, during an episode and while waiting
    after one: each time the session goes on, and its end still asks for the export."""
    from peers.browser import BrowserPeer

    monkeypatch.setattr(velmora.config, "ORVANE_HTTP_SERVER", backend.url)
    monkeypatch.setattr(velmora.config, "ORVANE_GRPC_SERVER", flight_server.location)
    browser = loop_thread.run(asyncio.sleep(0, BrowserPeer(backend.url, "tess")))

    async def drive():
        await browser.connect()

        def status(name, episode=None):
            return lambda: any(s.get("status") == name and s.get("episode") == episode for s in browser.statuses())

        await browser.wait_for(status("camera_selection"))
        browser.send(command=command)
        browser.send(command="select_cameras", selected=[FRONT])
        await browser.wait_for(status("waiting", 1))
        browser.send(command=command)
        browser.send(command="start")
        await browser.wait_for(lambda: len(flight_server.uploads) >= 3)
        browser.send(command=command)
        recorded = len(flight_server.uploads)
        await browser.wait_for(lambda: len(flight_server.uploads) >= recorded + 3)  # still recording
        browser.send(command="end_episode")
        await browser.wait_for(status("waiting", 2))
        browser.send(command=command)
        browser.send(command="end", datasetName="hostile")

    assert beside_the_browser(rig().session_flow, loop_thread.start(drive()),
                              hang_up=lambda: loop_thread.run(browser.close())) == [FRONT]

    assert "Session error" not in caplog.messages
    invalid = [m for m in caplog.messages if m.startswith("Invalid control message: ")]
    assert invalid == [f"Invalid control message: {json.dumps({'command': command})}"] * 4
    assert backend.bodies("/sessions/episodes/end") == [{"userId": "tess", "repoId": "teleoperation"}]
    assert [body["repoId"] for body in backend.bodies("/sessions/end")] == ["hostile"]


@pytest.mark.usefixtures("loopback_ice")
def test_system_exit_during_an_episode_closes_the_session(rig, backend, flight_server, loop_thread, monkeypatch):
    """A signal handler calling sys.exit() while recording: uploads drained, the browser's
    connection closed, no export; the exit goes on."""
    from peers.browser import BrowserPeer

    monkeypatch.setattr(velmora.config, "ORVANE_HTTP_SERVER", backend.url)
    monkeypatch.setattr(velmora.config, "ORVANE_GRPC_SERVER", flight_server.location)
    browser = loop_thread.run(asyncio.sleep(0, BrowserPeer(backend.url, "tess")))
    devices = rig()
    logged = []
    log_frame = velmora.session.OrvaneSession.log_frame

    def counting(self, *args, **kwargs):
        logged.append(args)
        return log_frame(self, *args, **kwargs)

    monkeypatch.setattr(velmora.session.OrvaneSession, "log_frame", counting)
    get_observation = devices.robot.get_observation

    def observe():
        if len(logged) >= 5:
            raise SystemExit(3)
        return get_observation()

    monkeypatch.setattr(devices.robot, "get_observation", observe)

    async def drive():
        await browser.connect()
        await browser.wait_for(lambda: any(s.get("status") == "waiting" and s.get("episode") == 1
                                           for s in browser.statuses()))
        browser.send(command="start")
        await browser.wait_for(lambda: browser.pc.connectionState in ("closed", "failed"), timeout=30)

    with pytest.raises(SystemExit) as exited:
        beside_the_browser(lambda: devices.session_flow(selected=[FRONT]), loop_thread.start(drive()),
                           hang_up=lambda: loop_thread.run(browser.close()))
    assert exited.value.code == 3
    assert len(flight_server.uploads) == len(logged) == 5
    assert backend.bodies("/sessions/end") == []
