"""The C++ coroutine bridge, driven by asyncio itself."""

import asyncio
import collections.abc
import gc
import threading
import types
import weakref

import pytest
from pyee.asyncio import AsyncIOEventEmitter


class Boom(Exception):
    pass


def test_is_a_coroutine_to_asyncio(kt):
    coro = kt.noop()
    try:
        assert asyncio.iscoroutine(coro)
        assert isinstance(coro, collections.abc.Coroutine)
    finally:
        coro.close()


@pytest.mark.parametrize("value", [None, 42, (1, 2), "text"])
def test_awaited_directly_returns_its_value(kt, value):
    async def main():
        return await kt.sleep_then(0, value)

    assert asyncio.run(main()) == value


def test_run_as_task_and_with_asyncio_run(kt):
    async def main():
        task = asyncio.create_task(kt.sleep_then(0.01, "task"))
        return await task, await asyncio.gather(kt.sleep_then(0, 1), kt.sleep_then(0, 2))

    assert asyncio.run(main()) == ("task", [1, 2])
    assert asyncio.run(kt.sleep_then(0, "top")) == "top"


def test_awaits_futures_and_python_coroutines(kt):
    async def python_side():
        await asyncio.sleep(0)
        return "py"

    async def main():
        future = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().call_later(0.01, future.set_result, "fut")
        return await kt.await_value(future), await kt.await_value(python_side())

    assert asyncio.run(main()) == ("fut", "py")


def test_nested_cpp_coroutines(kt):
    assert asyncio.run(kt.nested(50)) == 50


def test_wait_for_timeout_cancels_the_cpp_frame(kt):
    log = []

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(kt.cleanup_on_cancel(asyncio.sleep(10), log), 0.05)

    asyncio.run(main())
    assert log == ["cancelled", "cleaned up"]


def test_cancellation_reaches_cpp_and_rethrown_cancels_the_task(kt):
    log = []

    async def main():
        task = asyncio.create_task(kt.cleanup_on_cancel(asyncio.sleep(10), log))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert asyncio.run(main()) is True
    assert log == ["cancelled", "cleaned up"]


def test_cancellation_swallowed_in_cpp_finishes_the_task(kt):
    async def main():
        task = asyncio.create_task(kt.ignore_cancel(asyncio.sleep(10)))
        await asyncio.sleep(0.01)
        task.cancel()
        return await task

    assert asyncio.run(main()) == "survived"


def test_exceptions_cross_both_ways(kt):
    async def failing():
        await asyncio.sleep(0)
        raise Boom("from python")

    async def main():
        error = Boom("from c++")
        with pytest.raises(Boom) as raised:
            await kt.raise_after_pass(error)
        assert raised.value is error  # unchanged on its way out
        with pytest.raises(ValueError, match="bad thing"):
            await kt.throw_cpp("bad thing")  # a C++ exception becomes its Python counterpart
        return await kt.catch_error(failing()), await kt.catch_error(kt.sleep_then(0, 5))

    assert asyncio.run(main()) == (("caught", "from python"), ("value", 5))


def test_base_exceptions_are_not_caught_as_errors(kt):
    async def interrupting():
        await asyncio.sleep(0)
        raise KeyboardInterrupt

    async def main():
        with pytest.raises(KeyboardInterrupt):
            await kt.catch_error(interrupting())

    asyncio.run(main())


def test_awaiting_a_non_awaitable_raises_at_the_await(kt):
    async def main():
        return await kt.catch_error(42)

    assert asyncio.run(main()) == ("caught", "object int can't be used in 'await' expression")


def test_stop_iteration_leaving_the_body_becomes_runtime_error(kt):
    async def main():
        await kt.raise_after_pass(StopIteration("leak"))

    with pytest.raises(RuntimeError, match="coroutine raised StopIteration"):
        asyncio.run(main())


def test_run_coroutine_threadsafe_from_another_thread(kt):
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    try:
        future = asyncio.run_coroutine_threadsafe(kt.sleep_then(0.01, "threaded"), loop)
        assert future.result(timeout=5) == "threaded"
        failing = asyncio.run_coroutine_threadsafe(kt.raise_after_pass(Boom("x")), loop)
        with pytest.raises(Boom):
            failing.result(timeout=5)
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(5)
        loop.close()


def test_pyee_schedules_a_cpp_handler(kt):
    received, errors = [], []

    async def main():
        emitter = AsyncIOEventEmitter()
        emitter.on("error", errors.append)
        emitter.on("message", lambda value: kt.append_later(received, value))
        emitter.on("fail", lambda: kt.raise_after_pass(Boom("handler")))
        emitter.emit("message", "hello")
        emitter.emit("fail")
        for _ in range(5):
            await asyncio.sleep(0)

    asyncio.run(main())
    assert received == ["hello"]
    assert [type(e) for e in errors] == [Boom]


