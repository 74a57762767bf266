"""The WebRTC streamer against the signalling backend and an aiortc peer playing the browser."""

import asyncio
import concurrent.futures
import json
import logging
import time

import aiohttp
import aioice.ice
import aiortc
import numpy as np
import pytest
from aiortc import RTCPeerConnection
from aiortc.rtcdtlstransport import RTCCertificate

import velmora
from velmora import webrtc_streamer
from velmora.webrtc_streamer import CameraVideoTrack, WebRTCStreamer
from velmora.session import OrvaneSession
from peers.backend import Backend
from peers.browser import BrowserPeer, colour_close

FRONT, SIDE = "observation.images.cam_front", "observation.images.cam_side"
USER = "ann b&#=c"  # characters with a meaning in URLs


pytestmark = pytest.mark.usefixtures("loopback_ice")


@pytest.fixture
def spy_pc(monkeypatch):
    """Peer connections the streamer makes, with their configuration and the candidates added to them."""
    made = []

    class SpyPeerConnection(RTCPeerConnection):
        def __init__(self, configuration=None):
            super().__init__(configuration=configuration)
            self.configuration, self.added = configuration, []
            made.append(self)

        async def addIceCandidate(self, candidate):
            self.added.append(candidate)
            await super().addIceCandidate(candidate)

    monkeypatch.setattr(webrtc_streamer, "RTCPeerConnection", SpyPeerConnection)
    return made


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


async def until(condition, timeout=20):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not met"
        await asyncio.sleep(0.02)


async def connected_pair(backend, cameras=(FRONT, SIDE), **streamer_kwargs):
    streamer = WebRTCStreamer(backend.url, user_id=USER, **streamer_kwargs)
    browser = BrowserPeer(backend.url, USER)
    connecting = asyncio.ensure_future(streamer.connect(list(cameras)))
    await browser.connect()
    await connecting
    await browser.wait_for(lambda: streamer.is_connected)
    return streamer, browser


def test_import_sets_ice_consent_for_the_process():
    assert (aioice.ice.CONSENT_FAILURES, aioice.ice.CONSENT_INTERVAL) == (3, 2)
    assert webrtc_streamer.__doc__ == "WebRTC video streaming for robot cameras."


def test_dtls_kept_at_1_2_only_where_aiortc_cannot_carry_1_3(backend):
    async def main():
        streamer, browser = await connected_pair(backend, cameras=[FRONT])
        dtls = [pc.sctp.transport._ssl.get_protocol_version_name() for pc in (streamer.peer_connection, browser.pc)]
        await browser.close()
        await streamer.close()
        return dtls

    dtls = run(main())
    if tuple(int(part) for part in aiortc.__version__.split(".")[:2]) < (1, 16):
        assert dtls == ["DTLSv1.2", "DTLSv1.2"]
    else:  # aiortc makes its DTLS contexts itself
        assert RTCCertificate.__dict__["_create_ssl_context"].__module__ == "aiortc.rtcdtlstransport"


def test_session_end_to_end(backend, caplog):
    caplog.set_level(logging.DEBUG)
    red, blue = np.full((480, 640, 3), (200, 30, 60), np.uint8), np.full((240, 320, 3), (20, 40, 220), np.uint8)

    async def main():
        commands = []
        streamer, browser = await connected_pair(backend, on_command=commands.append)
        assert streamer.video_tracks.keys() == {FRONT, SIDE}
        await browser.wait_for(lambda: len(browser.frames) == 2 and all(browser.frames.values()))
        assert all(colour_close(frames[-1], (0, 0, 0)) for frames in browser.frames.values())  # black before images
        streamer.update_camera_frame(FRONT, red)
        streamer.update_camera_frame(SIDE, blue)
        streamer.update_camera_frame("observation.images.unknown", red)  # no such track: ignored
        await browser.wait_for(lambda: colour_close(browser.frames["0"][-1], (200, 30, 60))
                               and colour_close(browser.frames["1"][-1], (20, 40, 220)))
        assert browser.frames["1"][-1].shape == (240, 320, 3)

        browser.send(command="select_cameras", selected=[FRONT])
        browser.send(command="start", repoId="lab/pick", datasetName="ignored here")
        browser.send(command="end_episode")
        browser.send(command="end", datasetName="pick-v1", repoId="ignored here")
        taken = [await streamer.wait_for_command(5) for _ in range(4)]
        assert taken == ["select_cameras", "start", "end_episode", "end"] == commands
        assert (streamer.selected_cameras, streamer.repo_id, streamer.dataset_name) == ([FRONT], "lab/pick", "pick-v1")

        streamer.send_status("idle")
        streamer.send_status("recording", {"episode": 2, "retried": True})
        streamer.send_status("waiting", {"status": "overridden", "episode": 3})
        await browser.wait_for(lambda: len(browser.messages) == 4)
        await browser.close()
        await streamer.close()
        return browser.messages

    messages = run(main())
    assert messages == [
        json.dumps({"type": "camera_names", "names": [FRONT, SIDE]}),
        '{"status": "idle"}',
        '{"status": "recording", "episode": 2, "retried": true}',
        '{"status": "overridden", "episode": 3}',
    ]
    logged = [r.getMessage() for r in caplog.records if r.name == "root"]
    for line in ("WebRTC control channel opened", "WebRTC: connected", "WebRTC control: received command 'start'",
                 "Repo ID set to: lab/pick", "Selected cameras set to: ['observation.images.cam_front']",
                 "Dataset name set to: pick-v1"):
        assert line in logged


