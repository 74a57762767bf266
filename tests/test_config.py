"""velmora.config: seven settings read from the environment once per process."""

import json
import pathlib

import pytest

from conftest import run_python

SETTINGS = ["ORVANE_HTTP_SERVER", "ORVANE_GRPC_SERVER", "CORLAN_URL", "TURN_USERNAME", "TURN_CREDENTIAL",
            "HF_HOME", "HF_LEROBOT_HOME"]
HOME = pathlib.Path.home()
DEFAULT_HF_HOME = str(HOME / ".cache" / "huggingface")


def settings_with(env):
    """The settings as a fresh interpreter sees them with only `env` of the seven set."""
    code = f"import json, velmora.config as c; print(json.dumps({{k: getattr(c, k) for k in {SETTINGS!r}}}))"
    return json.loads(run_python(code, env=env, unset=SETTINGS).stdout)


@pytest.fixture(scope="module")
def defaults():
    return settings_with({})


def test_defaults(defaults):
    got = defaults
    assert got["TURN_USERNAME"] is None and got["TURN_CREDENTIAL"] is None
    assert got["HF_HOME"] == DEFAULT_HF_HOME
    assert got["HF_LEROBOT_HOME"] == str(HOME / ".cache" / "huggingface" / "lerobot")
    for name in ("ORVANE_HTTP_SERVER", "CORLAN_URL"):
        assert got[name].startswith("https://") and "/" not in got[name][len("https://"):]
        assert got[name].split("//")[1].endswith(".example")
    scheme, _, address = got["ORVANE_GRPC_SERVER"].partition("://")
    host, _, port = address.rpartition(":")
    assert (scheme, port) == ("grpc", "50051") and host.endswith(".example")


@pytest.mark.parametrize("env, expected", [
    ({"ORVANE_HTTP_SERVER": "http://127.0.0.1:9", "CORLAN_URL": "http://front"},
     {"ORVANE_HTTP_SERVER": "http://127.0.0.1:9", "CORLAN_URL": "http://front"}),
    ({"ORVANE_GRPC_SERVER": "flight.local:1234"}, {"ORVANE_GRPC_SERVER": "flight.local:1234"}),  # stored as given
    ({"ORVANE_HTTP_SERVER": "", "TURN_USERNAME": "", "TURN_CREDENTIAL": ""},
     {"ORVANE_HTTP_SERVER": "", "TURN_USERNAME": "", "TURN_CREDENTIAL": ""}),
    ({"TURN_USERNAME": " user ", "TURN_CREDENTIAL": "s3cret"}, {"TURN_USERNAME": " user ", "TURN_CREDENTIAL": "s3cret"}),
    ({"HF_HOME": "/data/hf"}, {"HF_HOME": "/data/hf", "HF_LEROBOT_HOME": "/data/hf/lerobot"}),
    ({"HF_HOME": ""}, {"HF_HOME": "", "HF_LEROBOT_HOME": "lerobot"}),
    ({"HF_HOME": "/data/hf", "HF_LEROBOT_HOME": "/elsewhere/x/"}, {"HF_HOME": "/data/hf", "HF_LEROBOT_HOME": "/elsewhere/x/"}),
    ({"HF_LEROBOT_HOME": ""}, {"HF_HOME": DEFAULT_HF_HOME, "HF_LEROBOT_HOME": ""}),
], ids=["endpoints", "grpc-without-scheme", "empty-texts", "unstripped", "hf-home", "hf-home-empty",
        "lerobot-home-wins", "lerobot-home-empty"])
def test_environment_cases(env, expected, defaults):
    assert settings_with(env) == {**defaults, **expected}


def test_read_once_and_assignments_seen_by_later_readers():
    run_python("""
        import os
        import velmora
        from velmora import config
        os.environ["ORVANE_HTTP_SERVER"] = "http://changed"
        import velmora.config
        assert config.ORVANE_HTTP_SERVER != "http://changed"  # the environment is read once
        velmora.config.ORVANE_GRPC_SERVER = "grpc://127.0.0.1:1"
        from velmora.config import ORVANE_GRPC_SERVER
        assert ORVANE_GRPC_SERVER == "grpc://127.0.0.1:1"
        assert config.os is os and config.Path.__name__ == "Path"
        assert config.__doc__ == ("Centralized configuration for Velmora SDK.\\n\\n"
            "All configuration values are defined here with their production defaults.\\n"
            "These can be overridden by setting the corresponding environment variables.\\n")
    """)
