"""The velmora command (velmora.cli): the application and its callback, the commands, and the
capture configuration, from the saved setup or from discovery."""

import dataclasses
import functools
import inspect
import importlib.metadata
import json
import os
import pathlib
import re
import subprocess
import sys
import time
import typing
import urllib.parse

import cv2
import pytest
import requests
import typer
from typer.testing import CliRunner

import velmora.cli as cli
import velmora.ports as ports
from conftest import run_python
from fake_camera import FakeCamera
from hardware import lerobot_home, narrow_baudrates, plugged, printed, servos, usb_port  # noqa: F401
from peers.dripping import DrippingPeer, json_answer
from peers.package_index import PackageIndex

VELMORA = pathlib.Path(sys.executable).with_name("velmora")
NO_INDEX = "http://127.0.0.1:9"  # nothing listens there: the update check fails at once
INSTALLED = importlib.metadata.version("velmora")
FRONT = "observation.images.cam_front"
CAMERAS = {"front": {"type": "opencv", "index_or_path": 0, "width": 64, "height": 48, "fps": 30}}
COMMANDS = [
    ("capture", "Capture robot teleoperation data."),
    ("list-ports", "List available serial ports and scan for connected motors."),
    ("list-cameras", "List available cameras."),
    ("configure", "Configure and save port for a robot ID."),
    ("show-config", "Show saved port configurations."),
    ("reset", "Reset saved configuration (setup.json)."),
    ("serve", "Start always-on serve mode using hosted Velmora backend."),
]


def velmora(*args, home, index=NO_INDEX, module=False):
    """Runs the installed command (or `python -m velmora.cli`) in a fresh process."""
    env = dict(os.environ, COLUMNS="200", TERM="dumb", VELMORA_INDEX_URL=index, HF_LEROBOT_HOME=str(home))
    command = [sys.executable, "-m", "velmora.cli"] if module else [str(VELMORA)]
    return subprocess.run([*command, *args], env=env, capture_output=True, text=True, timeout=120)


@pytest.fixture
def index():
    served = PackageIndex(INSTALLED)
    yield served
    served.close()


@pytest.fixture
def out(printed, monkeypatch):
    """Everything the command line and the discovery modules print."""
    monkeypatch.setattr(cli, "console", printed.console)
    return printed


@pytest.fixture
def invoke(monkeypatch):
    """Runs the application in this process. pytest owns the root logger here, so the callback's
    logging set-up is left out (it is tested in fresh processes)."""
    monkeypatch.setattr(cli, "setup_logging", lambda debug=False: None)
    monkeypatch.setenv("VELMORA_INDEX_URL", NO_INDEX)
    runner = CliRunner()
    return lambda *args: runner.invoke(cli.app, list(args))


