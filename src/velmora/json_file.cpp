#include "velmora/json_file.hpp"

#include "kernel/blocking.hpp"
#include "kernel/errors.hpp"
#include "kernel/python.hpp"

namespace velmora::json_file {

namespace k = kernel;
using namespace pybind11::literals;

py::object read(py::handle path) {
    py::object data;
    // A path someone made a pipe would wait for a writer.
    py::object file = k::blocking_call(k::builtin("open"), py::make_tuple(path));
    k::with(file, [&](py::object opened) { data = k::import_attr("json", "load")(opened); });
    return data;
}

namespace {

// A save killed before its rename leaves its temporary file behind (the name below). The next
// save of the same file removes those old enough that no save still running can own them.
constexpr double stale_temporary_age = 60.0;

void remove_stale_temporaries(const py::object &os, const py::object &target) {
    py::object re = py::module_::import("re");
    py::object prefix = re.attr("escape")(py::str(".{}.").format(target.attr("name")));
    py::object own = re.attr("compile")(py::str("{}[0-9a-f]{{32}}\\.tmp").format(prefix));
    py::object folder = target.attr("parent");
    auto rethrow_unless_os_error = [](py::error_already_set &e) {
        // Cleaning is a courtesy: it never fails the save.
        if (!e.matches(PyExc_OSError)) throw;
    };
    py::list names;
    try {
        names = os.attr("listdir")(folder);
    } catch (py::error_already_set &e) {
        rethrow_unless_os_error(e);
        return;
    }
    double now = k::import_attr("time", "time")().cast<double>();
    py::object is_regular = k::import_attr("stat", "S_ISREG");
    for (py::handle name : names) {
        if (own.attr("fullmatch")(name).is_none()) continue;
        try {
            py::object path = folder / name;
            py::object status = os.attr("lstat")(path);
            if (k::truthy(is_regular(status.attr("st_mode"))) &&
                now - status.attr("st_mtime").cast<double>() > stale_temporary_age)
                os.attr("unlink")(path);
        } catch (py::error_already_set &e) {
            rethrow_unless_os_error(e);
        }
    }
}

}  // namespace

void write(py::handle path, py::handle data) {
    py::module_ os = py::module_::import("os");
    py::object target = k::import_attr("pathlib", "Path")(path);
    remove_stale_temporaries(os, target);
    py::object hex = k::import_attr("uuid", "uuid4")().attr("hex");
    py::object temporary = target.attr("with_name")(py::str(".{}.{}.tmp").format(target.attr("name"), hex));
    py::object file = k::builtin("open")(temporary, "x");  // exit-safe: makes a new file, never opens a pipe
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
