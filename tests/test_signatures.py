"""Every public callable shows its real signature to help(), inspect, editors and typing."""

import ast
import importlib
import inspect
import pydoc
import types
import typing

import pytest


# Annotation objects written back the way the source spells them, the same on CPython 3.10 to
# 3.13 (whose reprs differ): names the module binds, `X | None` for a union made with |,
# Optional[X] for typing's, Annotated metadata by its type.
def render(annotation, namespace):
    if annotation is None or annotation is type(None):
        return "None"
    if annotation is typing.Any:
        return "Any"
    # (on 3.10 a parametrised builtin such as list[int] passes for a type too)
    if isinstance(annotation, type) and annotation.__module__ == "builtins" and typing.get_origin(annotation) is None:
        return annotation.__name__
    for name, value in namespace.items():
        if value is annotation and not name.startswith("_"):
            return name
    if isinstance(annotation, types.UnionType):
        return " | ".join(render(arg, namespace) for arg in typing.get_args(annotation))
    origin, args = typing.get_origin(annotation), typing.get_args(annotation)
    if origin is typing.Union:
        rest = [arg for arg in args if arg is not type(None)]
        if len(args) == 2 and len(rest) == 1:
            return f"Optional[{render(rest[0], namespace)}]"
        return "Union[" + ", ".join(render(arg, namespace) for arg in args) + "]"
    if origin is typing.Annotated:
        metadata = ", ".join(type(each).__name__ for each in annotation.__metadata__)
        return f"Annotated[{render(args[0], namespace)}, {metadata}]"
    if isinstance(annotation, list):
        return "[" + ", ".join(render(arg, namespace) for arg in annotation) + "]"
    if origin is not None:
        name = getattr(annotation, "_name", None) or render(origin, namespace)
        if not args:
            return name
        return f"{name}[" + ", ".join(render(arg, namespace) for arg in args) + "]"
    return annotation.__qualname__


def spelled(function, module):
    namespace = vars(module)
    signature = inspect.signature(function)
    parts, star = [], False
    for parameter in signature.parameters.values():
        text = parameter.name
        if parameter.kind is parameter.VAR_POSITIONAL:
            text, star = "*" + text, True
        elif parameter.kind is parameter.KEYWORD_ONLY and not star:
            parts.append("*")
            star = True
        if parameter.annotation is not parameter.empty:
            text += ": " + render(parameter.annotation, namespace)
        if parameter.default is not parameter.empty:
            text += (" = " if parameter.annotation is not parameter.empty else "=") + repr(parameter.default)
        parts.append(text)
    text = "(" + ", ".join(parts) + ")"
    if signature.return_annotation is not signature.empty:
        text += " -> " + render(signature.return_annotation, namespace)
    return text


