import os
import subprocess
import sys
import textwrap

import pytest

from kernel.build import build_kernel_test_module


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
