"""Headless Chromium (Debian's chromium package) showing a page of the test backend."""

import os
import shutil
import signal
import subprocess

# Quiet and local: no first-run, sync, update or discovery traffic. WebRTC: host candidates under
# their real addresses (not multicast-DNS names, which the robot skips), loopback among them; the
# page needs media permission for that, which the fake-UI flag grants (with a fake camera).
FLAGS = [
    "--headless=new",
    "--no-sandbox",
    "--disable-gpu",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-extensions",
    "--disable-breakpad",
    "--disable-domain-reliability",
    "--no-pings",
    "--disable-dev-shm-usage",
    "--mute-audio",
    "--autoplay-policy=no-user-gesture-required",
    "--allow-loopback-in-peer-connection",
    "--use-fake-ui-for-media-stream",
    "--use-fake-device-for-media-stream",
    "--disable-features=WebRtcHideLocalIpsWithMdns,MediaRouter,OptimizationHints,Translate",
]


def find_chromium():
    return shutil.which("chromium")


class Chromium:
    """One browser process (in a process group of its own) with a fresh profile, logging to a file."""

    def __init__(self, executable, url, workdir):
        self.log_path = workdir / "chromium.log"
        self._log = open(self.log_path, "wb")
        profile = workdir / "chromium-profile"
        self.process = subprocess.Popen(
            [executable, *FLAGS, f"--user-data-dir={profile}", url],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT, start_new_session=True)

    def log_tail(self, lines=30):
        self._log.flush()
        return "\n".join(self.log_path.read_text(errors="replace").splitlines()[-lines:])

    def close(self):
        """Ends the whole process group: the browser and its helper processes."""
        group = self.process.pid  # the group's id, as the process leads a session of its own
        for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
            try:
                os.killpg(group, sig)
            except ProcessLookupError:
                break
            try:
                self.process.wait(wait)
                break
            except subprocess.TimeoutExpired:
                continue
        try:  # helpers that outlived the browser
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self._log.close()
