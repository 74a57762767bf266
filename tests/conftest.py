import os
import subprocess
import sys
import textwrap

import pytest

from kernel.build import build_kernel_test_module
from peers.backend import Backend
from peers.flight_server import RecordingFlightServer


@pytest.fixture(scope="session")
def kt():
    """The kernel's test module: coroutines and classes built with the interop kernel."""
    return build_kernel_test_module()


def run_python(code, env=None, unset=(), check=True):
    """Runs `code` in a fresh interpreter with `env` added and `unset` removed from the environment."""
    full_env = {k: v for k, v in os.environ.items() if k not in unset}
    full_env.update(env or {})
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                          capture_output=True, text=True, timeout=120)
    if check and done.returncode:
        raise AssertionError(f"exit {done.returncode}\n{done.stdout}\n{done.stderr}")
    return done


@pytest.fixture
def flight_server():
    server = RecordingFlightServer()
    yield server
    if server.stall is not None:
        server.stall.set()
    server.shutdown()


@pytest.fixture
def backend():
    service = Backend()
    yield service
    service.close()