# Every public function, method, constructor and annotated property of the eleven modules, with
# the private functions other parts of the package call by name; signatures as the source spells
# them (see `spelled`). Properties are given by their getter.
SIGNATURES = [
    ("velmora.grpc_client", "OrvaneGrpcClient.__init__", "(self, server_url='', user_id='default')"),
    ("velmora.grpc_client", "OrvaneGrpcClient.log_robot_data", "(self, observation, action, episode_end=False, fps=None, robot_type=None)"),
    ("velmora.grpc_client", "OrvaneGrpcClient._send_robot_data", "(self, observation, action, episode_end=False, fps=None, robot_type=None)"),
    ("velmora.grpc_client", "OrvaneGrpcClient.wait_pending", "(self, timeout=5.0)"),
    ("velmora.grpc_client", "OrvaneGrpcClient.shutdown", "(self)"),
    ("velmora.grpc_client", "OrvaneGrpcClient.end_episode", "(self, http_server_url: Optional[str] = None)"),
    ("velmora.grpc_client", "OrvaneGrpcClient.reset_episode", "(self, http_server_url: Optional[str] = None)"),
    ("velmora.grpc_client", "OrvaneGrpcClient._observation_to_arrow", "(self, observation, action, episode_end=False, fps=None, robot_type=None)"),
    ("velmora.grpc_client", "OrvaneGrpcClient.close", "(self)"),
    ("velmora.grpc_client", "OrvaneGrpcClient.__enter__", "(self)"),
    ("velmora.grpc_client", "OrvaneGrpcClient.__exit__", "(self, *args)"),
    ("velmora.auth", "SimpleCallbackHandler.handle", "(self)"),
    ("velmora.auth", "SimpleCallbackHandler.do_GET", "(self) -> None"),
    ("velmora.auth", "SimpleCallbackHandler.log_message", "(self, format: str, *args: Any) -> None"),
    ("velmora.auth", "authenticate_with_browser", "(frontend_url: str = 'http://localhost:8787', callback_port: int = 8765) -> str"),
    ("velmora.webrtc_streamer", "CameraVideoTrack.__init__", "(self, camera_name: str = 'cam_')"),
    ("velmora.webrtc_streamer", "CameraVideoTrack.update_frame", "(self, frame: ndarray)"),
    ("velmora.webrtc_streamer", "CameraVideoTrack.recv", "(self) -> VideoFrame"),
    ("velmora.webrtc_streamer", "WebRTCStreamer.__init__", "(self, signaling_url: str, on_command: Optional[Callable[[str], None]] = None, user_id: Optional[str] = None)"),
    ("velmora.webrtc_streamer", "WebRTCStreamer.create_peer_connection", "(self, camera_names: List[str])"),
    ("velmora.webrtc_streamer", "WebRTCStreamer.update_camera_frame", "(self, camera_name: str, frame: ndarray)"),
    ("velmora.webrtc_streamer", "WebRTCStreamer.connect", "(self, camera_names: List[str]) -> None"),
    ("velmora.webrtc_streamer", "WebRTCStreamer._poll_answer", "(self) -> Optional[Dict[str, str]]"),
    ("velmora.webrtc_streamer", "WebRTCStreamer._poll_ice_candidates", "(self) -> None"),
    ("velmora.webrtc_streamer", "WebRTCStreamer._send_candidates_from_sdp", "(self, sdp: str) -> None"),
    ("velmora.webrtc_streamer", "WebRTCStreamer.close", "(self) -> None"),
    ("velmora.webrtc_streamer", "WebRTCStreamer.is_connected", "(self) -> bool"),
    ("velmora.webrtc_streamer", "WebRTCStreamer.dataset_name", "(self) -> Optional[str]"),
    ("velmora.webrtc_streamer", "WebRTCStreamer.repo_id", "(self) -> Optional[str]"),
    ("velmora.webrtc_streamer", "WebRTCStreamer.selected_cameras", "(self) -> List[str]"),
    ("velmora.webrtc_streamer", "WebRTCStreamer.wait_for_command", "(self, timeout: Optional[float] = None) -> Optional[str]"),
    ("velmora.webrtc_streamer", "WebRTCStreamer.send_status", "(self, status: str, data: Optional[Dict] = None)"),
    ("velmora.session", "OrvaneSession.__init__", "(self, camera_names: list[str], repo_id: str = 'dataset', robot_type: str = 'unknown', fps: int = 30, server_url: str | None = None, user_id: str | None = None)"),
    ("velmora.session", "OrvaneSession._ensure_loop", "(self) -> None"),
    ("velmora.session", "OrvaneSession._run_async", "(self, coro: Any, timeout: float = 30.0) -> Any"),
    ("velmora.session", "OrvaneSession.connect", "(self, timeout: float = 15.0, blocking: bool = True)"),
    ("velmora.session", "OrvaneSession._connect_async", "(self, timeout: float = 15.0) -> bool"),
    ("velmora.session", "OrvaneSession.wait_for_command", "(self, timeout: float = 1.0, blocking: bool = True)"),
    ("velmora.session", "OrvaneSession._wait_for_command_async", "(self, timeout: float = 1.0) -> str | None"),
    ("velmora.session", "OrvaneSession.update_frame", "(self, camera_key: str, frame: ndarray) -> None"),
    ("velmora.session", "OrvaneSession.log_frame", "(self, observation: dict[str, Any], action: list[float], episode_end: bool = False) -> None"),
    ("velmora.session", "OrvaneSession.end_episode", "(self) -> bool"),
    ("velmora.session", "OrvaneSession.reset_episode", "(self) -> bool"),
    ("velmora.session", "OrvaneSession.send_status", "(self, status: str, data: dict[str, Any] | None = None) -> None"),
    ("velmora.session", "OrvaneSession.get_camera_selection", "(self) -> list[str]"),
    ("velmora.session", "OrvaneSession.close", "(self, export: bool = True, blocking: bool = True)"),
    ("velmora.session", "OrvaneSession._close_async", "(self, export: bool = True) -> None"),
    ("velmora.session", "OrvaneSession._cleanup_thread", "(self) -> None"),
    ("velmora.session", "OrvaneSession.user_id", "(self) -> str"),
    ("velmora.session", "OrvaneSession.is_connected", "(self) -> bool"),
    ("velmora.session", "OrvaneSession.dataset_name", "(self) -> str | None"),
    ("velmora.session", "OrvaneSession.repo_id", "(self) -> str | None"),
    ("velmora.session", "OrvaneSession.episode_index", "(self) -> int"),
    ("velmora.session", "OrvaneSession.episode_frame_count", "(self) -> int"),
    ("velmora.session", "OrvaneSession.total_frame_count", "(self) -> int"),
    ("velmora.ports", "PortInfo.from_list_port_info", "(cls, port: ListPortInfo)"),
    ("velmora.ports", "PortInfo.__init__", "(self, device: str, description: str, manufacturer: Optional[str], vid: Optional[int], pid: Optional[int], serial_number: Optional[str], motor_ids: Optional[list[int]] = None, baudrate: Optional[int] = None, motor_type: Optional[str] = None) -> None"),
    ("velmora.ports", "RobotPortConfig.__init__", "(self, port: str, serial_number: Optional[str] = None, description: Optional[str] = None, motor_count: Optional[int] = None) -> None"),
    ("velmora.ports", "PortRoleConfig.__init__", "(self, serial_number: str, last_port: str, motor_type: str, motor_count: Optional[int] = None) -> None"),
    ("velmora.ports", "CaptureSetup.__init__", "(self, robot_type: str, teleop_type: str, leader: PortRoleConfig, follower: PortRoleConfig, cameras: Optional[dict[str, dict]] = None, selected_cameras: list[str] = <factory>) -> None"),
    ("velmora.ports", "get_config_dir", "() -> Path"),
    ("velmora.ports", "get_ports_config_path", "() -> Path"),
    ("velmora.ports", "list_serial_ports", "(filter_usb: bool = True) -> list[PortInfo]"),
    ("velmora.ports", "scan_port_for_motors", "(port: str, motor_type: Optional[str] = None, timeout: float = 1.0) -> tuple[Optional[dict[int, list[int]]], Optional[str]]"),
    ("velmora.ports", "_create_ports_table", "(ports: list[PortInfo], title: str = 'USB Serial Ports') -> Table"),
    ("velmora.ports", "find_robot_ports", "(motor_type: Optional[str] = None, verbose: bool = True, limit: Optional[int] = None, filter_known_vids: bool = True) -> list[PortInfo]"),
    ("velmora.ports", "_suppress_lerobot_logging", "()"),
    ("velmora.ports", "save_port_config", "(robot_id: str, port_config: RobotPortConfig) -> Path"),
    ("velmora.ports", "load_port_config", "(robot_id: str) -> Optional[RobotPortConfig]"),
    ("velmora.ports", "list_saved_configs", "() -> dict[str, RobotPortConfig]"),
    ("velmora.ports", "get_port_for_robot", "(robot_id: str) -> Optional[str]"),
    ("velmora.ports", "interactive_port_selection", "(robot_id: str, robot_type: str = 'follower', motor_type: Optional[str] = None) -> Optional[RobotPortConfig]"),
    ("velmora.ports", "show_saved_configs", "() -> None"),
    ("velmora.ports", "get_setup_config_path", "() -> Path"),
    ("velmora.ports", "save_capture_setup", "(setup: CaptureSetup) -> Path"),
    ("velmora.ports", "load_capture_setup", "() -> Optional[CaptureSetup]"),
    ("velmora.ports", "resolve_setup_ports", "(setup: CaptureSetup) -> tuple[Optional[str], Optional[str]]"),
    ("velmora.ports", "detect_leader_by_motion", "(port_a: PortInfo, port_b: PortInfo, duration: float = 10.0, threshold: int = 30) -> tuple[PortInfo, PortInfo]"),
    ("velmora.ports", "_manual_role_picker", "(port_a: PortInfo, port_b: PortInfo) -> tuple[PortInfo, PortInfo]"),
    ("velmora.ports", "detect_cameras", "(max_index: int) -> list[tuple[int, int, int, int]]"),
    ("velmora.cameras", "detect_camera_configs", "(max_index: int = 20) -> dict[str, dict] | None"),
    ("velmora.robots", "infer_robot_type", "(ports: list[Any]) -> tuple[str, str] | None"),
    ("velmora.robots", "prompt_robot_type", "() -> tuple[str, str]"),
    ("velmora.capture", "filter_cameras", "(obs: dict, selected_cameras: list[str]) -> dict"),
    ("velmora.capture", "build_observation_for_logging", "(obs_transition: dict) -> dict"),
    ("velmora.capture", "_stream_preview_frames", "(robot: Robot, robot_observation_processor: RobotProcessorPipeline, session: Any) -> None"),
    ("velmora.capture", "_end_episode", "(robot: Robot, teleop: Teleoperator, robot_observation_processor: RobotProcessorPipeline, teleop_action_processor: RobotProcessorPipeline, session: Any, selected_cameras: list[str], timestamp: float) -> None"),
    ("velmora.capture", "_wait_for_command", "(session: Any, robot: Robot, robot_observation_processor: RobotProcessorPipeline, accept: set[str]) -> str"),
    ("velmora.capture", "_capture_frame", "(robot: Robot, teleop: Teleoperator, robot_observation_processor: RobotProcessorPipeline, teleop_action_processor: RobotProcessorPipeline, selected_cameras: list[str], timestamp: float) -> tuple[dict, RobotObservation, RobotAction]"),
    ("velmora.capture", "TeleoperateConfig.__init__", "(self, teleop: TeleoperatorConfig, robot: RobotConfig, teleop_time_s: Optional[float] = None, use_webrtc: bool = True, webrtc_server_url: str = {server_url}, repo_id: str = 'teleoperation', selected_cameras: list[str] = <factory>) -> None"),
    ("velmora.capture", "teleop_loop", "(teleop: Teleoperator, robot: Robot, fps: int, teleop_action_processor: DataProcessorPipeline[tuple[RobotAction, RobotObservation], RobotAction], robot_action_processor: DataProcessorPipeline[tuple[RobotAction, RobotObservation], RobotAction], robot_observation_processor: DataProcessorPipeline[RobotObservation, RobotObservation], selected_cameras: list[str], duration: float | None = None, session: Any = None) -> str"),
    ("velmora.capture", "run_session", "(robot: Robot, teleop: Teleoperator, teleop_action_processor: RobotProcessorPipeline, robot_action_processor: RobotProcessorPipeline, robot_observation_processor: RobotProcessorPipeline, camera_names: list[str], selected_cameras: list[str] | None, robot_cfg: RobotConfig | None = None, teleop_cfg: TeleoperatorConfig | None = None, duration: float | None = None, user_id: str | None = None) -> list[str] | None"),
    ("velmora.capture", "teleoperate", "(cfg: TeleoperateConfig) -> None"),
    ("velmora.capture", "_run_camera_selection", "(cfg: TeleoperateConfig, session: Any, robot: Robot, robot_observation_processor: RobotProcessorPipeline, camera_names: list[str]) -> list[str] | None"),
    ("velmora.serve_runtime", "run_hosted_serve", "(robot_cfg: Any, teleop_cfg: Any, selected_cameras: list[str] | None) -> None"),
    ("velmora.cli", "CaptureConfig.__init__", "(self, robot_type: str, robot_port: str, teleop_type: str, teleop_port: str, cameras: Optional[dict[str, dict]] = None, selected_cameras: list[str] = <factory>) -> None"),
    ("velmora.cli", "setup_logging", "(debug: bool = False) -> None"),
    ("velmora.cli", "check_for_updates", "() -> None"),
    ("velmora.cli", "main_callback", "(debug: Annotated[bool, OptionInfo] = False) -> None"),
    ("velmora.cli", "capture", "() -> None"),
    ("velmora.cli", "list_ports", "() -> None"),
    ("velmora.cli", "list_cameras", "() -> None"),
    ("velmora.cli", "configure", "(robot_id: Annotated[str, ArgumentInfo]) -> None"),
    ("velmora.cli", "show_config", "() -> None"),
    ("velmora.cli", "reset", "(cameras: Annotated[bool, OptionInfo] = False, ports: Annotated[bool, OptionInfo] = False) -> None"),
    ("velmora.cli", "serve", "() -> None"),
    ("velmora.cli", "_resolve_capture_config", "() -> CaptureConfig"),
    ("velmora.cli", "_build_robot_teleop_configs", "(config: CaptureConfig) -> tuple[Any, Any]"),
    ("velmora.cli", "main", "() -> None"),
]