def test_no_camera_names_message_without_cameras(backend):
    async def main():
        streamer, browser = await connected_pair(backend, cameras=[])
        assert streamer.video_tracks == {}
        streamer.send_status("idle")
        await browser.wait_for(lambda: browser.messages)
        await asyncio.sleep(0.2)
        await browser.close()
        await streamer.close()
        return browser.messages

    assert run(main()) == ['{"status": "idle"}']  # the channel is ordered: nothing came before it


def test_status_before_the_channel_opens_stays_unsent(backend):
    async def main():
        streamer = WebRTCStreamer(backend.url, user_id=USER)
        browser = BrowserPeer(backend.url, USER)
        connecting = asyncio.ensure_future(streamer.connect([FRONT]))
        await browser.wait_for(lambda: backend.queries("GET", "/webrtc/answer"))  # waiting for the browser
        assert streamer._control_channel.readyState == "connecting"
        streamer.send_status("early")
        await browser.connect()
        await connecting
        await browser.wait_for(lambda: streamer.is_connected and browser.messages)
        streamer.send_status("idle")
        await browser.wait_for(lambda: len(browser.messages) >= 2)
        await asyncio.sleep(0.2)
        await browser.close()
        await streamer.close()
        return browser.messages

    assert run(main()) == [json.dumps({"type": "camera_names", "names": [FRONT]}), '{"status": "idle"}']


def test_signalling_requests(backend, spy_pc, monkeypatch):
    monkeypatch.setattr(velmora.config, "TURN_USERNAME", "relay-user")

    async def main():
        streamer, browser = await connected_pair(backend, cameras=[FRONT])
        await asyncio.sleep(1.2)  # a few candidate polls
        await browser.close()
        await streamer.close()

    run(main())
    offer = backend.bodies("/webrtc/offer")[0]
    assert list(offer) == ["type", "sdp", "userId", "hostname", "ip", "cameraNames"]
    assert (offer["type"], offer["userId"], offer["cameraNames"]) == ("offer", USER, [FRONT])
    assert offer["hostname"] and offer["ip"]
    posted = backend.bodies("/webrtc/ice")
    robot = [body for body in posted if body["sender"] == "robot"]
    assert robot and all(list(body) == ["sender", "userId", "candidate", "sdpMid", "sdpMLineIndex"] for body in robot)
    assert all(body["candidate"].startswith("candidate:") and "\r" not in body["candidate"] for body in robot)
    assert {(body["sdpMid"], body["sdpMLineIndex"]) for body in robot} == {("0", 0), ("1", 1)}  # video, data
    answer_polls, ice_polls = backend.queries("GET", "/webrtc/answer"), backend.queries("GET", "/webrtc/ice")
    assert answer_polls and all(query == {"userId": USER} for query in answer_polls)
    robot_polls = [q for q in ice_polls if q.get("receiver") == "robot"]
    assert robot_polls[0] == {"userId": USER, "receiver": "robot", "since": "0"}
    assert all(q["userId"] == USER for q in robot_polls)
    assert len(spy_pc[0].added) >= 1  # the browser's trickled candidates

    stun, turn = spy_pc[0].configuration.iceServers
    assert stun.urls == ["stun:stun.invalid:19302"] and stun.username is None
    assert turn.urls == ["turn:turn.invalid:80", "turn:turn.invalid:80?transport=tcp", "turn:turn.invalid:443",
                         "turns:turn.invalid:443?transport=tcp"]
    assert (turn.username, turn.credential) == ("relay-user", None)


