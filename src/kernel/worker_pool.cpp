#include "kernel/worker_pool.hpp"

#include "kernel/blocking.hpp"
#include "kernel/errors.hpp"
#include "kernel/function.hpp"
#include "kernel/pyclass.hpp"
#include "kernel/python.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

namespace velmora::kernel {

struct WorkerPool {
    py::object queue;         // queue.SimpleQueue of (future, fn, args, kwargs), None to end
    py::object put;           // its put, which never waits
    py::object future_class;  // concurrent.futures.Future
    py::set threads;
    std::size_t max_workers = 0;
    py::str thread_name_prefix;
    bool shutdown = false;
    // Workers that found the queue empty and wait, less the calls submitted since: a call that
    // finds one starts no worker. Changed with the GIL held.
    std::shared_ptr<std::size_t> idle = std::make_shared<std::size_t>(0);
};

namespace {

using namespace pybind11::literals;

// A worker: runs the queued calls until it finds the end mark (None), which it leaves for the
// next worker. A call's outcome goes to its future, whatever it is.
void serve(py::object queue, py::object put, std::shared_ptr<std::size_t> idle) {
    py::object empty = queue.attr("empty");
    for (;;) {
        if (truthy(empty())) ++*idle;
        py::object item = take(queue);
        if (item.is_none()) {
            put(py::none());
            return;
        }
        py::tuple work = item;
        item = py::object();
        py::object future = work[0];
        if (!truthy(future.attr("set_running_or_notify_cancel")())) continue;
        py::object result;
        try {
            result = blocking_call(work[1], work[2], work[3]);
        } catch (py::error_already_set &e) {
            // Cut short by interpreter exit: the call's outcome is lost, as a cancelled one's (an
            // asyncio task awaiting it ends quietly); this thread ends at its next take.
            if (e.matches(PyExc_SystemExit) && detail::refused_here())
                future.attr("set_exception")(
                    import_attr("concurrent.futures", "CancelledError")("the interpreter is exiting"));
            else
                future.attr("set_exception")(e.value());
            continue;
        }
        future.attr("set_result")(result);
    }
}

WorkerPool make_pool(py::object max_workers, py::object thread_name_prefix) {
    if (max_workers.is_none()) max_workers = py::int_(4);
    if (max_workers <= py::int_(0)) raise(PyExc_ValueError, "max_workers must be greater than 0");
    WorkerPool pool;
    pool.max_workers = max_workers.cast<std::size_t>();
    pool.thread_name_prefix = truthy(thread_name_prefix) ? py::str(thread_name_prefix) : py::str("WorkerPool");
    pool.queue = import_attr("queue", "SimpleQueue")();
    pool.put = pool.queue.attr("put");  // exit-safe: a SimpleQueue's put never waits
    pool.future_class = import_attr("concurrent.futures", "Future");
    return pool;
}

// Starts one more worker, where fewer than `max_workers` run. Where none can start (CPython 3.12
// starts no thread once main has returned), the work waits for those that run; with none, it is
// refused: RuntimeError, naming the cause.
void add_worker(py::handle self, WorkerPool &pool, py::handle future) {
    if (static_cast<std::size_t>(py::len(pool.threads)) >= pool.max_workers) return;
    py::object put = pool.put, queue = pool.queue;
    std::shared_ptr<std::size_t> idle = pool.idle;
    // The workers hold the pool weakly: a pool that is let go sends them the end mark.
    py::object let_go = py::weakref(self, callback([put](py::handle) { put(py::none()); }));
    py::object thread = import_attr("threading", "Thread")(
        "name"_a = py::str("{}_{}").format(pool.thread_name_prefix, py::len(pool.threads)),
        "target"_a = callback([queue, put, idle, let_go] { serve(queue, put, idle); }, py::name("serve")),
        "daemon"_a = true);
    try {
        thread.attr("start")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        if (py::len(pool.threads) > 0) return;  // those that run take it
        future.attr("cancel")();                // left in the queue, it is never run
        py::object cause = e.value();
        py::object refused = builtin("RuntimeError")(py::str("no worker thread could start: {}").format(cause));
        refused.attr("__cause__") = cause;
        raise(refused);
    }
    pool.threads.add(thread);
}

py::object submit_to(py::handle self, WorkerPool &pool, py::handle fn, py::tuple args, py::dict kwargs) {
    if (pool.shutdown) raise(PyExc_RuntimeError, "cannot schedule new futures after shutdown");
    py::object future = pool.future_class();
    pool.put(py::make_tuple(future, fn, std::move(args), std::move(kwargs)));
    if (*pool.idle > 0)
        --*pool.idle;  // a waiting worker takes it
    else
        add_worker(self, pool, future);
    return future;
}

void shutdown(WorkerPool &pool, py::object wait, py::object cancel_futures) {
    pool.shutdown = true;
    if (truthy(cancel_futures)) {
        py::object empty = import_attr("queue", "Empty"), take_now = pool.queue.attr("get_nowait");
        for (;;) {
            py::object item;
            try {
                item = take_now();
            } catch (py::error_already_set &e) {
                if (!e.matches(empty)) throw;
                break;
            }
            if (!item.is_none()) py::tuple(item)[0].attr("cancel")();
        }
    }
    pool.put(py::none());
    if (truthy(wait))
        for (py::handle thread : py::list(pool.threads)) join(thread, -1);
}

}  // namespace

void define_worker_pool(py::module_ module, const char *name) {
    define_class<WorkerPool>(
        module, name,
        [](py::class_<WorkerPool> &cls) {
            py::none none;
            cls.def(py::init([](py::object max_workers, py::object thread_name_prefix) {
                        return make_pool(std::move(max_workers), std::move(thread_name_prefix));
                    }),
                    param("max_workers") = none, param("thread_name_prefix") = "",
                    "A pool of at most max_workers worker threads (daemons), first in, first out.")
                .def(
                    "submit",
                    [](py::object self, py::object fn, py::args args, py::kwargs kwargs) {
                        return submit_to(self, instance<WorkerPool>(self), fn, args, kwargs);
                    },
                    param("fn"), "Schedule fn(*args, **kwargs); return a Future.")
                .def(
                    "shutdown",
                    [](py::object self, py::object wait, py::object cancel_futures) {
                        shutdown(instance<WorkerPool>(self), wait, cancel_futures);
                    },
                    param("wait") = true, param("cancel_futures").keyword_only() = false,
                    "Take no more calls; run those queued (or cancel them), then end the workers.\n\n"
                    "With wait, returns once every worker has ended.")
                .def_readonly("_threads", &WorkerPool::threads)
                .def_readonly("_max_workers", &WorkerPool::max_workers);
        },
        py::dynamic_attr(),
        "Runs calls on worker threads (daemons), first in, first out, for the whole of the program's life.");
}

void define_executor(py::module_ module, const char *name) {
    py::object pool_class = py::type::of<WorkerPool>();
    py::object base = import_attr("concurrent.futures", "ThreadPoolExecutor");
    ClassBuilder executor(module, name, py::make_tuple(base),
                          "A ThreadPoolExecutor whose calls run on worker threads (daemons) for the whole of the "
                          "program's life.");
    py::none none;
    executor
        .def_init(
            [pool_class](py::object self, py::object max_workers, py::object thread_name_prefix) {
                // ThreadPoolExecutor's default size
                if (max_workers.is_none()) {
                    py::object cpus = import_attr("os", "cpu_count")();
                    max_workers = py::int_(std::min<long>(32, (cpus.is_none() ? 1 : cpus.cast<long>()) + 4));
                }
                self.attr("_pool") = pool_class(max_workers, thread_name_prefix);
            },
            "Runs calls on at most max_workers worker threads.", param("self"), param("max_workers") = none,
            param("thread_name_prefix") = "")
        .def(
            "submit",
            [](py::object self, py::object fn, py::args args, py::kwargs kwargs) {
                py::object pool = self.attr("_pool");
                return submit_to(pool, instance<WorkerPool>(pool), fn, args, kwargs);
            },
            "Schedule fn(*args, **kwargs); return a Future.", param("self"), param("fn"), varargs(type_names().Any))
        .def(
            "shutdown",
            [](py::object self, py::object wait, py::object cancel_futures) {
                shutdown(instance<WorkerPool>(self.attr("_pool")), wait, cancel_futures);
            },
            "Take no more calls; run those queued (or cancel them), then end the workers.", param("self"),
            param("wait") = true, param("cancel_futures").keyword_only() = false);
    module.attr(name) = executor.build();
}

py::object submit(py::handle pool, ExactInstance<WorkerPool> &seen, py::handle fn, py::tuple args) {
    if (WorkerPool *ours = seen.of(pool)) return submit_to(seen.object(), *ours, fn, std::move(args), py::dict());
    return pool.attr("submit")(fn, *args);
}

}  // namespace velmora::kernel