def resolve(module_name, qualname):
    module = importlib.import_module(module_name)
    owner, _, attribute = qualname.rpartition(".")
    if not owner:
        return module, getattr(module, attribute)
    cls = getattr(module, owner)
    static = inspect.getattr_static(cls, attribute)
    if isinstance(static, property):
        return module, static.fget
    if isinstance(static, classmethod):
        return module, static.__func__
    return module, getattr(cls, attribute)


@pytest.mark.parametrize(("module_name", "qualname", "expected"), SIGNATURES, ids=[f"{m}:{q}" for m, q, _ in SIGNATURES])
def test_signature_names_and_module(module_name, qualname, expected):
    module, function = resolve(module_name, qualname)
    server_url = repr(importlib.import_module("velmora.config").ORVANE_HTTP_SERVER)
    assert spelled(function, module) == expected.format(server_url=server_url)
    assert function.__qualname__ == qualname
    assert function.__module__ == module_name
    assert function.__name__ == qualname.rpartition(".")[2]


ANNOTATED = [entry for entry in SIGNATURES if ":" in entry[2] or "->" in entry[2]]


def written_annotations(expected):
    """The annotations of a signature in the table, as written there, by parameter ("return" too)."""
    source = expected.format(server_url="''").replace("<factory>", "None")
    definition = ast.parse(f"def f{source}: pass").body[0]
    arguments = definition.args
    every = arguments.posonlyargs + arguments.args + [arguments.vararg] + arguments.kwonlyargs + [arguments.kwarg]
    written = {each.arg: ast.unparse(each.annotation) for each in every if each and each.annotation}
    if definition.returns:
        written["return"] = ast.unparse(definition.returns)
    return written