def test_candidates_from_sdp(backend):
    sdp = ("v=0\r\na=candidate:0 1 udp 1 10.0.0.1 1 typ host\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
           "a=candidate:1 1 udp 1 10.0.0.1 2 typ host\r\na=mid:v1\r\na=candidate:2 1 udp 1 10.0.0.1 3 typ host\n"
           "m=application 9 DTLS/SCTP 5000\r\na=mid:data\r\na=candidate:3 1 udp 1 10.0.0.1 4 typ host\r\n")

    async def main():
        streamer = WebRTCStreamer(backend.url, user_id="u")
        streamer._session = aiohttp.ClientSession()
        await streamer._send_candidates_from_sdp(sdp)
        await streamer.close()
        unreachable = WebRTCStreamer("http://127.0.0.1:1", user_id="u")
        unreachable._session = aiohttp.ClientSession()
        await unreachable._send_candidates_from_sdp(sdp)  # failed posts are ignored
        await unreachable.close()
        with pytest.raises(AssertionError):
            await WebRTCStreamer(backend.url, user_id="u")._send_candidates_from_sdp(sdp)

    run(main())
    assert [(b["candidate"][:11], b["sdpMid"], b["sdpMLineIndex"]) for b in backend.bodies("/webrtc/ice")] == [
        ("candidate:0", None, -1), ("candidate:1", None, 0), ("candidate:2", "v1", 0), ("candidate:3", "data", 1)]


@pytest.mark.parametrize("refusal, error, match", [
    ((500, {"error": "no"}), RuntimeError, "^Failed to send offer: 500$"),
    (None, aiohttp.ClientConnectionError, None),
], ids=["refused", "unreachable"])
def test_offer_that_fails_leaves_everything_open(backend, refusal, error, match):
    url = backend.url
    if refusal is None:
        url = "http://127.0.0.1:1"  # nothing listens
    else:
        backend.answers["/webrtc/offer"] = refusal

    async def main():
        streamer = WebRTCStreamer(url, user_id="u")
        with pytest.raises(error, match=match):
            await streamer.connect([FRONT])
        assert streamer._running is False and streamer._ice_poll_task is None
        assert streamer.peer_connection is not None and not streamer._session.closed
        assert list(streamer.video_tracks) == [FRONT]
        await streamer.close()
        assert streamer.peer_connection is None and streamer._session is None and not streamer.video_tracks

    run(main())
    assert not backend.queries("GET", "/webrtc/answer")


@pytest.mark.parametrize("form", [
    lambda answer: {"sdp": answer["sdp"], "sdpType": "answer"},
    lambda answer: {"sdp": answer["sdp"]},
    lambda answer: {"sdp": answer["sdp"], "type": "", "sdpType": ""},
], ids=["sdpType", "no-type", "empty-types"])
def test_answer_forms(backend, form):
    backend.answer_form = form

    async def main():
        streamer, browser = await connected_pair(backend, cameras=[FRONT])
        await browser.close()
        await streamer.close()

    run(main())


def test_answer_polled_through_404_and_empty_sdp(backend):
    async def main():
        streamer = WebRTCStreamer(backend.url, user_id=USER)
        browser = BrowserPeer(backend.url, USER)
        connecting = asyncio.ensure_future(streamer.connect([FRONT]))
        await browser.wait_for(lambda: len(backend.queries("GET", "/webrtc/answer")) >= 2)  # 404s
        backend.answer_form = lambda answer: {"sdp": "", "type": "answer"}
        await browser.connect()
        polls = len(backend.queries("GET", "/webrtc/answer"))
        await browser.wait_for(lambda: len(backend.queries("GET", "/webrtc/answer")) >= polls + 2)
        assert not connecting.done()
        backend.answer_form = None
        await connecting
        await browser.wait_for(lambda: streamer.is_connected)
        await browser.close()
        await streamer.close()

    run(main())


def test_refused_answer_closes_the_streamer(backend):
    backend.answers["/webrtc/answer"] = (200, {"sdp": "not an sdp", "type": "answer"})

    async def main():
        streamer = WebRTCStreamer(backend.url, user_id="u")
        with pytest.raises(Exception) as raised:
            await streamer.connect([FRONT])
        assert not isinstance(raised.value, asyncio.CancelledError)
        assert streamer.peer_connection is None and streamer._session is None
        assert streamer._running is False and streamer._ice_poll_task is None and not streamer.video_tracks

    run(main())


