// velmora.cameras: the camera configuration map from the cameras that answer a probe.
#include "kernel/python.hpp"
#include "velmora/modules.hpp"

namespace velmora {

namespace {

namespace kernel = velmora::kernel;

py::object detect_camera_configs(py::object max_index) {
    // velmora.ports is imported only when cameras are looked for.
    py::list found = kernel::import_attr("velmora.ports", "detect_cameras")(py::arg("max_index") = max_index);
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
        py::dict entry;
        entry["type"] = "opencv";
        entry["index_or_path"] = index;
        entry["width"] = width;
        entry["height"] = height;
        entry["fps"] = fps;
        configs[name] = entry;
        described.append(py::str("idx={} ({}x{})").attr("format")(index, width, height));
    }
    py::str line = py::str("[green]Detected {} camera(s):[/green] {}")
                       .attr("format")(py::len(found), py::str(", ").attr("join")(described));
    kernel::import_attr("velmora.cameras", "console").attr("print")(line);
    return configs;
}

}  // namespace

void exec_cameras(py::module_ m) {
    m.doc() = "Camera detection and configuration utilities.";
    m.attr("Console") = kernel::import_attr("rich.console", "Console");
    m.attr("console") = m.attr("Console")();
    auto t = kernel::type_names();
    m.def("detect_camera_configs", detect_camera_configs,
          "Probe for cameras and return config dicts, or None if none found.", py::arg("max_index") = 20,
          kernel::annotate(py::arg("max_index") = t.int_,
                           py::arg("return") = py::object(t.dict[py::make_tuple(t.str, t.dict)]) | t.None));
}

}  // namespace velmora