@pytest.mark.parametrize(("module_name", "qualname", "expected"), ANNOTATED,
                         ids=[f"{m}:{q}" for m, q, _ in ANNOTATED])
def test_type_hints_resolve_to_the_written_annotations(module_name, qualname, expected):
    module, function = resolve(module_name, qualname)
    hints = typing.get_type_hints(function, include_extras=True)
    assert {name: render(hint, vars(module)) for name, hint in hints.items()} == written_annotations(expected)
    parameters = inspect.signature(function).parameters
    assert [name for name in hints if name != "return"] == [
        name for name, each in parameters.items() if each.annotation is not each.empty
    ]


MODULES = ["velmora.config", "velmora.grpc_client", "velmora.auth", "velmora.webrtc_streamer", "velmora.session",
           "velmora.ports", "velmora.cameras", "velmora.robots", "velmora.capture", "velmora.serve_runtime",
           "velmora.cli"]


def public_callables(module_name):
    module = importlib.import_module(module_name)
    for name, value in vars(module).items():
        if name.startswith("_") or getattr(value, "__module__", None) != module_name:
            continue
        if isinstance(value, type):
            for attribute, member in vars(value).items():
                if attribute == "__init__" or not attribute.startswith("_"):
                    if callable(member) or isinstance(member, (classmethod, staticmethod, property)):
                        yield f"{name}.{attribute}", member
        elif callable(value):
            yield name, value


