"""The backend's HTTP service on loopback (aiohttp on a thread of its own), recording requests.

It relays WebRTC signalling between the robot and the browser of the same user: the robot's
offer and candidates for the browser, the browser's answer and candidates for the robot, with
a cursor. A route with an entry in `answers[path]` answers that instead: a (status, JSON value)
pair, (status, "text", body) for a raw body, (status, "bytes", body) for raw JSON bytes,
("redirect", status, location) for a redirect, or
"hang" for no answer at all.
"""

import asyncio
import json
import pathlib
import threading
from collections import defaultdict

from aiohttp import web

DEFAULT_ANSWERS = {
    "/sessions/episodes/end": (200, {"episodeIndex": 0, "totalEpisodes": 1}),
    "/sessions/episodes/reset": (200, {"framesCleared": 0}),
    "/sessions/end": (200, {"status": "exporting"}),
}


PAGES = pathlib.Path(__file__).parent / "pages"


class Backend:
    def __init__(self):
        self.answers = dict(DEFAULT_ANSWERS)
        self.requests = []  # (method, path, query dict, JSON body or None)
        # Signalling relay, by user id.
        self.offers = {}
        self.browser_answers = {}
        self.candidates = {"robot": defaultdict(list), "browser": defaultdict(list)}  # by sender
        self.answer_form = None  # optional: answer dict -> what GET /webrtc/answer returns
        self.ice_form = None  # optional: response dict -> what GET /webrtc/ice returns
        self._loop = asyncio.new_event_loop()
        self._release = None
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        self.port = asyncio.run_coroutine_threadsafe(self._start(), self._loop).result(10)
        self.url = f"http://127.0.0.1:{self.port}"

    async def _start(self):
        self._release = asyncio.Event()
        app = web.Application()
        app.router.add_route("*", "/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        return site._server.sockets[0].getsockname()[1]

    async def _handle(self, request):
        body = await request.read()
        try:
            parsed = json.loads(body) if body else None
        except ValueError:
            parsed = body
        self.requests.append((request.method, request.path, dict(request.query), parsed))
        if request.path in self.answers:
            answer = self.answers[request.path]
        else:
            answer = self._relay(request, parsed)
        if answer == "hang":
            await self._release.wait()
            answer = (200, {})
        if answer[0] == "redirect":
            return web.Response(status=answer[1], headers={"Location": answer[2]})
        if len(answer) == 3 and answer[1] == "bytes":
            return web.Response(status=answer[0], body=answer[2], content_type="application/json")
        if len(answer) == 3:
            kind = "text/html" if answer[2].lstrip().startswith("<") else "text/plain"
            return web.Response(status=answer[0], text=answer[2], content_type=kind)
        status, value = answer
        return web.Response(status=status, text=json.dumps(value), content_type="application/json")

    def _relay(self, request, body):
        query, path = request.query, request.path
        if request.method == "GET" and path.endswith(".html") and (PAGES / path.lstrip("/")).is_file():
            return (200, "text", (PAGES / path.lstrip("/")).read_text())
        if (request.method, path) == ("POST", "/webrtc/offer"):
            user = body["userId"]
            self.offers[user] = body
            self.browser_answers.pop(user, None)
            self.candidates["robot"].pop(user, None)
            self.candidates["browser"].pop(user, None)
            return (200, {"status": "ok"})
        if (request.method, path) == ("GET", "/webrtc/offer"):  # the browser's side
            offer = self.offers.get(query.get("userId"))
            return (200, offer) if offer else (404, {"error": "no offer"})
        if (request.method, path) == ("POST", "/webrtc/answer"):  # the browser's side
            self.browser_answers[body["userId"]] = {"sdp": body["sdp"], "type": body.get("type", "answer")}
            return (200, {"status": "ok"})
        if (request.method, path) == ("GET", "/webrtc/answer"):
            answer = self.browser_answers.get(query.get("userId"))
            if not answer:
                return (404, {"error": "no answer yet"})
            return (200, self.answer_form(answer) if self.answer_form else answer)
        if (request.method, path) == ("POST", "/webrtc/ice"):
            self.candidates[body["sender"]][body["userId"]].append(
                {k: body.get(k) for k in ("candidate", "sdpMid", "sdpMLineIndex")})
            return (200, {"status": "ok"})
        if (request.method, path) == ("GET", "/webrtc/ice"):
            sender = "browser" if query.get("receiver") == "robot" else "robot"
            kept = self.candidates[sender][query.get("userId")]
            since = int(query.get("since", 0))
            response = {"candidates": kept[since:], "nextSince": len(kept)}
            return (200, self.ice_form(response) if self.ice_form else response)
        return (404, {"error": "not found"})

    def queries(self, method, path):
        return [query for m, p, query, _ in self.requests if (m, p) == (method, path)]

    def bodies(self, path, method="POST"):
        return [body for m, p, _, body in self.requests if (m, p) == (method, path)]

    def close(self):
        async def stop():
            self._release.set()
            await self._runner.cleanup()

        asyncio.run_coroutine_threadsafe(stop(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)
