"""velmora.ports: telling the leader arm from the follower by motion, through LeRobot's buses
reading simulated servos."""

import logging
import time

import pytest

import velmora.ports as ports
from hardware import CH340, printed, servos, typed  # noqa: F401

REQUEST = ["", "Move the LEADER arm now (the arm you control by hand).", "Keep the other arm still."]


def shown(printed):
    """The printed lines but the empty ones (a transient spinner leaves one on a console that is no terminal)."""
    return [line for line in printed.lines if line]


def arm(sim, ids="all", motor_type=None):
    ids = sorted(sim.registers) if ids == "all" else ids
    return ports.PortInfo(sim.device, "USB Serial", None, CH340, 0x7523, None, ids, sim.baudrate,
                          motor_type or sim.family)


@pytest.fixture
def opened_buses(monkeypatch):
    """Every bus the detection opens, still LeRobot's own classes."""
    import lerobot.motors.dynamixel
    import lerobot.motors.feetech

    opened = []

    def recording(bus_class):
        class Recording(bus_class):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                opened.append(self)
        return Recording

    for module, name in ((lerobot.motors.feetech, "FeetechMotorsBus"), (lerobot.motors.dynamixel, "DynamixelMotorsBus")):
        monkeypatch.setattr(module, name, recording(getattr(module, name)))
    return opened


@pytest.fixture
def lerobot_logger():
    logger = logging.getLogger("lerobot")
    before = logger.level
    logger.setLevel(logging.DEBUG)
    yield logger
    logger.setLevel(before)


@pytest.mark.parametrize("family_a, family_b, mover", [
    ("feetech", "feetech", "a"), ("dynamixel", "dynamixel", "b"), ("feetech", "dynamixel", "b"),
])
def test_the_moved_arm_is_the_leader(servos, printed, opened_buses, family_a, family_b, mover):
    moving = {1: [2048, 2060], 2: [100, 80, 60]}  # 12 + 40 from where they started
    a = servos(family_a, [1, 2], positions=moving if mover == "a" else {})
    b = servos(family_b, [1, 2], positions=moving if mover == "b" else {1: [5, 6]})
    port_a, port_b = arm(a), arm(b)
    leader, follower = ports.detect_leader_by_motion(port_a, port_b, duration=0.3)
    expected = (port_a, port_b) if mover == "a" else (port_b, port_a)
    assert leader is expected[0] and follower is expected[1]
    assert printed.lines[:3] == REQUEST
    assert shown(printed) == REQUEST[1:] + [f"Detected leader: {leader.device}"]
    assert all(count >= 2 for sim in (a, b) for count in sim.position_reads.values())
    assert [bus.port_handler.is_open for bus in opened_buses] == [False, False]


@pytest.mark.parametrize("moves_a, moves_b, duration", [
    ({}, {}, 0.3),
    ({1: [0, 100]}, {2: [500, 400]}, 0.3),
    ({1: [0, 30]}, {}, 0.3),
    ({1: [0, 100]}, {}, 0),
], ids=["neither-moved", "same-total", "exactly-the-threshold", "no-time"])
@pytest.mark.parametrize("answer", ["1", "2"])
def test_the_user_is_asked_when_motion_does_not_decide(servos, printed, typed, capsys, moves_a, moves_b, duration,
                                                       answer):
    a, b = servos("feetech", [1, 2], positions=moves_a), servos("feetech", [1, 2], positions=moves_b)
    port_a, port_b = arm(a), arm(b)
    typed(answer)
    leader, follower = ports.detect_leader_by_motion(port_a, port_b, duration=duration)
    assert (leader, follower) == ((port_a, port_b) if answer == "1" else (port_b, port_a))
    assert shown(printed) == REQUEST[1:] + [
        "Could not detect motion automatically.",
        "Which port is the LEADER (the arm you move by hand)?",
        f"  [1] {port_a.device}",
        f"  [2] {port_b.device}",
    ]
    assert "Selection [1/2]:" in capsys.readouterr().out
    if duration == 0:
        assert a.position_reads == b.position_reads == {1: 1, 2: 1}  # the initial reading only


