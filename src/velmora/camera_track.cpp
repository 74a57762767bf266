// CameraVideoTrack: a video track on aiortc's VideoStreamTrack that sends the newest frame of one
// camera at the track's own pace.
#include "velmora/camera_track.hpp"

#include "kernel/blocking.hpp"
#include "kernel/coroutine.hpp"
#include "kernel/errors.hpp"
#include "kernel/pyclass.hpp"
#include "kernel/python.hpp"
#include "velmora/webrtc_streamer_state.hpp"

#include <optional>
#include <utility>

namespace velmora {

namespace {

using k::Coroutine;
using webrtc_streamer_module::globals;
using webrtc_streamer_module::log;

py::object black_frame() {
    py::object np = globals["np"];
    return np.attr("zeros")(py::make_tuple(480, 640, 3), "dtype"_a = np.attr("uint8"));
}

// Each side of an image that both video encoders take: libvpx (VP8) refuses more than 16383
// pixels, x264 (H.264) fewer than 2 and odd numbers. An encoder that fails to open stops its
// sender for the rest of the session.
constexpr long max_image_side = 16383, min_image_side = 2;

// One WARNING per track for all the images it could not send.
void warn_once(py::handle track, py::str text) {
    if (py::hasattr(track, "_bad_frame_reported")) return;
    track.attr("_bad_frame_reported") = true;
    log("warning", text);
}

// Height and width of an image given as height x width x 3; none for other shapes, which
// PyAV's conversion refuses on its own.
std::optional<std::pair<long, long>> image_size(py::handle image) {
    py::object shape = py::getattr(image, "shape", py::none());
    if (!py::isinstance<py::tuple>(shape) || py::len(shape) != 3) return std::nullopt;
    py::tuple sides = shape;
    if (!py::isinstance<py::int_>(sides[0]) || !py::isinstance<py::int_>(sides[1])) return std::nullopt;
    return std::pair{sides[0].cast<long>(), sides[1].cast<long>()};
}

Coroutine track_recv(py::object self) {
    py::tuple timing = co_await self.attr("next_timestamp")();
    // Once the program's exit work has begun, the track ends: its encoder would need a thread that
    // exit no longer gives (and nobody is left to watch).
    if (k::phase() >= k::Phase::exit_work) k::raise(k::import_attr("aiortc.mediastreams", "MediaStreamError")());
    py::object image = self.attr("latest_frame");
    if (image.is_none()) image = black_frame();
    if (auto size = image_size(image)) {
        auto [height, width] = *size;
        if (height < min_image_side || width < min_image_side || height > max_image_side || width > max_image_side) {
            warn_once(self, py::str("Camera {}: cannot send a {}x{} image (each side must be {} to {} pixels); "
                                    "sending black frames instead")
                                .format(self.attr("camera_name"), width, height, min_image_side, max_image_side));
            image = black_frame();
        } else if (height % 2 != 0 || width % 2 != 0) {
            // An odd side loses its last row or column: a view, not a copy.
            image = image[py::make_tuple(py::slice(0, height - height % 2, 1), py::slice(0, width - width % 2, 1))];
        }
    }
    py::object VideoFrame = globals["VideoFrame"];
    py::object frame;
    // The image's own memory when its rows allow, else a copy: a copy here holds the GIL for
    // about 70 us per 640x480 image, on the loop that also answers the browser.
    k::suppress_ordinary([&] { frame = VideoFrame.attr("from_numpy_buffer")(image, "format"_a = "rgb24"); });
    try {
        if (!frame) frame = VideoFrame.attr("from_ndarray")(image, "format"_a = "rgb24");
    } catch (py::error_already_set &e) {
        if (!k::ordinary(e)) throw;
        // One bad image must not end the track (aiortc stops a track whose recv raises).
        warn_once(self, py::str("Camera {}: cannot send an image that is not height x width x 3 bytes "
                                "({}); sending black frames instead")
                            .format(self.attr("camera_name"), e.value()));
        frame = VideoFrame.attr("from_ndarray")(black_frame(), "format"_a = "rgb24");
    }
    frame.attr("pts") = timing[0];
    frame.attr("time_base") = timing[1];
    co_return frame;
}

void init_track(const k::DefiningClass &cls, py::object self, py::object camera_name) {
    cls.super(self).attr("__init__")();
    self.attr("camera_name") = camera_name;
    self.attr("latest_frame") = py::none();
}

}  // namespace

py::object make_camera_track_class(py::module_ m) {
    k::ClassBuilder track(m, "CameraVideoTrack", py::make_tuple(m.attr("VideoStreamTrack")),
                          "Video track that streams the newest image of one camera.");
    k::DefiningClass cls = track.defining_class();
    auto t = k::type_names();
    track
        .def_init([cls](py::object self, py::object camera_name) { init_track(cls, self, camera_name); }, nullptr,
                  k::param("self"), k::param("camera_name", t.str) = "cam_")
        .def(
            "update_frame", [](py::object self, py::object frame) { self.attr("latest_frame") = frame; },
            "Update the frame to be sent.", k::param("self"), k::param("frame", m.attr("np").attr("ndarray")))
        .def("recv", track_recv, "Send the newest frame when the next one is due.", k::returns(m.attr("VideoFrame")));
    return track.build();
}

}  // namespace velmora
