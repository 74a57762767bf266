// velmora.config: the backend's endpoints and credentials, read from the environment once, when
// the module is first imported. (The update check reads VELMORA_INDEX_URL itself, when it runs.)
#include "kernel/python.hpp"
#include "velmora/modules.hpp"

namespace velmora {

namespace {

// Deployment endpoints of the backend.
constexpr const char *default_http_server = "https://api.velmora.example";
constexpr const char *default_grpc_server = "grpc://flight.velmora.example:50051";
constexpr const char *default_frontend_url = "https://app.velmora.example";

}  // namespace

void exec_config(py::module_ m) {
    m.doc() =
        "Centralized configuration for Velmora SDK.\n"
        "\n"
        "All configuration values are defined here with their production defaults.\n"
        "These can be overridden by setting the corresponding environment variables.\n";
    py::module_ os = py::module_::import("os");
    py::object Path = k::import_from("pathlib", "Path");
    m.attr("os") = os;
    m.attr("Path") = Path;

    // A variable that is present wins, even when it holds the empty text.
    py::object environ = os.attr("environ");
    auto setting = [&](const char *name, py::object fallback) {
        m.attr(name) = environ.contains(name) ? py::object(environ[name]) : fallback;
    };
    setting("ORVANE_HTTP_SERVER", py::str(default_http_server));
    setting("ORVANE_GRPC_SERVER", py::str(default_grpc_server));
    setting("CORLAN_URL", py::str(default_frontend_url));
    setting("TURN_USERNAME", py::none());
    setting("TURN_CREDENTIAL", py::none());
    if (environ.contains("HF_HOME"))
        m.attr("HF_HOME") = environ["HF_HOME"];
    else
        m.attr("HF_HOME") = py::str(Path.attr("home")().attr("joinpath")(".cache", "huggingface"));
    setting("HF_LEROBOT_HOME", py::str(Path(m.attr("HF_HOME")).attr("joinpath")("lerobot")));
}

}  // namespace velmora