def test_close_during_the_answer_wait(backend, monkeypatch):
    """Close ends the answer wait: the poll under way (each given 1 s) and its pause of 1 s end it,
    and no poll starts after the close."""
    limits, real_timeout = [], aiohttp.ClientTimeout
    monkeypatch.setattr(aiohttp, "ClientTimeout", lambda total: limits.append(total) or real_timeout(total=total))

    async def main():
        streamer = WebRTCStreamer(backend.url, user_id="u")
        connecting = asyncio.ensure_future(streamer.connect([FRONT]))
        while not backend.queries("GET", "/webrtc/answer"):
            await asyncio.sleep(0.05)
        began = time.monotonic()
        await streamer.close()
        polled = len(backend.queries("GET", "/webrtc/answer"))
        with pytest.raises(RuntimeError, match="^Polling stopped before receiving an answer$"):
            await connecting
        return polled, time.monotonic() - began

    polled, took = run(main())
    assert len(backend.queries("GET", "/webrtc/answer")) <= polled + 1  # at most the one already sent
    assert limits[0] == 5.0 and set(limits[1:]) == {1.0}  # the offer's limit, then every poll's
    assert took < 15  # never the next polls: the wait ends with the close


def test_remote_candidates(backend, spy_pc):
    good = None

    async def main():
        nonlocal good
        streamer = WebRTCStreamer(backend.url, user_id=USER)
        browser = BrowserPeer(backend.url, USER)
        connecting = asyncio.ensure_future(streamer.connect([FRONT]))
        await browser.connect()
        await connecting
        await browser.wait_for(lambda: streamer.is_connected)
        before = len(spy_pc[0].added)
        good = "candidate:9 1 udp 2122260223 127.0.0.1 9 typ host"
        backend.candidates["browser"][USER].extend([
            {"candidate": "", "sdpMid": "0", "sdpMLineIndex": 0},
            {"sdpMid": "0"},
            {"candidate": "candidate:1 1 udp 1 abcd.local 9 typ host", "sdpMid": "0", "sdpMLineIndex": 0},
            {"candidate": "not a candidate", "sdpMid": "0", "sdpMLineIndex": 0},
            {"candidate": good, "sdpMid": "0", "sdpMLineIndex": 0},
        ])
        await browser.wait_for(lambda: len(spy_pc[0].added) > before)
        added = spy_pc[0].added[before:]
        await browser.close()
        await streamer.close()
        return added

    added = run(main())
    assert [(c.ip, c.port, c.sdpMid, c.sdpMLineIndex) for c in added] == [("127.0.0.1", 9, "0", 0)]


def test_cursor_kept_without_next_since(backend):
    backend.ice_form = lambda response: {"candidates": []}

    async def main():
        streamer = WebRTCStreamer(backend.url, user_id="u")
        browser = BrowserPeer(backend.url, "u")
        connecting = asyncio.ensure_future(streamer.connect([FRONT]))
        await browser.connect()
        await connecting
        await asyncio.sleep(1.2)
        await browser.close()
        await streamer.close()

    run(main())
    polls = [q for q in backend.queries("GET", "/webrtc/ice") if q.get("receiver") == "robot"]
    assert len(polls) >= 2 and {q["since"] for q in polls} == {"0"}


@pytest.mark.parametrize("body", [[{"candidates": [], "nextSince": 0}], "text", 7, None],
                         ids=["array", "string", "number", "null"])
def test_candidate_reply_that_is_no_object_keeps_the_cursor(backend, spy_pc, body):
    bad = False
    backend.ice_form = lambda response: body if bad else response
    kept = backend.candidates["browser"]["u"]
    kept.extend([{"candidate": "", "sdpMid": "0", "sdpMLineIndex": 0}] * 2)  # skipped, yet counted by the cursor
    late = "candidate:9 1 udp 2122260223 127.0.0.1 9 typ host"

    def cursors():
        return [q["since"] for q in backend.queries("GET", "/webrtc/ice")]

    async def main():
        nonlocal bad
        streamer = WebRTCStreamer(backend.url, user_id="u")
        streamer._session = aiohttp.ClientSession()
        await streamer.create_peer_connection([FRONT])
        streamer._running = True
        streamer._ice_poll_task = asyncio.ensure_future(streamer._poll_ice_candidates())
        await until(lambda: "2" in cursors())
        bad = True
        kept.append({"candidate": late, "sdpMid": "0", "sdpMLineIndex": 0})
        replied_badly = len(cursors())
        await until(lambda: len(cursors()) >= replied_badly + 3)
        bad = False
        await until(lambda: cursors()[-1] == "3")
        await streamer.close()
        return replied_badly

    replied_badly = run(main())
    seen = cursors()
    assert seen[0] == "0" and set(seen[replied_badly:]) <= {"2", "3"} and seen[replied_badly:].count("2") >= 3
    assert seen == sorted(seen, key=int)  # never back, never past a candidate not yet fetched
    assert spy_pc[0].added == []  # no answer, so nothing to match a candidate against