@types.coroutine
def suspend(value=None):
    """Yields `value` to whoever drives the coroutine; returns what is sent back."""
    return (yield value)


def test_protocol_by_hand(kt):
    coro = kt.await_value(suspend("out"))
    assert coro.send(None) == "out"
    with pytest.raises(StopIteration) as stop:
        coro.send("in")  # reaches the awaited generator and comes back as the result
    assert stop.value.value == "in"
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)

    fresh = kt.noop()
    with pytest.raises(TypeError, match="non-None value"):
        fresh.send(1)
    fresh.close()

    thrown = kt.await_value(suspend())
    thrown.send(None)
    with pytest.raises(Boom):
        thrown.throw(Boom("in"))
    with pytest.raises(Boom):  # finished: throw raises what it is given
        thrown.throw(Boom)

    caught = kt.catch_error(suspend())
    caught.send(None)
    with pytest.raises(StopIteration) as stop:
        caught.throw(Boom, Boom("legacy form"))
    assert stop.value.value == ("caught", "legacy form")

    closing = kt.await_value(suspend())
    closing.send(None)
    assert closing.close() is None
    assert closing.close() is None

    tuple_result = kt.await_value(suspend())
    assert next(tuple_result) is None
    with pytest.raises(StopIteration) as stop:
        tuple_result.send((1, 2))
    assert stop.value.value == (1, 2)


class CallsBack:
    """An awaitable that, driven by the coroutine awaiting it, calls back into that coroutine
    (`call(coroutine)`), keeps what that raised and ends with "went on"."""

    def __init__(self, call):
        self.call, self.coroutine, self.raised = call, None, None

    def __await__(self):
        try:
            self.call(self.coroutine)
        except BaseException as error:
            self.raised = error
        return "went on"
        yield  # a generator: driven by the coroutine's own step


@pytest.mark.parametrize("call", [lambda c: c.send(None), next, lambda c: c.throw(Boom("in")), lambda c: c.close()],
                         ids=["send", "next", "throw", "close"])
def test_a_running_coroutine_cannot_be_entered_again(kt, call):
    awaited = CallsBack(call)
    awaited.coroutine = coro = kt.await_value(awaited)
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == "went on"  # the refusal left the running step as it was
    assert type(awaited.raised) is ValueError and str(awaited.raised) == "coroutine already executing"


async def _step_once(coro):
    coro.send(None)


def test_frames_release_their_arguments(kt):
    class Held:
        pass

    async def main():
        held = Held()
        ref = weakref.ref(held)
        assert await kt.hold(held) is held
        del held
        return ref

    ref = asyncio.run(main())
    gc.collect()
    assert ref() is None

    held = Held()
    ref = weakref.ref(held)
    suspended = kt.hold(held)
    asyncio.run(_step_once(suspended))  # parked at its await
    never_started = kt.hold(held)
    del held, suspended, never_started
    gc.collect()
    assert ref() is None
    assert kt.live_frames() == 0


def _rss_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def test_many_coroutines_leave_nothing_behind(kt):
    async def run_many(count):
        for _ in range(count):
            await kt.noop()

    def create_many(count):
        for _ in range(count):
            kt.noop()

    asyncio.run(run_many(100_000))  # warm-up: allocator pools reach their working size
    create_many(100_000)
    gc.collect()
    rss, blocks = _rss_kib(), __import__("sys").getallocatedblocks()
    asyncio.run(run_many(100_000))
    create_many(100_000)
    gc.collect()
    assert kt.live_frames() == 0
    assert __import__("sys").getallocatedblocks() - blocks < 1_000
    assert _rss_kib() - rss < 4_096


@pytest.mark.parametrize("awaited, finished", [
    (lambda kt: kt.sleep_then(0, "done"), True),
    (lambda kt: kt.raise_after_pass(Boom("ordinary")), False),
])
def test_suppress_ordinary_around_an_await(kt, awaited, finished):
    async def main():
        return await kt.suppress_await(awaited(kt))

    assert asyncio.run(main()) is finished


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_suppress_ordinary_around_an_await_lets_the_rest_through(kt, error):
    async def main():
        await kt.suppress_await(kt.raise_after_pass(error()))

    with pytest.raises(error):
        asyncio.run(main())


def test_suppress_ordinary_around_an_await_passes_cancellation_on(kt):
    async def main():
        task = asyncio.create_task(kt.suppress_await(asyncio.sleep(10)))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert asyncio.run(main())
