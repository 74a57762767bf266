"""velmora.ports: robots saved by id in ports.json, found again by USB serial number."""

import dataclasses
import json
import os
import subprocess
import sys
import time

import pytest

import velmora.ports as ports
from hardware import builtin_port, lerobot_home, plugged, printed, typed, usb_port  # noqa: F401

ARM = ports.RobotPortConfig(port="/dev/ttyACM0", serial_number="A1", description="Café adapter", motor_count=6)


def test_record():
    assert [(f.name, f.default) for f in dataclasses.fields(ports.RobotPortConfig)] == [
        ("port", dataclasses.MISSING), ("serial_number", None), ("description", None), ("motor_count", None)]
    assert ports.RobotPortConfig.__doc__ == "Saved port configuration for a robot."


def test_saving_creates_the_file_and_keeps_entries_in_order(lerobot_home):
    path = ports.save_port_config("arm", ARM)
    assert path == lerobot_home / "ports.json"
    assert path.read_bytes() == (
        b'{\n  "arm": {\n    "port": "/dev/ttyACM0",\n    "serial_number": "A1",\n'
        b'    "description": "Caf\\u00e9 adapter",\n    "motor_count": 6\n  }\n}')
    ports.save_port_config("other", ports.RobotPortConfig("/dev/ttyUSB0"))
    ports.save_port_config("arm", dataclasses.replace(ARM, port="/dev/ttyACM1"))
    saved = ports.list_saved_configs()
    assert list(saved) == ["arm", "other"]
    assert saved["arm"] == dataclasses.replace(ARM, port="/dev/ttyACM1")  # read back unchanged, accents too
    assert saved["other"] == ports.RobotPortConfig("/dev/ttyUSB0")
    assert ports.load_port_config("other") == ports.RobotPortConfig("/dev/ttyUSB0")
    assert [p.name for p in lerobot_home.iterdir()] == ["ports.json"]  # no temporary file left


def test_missing_file_and_unknown_id(lerobot_home):
    assert ports.load_port_config("arm") is None and ports.list_saved_configs() == {}
    assert ports.get_port_for_robot("arm") is None
    ports.save_port_config("arm", ARM)
    before = (lerobot_home / "ports.json").stat().st_mtime_ns
    assert ports.load_port_config("nobody") is None
    assert (lerobot_home / "ports.json").stat().st_mtime_ns == before


@pytest.mark.parametrize("content, error", [
    ("{not json", json.JSONDecodeError),
    ('{"arm": {"serial_number": "A1"}}', TypeError),
    ('{"arm": {"port": "p", "baud": 1}}', TypeError),
    ('{"arm": ["p"]}', TypeError),
], ids=["not-json", "no-port", "unknown-key", "not-an-object"])
def test_damaged_file(lerobot_home, content, error):
    path = ports.get_ports_config_path()
    path.write_text(content)
    for read in (lambda: ports.load_port_config("arm"), ports.list_saved_configs, lambda: ports.get_port_for_robot("arm")):
        with pytest.raises(error):
            read()
    if error is json.JSONDecodeError:
        with pytest.raises(error):
            ports.save_port_config("arm", ARM)
        assert path.read_text() == content
    else:  # other entries are kept as they are
        ports.save_port_config("new", ARM)
        assert json.loads(path.read_text())["arm"] == json.loads(content)["arm"]


def test_a_failed_write_leaves_the_saved_file_whole(lerobot_home):
    path = ports.save_port_config("arm", ARM)
    os.chmod(path, 0o640)
    before = path.read_bytes()
    with pytest.raises(TypeError):  # not JSON: fails in the middle of writing
        ports.save_port_config("broken", ports.RobotPortConfig("/dev/x", description={"a set"}))
    assert path.read_bytes() == before
    assert [p.name for p in lerobot_home.iterdir()] == ["ports.json"]
    ports.save_port_config("other", ARM)
    assert path.stat().st_mode & 0o777 == 0o640  # a rewrite keeps the file's permissions


# ----- finding a saved robot again --------------------------------------------------------------


