"""The kernel's blocking-call facility: native waits that a Ctrl-C ends and other threads run
beside, and an interpreter exit that ends no daemon thread inside them."""

import concurrent.futures
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from kernel.build import BUILD

CRASHES = ("Segmentation fault", "Fatal Python error", "terminate called", "Aborted", "Traceback")


def test_wait_ends_when_set_or_at_its_limit_and_lets_others_run(kt):
    flag, ticks, stop = kt.Flag(), [], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.005)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        began, released = time.monotonic(), kt.gil_releases()
        assert flag.wait(0.3) is False
        assert 0.3 <= time.monotonic() - began < 5
        assert len(ticks) > 10 and kt.gil_releases() > released
        threading.Timer(0.1, flag.set).start()
        assert flag.wait(-1) is True  # no limit: ends when set
    finally:
        stop.set()
        ticker.join()
    assert flag.wait(0) is True and not kt.exiting()


def test_nan_is_no_limit(kt):
    """As Python's own waits have it from 3.11 on: ValueError, before anything waits."""
    nan = float("nan")
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        future = pool.submit(time.sleep, 0.2)
        for wait in (lambda: kt.Flag().wait(nan), lambda: kt.future_result(future, nan), lambda: kt.seconds_of(nan)):
            with pytest.raises(ValueError, match="NaN"):
                wait()
    assert kt.seconds_of(2) == 2.0 and kt.seconds_of(-1.5) == -1.5


def test_ctrl_c_ends_a_wait(kt):
    flag = kt.Flag()
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
    began = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        flag.wait(30)
    assert time.monotonic() - began < 10


@pytest.mark.parametrize("work, timeout, expected", [
    (lambda: time.sleep(0.2) or "done", 30, "done"),
    (lambda: 1 / 0, None, ZeroDivisionError),
    (lambda: time.sleep(0.6), 0.1, concurrent.futures.TimeoutError),
], ids=["value", "error", "timeout"])
def test_future_result(kt, work, timeout, expected):
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        future = pool.submit(work)
        if isinstance(expected, type):
            with pytest.raises(expected) as raised:
                kt.future_result(future, timeout)
            if timeout is not None:
                assert str(raised.value) == f"no result within {timeout} s" and not future.done()
        else:
            assert kt.future_result(future, timeout) == expected


def exit_child(kt, code, check=True, first=""):
    """Runs `code` as a script with the kernel's test module imported as `kt`, `first` before that
    import; with `check`, it must end well."""
    script = (f"import sys, threading, time\n{textwrap.dedent(first)}"
              f"sys.path.insert(0, {str(BUILD)!r})\nimport velmora_kernel_test as kt\n")
    env = dict(os.environ, PYTHONFAULTHANDLER="1")
    began = time.monotonic()
    done = subprocess.run([sys.executable, "-c", script + textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=60)
    output = done.stdout + done.stderr
    assert not check or (done.returncode == 0 and not any(crash in output for crash in CRASHES)), output
    return output, time.monotonic() - began


@pytest.mark.parametrize("thread", [
    "lambda: flag.wait(-1)",                                         # waits without limit
    "lambda: [flag.wait(0.01) for _ in iter(int, 1)]",               # keeps entering waits
    "lambda: kt.cancellable_call(lambda: event.wait() and print('woken', flush=True), event.set)",  # exit cancels it
], ids=["waiting", "re-entering", "cancellable"])
@pytest.mark.parametrize("exit_hook", [True, False], ids=["exit hook", "control: none"])
def test_script_ends_while_a_daemon_thread_blocks(kt, thread, exit_hook):
    """With the exit hook the thread leaves through its own frames before the interpreter
    finalizes (its `finally` runs); without it (the control) it is stopped for good where it waits."""
    # Registered before the kernel's hook, so run after it: once the thread is out of the extension,
    # its `finally` still needs the GIL for a moment before the interpreter finalizes.
    first = "import atexit\nleft = threading.Event()\natexit.register(left.wait, 10)\n"
    output, elapsed = exit_child(kt, f"""
        flag, event = kt.Flag(), threading.Event()
        def run():
            try:
                ({thread})()
            finally:
                print("left", flush=True)
                left.set()
        threading.Thread(target=run, daemon=True).start()
        time.sleep(0.3)
        {"" if exit_hook else "atexit._clear()"}
        print("leaving")
        """, first=first)
    assert "leaving" in output and elapsed < 30
    assert ("left" in output) == exit_hook, output
    assert ("woken" in output) == (exit_hook and "cancellable" in thread), output


def test_a_daemon_thread_that_outlasts_the_exit_hook_parks(kt):
    # The hook waits 3 s for the native work, gives up, and the work ends while exit goes on.
    output, elapsed = exit_child(kt, """
        class SlowToFinalize:
            def __del__(self):
                time.sleep(4)  # exit is still going on when the work ends
        slow_to_finalize = SlowToFinalize()
        def work():
            kt.native_sleep(5)
            print("took the GIL back")
        threading.Thread(target=work, daemon=True).start()
        time.sleep(0.3)
        """)
    assert "took the GIL back" not in output and elapsed < 30


@pytest.mark.parametrize("exit_hook", [True, False], ids=["exit hook", "control: none"])
def test_no_thread_is_ended_inside_the_extension(kt, exit_hook):
    """A daemon thread keeps calling into the extension, which keeps calling Python: at exit it must
    be out of the extension's frames, not unwound through them (the control, without the exit hook,
    shows that it is otherwise)."""
    outputs = []
    # The control needs the thread to be inside at the moment the interpreter ends it, which most
    # runs catch but not every one: it runs until one does, ten times at most.
    for _ in range(3 if exit_hook else 10):
        output, _ = exit_child(kt, f"""
            import atexit
            def churn():
                while True:
                    kt.spin(lambda: sum(range(200)), 2000)
            threading.Thread(target=churn, daemon=True).start()
            time.sleep(0.3)
            {"" if exit_hook else "atexit._clear()"}
            """, check=exit_hook)
        outputs.append(output)
        if not exit_hook and "unwound inside the extension" in output:
            break
    unwound = ["unwound inside the extension" in output for output in outputs]
    assert not any(unwound) if exit_hook else any(unwound), outputs


def test_a_thread_that_is_no_daemon_is_waited_for(kt):
    output, _ = exit_child(kt, """
        def wait():
            kt.Flag().wait(1)
            print("waited its limit")
        threading.Thread(target=wait).start()
        """)
    assert "waited its limit" in output
