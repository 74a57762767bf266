// Bad files and arguments that the user can mend. The `velmora` command answers them with one
// line on stderr (the file, what is wrong with it, the way out) and exit status 1 instead of a
// traceback; with --debug, and for callers outside the command line, the error goes on as it is.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora::bad_input {

namespace py = pybind11;

// The saved capture setup as `load_capture_setup` gives it (None without a setup file), once
// setup.json has been found usable: valid JSON of the shape the setup is saved in.
py::object load_capture_setup();

// Checks that ports.json, when it exists, is a JSON object; with `entries`, also that every
// entry is a saved port.
void check_saved_ports(bool entries);

// `registry.get_choice_class(type_name)`; an unknown type is answered with the known ones.
// `kind` names the registry ("robot", "teleoperator").
py::object choice_class(py::object registry, py::object type_name, const char *kind);

// Checks that the serial devices the arms are to be opened on are still there.
void check_ports_present(py::object robot_port, py::object teleop_port);

// Connects one arm (`role`: "robot", "teleoperator"). A port that is no serial device, or that
// the user may not open, is answered with the port and the likely cause.
void connect_arm(py::object device, const char *role);

}  // namespace velmora::bad_input