@pytest.mark.parametrize("module_name", MODULES)
def test_the_table_covers_every_public_callable(module_name):
    listed = {q for m, q, _ in SIGNATURES if m == module_name}
    for qualname, member in public_callables(module_name):
        if isinstance(member, property):
            # Plain attributes kept in C++ show as properties without annotations.
            if "return" not in getattr(member.fget, "__annotations__", {}):
                continue
        assert qualname in listed


def test_classes_show_their_constructor_signature():
    import velmora
    import velmora.webrtc_streamer

    assert str(inspect.signature(velmora.OrvaneGrpcClient)) == "(server_url='', user_id='default')"
    assert list(inspect.signature(velmora.OrvaneSession).parameters) == [
        "camera_names", "repo_id", "robot_type", "fps", "server_url", "user_id"]
    assert list(inspect.signature(velmora.WebRTCStreamer).parameters) == ["signaling_url", "on_command", "user_id"]
    assert str(inspect.signature(velmora.webrtc_streamer.CameraVideoTrack)) == "(camera_name: str = 'cam_')"


def test_methods_bind_like_python_functions():
    from velmora.grpc_client import OrvaneGrpcClient

    client = OrvaneGrpcClient("grpc://127.0.0.1:9", "someone")
    descriptor = vars(OrvaneGrpcClient)["end_episode"]
    assert inspect.ismethoddescriptor(descriptor) and inspect.isroutine(descriptor)
    bound = client.end_episode
    assert isinstance(bound, types.MethodType) and bound.__self__ is client and bound.__func__ is descriptor
    assert str(inspect.signature(bound)) == "(http_server_url: Optional[str] = None)"
    assert client.__enter__() is client and OrvaneGrpcClient.__enter__(client) is client
    assert client.__exit__(None, None, None) is None
    client.shutdown()
    with pytest.raises(TypeError):
        client.wait_pending(timeout=1.0, extra=True)


def test_property_getters_carry_name_and_return_type():
    from velmora.session import OrvaneSession

    getter = inspect.getattr_static(OrvaneSession, "dataset_name").fget
    assert typing.get_type_hints(getter) == {"return": str | None}
    assert inspect.getattr_static(OrvaneSession, "dataset_name").__doc__ == (
        "Dataset name provided by browser on session end.")


def test_help_shows_signatures_and_the_docstrings_as_written():
    from velmora.grpc_client import OrvaneGrpcClient
    from velmora.session import OrvaneSession

    text = pydoc.render_doc(OrvaneSession, renderer=pydoc.plaintext)
    assert "connect(self, timeout: float = 15.0, blocking: bool = True)" in text
    assert "end_episode(self) -> bool" in text
    assert "Connect WebRTC to the browser." in text
    assert OrvaneGrpcClient.wait_pending.__doc__ == "Wait for all pending async calls to complete."
    assert OrvaneSession.close.__doc__.startswith("Cleanup: optionally export dataset, close connections.\n\nArgs:\n")
