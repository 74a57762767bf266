"""An HTTP peer on loopback that answers every request a byte at a time.

Each byte comes well within any per-read time-out, so only a deadline for the whole request
ends the wait. The answer's first `at_once` bytes are sent at once (the head, say, so that only
the body drips), the rest one byte every `interval` seconds until the client goes away. With `reads_head` False
it starts at once, without waiting for a request (a TLS server's first flight, say).
"""

import socket
import threading
import time


def json_answer(body, status="200 OK"):
    data = body.encode()
    return (f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\nContent-Length: {len(data)}\r\n"
            f"Connection: close\r\n\r\n").encode() + data


class LoopbackServer:
    """Accepts connections on a loopback port and serves each on a thread of its own (`_serve`)."""

    def __init__(self, scheme="http"):
        self._stop = threading.Event()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.1)
        self.url = f"{scheme}://127.0.0.1:{self._listener.getsockname()[1]}"
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                connection, _ = self._listener.accept()
            except TimeoutError:
                continue
            thread = threading.Thread(target=self._serve, args=(connection,), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _serve(self, connection):
        raise NotImplementedError

    def close(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(5)
        self._listener.close()


class DrippingPeer(LoopbackServer):
    def __init__(self, answer, at_once=0, interval=0.2, reads_head=True):
        self.answer, self.at_once, self.interval, self.reads_head = answer, at_once, interval, reads_head
        self.requests = []  # the head of each request
        self.ended = []  # seconds each connection lasted, once the client has gone
        super().__init__()

    def _serve(self, connection):
        began = time.monotonic()
        with connection:
            connection.settimeout(5)
            head = b"" if self.reads_head else b"\r\n\r\n"
            while b"\r\n\r\n" not in head:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                head += chunk
            self.requests.append(head.split(b"\r\n\r\n")[0].decode())
            try:
                connection.sendall(self.answer[:self.at_once])
                for i in range(self.at_once, len(self.answer)):
                    if self._stop.wait(self.interval):
                        return
                    connection.sendall(self.answer[i:i + 1])
                connection.recv(1)  # the whole answer went out: wait for the client to go
            except OSError:
                pass
            self.ended.append(time.monotonic() - began)
