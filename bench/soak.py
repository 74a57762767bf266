"""Soak: memory kept after close over many recording runs and sessions, in one process.

Three kinds of run, each measured in a fresh process of its own, RSS read after every client or
session is closed and the garbage collector has run:
  client  a fresh OrvaneGrpcClient per run, `--frames` frames of `--cameras` cameras each, shut
          down and closed after the run (`--runs` runs);
  session blocking OrvaneSessions back to back (connect, stream and record `--session-frames`
          frames, close with export), `--sessions` of them;
  long    one session recording `--long-frames` frames, RSS read every `--long-step` frames.
Beside each, the same frames through a plain-Python recorder (pyarrow's FlightClient, a thread
pool, the same server; record.py's), in a process of its own, the two taking turns, `--reps`
times. The growth per run (session) is the slope of RSS over the runs after the first (the
first warms up caches and pools); per frame, that divided by the frames of a run. For `long`,
the slope of RSS over the frames after the first step. Printed: the median and range over the
repetitions, and the ratio to the plain-Python recorder's figure.

The peers (Flight server that counts and drops uploads, the backend's HTTP service, the aiortc
browser peer) run in a process of their own, on 127.0.0.1. `--noise` sends noise images (large
JPEGs) instead of camera-like ones. RSS is read from /proc (Linux).

Run: python bench/soak.py [--runs 4 --frames 2000 --sessions 10 --session-frames 300 ...]
"""

import argparse
import asyncio
import gc
import json
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE))

PAGE = os.sysconf("SC_PAGE_SIZE") if hasattr(os, "sysconf") else 4096


def rss():
    """Resident bytes of this process, after a full collection."""
    gc.collect()
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def slope(xs, ys):
    """Least-squares slope of ys over xs."""
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    den = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den if den else 0.0


# -- the peers' process ------------------------------------------------------------------------

def peers():
    """Flight server and backend up; then browser peers on command: `connect USER` answers that
    user's offer, `close USER` closes its peer connection. Each answer is one line."""
    from conftest import LoopThread
    from peers.backend import Backend
    from peers.browser import BrowserPeer
    import aioice.ice
    from record import CountingServer

    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    server, backend, loop = CountingServer(), Backend(), LoopThread()
    print(json.dumps({"flight": server.location, "backend": backend.url}), flush=True)
    browsers = {}
    for line in sys.stdin:
        command, user = line.split()
        try:
            if command == "connect":
                browsers[user] = loop.run(asyncio.sleep(0, BrowserPeer(backend.url, user)))
                loop.start(browsers[user].connect())
            elif command == "close":
                loop.run(browsers.pop(user).close())
            # The backend keeps every request for the tests; here that would only grow.
            backend.requests.clear()
            print("ok", flush=True)
        except Exception as e:  # the measuring process reports it
            print(f"error {e!r}", flush=True)
    loop.stop()
    backend.close()
    server.shutdown()