class TestApplication:
    @pytest.mark.parametrize("module", [False, True], ids=["console script", "python -m"])
    def test_help_lists_the_commands_and_runs_no_callback(self, tmp_path, index, module):
        done = velmora("--help", home=tmp_path, index=index.url, module=module)
        assert done.returncode == 0, done.stderr
        assert "Usage: velmora [OPTIONS] COMMAND [ARGS]..." in done.stdout
        assert "Velmora CLI - Robot teleoperation and data collection" in done.stdout
        rows = re.findall(r"│ (\S+) +(.+?) *│", done.stdout)
        assert [row for row in rows if row[0] in dict(COMMANDS)] == COMMANDS
        assert "--debug" not in done.stdout and "completion" not in done.stdout
        assert index.paths == []  # the application's help comes before the callback

    def test_import_and_help_load_no_hardware_modules(self):
        done = run_python("""
            import sys
            import velmora.cli
            sys.argv = ["velmora", "--help"]
            try:
                velmora.cli.main()
            except SystemExit as end:
                print(end.code)
            heavy = ("lerobot", "velmora.capture", "velmora.serve_runtime", "velmora.ports", "velmora.cameras",
                     "velmora.robots", "serial")
            print([name for name in heavy if name in sys.modules])
        """)
        assert done.stdout.splitlines()[-2:] == ["0", "[]"]

    def test_command_help_comes_after_the_callback_and_its_update_notice(self, tmp_path, index):
        index.version = "99.0"
        done = velmora("capture", "--help", home=tmp_path, index=index.url)
        assert done.returncode == 0, done.stderr
        assert index.paths == ["/pypi/velmora/json"]
        lines = [line.strip("│ ") for line in done.stdout.splitlines()]
        assert "✨ Update available! ✨" in done.stdout
        assert lines.index("uv pip install -U velmora") < lines.index("Usage: velmora capture [OPTIONS]")
        assert "Example:" in lines and "uv run velmora capture" in lines

    @pytest.mark.parametrize("flags, expected, hidden", [
        ([], ["INFO WARNING %(levelname)s: %(message)s", "INFO: shown"], ["from lerobot", "detail"]),
        (["--debug"], ["DEBUG NOTSET %(levelname)s [%(name)s]: %(message)s", "INFO [root]: shown",
                       "INFO [lerobot.motors]: from lerobot", "DEBUG [root]: detail"], []),
    ], ids=["default", "debug"])
    def test_logging_setup(self, tmp_path, flags, expected, hidden):
        done = run_python(f"""
            import logging, sys
            import velmora.cli, velmora.ports

            def show():
                root = logging.getLogger()
                levels = [logging.getLevelName(logger.level) for logger in (root, logging.getLogger("lerobot"))]
                print(*levels, root.handlers[0].formatter._fmt, file=sys.stderr)
                logging.info("shown")
                logging.getLogger("lerobot.motors").info("from lerobot")
                logging.debug("detail")

            velmora.ports.show_saved_configs = show
            sys.argv = ["velmora", *{flags!r}, "show-config"]
            velmora.cli.main()
        """, env={"VELMORA_INDEX_URL": NO_INDEX, "HF_LEROBOT_HOME": str(tmp_path)})
        logged = done.stderr.splitlines()
        assert [line for line in logged if line in expected] == expected
        assert not [line for line in logged if any(text in line for text in hidden)]

    def test_configure_without_its_argument(self, invoke, monkeypatch):
        done = []
        monkeypatch.setattr(cli, "check_for_updates", lambda: done.append("callback"))
        monkeypatch.setattr(ports, "interactive_port_selection", lambda **kwargs: done.append(kwargs))
        result = invoke("configure")
        assert result.exit_code == 2 and "Missing argument 'robot_id'" in result.output
        assert done == ["callback"]
        assert invoke("configure", "my_follower").exit_code == 0
        assert done == ["callback", "callback", {"robot_id": "my_follower"}]


class TestUpdateCheck:
    @pytest.mark.parametrize("answer, notice", [
        (INSTALLED, False), ("0.0.1", True), ("99.0.0", True),
        ((500, '{"info": {"version": "99.0.0"}}'), False), ((200, "not json"), False), ((200, '{"info": {}}'), False),
        ((200, "[]"), False),
    ])
    def test_notice_only_for_another_version(self, index, out, monkeypatch, answer, notice):
        if isinstance(answer, tuple):
            index.answer = answer
        else:
            index.version = answer
        monkeypatch.setenv("VELMORA_INDEX_URL", index.url + "/simple/")  # only the host counts
        cli.check_for_updates()
        assert index.paths == ["/pypi/velmora/json"]
        if notice:
            assert "✨ Update available! ✨" in out.text and "uv pip install -U velmora" in out.text
        else:
            assert out.text == ""

    def test_unreachable_index_is_silent(self, out, monkeypatch):
        monkeypatch.setenv("VELMORA_INDEX_URL", NO_INDEX)
        cli.check_for_updates()
        assert out.text == ""

    def test_default_index_of_pip(self, out, monkeypatch):
        from pip._internal.models.index import PyPI

        asked = []

        def request(session, method, url, timeout):
            asked.append((method, url, timeout))
            raise requests.ConnectionError("no network in tests")

        monkeypatch.delenv("VELMORA_INDEX_URL", raising=False)
        monkeypatch.setattr(requests.Session, "request", request)
        cli.check_for_updates()
        host = urllib.parse.urlsplit(PyPI.url)
        assert asked == [("GET", f"{host.scheme}://{host.netloc}/pypi/velmora/json", 3)]
        monkeypatch.setitem(sys.modules, "pip._internal.models.index", None)  # no pip beside the package
        cli.check_for_updates()
        assert len(asked) == 1 and out.text == ""

    @pytest.mark.parametrize("drip", ["head", "body", "through-proxy"])
    def test_dripping_index_is_given_three_seconds_in_all(self, out, monkeypatch, drip):
        answer = json_answer('{"info": {"version": "99.0.0"}}')
        peer = DrippingPeer(answer, at_once=answer.index(b"\r\n\r\n") + 4 if drip == "body" else 0)
        try:
            monkeypatch.setenv("VELMORA_INDEX_URL", peer.url)
            path = "/pypi/velmora/json"
            if drip == "through-proxy":  # the proxy is the one that drips
                for name in ("NO_PROXY", "no_proxy"):
                    monkeypatch.delenv(name, raising=False)
                monkeypatch.setenv("HTTP_PROXY", peer.url)
                monkeypatch.setenv("VELMORA_INDEX_URL", "http://index.test")
                path = "http://index.test/pypi/velmora/json"
            began = time.monotonic()
            cli.check_for_updates()
            assert 3 <= time.monotonic() - began < 3 + 10  # each byte comes well within 3 s
            assert out.text == "" and peer.requests[0].startswith(f"GET {path} ")
        finally:
            peer.close()

    def test_dripping_index_holds_no_command(self, tmp_path):
        peer = DrippingPeer(json_answer('{"info": {"version": "99.0.0"}}'))
        try:
            began = time.monotonic()
            done = velmora("show-config", home=tmp_path, index=peer.url)
            took = time.monotonic() - began
        finally:
            peer.close()
        assert done.returncode == 0 and "Traceback" not in done.stderr
        assert len(peer.requests) == 1 and took < 15  # the whole answer would take 20 s

    def test_missing_http_client_is_not_silent(self, monkeypatch):
        monkeypatch.setitem(sys.modules, "requests", None)
        with pytest.raises(ImportError):
            cli.check_for_updates()


