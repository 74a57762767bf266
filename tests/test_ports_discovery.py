"""velmora.ports: port records, the serial-port listing and the parallel motor scan."""

import dataclasses
import threading
import time

import pytest

import velmora.ports as ports
from conftest import run_python
from hardware import (CH340, UNKNOWN_VENDOR, builtin_port, lerobot_home, narrow_baudrates, plugged,  # noqa: F401
                      printed, servos, usb_port)


def test_hardware_modules_import_without_lerobot():
    out = run_python("""
        import sys
        import velmora.cameras
        print("velmora.ports" in sys.modules)
        import velmora, velmora.ports, velmora.robots
        heavy = sorted({m.split(".")[0] for m in sys.modules} & {"lerobot", "torch"})
        print(heavy)
        print(velmora.ports.__doc__.splitlines())
    """).stdout.splitlines()
    assert out == [
        "False",
        "[]",
        "['Port discovery and configuration utilities for robot hardware.', '', "
        "'Provides auto-discovery of robot motor controllers and persistent port configuration.']",
    ]


def test_port_info_is_a_dataclass_built_from_pyserial():
    assert [(f.name, f.default) for f in dataclasses.fields(ports.PortInfo)] == [
        ("device", dataclasses.MISSING), ("description", dataclasses.MISSING), ("manufacturer", dataclasses.MISSING),
        ("vid", dataclasses.MISSING), ("pid", dataclasses.MISSING), ("serial_number", dataclasses.MISSING),
        ("motor_ids", None), ("baudrate", None), ("motor_type", None)]
    assert ports.PortInfo.__doc__ == "Information about a discovered serial port."

    class Subclass(ports.PortInfo):
        pass

    info = Subclass.from_list_port_info(usb_port("/dev/ttyACM0", "A5", description="", manufacturer="QinHeng"))
    assert type(info) is Subclass
    assert dataclasses.asdict(info) == dataclasses.asdict(
        ports.PortInfo("/dev/ttyACM0", "Unknown", "QinHeng", CH340, 0x7523, "A5"))
    assert ports.PortInfo.from_list_port_info(usb_port("x", description=None)).description == "Unknown"


def test_listing_keeps_the_order_and_leaves_out_non_usb_ports(plugged):
    plugged(usb_port("/dev/ttyUSB1", "B"), builtin_port(), usb_port("/dev/ttyUSB0", "A"))
    assert [p.device for p in ports.list_serial_ports()] == ["/dev/ttyUSB1", "/dev/ttyUSB0"]
    assert [p.device for p in ports.list_serial_ports(filter_usb=False)] == ["/dev/ttyUSB1", "/dev/ttyS0",
                                                                             "/dev/ttyUSB0"]
    first, again = ports.list_serial_ports()[0], ports.list_serial_ports()[0]
    assert first == again and first is not again  # new records on every listing


def test_config_dir_follows_the_setting_and_only_file_paths_create_it(lerobot_home, monkeypatch, tmp_path):
    assert ports.get_config_dir() == lerobot_home and not lerobot_home.exists()
    assert ports.get_ports_config_path() == lerobot_home / "ports.json"
    assert lerobot_home.is_dir() and not (lerobot_home / "ports.json").exists()
    monkeypatch.setattr(ports.config, "HF_LEROBOT_HOME", str(tmp_path / "other"))
    assert ports.get_setup_config_path() == tmp_path / "other" / "velmora" / "setup.json"


def test_ports_table(printed):
    found = ports.PortInfo("/dev/ttyACM0", "USB Single Serial", None, CH340, 0x55D3, "A", [1, 2, 3, 4, 5, 6],
                           1_000_000, "feetech")
    plain = ports.PortInfo("/dev/ttyUSB9", "odd [/bold] name [x]", None, None, 0x0001, None)
    table = ports._create_ports_table([found, plain])
    assert table.title == "USB Serial Ports" and table.header_style == "bold cyan"
    assert [(c.header, c.style) for c in table.columns] == [
        ("Device", "green"), ("Description", ""), ("VID:PID", "dim"), ("Motor Type", "yellow"), ("Motors", "magenta")]
    printed.console.print(table)
    assert "│ /dev/ttyACM0 │ USB Single Serial    │ 1A86:55D3 │ feetech    │ 6      │" in printed.lines
    assert "│ /dev/ttyUSB9 │ odd [/bold] name [x] │ -         │ -          │ -      │" in printed.lines


