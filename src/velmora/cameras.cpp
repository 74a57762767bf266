// velmora.cameras: the camera configuration map from the cameras that answer a probe.
#include "kernel/errors.hpp"
#include "kernel/globals.hpp"
#include "kernel/python.hpp"
#include "velmora/modules.hpp"

namespace velmora {

namespace {

k::Globals globals;  // velmora.cameras's

// The cameras that answer a probe. OpenCV warns about every index that has no camera behind it:
// its log is silenced while the probe runs.
py::list probe_cameras(py::object max_index) {
    // velmora.ports is imported only when cameras are looked for.
    py::object detect = k::import_attr("velmora.ports", "detect_cameras");
    // OpenCV's log controls: cv2.utils.logging in newer releases, cv2's own functions in older ones.
    py::object get_level, set_level, silent;
    bool found_controls = k::suppress_ordinary([&] {
                              py::object log = k::import_attr("cv2", "utils").attr("logging");
                              get_level = log.attr("getLogLevel");
                              set_level = log.attr("setLogLevel");
                              silent = log.attr("LOG_LEVEL_SILENT");
                          }) ||
                          k::suppress_ordinary([&] {
                              py::module_ cv2 = py::module_::import("cv2");
                              get_level = cv2.attr("getLogLevel");
                              set_level = cv2.attr("setLogLevel");
                              silent = py::int_(0);
                          });
    // No OpenCV, or one without its log controls: the probe runs as it is.
    if (!found_controls) return detect("max_index"_a = max_index);
    py::object level = get_level();
    set_level(silent);
    py::list found;
    k::finally([&] { found = detect("max_index"_a = max_index); }, [&] { set_level(level); });
    return found;
}

py::object detect_camera_configs(py::object max_index) {
    py::list found = probe_cameras(max_index);
    if (py::len(found) == 0) return py::none();

    bool single = py::len(found) == 1;
    py::dict configs;
    py::list described;
    size_t position = 0;
    for (py::handle camera : found) {
        py::tuple probe = py::reinterpret_borrow<py::object>(camera);
        py::object index = probe[0], width = probe[1], height = probe[2], fps = probe[3];
        py::str name = single ? py::str("front") : py::str("cam_" + std::to_string(position));
        ++position;
        configs[name] = py::dict("type"_a = "opencv", "index_or_path"_a = index, "width"_a = width, "height"_a = height,
                                 "fps"_a = fps);
        described.append(py::str("idx={} ({}x{})").format(index, width, height));
    }
    globals["console"].attr("print")(py::str("[green]Detected {} camera(s):[/green] {}")
                                         .format(py::len(found), py::str(", ").attr("join")(described)));
    return configs;
}

}  // namespace

void exec_cameras(py::module_ m) {
    globals.bind(m);
    m.doc() = "Camera detection and configuration utilities.";
    m.attr("Console") = k::import_from("rich.console", "Console");
    m.attr("console") = m.attr("Console")();
    auto t = k::type_names();
    m.def("detect_camera_configs", detect_camera_configs,
          "Probe for cameras and return config dicts, or None if none found.", k::param("max_index", t.int_) = 20,
          k::returns(py::object(t.dict[py::make_tuple(t.str, t.dict)]) | t.None));
}

}  // namespace velmora