def test_candidates_fetched_before_the_answer_wait_for_it(backend, spy_pc, caplog):
    fetched = []  # candidate poll replies that carried candidates

    def ice_form(response):
        fetched.extend(response["candidates"])
        return response

    backend.ice_form = ice_form
    backend.answer_form = lambda answer: answer if fetched else {"sdp": ""}  # the answer comes after them

    async def main():
        streamer, browser = await connected_pair(backend, cameras=[FRONT])
        await browser.close()
        await streamer.close()

    run(main())
    sent = [entry["candidate"].split() for entry in backend.candidates["browser"][USER]]
    assert sent and [(c.ip, c.port) for c in spy_pc[0].added] == [(bits[4], int(bits[5])) for bits in sent]
    assert not [r for r in caplog.records if "without remote description" in r.getMessage()]


def test_candidate_flood_is_bounded_and_close_still_closes(backend, spy_pc, caplog):
    flood = [{"candidate": f"candidate:{i} 1 udp 1 127.100.{i // 250}.{i % 250 + 1} 9 typ host", "sdpMid": "0",
              "sdpMLineIndex": 0} for i in range(20_000)]
    flooded = []

    def ice_form(response):  # the first reply, before the answer, carries the flood
        if flooded:
            return response
        flooded.append(True)
        return {"candidates": flood + response["candidates"], "nextSince": response["nextSince"]}

    backend.ice_form = ice_form

    async def main():
        streamer = WebRTCStreamer(backend.url, user_id=USER)
        browser = BrowserPeer(backend.url, USER)
        began = time.monotonic()
        connecting = asyncio.ensure_future(streamer.connect([FRONT]))
        await browser.connect()
        await connecting
        connected = time.monotonic() - began
        began = time.monotonic()
        await browser.close()
        await streamer.close()
        return streamer, connected, time.monotonic() - began

    streamer, connected, closed = run(main())
    assert flooded and len(spy_pc[0].added) == 200
    assert connected < 20 and closed < 10
    assert spy_pc[0].connectionState == "closed" and streamer.peer_connection is None
    warnings = [r.getMessage() for r in caplog.records if r.name == "root" and r.levelno == logging.WARNING]
    assert warnings == ["WebRTC: the signalling server sent more than 200 ICE candidates; the others are ignored"]


@pytest.mark.parametrize("answer, reply", [
    ("redirected", "status 404 from http://127.0.0.1:"),
    ((200, "bytes", b'{"sdp": "\xff\xfe"}'), "UnicodeDecodeError: "),
    ((200, [{"sdp": "v=0"}]), "a JSON list, not an object"),
], ids=["redirected", "invalid-utf-8", "json-list"])
def test_answer_that_never_comes_is_named_in_the_time_out(backend, elsewhere, answer, reply):
    if answer == "redirected":
        answer = ("redirect", 302, elsewhere.url + "/nowhere")
    backend.answers["/webrtc/answer"] = answer
    session = OrvaneSession([FRONT], repo_id="r", server_url=backend.url, user_id=USER)
    began = time.monotonic()
    with pytest.raises((TimeoutError, concurrent.futures.TimeoutError)) as raised:  # one type from 3.11 on
        session.connect(timeout=1.0)
    took = time.monotonic() - began
    session.close(export=False)
    assert 5 <= took < 15  # the limit given: 1 s, plus 5 s for the offer and the answer
    text = str(raised.value)
    assert text.startswith(f"Waited 6.0 s for the browser's answer at {backend.url}/webrtc/answer (last reply: ")
    assert reply in text and text.endswith(")")


def test_lost_browser_closes_the_streamer(backend, caplog):
    caplog.set_level(logging.DEBUG)

    async def main():
        streamer, browser = await connected_pair(backend, cameras=[FRONT])
        await browser.close()
        # The browser's DTLS close ends the connection at once; where the robot side misses it (a
        # loaded machine), ICE consent finds the loss: six failed checks about five seconds apart.
        await browser.wait_for(lambda: streamer.peer_connection is None, timeout=45)
        assert not streamer.is_connected and not streamer.video_tracks
        streamer.update_camera_frame(FRONT, np.zeros((4, 4, 3), np.uint8))  # ignored

    run(main())
    states = [r.getMessage() for r in caplog.records if r.getMessage().startswith("WebRTC: ")]
    assert states[-1] in ("WebRTC: failed", "WebRTC: closed")
    assert not [r for r in caplog.records if "sender stopped" in r.getMessage()]  # a lost browser is no news