# ----- the scan, through stand-ins for the bus classes' scan_port ------------------------------------


@pytest.fixture
def bus_scans(monkeypatch):
    """Replaces scan_port of LeRobot's two bus classes; returns the calls and the answers to give."""
    from lerobot.motors.dynamixel import DynamixelMotorsBus
    from lerobot.motors.feetech import FeetechMotorsBus

    calls, answers = [], {}

    def stand_in(family):
        def scan_port(cls, port):
            calls.append((family, port))
            answer = answers.get((family, port), {})
            if isinstance(answer, BaseException):
                raise answer
            return answer
        return classmethod(scan_port)

    monkeypatch.setattr(FeetechMotorsBus, "scan_port", stand_in("feetech"))
    monkeypatch.setattr(DynamixelMotorsBus, "scan_port", stand_in("dynamixel"))
    return calls, answers


@pytest.mark.parametrize("motor_type, answers, expected, asked", [
    (None, {}, (None, None), ["feetech", "dynamixel"]),
    (None, {"feetech": {1_000_000: [1, 2]}}, ({1_000_000: [1, 2]}, "feetech"), ["feetech"]),
    (None, {"dynamixel": {57_600: [3]}}, ({57_600: [3]}, "dynamixel"), ["feetech", "dynamixel"]),
    (None, {"feetech": OSError("[Errno 22] Invalid argument"), "dynamixel": {57_600: [3]}},
     ({57_600: [3]}, "dynamixel"), ["feetech", "dynamixel"]),
    ("dynamixel", {"feetech": {1: [1]}}, (None, None), ["dynamixel"]),
    ("servo", {}, (None, None), []),
    ("", {"dynamixel": {9600: [1]}}, ({9600: [1]}, "dynamixel"), ["feetech", "dynamixel"]),
], ids=["nothing", "feetech", "dynamixel", "scan-raises", "one-family", "unknown-family", "empty-type"])
def test_scan_tries_the_families_in_order(bus_scans, motor_type, answers, expected, asked):
    calls, given = bus_scans
    given.update({(family, "/dev/x"): answer for family, answer in answers.items()})
    assert ports.scan_port_for_motors("/dev/x", motor_type) == expected
    assert calls == [(family, "/dev/x") for family in asked]


def test_scan_follows_the_supported_types_at_call_time(bus_scans, monkeypatch):
    calls, _ = bus_scans
    monkeypatch.setattr(ports, "SUPPORTED_MOTOR_TYPES", ["dynamixel"])
    ports.scan_port_for_motors("/dev/x")
    assert calls == [("dynamixel", "/dev/x")]


def test_without_lerobot_every_port_has_no_motors(monkeypatch, plugged, printed):
    monkeypatch.setitem(__import__("sys").modules, "lerobot.motors.feetech", None)
    monkeypatch.setitem(__import__("sys").modules, "lerobot.motors.dynamixel", None)
    plugged(usb_port("/dev/ttyUSB0"))
    assert ports.find_robot_ports() == []
    assert printed.lines[-1] == "No motors found on any port."


def test_no_usb_ports(monkeypatch, plugged, printed):
    monkeypatch.setattr(ports, "scan_port_for_motors", None)  # never called
    plugged(builtin_port())
    assert ports.find_robot_ports() == []
    assert printed.lines == ["No USB serial ports found.", "Make sure your robot is connected via USB."]
    assert ports.find_robot_ports(verbose=False) == [] and len(printed.lines) == 2


