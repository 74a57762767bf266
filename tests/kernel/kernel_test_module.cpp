// Exposes the interop kernel to the tests: coroutines and classes built with it.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kernel/blocking.hpp"
#include "kernel/coroutine.hpp"
#include "kernel/errors.hpp"
#include "kernel/function.hpp"
#include "kernel/globals.hpp"
#include "kernel/helpers.hpp"
#include "kernel/pyclass.hpp"
#include "kernel/python.hpp"

namespace py = pybind11;
namespace k = velmora::kernel;
using namespace pybind11::literals;

namespace {

// Counts coroutine frames alive: a frame's parameters die with it.
long live_frames = 0;
struct Tracked {
    Tracked() { ++live_frames; }
    Tracked(const Tracked &) { ++live_frames; }
    ~Tracked() { --live_frames; }
};

py::object sleep(double delay) { return k::import_attr("asyncio", "sleep")(delay); }

bool is_cancellation(const py::error_already_set &e) { return e.matches(k::import_attr("asyncio", "CancelledError")); }

k::Coroutine await_value(py::object awaitable) {
    py::object value = co_await awaitable;
    co_return value;
}

k::Coroutine sleep_then(double delay, py::object value) {
    co_await sleep(delay);
    co_return value;
}

k::Coroutine noop(Tracked) { co_return py::none(); }

k::Coroutine hold(py::object held, Tracked) {
    co_await sleep(0);
    co_return held;
}

// Raises `exception` (a Python exception instance) after one pass of the loop.
k::Coroutine raise_after_pass(py::object exception) {
    co_await sleep(0);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
    co_return py::none();
}

k::Coroutine throw_cpp(std::string message) {
    co_await sleep(0);
    throw std::invalid_argument(message);
    co_return py::none();
}

// Catches ordinary errors at the co_await; lets everything else through.
k::Coroutine catch_error(py::object awaitable) {
    std::string caught;
    try {
        py::object value = co_await awaitable;
        co_return py::make_tuple("value", value);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        caught = py::str(e.value());
    }
    co_return py::make_tuple("caught", caught);
}

// Records the cancellation, cleans up with an await of its own, then lets it go on.
k::Coroutine cleanup_on_cancel(py::object awaitable, py::list log) {
    std::optional<py::error_already_set> cancelled;
    try {
        co_await awaitable;
        log.append("finished");
    } catch (py::error_already_set &e) {
        if (!is_cancellation(e)) throw;
        log.append("cancelled");
        cancelled = e;
    }
    if (cancelled) {
        co_await sleep(0);
        log.append("cleaned up");
        throw *cancelled;
    }
    co_return py::none();
}

// Swallows the cancellation and finishes normally.
k::Coroutine ignore_cancel(py::object awaitable) {
    try {
        co_await awaitable;
    } catch (py::error_already_set &e) {
        if (!is_cancellation(e)) throw;
    }
    co_return py::str("survived");
}

k::Coroutine nested(int depth) {
    if (depth == 0) {
        co_await sleep(0);
        co_return 0;
    }
    py::object inner = co_await nested(depth - 1);
    co_return inner.cast<int>() + 1;
}

k::Coroutine append_later(py::list out, py::object value) {
    co_await sleep(0);
    out.append(value);
    co_return py::none();
}

k::Coroutine greet_later(py::object self, py::str greeting) {
    co_await sleep(0);
    co_return self.attr("greet")(greeting);
}

// A class on a Python base, built the way the product builds its handler and track classes.
py::object make_greeter(py::module_ m, py::object base) {
    k::ClassBuilder greeter(m, "Greeter", py::make_tuple(base), "Greets by name.");
    k::DefiningClass cls = greeter.defining_class();
    greeter
        .def_init([cls](py::object self, py::object name) {
            cls.super(self).attr("__init__")();
            self.attr("name") = name;
            self.attr("instances").attr("append")(self);
        })
        .def(
            "greet",
            [](py::object self, py::str greeting) { return py::str("{}, {}!").format(greeting, self.attr("name")); },
            "Returns the greeting.")
        .def("recv", greet_later, "Greets after one pass of the loop.")
        .def_property(
            "shout", [](py::object self) { return self.attr("name").attr("upper")(); }, "The name, loud.")
        .def_static("species", []() { return "greeter"; })
        .attr("instances", py::list());
    return greeter.build();
}

// ----- module globals, `with`, clean-up steps

k::Globals globals;

// `with manager: ...` whose body records what it saw and then does `then`: "return", "raise"
// (ValueError), "cpp" (a C++ error) or "interrupt" (KeyboardInterrupt).
void with_block(py::object manager, py::list seen, std::string then) {
    k::with(manager, [&](py::object entered) {
        seen.append(entered);
        if (then == "raise") k::raise(PyExc_ValueError, "in the body");
        if (then == "cpp") throw std::runtime_error("from C++");
        if (then == "interrupt") k::raise(PyExc_KeyboardInterrupt, "");
    });
    seen.append("after");
}

// `try: work() except Exception: pass`, saying whether the work finished.
bool suppress_call(py::object work) {
    return k::suppress_ordinary([&] { work(); });
}

// A log line through the module's `logging` global.
k::Log log_line{globals};

// Runs `work` then `steps` (callables) under k::finally; with `only_on_failure`, under k::on_failure.
py::object run_steps(py::object work, py::list steps, bool only_on_failure) {
    auto step = [&](std::size_t i) { return [&steps, i] { steps[i](); }; };
    auto body = [&] { return work(); };
    if (only_on_failure) return k::on_failure(body, step(0), step(1));
    return k::finally(body, step(0), step(1));
}

// An event of the blocking-call facility, for Python to set and wait on.
struct Flag {
    std::shared_ptr<k::Event> event = std::make_shared<k::Event>();
};

// `callable()` while registered as a blocking operation whose cancel action is `cancel()`.
py::object cancellable_call(py::object callable, py::object cancel) {
    return k::blocking_call(callable, py::tuple(), py::dict(), [cancel] { cancel(); });
}

// Native work of `seconds` without the GIL that exit cannot cut short.
void native_sleep(double seconds) {
    k::without_gil([seconds] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
}

// [work(0), work(1), ...] run by k::in_parallel; the first error in index order is raised.
py::list in_parallel(std::size_t count, py::object work) {
    std::vector<py::object> results(count);
    k::in_parallel(count, [&](std::size_t i) { results[i] = work(i); });
    py::list listed;
    for (py::object &result : results) listed.append(result);
    return listed;
}

// A function `f` defined with the declarations `kind` names, in a module of its own, signed as
// the package's modules are.
py::object declared(const std::string &kind) {
    auto scratch = py::reinterpret_steal<py::module_>(PyModule_New("scratch"));
    if (!scratch) throw py::error_already_set();
    auto t = k::type_names();
    auto three = [](py::object a, py::object b, py::object c) { return py::make_tuple(a, b, c); };
    auto one = [](py::object a) { return a; };
    if (kind == "keyword-only")
        scratch.def("f", three, k::param("count", t.int_), k::param("name", t.str) = "x",
                    k::param("limit", t.Optional[t.float_]).keyword_only() = py::none(), k::returns(t.tuple));
    else if (kind == "varargs")
        scratch.def(
            "f", [](py::object first, py::args rest) { return py::make_tuple(first, rest); }, k::param("first", t.int_),
            k::varargs(t.str), k::returns(t.tuple));
    else if (kind == "parameter twice")
        scratch.def("f", three, k::param("a", t.int_), k::param("b"), k::param("a", t.str));
    else if (kind == "return twice")
        scratch.def("f", one, k::param("a"), k::returns(t.int_), k::returns(t.str));
    else if (kind == "varargs without them")
        scratch.def("f", one, k::param("a"), k::varargs(t.Any));
    else if (kind == "return without the parameters")
        scratch.def("f", one, k::returns(t.int_));
    else if (kind == "positional after keyword-only")
        scratch.def("f", three, k::param("a"), k::param("b").keyword_only(), k::param("c"));
    else
        throw py::value_error(kind);
    k::sign_module(scratch);
    return scratch.attr("f");
}

// Calls `callable()` `times` times holding a reference of its own, and says on standard error
// (without Python) when its frame is unwound by the interpreter ending the thread: what exit must
// never let happen to a thread inside the extension.
void spin(py::object callable, int times) {
    struct Unwound {
        py::object held = py::list();
        ~Unwound() {
            if (k::finalizing()) {
                static const char said[] = "unwound inside the extension\n";
                std::fwrite(said, 1, sizeof said - 1, stderr);
                std::fflush(stderr);
                held.release();
            }
        }
    } frame;
    for (int i = 0; i < times; ++i) callable();
}

// A class whose methods take their arguments directly and through pybind11's dispatcher.
struct Calls {
    long calls = 0;
};

py::tuple take(py::object self, py::object a, int b, py::object c) {
    ++k::instance<Calls>(self).calls;
    return py::make_tuple(a, b, c);
}

void define_calls(py::module_ m) {
    k::define_class<Calls>(m, "Calls", [](py::class_<Calls> &cls) {
        using py::arg;
        cls.def(py::init<>())
            .def_readonly("calls", &Calls::calls)
            .def("direct", take, arg("a").none(false), arg("b") = 2, arg("c") = py::none(), k::direct_call)
            .def("dispatched", take, arg("a").none(false), arg("b") = 2, arg("c") = py::none())
            .def(
                "fails", [](py::object, std::string what) -> py::object { throw std::length_error(what); }, arg("what"),
                k::direct_call)
            .def(
                "refuses",
                [](py::object self, py::object other) {
                    ++k::instance<Calls>(self).calls;
                    return other.cast<Calls &>().calls;  // None: pybind11's reference_cast_error
                },
                arg("other"), k::direct_call);
    });
}

}  // namespace

PYBIND11_MODULE(velmora_kernel_test, m) {
    k::install_exit_hook();
    py::class_<Flag>(m, "Flag")
        .def(py::init<>())
        .def("set", [](Flag &f) { f.event->set(); })
        .def("wait", [](Flag &f, double seconds) { return k::wait(*f.event, seconds); }, py::arg("seconds"));
    m.def("future_result", [](py::object future, py::object timeout) { return k::future_result(future, timeout); });
    m.def("gil_releases", [] { return k::gil_releases(); });
    m.def("exiting", [] { return k::phase() >= k::Phase::exit_guarded; });
    m.def("cancellable_call", cancellable_call);
    m.def("native_sleep", native_sleep);
    m.attr("spin") = k::callback(spin, py::name("spin"));  // a call into the extension, as the package's are
    m.def("seconds_of", [](py::object limit) { return k::seconds_of(limit); });
    k::ready_coroutine_type();
    m.def("live_frames", [] { return live_frames; });
    m.def("await_value", await_value);
    m.def("sleep_then", sleep_then);
    m.def("noop", [] { return noop(Tracked()); });
    m.def("hold", [](py::object held) { return hold(std::move(held), Tracked()); });
    m.def("raise_after_pass", raise_after_pass);
    m.def("throw_cpp", throw_cpp);
    m.def("catch_error", catch_error);
    m.def("cleanup_on_cancel", cleanup_on_cancel);
    m.def("ignore_cancel", ignore_cancel);
    m.def("nested", nested);
    m.def("append_later", append_later);
    globals.bind(m);
    m.attr("setting") = "bound";
    m.def("read_global", [](const char *name) { return globals[name]; });
    m.def("import_from", [](const char *module, const char *name) { return k::import_from(module, name); });
    m.def("suppress_call", suppress_call);
    m.def("suppress_await", [](py::object awaitable) { return k::suppress_ordinary(std::move(awaitable)); });
    m.def("log_info", [](py::str text) { log_line("info", text, "stacklevel"_a = 1); });
    m.def("with_block", with_block);
    m.def("run_steps", run_steps);
    m.def("in_parallel", in_parallel);
    m.def("make_greeter", [m](py::object base) { return make_greeter(m, std::move(base)); });
    m.def("declared", declared);
    define_calls(m);
}
