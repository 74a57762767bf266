"""The package: one library, one export, submodules served from it."""

import importlib.metadata
import importlib.util
import pathlib
import subprocess

import pytest

from conftest import run_python


def test_one_library_at_the_top_with_one_export():
    files = [f for f in importlib.metadata.files("velmora") if f.suffix in (".so", ".pyd")]
    assert len(files) == 1 and len(files[0].parts) == 1  # top level of site-packages
    origin = importlib.util.find_spec("velmora").origin
    assert pathlib.Path(origin).name == files[0].name
    table = subprocess.run(["nm", "-D", "--defined-only", origin], capture_output=True, text=True, check=True)
    exported = {line.split()[-1] for line in table.stdout.splitlines() if line.strip()}
    assert exported == {"PyInit_velmora"}


STUBS = ["__init__", "config", "grpc_client", "auth", "webrtc_streamer", "session", "ports", "cameras", "robots",
         "capture", "serve_runtime", "cli"]


def test_type_stubs_beside_the_library_leave_the_import_to_it():
    files = {f.as_posix() for f in importlib.metadata.files("velmora") if f.parts[0] == "velmora"}
    assert files == {f"velmora/{name}.pyi" for name in STUBS} | {"velmora/py.typed"}
    library = pathlib.Path(importlib.util.find_spec("velmora").origin)
    stubs = library.parent / "velmora"
    assert stubs.is_dir() and not list(stubs.glob("*.py"))
    # A fresh interpreter imports the library, not the folder of the same name beside it.
    out = run_python("""
        import velmora, velmora.session
        print(velmora.__file__)
        print(velmora.session.__spec__.origin)
        print(velmora.__path__)
    """).stdout.splitlines()
    assert out == [str(library), str(library), "[]"]


def test_package_docstring_and_names():
    out = run_python("""
        import velmora
        print(repr(velmora.__doc__))
        print(velmora.__all__, velmora.config.__name__, velmora.__path__, velmora.__spec__.submodule_search_locations)
    """).stdout.splitlines()
    assert out == [
        "'Velmora SDK - Python SDK for robot teleoperation and data collection.'",
        "['config', 'OrvaneSession', 'OrvaneGrpcClient', 'WebRTCStreamer', 'authenticate_with_browser']"
        " velmora.config [] []",
    ]


def test_submodule_import_runs_the_package_first_and_its_statements_once():
    run_python("""
        import sys, importlib, importlib.util
        import velmora.config as config
        assert "velmora" in sys.modules and sys.modules["velmora"].config is config
        assert config.__spec__.loader.__class__.__name__ == "_SubmoduleFinder"
        assert config.__file__ == sys.modules["velmora"].__file__
        assert config.__package__ == "velmora"
        assert importlib.util.find_spec("velmora.config").name == "velmora.config"

        # a second import, even after dropping it, reuses the module without running it again
        config.marker = object()
        del sys.modules["velmora.config"]
        again = importlib.import_module("velmora.config")
        assert again is config and again.marker is config.marker
        from velmora import config as third
        assert third is config

        try:
            import velmora.missing
        except ModuleNotFoundError as e:
            assert e.name == "velmora.missing"
        else:
            raise AssertionError("velmora.missing imported")
    """)


def test_failed_package_import_leaves_nothing_and_can_be_retried():
    out = run_python("""
        import sys
        sys.modules["pathlib"] = None  # the settings module needs it
        try:
            import velmora
        except ImportError as e:
            print("failed:", type(e).__name__)
        assert "velmora" not in sys.modules and "velmora.config" not in sys.modules
        finders = [f for f in sys.meta_path if type(f).__name__ == "_SubmoduleFinder"]
        assert finders == [], finders
        del sys.modules["pathlib"]

        import velmora.config
        print("retried:", velmora.config.HF_LEROBOT_HOME.endswith("lerobot"))
        finders = [f for f in sys.meta_path if type(f).__name__ == "_SubmoduleFinder"]
        print("finders:", len(finders))
    """).stdout.splitlines()
    assert out == ["failed: ModuleNotFoundError", "retried: True", "finders: 1"]


def test_package_statements_import_in_order_and_not_the_hardware_libraries():
    out = run_python("""
        import sys
        import velmora.auth
        print([name for name in sys.modules if name.startswith("velmora")])
        print([name for name in ("lerobot", "typer", "serial") if name in sys.modules])
        print([name for name in vars(sys.modules["velmora"]) if not name.startswith("__") or name == "__all__"])
    """).stdout.splitlines()
    # importlib files each module once it has finished: the order in which they completed
    assert out[:2] == [
        "['velmora.config', 'velmora.grpc_client', 'velmora.auth', 'velmora.webrtc_streamer', 'velmora.session', "
        "'velmora']",
        "[]",
    ]
    # The package's namespace in the order its statements filled it: each imported submodule is
    # bound the moment its import finished, then the name taken from it.
    assert out[2:] == [
        "['config', 'grpc_client', 'auth', 'webrtc_streamer', 'session', 'OrvaneSession', 'OrvaneGrpcClient', "
        "'WebRTCStreamer', 'authenticate_with_browser', '__all__']",
    ]


def test_missing_dependency_fails_the_package_and_keeps_finished_submodules():
    out = run_python("""
        import sys
        sys.modules["aiortc"] = None
        try:
            import velmora
        except ImportError as e:
            print("failed:", e.name)
        print(sorted(name for name in sys.modules if name.startswith("velmora")))
        config = sys.modules["velmora.config"]
        del sys.modules["aiortc"]
        import velmora
        print(velmora.config is config, velmora.__all__[-1])
    """).stdout.splitlines()
    assert out == ["failed: aiortc", "['velmora.config', 'velmora.grpc_client']", "True authenticate_with_browser"]


@pytest.mark.parametrize("module, source, name", [
    ("velmora.config", "pathlib", "Path"),
    ("velmora.capture", "pprint", "pformat"),
    ("velmora.auth", "rich.status", "Status"),
    ("velmora.webrtc_streamer", "aiortc.sdp", "candidate_from_sdp"),
    ("velmora.ports", "rich.prompt", "Confirm"),
])
def test_a_name_missing_from_a_dependency_fails_the_import(module, source, name):
    out = run_python(f"""
        import importlib, {source}
        delattr({source}, {name!r})
        try:
            importlib.import_module({module!r})
        except ImportError as e:
            print(type(e).__name__, e.name, e)
    """).stdout.strip()
    assert out == f"ImportError {source} cannot import name {name!r} from {source!r}"


def test_a_sub_interpreter_is_refused():
    """The library's state (types, tables, threads) is the process's: one interpreter only, on
    every supported version (3.12 and later refuse by the module's own slot)."""
    done = run_python("""
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            import _interpreters as interpreters
        made = interpreters.create()
        try:
            # Before 3.13 the sub-interpreter's error is raised here; from 3.13 on it is returned.
            failed = interpreters.run_string(made, "import velmora")
        except Exception as error:
            print(error)
        else:
            print(failed.formatted if failed is not None else "imported")
        """, check=False)
    assert "module velmora does not support loading in subinterpreters" in done.stdout + done.stderr, done