def test_picker_asks_again_until_it_gets_a_choice(printed, typed):
    one, two = ports.PortInfo("/dev/a", "", None, None, None, None), ports.PortInfo("/dev/b", "", None, None, None, None)
    typed("3", "leader", "2")
    assert ports._manual_role_picker(one, two) == (two, one)


def test_an_arm_without_motor_ids_counts_nothing(servos, printed):
    a = servos("dynamixel", [1], positions={1: [0, 0x7FFFFFFF]})
    b = servos("dynamixel", [1, 2], positions={1: [0, 1000]})
    port_a, port_b = arm(a), arm(b, ids=None)
    assert ports.detect_leader_by_motion(port_a, port_b, duration=0.2) == (port_a, port_b)
    assert b.position_reads == {1: 0, 2: 0}


@pytest.mark.parametrize("type_b, error", [(None, ValueError), ("", ValueError), ("servo", KeyError)])
def test_ports_without_a_known_motor_type(servos, printed, opened_buses, type_b, error):
    a = servos("feetech", [1])
    port_b = ports.PortInfo("/dev/b", "", None, None, None, None, [1], 1_000_000, type_b)
    with pytest.raises(error) as raised:
        ports.detect_leader_by_motion(arm(a), port_b)
    if error is ValueError:
        assert str(raised.value) == "Both ports must have a known motor_type before motion detection"
    else:
        assert raised.value.args == ("servo",)
    assert printed.lines == REQUEST and opened_buses == []


def test_the_second_bus_failing_to_open_closes_the_first(servos, printed, opened_buses, lerobot_logger):
    a = servos("feetech", [1])
    port_b = ports.PortInfo("/dev/velmora-no-such-port", "", None, None, None, None, [1], 1_000_000, "feetech")
    with pytest.raises(ConnectionError):
        ports.detect_leader_by_motion(arm(a), port_b)
    assert opened_buses[0].port_handler.is_open is False
    assert lerobot_logger.level == logging.DEBUG


def test_the_first_bus_failing_to_open_opens_no_other(servos, printed, opened_buses, lerobot_logger):
    b = servos("dynamixel", [1])
    port_a = ports.PortInfo("/dev/velmora-no-such-port", "", None, None, None, None, [1], 1_000_000, "feetech")
    with pytest.raises(ConnectionError):
        ports.detect_leader_by_motion(port_a, arm(b))
    assert [bus.port for bus in opened_buses] == [port_a.device]  # the second bus is never made
    assert opened_buses[0].port_handler.is_open is False
    assert lerobot_logger.level == logging.DEBUG


def test_an_interrupt_while_sampling_closes_the_ports_and_restores_the_logger(servos, printed, opened_buses,
                                                                              lerobot_logger, monkeypatch):
    real_sleep, levels = time.sleep, []

    def sleep(seconds):
        levels.append(lerobot_logger.level)
        if len(levels) == 2:
            raise KeyboardInterrupt
        real_sleep(seconds)

    monkeypatch.setattr(time, "sleep", sleep)
    a, b = servos("feetech", [1]), servos("dynamixel", [1])
    with pytest.raises(KeyboardInterrupt):
        ports.detect_leader_by_motion(arm(a), arm(b), duration=30)
    assert levels == [logging.WARNING, logging.WARNING]
    assert [bus.port_handler.is_open for bus in opened_buses] == [False, False]
    assert lerobot_logger.level == logging.DEBUG


def test_suppressing_lerobot_logging_restores_the_own_level(lerobot_logger):
    lerobot_logger.setLevel(logging.NOTSET)
    with pytest.raises(RuntimeError):
        with ports._suppress_lerobot_logging():
            assert lerobot_logger.level == logging.WARNING
            raise RuntimeError
    assert lerobot_logger.level == logging.NOTSET
