"""Every POST the SDK makes, answered with a redirect: 307 and 308 are followed with the method and
the body, as requests and aiohttp do; 303 says the POST was done, and is followed with a GET, as they
do too; 301 and 302 would turn the POST into a GET without its body, so the call fails naming the
status and nothing reaches the other host. The server's URL carries a user and password: the
password appears in no line printed or logged."""

import asyncio
import logging
import time

import aiohttp
import numpy as np
import pytest

from velmora.grpc_client import OrvaneGrpcClient
from velmora.session import OrvaneSession
from velmora.webrtc_streamer import WebRTCStreamer

pytestmark = pytest.mark.usefixtures("loopback_ice")

FRONT = "observation.images.cam_front"
PASSWORD = "PW-SECRET"
# Passwords as users write them: the mask must hide all of each (URL parsers split the user part at
# the last "@" before the host).
PASSWORDS = {"plain": PASSWORD, "raw-at": "p@ss-SECRET", "non-ascii": "pä-SECRET"}


def with_credentials(url, password=PASSWORD):
    return url.replace("http://", f"http://alice:{password}@")


def episode_call(name):
    def call(backend, elsewhere, flight_server, caplog, capsys):
        client = OrvaneGrpcClient(flight_server.location, user_id="ann")
        client.repo_id = "teleoperation"
        try:
            done = getattr(client, name)(with_credentials(backend.url))
        finally:
            client.shutdown()
        return done, capsys.readouterr().out.strip()
    return call


def export(backend, elsewhere, flight_server, caplog, capsys):
    caplog.set_level(logging.INFO)
    session = OrvaneSession([FRONT], repo_id="teleoperation", server_url=with_credentials(backend.url), user_id="lu")
    session.log_frame({"timestamp": 0.0, "state": np.zeros(2, np.float32)}, [])
    session.close(export=True)
    logged = [r.getMessage() for r in caplog.records if r.getMessage().startswith(("Dataset export", "Failed"))]
    return any(line.startswith("Dataset export started") for line in logged), " ".join(logged)


def posts(peer, path):
    return [body for method, p, _, body in peer.requests if (method, p) == ("POST", path)]


def streamer_post(path):
    """Connects a streamer until its POSTs to `path` have gone out (and reached the other host, when
    followed); the connect's own failure, if any, is the outcome."""
    def call(backend, elsewhere, flight_server, caplog, capsys):
        async def main():
            streamer = WebRTCStreamer(with_credentials(backend.url), user_id="ann")
            connecting = asyncio.ensure_future(streamer.connect([FRONT]))
            deadline = time.monotonic() + 20
            while not connecting.done() and not posts(backend, path):
                assert time.monotonic() < deadline
                await asyncio.sleep(0.02)
            settled = time.monotonic() + 0.5  # a redirect it follows reaches the other host meanwhile
            while time.monotonic() < settled or (posts(elsewhere, path) and
                                                 len(posts(elsewhere, path)) < len(posts(backend, path))):
                assert time.monotonic() < deadline
                await asyncio.sleep(0.02)
            failure = None
            if connecting.done():
                failure = connecting.exception()
            connecting.cancel()
            await asyncio.gather(connecting, return_exceptions=True)
            await streamer.close()
            return failure

        failure = asyncio.run(main())
        return failure is None, str(failure)
    return call


