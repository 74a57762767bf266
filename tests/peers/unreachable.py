"""Addresses on loopback that never complete a connection, and a name resolver for tests.

Each address is a listener in 127.0.0.0/8 whose one-place backlog is already taken by a
connection nobody accepts: the kernel drops every further connection attempt, so a client's
connect waits until its own time-out, as with a host that drops packets.
"""

import socket
import threading
import time


class DroppingAddresses:
    def __init__(self, count=3, first=2):
        self.listeners, self._fillers = [], []
        for host in (f"127.0.0.{first + i}" for i in range(count)):
            listener = socket.socket()
            listener.bind((host, 0))
            listener.listen(0)
            filler = socket.create_connection(listener.getsockname(), timeout=5)
            self.listeners.append(listener)
            self._fillers.append(filler)
        self.addresses = [listener.getsockname() for listener in self.listeners]

    def close(self):
        for sock in self._fillers + self.listeners:
            sock.close()


def resolve_names(monkeypatch, names, delay=0.0):
    """Has socket.getaddrinfo answer `names` (host -> list of (address, port)) after `delay` seconds;
    other hosts resolve as before. Returns the list of names looked up, in order."""
    real = socket.getaddrinfo
    asked = []

    def getaddrinfo(host, port, family=0, type=0, proto=0, flags=0):
        if host not in names:
            return real(host, port, family, type, proto, flags)
        asked.append(host)
        time.sleep(delay)
        return [(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP, "", (address, given or port))
                for address, given in names[host]]

    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)
    return asked
