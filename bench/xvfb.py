"""A private Xvfb for the benchmark scripts, on a display number it picks itself."""

import fcntl
import os
import subprocess
import sys


def start():
    """Starts Xvfb and returns (process, display), holding the lock the tests take while the server
    picks its number: X servers that pick at the same moment can spoil each other's sockets."""
    lock = os.open("/tmp/quarnel-xvfb-start.lock", os.O_RDWR | os.O_CREAT, 0o666)
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
            pass_fds=[write_end], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
    finally:
        os.close(lock)
    if not number:
        xvfb.kill()
        sys.exit("Xvfb did not start")
    return xvfb, ":" + number
