// A pool of worker threads that run submitted calls first in, first out, as Python's
// concurrent.futures.ThreadPoolExecutor does (a subclass of concurrent.futures.Executor, with
// `submit`, `shutdown(wait, cancel_futures)`, `map` and `_threads`), for the whole of the
// program's life: after main has returned, while CPython waits for the program's threads that are
// not daemons, it still takes work (ThreadPoolExecutor refuses it from then on), and its workers
// are daemons that no one joins at exit (what they hold then is the exit guard's, see
// kernel/lifecycle.hpp). A worker starts with each call submitted until there are `max_workers`.
//
//   m.attr("_WorkerPool") = k::make_worker_pool_class(m, "_WorkerPool");
//   py::object pool = m.attr("_WorkerPool")(4, "uploads");
//   py::object future = pool.attr("submit")(fn, arg);
#pragma once

#include <pybind11/pybind11.h>

namespace velmora::kernel {

namespace py = pybind11;

// The pool class, made in `module` under `name`.
py::object make_worker_pool_class(py::module_ module, const char *name);

}  // namespace velmora::kernel
