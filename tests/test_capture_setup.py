"""velmora.ports: the capture setup in setup.json, and finding both arms again by serial number."""

import dataclasses
import json

import pytest

import velmora.ports as ports
from hardware import lerobot_home, plugged, printed, usb_port  # noqa: F401

CAMERAS = {"front": {"type": "opencv", "index_or_path": 2, "width": 640, "height": 480, "fps": 30}}


def make_setup(leader_serial="L1", follower_serial="F1", **changes):
    return ports.CaptureSetup(
        robot_type="so101_follower", teleop_type="so101_leader",
        leader=ports.PortRoleConfig(leader_serial, "/dev/ttyACM0", "feetech", 6),
        follower=ports.PortRoleConfig(follower_serial, "/dev/ttyACM1", "feetech", 6), **changes)


def test_records():
    assert [(f.name, f.default) for f in dataclasses.fields(ports.PortRoleConfig)] == [
        ("serial_number", dataclasses.MISSING), ("last_port", dataclasses.MISSING),
        ("motor_type", dataclasses.MISSING), ("motor_count", None)]
    assert [f.name for f in dataclasses.fields(ports.CaptureSetup)] == [
        "robot_type", "teleop_type", "leader", "follower", "cameras", "selected_cameras"]
    one, two = make_setup(), make_setup()
    assert one.cameras is None and one.selected_cameras == [] and one.selected_cameras is not two.selected_cameras
    assert ports.CaptureSetup.__doc__ == "Full capture config saved after first run for zero-arg capture."
    assert ports.PortRoleConfig.__doc__ == "Saved port-to-role mapping, keyed by USB serial number."


def test_first_run(lerobot_home):
    assert ports.load_capture_setup() is None
    assert lerobot_home.is_dir() and not (lerobot_home / "setup.json").exists()


def test_save_and_load(lerobot_home, printed):
    setup = make_setup(cameras=CAMERAS, selected_cameras=["observation.images.cam_front"])
    path = ports.save_capture_setup(setup)
    assert path == lerobot_home / "setup.json"
    assert printed.lines == [f"Config saved to {path}"]
    assert path.read_text() == """{
  "robot_type": "so101_follower",
  "teleop_type": "so101_leader",
  "leader": {
    "serial_number": "L1",
    "last_port": "/dev/ttyACM0",
    "motor_type": "feetech",
    "motor_count": 6
  },
  "follower": {
    "serial_number": "F1",
    "last_port": "/dev/ttyACM1",
    "motor_type": "feetech",
    "motor_count": 6
  },
  "cameras": {
    "front": {
      "type": "opencv",
      "index_or_path": 2,
      "width": 640,
      "height": 480,
      "fps": 30
    }
  },
  "selected_cameras": [
    "observation.images.cam_front"
  ]
}"""
    assert ports.load_capture_setup() == setup
    ports.save_capture_setup(make_setup(leader_serial="Ü"))
    assert path.read_text().endswith('"cameras": null,\n  "selected_cameras": []\n}')
    assert '"serial_number": "\\u00dc"' in path.read_text()
    assert ports.load_capture_setup() == make_setup(leader_serial="Ü")
    assert sorted(p.name for p in lerobot_home.iterdir()) == ["setup.json"]


def stored(**members):
    data = json.loads(json.dumps(dataclasses.asdict(make_setup())))
    data.update(members)
    return data


@pytest.mark.parametrize("data, expected", [
    ({k: v for k, v in stored().items() if k not in ("cameras", "selected_cameras")}, make_setup()),
    (stored(cameras=None, extra=1), make_setup()),
    (stored(selected_cameras=None), make_setup(selected_cameras=None)),
    (stored(leader={"serial_number": "L1", "last_port": "/dev/ttyACM0", "motor_type": "feetech"}),
     dataclasses.replace(make_setup(), leader=ports.PortRoleConfig("L1", "/dev/ttyACM0", "feetech"))),
], ids=["no-camera-keys", "cameras-null-and-extra-key", "selection-null", "no-motor-count"])
def test_loading_what_is_there(lerobot_home, data, expected):
    ports.get_setup_config_path().write_text(json.dumps(data))
    assert ports.load_capture_setup() == expected


@pytest.mark.parametrize("content, error", [
    ("{", json.JSONDecodeError),
    ("[]", TypeError),
    (json.dumps({k: v for k, v in stored().items() if k != "follower"}), KeyError),
    (json.dumps(stored(leader={**stored()["leader"], "port": "/dev/x"})), TypeError),
    (json.dumps(stored(leader={"serial_number": "L1", "motor_type": "feetech"})), TypeError),
    (json.dumps(stored(follower="F1")), TypeError),
], ids=["not-json", "not-an-object", "no-follower", "unknown-member", "missing-member", "role-not-an-object"])
def test_damaged_setup(lerobot_home, content, error):
    ports.get_setup_config_path().write_text(content)
    with pytest.raises(error) as raised:
        ports.load_capture_setup()
    if error is KeyError:
        assert raised.value.args == ("follower",)


def test_a_failed_save_keeps_the_old_setup(lerobot_home, printed):
    path = ports.save_capture_setup(make_setup())
    before = path.read_bytes()
    with pytest.raises(TypeError):
        ports.save_capture_setup(make_setup(cameras={"front": {"index_or_path": object()}}))
    assert path.read_bytes() == before and len(printed.lines) == 1
    assert sorted(p.name for p in lerobot_home.iterdir()) == ["setup.json"]


@pytest.mark.parametrize("listed, setup, expected, saved", [
    ([usb_port("/dev/ttyACM0", "L1"), usb_port("/dev/ttyACM1", "F1")], make_setup(),
     ("/dev/ttyACM1", "/dev/ttyACM0"), None),
    ([usb_port("/dev/ttyUSB0", "F1"), usb_port("/dev/ttyUSB1", "L1")], make_setup(),
     ("/dev/ttyUSB0", "/dev/ttyUSB1"), ("/dev/ttyUSB1", "/dev/ttyUSB0")),
    ([usb_port("/dev/ttyUSB5", "F1")], make_setup(), ("/dev/ttyUSB5", None), ("/dev/ttyACM0", "/dev/ttyUSB5")),
    ([usb_port("/dev/ttyACM0", ""), usb_port("/dev/ttyACM1", "F1")], make_setup(leader_serial=""),
     ("/dev/ttyACM1", None), None),
    ([usb_port("/dev/ttyUSB0", "S"), usb_port("/dev/ttyUSB1", "S")], make_setup("S", "S"),
     ("/dev/ttyUSB1", "/dev/ttyUSB1"), ("/dev/ttyUSB1", "/dev/ttyUSB1")),
], ids=["both-in-place", "both-moved", "leader-missing", "empty-serial", "shared-serial"])
def test_resolve_setup_ports(lerobot_home, plugged, printed, listed, setup, expected, saved):
    path = ports.get_setup_config_path()
    plugged(*listed)
    assert ports.resolve_setup_ports(setup) == expected
    if saved is None:
        assert not path.exists() and printed.text == ""
    else:
        assert (setup.leader.last_port, setup.follower.last_port) == saved
        assert printed.lines == [f"Config saved to {path}"]
        assert ports.load_capture_setup() == setup
