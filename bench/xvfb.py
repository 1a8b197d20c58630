"""A private Xvfb for the benchmark scripts, on a display number it picks itself."""

import fcntl
import os
import stat
import subprocess
import sys
import time

SOCKET_DIRECTORY = "/tmp/.X11-unix"


def start_lock():
    """The lock every X server of the scripts, tests and benchmarks holds while it picks its display
    number: an flock on X's socket directory, which any account can open for reading (x_start_lock in
    scripts/lib.sh says why). Returns its descriptor, or None when the directory cannot be opened;
    after 30 s of waiting it is returned unlocked, as the lock only narrows a race."""
    try:
        os.mkdir(SOCKET_DIRECTORY, 0o1777)
        os.chmod(SOCKET_DIRECTORY, 0o1777)
    except OSError:
        pass
    try:
        lock = os.open(SOCKET_DIRECTORY, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return None
    deadline = time.monotonic() + 30
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return lock
        except BlockingIOError:
            if time.monotonic() > deadline:
                return lock
            time.sleep(0.01)


def blocked():
    """What a leftover stops every X server of this account with, or None: the same check as
    x_servers_blocked in scripts/lib.sh."""
    try:
        info = os.lstat(SOCKET_DIRECTORY)
    except FileNotFoundError:
        return None
    if not stat.S_ISDIR(info.st_mode):
        return f"{SOCKET_DIRECTORY} is not a directory: no X server can make its socket there"
    # Root's server mends the directory's mode.
    if os.geteuid() != 0 and (not info.st_mode & stat.S_ISVTX or not os.access(SOCKET_DIRECTORY, os.W_OK)):
        return (f"{SOCKET_DIRECTORY} has mode {stat.S_IMODE(info.st_mode):o} and owner uid {info.st_uid}, not 1777: "
                "no X server of this account can make its socket there")
    return None


def start():
    """Starts Xvfb and returns (process, display), holding the start lock while the server picks its
    number."""
    lock = start_lock()
    try:
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
            pass_fds=[write_end], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
    finally:
        if lock is not None:
            os.close(lock)
    if not number:
        xvfb.kill()
        why = blocked()
        sys.exit("Xvfb did not start" + (f": {why}" if why else ""))
    return xvfb, ":" + number
