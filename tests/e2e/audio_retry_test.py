#!/usr/bin/env python3
"""Drives the real program whose first start of the audio server fails: the page is served with
a policy that names no audio address, so a loopback stream is blocked; the next registration of
a stream starts the server, the page is loaded again with a policy naming its port, and a
preview of a real beatmap then plays.

Runs under a virtual display inside a D-Bus session; when started without them it starts both
around itself.
"""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test as w  # noqa: E402
from window_test import RAW_INVOKE, check, wait_for_page  # noqa: E402

STREAM = r"http://127\.0\.0\.1:\d+/audio/stream_\d+_[0-9a-f]{32}\?token=[0-9a-f]{32}"

# Loads a loopback address into a media element and settles once the policy is seen to block
# it (a page whose policy allows it is answered by the script time-out instead).
BLOCKED_MEDIA = """
const done = arguments[arguments.length - 1];
const [url] = arguments;
const audio = new Audio();
document.addEventListener('securitypolicyviolation', (e) => {
  if (e.blockedURI.startsWith('http://127.0.0.1')) done({ violated: e.effectiveDirective });
});
audio.preload = 'auto';
audio.src = url;
audio.load();
"""

# Sends the command without waiting for its reply: the page may be loaded anew before it comes.
SEND = """
const [cmd, args] = arguments;
window.__e2eSent = window.webkit.messageHandlers.quarn.postMessage({ cmd, args });
"""


def failed_start_then_preview(d, fixtures):
    check(wait_for_page(d), "the page renders its frame")
    blocked = d.run_async(BLOCKED_MEDIA, f"http://127.0.0.1:{w.free_port()}/audio/none")
    check(blocked == {"violated": "media-src"},
          f"served while the audio server could not start, the page's policy blocks a loopback stream ({blocked})")

    install, song = w.ogg_installation(fixtures)
    w.pick_in_dialog(d, install)
    added = d.run_async(RAW_INVOKE, "register_installation",
                        {"path": install, "kind": "stable", "name": "e2e"})
    check(added.get("ok") is True, f"a stable installation is registered ({added})")

    # The page's own state is held in memory; a fresh load of the page has none of it.
    d.run("window.__e2eBefore = true; localStorage.setItem('e2e-kept', 'yes');")
    url_before = d.call("GET", "url")
    request = {"source": "stable", "folderOrPath": os.path.join(song, "oggbeatmap.osu")}
    d.run(SEND, "resolve_beatmap_audio", request)
    # The registration starts the server, and the page is then loaded anew.
    reloaded = False
    deadline = time.time() + 60
    while time.time() < deadline and not reloaded:
        try:
            reloaded = d.run("return window.__e2eBefore === undefined") is True
        except Exception:  # noqa: BLE001 - the page may be between loads
            pass
        if not reloaded:
            time.sleep(0.1)
    check(reloaded, "once a registration starts the audio server, the page is loaded again")
    check(wait_for_page(d), "the page loaded again renders its frame")
    check(d.call("GET", "url") == url_before, f"at the same address ({url_before})")
    check(d.run("return localStorage.getItem('e2e-kept')") == "yes", "its web storage is kept")

    resolved = d.run_async(RAW_INVOKE, "resolve_beatmap_audio", request)
    url = resolved.get("value") or ""
    check(re.fullmatch(STREAM, url) is not None, f"the map's audio resolves to a loopback address ({resolved})")
    played = w.play(d, url)
    check(played.get("state") == "playing", f"a preview then plays in the page ({played})")


def main(args):
    # The program the driver starts inherits this: its first start of the audio server fails.
    os.environ["QUARN_TEST_AUDIO_START_FAILURES"] = "1"
    program_log = os.path.join(args.out, "program.txt")
    with open(program_log, "w") as log, w.window(args.binary, log=log) as d:
        failed_start_then_preview(d, args.fixtures)
    return w.verdict(program_log)


if __name__ == "__main__":
    w.e2e_main(main, "--fixtures")
