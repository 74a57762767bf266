"""velmora.robots: robot and teleoperator types from the motor family, or from a menu."""

import types

import pytest

import velmora.robots as robots
from hardware import printed, typed  # noqa: F401


def port(motor_type):
    return types.SimpleNamespace(motor_type=motor_type)


@pytest.mark.parametrize("found, expected, name", [
    ([], None, None),
    ([port(None), port("")], None, None),
    ([object()], None, None),  # no motor_type at all
    ([port("servo"), port("feetech")], ("so101_follower", "so101_leader"), "SO-101"),
    ([port("dynamixel"), port("feetech")], ("koch_follower", "koch_leader"), "Koch v1.1"),
], ids=["no-ports", "no-types", "no-attribute", "unknown-skipped", "first-wins"])
def test_infer_robot_type(printed, found, expected, name):
    assert robots.infer_robot_type(found) == expected
    assert printed.lines == ([f"Detected robot type: {name}"] if name else [])


MENU = ["", "Select your robot type:", "  [1] SO-101", "  [2] SO-100", "  [3] Koch v1.1", "  [0] Other (enter manually)"]


@pytest.mark.parametrize("answer, expected, name", [
    ("", ("so101_follower", "so101_leader"), "SO-101"),
    ("2", ("so100_follower", "so100_leader"), "SO-100"),
    (" +3 ", ("koch_follower", "koch_leader"), "Koch v1.1"),
])
def test_menu_presets(printed, typed, capsys, answer, expected, name):
    typed(answer)
    assert robots.prompt_robot_type() == expected
    assert printed.lines == MENU + [f"  Using {name}"]
    assert "Selection [1]: " in capsys.readouterr().out


@pytest.mark.parametrize("answer", ["0", "4", "-1", "koch", "99999999999999999999999"])
def test_menu_other_asks_for_both_types(printed, typed, capsys, answer):
    typed(answer, "my_follower ", "my_leader")
    assert robots.prompt_robot_type() == ("my_follower ", "my_leader")
    assert printed.lines == MENU
    prompts = capsys.readouterr().out
    assert "Robot type (e.g., so101_follower): " in prompts and "Teleop type (e.g., so101_leader): " in prompts


def test_module():
    assert robots.__doc__ == "Robot type inference and selection utilities."
    assert robots._MOTOR_TYPE_TO_ROBOT == {"feetech": ("SO-101", "so101_follower", "so101_leader"),
                                           "dynamixel": ("Koch v1.1", "koch_follower", "koch_leader")}
