"""An aiortc peer that plays the browser application through the test backend."""

import asyncio
import json

import aiohttp
import numpy as np
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp


def split_candidates(sdp):
    """The SDP without its candidate lines, and those lines with their media section (trickle ICE)."""
    kept, candidates, mid, index = [], [], None, -1
    for line in sdp.splitlines():
        if line.startswith("m="):
            index += 1
        elif line.startswith("a=mid:"):
            mid = line[6:]
        if line.startswith("a=candidate:"):
            candidates.append({"candidate": line[2:], "sdpMid": mid, "sdpMLineIndex": index})
        elif line != "a=end-of-candidates":
            kept.append(line)
    return "\r\n".join(kept) + "\r\n", candidates



async def apply_candidates(http, pc, url, params):
    """Applies to `pc` the candidates the backend relays for `params` (from its cursor on);
    returns the next cursor."""
    async with http.get(f"{url}/webrtc/ice", params=params) as response:
        body = await response.json()
    for entry in body["candidates"]:
        candidate = candidate_from_sdp(entry["candidate"].split(":", 1)[1])
        candidate.sdpMid, candidate.sdpMLineIndex = entry["sdpMid"], entry["sdpMLineIndex"]
        await pc.addIceCandidate(candidate)
    return body["nextSince"]

class BrowserPeer:
    def __init__(self, backend_url, user_id):
        self.url, self.user_id = backend_url, user_id
        self.pc = RTCPeerConnection()
        self.channel = None
        self.messages = []  # texts received on the control channel, in order
        self.frames = {}  # mid -> list of received frames (RGB arrays), newest last
        self._tasks = []
        self.pc.on("track", self._on_track)
        self.pc.on("datachannel", self._on_datachannel)

    def _on_track(self, track):
        transceiver = next(t for t in self.pc.getTransceivers() if t.receiver.track is track)
        self._tasks.append(asyncio.ensure_future(self._read(track, transceiver.mid)))

    async def _read(self, track, mid):
        frames = self.frames.setdefault(mid, [])
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            frames.append(frame.to_ndarray(format="rgb24"))
            del frames[:-3]

    def _on_datachannel(self, channel):
        self.channel = channel
        channel.on("message", self.messages.append)

    async def connect(self, timeout=20):
        """Answers the robot's offer through the backend; returns the offer's JSON."""
        async with aiohttp.ClientSession() as http:
            offer = await self._poll(http, "/webrtc/offer", timeout)
            await self.pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type="offer"))
            await self.pc.setLocalDescription(await self.pc.createAnswer())
            sdp, candidates = split_candidates(self.pc.localDescription.sdp)
            # Answer first, then the candidates, as a browser trickles them.
            await http.post(f"{self.url}/webrtc/answer", json={"userId": self.user_id, "sdp": sdp, "type": "answer"})
            for candidate in candidates:
                await http.post(f"{self.url}/webrtc/ice", json={"sender": "browser", "userId": self.user_id, **candidate})
        self._tasks.append(asyncio.ensure_future(self._poll_robot_candidates()))
        return offer

    async def _poll(self, http, path, timeout):
        deadline = asyncio.get_running_loop().time() + timeout
        while asyncio.get_running_loop().time() < deadline:
            async with http.get(f"{self.url}{path}", params={"userId": self.user_id}) as response:
                if response.status == 200:
                    return await response.json()
            await asyncio.sleep(0.1)
        raise TimeoutError(f"nothing at {path}")

    async def _poll_robot_candidates(self):
        since = 0
        async with aiohttp.ClientSession() as http:
            while True:
                since = await apply_candidates(http, self.pc, self.url,
                                               {"userId": self.user_id, "receiver": "browser", "since": since})
                await asyncio.sleep(0.1)

    async def wait_for(self, condition, timeout=20):
        deadline = asyncio.get_running_loop().time() + timeout
        while not condition():
            if asyncio.get_running_loop().time() > deadline:
                raise TimeoutError("condition not met")
            await asyncio.sleep(0.02)

    def send(self, **message):
        self.channel.send(json.dumps(message))

    def statuses(self):
        return [json.loads(m) for m in self.messages]

    async def close(self):
        for task in self._tasks:
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)  # ended, not left pending on the loop
        await self.pc.close()


def colour_close(frame, rgb, tolerance=12):
    """Whether the middle of a received frame shows the colour `rgb` (video coding blurs edges)."""
    height, width, _ = frame.shape
    centre = frame[height // 4: 3 * height // 4, width // 4: 3 * width // 4].reshape(-1, 3).mean(axis=0)
    return bool(np.all(np.abs(centre - np.array(rgb)) < tolerance))
