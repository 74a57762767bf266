"""The backend's HTTP service on loopback (aiohttp on a thread of its own), recording requests.

Each route answers with what the test puts in `answers[path]`: a (status, JSON value) pair,
(status, "text", body) for a raw body, or "hang" for no answer at all.
"""

import asyncio
import json
import threading

from aiohttp import web

DEFAULT_ANSWERS = {
    "/sessions/episodes/end": (200, {"episodeIndex": 0, "totalEpisodes": 1}),
    "/sessions/episodes/reset": (200, {"framesCleared": 0}),
    "/sessions/end": (200, {"status": "exporting"}),
}


class Backend:
    def __init__(self):
        self.answers = dict(DEFAULT_ANSWERS)
        self.requests = []  # (method, path, query dict, JSON body or None)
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
        answer = self.answers.get(request.path, (404, {"error": "not found"}))
        if answer == "hang":
            await self._release.wait()
            answer = (200, {})
        if len(answer) == 3:
            return web.Response(status=answer[0], text=answer[2])
        status, value = answer
        return web.Response(status=status, text=json.dumps(value), content_type="application/json")

    def bodies(self, path):
        return [body for _, p, _, body in self.requests if p == path]

    def close(self):
        async def stop():
            self._release.set()
            await self._runner.cleanup()

        asyncio.run_coroutine_threadsafe(stop(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)
