"""Velmora SDK - Python SDK for robot teleoperation and data collection."""

from velmora import config as config
from velmora.auth import authenticate_with_browser as authenticate_with_browser
from velmora.grpc_client import OrvaneGrpcClient as OrvaneGrpcClient
from velmora.session import OrvaneSession as OrvaneSession
from velmora.webrtc_streamer import WebRTCStreamer as WebRTCStreamer

__all__ = ["config", "OrvaneSession", "OrvaneGrpcClient", "WebRTCStreamer", "authenticate_with_browser"]
