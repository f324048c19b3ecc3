#!/usr/bin/env python3
"""Starts the release program, as a user would, with --automation on its command line, and asks
its real command bridge for the test build's own commands: none of them may be there, and the
switch must change nothing. It also refuses plain HTTP to a loopback listener as a share-service
base address, which only the test build allows, and a file no dialog picked, as the test build
does.

Usage: release_test.py PROGRAM PROBE. Exits 77 (skipped) when the release program was not built.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile

program, probe = sys.argv[1], sys.argv[2]
if not os.path.exists(program):
    print(f"the release program {program} was not built (cmake --build --preset release)")
    sys.exit(77)

TEST_ONLY = ["test_echo", "test_fail", "test_emit", "test_allow_asset"]
MARKER = "quarn-release-console-line"
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


home = tempfile.mkdtemp(prefix="quarn-release-")
# A listener on loopback: the release program must refuse it as a share-service base address
# and never connect to it, since a token would travel there in clear text.
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(4)
listener.setblocking(False)
base = f"http://127.0.0.1:{listener.getsockname()[1]}"
try:
    out = os.path.join(home, "probe.json")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), LD_PRELOAD=probe,
               QUARN_PROBE_OUT=out, QUARN_PROBE_MARKER=MARKER,
               QUARN_PROBE_BASE=base,
               QUARN_PROBE_COMMANDS=",".join(TEST_ONLY + ["list_installations",
                                                          "lookup_share_collection",
                                                          "validate_content"]))
    command = [program, "--automation"]
    if not os.environ.get("DISPLAY"):
        command = ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24"] + command
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        command = ["dbus-run-session", "--"] + command
    run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    check(run.returncode == 0, f"the program ends normally ({run.returncode}, {run.stderr[-500:]!r})")
    check(os.path.exists(out), "with --automation the program still loads its page by itself")
    if not os.path.exists(out):
        sys.exit(1)
    with open(out) as f:
        seen = json.load(f)

    check(seen["controlled_by_automation"] is False, "the view is not controlled by automation")
    check(seen["automation_allowed"] is False, "the web context allows no automation")
    check(seen["developer_extras"] is False, "developer extras are off")
    check(seen["console_to_stdout"] is False and MARKER not in run.stdout,
          "the page's console does not reach standard output")
    replies = seen["replies"]
    check("script_error" not in replies, f"the probe reached the bridge ({replies})")
    for name in TEST_ONLY:
        check(replies.get(name) == {"ok": False, "error": f"Command {name} not found"},
              f"{name} answers that it is not found ({replies.get(name)})")
    # The bridge itself works: a real command answers.
    real = replies.get("list_installations") or {}
    check(real.get("ok") is True, f"a real command still answers ({real})")
    lookup = replies.get("lookup_share_collection")
    check(lookup == {"ok": False, "error": "Transfers require HTTPS (HTTP is allowed only for "
                                           "loopback development)"},
          f"plain HTTP to {base} is refused with the HTTPS sentence ({lookup})")
    # A path no dialog picked is refused in the release build as in the test build.
    validated = replies.get("validate_content")
    check(validated == {"ok": False, "error": "This location was not chosen in this app. "
                                              "Choose it with the file dialog first."},
          f"a file no dialog picked is refused ({validated})")
    try:
        listener.accept()[0].close()
        check(False, "nothing connected to the loopback listener")
    except BlockingIOError:
        check(True, "nothing connected to the loopback listener")
finally:
    listener.close()
    shutil.rmtree(home, ignore_errors=True)

print(f"{len(failures)} failed" if failures else "all passed")
sys.exit(1 if failures else 0)
