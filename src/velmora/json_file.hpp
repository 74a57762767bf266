// JSON documents in files, through Python's json module (its layout, escapes and errors).
#pragma once

#include <pybind11/pybind11.h>

namespace velmora::json_file {

namespace py = pybind11;

// `json.load` of the file at `path`; the file is closed again on every way out.
py::object read(py::handle path);

// Writes `data` (indented by two) as the whole new content of `path`: into a temporary file
// beside it, then renamed over it, so a crash or a full disk leaves the old file as it was.
void write(py::handle path, py::handle data);

}  // namespace velmora::json_file
