from http.server import BaseHTTPRequestHandler
from typing import Any, ClassVar

class SimpleCallbackHandler(BaseHTTPRequestHandler):
    # Shared by the handler objects and the waiting function.
    received_username: ClassVar[str | None]
    redirect_url: ClassVar[str]
    timeout: ClassVar[float]
    def do_GET(self) -> None: ...
    def log_message(self, format: str, *args: Any) -> None: ...

def authenticate_with_browser(frontend_url: str = "http://localhost:8787", callback_port: int = 8765) -> str: ...
