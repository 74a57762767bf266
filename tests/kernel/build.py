"""Builds the kernel's test module (never shipped) next to the installed package."""

import importlib
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / f"kernel-tests-{sys.implementation.cache_tag}"


def build_kernel_test_module():
    import pybind11

    env = dict(os.environ)
    # cmake and ninja come with the test extra, beside this interpreter
    env["PATH"] = os.pathsep.join([str(pathlib.Path(sys.executable).parent), env.get("PATH", "")])
    steps = [
        ["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
         "-DVELMORA_KERNEL_TESTS=ON"],
        ["cmake", "--build", str(BUILD), "--target", "velmora_kernel_test"],
    ]
    for step in steps:
        done = subprocess.run(step, env=env, capture_output=True, text=True)
        if done.returncode:
            raise RuntimeError(f"{' '.join(step)} failed:\n{done.stdout}\n{done.stderr}")
    sys.path.insert(0, str(BUILD))
    try:
        return importlib.import_module("velmora_kernel_test")
    finally:
        sys.path.remove(str(BUILD))
