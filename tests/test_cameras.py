"""Camera probing through OpenCV (velmora.ports.detect_cameras) and the camera
configuration map (velmora.cameras.detect_camera_configs)."""

import sys

import cv2
import pytest

import velmora.cameras as cameras
import velmora.ports as ports
from hardware import printed  # noqa: F401


class FakeDevices:
    """cv2.VideoCapture over a table: index -> (opens, delivers a frame (or the error reading raises), width,
    height, fps)."""

    def __init__(self, table):
        self.table, self.created, self.released = table, [], []

    def __call__(self, index):
        devices = self

        class Capture:
            def isOpened(self):
                return devices.table.get(index, (False,))[0]

            def read(self):
                ok = devices.table[index][1]
                if isinstance(ok, Exception):
                    raise ok
                return ok, (object() if ok else None)

            def get(self, prop):
                width, height, fps = devices.table[index][2:]
                return {cv2.CAP_PROP_FRAME_WIDTH: width, cv2.CAP_PROP_FRAME_HEIGHT: height, cv2.CAP_PROP_FPS: fps}[prop]

            def release(self):
                devices.released.append(index)

        self.created.append(index)
        return Capture()


@pytest.fixture
def devices(monkeypatch):
    def install(table):
        fake = FakeDevices(table)
        monkeypatch.setattr(cv2, "VideoCapture", fake)
        return fake
    return install


def test_no_camera(devices, printed):
    fake = devices({3: (True, False, 640.0, 480.0, 30.0)})  # opens, but gives no frame
    assert ports.detect_cameras(20) == []
    assert fake.created == fake.released == list(range(20))
    assert cameras.detect_camera_configs() is None
    assert [line for line in printed.lines if line] == []


def test_one_camera_is_front(devices, printed):
    devices({2: (True, True, 640.0, 480.0, 30.0)})
    assert cameras.detect_camera_configs() == {
        "front": {"type": "opencv", "index_or_path": 2, "width": 640, "height": 480, "fps": 30}}
    assert printed.lines[-1] == "Detected 1 camera(s): idx=2 (640x480)"
    assert list(cameras.detect_camera_configs()["front"]) == ["type", "index_or_path", "width", "height", "fps"]


def test_several_cameras_are_named_by_position(devices, printed):
    devices({0: (True, True, 1280.7, 720.2, 60.0), 1: (False, False, 0, 0, 0), 2: (True, True, 320.0, 240.0, 15.0)})
    configs = cameras.detect_camera_configs(max_index=5)
    assert list(configs) == ["cam_0", "cam_1"]
    assert configs["cam_0"] == {"type": "opencv", "index_or_path": 0, "width": 1280, "height": 720, "fps": 60}
    assert configs["cam_1"]["index_or_path"] == 2
    assert printed.lines[-1] == "Detected 2 camera(s): idx=0 (1280x720), idx=2 (320x240)"


@pytest.mark.parametrize("reported, fps", [(0.0, 30), (5.0, 10), (29.97, 29), (-1.0, 10), (10.0, 10), (120.0, 120)])
def test_frame_rate_rule(devices, reported, fps):
    devices({0: (True, True, 640.0, 480.0, reported)})
    assert ports.detect_cameras(1) == [(0, 640, 480, fps)]


@pytest.mark.parametrize("max_index, probed", [(0, []), (1, [0]), (3, [0, 1, 2])])
def test_only_the_indices_below_the_limit_are_probed(devices, max_index, probed):
    fake = devices({})
    ports.detect_cameras(max_index)
    assert fake.created == fake.released == probed


def test_camera_configs_probe_twenty_indices_by_default(devices):
    fake = devices({})
    cameras.detect_camera_configs()
    assert fake.created == list(range(20))


def test_without_opencv(monkeypatch, printed):
    monkeypatch.setitem(sys.modules, "cv2", None)
    assert ports.detect_cameras(20) == [] and cameras.detect_camera_configs() is None
    assert printed.text == ""


def test_an_opencv_error_passes_on_after_releasing_the_device(devices):
    fake = devices({0: (True, True, 640.0, 480.0, 30.0), 1: (True, cv2.error("device gone"), 0, 0, 0)})
    with pytest.raises(cv2.error, match="device gone"):
        ports.detect_cameras(3)
    assert fake.created == fake.released == [0, 1]


def test_probing_prints_no_opencv_warnings(capfd, printed):
    """OpenCV warns on stderr about each index with no camera behind it (none has one here)."""
    log = getattr(cv2.utils, "logging", cv2)  # where this OpenCV keeps its log controls
    level = log.getLogLevel()
    assert cameras.detect_camera_configs(max_index=3) is None
    assert "WARN" not in capfd.readouterr().err
    assert log.getLogLevel() == level
    cv2.VideoCapture(0).release()  # outside the probe OpenCV's log is as it was
    assert "can't open camera by index" in capfd.readouterr().err