def save_setup(follower=("F1", "/dev/ttyACM1"), leader=("L1", "/dev/ttyACM0"), cameras=CAMERAS, selected=()):
    setup = ports.CaptureSetup(
        "so101_follower", "so101_leader", leader=ports.PortRoleConfig(leader[0], leader[1], "feetech", 6),
        follower=ports.PortRoleConfig(follower[0], follower[1], "feetech", 6), cameras=cameras,
        selected_cameras=list(selected))
    return ports.save_capture_setup(setup)


class TestReset:
    @pytest.mark.parametrize("flags", [[], ["--ports"], ["--cameras", "--ports"]])
    def test_forgets_the_setup(self, invoke, out, lerobot_home, flags):
        path = save_setup()
        ports_file = lerobot_home / "ports.json"
        ports_file.write_text("{}")
        out.buffer.truncate(0), out.buffer.seek(0)
        assert invoke("reset", *flags).exit_code == 0
        assert not path.exists() and ports_file.read_text() == "{}"
        assert out.lines == ["Configuration reset. Hardware will be re-detected on next capture."]

    def test_cameras_only(self, invoke, out, lerobot_home):
        path = save_setup(selected=[FRONT])
        out.buffer.truncate(0), out.buffer.seek(0)
        assert invoke("reset", "--cameras").exit_code == 0
        saved = json.loads(path.read_text())
        assert (saved["cameras"], saved["selected_cameras"], saved["robot_type"]) == (None, [], "so101_follower")
        assert out.lines == [f"Config saved to {path}",
                             "Camera configuration reset. Cameras will be re-detected on next capture."]

    @pytest.mark.parametrize("flags", [[], ["--cameras"]])
    def test_without_a_setup(self, invoke, out, lerobot_home, flags):
        assert invoke("reset", *flags).exit_code == 0
        assert out.lines == ["No saved configuration found."]
        assert not (lerobot_home / "setup.json").exists()


