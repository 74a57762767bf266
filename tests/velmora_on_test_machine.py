"""Runs the `velmora` command as a user would, on a machine whose hardware the tests provide.

What cannot exist here is replaced where the system meets it, before the command starts:
- the serial-port listing (`serial.tools.list_ports.comports`) lists the ports of
  VELMORA_TEST_PORTS, a JSON list of [device, USB serial number]: pseudo-terminals that
  simulated servos answer on;
- `cv2.VideoCapture` is the fake camera of fake_camera.py;
- WebRTC stays on loopback: aioice offers 127.0.0.1 and the STUN and TURN hosts do not resolve;
- the devices of VELMORA_TEST_DENIED (a JSON list of paths) refuse to be opened, as a serial port
  does for a user outside its group (the tests run as root, whom nothing refuses).
Two things are made shorter, as the discovery tests do: motor scans try two baud rates, and
the user moves the leader arm within a second.

    python velmora_on_test_machine.py capture
"""

import errno
import functools
import json
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import aioice.ice  # noqa: E402
import cv2  # noqa: E402
import serial.tools.list_ports  # noqa: E402
from serial.tools.list_ports_common import ListPortInfo  # noqa: E402

from fake_camera import FakeCamera  # noqa: E402

CH340 = 0x1A86


def comports(*args, **kwargs):
    ports = []
    for device, serial_number in json.loads(os.environ["VELMORA_TEST_PORTS"]):
        port = ListPortInfo(device, skip_link_detection=True)
        port.vid, port.pid, port.serial_number = CH340, 0x7523, serial_number
        port.description, port.manufacturer = "USB Serial", "QinHeng"
        ports.append(port)
    return ports


serial.tools.list_ports.comports = comports

DENIED = set(json.loads(os.environ.get("VELMORA_TEST_DENIED", "[]")))
_open = os.open


def refusing_open(path, flags, mode=0o777, *, dir_fd=None):
    if os.fsdecode(path) in DENIED:
        raise PermissionError(errno.EACCES, "Permission denied", os.fsdecode(path))
    return _open(path, flags, mode, dir_fd=dir_fd)


os.open = refusing_open
cv2.VideoCapture = FakeCamera
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from lerobot.motors.feetech import FeetechMotorsBus  # noqa: E402

import velmora.cli  # noqa: E402
import velmora.ports  # noqa: E402
import velmora.webrtc_streamer  # noqa: E402

FeetechMotorsBus.available_baudrates = [57_600, 1_000_000]
velmora.ports.detect_leader_by_motion = functools.partial(velmora.ports.detect_leader_by_motion, duration=1.0)
velmora.webrtc_streamer.STUN_HOST = "stun.invalid"
velmora.webrtc_streamer.TURN_HOST = "turn.invalid"

sys.argv = ["velmora", *sys.argv[1:]]
velmora.cli.main()
