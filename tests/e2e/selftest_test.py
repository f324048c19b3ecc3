#!/usr/bin/env python3
"""The locator self-test and the version line of the real program, with no display at all."""

import os
import subprocess
import sys
import tempfile

binary = sys.argv[1]
failures = []


def run(args, extra_env):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "RIRAR_EVOVOROZI_BIN", "APPDIR")}
    env.update(extra_env)
    return subprocess.run([binary] + args, env=env, capture_output=True, text=True, timeout=30)


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


with tempfile.TemporaryDirectory() as tmp:
    companion = os.path.join(tmp, "RirarEvovorozi")
    with open(companion, "w") as f:
        f.write("#!/bin/sh\n")
    home = {"HOME": tmp, "XDG_DATA_HOME": os.path.join(tmp, "data")}

    found = run(["--other", "--selftest-locator"], dict(home, RIRAR_EVOVOROZI_BIN=companion))
    check(found.returncode == 0, f"exit code 0 when found ({found.returncode})")
    check(found.stdout == f"SELFTEST_LOCATOR_OK: {companion}\n", f"OK line ({found.stdout!r})")
    check(found.stderr == "", f"nothing on standard error ({found.stderr!r})")

    missing = run(["--selftest-locator"], dict(home, RIRAR_EVOVOROZI_BIN=os.path.join(tmp, "none")))
    check(missing.returncode == 1, f"exit code 1 when missing ({missing.returncode})")
    check(missing.stdout == "", "nothing on standard output")
    check(missing.stderr == "SELFTEST_LOCATOR_ERR: RirarEvovorozi sidecar binary was not found. "
          "Ensure RirarEvovorozi is installed or set RIRAR_EVOVOROZI_BIN.\n",
          f"ERR line ({missing.stderr!r})")
    # Nothing of the window's start-up ran: no profile or data folder was made.
    check(not os.path.exists(os.path.join(tmp, "data")), "no folder was created")

    # The version line names the product and version of the configuration, and starts nothing.
    version = run(["--other", "--version"], home)
    check(version.returncode == 0 and version.stdout == "quarn 0.1.0\n" and version.stderr == "",
          f"--version prints the product and its version ({version.returncode}, {version.stdout!r}, "
          f"{version.stderr!r})")
    check(not os.path.exists(os.path.join(tmp, "data")), "and creates no folder")

    # Without the switch and without a display, start-up fails as a fatal error.
    nodisplay = run(["--SELFTEST-LOCATOR"], home)
    check(nodisplay.returncode == 101, f"a start without a display ends with 101 ({nodisplay.returncode})")
    check(nodisplay.stderr.startswith("error while running quarn desktop: "),
          f"and says why ({nodisplay.stderr.strip()!r})")

sys.exit(1 if failures else 0)
