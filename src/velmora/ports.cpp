// velmora.ports: finding the motor controllers on the USB serial ports, telling the leader arm
// from the follower, probing cameras, and the saved port and capture-setup files.
#include <pybind11/stl.h>

#include "kernel/pyclass.hpp"
#include "kernel/python.hpp"
#include "velmora/lerobot_compat.hpp"
#include "velmora/markup.hpp"
#include "velmora/modules.hpp"

#include <exception>
#include <functional>
#include <initializer_list>
#include <string>

namespace velmora {

namespace {

namespace kernel = velmora::kernel;

// Module-level names are read when a function runs, as a Python module's globals are, so
// tests (and callers) can replace them.
py::object global(const char *name) { return kernel::import_attr("velmora.ports", name); }

void say(const py::object &text) { global("console").attr("print")(text); }

// Outside text (device names, descriptions, robot ids) put into console markup.

template <typename... Values>
py::str format(const char *pattern, Values &&...values) {
    return py::str(pattern).attr("format")(std::forward<Values>(values)...);
}

using kernel::truthy;

// `item in container`, with Python's errors for containers that do not support it.
bool contains(const py::handle &container, const py::handle &item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// `cls(**members)`; members that are not a JSON object fail as they would in Python.
py::object construct_from(const py::object &cls, const py::object &members) {
    if (!PyDict_Check(members.ptr())) {
        PyErr_Format(PyExc_TypeError, "%S() argument after ** must be a mapping, not %s",
                     cls.attr("__name__").ptr(), Py_TYPE(members.ptr())->tp_name);
        throw py::error_already_set();
    }
    PyObject *made = PyObject_Call(cls.ptr(), py::tuple().ptr(), members.ptr());
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

// Runs every step, also after one has failed; the first failure (or `failure`, when the
// steps clean up after one) is what the caller rethrows.
void run_all(std::exception_ptr &failure, std::initializer_list<std::function<void()>> steps) {
    for (const auto &step : steps) {
        try {
            step();
        } VELMORA_RETHROW_FORCED_UNWIND catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
}

// ----- files -------------------------------------------------------------------------------

py::object read_json(const py::object &path) {
    py::object file = kernel::builtin("open")(path);
    py::object data;
    try {
        data = kernel::import_attr("json", "load")(file);
    } VELMORA_RETHROW_FORCED_UNWIND catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return data;
}

// A save killed before its rename leaves its temporary file behind (the name below). The next
// save of the same file removes those old enough that no save still running can own them.
constexpr double stale_temporary_age = 60.0;

void remove_stale_temporaries(const py::object &os, const py::object &target) {
    py::object re = py::module_::import("re");
    py::object prefix = re.attr("escape")(format(".{}.", target.attr("name")));
    py::object own = re.attr("compile")(format("{}[0-9a-f]{{32}}\\.tmp", prefix));
    py::object folder = target.attr("parent");
    auto ordinary = [](py::error_already_set &e) {
        // Cleaning is a courtesy: it never fails the save.
        if (!e.matches(PyExc_OSError)) throw;
    };
    py::list names;
    try {
        names = os.attr("listdir")(folder);
    } catch (py::error_already_set &e) {
        ordinary(e);
        return;
    }
    double now = kernel::import_attr("time", "time")().cast<double>();
    py::object is_regular = kernel::import_attr("stat", "S_ISREG");
    for (py::handle name : names) {
        if (own.attr("fullmatch")(name).is_none()) continue;
        try {
            py::object path = folder / name;
            py::object status = os.attr("lstat")(path);
            if (truthy(is_regular(status.attr("st_mode"))) &&
                now - status.attr("st_mtime").cast<double>() > stale_temporary_age)
                os.attr("unlink")(path);
        } catch (py::error_already_set &e) {
            ordinary(e);
        }
    }
}

// Writes `data` as the whole new content of `path`: into a temporary file beside it, then
// renamed over it, so a crash or a full disk leaves the old file as it was.
void write_json(const py::object &path, const py::object &data) {
    py::object os = py::module_::import("os");
    py::object target = kernel::import_attr("pathlib", "Path")(path);
    remove_stale_temporaries(os, target);
    py::object hex = kernel::import_attr("uuid", "uuid4")().attr("hex");
    py::object temporary = target.attr("with_name")(format(".{}.{}.tmp", target.attr("name"), hex));
    py::object file = kernel::builtin("open")(temporary, "x");
    try {
        kernel::import_attr("json", "dump")(data, file, py::arg("indent") = 2);
        file.attr("flush")();
        os.attr("fsync")(file.attr("fileno")());
        file.attr("close")();
        if (truthy(target.attr("exists")())) kernel::import_attr("shutil", "copymode")(target, temporary);
        os.attr("replace")(temporary, target);
    } VELMORA_RETHROW_FORCED_UNWIND catch (...) {
        std::exception_ptr failure = std::current_exception();
        run_all(failure, {[&] { file.attr("close")(); },
                          [&] { temporary.attr("unlink")(py::arg("missing_ok") = true); }});
        std::rethrow_exception(failure);
    }
}

py::object config_file(const char *name) {
    py::object folder = global("get_config_dir")();
    folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    return folder / py::str(name);
}

py::object as_dict(const py::object &record) { return kernel::import_attr("dataclasses", "asdict")(record); }

// ----- progress spinners -------------------------------------------------------------------

// A transient endless spinner on the module's console, already showing.
py::object start_spinner(const char *text, const char *task) {
    py::module_ progress = py::module_::import("rich.progress");
    py::object display = progress.attr("Progress")(progress.attr("SpinnerColumn")(), progress.attr("TextColumn")(text),
                                                   py::arg("console") = global("console"), py::arg("transient") = true);
    display.attr("__enter__")();
    display.attr("add_task")(task, py::arg("total") = py::none());
    return display;
}

void stop_spinner(const py::object &display) { display.attr("__exit__")(py::none(), py::none(), py::none()); }

// ----- records -----------------------------------------------------------------------------

py::object optional(const py::object &type) { return kernel::import_attr("typing", "Optional")[type]; }

py::object port_info_from_list_port_info(py::object cls, py::object port) {
    py::object description = port.attr("description");
    return cls(py::arg("device") = port.attr("device"),
               py::arg("description") = truthy(description) ? description : py::str("Unknown"),
               py::arg("manufacturer") = port.attr("manufacturer"), py::arg("vid") = port.attr("vid"),
               py::arg("pid") = port.attr("pid"), py::arg("serial_number") = port.attr("serial_number"));
}

// ----- port discovery ----------------------------------------------------------------------

py::object get_config_dir() {
    py::object home = kernel::import_attr("velmora.config", "HF_LEROBOT_HOME");
    return kernel::import_attr("pathlib", "Path")(home) / py::str("velmora");
}

py::object get_ports_config_path() { return config_file("ports.json"); }

py::list list_serial_ports(py::object filter_usb) {
    py::object from_port = global("PortInfo").attr("from_list_port_info");
    py::list ports;
    for (py::handle port : kernel::import_attr("serial.tools.list_ports", "comports")()) {
        if (truthy(filter_usb) && port.attr("vid").is_none()) continue;
        ports.append(from_port(port));
    }
    return ports;
}

py::tuple scan_port_for_motors(py::object port, py::object motor_type, py::object /*timeout*/) {
    py::list families;
    if (py::isinstance<py::str>(motor_type) && truthy(motor_type))
        families.append(motor_type);
    else
        families = py::list(global("SUPPORTED_MOTOR_TYPES"));
    for (py::handle family : families) {
        try {
            py::object bus_class = lerobot_compat::motors_bus_class(py::str(family).cast<std::string>());
            if (bus_class.is_none()) continue;
            py::object found = bus_class.attr("scan_port")(port);
            if (truthy(found)) return py::make_tuple(found, family);
        } catch (py::error_already_set &e) {
            // No motors of this family here (or no LeRobot at all): try the next one.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return py::make_tuple(py::none(), py::none());
}

py::object create_ports_table(py::object ports, py::object title) {
    py::object table = global("Table")(py::arg("title") = title, py::arg("show_header") = true,
                                       py::arg("header_style") = "bold cyan");
    table.attr("add_column")("Device", py::arg("style") = "green");
    table.attr("add_column")("Description");
    table.attr("add_column")("VID:PID", py::arg("style") = "dim");
    table.attr("add_column")("Motor Type", py::arg("style") = "yellow");
    table.attr("add_column")("Motors", py::arg("style") = "magenta");
    py::str dash("-");
    for (py::handle port : ports) {
        py::object vid = port.attr("vid"), pid = port.attr("pid");
        py::object vid_pid = (!truthy(vid) || pid.is_none()) ? py::object(dash) : format("{:04X}:{:04X}", vid, pid);
        py::object motor_type = port.attr("motor_type");
        py::object motor_ids = port.attr("motor_ids");
        table.attr("add_row")(escaped(port.attr("device")), escaped(port.attr("description")), vid_pid,
                              truthy(motor_type) ? py::object(escaped(motor_type)) : py::object(dash),
                              truthy(motor_ids) ? py::str(py::int_(py::len(motor_ids))) : dash);
    }
    return table;
}

py::list find_robot_ports(py::object motor_type, py::object verbose, py::object limit, py::object filter_known_vids) {
    py::list ports = global("list_serial_ports")(py::arg("filter_usb") = true);
    if (py::len(ports) == 0) {
        if (truthy(verbose)) {
            say(py::str("[yellow]No USB serial ports found.[/yellow]"));
            say(py::str("Make sure your robot is connected via USB."));
        }
        return py::list();
    }

    py::list candidates;
    if (truthy(filter_known_vids)) {
        py::object known = global("KNOWN_MOTOR_ADAPTERS");
        for (py::handle port : ports)
            if (contains(known, port.attr("vid"))) candidates.append(port);
    }
    if (py::len(candidates) == 0) candidates = ports;

    bool one_type = py::isinstance<py::str>(motor_type) && truthy(motor_type);
    if (truthy(verbose)) {
        py::str mode = one_type ? format("for {} motors", motor_type) : py::str("(auto-detecting type)");
        say(format("\nScanning {} port(s) {}...", py::len(candidates), mode));
    }

    py::list found;
    py::object pool = kernel::import_attr("concurrent.futures", "ThreadPoolExecutor")(
        py::arg("max_workers") = py::len(candidates));
    try {
        py::object scan = global("scan_port_for_motors");
        py::dict pending;  // future -> its port
        for (py::handle candidate : candidates)
            pending[pool.attr("submit")(scan, candidate.attr("device"), motor_type)] = candidate;
        for (py::handle done : kernel::import_attr("concurrent.futures", "as_completed")(pending)) {
            py::tuple outcome = done.attr("result")();
            py::object result = outcome[0], family = outcome[1];
            if (!truthy(result)) continue;
            // The first baud rate at which motors answered.
            py::object first = py::iter(result.attr("items")()).attr("__next__")();
            py::object port = pending[done];
            port.attr("motor_ids") = first[py::int_(1)];
            port.attr("baudrate") = first[py::int_(0)];
            port.attr("motor_type") = family;
            found.append(port);
            if (truthy(limit) && py::int_(py::len(found)) >= limit) {
                pool.attr("shutdown")(py::arg("wait") = false, py::arg("cancel_futures") = true);
                break;
            }
        }
    } VELMORA_RETHROW_FORCED_UNWIND catch (...) {
        std::exception_ptr failure = std::current_exception();
        run_all(failure, {[&] { pool.attr("shutdown")(py::arg("wait") = true); }});
        std::rethrow_exception(failure);
    }
    pool.attr("shutdown")(py::arg("wait") = true);

    if (truthy(verbose)) {
        if (py::len(found) > 0) {
            say(global("_create_ports_table")(found, py::arg("title") = "Ports with Motors"));
            say(format("\nFound [green]{}[/green] port(s) with motors", py::len(found)));
        } else {
            say(py::str("[yellow]No motors found on any port.[/yellow]"));
        }
    }
    return found;
}

// The level the "lerobot" logger had, put back on exit.
struct LerobotLogLevel {
    py::object logger = kernel::import_attr("logging", "getLogger")("lerobot");
    py::object previous = logger.attr("level");

    void quiet() { logger.attr("setLevel")(kernel::import_attr("logging", "WARNING")); }
    void restore() { logger.attr("setLevel")(previous); }
};

// What _suppress_lerobot_logging() returns: quietens the logger on entry, restores it on exit.
py::object make_suppressor_class(py::module_ m) {
    kernel::ClassBuilder suppressor(m, "_LerobotLoggingSuppressed", py::tuple(),
                                    "The \"lerobot\" logger at WARNING for the length of a with block.");
    suppressor
        .def("__enter__",
             [](py::object self) {
                 LerobotLogLevel level;
                 self.attr("_previous") = level.previous;
                 level.quiet();
                 return py::none();
             })
        .def("__exit__", [](py::object self, py::object, py::object, py::object) {
            LerobotLogLevel level;
            level.previous = self.attr("_previous");
            level.restore();
            return false;
        });
    return suppressor.build();
}

// ----- saved robot ports -------------------------------------------------------------------

py::object save_port_config(py::object robot_id, py::object port_config) {
    py::object path = global("get_ports_config_path")();
    py::object data = py::dict();
    if (truthy(path.attr("exists")())) data = read_json(path);
    data[robot_id] = as_dict(port_config);
    write_json(path, data);
    return path;
}

py::object load_port_config(py::object robot_id) {
    py::object path = global("get_ports_config_path")();
    if (!truthy(path.attr("exists")())) return py::none();
    py::object data = read_json(path);
    if (!contains(data, robot_id)) return py::none();
    return construct_from(global("RobotPortConfig"), data[robot_id]);
}

py::dict list_saved_configs() {
    py::object path = global("get_ports_config_path")();
    py::dict configs;
    if (!truthy(path.attr("exists")())) return configs;
    py::object record = global("RobotPortConfig");
    for (py::handle entry : read_json(path).attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
        configs[pair[0]] = construct_from(record, pair[1]);
    }
    return configs;
}

py::object get_port_for_robot(py::object robot_id) {
    py::object saved = global("load_port_config")(robot_id);
    if (saved.is_none()) return py::none();
    py::list ports = global("list_serial_ports")(py::arg("filter_usb") = false);
    py::dict by_device;
    for (py::handle port : ports) by_device[port.attr("device")] = port;
    py::object saved_port = saved.attr("port");
    if (contains(by_device, saved_port)) return saved_port;

    py::object serial_number = saved.attr("serial_number");
    if (!truthy(serial_number)) return py::none();
    for (py::handle port : ports) {
        if (!py::object(port.attr("serial_number")).equal(serial_number)) continue;
        py::object device = port.attr("device");
        say(format("[yellow]Note:[/yellow] {} moved from {} to {}", escaped(robot_id), escaped(saved_port),
                   escaped(device)));
        saved.attr("port") = device;
        global("save_port_config")(robot_id, saved);
        return device;
    }
    return py::none();
}

py::object interactive_port_selection(py::object robot_id, py::object /*robot_type*/, py::object motor_type) {
    say(global("Panel")(format("Configuring port for [cyan]{}[/cyan]", escaped(robot_id)),
                        py::arg("title") = "Port Configuration", py::arg("border_style") = "blue"));
    py::list ports = global("find_robot_ports")(py::arg("motor_type") = motor_type, py::arg("verbose") = true);
    if (py::len(ports) == 0) {
        say(py::str("\n[red]No USB serial ports found![/red]"));
        say(py::str("Make sure your robot is connected via USB."));
        return py::none();
    }

    py::object chosen;
    if (py::len(ports) == 1) {
        chosen = ports[0];
        say(format("\n[green]Found one port:[/green] {}", escaped(chosen.attr("device"))));
        if (!truthy(global("Confirm").attr("ask")("Use this port?", py::arg("default") = true))) return py::none();
    } else {
        say(py::str("\n[yellow]Multiple ports found. Select one:[/yellow]"));
        py::list choices;
        size_t number = 0;
        for (py::handle port : ports) {
            ++number;
            py::str line = format("  [{}] {} - {}", number, escaped(port.attr("device")), escaped(port.attr("description")));
            py::object motor_ids = port.attr("motor_ids");
            if (truthy(motor_ids)) line = format("{} ({} motors)", line, py::len(motor_ids));
            say(line);
            choices.append(py::str(std::to_string(number)));
        }
        say(py::str("  [0] Cancel"));
        choices.append(py::str("0"));
        py::object answer = global("Prompt").attr("ask")("Enter number", py::arg("choices") = choices,
                                                         py::arg("show_choices") = false);
        if (answer.equal(py::str("0"))) return py::none();
        chosen = ports[kernel::builtin("int")(answer).cast<size_t>() - 1];
    }

    py::object motor_ids = chosen.attr("motor_ids");
    py::object record = global("RobotPortConfig")(
        py::arg("port") = chosen.attr("device"), py::arg("serial_number") = chosen.attr("serial_number"),
        py::arg("description") = chosen.attr("description"),
        py::arg("motor_count") = truthy(motor_ids) ? py::object(py::int_(py::len(motor_ids))) : py::none());
    global("save_port_config")(robot_id, record);
    // `capture` has no option for a robot id; the saved entry is shown by show-config.
    say(py::str("\n[green]Saved![/green] You can now use: [cyan]velmora show-config[/cyan]"));
    return record;
}

void show_saved_configs() {
    py::dict configs = global("list_saved_configs")();
    if (py::len(configs) == 0) {
        say(py::str("[yellow]No saved port configurations.[/yellow]"));
        say(py::str("Use [cyan]velmora configure <robot_id>[/cyan] to set up a robot."));
        return;
    }
    py::object table = global("Table")(py::arg("title") = "Saved Port Configurations", py::arg("show_header") = true,
                                       py::arg("header_style") = "bold cyan");
    table.attr("add_column")("Robot ID", py::arg("style") = "green");
    table.attr("add_column")("Port");
    table.attr("add_column")("Description", py::arg("style") = "dim");
    table.attr("add_column")("Motors", py::arg("style") = "magenta");
    table.attr("add_column")("Status");
    py::object find = global("get_port_for_robot");
    py::str dash("-");
    for (auto [robot_id, saved] : configs) {
        py::str status = find(robot_id).is_none() ? py::str("[red]NOT FOUND[/red]") : py::str("[green]OK[/green]");
        py::object description = saved.attr("description"), motor_count = saved.attr("motor_count");
        table.attr("add_row")(escaped(robot_id), escaped(saved.attr("port")),
                              truthy(description) ? py::object(escaped(description)) : py::object(dash),
                              truthy(motor_count) ? py::object(py::str(motor_count)) : py::object(dash), status);
    }
    say(table);
}

// ----- capture setup file ------------------------------------------------------------------

py::object get_setup_config_path() { return config_file("setup.json"); }

py::object save_capture_setup(py::object setup) {
    py::object path = global("get_setup_config_path")();
    write_json(path, as_dict(setup));
    say(format("[dim]Config saved to {}[/dim]", escaped(path)));
    return path;
}

py::object load_capture_setup() {
    py::object path = global("get_setup_config_path")();
    if (!truthy(path.attr("exists")())) return py::none();
    py::object data = read_json(path);
    py::object role = global("PortRoleConfig");
    py::object robot_type = data[py::str("robot_type")];
    py::object teleop_type = data[py::str("teleop_type")];
    py::object leader = construct_from(role, data[py::str("leader")]);
    py::object follower = construct_from(role, data[py::str("follower")]);
    py::object cameras = data.attr("get")("cameras");
    py::object selected = contains(data, py::str("selected_cameras")) ? py::object(data[py::str("selected_cameras")])
                                                                       : py::object(py::list());
    return global("CaptureSetup")(py::arg("robot_type") = robot_type, py::arg("teleop_type") = teleop_type,
                                  py::arg("leader") = leader, py::arg("follower") = follower,
                                  py::arg("cameras") = cameras, py::arg("selected_cameras") = selected);
}

py::tuple resolve_setup_ports(py::object setup) {
    py::dict device_of;  // serial number -> device; a later port with the same number wins
    for (py::handle port : global("list_serial_ports")(py::arg("filter_usb") = true)) {
        py::object serial_number = port.attr("serial_number");
        if (truthy(serial_number)) device_of[serial_number] = port.attr("device");
    }
    py::object follower = setup.attr("follower"), leader = setup.attr("leader");
    py::object robot_port = device_of.attr("get")(follower.attr("serial_number"));
    py::object teleop_port = device_of.attr("get")(leader.attr("serial_number"));
    bool changed = false;
    if (!robot_port.is_none() && !robot_port.equal(follower.attr("last_port"))) {
        follower.attr("last_port") = robot_port;
        changed = true;
    }
    if (!teleop_port.is_none() && !teleop_port.equal(leader.attr("last_port"))) {
        leader.attr("last_port") = teleop_port;
        changed = true;
    }
    if (changed) global("save_capture_setup")(setup);
    return py::make_tuple(robot_port, teleop_port);
}

// ----- leader detection by motion ----------------------------------------------------------

py::object open_bus(const py::object &port) {
    py::object bus_class = lerobot_compat::motors_bus_class(py::str(port.attr("motor_type")).cast<std::string>());
    py::object bus = bus_class(port.attr("device"), py::dict());
    bus.attr("_connect")(py::arg("handshake") = false);
    bus.attr("set_baudrate")(port.attr("baudrate"));
    return bus;
}

void close_bus(const py::object &bus) { bus.attr("port_handler").attr("closePort")(); }

// Raw register values by motor id; a motor whose read fails is left out.
py::dict read_positions(const py::object &bus, const py::list &ids, const py::object &address, const py::object &size) {
    py::dict positions;
    for (py::handle id : ids) {
        try {
            py::list reply(bus.attr("_read")(address, size, id));
            if (py::len(reply) == 3) positions[id] = reply[0];
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return positions;
}

// One arm's motion so far: the largest distance of each motor from where it started.
struct Arm {
    py::object port;
    py::list ids;
    py::object address, size;
    py::object bus;
    py::dict initial, largest;

    Arm(py::object port_, const py::object &registers) : port(std::move(port_)) {
        py::object motor_ids = port.attr("motor_ids");
        if (truthy(motor_ids)) ids = py::list(motor_ids);
        py::tuple location(registers);
        address = location[0];
        size = location[1];
    }

    void start() {
        initial = read_positions(bus, ids, address, size);
        for (py::handle id : ids) largest[id] = py::int_(0);
    }

    void sample() {
        py::dict current = read_positions(bus, ids, address, size);
        py::object abs = kernel::builtin("abs");
        for (py::handle id : ids) {
            if (!contains(initial, id) || !contains(current, id)) continue;
            py::object distance = abs(current[id] - initial[id]);
            if (distance > largest[id]) largest[id] = distance;
        }
    }

    py::object total() const { return kernel::builtin("sum")(largest.attr("values")(), py::int_(0)); }
};

py::tuple manual_role_picker(py::object port_a, py::object port_b) {
    say(py::str("\nWhich port is the [bold]LEADER[/bold] (the arm you move by hand)?"));
    say(format("  [1] {}", escaped(port_a.attr("device"))));
    say(format("  [2] {}", escaped(port_b.attr("device"))));
    py::list choices;
    choices.append("1");
    choices.append("2");
    py::object answer = global("Prompt").attr("ask")("Selection", py::arg("choices") = choices);
    if (answer.equal(py::str("1"))) return py::make_tuple(port_a, port_b);
    return py::make_tuple(port_b, port_a);
}

py::tuple detect_leader_by_motion(py::object port_a, py::object port_b, py::object duration, py::object threshold) {
    say(py::str("\n[bold cyan]Move the LEADER arm now[/bold cyan] (the arm you control by hand).\n"
                "Keep the other arm still."));
    if (!truthy(port_a.attr("motor_type")) || !truthy(port_b.attr("motor_type")))
        throw py::value_error("Both ports must have a known motor_type before motion detection");
    py::object registers = global("_PRESENT_POSITION_ADDR");
    Arm a(port_a, registers[port_a.attr("motor_type")]);
    Arm b(port_b, registers[port_b.attr("motor_type")]);

    LerobotLogLevel log_level;
    log_level.quiet();
    std::exception_ptr failure;
    try {
        a.bus = open_bus(a.port);
    } VELMORA_RETHROW_FORCED_UNWIND catch (...) {
        failure = std::current_exception();
        run_all(failure, {[&] { log_level.restore(); }});
        std::rethrow_exception(failure);
    }
    try {
        b.bus = open_bus(b.port);
    } VELMORA_RETHROW_FORCED_UNWIND catch (...) {
        failure = std::current_exception();
        run_all(failure, {[&] { close_bus(a.bus); }, [&] { log_level.restore(); }});
        std::rethrow_exception(failure);
    }

    py::object spinner;
    try {
        a.start();
        b.start();
        py::object monotonic = kernel::import_attr("time", "monotonic");
        py::object end = monotonic() + duration;
        spinner = start_spinner("[cyan]Detecting motion...", "detect");
        while (monotonic() < end) {
            kernel::import_attr("time", "sleep")(0.1);
            a.sample();
            b.sample();
        }
    } VELMORA_RETHROW_FORCED_UNWIND catch (...) {
        failure = std::current_exception();
    }
    run_all(failure, {[&] { if (spinner) stop_spinner(spinner); },
                      [&] { close_bus(a.bus); },
                      [&] { close_bus(b.bus); },
                      [&] { log_level.restore(); }});
    if (failure) std::rethrow_exception(failure);

    py::object total_a = a.total(), total_b = b.total();
    if (total_a > threshold && total_a > total_b) {
        say(format("[green]Detected leader:[/green] {}", escaped(port_a.attr("device"))));
        return py::make_tuple(port_a, port_b);
    }
    if (total_b > threshold && total_b > total_a) {
        say(format("[green]Detected leader:[/green] {}", escaped(port_b.attr("device"))));
        return py::make_tuple(port_b, port_a);
    }
    say(py::str("[yellow]Could not detect motion automatically.[/yellow]"));
    return global("_manual_role_picker")(port_a, port_b);
}

// ----- camera probe ------------------------------------------------------------------------

py::list detect_cameras(py::object max_index) {
    py::module_ cv2;
    try {
        cv2 = py::module_::import("cv2");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return py::list();
    }
    py::list cameras;
    py::object spinner = start_spinner("[cyan]Scanning for cameras...", "scan");
    std::exception_ptr failure;
    try {
        py::object to_int = kernel::builtin("int");
        for (py::handle index : kernel::builtin("range")(max_index)) {
            py::object capture = cv2.attr("VideoCapture")(index);
            try {
                if (truthy(capture.attr("isOpened")()) && truthy(py::tuple(capture.attr("read")())[0])) {
                    py::object width = to_int(capture.attr("get")(cv2.attr("CAP_PROP_FRAME_WIDTH")));
                    py::object height = to_int(capture.attr("get")(cv2.attr("CAP_PROP_FRAME_HEIGHT")));
                    py::object fps = to_int(capture.attr("get")(cv2.attr("CAP_PROP_FPS")));
                    if (fps.equal(py::int_(0))) fps = py::int_(30);  // not reported
                    if (fps < py::int_(10)) fps = py::int_(10);
                    cameras.append(py::make_tuple(index, width, height, fps));
                }
            } VELMORA_RETHROW_FORCED_UNWIND catch (...) {
                std::exception_ptr read_failure = std::current_exception();
                run_all(read_failure, {[&] { capture.attr("release")(); }});
                std::rethrow_exception(read_failure);
            }
            capture.attr("release")();
        }
    } VELMORA_RETHROW_FORCED_UNWIND catch (...) {
        failure = std::current_exception();
    }
    run_all(failure, {[&] { stop_spinner(spinner); }});
    if (failure) std::rethrow_exception(failure);
    return cameras;
}

// ----- docstrings --------------------------------------------------------------------------

constexpr const char *list_serial_ports_doc =
    "List available serial ports with metadata.\n"
    "\n"
    "Args:\n"
    "    filter_usb: Only include ports that are USB devices (have a vendor id).\n"
    "\n"
    "Returns:\n"
    "    List of PortInfo, in the order the operating system lists them.";

constexpr const char *scan_port_for_motors_doc =
    "Scan a serial port for connected motors.\n"
    "\n"
    "Args:\n"
    "    port: Device name of the serial port.\n"
    "    motor_type: Motor family to try (\"feetech\" or \"dynamixel\"); None tries every family.\n"
    "    timeout: Unused.\n"
    "\n"
    "Returns:\n"
    "    (scan result, motor type): the motor ids found at each baud rate and the family that\n"
    "    found them, or (None, None) when no family found motors.";

constexpr const char *find_robot_ports_doc =
    "Find serial ports with robot motors connected.\n"
    "\n"
    "Scans every candidate port at the same time, one thread per port.\n"
    "\n"
    "Args:\n"
    "    motor_type: Motor family to scan for; None tries every family.\n"
    "    verbose: Print progress and results.\n"
    "    limit: Stop after this many ports with motors (None or 0: no limit).\n"
    "    filter_known_vids: Prefer ports of known motor adapters.\n"
    "\n"
    "Returns:\n"
    "    List of PortInfo of the ports on which motors answered, in the order their scans finished.";

constexpr const char *save_port_config_doc =
    "Save port configuration for a robot ID.\n"
    "\n"
    "Returns:\n"
    "    Path of the ports configuration file.";

constexpr const char *load_port_config_doc =
    "Load saved port configuration for a robot ID.\n"
    "\n"
    "Returns:\n"
    "    The saved RobotPortConfig, or None.";

constexpr const char *list_saved_configs_doc =
    "List all saved port configurations.\n"
    "\n"
    "Returns:\n"
    "    Robot id to RobotPortConfig, in file order.";

constexpr const char *get_port_for_robot_doc =
    "Get the saved port for a robot ID.\n"
    "\n"
    "When the saved port is gone, looks for the adapter's USB serial number on the other\n"
    "ports and saves the port it is found on.\n"
    "\n"
    "Returns:\n"
    "    The device name of the robot's port, or None when it is not connected.";

constexpr const char *interactive_port_selection_doc =
    "Interactively help user select and save a port for their robot.\n"
    "\n"
    "Returns:\n"
    "    The saved RobotPortConfig, or None when nothing was saved.";

constexpr const char *resolve_setup_ports_doc =
    "Resolve current device paths from saved serial numbers.\n"
    "\n"
    "Updates last_port of the arms that moved and saves the setup when one did.\n"
    "\n"
    "Returns:\n"
    "    (robot_port, teleop_port): device names, None for an arm that is not connected.";

constexpr const char *detect_leader_by_motion_doc =
    "Detect which port is the leader by asking the user to move it.\n"
    "\n"
    "Opens both ports, reads motor positions, and detects which port sees the\n"
    "most movement over the duration.\n"
    "\n"
    "Returns (leader_port, follower_port).";

}  // namespace

void exec_ports(py::module_ m) {
    m.doc() =
        "Port discovery and configuration utilities for robot hardware.\n"
        "\n"
        "Provides auto-discovery of robot motor controllers and persistent port configuration.";

    // What the module imports; pyserial and Rich are required, LeRobot is imported by the scans.
    m.attr("json") = py::module_::import("json");
    m.attr("logging") = py::module_::import("logging");
    m.attr("ThreadPoolExecutor") = kernel::import_attr("concurrent.futures", "ThreadPoolExecutor");
    m.attr("as_completed") = kernel::import_attr("concurrent.futures", "as_completed");
    m.attr("dataclass") = kernel::import_attr("dataclasses", "dataclass");
    m.attr("asdict") = kernel::import_attr("dataclasses", "asdict");
    m.attr("Path") = kernel::import_attr("pathlib", "Path");
    m.attr("Console") = kernel::import_attr("rich.console", "Console");
    m.attr("Panel") = kernel::import_attr("rich.panel", "Panel");
    m.attr("Confirm") = kernel::import_attr("rich.prompt", "Confirm");
    m.attr("Prompt") = kernel::import_attr("rich.prompt", "Prompt");
    m.attr("Table") = kernel::import_attr("rich.table", "Table");
    py::module_::import("serial.tools.list_ports");
    m.attr("serial") = py::module_::import("serial");
    m.attr("ListPortInfo") = kernel::import_attr("serial.tools.list_ports_common", "ListPortInfo");
    m.attr("config") = py::module_::import("velmora.config");

    m.attr("console") = m.attr("Console")();

    py::dict adapters;
    adapters[py::int_(0x1A86)] = "CH340 (Feetech/Waveshare)";
    adapters[py::int_(0x0403)] = "FTDI (Dynamixel)";
    adapters[py::int_(0x10C4)] = "CP210x (Silicon Labs)";
    adapters[py::int_(0x067B)] = "Prolific PL2303";
    adapters[py::int_(0x1546)] = "U2D2 (Dynamixel)";
    m.attr("KNOWN_MOTOR_ADAPTERS") = adapters;
    py::list supported;
    supported.append("feetech");
    supported.append("dynamixel");
    m.attr("SUPPORTED_MOTOR_TYPES") = supported;
    py::dict present_position;
    present_position["feetech"] = py::make_tuple(56, 2);
    present_position["dynamixel"] = py::make_tuple(132, 4);
    m.attr("_PRESENT_POSITION_ADDR") = present_position;

    // Records.
    py::object str = kernel::builtin("str"), integer = kernel::builtin("int");
    py::object list_type = kernel::builtin("list"), dict_type = kernel::builtin("dict");
    py::object text_or_none = optional(str), int_or_none = optional(integer);
    auto field = [](const char *name, py::object type) { return py::make_tuple(name, type); };
    auto field_default = [](const char *name, py::object type, py::object value) {
        return py::make_tuple(name, type, value);
    };

    py::dict port_info_body;
    port_info_body["from_list_port_info"] = kernel::builtin("classmethod")(py::cpp_function(
        port_info_from_list_port_info, py::name("from_list_port_info"),
        py::doc("Create a PortInfo from a pyserial ListPortInfo."), py::arg("cls"), py::arg("port"),
        kernel::annotate(py::arg("port") = m.attr("ListPortInfo"))));
    m.attr("PortInfo") = kernel::dataclass(
        m, "PortInfo",
        py::make_tuple(field("device", str), field("description", str), field("manufacturer", text_or_none),
                       field("vid", int_or_none), field("pid", int_or_none), field("serial_number", text_or_none),
                       field_default("motor_ids", optional(list_type[integer]), py::none()),
                       field_default("baudrate", int_or_none, py::none()),
                       field_default("motor_type", text_or_none, py::none())),
        "Information about a discovered serial port.", port_info_body);

    m.attr("RobotPortConfig") = kernel::dataclass(
        m, "RobotPortConfig",
        py::make_tuple(field("port", str), field_default("serial_number", text_or_none, py::none()),
                       field_default("description", text_or_none, py::none()),
                       field_default("motor_count", int_or_none, py::none())),
        "Saved port configuration for a robot.");

    py::object role = kernel::dataclass(
        m, "PortRoleConfig",
        py::make_tuple(field("serial_number", str), field("last_port", str), field("motor_type", str),
                       field_default("motor_count", int_or_none, py::none())),
        "Saved port-to-role mapping, keyed by USB serial number.");
    m.attr("PortRoleConfig") = role;

    py::object empty_list = kernel::import_attr("dataclasses", "field")(py::arg("default_factory") = list_type);
    m.attr("CaptureSetup") = kernel::dataclass(
        m, "CaptureSetup",
        py::make_tuple(field("robot_type", str), field("teleop_type", str), field("leader", role),
                       field("follower", role),
                       field_default("cameras", optional(dict_type[py::make_tuple(str, dict_type)]), py::none()),
                       field_default("selected_cameras", list_type[str], empty_list)),
        "Full capture config saved after first run for zero-arg capture.");

    // Port discovery.
    auto t = kernel::type_names();
    py::object path = m.attr("Path"), ports = list_type[m.attr("PortInfo")], port_pair;
    port_pair = t.tuple[py::make_tuple(m.attr("PortInfo"), m.attr("PortInfo"))];
    using py::arg;
    m.def("get_config_dir", get_config_dir, "Get the velmora configuration directory.",
          kernel::annotate(arg("return") = path));
    m.def("get_ports_config_path", get_ports_config_path, "Get path to the ports configuration file.",
          kernel::annotate(arg("return") = path));
    m.def("list_serial_ports", list_serial_ports, list_serial_ports_doc, py::arg("filter_usb") = true,
          kernel::annotate(arg("filter_usb") = t.bool_, arg("return") = ports));
    m.def("scan_port_for_motors", scan_port_for_motors, scan_port_for_motors_doc, py::arg("port"),
          py::arg("motor_type") = py::none(), py::arg("timeout") = 1.0,
          kernel::annotate(arg("port") = str, arg("motor_type") = text_or_none, arg("timeout") = t.float_,
                           arg("return") = t.tuple[py::make_tuple(
                               optional(dict_type[py::make_tuple(integer, list_type[integer])]), text_or_none)]));
    m.def("_create_ports_table", create_ports_table, "Create a Rich table displaying port information.",
          py::arg("ports"), py::arg("title") = "USB Serial Ports",
          kernel::annotate(arg("ports") = ports, arg("title") = str, arg("return") = m.attr("Table")));
    m.def("find_robot_ports", find_robot_ports, find_robot_ports_doc, py::arg("motor_type") = py::none(),
          py::arg("verbose") = true, py::arg("limit") = py::none(), py::arg("filter_known_vids") = true,
          kernel::annotate(arg("motor_type") = text_or_none, arg("verbose") = t.bool_, arg("limit") = int_or_none,
                           arg("filter_known_vids") = t.bool_, arg("return") = ports));
    m.attr("_LerobotLoggingSuppressed") = make_suppressor_class(m);
    m.def("_suppress_lerobot_logging", [] { return global("_LerobotLoggingSuppressed")(); },
          "Temporarily suppress lerobot's noisy INFO logging.");

    // Saved robot ports.
    py::object saved = m.attr("RobotPortConfig"), setup = m.attr("CaptureSetup");
    m.def("save_port_config", save_port_config, save_port_config_doc, py::arg("robot_id"), py::arg("port_config"),
          kernel::annotate(arg("robot_id") = str, arg("port_config") = saved, arg("return") = path));
    m.def("load_port_config", load_port_config, load_port_config_doc, py::arg("robot_id"),
          kernel::annotate(arg("robot_id") = str, arg("return") = optional(saved)));
    m.def("list_saved_configs", list_saved_configs, list_saved_configs_doc,
          kernel::annotate(arg("return") = dict_type[py::make_tuple(str, saved)]));
    m.def("get_port_for_robot", get_port_for_robot, get_port_for_robot_doc, py::arg("robot_id"),
          kernel::annotate(arg("robot_id") = str, arg("return") = text_or_none));
    m.def("interactive_port_selection", interactive_port_selection, interactive_port_selection_doc,
          py::arg("robot_id"), py::arg("robot_type") = "follower", py::arg("motor_type") = py::none(),
          kernel::annotate(arg("robot_id") = str, arg("robot_type") = str, arg("motor_type") = text_or_none,
                           arg("return") = optional(saved)));
    m.def("show_saved_configs", show_saved_configs, "Display all saved port configurations.",
          kernel::annotate(arg("return") = t.None));

    // Capture setup file.
    m.def("get_setup_config_path", get_setup_config_path, "Get path to the capture setup configuration file.",
          kernel::annotate(arg("return") = path));
    m.def("save_capture_setup", save_capture_setup, "Save capture setup for zero-arg capture on subsequent runs.",
          py::arg("setup"), kernel::annotate(arg("setup") = setup, arg("return") = path));
    m.def("load_capture_setup", load_capture_setup, "Load saved capture setup, if any.",
          kernel::annotate(arg("return") = optional(setup)));
    m.def("resolve_setup_ports", resolve_setup_ports, resolve_setup_ports_doc, py::arg("setup"),
          kernel::annotate(arg("setup") = setup, arg("return") = t.tuple[py::make_tuple(text_or_none, text_or_none)]));

    // Leader detection and the camera probe.
    m.def("detect_leader_by_motion", detect_leader_by_motion, detect_leader_by_motion_doc, py::arg("port_a"),
          py::arg("port_b"), py::arg("duration") = 10.0, py::arg("threshold") = 30,
          kernel::annotate(arg("port_a") = m.attr("PortInfo"), arg("port_b") = m.attr("PortInfo"),
                           arg("duration") = t.float_, arg("threshold") = integer, arg("return") = port_pair));
    m.def("_manual_role_picker", manual_role_picker, "Fallback: let user manually pick which port is the leader.",
          py::arg("port_a"), py::arg("port_b"),
          kernel::annotate(arg("port_a") = m.attr("PortInfo"), arg("port_b") = m.attr("PortInfo"),
                           arg("return") = port_pair));
    m.def("detect_cameras", detect_cameras,
          "Probe OpenCV camera indices.\n\nReturns list of (index, width, height, fps) for each available camera.",
          py::arg("max_index"),
          kernel::annotate(arg("max_index") = integer,
                           arg("return") = list_type[t.tuple[py::make_tuple(integer, integer, integer, integer)]]));
}

}  // namespace velmora
