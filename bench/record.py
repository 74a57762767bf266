"""Recording against a Flight server in a process of its own, next to a plain-Python recording client.

For 1 and 3 cameras at 640x480 and 1280x720 it prints the frames per second sustained by
OrvaneGrpcClient and by a straightforward Python implementation of the same frame format (one
frame at a time, images encoded one after another; bench/harness.py), and the caller's cost of
one log_robot_data call (median and p99) for both clients, measured in the same run with the
calls of the two clients taking turns: paced (sleeping between frames, at a pace the uploads
sustain, as a capture loop does) and back to back (bursts of four frames, then a drain).
Repeated --reps times; the summary gives, per configuration, the ratio OrvaneGrpcClient / plain
of the medians over the repetitions [range of the repetitions' ratios].

Run: python bench/record.py [--reps 3] [--pin 0,1] (the Flight server takes the other cores)
"""

import time

import numpy as np

import harness
from harness import PlainPythonClient, camera_image

from velmora.grpc_client import OrvaneGrpcClient

THROUGHPUT_FRAMES = 60
LATENCY_FRAMES = 400


def observation(cameras, height, width, index):
    obs = {"timestamp": index / 30.0}
    for camera in range(cameras):
        obs[f"observation.images.cam_{camera}"] = camera_image(height, width, seed=camera)
    obs["state"] = np.linspace(-1, 1, 12, dtype=np.float32)
    return obs


def timed_call(samples, client, obs, action):
    began = time.perf_counter()
    client.log_robot_data(obs, action)
    samples.append((time.perf_counter() - began) * 1e6)
    return began


def measure(peers, rep, cameras, height, width):
    """One repetition of one configuration: figures of "client" (ours) and "plain"."""
    location = peers.where["flight"]
    frames = [observation(cameras, height, width, i) for i in range(4)]
    action = [0.1] * 6
    plain = PlainPythonClient(location, user_id="bench")
    client = OrvaneGrpcClient(location, user_id="bench")
    recorders = (("plain", plain), ("client", client))
    order = lambda i: recorders if (i + rep) % 2 == 0 else recorders[::-1]  # noqa: E731
    fps = {}
    for name, recorder in order(0):
        done = int(peers.command("uploads"))
        start = time.perf_counter()
        for i in range(THROUGHPUT_FRAMES):
            recorder.log_robot_data(frames[i % 4], action)
        peers.command("wait", done + THROUGHPUT_FRAMES, 120)
        fps[name] = THROUGHPUT_FRAMES / (time.perf_counter() - start)

    # The caller's cost, the two clients taking turns at a pace both sets of uploads keep up
    # with; beside it a trivial call timed the same way, the floor that waking up from a
    # sleep puts under any code on this machine.
    period = 1.2 * (1 / fps["plain"] + 1 / fps["client"])
    costs = {"plain": [], "client": []}
    floor = []
    for i in range(LATENCY_FRAMES):
        for name, recorder in order(i):
            began = timed_call(costs[name], recorder, frames[i % 4], action)
            time.sleep(max(0.0, period / 3 - (time.perf_counter() - began)))
        began = time.perf_counter()
        dict(frames[i % 4])
        floor.append((time.perf_counter() - began) * 1e6)
        time.sleep(period / 3)
    # Back to back: bursts of four frames from one client, then its uploads drain.
    bursts = {"plain": [], "client": []}
    for i in range(LATENCY_FRAMES // 4):
        for name, recorder in order(i):
            for j in range(4):
                timed_call(bursts[name], recorder, frames[j], action)
            recorder.wait_pending()
    client.shutdown()
    client.close()
    plain.shutdown()
    p = lambda samples: (harness.percentile(samples, 0.5), harness.percentile(samples, 0.99))  # noqa: E731
    return {name: {"fps": fps[name], "paced": p(costs[name]), "b2b": p(bursts[name]), "floor": p(floor)}
            for name in ("client", "plain")}


def main(argv=None):
    parser = harness.arguments(__doc__, "640x480 only, 3 repetitions", "the Flight server")
    args = harness.parse(parser, argv)
    sizes = ((480, 640),) if args.quick else ((480, 640), (720, 1280))
    configs = [(cameras, height, width) for height, width in sizes for cameras in (1, 3)]
    print(f"{len(harness.my_cores())} cores; the Flight server in a process of its own. fps: frames per second "
          "sustained; log_robot_data: the caller's cost in us, p50 / p99, paced like a capture loop and back to "
          "back (b2b); floor: a dict copy of the frame timed the paced way")
    print(f"{'rep':>3} {'cams':>4} {'size':>9} | {'fps client':>10} {'plain':>6} | {'paced client':>13} "
          f"{'plain':>13} | {'b2b client':>13} {'plain':>13} | {'floor':>11}")
    results = {config: [] for config in configs}
    pair = lambda t: f"{t[0]:5.1f} /{t[1]:6.1f}"  # noqa: E731
    with harness.Peers(args.peer_cores) as peers:
        for rep in range(args.reps):
            for cameras, height, width in configs:
                r = measure(peers, rep, cameras, height, width)
                results[(cameras, height, width)].append(r)
                print(f"{rep:>3} {cameras:>4} {width:>4}x{height:<4} | {r['client']['fps']:10.1f} "
                      f"{r['plain']['fps']:6.1f} | {pair(r['client']['paced']):>13} {pair(r['plain']['paced']):>13} | "
                      f"{pair(r['client']['b2b']):>13} {pair(r['plain']['b2b']):>13} | {pair(r['client']['floor'])}",
                      flush=True)
    print(f"summary over {args.reps} repetitions: median [min..max]; ratio OrvaneGrpcClient/plain of the medians "
          "[range of the repetitions' ratios]")
    for (cameras, height, width), runs in results.items():
        print(f"{cameras} camera(s) {width}x{height}:")
        for label, read in (("fps", lambda r: r["fps"]), ("paced p50 us", lambda r: r["paced"][0]),
                            ("paced p99 us", lambda r: r["paced"][1]), ("b2b p50 us", lambda r: r["b2b"][0]),
                            ("b2b p99 us", lambda r: r["b2b"][1])):
            print(harness.summary_line(label, [read(r["client"]) for r in runs], [read(r["plain"]) for r in runs]))


if __name__ == "__main__":
    main()