def only_h264(monkeypatch):
    """Both peers of this process offer and answer H.264 alone (x264 as the robot's encoder)."""
    from aiortc import codecs

    video = codecs.CODECS["video"]
    h264 = {codec.payloadType for codec in video if codec.mimeType == "video/H264"}
    kept = [codec for codec in video if codec.payloadType in h264 or codec.parameters.get("apt") in h264]
    monkeypatch.setitem(codecs.CODECS, "video", kept)


@pytest.mark.parametrize("codec", ["VP8", "H264"])
@pytest.mark.parametrize("shape, refused", [
    ((16, 16384, 3), "16384x16"),  # passes PyAV, but over libvpx's 16383
    ((16384, 16, 3), "16x16384"),
    ((1, 1, 3), "1x1"),  # under x264's 2
    ((3, 5, 3), None),  # x264 takes even sides only: sent as 4x2
])
def test_images_the_encoder_cannot_take_keep_the_track_sending(backend, caplog, monkeypatch, codec, shape, refused):
    if codec == "H264":
        only_h264(monkeypatch)
    red, green = np.full((480, 640, 3), (200, 30, 60), np.uint8), np.full((480, 640, 3), (30, 200, 60), np.uint8)

    async def main():
        streamer, browser = await connected_pair(backend, cameras=[FRONT])
        assert f" {codec}/90000" in streamer.peer_connection.remoteDescription.sdp
        streamer.update_camera_frame(FRONT, red)
        await browser.wait_for(lambda: browser.frames.get("0") and colour_close(browser.frames["0"][-1], (200, 30, 60)))
        streamer.update_camera_frame(FRONT, np.full(shape, 90, np.uint8))
        if refused:
            await browser.wait_for(lambda: browser.frames["0"][-1].shape == (480, 640, 3)
                                   and colour_close(browser.frames["0"][-1], (0, 0, 0)))
        else:
            await browser.wait_for(lambda: browser.frames["0"][-1].shape == (2, 4, 3))
        streamer.update_camera_frame(FRONT, green)  # the track still sends
        await browser.wait_for(lambda: colour_close(browser.frames["0"][-1], (30, 200, 60)))
        await browser.close()
        await streamer.close()

    run(main())
    warnings = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING and r.name == "root"]
    if refused:
        assert warnings == [f"Camera {FRONT}: cannot send a {refused} image (each side must be 2 to 16383 pixels); "
                            "sending black frames instead"]
    else:
        assert warnings == []


def test_a_sender_that_stops_is_logged(backend, caplog, monkeypatch):
    from aiortc.codecs.vpx import Vp8Encoder

    def fail(self, frame, force_keyframe=False):
        raise RuntimeError("encoder gave up")

    async def main():
        streamer, browser = await connected_pair(backend, cameras=[FRONT])
        await browser.wait_for(lambda: browser.frames.get("0"))
        monkeypatch.setattr(Vp8Encoder, "encode", fail)
        await browser.wait_for(lambda: any("sender stopped" in r.getMessage() for r in caplog.records))
        await browser.close()
        await streamer.close()

    run(main())
    stopped = [r for r in caplog.records if "sender stopped" in r.getMessage()]
    assert [(r.levelno, r.getMessage()) for r in stopped] == [
        (logging.WARNING, f"Camera {FRONT}: its video sender stopped; the browser no longer receives this camera")]


