"""The limit of each HTTP request the SDK makes (update check, episode calls, export) holds from
the name look-up to the last byte, and a POST is never redirected; through real peers on loopback."""

import logging
import time

import numpy as np
import pytest

import velmora
import velmora.cli as cli
from velmora import grpc_client
from velmora.grpc_client import OrvaneGrpcClient
from velmora.session import OrvaneSession
from hardware import printed  # noqa: F401
from peers.backend import Backend
from peers.dripping import DrippingPeer, json_answer
from peers.tls import TLSPeer
from peers.unreachable import DroppingAddresses, resolve_names

FRONT = "observation.images.cam_front"
# The start of a TLS server's first flight, announcing a record longer than what follows.
TLS_RECORD_START = b"\x16\x03\x03\x40\x00" + b"\x02" * 60


@pytest.fixture
def held(request, monkeypatch):
    """A peer that holds a request in one way, and the URL (path-less) that leads there."""
    way = request.param
    for name in ("NO_PROXY", "no_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"):
        monkeypatch.delenv(name, raising=False)
    if way in ("dropping-addresses", "slow-name-look-up"):
        # Each address takes a whole connect time-out (3 s for the update check): six of them,
        # without the request's deadline, would take far longer than its limit plus the margin.
        peer = DroppingAddresses(6)
        resolve_names(monkeypatch, {"backend.test": peer.addresses}, delay=30 if way == "slow-name-look-up" else 0)
        url = f"http://backend.test:{peer.addresses[0][1]}"
    elif way == "dripping-proxy-connect":
        peer = DrippingPeer(b"HTTP/1.1 200 Connection established\r\n\r\n")
        monkeypatch.setenv("HTTPS_PROXY", peer.url)
        url = "https://backend.test"
    else:  # a TLS server that drips its first flight
        peer = DrippingPeer(TLS_RECORD_START, reads_head=False)
        url = peer.url.replace("http:", "https:")
    yield url
    peer.close()


WAYS = ["dropping-addresses", "slow-name-look-up", "dripping-proxy-connect", "dripping-tls-handshake"]


@pytest.mark.parametrize("held", WAYS, indirect=True)
def test_update_check_keeps_its_three_seconds(held, monkeypatch, printed):
    monkeypatch.setattr(cli, "console", printed.console)
    monkeypatch.setenv("VELMORA_INDEX_URL", held)
    began = time.monotonic()
    cli.check_for_updates()
    took = time.monotonic() - began
    assert 2.5 <= took < 3 + 10 and printed.text == ""  # a limit of 3 s in all; each step alone could take 3 s


@pytest.mark.parametrize("held", WAYS, indirect=True)
def test_episode_call_keeps_its_limit(held, monkeypatch, client, capsys, request):
    assert grpc_client.EPISODE_CALL_TIMEOUT == 10.0
    monkeypatch.setattr(grpc_client, "EPISODE_CALL_TIMEOUT", 1.0)  # each step alone could take 10 s
    began = time.monotonic()
    assert client.end_episode(held) is False
    took = time.monotonic() - began
    assert 0.8 <= took < 1.0 + 10  # the limit given is named below
    # A failure the look-up caused says so.
    why = ": the look-up of backend.test did not end" if request.node.callspec.params["held"] == "slow-name-look-up" else ""
    assert capsys.readouterr().out == f"[gRPC Client] Failed to end episode: no complete answer within 1.0 s{why}\n"


def test_get_still_follows_redirects(backend, elsewhere, monkeypatch, printed):
    """The update check is a GET: a moved index is still found."""
    from peers.package_index import PackageIndex

    index = PackageIndex("99.0.0")
    try:
        backend.answers["/pypi/velmora/json"] = ("redirect", 302, index.url + "/pypi/velmora/json")
        monkeypatch.setattr(cli, "console", printed.console)
        monkeypatch.setenv("VELMORA_INDEX_URL", backend.url)
        cli.check_for_updates()
    finally:
        index.close()
    assert "Update available" in printed.text


@pytest.fixture
def tls_peer(monkeypatch):
    """A real HTTPS peer whose certificate authority the requests trust (requests' own CA-bundle
    setting); its answer serves the update check and the episode calls alike."""
    for name in ("NO_PROXY", "no_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"):
        monkeypatch.delenv(name, raising=False)
    peer = TLSPeer(json_answer('{"info": {"version": "99.0.0"}, "episodeIndex": 1, "totalEpisodes": 2}'))
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(peer.ca_file))
    yield peer
    peer.close()


@pytest.mark.parametrize("call", ["update-check", "episode-call"])
def test_a_stalled_tls_handshake_ends_at_the_deadline(tls_peer, monkeypatch, client, capsys, printed, call):
    """The server's side of the handshake drips: the request ends at its deadline, mid-handshake.
    The same server answers at once when it does not drip, so trust is not what fails."""
    monkeypatch.setattr(cli, "console", printed.console)
    monkeypatch.setenv("VELMORA_INDEX_URL", tls_peer.url)

    def request():
        if call == "update-check":
            shown = printed.text.count("Update available")
            cli.check_for_updates()
            return printed.text.count("Update available") > shown
        return client.end_episode(tls_peer.url)

    assert request() is True and tls_peer.handshakes == 1
    capsys.readouterr()
    # Shortened only now: a pause of the test process (a collection, a busy machine) can hold the
    # first request past 1 s, and it is there only to show the peer answers.
    monkeypatch.setattr(grpc_client, "EPISODE_CALL_TIMEOUT", 1.0)  # the handshake alone would take minutes
    tls_peer.dripping = True
    began = time.monotonic()
    assert request() is False
    took = time.monotonic() - began
    assert tls_peer.ended.wait(10) and tls_peer.handshakes == 1  # the client left the handshake unfinished
    assert took < 15
    if call == "episode-call":
        assert capsys.readouterr().out == "[gRPC Client] Failed to end episode: no complete answer within 1.0 s\n"
    else:
        assert took >= 2.5 and printed.text.count("Update available") == 1  # its 3 s, and nothing more shown