class TestCommands:
    def test_capture_and_serve_start_with_the_resolved_configuration(self, invoke, monkeypatch, tmp_path):
        import velmora.capture
        import velmora.serve_runtime

        follower, leader = tmp_path / "F", tmp_path / "L"  # the devices must be there
        follower.touch(), leader.touch()
        config = cli.CaptureConfig("so101_follower", str(follower), "so101_leader", str(leader), CAMERAS, [FRONT])
        monkeypatch.setattr(cli, "_resolve_capture_config", lambda: config)
        started = []
        monkeypatch.setattr(velmora.capture, "teleoperate", started.append)
        monkeypatch.setattr(velmora.serve_runtime, "run_hosted_serve", lambda **kwargs: started.append(kwargs))
        assert invoke("capture").exit_code == 0
        assert invoke("serve").exit_code == 0
        teleoperate, serve = started
        assert isinstance(teleoperate, velmora.capture.TeleoperateConfig)
        assert (teleoperate.robot.port, teleoperate.teleop.port) == (str(follower), str(leader))
        assert list(teleoperate.robot.cameras) == ["front"]
        assert (teleoperate.selected_cameras, teleoperate.teleop_time_s) == ([FRONT], None)
        assert serve == {"robot_cfg": teleoperate.robot, "teleop_cfg": teleoperate.teleop, "selected_cameras": [FRONT]}

    def test_listing_commands(self, invoke, out, lerobot_home, plugged, servos, narrow_baudrates, monkeypatch):
        sim = servos("feetech", [1, 2, 3, 4, 5, 6])
        plugged(usb_port(sim.device, "SN1"))
        monkeypatch.setattr(cv2, "VideoCapture", FakeCamera)

        assert invoke("show-config").exit_code == 0
        assert out.lines == ["No saved port configurations.", "Use velmora configure <robot_id> to set up a robot."]
        assert invoke("list-ports").exit_code == 0
        assert [line for line in out.lines if sim.device in line and "feetech" in line and " 6 " in line]
        assert "Found 1 port(s) with motors" in out.lines
        assert invoke("list-cameras").exit_code == 0
        assert out.lines[-1] == "Detected 1 camera(s): idx=0 (64x48)"
        ports.save_port_config("my_follower", ports.RobotPortConfig(sim.device, "SN1", "USB Serial", 6))
        assert invoke("show-config").exit_code == 0
        assert [line for line in out.lines if "my_follower" in line and sim.device in line and "OK" in line]


