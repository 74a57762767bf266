"""The streamer against a real browser: headless Chromium runs the browser's side of a session in
JavaScript (tests/peers/pages/browser.html), on loopback, through the test backend."""

import asyncio
import json
import os
import urllib.parse

import numpy as np
import pytest

from peers.chromium import Chromium, find_chromium
from velmora.webrtc_streamer import WebRTCStreamer

CAMERA = "observation.images.cam_front"
COLOUR = (200, 30, 60)
TOLERANCE = 12  # video coding (4:2:0, limited range) moves a flat colour by a few steps
USER = "chromium user&1"  # characters with a meaning in URLs, through both sides' query strings
REPO = "lab/arm-demo"
DATASET = "pick and place"


@pytest.fixture
def chromium(tmp_path):
    executable = find_chromium()
    if executable is None:
        message = "chromium is not installed (.ci/run installs Debian's package)"
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)
    browsers = []

    def open_page(url):
        browsers.append(Chromium(executable, url, tmp_path))
        return browsers[-1]

    yield open_page
    for browser in browsers:
        browser.close()


async def until(condition, timeout):
    deadline = asyncio.get_running_loop().time() + timeout
    while not condition():
        assert asyncio.get_running_loop().time() < deadline, "condition not met in time"
        await asyncio.sleep(0.05)


class Page:
    """What the page reported to the backend (POST /test/report), read as it arrives."""

    def __init__(self, backend, browser):
        self.backend, self.browser = backend, browser
        backend.answers["/test/report"] = (200, {"status": "ok"})

    def reports(self, event):
        return [body for body in self.backend.bodies("/test/report") if body["event"] == event]

    async def wait_for(self, event, condition=lambda report: True, timeout=30):
        deadline = asyncio.get_running_loop().time() + timeout
        while asyncio.get_running_loop().time() < deadline:
            errors = self.reports("error")
            assert not errors, f"page error: {errors}\n{self.browser.log_tail()}"
            assert self.browser.process.poll() is None, f"chromium exited\n{self.browser.log_tail()}"
            found = [report for report in self.reports(event) if condition(report)]
            if found:
                return found[0]
            await asyncio.sleep(0.05)
        raise AssertionError(f"no {event!r} report from the page; got {self.backend.bodies('/test/report')}\n"
                             f"{self.browser.log_tail()}")


def test_chromium_shows_the_camera_and_sends_start_and_end(backend, chromium, loopback_ice):
    query = urllib.parse.urlencode({"userId": USER, "repoId": REPO, "datasetName": DATASET})
    page = Page(backend, chromium(f"{backend.url}/browser.html?{query}"))
    image = np.empty((480, 640, 3), np.uint8)
    image[:] = COLOUR

    async def session():
        streamer = WebRTCStreamer(backend.url, user_id=USER)
        connecting = asyncio.ensure_future(streamer.connect([CAMERA]))
        try:
            # The colour goes in as soon as the track exists, so every frame the browser gets shows it.
            await until(lambda: streamer.video_tracks or connecting.done(), 10)
            streamer.update_camera_frame(CAMERA, image)
            await asyncio.wait_for(connecting, 60)

            assert (await page.wait_for("offer"))["cameraNames"] == [CAMERA]
            frame = await page.wait_for("frame")
            assert (frame["width"], frame["height"]) == (640, 480)
            assert np.all(np.abs(np.array(frame["rgb"]) - COLOUR) <= TOLERANCE), frame

            assert await streamer.wait_for_command(timeout=30) == "start"
            assert streamer.repo_id == REPO
            assert await streamer.wait_for_command(timeout=10) == "end"
            assert streamer.dataset_name == DATASET
            assert streamer.is_connected

            # Chromium's own candidate text (with its extensions) reached the robot by trickle, the
            # answer carrying none: the robot's ICE lists it as "host" (checks alone give "prflx").
            trickled = {int(body["candidate"].split()[5]) for body in backend.bodies("/webrtc/ice")
                        if body and body["sender"] == "browser"}
            assert trickled
            ice = streamer.peer_connection.getTransceivers()[0].sender.transport.transport
            await until(lambda: any(c.type == "host" and c.port in trickled for c in ice.getRemoteCandidates()), 10)

            # The other direction: the camera list on opening, then a status.
            names = await page.wait_for("message")
            assert json.loads(names["data"]) == {"type": "camera_names", "names": [CAMERA]}
            streamer.send_status("recording", {"episode": 1})
            status = await page.wait_for("message", lambda report: "status" in report["data"])
            assert status["data"] == '{"status": "recording", "episode": 1}'
        finally:
            connecting.cancel()
            await streamer.close()
        assert not streamer.is_connected and streamer.peer_connection is None

    asyncio.run(asyncio.wait_for(session(), 120))
    # The browser reached the robot's user through its own query strings.
    assert {query["userId"] for query in backend.queries("GET", "/webrtc/offer")} == {USER}