class TestControlChannel:
    """Messages as the data channel delivers them (its "message" event), without a browser."""

    @pytest.fixture
    def streamer(self):
        streamers = []

        async def make(**kwargs):
            streamer = WebRTCStreamer("http://127.0.0.1:1", user_id="u", **kwargs)
            await streamer.create_peer_connection([FRONT])
            streamers.append(streamer)
            return streamer

        return make

    def deliver(self, streamer, *messages):
        for message in messages:
            streamer._control_channel.emit("message", message)

    def test_values_stored_before_the_command_is_queued(self, streamer, caplog):
        caplog.set_level(logging.DEBUG)

        async def main():
            seen = []
            s = await streamer()
            s._on_command = lambda command: seen.append((command, s.repo_id, s.selected_cameras, s.dataset_name))
            self.deliver(s, '{"command": "start", "repoId": "r1"}', '{"command": "start"}',
                         '{"command": "select_cameras", "selected": ["a"]}', '{"command": "select_cameras"}',
                         '{"command": "end", "datasetName": null}', '{"command": "mystery"}')
            commands = [await s.wait_for_command(1) for _ in range(6)]
            assert await s.wait_for_command(0.01) is None
            await s.close()
            return seen, commands, s

        seen, commands, s = run(main())
        assert commands == ["start", "start", "select_cameras", "select_cameras", "end", "mystery"]
        assert seen[0] == ("start", "r1", [], None) and seen[-1] == ("mystery", "r1", ["a"], None)
        assert (s.repo_id, s.selected_cameras, s.dataset_name) == ("r1", ["a"], None)  # they outlive close
        debug = [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG and r.name == "root"]
        assert debug.count("Repo ID set to: r1") == 1 and "Dataset name set to: None" in debug

    @pytest.mark.parametrize("message, warning", [
        ("not json", "Invalid control message: not json"),
        ("\x1b]0;title\x07 \x9b2J", "Invalid control message: \\x1b]0;title\\x07 \\x9b2J"),
        (b"\xff\xfe\x00", "Invalid control message: b'\\xff\\xfe\\x00'"),
        ("[1, 2]", "Invalid control message: [1, 2]"),
        ('"start"', 'Invalid control message: "start"'),
        ("", "Invalid control message: "),
        # Commands are texts: any other value would reach the capture flow's comparisons.
        ('{"command": {"x": 1}}', 'Invalid control message: {"command": {"x": 1}}'),
        ('{"command": ["start"]}', 'Invalid control message: {"command": ["start"]}'),
        ('{"command": 7}', 'Invalid control message: {"command": 7}'),
        ('{"command": true}', 'Invalid control message: {"command": true}'),
        ('{"command": []}', None),
        ('{"command": 0}', None),
        ('{"command": null}', None),
        ('{"command": ""}', None),
        ("{}", None),
    ])
    def test_bad_messages_are_dropped(self, streamer, caplog, message, warning):
        caplog.set_level(logging.DEBUG)

        async def main():
            s = await streamer()
            self.deliver(s, message, b'{"command": "start"}')
            assert await s.wait_for_command(1) == "start"
            assert await s.wait_for_command(0.01) is None
            await s.close()

        run(main())
        warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
        assert warnings == ([warning] if warning else [])

    @pytest.mark.parametrize("message, line", [
        ('{"command": "end", "datasetName": "pick\\u001b[2J\\u0007"}', "Dataset name set to: pick\\x1b[2J\\x07"),
        ('{"command": "start", "repoId": "lab/\\u001b]0;x\\u0007"}', "Repo ID set to: lab/\\x1b]0;x\\x07"),
        ('{"command": "st\\u001bart"}', "WebRTC control: received command 'st\\x1bart'"),
    ], ids=["datasetName", "repoId", "command"])
    def test_browser_text_is_logged_without_control_characters(self, streamer, caplog, message, line):
        caplog.set_level(logging.DEBUG)

        async def main():
            s = await streamer(on_command=lambda command: 1 / 0)
            self.deliver(s, message)
            command = await s.wait_for_command(1)
            await s.close()
            return command, s

        command, s = run(main())
        sent = json.loads(message)
        assert command == sent["command"]  # the values themselves are kept as sent
        assert (s.dataset_name, s.repo_id) == (sent.get("datasetName"), sent.get("repoId"))
        logged = [r.getMessage() for r in caplog.records if r.name == "root"]
        assert line in logged
        assert not any(ch in text for text in logged for ch in "\x1b\x07")

    @pytest.mark.parametrize("error, shown", [
        ("boom", "boom"),
        ("no route to http://alice:p@ss-SECRET@backend.test/x", "no route to http://alice:***@backend.test/x"),
        ("bad \x1b[2J\x07 end", "bad \\x1b[2J\\x07 end"),
    ], ids=["plain", "a-password", "control-characters"])
    def test_failing_callback_is_logged_and_the_command_kept(self, streamer, caplog, error, shown):
        def explode(command):
            raise ValueError(error)

        async def main():
            s = await streamer(on_command=explode)
            self.deliver(s, '{"command": "end_episode"}')
            assert await s.wait_for_command(1) == "end_episode"
            await s.close()

        run(main())
        assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
            f"Control command callback failed for 'end_episode': {shown}"]

    @pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit])
    def test_ctrl_c_or_exit_in_the_callback_reaches_the_programs_own_loop(self, streamer, raised):
        """On the program's own event loop a Ctrl-C or sys.exit() from its callback is the program's:
        it is not swallowed (a session's loop logs it and goes on: tests/test_session.py)."""
        def callback(command):
            raise raised()

        async def main():
            s = await streamer(on_command=callback)
            try:
                self.deliver(s, '{"command": "end"}')
            finally:
                queued = await s.wait_for_command(1)
                await s.close()
            return queued

        # A loop of the test's own: the task's exception is then read, and asyncio does not log it
        # as never retrieved once the task is collected.
        loop = asyncio.new_event_loop()
        try:
            task = loop.create_task(main())
            with pytest.raises(raised):
                loop.run_until_complete(task)
            assert isinstance(task.exception(), raised)
        finally:  # as asyncio.run ends its loop
            left = asyncio.all_tasks(loop)
            for other in left:
                other.cancel()
            loop.run_until_complete(asyncio.gather(*left, return_exceptions=True))
            loop.close()

    def test_wait_without_a_limit(self, streamer):
        async def main():
            s = await streamer()
            waiting = asyncio.ensure_future(s.wait_for_command())
            await asyncio.sleep(1.5)
            assert not waiting.done()
            self.deliver(s, '{"command": "end"}')
            command = await asyncio.wait_for(waiting, 5)
            await s.close()
            return command

        assert run(main()) == "end"

    def test_status_before_the_channel_opens_is_dropped(self, streamer):
        async def main():
            s = await streamer()
            sent = []
            s._control_channel.send = sent.append
            s.send_status("idle")
            await s.close()
            return sent

        assert run(main()) == []


