#!/usr/bin/env python3
"""Starts the release program, as a user would, with --automation on its command line, and asks
its real command bridge for the test build's own commands: none of them may be there, and the
switch must change nothing. It also refuses plain HTTP to a loopback listener as a share-service
base address, which only the test build allows, and its page's web process runs inside the
sandbox wherever bubblewrap can start on this machine (and the program says so where it cannot).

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
# What the probe asks the bridge, each reply kept under its label.
ARGS = {"value": "x", "message": "x", "path": "/etc/hostname"}
calls = [{"label": name, "cmd": name, "args": ARGS} for name in TEST_ONLY + ["list_installations"]]
calls.append({"label": "lookup_share_collection", "cmd": "lookup_share_collection",
              "args": {"apiBaseUrl": base, "code": "0" * 32, "pin": ""}})
try:
    out = os.path.join(home, "probe.json")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), LD_PRELOAD=probe,
               QUARN_PROBE_OUT=out, QUARN_PROBE_MARKER=MARKER,
               QUARN_PROBE_CALLS=json.dumps(calls))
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

    # The same probe the program makes: can bubblewrap unshare every namespace here?
    bwrap = "/usr/bin/bwrap"
    can_sandbox = os.path.exists(bwrap) and subprocess.run(
        [bwrap, "--ro-bind", "/", "/", "--unshare-all", "--die-with-parent", "--", "true"],
        capture_output=True).returncode == 0
    notice = "the page runs without its sandbox" in run.stderr
    web = seen["web_processes"]
    if can_sandbox:
        check(seen["sandbox_enabled"] is True and not notice,
              f"the web context has its sandbox on ({run.stderr[-300:]!r})")
        check(len(web) >= 1 and all(p["under_bwrap"] and p["pid_ns"] and p["net_ns"] and p["mnt_ns"]
                                    for p in web),
              f"the page's web process runs under bubblewrap in namespaces of its own ({web})")
    else:
        check(seen["sandbox_enabled"] is False and notice,
              f"without user namespaces the page runs unsandboxed and says so ({run.stderr[-300:]!r})")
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