class TestCaptureConfiguration:
    @pytest.fixture
    def no_scan(self, monkeypatch):
        def scan(**kwargs):
            raise AssertionError("the motor ports were scanned")

        monkeypatch.setattr(ports, "find_robot_ports", scan)

    def test_saved_setup_with_both_arms_on_new_devices(self, lerobot_home, out, plugged, no_scan):
        path = save_setup(selected=[FRONT])
        plugged(usb_port("/dev/ttyACM7", "L1"), usb_port("/dev/ttyACM5", "F1"))
        config = cli._resolve_capture_config()
        assert config == cli.CaptureConfig("so101_follower", "/dev/ttyACM5", "so101_leader", "/dev/ttyACM7",
                                           CAMERAS, [FRONT])
        saved = json.loads(path.read_text())
        assert (saved["follower"]["last_port"], saved["leader"]["last_port"]) == ("/dev/ttyACM5", "/dev/ttyACM7")
        assert out.lines[-1] == "Using saved setup: robot=/dev/ttyACM5, teleop=/dev/ttyACM7"

    @pytest.mark.parametrize("camera", [True, False], ids=["camera", "no camera"])
    def test_saved_setup_without_cameras(self, lerobot_home, out, plugged, no_scan, monkeypatch, camera):
        path = save_setup(cameras=None)
        before = path.read_text()
        plugged(usb_port("/dev/ttyACM0", "L1"), usb_port("/dev/ttyACM1", "F1"))
        monkeypatch.setattr(cv2, "VideoCapture", FakeCamera if camera else lambda *args: FakeCamera(-1))
        config = cli._resolve_capture_config()
        if camera:
            assert config.cameras == {"front": CAMERAS["front"]} == json.loads(path.read_text())["cameras"]
        else:
            assert config.cameras is None and path.read_text() == before  # nothing saved: detected again next time
        assert (config.robot_port, config.teleop_port) == ("/dev/ttyACM1", "/dev/ttyACM0")

    def test_missing_arm_rescans_and_needs_two_motor_ports(self, invoke, lerobot_home, out, plugged, servos,
                                                           narrow_baudrates):
        follower = servos("feetech", range(1, 7))
        path = save_setup(follower=("F1", follower.device))
        before = path.read_text()
        plugged(usb_port(follower.device, "F1"))
        assert invoke("capture").exit_code == 2
        lines = out.lines
        assert lines.index("Saved devices not connected, rescanning...") < lines.index(
            "Found 1 motor port(s), need exactly 2 (robot + teleop).")
        assert path.read_text() == before

    def test_three_arms_without_a_setup(self, invoke, lerobot_home, out, plugged, servos, narrow_baudrates):
        plugged(*[usb_port(servos("feetech", range(1, 7)).device, f"SN{i}") for i in range(3)])
        assert invoke("serve").exit_code == 2
        assert "Found 3 motor port(s), need exactly 2 (robot + teleop)." in out.lines
        assert "Saved devices not connected, rescanning..." not in out.lines
        assert not (lerobot_home / "setup.json").exists()

    def test_arms_that_resolve_to_one_device_are_not_used(self, lerobot_home, out, plugged, monkeypatch):
        # Saved with one serial number for both arms: both would be driven on one port.
        save_setup(follower=("SAME", "/dev/ttyACM1"), leader=("SAME", "/dev/ttyACM0"))
        plugged(usb_port("/dev/ttyACM0", "SAME"), usb_port("/dev/ttyACM1", "SAME"))
        monkeypatch.setattr(ports, "find_robot_ports", lambda **kwargs: [])
        with pytest.raises(typer.Exit) as ended:
            cli._resolve_capture_config()
        assert ended.value.exit_code == 2
        assert out.lines[-2:] == ["Saved devices not connected, rescanning...",
                                  "Found 0 motor port(s), need exactly 2 (robot + teleop)."]

    def test_discovery_saves_the_setup(self, lerobot_home, out, plugged, servos, narrow_baudrates, monkeypatch):
        follower = servos("feetech", range(1, 7))
        leader = servos("feetech", range(1, 7), positions={i: [2048, 2048, 2400] for i in range(1, 7)})
        plugged(usb_port(follower.device, None), usb_port(leader.device, "L9"))
        monkeypatch.setattr(cv2, "VideoCapture", FakeCamera)
        # the user moves the leader within half a second
        monkeypatch.setattr(ports, "detect_leader_by_motion",
                            functools.partial(ports.detect_leader_by_motion, duration=0.5))
        config = cli._resolve_capture_config()
        assert config == cli.CaptureConfig("so101_follower", follower.device, "so101_leader", leader.device,
                                           {"front": CAMERAS["front"]}, [])
        saved = json.loads((lerobot_home / "setup.json").read_text())
        assert saved["follower"] == {"serial_number": "", "last_port": follower.device, "motor_type": "feetech",
                                     "motor_count": 6}
        assert saved["leader"] == {"serial_number": "L9", "last_port": leader.device, "motor_type": "feetech",
                                   "motor_count": 6}
        assert (saved["robot_type"], saved["teleop_type"], saved["selected_cameras"]) == (
            "so101_follower", "so101_leader", [])
        lines = out.lines
        assert lines.index("Detected robot type: SO-101") < lines.index("Move the LEADER arm now (the arm you control by hand).")
        assert lines[-1] == "Setup saved! Next time just run: velmora capture"

    def test_port_role_without_serial_number_or_motor_ids(self, lerobot_home, out, monkeypatch):
        found = [ports.PortInfo("/dev/a", "A", None, 0x1A86, 1, None, [], 1_000_000, None),
                 ports.PortInfo("/dev/b", "B", None, 0x1A86, 1, "SB", [1, 2], 1_000_000, "feetech")]
        monkeypatch.setattr(ports, "find_robot_ports", lambda **kwargs: found)
        monkeypatch.setattr(ports, "detect_leader_by_motion", lambda a, b: (b, a))
        monkeypatch.setattr(cv2, "VideoCapture", lambda *args: FakeCamera(-1))
        config = cli._resolve_capture_config()
        assert (config.robot_port, config.teleop_port, config.cameras) == ("/dev/a", "/dev/b", None)
        saved = json.loads((lerobot_home / "setup.json").read_text())
        assert saved["follower"] == {"serial_number": "", "last_port": "/dev/a", "motor_type": "", "motor_count": None}
        assert saved["leader"]["motor_count"] == 2

    def test_lerobot_configurations_in_a_fresh_interpreter(self, tmp_path):
        done = run_python("""
            from velmora.cli import CaptureConfig, _build_robot_teleop_configs

            two = {"cam_0": {"type": "opencv", "index_or_path": 4, "width": 640, "height": 480, "fps": 30},
                   "cam_1": {"index_or_path": 6, "width": 320, "height": 240, "fps": 15}}
            for robot, teleop, cameras in [("so101_follower", "so101_leader", two), ("so100_follower", "so100_leader", None),
                                           ("koch_follower", "koch_leader", {})]:
                r, t = _build_robot_teleop_configs(CaptureConfig(robot, "/dev/F", teleop, "/dev/L", cameras))
                print(type(r).__name__, r.port, type(t).__name__, t.port,
                      [(name, c.index_or_path, c.width, c.height, c.fps) for name, c in r.cameras.items()])
            for robot, cameras in [("no_such_robot", None), ("so101_follower", {"front": {"index_or_path": 0}})]:
                try:
                    _build_robot_teleop_configs(CaptureConfig(robot, "/dev/F", "so101_leader", "/dev/L", cameras))
                except Exception as e:
                    print(type(e).__name__)
        """, env={"HF_LEROBOT_HOME": str(tmp_path)})
        assert done.stdout.splitlines() == [
            "SOFollowerRobotConfig /dev/F SOLeaderTeleopConfig /dev/L "
            "[('cam_0', 4, 640, 480, 30), ('cam_1', 6, 320, 240, 15)]",
            "SOFollowerRobotConfig /dev/F SOLeaderTeleopConfig /dev/L []",
            "KochFollowerConfig /dev/F KochLeaderConfig /dev/L []",
            "KeyError",
            "KeyError",
        ]


