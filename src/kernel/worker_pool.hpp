// A pool of worker threads that run submitted calls first in, first out, as Python's
// concurrent.futures.ThreadPoolExecutor does (`submit` giving a concurrent.futures.Future,
// `shutdown(wait, cancel_futures)`, `_threads`, `_max_workers`), for the whole of the program's
// life: after main has returned, while CPython waits for the program's threads that are not
// daemons, it still takes work (ThreadPoolExecutor refuses it from then on), and its workers are
// daemons that no one joins at exit (what they hold then is the exit guard's, see
// kernel/lifecycle.hpp). A call submitted while no worker waits starts one, up to `max_workers`.
// A worker cut short by exit gives its call's future concurrent.futures.CancelledError.
//
//   k::define_worker_pool(m, "_WorkerPool");
//   py::object pool = m.attr("_WorkerPool")(4, "uploads");
//   py::object future = k::submit(pool, seen, fn, args);   // `pool.submit(fn, *args)`, straight
//                                                          // into C++ when it is one of these
//   k::define_executor(m, "_LoopExecutor");
//   loop.attr("set_default_executor")(m.attr("_LoopExecutor")());
#pragma once

#include <pybind11/pybind11.h>

#include "kernel/exact_instance.hpp"

namespace velmora::kernel {

namespace py = pybind11;

struct WorkerPool;

// Defines the pool class in `module` under `name`.
void define_worker_pool(py::module_ module, const char *name);

// Defines in `module` under `name` a concurrent.futures.ThreadPoolExecutor (what asyncio takes as
// a loop's default executor) whose calls run on one of these pools: it takes work for the whole of
// the program's life, where ThreadPoolExecutor's own refuses it once main has returned. Its
// constructor takes ThreadPoolExecutor's `max_workers` and `thread_name_prefix`. Needs
// `define_worker_pool` first.
void define_executor(py::module_ module, const char *name);

// `pool.submit(fn, *args)`: made in C++ when `pool` is exactly the pool class (remembered in
// `seen`), else through its own `submit`.
py::object submit(py::handle pool, ExactInstance<WorkerPool> &seen, py::handle fn, py::tuple args);

}  // namespace velmora::kernel