def test_construction_and_close_in_every_state(monkeypatch):
    signed_in = []
    monkeypatch.setattr(webrtc_streamer, "authenticate_with_browser",
                        lambda frontend_url, callback_port: signed_in.append((frontend_url, callback_port)) or "zoe")
    monkeypatch.setattr(velmora.config, "CORLAN_URL", "http://front.test")
    assert WebRTCStreamer("http://x", user_id="").user_id == ""
    assert signed_in == []
    streamer = WebRTCStreamer("http://x")
    assert (streamer.user_id, signed_in) == ("zoe", [("http://front.test", 8765)])
    assert (streamer.is_connected, streamer.repo_id, streamer.dataset_name, streamer.selected_cameras,
            streamer.video_tracks, streamer.peer_connection, streamer._running) == (False, None, None, [], {}, None, False)

    async def main():
        await streamer.close()
        await streamer.close()
        await streamer.create_peer_connection([FRONT, SIDE, "c"])
        assert list(streamer.video_tracks) == [FRONT, SIDE, "c"] and streamer._control_channel.label == "control"
        await streamer.close()
        await streamer.close()

    run(main())
    assert streamer._running is False and streamer.video_tracks == {}


class TestCameraVideoTrack:
    def frames(self, track, count, between=None):
        async def main():
            got = []
            for i in range(count):
                if between:
                    between(i)
                got.append(await track.recv())
            return got

        return run(main())

    def test_defaults_and_black_frames(self):
        track = CameraVideoTrack()
        assert (track.camera_name, track.latest_frame, track.kind) == ("cam_", None, "video")
        first, second = self.frames(track, 2)
        assert (first.width, first.height, first.format.name) == (640, 480, "rgb24")
        assert not first.to_ndarray().any()
        assert second.pts > first.pts and first.time_base == second.time_base

    def test_timestamps_are_those_next_timestamp_gave(self):
        track = CameraVideoTrack(camera_name=FRONT)
        given, pacing = [], track.next_timestamp

        async def next_timestamp():
            timing = await pacing()
            given.append(timing)
            return timing

        track.next_timestamp = next_timestamp
        sent = self.frames(track, 3)
        assert len(given) == 3 and [(f.pts, f.time_base) for f in sent] == given

    def test_newest_image_is_sent_without_copy(self):
        track = CameraVideoTrack(camera_name=FRONT)
        a, b = np.full((4, 6, 3), 10, np.uint8), np.full((4, 6, 3), 20, np.uint8)
        track.update_frame(a)
        assert track.latest_frame is a
        plan = {0: [b], 2: [None]}
        sent = self.frames(track, 3, lambda i: [track.update_frame(x) for x in plan.get(i, [])])
        assert [f.to_ndarray()[0, 0, 0] for f in sent] == [20, 20, 0]
        assert sent[2].width == 640 and sent[0].pts < sent[1].pts

    @pytest.mark.parametrize("bad", [np.zeros((4, 4), np.uint8), np.zeros((4, 4, 3), np.float32), [1, 2, 3]])
    def test_bad_image_sends_black_and_warns_once(self, caplog, bad):
        track = CameraVideoTrack(camera_name=FRONT)
        track.update_frame(bad)
        sent = self.frames(track, 3)
        assert all(f.width == 640 and not f.to_ndarray().any() for f in sent)
        warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
        assert len(warnings) == 1 and FRONT in warnings[0].getMessage()
