"""Soak: memory kept after close over many recording runs and sessions, in one process.

Three kinds of run, each measured in a fresh process of its own, RSS read after every client or
session is closed and the garbage collector has run:
  client  a fresh OrvaneGrpcClient per run, `--frames` frames of `--cameras` cameras each, shut
          down and closed after the run (`--runs` runs), beside the plain-Python recorder
          (record.py's: pyarrow's FlightClient and a thread pool) doing the same; with
          `--keep-clients` each client is only closed and kept referenced;
  session blocking OrvaneSessions back to back (connect, stream and record `--session-frames`
          frames, close with export), `--sessions` of them, beside the same written plainly
          (PlainSession: an aiortc peer connection with plain VideoStreamTracks, the same
          signalling, the plain-Python recorder);
  long    one session recording `--long-frames` frames, RSS read every `--long-step` frames,
          beside one PlainSession.
The two take turns, `--reps` times. The growth per run (session) is the slope of RSS over the
runs after the first (after the first `--warmup` sessions: glibc gives each new thread an arena
of its own until it reaches its limit, and a session starts dozens of threads in aiortc, PyAV
and libvpx, so the first sessions grow the process alike in both); per frame, that divided by
the frames of a run. For `long`, the slope over the frames after the first step. Printed: the
median and range over the repetitions, as read and after malloc_trim, and the ratio of the
medians where the baseline kept something measurable.

Run with MALLOC_ARENA_MAX=2 in the environment to tell what glibc keeps in its per-thread arenas
(sessions start and end dozens of threads) from what the code keeps: the growth per session that
is left then is the code's.

The peers (Flight server that counts and drops uploads, the backend's HTTP service, the aiortc
browser peer) run in a process of their own, on 127.0.0.1. `--noise` sends noise images (large
JPEGs) instead of camera-like ones. RSS is read from /proc (Linux).

Run: python bench/soak.py [--kinds client,session,long --reps 3 --runs 6 --frames 1500 ...]
"""

import argparse
import gc
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE))

import harness  # noqa: E402
from harness import ratio, spread  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE") if hasattr(os, "sysconf") else 4096


def rss():
    """Resident bytes of this process after a full collection, and after the C allocator has
    also given its free pages back (glibc's malloc_trim; the same reading where there is none)."""
    gc.collect()
    readings = []
    for trim in (False, True):
        if trim and TRIM:
            TRIM(0)
        with open("/proc/self/statm") as statm:
            readings.append(int(statm.read().split()[1]) * PAGE)
    return readings


def malloc_trim():
    try:
        import ctypes

        return ctypes.CDLL("libc.so.6").malloc_trim
    except (OSError, AttributeError):
        return None


TRIM = malloc_trim()


def slope(xs, ys):
    """Least-squares slope of ys over xs."""
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    den = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den if den else 0.0


# -- the measuring processes -------------------------------------------------------------------

def frames(cameras, height, width, noise, count=4):
    import numpy as np
    from harness import camera_image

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
    """One measured process: prints `@result {"xs": [...], "rss": [[as read, trimmed], ...]}`."""
    import pyarrow as pa  # noqa: F401  (imported before the first reading, in both kinds)
    import velmora  # noqa: F401
    from harness import PlainPythonClient
    from velmora.grpc_client import OrvaneGrpcClient

    obs = frames(args.cameras, args.height, args.width, args.noise)
    plain = args.recorder == "plain"
    xs, readings = [], []
    if args.kind == "client":
        kept = []
        for run in range(args.runs):
            recorder = (PlainPythonClient if plain else OrvaneGrpcClient)(where["flight"], user_id="soak")
            record_run(recorder, obs, args.frames)
            if args.keep_clients:  # closed only (the plain one has no close: its pool is shut down)
                recorder.wait_pending()
                if plain:
                    recorder._executor.shutdown(wait=False)
                else:
                    recorder.close()
                kept.append(recorder)
            else:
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
    """A blocking OrvaneSession connected to the browser peer, each frame to the camera tracks and
    to the recording; or, for the baseline, the same written plainly (PlainSession)."""

    def __init__(self, plain, where, user, cameras):
        self.plain, self.where, self.user = plain, where, user
        self.keys = [f"observation.images.cam_{c}" for c in range(cameras)]

    def __enter__(self):
        command(self.where, "connect", self.user)
        self.session = harness.SESSIONS["plain" if self.plain else "velmora"](self.where, self.user, self.keys)
        assert self.session.connect(timeout=10), "the browser peer did not connect"
        return SessionRecorder(self.session, self.keys)

    def __exit__(self, *exc):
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
    if not answer.startswith("ok"):
        raise RuntimeError(f"browser peer: {answer}")


# -- the driver --------------------------------------------------------------------------------

