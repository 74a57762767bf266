"""100,000 C++ coroutines through asyncio: memory before and after, time against native coroutines.

Run: python bench/coroutines.py (with the test extra installed)
"""

import asyncio
import gc
import pathlib
import resource
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from kernel.build import build_kernel_test_module  # noqa: E402

import harness  # noqa: E402

COUNT = 100_000


def rss_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


async def native_noop():
    return None


def timed(make):
    async def run():
        for _ in range(COUNT):
            await make()

    start = time.perf_counter()
    asyncio.run(run())
    return time.perf_counter() - start


def one_round(kt):
    """Runs, creates and gathers COUNT coroutines each; returns the timings."""
    native = timed(native_noop)
    cpp = timed(kt.noop)
    for _ in range(COUNT):
        kt.noop()  # created, never started

    async def as_tasks():
        await asyncio.gather(*(kt.sleep_then(0, i) for i in range(COUNT)))

    start = time.perf_counter()
    asyncio.run(as_tasks())
    tasks = time.perf_counter() - start
    gc.collect()
    return native, cpp, tasks


def main():
    kt = build_kernel_test_module()
    gc.collect()
    print(f"each round: {COUNT} coroutines awaited, {COUNT} created and never started, {COUNT} gathered as tasks")
    print(f"start: RSS {rss_kib()} KiB, peak {peak_kib()} KiB")
    rounds = []
    for round_number in range(1, 4):
        rounds.append(one_round(kt))
        print(f"after round {round_number}: RSS {rss_kib()} KiB, peak {peak_kib()} KiB, "
              f"C++ frames alive {kt.live_frames()}")
    native, cpp, tasks = ([r[i] for r in rounds] for i in range(3))
    print(f"awaited directly, s: {harness.summary_line('C++ over native', cpp, native, '{:.3f}')}")
    print(f"gathered as tasks: {harness.spread(tasks, '{:.3f}')} s")


if __name__ == "__main__":
    main()