POSTS = {  # name: (path, call, what a refused redirect says)
    "offer": ("/webrtc/offer", streamer_post("/webrtc/offer"), "Failed to send offer: {status}"),
    "candidate": ("/webrtc/ice", streamer_post("/webrtc/ice"), "None"),  # a lost candidate is not reported
    "episode end": ("/sessions/episodes/end", episode_call("end_episode"),
                    "[gRPC Client] Failed to end episode: {status} Redirection: not followed for a POST, url: {url}"),
    "episode reset": ("/sessions/episodes/reset", episode_call("reset_episode"),
                      "[gRPC Client] Failed to reset episode: {status} Redirection: not followed for a POST, url: {url}"),
    "export": ("/sessions/end", export,
               "Failed to export dataset: {status} Redirection: not followed for a POST, url: {url}"),
}


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
@pytest.mark.parametrize("post", POSTS)
def test_redirected_post(backend, elsewhere, flight_server, caplog, capsys, monkeypatch, post, status):
    import velmora.config

    monkeypatch.setattr(velmora.config, "ORVANE_GRPC_SERVER", flight_server.location)
    path, call, refused = POSTS[post]
    backend.answers[path] = ("redirect", status, elsewhere.url + path)
    if status == 303 and post == "offer":
        elsewhere.answers[path] = (200, {"status": "ok"})  # the offer's result, where the 303 points
    caplog.set_level(logging.DEBUG)
    done, said = call(backend, elsewhere, flight_server, caplog, capsys)
    sent, moved = posts(backend, path), posts(elsewhere, path)
    assert sent
    assert PASSWORD not in said + capsys.readouterr().out + caplog.text
    if status in (307, 308):
        assert moved == sent and done is True, said
    elif status == 303:
        fetched = [r for r in elsewhere.requests if r[:2] == ("GET", path)]
        assert moved == [] and fetched and done is True, said
    else:
        # The candidate polls are GETs to the same path, which may follow any redirect.
        reached = moved if post == "candidate" else [r for r in elsewhere.requests if r[1] == path]
        assert reached == [] and done is (post == "candidate")
        assert refused.format(status=status, url=with_credentials(backend.url, "***") + path) in said


@pytest.mark.parametrize("password", PASSWORDS.values(), ids=PASSWORDS)
def test_an_offer_redirected_without_end_fails_naming_the_url_and_the_limit(backend, password):
    backend.answers["/webrtc/offer"] = ("redirect", 307, backend.url + "/webrtc/offer")

    async def main():
        streamer = WebRTCStreamer(with_credentials(backend.url, password), user_id="ann")
        try:
            await streamer.connect([FRONT])
        finally:
            await streamer.close()

    with pytest.raises(aiohttp.TooManyRedirects) as raised:  # the HTTP client's own error
        asyncio.run(main())
    masked = with_credentials(backend.url, "***")
    assert raised.value.message == f"Failed to send offer: exceeded 10 redirects from {masked}/webrtc/offer"
    assert "SECRET" not in str(raised.value) + repr(raised.value)


@pytest.mark.parametrize("password", PASSWORDS.values(), ids=PASSWORDS)
@pytest.mark.parametrize("answer", [(500, {"error": "boom"}), (404, {"error": "no such path"})], ids=["500", "404"])
def test_a_failed_call_prints_no_password(backend, flight_server, monkeypatch, capsys, caplog, answer, password):
    import velmora.config

    caplog.set_level(logging.DEBUG)
    monkeypatch.setattr(velmora.config, "ORVANE_GRPC_SERVER", flight_server.location)
    for path in ("/sessions/episodes/end", "/sessions/episodes/reset", "/sessions/end", "/webrtc/offer"):
        backend.answers[path] = answer
    session = OrvaneSession([FRONT], repo_id="r", server_url=with_credentials(backend.url, password), user_id="ann")
    session.log_frame({"timestamp": 0.0, "state": np.zeros(2, np.float32)}, [0.5], episode_end=True)
    assert session.end_episode() is False and session.reset_episode() is False
    with pytest.raises(RuntimeError, match=f"Failed to send offer: {answer[0]}"):
        session.connect(timeout=1)
    session.close(export=True)
    shown = capsys.readouterr().out + caplog.text
    assert "Failed to end episode" in shown and "Failed to export dataset" in shown
    assert "alice:***@" in shown and "SECRET" not in shown


@pytest.mark.parametrize("password", PASSWORDS.values(), ids=PASSWORDS)
def test_a_flight_location_the_client_refuses_shows_no_password(password):
    location = f"grpc://alice:{password}@127.0.0.1:1"
    try:
        OrvaneGrpcClient(location, user_id="ann").close()
    except Exception as refused:  # Arrow's own error, as it passes it on
        assert "alice:***@127.0.0.1:1" in str(refused)
        assert "SECRET" not in str(refused) + repr(refused) + str(refused.args)
