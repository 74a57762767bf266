"""A camera for cv2.VideoCapture: index 0 opens and delivers frames of one known colour at its
frame rate, every other index does not open. It answers both the SDK's camera probe and
LeRobot's OpenCV camera (which sets and checks the size and frame rate)."""

import time

import cv2
import numpy as np

WIDTH, HEIGHT, FPS = 64, 48, 30
BGR = (60, 30, 200)  # what OpenCV delivers; the RGB image is (200, 30, 60)
RGB = tuple(reversed(BGR))


class FakeCamera:
    def __init__(self, index_or_path, backend=None):
        self.opened = index_or_path == 0
        self.properties = {cv2.CAP_PROP_FRAME_WIDTH: float(WIDTH), cv2.CAP_PROP_FRAME_HEIGHT: float(HEIGHT),
                           cv2.CAP_PROP_FPS: float(FPS)}

    def isOpened(self):
        return self.opened

    def read(self):
        if not self.opened:
            return False, None
        time.sleep(1 / self.properties[cv2.CAP_PROP_FPS])
        height, width = int(self.properties[cv2.CAP_PROP_FRAME_HEIGHT]), int(self.properties[cv2.CAP_PROP_FRAME_WIDTH])
        return True, np.full((height, width, 3), BGR, np.uint8)

    def get(self, prop):
        return self.properties.get(prop, 0.0)

    def set(self, prop, value):
        # The device has one mode: asking for another fails, as a real camera's would.
        return self.properties.get(prop) == value

    def release(self):
        self.opened = False
