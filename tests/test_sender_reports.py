"""A stopped video sender is reported only while the session and its browser are both up: not
when the program ends (Ctrl-C during a burst of log_frame) and not when the browser is lost.
Each case runs the session in a process of its own, beside a real Flight server and backend."""

import time

import pytest

from test_clean_exit import TESTS, Child

pytestmark = pytest.mark.usefixtures("loopback_ice")

USER = "sender-user"

SESSION = """
import velmora.config
from velmora.session import OrvaneSession
velmora.config.ORVANE_GRPC_SERVER = {location!r}
session = OrvaneSession([FRONT], repo_id="r", robot_type="so101_follower", server_url={url!r}, user_id={user!r})
assert session.connect(timeout=60)
print("connected", flush=True)
end, i = time.monotonic() + {seconds}, 0
while time.monotonic() < end:
    session.log_frame(frame(i), [0.0])
    i += 1
    time.sleep({pause})
session.close()
print("closed", flush=True)
"""

BROWSER = """
import asyncio
sys.path.insert(0, {tests!r})
from peers.browser import BrowserPeer

async def main():
    browser = BrowserPeer({url!r}, {user!r})
    await browser.connect(timeout=60)
    print("answered", flush=True)
    await asyncio.sleep(3600)

asyncio.run(main())
"""


@pytest.mark.parametrize("way", ["ctrl-c during log_frame", "browser killed"])
def test_no_stopped_sender_reported_when_session_or_browser_ends(backend, flight_server, way):
    # A burst as fast as the caller can, or frames at 30 a second for the 6 s or so that a lost browser
    # takes to be noticed.
    seconds, pause = (60, 0) if way == "ctrl-c during log_frame" else (15, 1 / 30)
    session = Child.script(SESSION.format(location=flight_server.location, url=backend.url, user=USER,
                                          seconds=seconds, pause=pause))
    browser = Child.script(BROWSER.format(tests=str(TESTS), url=backend.url, user=USER))
    try:
        session.wait_for("connected", timeout=90)
        browser.wait_for("answered", timeout=30)
        time.sleep(2)  # frames flow to the browser
        if way == "ctrl-c during log_frame":
            session.interrupt()
            status, _ = session.finish(60)
            assert status != 0 and "KeyboardInterrupt" in session.text()
        else:
            browser.kill()
            status, _ = session.finish(90)
            assert status == 0 and "closed" in session.text(), session.text()
    finally:
        session.kill()
        browser.kill()
    assert "video sender stopped" not in session.text(), session.text()