def test_help_texts_and_record():
    assert inspect.getdoc(cli.reset) == (
        "Reset saved configuration (setup.json).\n\n"
        "With no flags, resets everything. Use --cameras or --ports to reset\nonly specific parts.\n\n"
        "Examples:\n"
        "    velmora reset            # reset everything\n"
        "    velmora reset --cameras  # re-detect cameras on next capture\n"
        "    velmora reset --ports    # re-detect robot ports on next capture")
    assert inspect.getdoc(cli.serve) == (
        "Start always-on serve mode using hosted Velmora backend.\n\n"
        "Uses ORVANE_HTTP_SERVER for WebRTC signaling/session APIs and\nORVANE_GRPC_SERVER for Arrow Flight logging.\n\n"
        "Example:\n    velmora serve")
    assert inspect.getdoc(cli.configure) == (
        "Configure and save port for a robot ID.\n\n"
        "Interactively discovers available ports, scans for motors, and saves\n"
        "the configuration so you don't need to specify --robot.port every time.")
    (robot_id,) = inspect.signature(cli.configure).parameters.values()
    assert (robot_id.name, robot_id.kind, robot_id.default) == (
        "robot_id", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty)
    assert typing.get_origin(robot_id.annotation) is typing.Annotated
    text, argument = typing.get_args(robot_id.annotation)
    assert text is str and isinstance(argument, typer.models.ArgumentInfo)
    assert argument.help == "Robot ID (e.g., 'my_follower')"
    assert [(f.name, f.default) for f in dataclasses.fields(cli.CaptureConfig)][4] == ("cameras", None)
    one, two = (cli.CaptureConfig("a", "b", "c", "d") for _ in range(2))
    assert one.selected_cameras == [] and one.selected_cameras is not two.selected_cameras
    assert cli.CaptureConfig.__doc__ == "Structured result from auto-detection / saved setup resolution."


# ----- bad files and arguments -------------------------------------------------------------------

TEST_MACHINE = pathlib.Path(__file__).with_name("velmora_on_test_machine.py")
ARM = {"serial_number": "F1", "last_port": "/dev/ttyACM1", "motor_type": "feetech", "motor_count": 6}
SETUP = {"robot_type": "so101_follower", "teleop_type": "so101_leader", "leader": dict(ARM, serial_number="L1"),
         "follower": ARM, "cameras": CAMERAS, "selected_cameras": []}
RESET = "run `velmora reset` to set up again"