@pytest.mark.parametrize("listed, filter_known_vids, scanned", [
    ([("/dev/a", UNKNOWN_VENDOR), ("/dev/b", UNKNOWN_VENDOR)], True, ["/dev/a", "/dev/b"]),
    ([("/dev/a", UNKNOWN_VENDOR), ("/dev/b", CH340)], True, ["/dev/b"]),
    ([("/dev/a", UNKNOWN_VENDOR), ("/dev/b", 0x0403)], False, ["/dev/a", "/dev/b"]),
], ids=["unknown-vendors-all-scanned", "known-vendor-preferred", "filter-off"])
def test_candidates(monkeypatch, plugged, printed, listed, filter_known_vids, scanned):
    calls = []
    monkeypatch.setattr(ports, "scan_port_for_motors", lambda device, motor_type: calls.append(device) or (None, None))
    plugged(*[usb_port(device, vid=vid) for device, vid in listed])
    assert ports.find_robot_ports(filter_known_vids=filter_known_vids) == []
    assert sorted(calls) == scanned
    assert printed.lines == ["", f"Scanning {len(scanned)} port(s) (auto-detecting type)...",
                             "No motors found on any port."]


def test_first_baud_rate_wins_and_records_are_filled_in_place(monkeypatch, plugged, printed):
    ids = [4, 2]
    monkeypatch.setattr(ports, "scan_port_for_motors",
                        lambda device, motor_type: ({57_600: ids, 1_000_000: [9]}, motor_type))
    plugged(usb_port("/dev/ttyACM0"))
    [found] = ports.find_robot_ports(motor_type="dynamixel")
    assert (found.baudrate, found.motor_type) == (57_600, "dynamixel") and found.motor_ids is ids
    assert printed.lines[1] == "Scanning 1 port(s) for dynamixel motors..."
    assert printed.lines[-1] == "Found 1 port(s) with motors"
    assert "Ports with Motors" in printed.text


def test_limit_stops_collecting_but_waits_for_running_scans(monkeypatch, plugged, printed):
    slow_started, finished = threading.Event(), threading.Event()

    def scan(device, motor_type):
        if device == "/dev/slow":
            slow_started.set()
            time.sleep(0.3)
            finished.set()
        else:
            slow_started.wait(5)  # both scans are running when the first result comes in
        return {1_000_000: [1]}, "feetech"

    monkeypatch.setattr(ports, "scan_port_for_motors", scan)
    plugged(usb_port("/dev/fast"), usb_port("/dev/slow"))
    found = ports.find_robot_ports(limit=1, verbose=False)
    assert [p.device for p in found] == ["/dev/fast"]
    assert finished.is_set()
    assert [p.device for p in ports.find_robot_ports(limit=0, verbose=False)] == ["/dev/fast", "/dev/slow"]


def test_a_scan_that_raises_outside_the_exception_family_reaches_the_caller(monkeypatch, plugged):
    def scan(device, motor_type):
        raise KeyboardInterrupt

    monkeypatch.setattr(ports, "scan_port_for_motors", scan)
    plugged(usb_port("/dev/a"))
    with pytest.raises(KeyboardInterrupt):
        ports.find_robot_ports(verbose=False)


# ----- the scan against simulated servos, through LeRobot's own buses -------------------------------


def test_discovery_finds_both_motor_families_on_simulated_servos(narrow_baudrates, servos, plugged, printed):
    feetech = servos("feetech", [1, 2, 3, 4, 5, 6], baudrate=1_000_000)
    dynamixel = servos("dynamixel", [1, 2], baudrate=57_600)
    silent = servos("feetech", [])
    plugged(usb_port(feetech.device, "F1"), usb_port("/dev/ttyUSB7", vid=UNKNOWN_VENDOR),
            usb_port(dynamixel.device, "D1", vid=0x0403), usb_port(silent.device, "S1"), builtin_port())

    found = ports.find_robot_ports()

    by_device = {p.device: p for p in found}
    assert set(by_device) == {feetech.device, dynamixel.device}
    assert (by_device[feetech.device].motor_type, by_device[feetech.device].baudrate,
            by_device[feetech.device].motor_ids) == ("feetech", 1_000_000, [1, 2, 3, 4, 5, 6])
    assert (by_device[dynamixel.device].motor_type, by_device[dynamixel.device].baudrate,
            by_device[dynamixel.device].motor_ids) == ("dynamixel", 57_600, [1, 2])
    assert printed.lines[1] == "Scanning 3 port(s) (auto-detecting type)..."
    assert printed.lines[-1] == "Found 2 port(s) with motors"
    assert f"│ {feetech.device} " in printed.text and "│ 1A86:7523 │ feetech    │ 6 " in printed.text
