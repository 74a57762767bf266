"""A package index on loopback that serves the JSON document of one distribution."""

import http.server
import json
import threading


class PackageIndex:
    """Answers GET /pypi/<name>/json with {"info": {"version": version}}; `answer` may be set to
    a (status, body text) pair instead. Every requested path is kept in `paths`."""

    def __init__(self, version="0.0.0"):
        self.version, self.answer, self.paths = version, None, []
        index = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                index.paths.append(self.path)
                if index.answer is not None:
                    status, body = index.answer
                elif self.path.startswith("/pypi/") and self.path.endswith("/json"):
                    status, body = 200, json.dumps({"info": {"version": index.version}})
                else:
                    status, body = 404, "{}"
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)