class Peers:
    def __init__(self):
        self.process = subprocess.Popen([sys.executable, __file__, "peers"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.where = json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait(30)


# -- the measuring processes -------------------------------------------------------------------

def frames(cameras, height, width, noise, count=4):
    import numpy as np
    from record import camera_image

    rng = np.random.default_rng(0)
    made = []
    for i in range(count):
        obs = {"timestamp": i / 30.0}
        for camera in range(cameras):
            obs[f"observation.images.cam_{camera}"] = (
                rng.integers(0, 256, (height, width, 3), dtype=np.uint8) if noise
                else camera_image(height, width, seed=camera + 10 * i))
        obs["state"] = np.linspace(-1, 1, 6, dtype=np.float32)
        made.append(obs)
    return made


def record_run(recorder, obs, count, episode_every=0):
    action = [0.1] * 6
    for i in range(count):
        end = bool(episode_every) and (i + 1) % episode_every == 0
        while recorder.log_robot_data(obs[i % len(obs)], action, episode_end=end) is False:
            time.sleep(0.01)  # dropped because uploads fall behind: sent again, so every run uploads alike
        if i % 64 == 63:
            recorder.wait_pending()


def worker(args, where):
    """One measured process: prints {"xs": [...], "rss": [...]} and exits."""
    import pyarrow as pa  # noqa: F401  (imported before the first reading, in both kinds)
    import velmora  # noqa: F401
    from record import PlainPythonClient
    from velmora.grpc_client import OrvaneGrpcClient

    obs = frames(args.cameras, args.height, args.width, args.noise)
    plain = args.recorder == "plain"
    xs, readings = [], []
    if args.kind == "client":
        for run in range(args.runs):
            recorder = (PlainPythonClient if plain else OrvaneGrpcClient)(where["flight"], user_id="soak")
            record_run(recorder, obs, args.frames)
            recorder.shutdown()
            if not plain:
                recorder.close()
            del recorder
            xs.append(run)
            readings.append(rss())
    elif args.kind == "session":
        for run in range(args.sessions):
            with session_or_plain(plain, where, f"soak-{os.getpid()}-{run}", args.cameras) as recorder:
                record_run(recorder, obs, args.session_frames)
            xs.append(run)
            readings.append(rss())
    else:  # long
        with session_or_plain(plain, where, f"soak-{os.getpid()}-long", args.cameras) as recorder:
            for done in range(0, args.long_frames, args.long_step):
                record_run(recorder, obs, args.long_step)
                recorder.wait_pending()
                xs.append(done + args.long_step)
                readings.append(rss())
    print("@result", json.dumps({"xs": xs, "rss": readings}), flush=True)


class session_or_plain:
    """A blocking OrvaneSession connected to the browser peer, frames to the camera tracks as well
    as to the recorder; or, for the baseline, the plain-Python recorder alone."""

    def __init__(self, plain, where, user, cameras):
        self.plain, self.where, self.user, self.cameras = plain, where, user, cameras

    def __enter__(self):
        from record import PlainPythonClient

        if self.plain:
            self.recorder = PlainPythonClient(self.where["flight"], user_id=self.user)
            return self.recorder
        import velmora

        velmora.config.ORVANE_GRPC_SERVER = self.where["flight"]
        keys = [f"observation.images.cam_{c}" for c in range(self.cameras)]
        self.session = velmora.OrvaneSession(keys, repo_id="soak", server_url=self.where["backend"],
                                             user_id=self.user)
        command(self.where, "connect", self.user)
        assert self.session.connect(timeout=10), "the browser peer did not connect"
        return SessionRecorder(self.session, keys)

    def __exit__(self, *exc):
        if self.plain:
            self.recorder.shutdown()
            return
        self.session.close(export=True)
        command(self.where, "close", self.user)
        del self.session


class SessionRecorder:
    """log_robot_data of a session: the frame to the tracks, then to the recording."""

    def __init__(self, session, keys):
        self.session, self.keys = session, keys

    def log_robot_data(self, obs, action, episode_end=False):
        for key in self.keys:
            self.session.update_frame(key, obs[key])
        self.session.log_frame(obs, action, episode_end=episode_end)

    def wait_pending(self):
        self.session._grpc.wait_pending()


def command(where, verb, user):
    channel = where["channel"]
    channel.stdin.write(f"@peers {verb} {user}\n")
    channel.stdin.flush()
    answer = channel.stdout.readline().strip()
    if answer != "ok":
        raise RuntimeError(f"browser peer: {answer}")


# -- the driver --------------------------------------------------------------------------------

def measure(args, kind, recorder):
    """Runs one measuring process; it talks to the peers through this process (a relay thread)."""
    argv = [sys.executable, __file__, "worker", "--kind", kind, "--recorder", recorder]
    for name in ("runs", "frames", "sessions", "session_frames", "long_frames", "long_step", "cameras", "height",
                 "width"):
        argv += [f"--{name.replace('_', '-')}", str(getattr(args, name))]
    if args.noise:
        argv.append("--noise")
    env = dict(os.environ, SOAK_PEERS=json.dumps(args.peers.where))
    child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    result = None
    for line in child.stdout:  # browser commands are relayed to the peers' process, one at a time
        if line.startswith("@result "):
            result = json.loads(line.split(" ", 1)[1])
            break
        if not line.startswith("@peers "):
            continue  # what the recording prints
        args.peers.process.stdin.write(line.split(" ", 1)[1])
        args.peers.process.stdin.flush()
        child.stdin.write(args.peers.process.stdout.readline())
        child.stdin.flush()
    if child.wait(600) or result is None:
        raise RuntimeError(f"{kind}/{recorder} measuring process failed ({child.returncode})")
    return result


def growth(kind, result, args):
    """(bytes per run or session, bytes per frame) kept, from the readings after the first."""
    xs, ys = result["xs"][1:], result["rss"][1:]
    if kind == "long":
        per_frame = slope(xs, ys)
        return None, per_frame
    per_run = slope(xs, ys)
    return per_run, per_run / (args.frames if kind == "client" else args.session_frames)


def spread(values):
    return f"{statistics.median(values):8.2f} [{min(values):7.2f} .. {max(values):7.2f}]"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("mode", nargs="?", default="bench", choices=("bench", "peers", "worker"))
    parser.add_argument("--kinds", default="client,session,long", help="which runs, comma-separated")
    parser.add_argument("--kind", help=argparse.SUPPRESS)
    parser.add_argument("--recorder", help=argparse.SUPPRESS)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--runs", type=int, default=5, help="clients per measuring process")
    parser.add_argument("--frames", type=int, default=1500, help="frames per client")
    parser.add_argument("--sessions", type=int, default=10, help="sessions back to back")
    parser.add_argument("--session-frames", type=int, default=300)
    parser.add_argument("--long-frames", type=int, default=6000)
    parser.add_argument("--long-step", type=int, default=600)
    parser.add_argument("--cameras", type=int, default=3)
    parser.add_argument("--height", type=int, default=240)
    parser.add_argument("--width", type=int, default=320)
    parser.add_argument("--noise", action="store_true", help="noise images (large JPEGs)")
    args = parser.parse_args()
    if args.mode == "peers":
        return peers()
    if args.mode == "worker":
        where = json.loads(os.environ["SOAK_PEERS"])
        where["channel"] = type("Channel", (), {"stdin": sys.stdout, "stdout": sys.stdin})
        return worker(args, where)

    args.peers = Peers()
    try:
        print(f"{args.cameras} cameras of {args.width}x{args.height}{' (noise)' if args.noise else ''}; "
              f"kept after close, median [range] of {args.reps} repetitions; plain: pyarrow FlightClient + pool")
        print(f"{'run':>8} | {'kB per run/session':>30} {'plain':>30} | {'B per frame':>30} {'plain':>30} | "
              f"{'ratio/frame':>9}")
        for kind in args.kinds.split(","):
            figures = {"velmora": [], "plain": []}
            for rep in range(args.reps):
                order = ("velmora", "plain") if rep % 2 == 0 else ("plain", "velmora")
                for recorder in order:
                    figures[recorder].append(growth(kind, measure(args, kind, recorder), args))
            per_run = {r: [f[0] / 1024 for f in figures[r]] if kind != "long" else None for r in figures}
            per_frame = {r: [f[1] for f in figures[r]] for r in figures}
            ratio = statistics.median(per_frame["velmora"]) / max(statistics.median(per_frame["plain"]), 1.0)
            runs = (f"{spread(per_run['velmora']):>30} {spread(per_run['plain']):>30}" if per_run["velmora"]
                    else f"{'-':>30} {'-':>30}")
            print(f"{kind:>8} | {runs} | {spread(per_frame['velmora']):>30} {spread(per_frame['plain']):>30} | "
                  f"{ratio:9.2f}", flush=True)
    finally:
        args.peers.close()


if __name__ == "__main__":
    main()