@pytest.mark.parametrize("listed, saved, expected, note", [
    # the saved port is there: whatever adapter is on it counts, even no USB device
    ([builtin_port("/dev/ttyACM0")], ARM, "/dev/ttyACM0", None),
    ([usb_port("/dev/ttyUSB0", "ZZ"), usb_port("/dev/ttyUSB3", "A1"), usb_port("/dev/ttyUSB5", "A1")], ARM,
     "/dev/ttyUSB3", "Note: arm moved from /dev/ttyACM0 to /dev/ttyUSB3"),
    ([usb_port("/dev/ttyUSB3", "B2")], ARM, None, None),
    ([usb_port("/dev/ttyUSB3", "")], dataclasses.replace(ARM, serial_number=""), None, None),
    ([usb_port("/dev/ttyUSB3", None)], dataclasses.replace(ARM, serial_number=None), None, None),
], ids=["present", "moved-first-match-wins", "gone", "empty-serial", "no-serial"])
def test_get_port_for_robot(lerobot_home, plugged, printed, listed, saved, expected, note):
    path = ports.save_port_config("arm", saved)
    before = path.read_bytes()
    plugged(*listed)
    assert ports.get_port_for_robot("arm") == expected
    if note:
        assert printed.lines == [note]
        assert ports.load_port_config("arm") == dataclasses.replace(saved, port=expected)
    else:
        assert printed.text == "" and path.read_bytes() == before


# ----- configure and show-config ----------------------------------------------------------------


def port_with_motors(device, serial_number="A1", description="USB Serial", ids=(1, 2, 3, 4, 5, 6)):
    info = ports.PortInfo.from_list_port_info(usb_port(device, serial_number, description=description))
    info.motor_ids, info.baudrate, info.motor_type = list(ids), 1_000_000, "feetech"
    return info


@pytest.fixture
def discovered(monkeypatch):
    """discovered(*ports): what discovery returns; records the motor type it was asked for."""
    asked = []

    def use(*found):
        def find_robot_ports(motor_type=None, verbose=True):
            asked.append(motor_type)
            return list(found)
        monkeypatch.setattr(ports, "find_robot_ports", find_robot_ports)
        return asked

    return use


def test_one_port_confirmed(lerobot_home, discovered, typed, printed, capsys):
    asked = discovered(port_with_motors("/dev/ttyACM0", description="[/] odd"))
    typed("")
    saved = ports.interactive_port_selection(robot_id="my[/]arm", motor_type="feetech")
    assert saved == ports.RobotPortConfig("/dev/ttyACM0", "A1", "[/] odd", 6)
    assert ports.load_port_config("my[/]arm") == saved and asked == ["feetech"]
    assert "Configuring port for my[/]arm" in printed.text and "Port Configuration" in printed.text
    assert "Found one port: /dev/ttyACM0" in printed.lines
    assert printed.lines[-1] == "Saved! You can now use: velmora show-config"
    assert "Use this port? [y/n] (y):" in capsys.readouterr().out


def test_one_port_declined(lerobot_home, discovered, typed, printed):
    discovered(port_with_motors("/dev/ttyACM0"))
    typed("n")
    assert ports.interactive_port_selection("arm") is None
    assert not (lerobot_home / "ports.json").exists()
    assert printed.lines[-1] == "Found one port: /dev/ttyACM0"


@pytest.mark.parametrize("answers, chosen", [(["2"], 1), (["4", "x", "3"], 2), (["0"], None)],
                         ids=["second", "asked-again", "cancel"])
def test_several_ports(lerobot_home, discovered, typed, printed, capsys, answers, chosen):
    found = [port_with_motors("/dev/ttyACM0", "A"), port_with_motors("/dev/ttyACM1", "B", "Serial B", ids=[7]),
             port_with_motors("/dev/ttyACM2", "C", ids=[])]
    discovered(*found)
    typed(*answers)
    result = ports.interactive_port_selection("arm")
    assert printed.lines[-5 if chosen is None else -7:][:5] == [
        "Multiple ports found. Select one:",
        "  [1] /dev/ttyACM0 - USB Serial (6 motors)",
        "  [2] /dev/ttyACM1 - Serial B (1 motors)",
        "  [3] /dev/ttyACM2 - USB Serial",
        "  [0] Cancel",
    ]
    prompts = capsys.readouterr().out
    assert prompts.count("Enter number: ") == len(answers) and "[1/2/3/0]" not in prompts
    if chosen is None:
        assert result is None and not (lerobot_home / "ports.json").exists()
    else:
        motors = found[chosen].motor_ids
        assert result == ports.RobotPortConfig(found[chosen].device, found[chosen].serial_number,
                                               found[chosen].description, len(motors) if motors else None)
        assert ports.list_saved_configs() == {"arm": result}


