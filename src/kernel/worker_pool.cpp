#include "kernel/worker_pool.hpp"

#include "kernel/blocking.hpp"
#include "kernel/errors.hpp"
#include "kernel/function.hpp"
#include "kernel/pyclass.hpp"
#include "kernel/python.hpp"

namespace velmora::kernel {

namespace {

using namespace pybind11::literals;

// A worker: runs the queued calls until it finds the end mark (None), which it leaves for the
// next worker. A call's outcome goes to its future, whatever it is.
void serve(py::object queue) {
    for (;;) {
        py::object item = blocking_call(queue.attr("get"));
        if (item.is_none()) {
            queue.attr("put")(py::none());  // exit-safe: a SimpleQueue's put never waits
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
            future.attr("set_exception")(e.value());
            continue;  // refused by interpreter exit, it ends at its next call
        }
        future.attr("set_result")(result);
    }
}

void init_pool(py::object self, py::object max_workers, py::object thread_name_prefix) {
    if (max_workers.is_none()) max_workers = py::int_(4);
    if (max_workers <= py::int_(0)) raise(PyExc_ValueError, "max_workers must be greater than 0");
    self.attr("_max_workers") = max_workers;
    self.attr("_thread_name_prefix") =
        truthy(thread_name_prefix)
            ? thread_name_prefix
            : py::object(py::str("{}-{}").format(py::type::of(self).attr("__name__"), builtin("id")(self)));
    self.attr("_work_queue") = import_attr("queue", "SimpleQueue")();
    self.attr("_threads") = py::set();
    self.attr("_shutdown") = false;
}

// Starts one more worker, where fewer than `_max_workers` run. Where none can start (CPython 3.12
// starts no thread once main has returned), the work waits for those that run; with none, it is
// refused: RuntimeError, naming the cause.
void add_worker(py::object self, py::handle future) {
    py::set threads = self.attr("_threads");
    if (py::len(threads) >= self.attr("_max_workers").cast<py::ssize_t>()) return;
    py::object queue = self.attr("_work_queue");
    // The workers hold the pool weakly: a pool that is let go sends them the end mark.
    py::object pool = py::weakref(self, callback([queue](py::handle) {
                                      queue.attr("put")(py::none());  // exit-safe: a SimpleQueue's put never waits
                                  }));
    py::object thread = import_attr("threading", "Thread")(
        "name"_a = py::str("{}_{}").format(self.attr("_thread_name_prefix"), py::len(threads)),
        "target"_a = callback([queue, pool] { serve(queue); }, py::name("serve")), "daemon"_a = true);
    try {
        thread.attr("start")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        if (py::len(threads) > 0) return;  // those that run take it
        future.attr("cancel")();           // left in the queue, it is never run
        py::object cause = e.value();
        py::object refused = builtin("RuntimeError")(py::str("no worker thread could start: {}").format(cause));
        refused.attr("__cause__") = cause;
        raise(refused);
    }
    threads.add(thread);
}

py::object submit(py::object self, py::object fn, py::args args, py::kwargs kwargs) {
    if (truthy(self.attr("_shutdown"))) raise(PyExc_RuntimeError, "cannot schedule new futures after shutdown");
    py::object future = import_attr("concurrent.futures", "Future")();
    // exit-safe: a SimpleQueue's put never waits
    self.attr("_work_queue").attr("put")(py::make_tuple(future, fn, py::tuple(args), py::dict(kwargs)));
    add_worker(self, future);
    return future;
}

void shutdown(py::object self, py::object wait, py::object cancel_futures) {
    self.attr("_shutdown") = true;
    py::object queue = self.attr("_work_queue");
    if (truthy(cancel_futures)) {
        py::object empty = import_attr("queue", "Empty");
        for (;;) {
            py::object item;
            try {
                item = queue.attr("get_nowait")();
            } catch (py::error_already_set &e) {
                if (!e.matches(empty)) throw;
                break;
            }
            if (!item.is_none()) py::tuple(item)[0].attr("cancel")();
        }
    }
    queue.attr("put")(py::none());  // exit-safe: a SimpleQueue's put never waits
    if (truthy(wait))
        for (py::handle thread : py::list(self.attr("_threads"))) join(thread, -1);
}

}  // namespace

py::object make_worker_pool_class(py::module_ module, const char *name) {
    ClassBuilder pool(module, name, py::make_tuple(import_attr("concurrent.futures", "Executor")),
                      "Runs calls on worker threads (daemons), first in, first out, for the whole of the "
                      "program's life.");
    py::none none;
    pool.def_init(init_pool, nullptr, param("self"), param("max_workers") = none, param("thread_name_prefix") = "")
        .def("submit", submit, "Schedule fn(*args, **kwargs); return a Future.", param("self"), param("fn"))
        .def("shutdown", shutdown,
             "Take no more calls; run those queued (or cancel them), then end the workers.\n\n"
             "With wait, returns once every worker has ended.",
             param("self"), param("wait") = true, param("cancel_futures").keyword_only() = false);
    return pool.build();
}

}  // namespace velmora::kernel