def test_a_resolver_that_never_answers_holds_a_few_threads_per_host(monkeypatch, flight_server, capsys):
    """Requests to a host whose name look-up never ends share a few look-up threads (a request that
    starts after one has outlived its first request's limit gets one of its own, up to three): each
    ends at its own deadline, and no thread is left behind per request."""
    import socket
    import threading

    release, real = threading.Event(), socket.getaddrinfo

    def getaddrinfo(host, *args, **kwargs):
        if host == "backend.hang.test":
            release.wait()
            raise socket.gaierror("released")
        return real(host, *args, **kwargs)

    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)
    monkeypatch.setattr(grpc_client, "EPISODE_CALL_TIMEOUT", 0.02)
    client = OrvaneGrpcClient(flight_server.location, user_id="ann")
    before = threading.active_count()
    try:
        ended = [client.end_episode("http://backend.hang.test:8080") for _ in range(200)]
        during = threading.active_count()
    finally:
        release.set()
        client.shutdown()
    assert ended == [False] * 200 and during <= before + 3
    assert capsys.readouterr().out.count("[gRPC Client] Failed to end episode: ") == 200


def test_a_stalled_look_up_does_not_fail_the_requests_after_it(monkeypatch, backend, client, capsys):
    """The resolver does not answer the first look-up of a name, then answers again: the request
    that waited on it fails naming the look-up, and the next one looks the name up afresh."""
    import socket
    import threading

    release, real, asked = threading.Event(), socket.getaddrinfo, []

    def getaddrinfo(host, *args, **kwargs):
        asked.append(host)
        if host == "backend.test" and len(asked) == 1:
            release.wait(60)
        return real("127.0.0.1" if host == "backend.test" else host, *args, **kwargs)

    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)
    monkeypatch.setattr(grpc_client, "EPISODE_CALL_TIMEOUT", 1.0)
    url = backend.url.replace("127.0.0.1", "backend.test")
    try:
        assert client.end_episode(url) is False
        assert "the look-up of backend.test did not end" in capsys.readouterr().out
        began = time.monotonic()
        assert client.end_episode(url) is True
        assert time.monotonic() - began < 1.0 and asked.count("backend.test") == 2
    finally:
        release.set()


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
def test_a_look_up_that_failed_to_start_leaves_the_host_usable(monkeypatch, backend, client, error):
    """A Ctrl-C (or no memory) just as a host's first look-up thread starts: the next request to that
    host looks its name up afresh instead of waiting for a look-up that will never end."""
    import threading

    real_start, failed = threading.Thread.start, []

    def start(thread):
        if getattr(thread._target, "__name__", "") == "look_up" and not failed:
            failed.append(thread)
            raise error()
        return real_start(thread)

    monkeypatch.setattr(threading.Thread, "start", start)
    monkeypatch.setattr(grpc_client, "EPISODE_CALL_TIMEOUT", 5.0)
    url = backend.url.replace("127.0.0.1", "localhost")
    with pytest.raises(error):
        client.end_episode(url)
    assert failed and client.end_episode(url) is True


@pytest.mark.parametrize("limit", [float("inf"), 1e12], ids=["inf", "1e12"])
@pytest.mark.parametrize("setting", ["EPISODE_CALL_TIMEOUT", "EXPORT_TIMEOUT", "UPLOAD_TIMEOUT"])
def test_a_limit_beyond_any_clock_means_no_limit(backend, flight_server, monkeypatch, capsys, caplog, setting, limit):
    """Against peers that answer at once, every call works as with its usual limit."""
    import velmora.session

    caplog.set_level(logging.INFO)
    monkeypatch.setattr(velmora.config, "ORVANE_GRPC_SERVER", flight_server.location)
    monkeypatch.setattr(velmora.session if setting == "EXPORT_TIMEOUT" else grpc_client, setting, limit)
    session = OrvaneSession([FRONT], repo_id="r", server_url=backend.url, user_id="ann")
    session.log_frame({"timestamp": 0.0, "state": np.zeros(2, np.float32)}, [0.5], episode_end=True)
    assert session.end_episode() is True
    session.close(export=True)
    assert len(flight_server.wait_for(1)) == 1 and backend.bodies("/sessions/end") != []
    assert "Failed" not in capsys.readouterr().out + caplog.text


@pytest.mark.parametrize("setting", ["EPISODE_CALL_TIMEOUT", "EXPORT_TIMEOUT"])
def test_a_nan_limit_is_a_clear_error(backend, flight_server, monkeypatch, caplog, setting):
    import velmora.session

    monkeypatch.setattr(velmora.config, "ORVANE_GRPC_SERVER", flight_server.location)
    monkeypatch.setattr(velmora.session if setting == "EXPORT_TIMEOUT" else grpc_client, setting, float("nan"))
    session = OrvaneSession([FRONT], repo_id="r", server_url=backend.url, user_id="ann")
    session.log_frame({"timestamp": 0.0, "state": np.zeros(2, np.float32)}, [0.5], episode_end=True)
    if setting == "EPISODE_CALL_TIMEOUT":
        with pytest.raises(ValueError, match="NaN"):
            session.end_episode()
    session.close(export=True)
    assert ("Failed to export dataset: Invalid value NaN" in caplog.text) is (setting == "EXPORT_TIMEOUT")