def test_nothing_found(lerobot_home, discovered, printed):
    discovered()
    assert ports.interactive_port_selection("arm") is None
    assert printed.lines[-3:] == ["", "No USB serial ports found!", "Make sure your robot is connected via USB."]


def test_show_saved_configs(lerobot_home, plugged, printed):
    ports.show_saved_configs()
    assert printed.lines == ["No saved port configurations.", "Use velmora configure <robot_id> to set up a robot."]

    printed.buffer.seek(0)
    printed.buffer.truncate()
    ports.save_port_config("moved", ports.RobotPortConfig("/dev/ttyACM0", "A1", "[/] adapter", 6))
    ports.save_port_config("gone", ports.RobotPortConfig("/dev/ttyACM1", "B1", None, 0))
    plugged(usb_port("/dev/ttyUSB4", "A1"))
    ports.show_saved_configs()
    lines = printed.lines
    assert lines[0] == "Note: moved moved from /dev/ttyACM0 to /dev/ttyUSB4"
    assert "Saved Port Configurations" in lines[1]
    rows = [line for line in lines if line.startswith("│ ")]
    assert [row.split("│")[1:-1] for row in rows] == [
        [" moved    ", " /dev/ttyACM0 ", " [/] adapter ", " 6      ", " OK        "],
        [" gone     ", " /dev/ttyACM1 ", " -           ", " -      ", " NOT FOUND "],
    ]
    assert ports.load_port_config("moved").port == "/dev/ttyUSB4"


# ----- saves that were killed -------------------------------------------------------------------

KILLED_SAVE = """
import os, sys, time
import velmora.ports as ports

def hang(fd):  # the save is killed while its data goes to the disk
    print("writing", flush=True)
    time.sleep(120)

os.fsync = hang
arm = ports.PortRoleConfig("SN", "/dev/ttyACM0", "feetech", 6)
if sys.argv[1] == "ports.json":
    ports.save_port_config("arm", ports.RobotPortConfig("/dev/ttyACM0"))
else:
    ports.save_capture_setup(ports.CaptureSetup("so101_follower", "so101_leader", arm, arm))
"""


def killed_save(home, name):
    """Runs a save of `name` in another process and kills it mid-write."""
    env = dict(os.environ, HF_LEROBOT_HOME=str(home))
    child = subprocess.Popen([sys.executable, "-c", KILLED_SAVE, name], env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "writing\n"
    finally:
        child.kill()
        child.wait(30)


def aged(path, seconds):
    past = time.time() - seconds
    os.utime(path, (past, past), follow_symlinks=False)
    return path


@pytest.mark.parametrize("name", ["ports.json", "setup.json"])
def test_a_save_removes_what_killed_saves_left(lerobot_home, name):
    for _ in range(3):
        killed_save(lerobot_home.parent, name)
    left = sorted(lerobot_home.glob(f".{name}.*.tmp"))
    assert len(left) == 3 and not (lerobot_home / name).exists()

    other = "setup.json" if name == "ports.json" else "ports.json"
    lookalikes = [lerobot_home / f".{name}.tmp", lerobot_home / f".{name}.{'A' * 32}.tmp",
                  lerobot_home / f".{name}.{'a' * 31}.tmp", lerobot_home / f".{name}.{'a' * 32}.tmp.bak",
                  lerobot_home / f"{name}.{'a' * 32}.tmp", lerobot_home / f".{other}.{'a' * 32}.tmp"]
    for path in lookalikes:
        path.write_text("mine")
    folder = lerobot_home / f".{name}.{'b' * 32}.tmp"
    folder.mkdir()
    link = lerobot_home / f".{name}.{'c' * 32}.tmp"
    link.symlink_to(lookalikes[0])
    kept = lookalikes + [folder, link]

    def save():
        arm = ports.PortRoleConfig("SN", "/dev/ttyACM0", "feetech", 6)
        if name == "ports.json":
            ports.save_port_config("arm", ARM)
            assert ports.load_port_config("arm") == ARM
        else:
            setup = ports.CaptureSetup("so101_follower", "so101_leader", arm, arm)
            ports.save_capture_setup(setup)
            assert ports.load_capture_setup() == setup

    save()  # a save that is still running elsewhere could own files this young
    assert all(path.exists() for path in left)
    for path in left + kept:
        aged(path, 120)
    save()
    assert not any(path.exists() for path in left)
    assert all(path.is_symlink() or path.exists() for path in kept)