def measure(args, kind, recorder):
    """Runs one measuring process; it talks to the peers through this process (a relay thread)."""
    argv = [sys.executable, __file__, "worker", "--kind", kind, "--recorder", recorder]
    for name in ("runs", "frames", "sessions", "warmup", "session_frames", "long_frames", "long_step", "cameras", "height",
                 "width"):
        argv += [f"--{name.replace('_', '-')}", str(getattr(args, name))]
    for flag in ("noise", "keep_clients"):
        if getattr(args, flag):
            argv.append(f"--{flag.replace('_', '-')}")
    env = dict(os.environ, SOAK_PEERS=json.dumps(args.peers.where))
    child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    result = None
    for line in child.stdout:  # browser commands are relayed to the peers' process, one at a time
        if line.startswith("@result "):
            result = json.loads(line.split(" ", 1)[1])
            break
        if not line.startswith("@peers "):
            continue  # what the recording prints
        child.stdin.write(args.peers.send(line.split(" ", 1)[1]))
        child.stdin.flush()
    if child.wait(600) or result is None:
        raise RuntimeError(f"{kind}/{recorder} measuring process failed ({child.returncode})")
    return result


def growth(kind, result, args, trimmed):
    """(bytes per run or session, bytes per frame) kept, from the readings after the first."""
    skip = args.warmup if kind == "session" else 1
    xs, ys = result["xs"][skip:], [reading[trimmed] for reading in result["rss"][skip:]]
    if kind == "long":
        return None, slope(xs, ys)
    per_run = slope(xs, ys)
    return per_run, per_run / (args.frames if kind == "client" else args.session_frames)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("mode", nargs="?", default="bench", choices=("bench", "worker"))
    parser.add_argument("--kinds", default="client,session,long", help="which runs, comma-separated")
    parser.add_argument("--kind", help=argparse.SUPPRESS)
    parser.add_argument("--recorder", help=argparse.SUPPRESS)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--runs", type=int, default=6, help="clients per measuring process")
    parser.add_argument("--frames", type=int, default=1500, help="frames per client")
    parser.add_argument("--sessions", type=int, default=20, help="sessions back to back")
    parser.add_argument("--warmup", type=int, default=8,
                        help="first sessions left out of the slope (the C allocator's per-thread arenas fill up)")
    parser.add_argument("--session-frames", type=int, default=300)
    parser.add_argument("--long-frames", type=int, default=6000)
    parser.add_argument("--long-step", type=int, default=600)
    parser.add_argument("--cameras", type=int, default=3)
    parser.add_argument("--height", type=int, default=240)
    parser.add_argument("--width", type=int, default=320)
    parser.add_argument("--noise", action="store_true", help="noise images (large JPEGs)")
    parser.add_argument("--keep-clients", action="store_true",
                        help="client: keep each closed client referenced, as a station holding its clients")
    parser.add_argument("--quick", action="store_true", help="a sanity run: few and short runs, 3 repetitions")
    args = parser.parse_args(argv)
    if args.quick:
        args.runs, args.frames, args.sessions, args.warmup, args.session_frames = 3, 60, 3, 1, 30
        args.long_frames, args.long_step = 180, 60
    if args.mode == "worker":
        where = json.loads(os.environ["SOAK_PEERS"])
        where["channel"] = type("Channel", (), {"stdin": sys.stdout, "stdout": sys.stdin})
        return worker(args, where)

    args.peers = harness.Peers()
    try:
        print(f"{args.cameras} cameras of {args.width}x{args.height}{' (noise)' if args.noise else ''}; memory kept "
              f"after close: median [range] of {args.reps} repetitions; plain: pyarrow FlightClient + thread pool")
        print("client: per client of --frames frames; session: per session; long: per frame of one session")
        print("rss: as read; trimmed: after malloc_trim (what the C allocator keeps free is not counted)")
        print("ratio: ours over plain, of the medians [range of the repetitions' ratios]")
        print(f"{'run':>7} {'reading':>8} | {'kB per run, ours':>27} {'plain':>27} | {'B per frame, ours':>27} "
              f"{'plain':>27} | {'ratio, per frame':>22}")
        for kind in args.kinds.split(","):
            results = {"velmora": [], "plain": []}
            for rep in range(args.reps):
                for recorder in (("velmora", "plain") if rep % 2 == 0 else ("plain", "velmora")):
                    results[recorder].append(measure(args, kind, recorder))
            for trimmed, reading in enumerate(("rss", "trimmed")):
                figures = {r: [growth(kind, result, args, trimmed) for result in results[r]] for r in results}
                per_frame = {r: [f[1] for f in figures[r]] for r in figures}
                if kind == "long":
                    runs = f"{'-':>27} {'-':>27}"
                else:
                    runs = " ".join(f"{spread([f[0] / 1024 for f in figures[r]]):>27}" for r in ("velmora", "plain"))
                print(f"{kind:>7} {reading:>8} | {runs} | {spread(per_frame['velmora']):>27} "
                      f"{spread(per_frame['plain']):>27} | {ratio(per_frame['velmora'], per_frame['plain']):>22}",
                      flush=True)
    finally:
        args.peers.close()


if __name__ == "__main__":
    main()
