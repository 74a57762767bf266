"""A program written against the SDK, type-checked with mypy --strict against the installed stubs.

Never run: it would need a backend, a browser and a Flight server.
"""

import asyncio

import numpy as np

import velmora
from velmora.cameras import detect_camera_configs
from velmora.ports import PortInfo, find_robot_ports, load_capture_setup
from velmora.robots import infer_robot_type


def record_blocking(camera_key: str) -> int:
    session = velmora.OrvaneSession(camera_names=[camera_key], repo_id="demo", fps=30, user_id="someone")
    connected: bool = session.connect(timeout=30.0)
    if not connected:
        session.close(export=False)
        return 0
    command: str | None = session.wait_for_command(timeout=5.0)
    frame = np.zeros((480, 640, 3), dtype=np.uint8)
    while command != "end":
        session.update_frame(camera_key, frame)
        session.log_frame({"state": np.zeros(6, dtype=np.float32)}, [0.0] * 6)
        if command == "end_episode":
            session.log_frame({"state": np.zeros(6, dtype=np.float32)}, [0.0] * 6, episode_end=True)
            ended: bool = session.end_episode()
            session.send_status("episode_ended" if ended else "error", {"episode": session.episode_index})
        command = session.wait_for_command()
    frames = session.total_frame_count
    session.close(export=True)
    return frames


async def record_async(camera_key: str) -> list[str]:
    session = velmora.OrvaneSession(camera_names=[camera_key], user_id="someone")
    connected: bool = await session.connect(blocking=False)
    command: str | None = await session.wait_for_command(timeout=2.0, blocking=False) if connected else None
    selection = session.get_camera_selection() if command == "select_cameras" else []
    name: str | None = session.dataset_name
    await session.close(export=name is not None, blocking=False)
    return selection


def record_without_session() -> bool:
    with velmora.OrvaneGrpcClient(server_url="grpc://localhost:50051", user_id="someone") as client:
        client.repo_id = "demo"
        client.log_robot_data({"state": np.zeros(6)}, [0.1, 0.2], episode_end=True, fps=30.0, robot_type="so101")
        client.wait_pending(timeout=10.0)
        ended = client.end_episode(http_server_url=velmora.config.ORVANE_HTTP_SERVER)
        client.shutdown()
    return ended


def discover() -> tuple[str, str] | None:
    ports: list[PortInfo] = find_robot_ports(verbose=False, limit=2)
    cameras = detect_camera_configs()
    setup = load_capture_setup()
    if setup is not None and cameras:
        setup.cameras = cameras
    described = [f"{port.device} {port.motor_type or '?'} {port.baudrate}" for port in ports]
    print(", ".join(described))
    return infer_robot_type(list(ports))


if __name__ == "__main__":
    print(record_blocking("observation.images.front"), asyncio.run(record_async("observation.images.front")))
    print(record_without_session(), discover(), velmora.authenticate_with_browser(velmora.config.CORLAN_URL))
