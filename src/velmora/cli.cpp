// velmora.cli: the `velmora` command. A Typer application whose callback sets up logging and
// looks for a newer release before every command; `capture` and `serve` first settle which
// arm is on which port (from the saved setup, or by discovery) and build LeRobot's configurations.
#include "kernel/errors.hpp"
#include "kernel/function.hpp"
#include "kernel/globals.hpp"
#include "kernel/python.hpp"
#include "velmora/bad_input.hpp"
#include "velmora/http_deadline.hpp"
#include "velmora/lerobot_compat.hpp"
#include "velmora/markup.hpp"
#include "velmora/modules.hpp"

#include <string>

namespace velmora {

namespace {

// Builds the Python module velmora.cli at import time. exec_cli stores imported helpers and the
// Typer app as module attributes, then registers the C++ functions as commands and helpers. The
// functions reach one another and those helpers by name through globals, so exec_cli must set
// every attribute before any command runs, and a module-level replacement of a name changes what
// callers use. capture and serve share one path: resolved_devices resolves a CaptureConfig, checks
// both ports, builds LeRobot's robot and teleoperator configurations, and passes them on. reset,
// configure and show_config work on the saved setup through velmora.ports.
k::Globals globals;  // velmora.cli's

// The console is looked up on every call, so say only works after exec_cli has stored "console".
void say(py::handle text) { globals["console"].attr("print")(text); }

// Rich markup for the panel body that check_for_updates prints when the index reports a different
// version.
constexpr const char *update_command = "[bold yellow]uv pip install -U velmora[/bold yellow]";
// "✨ Update available! ✨", the sparkles spelt as UTF-8 bytes so that every compiler reads them alike.
constexpr const char *update_title = "\xE2\x9C\xA8 Update available! \xE2\x9C\xA8";

// ----- logging and the update check --------------------------------------------------------

void setup_logging(py::object debug) {
    py::object logging = globals["logging"];
    // Any truthy value turns on debug mode. That selects DEBUG level and adds the logger name to
    // each line; otherwise the level is INFO and lerobot's own logger is raised to WARNING so its
    // info messages stay hidden.
    bool verbose = truthy(debug);
    logging.attr("basicConfig")(
        "level"_a = logging.attr(verbose ? "DEBUG" : "INFO"),
        "format"_a = verbose ? "%(levelname)s [%(name)s]: %(message)s" : "%(levelname)s: %(message)s");
    if (!verbose) logging.attr("getLogger")("lerobot").attr("setLevel")(logging.attr("WARNING"));
}

// The package's JSON document on the package index: on the host of the VELMORA_INDEX_URL
// setting, else on the host of the public index that the pip beside this package uses by
// default. Raises when neither is there.
py::str index_document_url() {
    // An unset or empty VELMORA_INDEX_URL falls back to pip's PyPI address.
    py::object address = k::import_attr("os", "environ").attr("get")("VELMORA_INDEX_URL");
    if (!truthy(address)) address = k::import_attr("pip._internal.models.index", "PyPI").attr("url");
    py::object parts = k::import_attr("urllib.parse", "urlsplit")(address);
    // A bare host such as "pypi.org" splits into an empty scheme and an empty host, so it is
    // rejected here rather than producing a broken URL.
    if (!truthy(parts.attr("scheme")) || !truthy(parts.attr("netloc")))
        k::raise(PyExc_ValueError, "the package index address has no scheme or host");
    return py::str("{}://{}/pypi/velmora/json").format(parts.attr("scheme"), parts.attr("netloc"));
}

void check_for_updates() {
    py::module_ requests = py::module_::import("requests");
    k::suppress_ordinary([&] {
        py::object installed = globals["pkg_version"]("velmora");
        // 3 s in all, however slowly the index answers: the command waits for the check.
        py::object response = request_within(requests, "GET", index_document_url(), 3.0, py::dict("timeout"_a = 3));
        // An HTTP error status raises here, so no version is read and no panel is shown.
        response.attr("raise_for_status")();
        py::object published = response.attr("json")()[py::str("info")][py::str("version")];
        // This is a plain inequality test, not an ordering. Installed "0.4.0" against published
        // "0.3.9" is unequal, so the panel still appears.
        if (published.not_equal(installed))
            globals["console"].attr("print")(
                globals["Panel"](update_command, "title"_a = update_title, "border_style"_a = "yellow"),
                "justify"_a = "center");
    });
}

// Typer runs this callback before every subcommand. Both calls go by name through the module
// globals.
void main_callback(py::object debug) {
    globals["setup_logging"]("debug"_a = debug);
    globals["check_for_updates"]();
}

// ----- capture configuration ---------------------------------------------------------------

// One arm of a new capture setup, from the port discovery found it on.
py::object port_role(py::handle port) {
    py::module_ ports = py::module_::import("velmora.ports");
    py::object serial_number = port.attr("serial_number"), motor_type = port.attr("motor_type");
    py::object motor_ids = port.attr("motor_ids");
    return ports.attr("PortRoleConfig")(
        "serial_number"_a = truthy(serial_number) ? serial_number : py::str(""), "last_port"_a = port.attr("device"),
        "motor_type"_a = truthy(motor_type) ? motor_type : py::str(""),
        "motor_count"_a = truthy(motor_ids) ? py::object(py::int_(py::len(motor_ids))) : py::object(py::none()));
}

// Returns the saved setup when both of its arms are found on distinct devices. Otherwise it runs
// full discovery, saves the new setup (replacing any old one), and returns that instead.
py::object resolve_capture_config() {
    py::object capture_config = globals["CaptureConfig"];
    py::module_ ports = py::module_::import("velmora.ports");
    py::object setup = bad_input::load_capture_setup();
    if (!setup.is_none()) {
        py::tuple found = ports.attr("resolve_setup_ports")(setup);
        py::object robot_port = found[0], teleop_port = found[1];
        // Two saved arms with one serial number resolve to one device: that is no setup to use.
        if (truthy(robot_port) && truthy(teleop_port) && robot_port.not_equal(teleop_port)) {
            say(py::str("[green]Using saved setup:[/green] robot={}, teleop={}")
                    .format(escaped(robot_port), escaped(teleop_port)));
            py::object cameras = setup.attr("cameras");
            // Cameras are detected only when the saved setup has none. The file is rewritten only
            // if detection found some, so a camera-less machine detects again on every run.
            if (!truthy(cameras)) {
                cameras = k::import_from("velmora.cameras", "detect_camera_configs")();
                setup.attr("cameras") = cameras;
                if (truthy(cameras)) ports.attr("save_capture_setup")(setup);
            }
            return capture_config("robot_type"_a = setup.attr("robot_type"), "robot_port"_a = robot_port,
                                  "teleop_type"_a = setup.attr("teleop_type"), "teleop_port"_a = teleop_port,
                                  "cameras"_a = setup.attr("cameras"),
                                  "selected_cameras"_a = setup.attr("selected_cameras"));
        }
        // Reached when either saved port is missing or both resolve to the same device.
        say(py::str("[yellow]Saved devices not connected, rescanning...[/yellow]"));
    }

    py::list found = ports.attr("find_robot_ports")("verbose"_a = true);
    // Exactly two motor ports are required. Finding three prints "Found 3 motor port(s)..." and
    // exits with code 2.
    if (py::len(found) != 2) {
        say(py::str("[red]Found {} motor port(s), need exactly 2 (robot + teleop).[/red]").format(py::len(found)));
        k::raise(globals["typer"].attr("Exit")("code"_a = 2));
    }
    py::object types = k::import_from("velmora.robots", "infer_robot_type")(found);
    // When inference returns None, the user is asked instead. Either way, index 0 is the robot
    // type and index 1 the teleoperator type.
    if (types.is_none()) types = k::import_from("velmora.robots", "prompt_robot_type")();
    py::object robot_type = types[py::int_(0)], teleop_type = types[py::int_(1)];
    // The pair comes back as (leader, follower). The follower becomes the robot port and the
    // leader the teleop port, both in the saved roles and in the returned configuration.
    py::tuple roles = ports.attr("detect_leader_by_motion")(found[0], found[1]);
    py::object leader = roles[0], follower = roles[1];
    py::object cameras = k::import_from("velmora.cameras", "detect_camera_configs")();
    ports.attr("save_capture_setup")(ports.attr("CaptureSetup")(
        "robot_type"_a = robot_type, "teleop_type"_a = teleop_type, "leader"_a = port_role(leader),
        "follower"_a = port_role(follower), "cameras"_a = cameras));
    say(py::str("[green]Setup saved![/green] Next time just run: [cyan]velmora capture[/cyan]"));
    // A fresh setup starts with no selected cameras.
    return capture_config("robot_type"_a = robot_type, "robot_port"_a = follower.attr("device"),
                          "teleop_type"_a = teleop_type, "teleop_port"_a = leader.attr("device"), "cameras"_a = cameras,
                          "selected_cameras"_a = py::list());
}

// Turns a CaptureConfig into a (robot configuration, teleoperator configuration) tuple. The device
// modules are imported before the classes are chosen so that the type strings can be looked up.
py::tuple build_robot_teleop_configs(py::object config) {
    namespace compat = lerobot_compat;
    py::object robot_config = k::import_from("lerobot.robots", "RobotConfig");
    // Importing a device module is what registers its configuration types.
    compat::first_module({"lerobot.robots.koch_follower"});
    compat::first_module({"lerobot.robots.so100_follower", "lerobot.robots.so_follower"});
    compat::first_module({"lerobot.robots.so101_follower", "lerobot.robots.so_follower"});
    py::object teleoperator_config = k::import_from("lerobot.teleoperators", "TeleoperatorConfig");
    compat::first_module({"lerobot.teleoperators.koch_leader"});
    compat::first_module({"lerobot.teleoperators.so100_leader", "lerobot.teleoperators.so_leader"});
    compat::first_module({"lerobot.teleoperators.so101_leader", "lerobot.teleoperators.so_leader"});
    py::object opencv_camera_config =
        k::import_from("lerobot.cameras.opencv.configuration_opencv", "OpenCVCameraConfig");

    // config.cameras maps a name to a dict with index_or_path, width, height and fps. Each entry
    // becomes an OpenCVCameraConfig under the same name; None or empty gives an empty dict.
    py::dict cameras;
    py::object entries = config.attr("cameras");
    if (truthy(entries)) {
        for (py::handle item : entries.attr("items")()) {
            py::object name = item[py::int_(0)], entry = item[py::int_(1)];
            cameras[name] = opencv_camera_config(
                "index_or_path"_a = entry[py::str("index_or_path")], "width"_a = entry[py::str("width")],
                "height"_a = entry[py::str("height")], "fps"_a = entry[py::str("fps")]);
        }
    }
    // Only the robot configuration receives the cameras; the teleoperator gets just its port.
    py::object robot_class = bad_input::choice_class(robot_config, config.attr("robot_type"), "robot");
    py::object teleop_class = bad_input::choice_class(teleoperator_config, config.attr("teleop_type"), "teleoperator");
    return py::make_tuple(robot_class("port"_a = config.attr("robot_port"), "cameras"_a = cameras),
                          teleop_class("port"_a = config.attr("teleop_port")));
}

// ----- commands ----------------------------------------------------------------------------

// The resolved configuration as (robot configuration, teleoperator configuration, selected cameras).
py::tuple resolved_devices() {
    // Both helpers are called by their module names. Ports are checked before any LeRobot
    // configuration is built, so a missing port stops the command early.
    py::object config = globals["_resolve_capture_config"]();
    bad_input::check_ports_present(config.attr("robot_port"), config.attr("teleop_port"));
    py::tuple configs = globals["_build_robot_teleop_configs"](config);
    return py::make_tuple(configs[0], configs[1], config.attr("selected_cameras"));
}

void capture() {
    py::tuple devices = resolved_devices();
    py::object teleoperate_config = k::import_from("velmora.capture", "TeleoperateConfig");
    py::object teleoperate = k::import_from("velmora.capture", "teleoperate");
    // The tuple order is robot, teleoperator, selected cameras, which is why index 1 goes to
    // teleop and index 0 to robot.
    teleoperate(teleoperate_config("teleop"_a = devices[1], "robot"_a = devices[0], "selected_cameras"_a = devices[2]));
}

void list_ports() { py::module_::import("velmora.ports").attr("find_robot_ports")("verbose"_a = true); }

void list_cameras() { k::import_from("velmora.cameras", "detect_camera_configs")(); }

void configure(py::object robot_id) {
    bad_input::check_saved_ports(false);  // before the scan and the questions
    py::module_::import("velmora.ports").attr("interactive_port_selection")("robot_id"_a = robot_id);
}

void show_config() {
    bad_input::check_saved_ports(true);
    py::module_::import("velmora.ports").attr("show_saved_configs")();
}

// With no flags, or with --ports alone or with --cameras, the whole setup file is deleted, since
// cameras live in the same file. Only --cameras on its own keeps the ports.
void reset(py::object cameras, py::object ports) {
    py::object get_setup_config_path = k::import_from("velmora.ports", "get_setup_config_path");
    py::object save_capture_setup = k::import_from("velmora.ports", "save_capture_setup");
    py::object path = get_setup_config_path();
    if (!truthy(path.attr("exists")())) {
        say(py::str("[yellow]No saved configuration found.[/yellow]"));
        return;
    }
    bool everything = !truthy(cameras) && !truthy(ports);
    if (everything || truthy(ports)) {
        path.attr("unlink")();
        say(py::str("[green]Configuration reset.[/green] Hardware will be re-detected on next capture."));
        return;
    }
    // Covers a file that exists but loads as nothing.
    py::object setup = bad_input::load_capture_setup();
    if (setup.is_none()) {
        say(py::str("[yellow]No saved configuration found.[/yellow]"));
        return;
    }
    // Clearing cameras and the selection makes the next capture detect cameras again, because
    // resolve_capture_config does that when cameras is empty.
    setup.attr("cameras") = py::none();
    setup.attr("selected_cameras") = py::list();
    save_capture_setup(setup);
    say(py::str("[green]Camera configuration reset.[/green] Cameras will be re-detected on next capture."));
}

void serve() {
    // serve resolves devices exactly as capture does; only the consumer of the tuple differs.
    py::tuple devices = resolved_devices();
    k::import_from("velmora.serve_runtime", "run_hosted_serve")("robot_cfg"_a = devices[0], "teleop_cfg"_a = devices[1],
                                                                "selected_cameras"_a = devices[2]);
}

// prog_name fixes the name shown in usage and help, however the entry point was launched.
void run_main() { globals["app"]("prog_name"_a = "velmora"); }

// ----- docstrings --------------------------------------------------------------------------

constexpr const char *capture_doc =
    "Capture robot teleoperation data.\n"
    "\n"
    "Example:\n"
    "    uv run velmora capture";

constexpr const char *configure_doc =
    "Configure and save port for a robot ID.\n"
    "\n"
    "Interactively discovers available ports, scans for motors, and saves\n"
    "the configuration so you don't need to specify --robot.port every time.";

constexpr const char *reset_doc =
    "Reset saved configuration (setup.json).\n"
    "\n"
    "With no flags, resets everything. Use --cameras or --ports to reset\n"
    "only specific parts.\n"
    "\n"
    "Examples:\n"
    "    velmora reset            # reset everything\n"
    "    velmora reset --cameras  # re-detect cameras on next capture\n"
    "    velmora reset --ports    # re-detect robot ports on next capture";

constexpr const char *serve_doc =
    "Start always-on serve mode using hosted Velmora backend.\n"
    "\n"
    "Uses ORVANE_HTTP_SERVER for WebRTC signaling/session APIs and\n"
    "ORVANE_GRPC_SERVER for Arrow Flight logging.\n"
    "\n"
    "Example:\n"
    "    velmora serve";

// Defines four required str fields. cameras is Optional[dict[str, dict]] with default None.
// selected_cameras uses default_factory so each instance gets its own list. It reads m.field, so
// exec_cli must set that attribute first.
py::object make_capture_config(py::module_ m) {
    py::object str = k::builtin("str"), dict = k::builtin("dict"), list = k::builtin("list");
    py::list fields = k::list(
        py::make_tuple("robot_type", str), py::make_tuple("robot_port", str), py::make_tuple("teleop_type", str),
        py::make_tuple("teleop_port", str),
        py::make_tuple("cameras", k::import_from("typing", "Optional")[dict[py::make_tuple(str, dict)]], py::none()),
        py::make_tuple("selected_cameras", list[str], m.attr("field")("default_factory"_a = list)));
    return k::dataclass(m, "CaptureConfig", fields, "Structured result from auto-detection / saved setup resolution.");
}

}  // namespace

// Order matters here. Globals are bound first, and the imported helpers, app, console and
// CaptureConfig are set before any function that reads them is registered.
void exec_cli(py::module_ m) {
    globals.bind(m);
    m.doc() = "Velmora CLI - Command-line interface for robot teleoperation and data collection.";
    m.attr("logging") = py::module_::import("logging");
    m.attr("dataclass") = k::import_from("dataclasses", "dataclass");
    m.attr("field") = k::import_from("dataclasses", "field");
    m.attr("pkg_version") = k::import_from("importlib.metadata", "version");
    py::module_ typer = py::module_::import("typer");
    m.attr("typer") = typer;
    m.attr("Console") = k::import_from("rich.console", "Console");
    m.attr("Panel") = k::import_from("rich.panel", "Panel");

    py::object app =
        typer.attr("Typer")("name"_a = "velmora", "help"_a = "Velmora CLI - Robot teleoperation and data collection",
                            "add_completion"_a = false);
    m.attr("app") = app;
    // A single console instance is shared by every message the module prints.
    m.attr("console") = m.attr("Console")();
    m.attr("CaptureConfig") = make_capture_config(m);

    auto t = k::type_names();
    // debug defaults to False, so setup_logging can be called with no arguments.
    m.def("setup_logging", setup_logging, k::param("debug", t.bool_) = false,
          "Configure logging with appropriate level.", k::returns(t.None));
    m.def("check_for_updates", check_for_updates, "Check PyPI for a newer version and notify the user.",
          k::returns(t.None));

    // Typer reads a command's options and arguments from its signature (typer.Option and
    // typer.Argument in Annotated) and its help from the docstring; it gets the signed function.
    py::object annotated = k::import_from("typing", "Annotated");
    // Produces a parameter typed Annotated[bool, typer.Option("--name")] with default False.
    // hidden keeps an option such as --debug out of the help text.
    auto flag = [&](const char *name, const char *help, bool hidden = false) {
        py::object option = typer.attr("Option")("--" + std::string(name), "help"_a = help, "hidden"_a = hidden);
        return k::param(name, annotated[py::make_tuple(t.bool_, option)]) = false;
    };
    // Each body gets its name, docstring, extra parameters and a None return annotation in a
    // single construction.
    auto signed_function = [&](const char *name, const char *doc, auto function, auto... params) {
        py::cpp_function body(function, py::name(name), py::doc(doc), params..., k::returns(t.None));
        return k::sign(body, m.attr("__name__"), py::str(name));
    };
    auto command = [&](const char *name, const char *doc, auto function, auto... params) {
        // The decorated function is also stored under the same module name, so it stays reachable
        // by name.
        m.attr(name) = app.attr("command")()(signed_function(name, doc, function, params...));
    };

    m.attr("main_callback") = app.attr("callback")()(
        signed_function("main_callback", "Velmora CLI - Robot teleoperation and data collection.", main_callback,
                        flag("debug", "Enable debug logging", true)));

    command("capture", capture_doc, capture);
    command("list_ports", "List available serial ports and scan for connected motors.", list_ports);
    command("list_cameras", "List available cameras.", list_cameras);
    // robot_id is a positional argument of configure, not an option.
    py::object robot_id_argument = typer.attr("Argument")("help"_a = "Robot ID (e.g., 'my_follower')");
    command("configure", configure_doc, configure,
            k::param("robot_id", annotated[py::make_tuple(t.str, robot_id_argument)]));
    command("show_config", "Show saved port configurations.", show_config);
    command("reset", reset_doc, reset, flag("cameras", "Reset camera configuration"),
            flag("ports", "Reset port/robot configuration"));
    command("serve", serve_doc, serve);

    // The leading underscore keeps these off the command list. resolved_devices calls them by
    // exactly these names, so renaming either side breaks capture and serve.
    m.def("_resolve_capture_config", resolve_capture_config,
          "Resolve capture config from saved setup or hardware discovery.", k::returns(m.attr("CaptureConfig")));
    m.def("_build_robot_teleop_configs", build_robot_teleop_configs, k::param("config", m.attr("CaptureConfig")),
          "Build lerobot config objects from the resolved capture config.",
          k::returns(t.tuple[py::make_tuple(t.Any, t.Any)]));
    m.def("main", run_main, "Entry point for the CLI.", k::returns(t.None));
}

}  // namespace velmora
