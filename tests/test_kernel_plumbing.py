"""The kernel's plumbing: module globals read at use time, `with` blocks, clean-up steps."""

import pytest


def test_globals_are_read_when_used(kt, monkeypatch):
    assert kt.read_global("setting") == "bound"
    monkeypatch.setattr(kt, "setting", "replaced")
    assert kt.read_global("setting") == "replaced"
    with pytest.raises(NameError, match="'missing' is not defined"):
        kt.read_global("missing")


class Manager:
    def __init__(self, suppress=False, exit_raises=False):
        self.suppress, self.exit_raises, self.calls = suppress, exit_raises, []

    def __enter__(self):
        self.calls.append("enter")
        return "entered"

    def __exit__(self, kind, value, traceback):
        self.calls.append((kind, value, traceback))
        if self.exit_raises:
            raise OSError("in __exit__")
        return self.suppress


def test_with_passes_the_entered_value_and_exits_cleanly(kt):
    manager, seen = Manager(), []
    kt.with_block(manager, seen, "return")
    assert seen == ["entered", "after"]
    assert manager.calls == ["enter", (None, None, None)]


@pytest.mark.parametrize("then, error", [("raise", ValueError), ("cpp", RuntimeError),
                                         ("interrupt", KeyboardInterrupt)])
def test_with_hands_the_error_to_exit_and_passes_it_on(kt, then, error):
    manager, seen = Manager(), []
    with pytest.raises(error) as raised:
        kt.with_block(manager, seen, then)
    kind, value, traceback = manager.calls[1]
    assert kind is error and value is raised.value and traceback in (None, value.__traceback__)
    assert seen == ["entered"]


@pytest.mark.parametrize("then", ["raise", "cpp", "interrupt"])
def test_with_honours_suppression(kt, then):
    manager, seen = Manager(suppress=True), []
    kt.with_block(manager, seen, then)
    assert seen == ["entered", "after"]


def test_an_error_in_exit_replaces_the_body_error_with_it_as_context(kt):
    with pytest.raises(OSError, match="in __exit__") as raised:
        kt.with_block(Manager(exit_raises=True), [], "raise")
    assert isinstance(raised.value.__context__, ValueError)


class Steps:
    def __init__(self, *failing):
        self.failing, self.ran = failing, []

    def step(self, name):
        def run():
            self.ran.append(name)
            if name in self.failing:
                raise OSError(name)
        return run


def fail(message):
    def work():
        raise ValueError(message)
    return work


def test_finally_runs_every_step_and_returns_the_result(kt):
    steps = Steps()
    assert kt.run_steps(lambda: 42, [steps.step("a"), steps.step("b")], False) == 42
    assert steps.ran == ["a", "b"]


@pytest.mark.parametrize("failing", [(), ("a",), ("a", "b")])
def test_finally_keeps_the_work_error_over_failing_steps(kt, failing):
    steps = Steps(*failing)
    with pytest.raises(ValueError, match="work"):
        kt.run_steps(fail("work"), [steps.step("a"), steps.step("b")], False)
    assert steps.ran == ["a", "b"]


def test_finally_passes_on_the_first_failing_step(kt):
    steps = Steps("a", "b")
    with pytest.raises(OSError, match="a"):
        kt.run_steps(lambda: None, [steps.step("a"), steps.step("b")], False)
    assert steps.ran == ["a", "b"]


def test_on_failure_steps_run_only_when_the_work_fails(kt):
    steps = Steps()
    assert kt.run_steps(lambda: "done", [steps.step("a"), steps.step("b")], True) == "done"
    assert steps.ran == []
    steps = Steps("a")
    with pytest.raises(ValueError, match="work"):
        kt.run_steps(fail("work"), [steps.step("a"), steps.step("b")], True)
    assert steps.ran == ["a", "b"]


def test_an_interrupt_in_the_work_still_runs_the_steps(kt):
    steps = Steps()

    def interrupted():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        kt.run_steps(interrupted, [steps.step("a"), steps.step("b")], False)
    assert steps.ran == ["a", "b"]
