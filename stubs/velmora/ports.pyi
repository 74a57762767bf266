from contextlib import AbstractContextManager
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Optional

from rich.table import Table
from typing_extensions import Self

KNOWN_MOTOR_ADAPTERS: dict[int, str]
SUPPORTED_MOTOR_TYPES: list[str]

@dataclass
class PortInfo:
    device: str
    description: str
    manufacturer: Optional[str]
    vid: Optional[int]
    pid: Optional[int]
    serial_number: Optional[str]
    motor_ids: Optional[list[int]] = None
    baudrate: Optional[int] = None
    motor_type: Optional[str] = None
    @classmethod
    def from_list_port_info(cls, port: Any) -> Self: ...  # port: pyserial's ListPortInfo

@dataclass
class RobotPortConfig:
    port: str
    serial_number: Optional[str] = None
    description: Optional[str] = None
    motor_count: Optional[int] = None

@dataclass
class PortRoleConfig:
    serial_number: str
    last_port: str
    motor_type: str
    motor_count: Optional[int] = None

@dataclass
class CaptureSetup:
    robot_type: str
    teleop_type: str
    leader: PortRoleConfig
    follower: PortRoleConfig
    cameras: Optional[dict[str, dict[str, Any]]] = None
    selected_cameras: list[str] = ...

def get_config_dir() -> Path: ...
def get_ports_config_path() -> Path: ...
def list_serial_ports(filter_usb: bool = True) -> list[PortInfo]: ...
def scan_port_for_motors(
    port: str, motor_type: Optional[str] = None, timeout: float = 1.0
) -> tuple[Optional[dict[int, list[int]]], Optional[str]]: ...
def _create_ports_table(ports: list[PortInfo], title: str = "USB Serial Ports") -> Table: ...
def find_robot_ports(
    motor_type: Optional[str] = None, verbose: bool = True, limit: Optional[int] = None, filter_known_vids: bool = True
) -> list[PortInfo]: ...
def _suppress_lerobot_logging() -> AbstractContextManager[None]: ...
def save_port_config(robot_id: str, port_config: RobotPortConfig) -> Path: ...
def load_port_config(robot_id: str) -> Optional[RobotPortConfig]: ...
def list_saved_configs() -> dict[str, RobotPortConfig]: ...
def get_port_for_robot(robot_id: str) -> Optional[str]: ...
def interactive_port_selection(
    robot_id: str, robot_type: str = "follower", motor_type: Optional[str] = None
) -> Optional[RobotPortConfig]: ...
def show_saved_configs() -> None: ...
def get_setup_config_path() -> Path: ...
def save_capture_setup(setup: CaptureSetup) -> Path: ...
def load_capture_setup() -> Optional[CaptureSetup]: ...
def resolve_setup_ports(setup: CaptureSetup) -> tuple[Optional[str], Optional[str]]: ...
def detect_leader_by_motion(
    port_a: PortInfo, port_b: PortInfo, duration: float = 10.0, threshold: int = 30
) -> tuple[PortInfo, PortInfo]: ...
def _manual_role_picker(port_a: PortInfo, port_b: PortInfo) -> tuple[PortInfo, PortInfo]: ...
def detect_cameras(max_index: int) -> list[tuple[int, int, int, int]]: ...
