"""Fixtures for the hardware discovery tests: what the machine would have (USB serial ports,
servos on them, answers at the console) and what the modules print."""

import io
import pathlib
import sys

import pytest
from rich.console import Console
from serial.tools.list_ports_common import ListPortInfo

import velmora.cameras
import velmora.config
import velmora.ports
import velmora.robots
from peers.servo_sim import ServoSim

CH340 = 0x1A86  # a known motor adapter
UNKNOWN_VENDOR = 0x2341


def usb_port(device, serial_number="SN0", vid=CH340, pid=0x7523, description="USB Serial", manufacturer="QinHeng"):
    """A port as pyserial lists it."""
    port = ListPortInfo(device, skip_link_detection=True)
    port.vid, port.pid, port.serial_number = vid, pid, serial_number
    port.description, port.manufacturer = description, manufacturer
    return port


def builtin_port(device="/dev/ttyS0"):
    """A serial port that is no USB device."""
    port = ListPortInfo(device, skip_link_detection=True)
    port.description = "ttyS0"
    return port


class Printed:
    """Everything the three modules print through their consoles, as plain text."""

    def __init__(self):
        self.buffer = io.StringIO()
        self.console = Console(file=self.buffer, width=160, color_system=None, force_terminal=False,
                               legacy_windows=False)

    @property
    def text(self):
        return self.buffer.getvalue()

    @property
    def lines(self):
        return self.text.splitlines()


@pytest.fixture
def printed(monkeypatch):
    out = Printed()
    for module in (velmora.ports, velmora.cameras, velmora.robots):
        monkeypatch.setattr(module, "console", out.console)
    return out


@pytest.fixture
def lerobot_home(monkeypatch, tmp_path):
    """The LeRobot home directory; returns the configuration directory inside it."""
    monkeypatch.setattr(velmora.config, "HF_LEROBOT_HOME", str(tmp_path / "lerobot"))
    return tmp_path / "lerobot" / "velmora"


@pytest.fixture
def plugged(monkeypatch):
    """plugged(*ports) makes pyserial list exactly these ports."""
    listed = []
    monkeypatch.setattr("serial.tools.list_ports.comports", lambda *args, **kwargs: list(listed))

    def plug(*ports):
        listed[:] = ports

    return plug


@pytest.fixture
def typed(monkeypatch):
    """typed(*lines) answers the console's questions with these lines, then end of input."""

    def type_in(*lines):
        monkeypatch.setattr(sys, "stdin", io.StringIO("".join(line + "\n" for line in lines)))

    return type_in


@pytest.fixture
def servos():
    """servos(family, ids, ...) starts a simulated servo bus on a pty; all stop after the test."""
    started = []

    def start(family, ids, **kwargs):
        sim = ServoSim(family, ids, **kwargs)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.close()


@pytest.fixture
def narrow_baudrates(monkeypatch):
    """Real scans try two baud rates instead of all of them, so a scan takes seconds."""
    from lerobot.motors.dynamixel import DynamixelMotorsBus
    from lerobot.motors.feetech import FeetechMotorsBus

    for bus in (FeetechMotorsBus, DynamixelMotorsBus):
        monkeypatch.setattr(bus, "available_baudrates", [57_600, 1_000_000])


def read_text(path):
    return pathlib.Path(path).read_text()