def on_test_machine(*args, home, ports, denied=()):
    """The command on a machine whose serial-port listing shows `ports`, [device, serial number], and
    whose devices `denied` the user may not open."""
    env = dict(os.environ, COLUMNS="200", TERM="dumb", VELMORA_INDEX_URL=NO_INDEX, HF_LEROBOT_HOME=str(home),
               VELMORA_TEST_PORTS=json.dumps(ports), VELMORA_TEST_DENIED=json.dumps(list(denied)))
    return subprocess.run([sys.executable, str(TEST_MACHINE), *args], env=env, capture_output=True, text=True,
                          timeout=120)


def answer(done):
    """The one line a command answered bad input with (exit status 1, no traceback)."""
    assert (done.returncode, done.stderr.count("\n")) == (1, 1), done.stderr
    assert "Traceback" not in done.stderr
    return done.stderr.rstrip("\n")


def setup_with(**changes):
    setup = json.loads(json.dumps(SETUP))
    for key, value in changes.items():
        if value is None:
            del setup[key]
        else:
            setup[key] = value
    return json.dumps(setup, indent=2)


def saved(home, name, content):
    folder = home / "velmora"
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    return path


class TestBadInput:
    @pytest.mark.parametrize("content, problem", [
        ('{\n  "robot_type": "so101_follower",\n  "leader": x\n}', "is not valid JSON (line 3, column 13)"),
        ("", "is not valid JSON (line 1, column 1)"),
        (b'{"robot_type": "\xff"}', "is not a text file (invalid start byte at byte 16)"),
        ("[1, 2]", "has the wrong shape (it is not a JSON object)"),
        (setup_with(leader=None), 'has the wrong shape ("leader" is missing)'),
        (setup_with(robot_type=5), 'has the wrong shape ("robot_type" is not a text)'),
        (setup_with(follower=dict(ARM, port="/dev/x")), 'has the wrong shape ("follower" has an unknown member "port")'),
        (setup_with(follower={"serial_number": "F1"}), 'has the wrong shape ("follower" has no "last_port")'),
        (setup_with(leader=dict(ARM, motor_count="six")), 'has the wrong shape ("leader" "motor_count" is not a whole number)'),
        (setup_with(cameras=[]), 'has the wrong shape ("cameras" is not an object)'),
        (setup_with(cameras={"front": {"index_or_path": 0}}), 'has the wrong shape (camera "front" has no "width")'),
        (setup_with(selected_cameras="front"), 'has the wrong shape ("selected_cameras" is not a list of camera keys)'),
    ], ids=["not-json", "empty", "not-text", "array", "no-leader", "type-not-text", "unknown-member", "missing-member",
            "motor-count", "cameras", "camera-entry", "selection"])
    def test_setup_file(self, tmp_path, content, problem):
        path = saved(tmp_path, "setup.json", content)
        assert answer(velmora("capture", home=tmp_path)) == f"Error: {path} {problem}; {RESET}"
        assert path.read_bytes() == (content if isinstance(content, bytes) else content.encode())

    @pytest.mark.parametrize("command", [["serve"], ["reset", "--cameras"]])
    def test_setup_file_in_the_other_commands(self, tmp_path, command):
        path = saved(tmp_path, "setup.json", "{")
        assert answer(velmora(*command, home=tmp_path)) == (
            f"Error: {path} is not valid JSON (line 1, column 2); {RESET}")
        assert velmora("reset", home=tmp_path).returncode == 0 and not path.exists()  # the way out

    def test_debug_shows_the_traceback(self, tmp_path):
        saved(tmp_path, "setup.json", "{")
        done = velmora("--debug", "capture", home=tmp_path)
        assert done.returncode == 1 and "Traceback" in done.stderr and "JSONDecodeError" in done.stderr

    @pytest.mark.parametrize("content, command, problem", [
        ('{"arm": ', ["show-config"], "is not valid JSON (line 1, column 9); delete it, then run "
                                      "`velmora configure <robot_id>` for each robot"),
        ('{"arm": ', ["configure", "arm"], "is not valid JSON (line 1, column 9); delete it, then run "
                                           "`velmora configure <robot_id>` for each robot"),
        ('[{"port": "/dev/x"}]', ["configure", "arm"], "has the wrong shape (it is not a JSON object); delete it, "
                                                       "then run `velmora configure <robot_id>` for each robot"),
        ('{"my arm": {"serial_number": "A1"}}', ["show-config"],
         "has the wrong shape (the entry \"my arm\" has no \"port\"); run `velmora configure 'my arm'` to save it again"),
        ('{"arm": {"port": "/dev/x", "baud": 1}}', ["show-config"],
         "has the wrong shape (the entry \"arm\" has an unknown member \"baud\"); run `velmora configure arm` to save "
         "it again"),
        ('{"arm": ["/dev/x"]}', ["show-config"],
         "has the wrong shape (the entry \"arm\" is not an object); run `velmora configure arm` to save it again"),
        ('{"arm": {"port": "/dev/x", "motor_count": 1.5}}', ["show-config"],
         "has the wrong shape (the entry \"arm\" has a \"motor_count\" that is not a whole number); run "
         "`velmora configure arm` to save it again"),
    ], ids=["show-not-json", "configure-not-json", "configure-array", "no-port", "unknown-member", "entry-array",
            "motor-count"])
    def test_saved_ports_file(self, tmp_path, content, command, problem):
        path = saved(tmp_path, "ports.json", content)
        assert answer(velmora(*command, home=tmp_path)) == f"Error: {path} {problem}"
        assert path.read_text() == content

    @pytest.mark.parametrize("field, kind", [("robot_type", "robot"), ("teleop_type", "teleoperator")])
    def test_unknown_robot_type(self, tmp_path, field, kind):
        follower, leader = tmp_path / "ttyF", tmp_path / "ttyL"
        follower.touch(), leader.touch()
        path = saved(tmp_path, "setup.json", setup_with(**{field: "nonesuch"}))
        line = answer(on_test_machine("capture", home=tmp_path, ports=[[str(leader), "L1"], [str(follower), "F1"]]))
        known = re.fullmatch(rf"Error: unknown {kind} type 'nonesuch' in {re.escape(str(path))} \(known {kind} types: "
                             r"(.+)\); run `velmora reset` to choose again", line)
        assert known, line
        assert {f"so101_{SETUP[field].split('_')[1]}", f"koch_{SETUP[field].split('_')[1]}"} <= set(
            known.group(1).split(", "))

    def test_saved_port_that_is_gone(self, tmp_path):
        saved(tmp_path, "setup.json", json.dumps(SETUP))
        gone = str(tmp_path / "ttyGone")
        line = answer(on_test_machine("capture", home=tmp_path, ports=[[str(tmp_path / "ttyL"), "L1"], [gone, "F1"]]))
        assert line == (f"Error: the robot's port {gone} no longer exists; run `velmora reset --ports` to detect "
                        "the arms again")

    NO_SERIAL = "is no serial device; run `velmora reset --ports` to detect the arms again"

    @pytest.mark.parametrize("device, denied, cause", [
        ("a file", False, NO_SERIAL),
        ("/dev/null", False, NO_SERIAL),  # a device, but no terminal
        ("/dev/zero", True, 'cannot be opened: permission denied; add your user to the group "root" that owns it '
                            "(the serial-port group, dialout on Debian and Ubuntu), then log in again"),
    ], ids=["file", "no-tty", "permission"])
    @pytest.mark.parametrize("debug", [False, True], ids=["", "debug"])
    def test_saved_port_that_cannot_be_opened(self, tmp_path, device, denied, cause, debug):
        leader, follower = tmp_path / "ttyL", tmp_path / "ttyF"
        leader.touch(), follower.touch()
        leader = str(leader) if device == "a file" else device
        saved(tmp_path, "setup.json", json.dumps(SETUP))
        done = on_test_machine(*(["--debug"] if debug else []), "capture", home=tmp_path,
                               ports=[[leader, "L1"], [str(follower), "F1"]], denied=[leader] if denied else [])
        if debug:  # the whole story, as it was
            assert done.returncode == 1 and "Traceback" in done.stderr and f"Could not connect on port '{leader}'" in done.stderr
            return
        errors = [line for line in done.stderr.splitlines() if line.startswith("Error: ")]
        assert done.returncode == 1 and "Traceback" not in done.stderr + done.stdout, done.stderr
        assert errors == [f"Error: the teleoperator's port {leader} {cause}"]

    def test_not_two_motor_ports_stays_a_usage_exit(self, tmp_path):
        done = on_test_machine("capture", home=tmp_path, ports=[])
        assert done.returncode == 2 and "Found 0 motor port(s), need exactly 2 (robot + teleop)." in done.stdout
