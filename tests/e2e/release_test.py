#!/usr/bin/env python3
"""Starts the release program, as a user would, with --automation on its command line, and asks
its real command bridge for the test build's own commands: none of them may be there, and the
switch must change nothing. It also refuses plain HTTP to a loopback listener as a share-service
base address, which only the test build allows, and a file no dialog picked, as the test build
does; it is not dumpable while it runs; its page's web process runs inside the sandbox wherever bubblewrap can start on this
machine (and the program says so where it cannot). The policy sent with its page names no
development address and lets media come only from the port its audio server listens on.

Its page's built-in share-service address passes every native check that share creation makes:
with a saved session, creating a share there fails only because no such service answers.

Usage: release_test.py PROGRAM PROBE KEYRING_SESSION. Exits 77 (skipped) when the release program
was not built.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile

program, probe, keyring_session = sys.argv[1], sys.argv[2], sys.argv[3]
if not os.path.exists(program):
    print(f"the release program {program} was not built (cmake --build --preset release)")
    sys.exit(77)

TEST_ONLY = ["test_echo", "test_fail", "test_emit", "test_allow_asset"]
MARKER = "quarn-release-console-line"
failures = []
# The sentences with which the native side refuses a share-service address.
REFUSALS = ["Invalid service URL", "Transfers require HTTPS", "API base URL must not contain",
            "Custom ports are not allowed", "Only first-party", "disabled in the current build flavor"]


def built_in_base():
    """The address the release program was built with, from its build's settings."""
    cache = os.path.join(os.path.dirname(program), "CMakeCache.txt")
    with open(cache) as f:
        for line in f:
            if line.startswith("QUARN_DEFAULT_API_BASE:"):
                return line.split("=", 1)[1].strip().rstrip("/")
    return ""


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
# validate_content names a file no dialog picked.
calls = [{"label": name, "cmd": name, "args": ARGS}
         for name in TEST_ONLY + ["list_installations", "validate_content"]]
calls.append({"label": "lookup_share_collection", "cmd": "lookup_share_collection",
              "args": {"apiBaseUrl": base, "code": "0" * 32, "pin": ""}})
# The page's own address, with a session saved for an account of the test's own.
page_base = built_in_base()
account = f"release-test-{os.getpid()}"
calls += [
    {"label": "lookup_at_page_base", "cmd": "lookup_share_collection",
     "args": {"apiBaseUrl": page_base, "code": "0" * 32, "pin": ""}},
    {"label": "store_session", "cmd": "store_access_token",
     "args": {"account": account, "token": "release-test-token"}},
    {"label": "create_at_page_base", "cmd": "create_share_collection",
     "args": {"accountId": account, "apiBaseUrl": page_base,
              "requestData": {"title": "t", "items": ["a" * 64], "isPublic": False, "pin": None,
                              "expiresInDays": 7}}},
    {"label": "forget_session", "cmd": "delete_access_token", "args": {"account": account}},
]
try:
    out = os.path.join(home, "probe.json")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), LD_PRELOAD=probe,
               QUARN_PROBE_OUT=out, QUARN_PROBE_MARKER=MARKER,
               QUARN_PROBE_CALLS=json.dumps(calls), QUARN_PROBE_PAGE_BASE=page_base)
    command = [program, "--automation"]
    if not os.environ.get("DISPLAY"):
        command = ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24"] + command
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        command = [keyring_session, os.path.join(home, "bus.log"), "unlocked"] + command
    run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    check(run.returncode == 0, f"the program ends normally ({run.returncode}, {run.stderr[-500:]!r})")
    check(os.path.exists(out), "with --automation the program still loads its page by itself")
    if not os.path.exists(out):
        sys.exit(1)
    with open(out) as f:
        seen = json.load(f)

    # The process holds the session's tokens: it is kept out of core dumps, its page still
    # loads and its commands still answer.
    check(seen["dumpable"] == 0, f"the running program is not dumpable ({seen['dumpable']})")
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
    # A path no dialog picked is refused in the release build as in the test build.
    validated = replies.get("validate_content")
    check(validated == {"ok": False, "error": "This location was not chosen in this app. "
                                              "Choose it with the file dialog first."},
          f"a file no dialog picked is refused ({validated})")

    # The page's policy: no development address, and media only from the audio server's port.
    policy = {part.split()[0]: part.split()[1:] for part in seen["page_policy"].split(";") if part.split()}
    check("http://localhost:8085" not in seen["page_policy"] and policy.get("connect-src"),
          f"the page's policy names no development address ({seen['page_policy']!r})")
    loopback = [source for source in policy.get("media-src", []) if source.startswith("http:")]
    ports = seen["listening_ports"]
    check(len(loopback) == 1 and not loopback[0].endswith("*") and
          int(loopback[0].rsplit(":", 1)[1]) in ports and "*" not in " ".join(policy.get("media-src", [])),
          f"media comes only from the audio server's own port ({policy.get('media-src')}, listening on {ports})")
    check(page_base.startswith("https://") and seen["page_script_has_base"] is True,
          f"the page was built with the program's service address {page_base}")
    looked = replies.get("lookup_at_page_base") or {}
    check(looked.get("ok") is False and not any(r in looked.get("error", "") for r in REFUSALS),
          f"a share look-up at that address is let through to the network ({looked})")
    check(replies.get("store_session") == {"ok": True, "value": None},
          f"a session is saved for the test's account ({replies.get('store_session')})")
    created = replies.get("create_at_page_base")
    check(created == {"ok": False, "error": "Could not create share collection"},
          f"share creation there fails only because no service answers ({created})")
    check(replies.get("forget_session") == {"ok": True, "value": None}, "the session is removed again")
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
