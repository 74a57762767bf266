#include "velmora/json_file.hpp"

#include "kernel/errors.hpp"
#include "kernel/python.hpp"

namespace velmora::json_file {

namespace k = kernel;
using namespace pybind11::literals;

py::object read(py::handle path) {
    py::object data;
    k::with(k::builtin("open")(path), [&](py::object file) { data = k::import_attr("json", "load")(file); });
    return data;
}

void write(py::handle path, py::handle data) {
    py::module_ os = py::module_::import("os");
    py::object target = k::import_attr("pathlib", "Path")(path);
    py::object hex = k::import_attr("uuid", "uuid4")().attr("hex");
    py::object temporary = target.attr("with_name")(py::str(".{}.{}.tmp").format(target.attr("name"), hex));
    py::object file = k::builtin("open")(temporary, "x");
    k::on_failure(
        [&] {
            k::import_attr("json", "dump")(data, file, "indent"_a = 2);
            file.attr("flush")();
            os.attr("fsync")(file.attr("fileno")());
            file.attr("close")();
            if (k::truthy(target.attr("exists")())) k::import_attr("shutil", "copymode")(target, temporary);
            os.attr("replace")(temporary, target);
        },
        [&] { file.attr("close")(); }, [&] { temporary.attr("unlink")("missing_ok"_a = true); });
}

}  // namespace velmora::json_file
