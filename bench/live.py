"""A live blocking session for the benchmarks: the loopback backend, Flight server and an aiortc
browser peer, connected and torn down around the measurement."""

import asyncio
import contextlib
import pathlib
import sys

import aioice.ice

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from conftest import LoopThread  # noqa: E402
from peers.backend import Backend  # noqa: E402
from peers.browser import BrowserPeer  # noqa: E402
from peers.flight_server import RecordingFlightServer  # noqa: E402

import velmora  # noqa: E402


@contextlib.contextmanager
def live_session(camera_keys, user="bench"):
    """Yields (session, browser peer, Flight server) with the browser connected."""
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    velmora.webrtc_streamer.STUN_HOST, velmora.webrtc_streamer.TURN_HOST = "stun.invalid", "turn.invalid"
    backend, flight, peer_loop = Backend(), RecordingFlightServer(), LoopThread()
    velmora.config.ORVANE_GRPC_SERVER = flight.location
    session = velmora.OrvaneSession(list(camera_keys), repo_id="bench", server_url=backend.url, user_id=user)
    browser = peer_loop.run(asyncio.sleep(0, BrowserPeer(backend.url, user)))
    try:
        answering = peer_loop.start(browser.connect())
        assert session.connect(timeout=10)
        answering.result(10)
        yield session, browser, flight
    finally:
        session.close(export=False)
        peer_loop.run(browser.close())
        peer_loop.stop()
        backend.close()
        flight.shutdown()
