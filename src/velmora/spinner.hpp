// A transient endless spinner on a Rich console, for waits of unknown length.
#pragma once

#include "kernel/errors.hpp"

#include <pybind11/pybind11.h>

namespace velmora {

namespace py = pybind11;

// Shows `text` with a spinner on `console` while `body` runs (`with Progress(...)`), then
// takes it off the screen again.
template <typename Body>
void with_spinner(py::handle console, const char *text, const char *task, Body &&body) {
    using namespace pybind11::literals;
    py::module_ progress = py::module_::import("rich.progress");
    py::object display = progress.attr("Progress")(progress.attr("SpinnerColumn")(), progress.attr("TextColumn")(text),
                                                   "console"_a = console, "transient"_a = true);
    kernel::with(display, [&] {
        display.attr("add_task")(task, "total"_a = py::none());
        body();
    });
}

}  // namespace velmora
