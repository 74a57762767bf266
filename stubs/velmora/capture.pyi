# LeRobot ships no type information: its robots, teleoperators, processors and configurations
# appear here as Any.
from dataclasses import dataclass
from typing import Any

@dataclass
class TeleoperateConfig:
    teleop: Any
    robot: Any
    teleop_time_s: float | None = None
    use_webrtc: bool = True
    webrtc_server_url: str = ...
    repo_id: str = "teleoperation"
    selected_cameras: list[str] = ...

def filter_cameras(obs: dict[str, Any], selected_cameras: list[str]) -> dict[str, Any]: ...
def build_observation_for_logging(obs_transition: dict[str, Any]) -> dict[str, Any]: ...
def _stream_preview_frames(robot: Any, robot_observation_processor: Any, session: Any) -> None: ...
def _end_episode(
    robot: Any,
    teleop: Any,
    robot_observation_processor: Any,
    teleop_action_processor: Any,
    session: Any,
    selected_cameras: list[str],
    timestamp: float,
) -> None: ...
def _wait_for_command(session: Any, robot: Any, robot_observation_processor: Any, accept: set[str]) -> str: ...
def _capture_frame(
    robot: Any,
    teleop: Any,
    robot_observation_processor: Any,
    teleop_action_processor: Any,
    selected_cameras: list[str],
    timestamp: float,
) -> tuple[dict[str, Any], dict[str, Any], dict[str, Any]]: ...
def teleop_loop(
    teleop: Any,
    robot: Any,
    fps: int,
    teleop_action_processor: Any,
    robot_action_processor: Any,
    robot_observation_processor: Any,
    selected_cameras: list[str],
    duration: float | None = None,
    session: Any = None,
) -> str: ...
def run_session(
    robot: Any,
    teleop: Any,
    teleop_action_processor: Any,
    robot_action_processor: Any,
    robot_observation_processor: Any,
    camera_names: list[str],
    selected_cameras: list[str] | None,
    robot_cfg: Any | None = None,
    teleop_cfg: Any | None = None,
    duration: float | None = None,
    user_id: str | None = None,
) -> list[str] | None: ...
def teleoperate(cfg: TeleoperateConfig) -> None: ...
def _run_camera_selection(
    cfg: TeleoperateConfig, session: Any, robot: Any, robot_observation_processor: Any, camera_names: list[str]
) -> list[str] | None: ...
