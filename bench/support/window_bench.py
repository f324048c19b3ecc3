"""What the benchmarks that drive the real window share: a private home under its own session bus
and X server, and the program started through the driver with the page rendered."""

import contextlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import window_test as wt  # noqa: E402  (the driver client and the bridge helpers)

INSIDE = "QUARN_BENCH_INSIDE"


def inside():
    """True in the copy of the script that runs under the private home."""
    return bool(os.environ.get(INSIDE))


def run_isolated(prefix, scratch):
    """Runs this script again under a fresh home (below `scratch`, else the system's temporary
    directory), a session bus and a virtual screen; answers its exit status."""
    home = tempfile.mkdtemp(prefix=prefix, dir=scratch)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_RUNTIME_DIR=os.path.join(home, "run"))
    env[INSIDE] = "1"
    for key in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
        os.makedirs(env[key])
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    command = ["dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1280x800x24",
               sys.executable] + sys.argv
    try:
        return subprocess.call(command, env=env)
    finally:
        shutil.rmtree(home, ignore_errors=True)


@contextlib.contextmanager
def window(binary):
    """The program's window through a driver session, once its page has rendered; with long
    script and load timeouts, since a benchmark's scripts may run for minutes."""
    driver, port = wt.start_driver()
    try:
        d = wt.Driver(port)
        d.start(binary)
        d.call("POST", "timeouts", {"script": 900000, "pageLoad": 60000})
        try:
            if not wt.wait_for_page(d):
                raise RuntimeError("the page did not render")
            yield d
        finally:
            d.stop()
    finally:
        driver.terminate()
        driver.wait(timeout=10)
