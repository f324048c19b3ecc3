#!/usr/bin/env python3
"""Drives the real program through WebKitWebDriver: the window, the page, the command bridge,
the content-security policy, navigation limits, web storage across a restart and the audio
preview of a real beatmap.

Runs under a virtual display inside a D-Bus session; when started without them it starts both
around itself. The program and the driver get a home folder of their own below --out.
"""

import argparse
import base64
import contextlib
import fcntl
import glob
import json
import os
import re
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zipfile

PAGE = "quarn://localhost/"

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def start_driver(log=None):
    """A WebKitWebDriver on a free port, once it accepts connections. The program it starts
    prints the page's console to the `log` file, when one is given."""
    port = free_port()
    out = log if log is not None else subprocess.DEVNULL
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], stdout=out,
                              stderr=subprocess.STDOUT if log is not None else subprocess.DEVNULL)
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.1)
    return driver, port


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    # A generous bound: on a very busy machine the driver has taken most of a minute to answer
    # one call (a window's picture).
    def request(self, method, path, body=None, timeout=180):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return json.loads(e.read() or b"null")

    def start(self, binary, *extra):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary, "args": ["--automation", *extra]}}}}
        answer = self.request("POST", "/session", caps, timeout=120)
        value = answer["value"]
        if "sessionId" not in value:
            raise RuntimeError(f"no session: {answer}")
        self.session = value["sessionId"]
        self.capabilities = value.get("capabilities", {})
        # Finding an element waits for it a while: a page under load may render it late.
        self.call("POST", "timeouts", {"script": 20000, "pageLoad": 10000, "implicit": 10000})
        return value

    def call(self, method, path, body=None):
        return self.request(method, f"/session/{self.session}/{path}", body)["value"]

    def run(self, script, *args):
        return self.call("POST", "execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self.call("POST", "execute/async", {"script": script, "args": list(args)})

    def click(self, selector):
        element = self.element(selector)
        check(element is not None, f"there is an element {selector} to click")
        if element is None:
            return None
        return self.call("POST", f"element/{element}/click", {})

    def element(self, selector):
        """The driver's reference of the first element matching the selector, or None."""
        found = self.call("POST", "element", {"using": "css selector", "value": selector})
        if not isinstance(found, dict) or "error" in found or not found:
            return None
        return list(found.values())[0]

    def type(self, selector, text):
        element = self.element(selector)
        check(element is not None, f"there is an element {selector} to type into")
        if element is None:
            return
        self.call("POST", f"element/{element}/clear", {})
        # Clearing changes the value without the input event a page listens to.
        self.run("document.querySelector(arguments[0]).dispatchEvent(new Event('input', { bubbles: true }));",
                 selector)
        if text:
            self.call("POST", f"element/{element}/value", {"text": text})

    def click_text(self, selector, text, inner=None):
        """Clicks the first element matching the selector whose text (or that of its part named
        by inner) is exactly the given one."""
        marked = self.run("""
const [selector, text, inner] = arguments;
const textOf = (e) => ((inner ? e.querySelector(inner) : e) || { textContent: '' }).textContent.trim();
const hit = [...document.querySelectorAll(selector)].find((e) => textOf(e) === text);
document.querySelectorAll('[data-e2e-target]').forEach((e) => e.removeAttribute('data-e2e-target'));
if (!hit) return false;
hit.setAttribute('data-e2e-target', '1');
return true;
""", selector, text, inner)
        if not marked:
            return False
        self.click("[data-e2e-target]")
        return True

    def shot(self, path, within=30):
        """Saves the window's picture; true once it shows the page. On a busy machine the window
        can still be unpainted (all black, a few kilobytes) when the page is ready, so the picture
        is taken again, after a nudge that makes the window repaint, until it shows more."""
        deadline = time.monotonic() + within
        while True:
            with open(path, "wb") as f:
                f.write(base64.b64decode(self.call("GET", "screenshot")))
            size = os.path.getsize(path)
            if size > 10000 or time.monotonic() > deadline:
                return size > 10000
            print(f"     the window is not painted yet ({size} bytes); again", flush=True)
            self.run("window.scrollBy(0, 1); window.scrollBy(0, -1);")
            time.sleep(0.1)

    def wait_for(self, expression, tries):
        """The value of the page expression once it is truthy, else its last value."""
        value = None
        for _ in range(tries):
            value = self.run("return " + expression)
            if value:
                break
            time.sleep(0.1)
        return value

    def stop(self):
        if self.session:
            self.request("DELETE", f"/session/{self.session}")
            self.session = None


# Calls the page's own bridge function, which the entry module exports for its chunks.
INVOKE = """
const done = arguments[arguments.length - 1];
const [cmd, args] = arguments;
import('/assets/index-BzlkvLB5.js').then((m) => Object.values(m)[0](cmd, args)).then(
  (value) => done({ resolved: value }),
  (failure) => done({ rejected: failure, type: typeof failure }));
"""


# The envelope's whole text: a long one is handed over as a notice of its parts, each part then
# asked for in turn until the empty one.
WHOLE_TEXT = """
const wholeText = async (text) => {
  if (!text.startsWith('{"ok":true,"parts":')) return text;
  const { id } = JSON.parse(text).parts;
  let whole = '';
  for (let index = 0; ; index += 1) {
    const part = await window.webkit.messageHandlers.quarn.postMessage({ cmd: 'reply:part', args: { id, index } });
    if (part === '') return whole;
    whole += part;
  }
};
"""

# Calls a command through the window's bridge itself, without any page module; the envelope
# arrives as its JSON text.
RAW_INVOKE = WHOLE_TEXT + """
const done = arguments[arguments.length - 1];
const [cmd, args] = arguments;
window.webkit.messageHandlers.quarn.postMessage({ cmd, args }).then(wholeText).then(
  (text) => done(JSON.parse(text)), (failure) => done({ ok: false, error: String(failure) }));
"""

# Where the test's own buttons sit: the middle of the view. An edge is no place for them: when
# the page scrolls, the edge holds the scroll bar (the left one in Persian), and a press there
# goes to the bar, so the button sees its mouse up but never a click.
GESTURE_BUTTON = "position: fixed; top: 50%; left: 50%; z-index: 2147483647"

# Playing needs a user gesture, as on the library page: a button that plays, clicked by the
# driver. The outcome lands in window.__e2ePlayed.
PLAY_BUTTON = """
const done = arguments[arguments.length - 1];
const [url, style] = arguments;
const b = document.createElement('button');
b.id = 'e2e-play';
b.textContent = 'play';
b.style = style;
b.onclick = () => {
  const audio = new Audio();
  window.__e2eAudio = audio;
  const settle = (v) => { if (!window.__e2ePlayed) window.__e2ePlayed = v; };
  audio.addEventListener('playing', () => settle({ state: 'playing' }));
  audio.addEventListener('error', () => settle({ state: 'error', code: audio.error && audio.error.code }));
  audio.src = url;
  audio.play().catch((e) => settle({ state: 'refused', error: String(e) }));
};
window.__e2ePlayed = null;
document.body.appendChild(b);
done(true);
"""


def play(d, url):
    d.run_async(PLAY_BUTTON, url, GESTURE_BUTTON)
    d.click("#e2e-play")
    outcome = d.wait_for("window.__e2ePlayed", 100)
    d.run("if (window.__e2eAudio) window.__e2eAudio.pause(); document.getElementById('e2e-play').remove();")
    return outcome or {}


def session_folders():
    root = os.path.join(os.environ["XDG_DATA_HOME"], "quarn", "audio_grants")
    return sorted(glob.glob(os.path.join(root, "session_*")))


def ogg_installation(fixtures):
    """A stable installation holding one real beatmap set with Ogg audio: its folder and the
    set's folder."""
    install = os.path.join(os.environ["HOME"], "osu!")
    song = os.path.join(install, "Songs", "1 Ogg")
    os.makedirs(song, exist_ok=True)
    with zipfile.ZipFile(os.path.join(fixtures, "archives", "ogg-beatmap.osz")) as z:
        for name in ("oggbeatmap.osu", "track.ogg"):
            with open(os.path.join(song, name), "wb") as f:
                f.write(z.read(name))
    return install, song


def audio_preview(d, fixtures):
    install, song = ogg_installation(fixtures)
    pick_in_dialog(d, install)
    added = d.run_async(RAW_INVOKE, "register_installation",
                        {"path": install, "kind": "stable", "name": "e2e"})
    check(added.get("ok") is True, f"a stable installation is registered ({added})")
    resolved = d.run_async(RAW_INVOKE, "resolve_beatmap_audio",
                           {"source": "stable", "folderOrPath": os.path.join(song, "oggbeatmap.osu")})
    url = resolved.get("value") or ""
    check(re.fullmatch(r"http://127\.0\.0\.1:\d+/audio/stream_\d+_[0-9a-f]{32}\?token=[0-9a-f]{32}",
                       url) is not None, f"the map's audio resolves to a loopback address ({resolved})")
    folders = session_folders()
    check(len(folders) == 1 and os.path.basename(folders[0]).startswith("session_"),
          f"the copy lives in this process's session folder ({folders})")
    copies = glob.glob(os.path.join(folders[0], "grant_g1_*.ogg")) if folders else []
    check(len(copies) == 1, f"one private copy of the audio was made ({copies})")
    played = play(d, url)
    check(played.get("state") == "playing", f"the page's audio element plays it ({played})")
    refused = play(d, url.replace("token=", "token=0"))
    check(refused.get("state") in ("error", "refused"), f"a wrong token plays nothing ({refused})")
    return folders


# The member names, in order, of the envelope that the bridge hands the page and of its value
# (or of each element of a list value), as the page reads them from the envelope's text.
KEYS = WHOLE_TEXT + """
const done = arguments[arguments.length - 1];
const [cmd, args] = arguments;
const keys = (v) => (v !== null && typeof v === 'object' ? Object.keys(v) : null);
window.webkit.messageHandlers.quarn.postMessage({ cmd, args }).then(wholeText).then(
  (text) => {
    const envelope = JSON.parse(text);
    done({
      envelope: Object.keys(envelope),
      value: Array.isArray(envelope.value) ? envelope.value.map(keys) : keys(envelope.value),
    });
  },
  (failure) => done({ failure: String(failure) }));
"""


# Replies keep their records' member order all the way into the page. The installation it adds
# goes again, so the library pages later start from the library the first run left.
def reply_order(d):
    stable = os.path.join(os.environ["HOME"], "order-stable")
    os.makedirs(stable, exist_ok=True)
    record_keys = ["id", "name", "kind", "path", "is_default", "available"]
    pick_in_dialog(d, stable)
    registered = d.run_async(KEYS, "register_installation",
                             {"path": stable, "kind": "stable", "name": "Order"})
    check(registered == {"envelope": ["ok", "value"], "value": record_keys},
          f"a registered installation arrives in its record's order ({registered})")
    listed = d.run_async(KEYS, "list_installations", {})
    check(listed.get("envelope") == ["ok", "value"] and listed.get("value")
          and all(keys == record_keys for keys in listed["value"]),
          f"so does the list of installations ({listed})")
    ids = [i["id"] for i in d.run_async(RAW_INVOKE, "list_installations", {}).get("value", [])
           if i["path"] == stable]
    removed = d.run_async(RAW_INVOKE, "unregister_installation",
                          {"installationId": ids[0] if ids else 0})
    check(len(ids) == 1 and removed.get("ok") is True, f"the installation goes again ({removed})")
    refused = d.run_async(KEYS, "no_such_command", {})
    check(refused == {"envelope": ["ok", "error"], "value": None},
          f"a failure's envelope names ok first ({refused})")


def program_windows():
    """The X11 windows titled quarn: {window id: the properties xprop gives for it}."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    found = {}
    for line in tree.splitlines():
        parts = line.split()
        if len(parts) > 1 and parts[1] == '"quarn":':
            found[parts[0]] = subprocess.run(
                ["xprop", "-id", parts[0], "-notype", "-f", "_NET_WM_ICON", "32c",
                 "_NET_WM_ICON", "WM_CLASS"], capture_output=True, text=True).stdout
    return found


def window_icon():
    """The icon the window hands the window manager, as (width, height, ARGB pixels), or None."""
    for text in program_windows().values():
        line = next((l for l in text.splitlines() if l.startswith("_NET_WM_ICON = ")), None)
        if line is None:
            continue
        numbers = [int(n) for n in line.split("=", 1)[1].split(",")]
        return numbers[0], numbers[1], numbers[2:2 + numbers[0] * numbers[1]]
    return None


DESKTOP_ENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                             "ex.quarn.desktop.desktop")


def check_window_class():
    """The dock groups the window with the desktop entry whose StartupWMClass is its class."""
    with open(DESKTOP_ENTRY) as f:
        wm_class = next(l.split("=", 1)[1].strip() for l in f if l.startswith("StartupWMClass="))
    # The window itself, not the toolkit's hidden leader window of the same title.
    classes = [re.search(r'WM_CLASS = "([^"]*)", "([^"]*)"', text)
               for text in program_windows().values() if "_NET_WM_ICON = " in text]
    seen = [m.groups() for m in classes if m]
    check(wm_class == "ex.quarn.desktop" and bool(seen) and all(s == (wm_class, wm_class) for s in seen),
          f"the window's class is the entry's StartupWMClass, the application id ({wm_class}, {seen})")


def check_window_icon():
    icon = window_icon()
    check(icon is not None and icon[:2] == (256, 256), f"the window carries the 256x256 icon ({icon and icon[:2]})")
    if icon is None or icon[:2] != (256, 256):
        return
    pixel = lambda x, y: icon[2][y * 256 + x]
    # The mark: a coral tile with rounded corners, the "o" in ink on it.
    check(pixel(0, 0) >> 24 == 0, "the icon's corner is transparent")
    check(pixel(128, 20) == 0xFFFF765C, f"the icon's ground is coral ({pixel(128, 20):#x})")
    check(pixel(70, 140) == 0xFF1B1715, f"the o is drawn in ink ({pixel(70, 140):#x})")


def wait_for_page(d):
    # The frame is drawn before the shell's start-up writes the stored preferences back (the
    # theme on the root element is its mark): a test's own web-storage writes wait for it, or
    # the start-up overwrites them.
    deadline = time.time() + 30
    while time.time() < deadline:
        state = d.run("return [document.readyState, !!document.querySelector('.app-frame'), "
                      "!!document.documentElement.dataset.theme]")
        if state == ["complete", True, True]:
            return True
        time.sleep(0.2)
    return False


def first_run(d, marker, out, fixtures):
    check(d.call("GET", "url").startswith(PAGE), "the window opens on the page's own origin")
    check(wait_for_page(d), "the page renders its frame")
    check(d.call("GET", "title") == "quarn", "the page title is quarn")
    check_window_icon()
    check_window_class()
    size = d.run("return [window.innerWidth, window.innerHeight]")
    check(size == [1120, 780], f"the view is 1120x780 (got {size})")
    check(d.run("return document.querySelector('.rail-foot').innerText.trim()") == "حالت دسکتاپ",
          "the page sees the desktop shell")
    first = d.run(DIRECTION)
    check(first == {"lang": "fa", "dir": "rtl", "rtl": "true", "railRight": True, "stored": ["fa", "fa"]},
          f"the first start is Persian, right to left, with the rail on the right ({first})")

    echo = d.run_async(INVOKE, "test_echo", {"value": "سلام quarn"})
    check(echo == {"resolved": "سلام quarn"}, f"a command round trip through the bridge ({echo})")

    failed = d.run_async(INVOKE, "test_fail", {"message": "Disk full: no space left"})
    check(failed == {"rejected": "Disk full: no space left", "type": "string"},
          f"a failing command rejects with the bare text ({failed})")
    missing = d.run_async(INVOKE, "no_such_command", {})
    check(missing == {"rejected": "Command no_such_command not found", "type": "string"},
          f"an unknown command is refused ({missing})")
    bad = d.run_async(INVOKE, "test_echo", {})
    check(isinstance(bad.get("rejected"), str)
          and bad["rejected"].startswith("invalid args `value` for command `test_echo`"),
          f"a missing argument is refused before the command runs ({bad})")
    acl = d.run_async(INVOKE, "plugin:dialog|message", {"message": "hi"})
    check(acl == {"rejected": "Command plugin:dialog|message not allowed by ACL", "type": "string"},
          f"a shell command outside the grant is refused ({acl})")
    mistyped = d.run_async(INVOKE, "plugin:dialog|open", {"options": {"title": 5}})
    check(isinstance(mistyped.get("rejected"), str)
          and mistyped["rejected"].startswith("invalid args for command `plugin:dialog|open`"),
          f"a dialog with mistyped options is refused and opens nothing ({mistyped})")
    for query, expected in (("plugin:app|name", "quarn"), ("plugin:app|version", "0.1.0")):
        answered = d.run_async(INVOKE, query, {})
        check(answered == {"resolved": expected},
              f"the shell answers {query} from its configuration ({answered})")
    unoffered = d.run_async(INVOKE, "plugin:window|title", {})
    check(unoffered.get("rejected") == "Command plugin:window|title not found",
          f"a granted shell command this shell does not offer is refused ({unoffered})")

    event = d.run_async("""
const done = arguments[arguments.length - 1];
Promise.all([import('/assets/event-D5wWN-7R.js'), import('/assets/index-BzlkvLB5.js')])
  .then(async ([events, main]) => {
    const invoke = Object.values(main)[0];
    const seen = [];
    const stop = await events.listen('upload-progress', (e) => seen.push(e.payload));
    await invoke('test_emit', { value: 'first' });
    await new Promise((r) => setTimeout(r, 500));
    await stop();
    await invoke('test_emit', { value: 'after' });
    await new Promise((r) => setTimeout(r, 500));
    done(seen);
  }, (e) => done(String(e)));
""")
    check(event == [{"value": "first"}], f"events reach a listener until it unsubscribes ({event})")

    csp = d.run_async("""
const done = arguments[arguments.length - 1];
let violation = null;
document.addEventListener('securitypolicyviolation', (e) => {
  violation = { directive: e.effectiveDirective, policy: e.originalPolicy };
});
const s = document.createElement('script');
s.textContent = 'window.__inlineRan = true;';
document.body.appendChild(s);
setTimeout(() => done({ ran: window.__inlineRan === true, violation }), 300);
""")
    check(csp.get("ran") is False, "an inline script does not run")
    violation = csp.get("violation") or {}
    check(violation.get("directive") == "script-src-elem" or violation.get("directive") == "script-src",
          f"the policy refuses it ({violation.get('directive')})")
    policy = violation.get("policy", "")
    script_src = next((p for p in policy.split("; ") if p.startswith("script-src ")), "")
    check(script_src.count("'sha256-") == 3 and script_src.startswith("script-src 'self' 'sha256-"),
          f"the served script-src carries the three script hashes ({script_src[:60]}...)")

    opened = d.run("return window.open('https://example.com/') === null")
    check(opened is True, "window.open creates nothing")
    d.run("window.location.href = 'file:///etc/hostname';")
    time.sleep(1.5)
    check(d.call("GET", "url").startswith(PAGE), "navigating to file:/// is refused")
    d.call("POST", "url", {"url": "file:///"})
    time.sleep(0.5)
    check(d.call("GET", "url").startswith(PAGE), "a driven navigation to file:/// is refused too")

    # Asking for permission needs a user gesture: a real click on a button that asks.
    d.run_async("""
const done = arguments[arguments.length - 1];
import('/assets/index-DZsdQ2mS.js').then((n) => {
  const b = document.createElement('button');
  b.id = 'e2e-ask';
  b.textContent = 'ask';
  b.style = arguments[0];
  b.onclick = () => {
    window.__e2eAsked = true;
    n.requestPermission().then(async (asked) => {
      n.sendNotification({ title: 'quarn', body: 'Upload finished' });
      window.__e2eNotices = { asked, after: await n.isPermissionGranted() };
    }, (e) => { window.__e2eNotices = String(e); });
  };
  document.body.appendChild(b);
  done(true);
});
""", GESTURE_BUTTON)
    before = d.run_async("""
const done = arguments[arguments.length - 1];
import('/assets/index-DZsdQ2mS.js').then((n) => n.isPermissionGranted()).then(done, (e) => done(String(e)));
""")
    check(before is True, f"the shell grants desktop notices ({before})")
    check(d.run("return Notification.permission") == "granted",
          "the page's notification object reads granted from the start")
    clicked = d.click("#e2e-ask")
    check(clicked is None and d.wait_for("window.__e2eAsked === true", 20) is True,
          f"the driver's click reaches the page's button ({clicked})")
    notices = d.wait_for("window.__e2eNotices || null", 50)
    check(notices == {"asked": "granted", "after": True},
          f"the page's permission request is granted and a notice handed on ({notices})")
    d.run("document.getElementById('e2e-ask').remove();")

    check(d.click(".language-button") is None, "the driver presses the language button")
    switched = None
    for _ in range(50):
        switched = d.run(DIRECTION)
        if switched["lang"] == "en":
            break
        time.sleep(0.1)
    check(switched == {"lang": "en", "dir": "ltr", "rtl": "false", "railRight": False, "stored": ["en", "en"]},
          f"the language button flips the page to English, left to right ({switched})")
    crumb = None
    for _ in range(50):
        crumb = d.run("return document.querySelector('.breadcrumb strong').textContent")
        if crumb == "Your library":
            break
        time.sleep(0.1)
    check(crumb == "Your library", f"the breadcrumb follows the language ({crumb})")

    d.run("localStorage.setItem('quarn-e2e-marker', arguments[0]);", marker)
    path = os.path.join(out, "window.png")
    check(d.shot(path), f"a screenshot is saved as {path}")
    # The asset scheme serves a file only once the native side has allowed it.
    image = """
const done = arguments[arguments.length - 1];
const img = new Image();
img.onload = () => done({ loaded: img.naturalWidth });
img.onerror = () => done({ loaded: 0 });
img.src = 'asset://localhost/' + encodeURIComponent(arguments[0]);
"""
    check(d.run_async(image, path) == {"loaded": 0}, "a file not allowed is not served")
    allowed = d.run_async(INVOKE, "test_allow_asset", {"path": path})
    check(allowed == {"resolved": True}, f"the native side allows one file ({allowed})")
    check(d.run_async(image, path) == {"loaded": 1120}, "the allowed file is served")
    check(d.run_async(image, path + ".other") == {"loaded": 0}, "a file beside it is not")
    root_shot = os.path.join(out, "screen.png")
    importer = shutil.which("import", path="/usr/bin")
    if importer and os.environ.get("DISPLAY"):
        subprocess.run([importer, "-window", "root", root_shot], check=False)
    folders = audio_preview(d, fixtures)
    reply_order(d)
    granted_places(d, fixtures)
    return folders


NOT_CHOSEN = "This location was not chosen in this app. Choose it with the file dialog first."


def granted_places(d, fixtures):
    """A script in the page reaches the user's files only where the user chose them: it cannot
    import into, register, export to or upload from a folder no dialog picked, and it can once
    the folder is picked in the dialog's stand-in."""
    home = os.environ["HOME"]
    archive = os.path.join(fixtures, "archives", "ogg-beatmap.osz")
    # The set of the installation the audio check registered: granted with it.
    song = os.path.join(home, "osu!", "Songs", "1 Ogg")
    private = os.path.join(home, ".private")
    os.makedirs(private, exist_ok=True)
    with open(os.path.join(private, "oggbeatmap.osu"), "w", encoding="utf-8") as f:
        f.write("osu file format v14\n")
    before = sorted(os.listdir(private))

    pick_in_dialog(d, archive, directory=False)
    attempts = {
        "import_archive": {"source": archive, "destination": private, "filename": "x.osz"},
        "register_installation": {"path": private, "kind": "stable", "name": "private"},
        "export_local_content": {"sourcePath": song, "destinationPath": os.path.join(private, "out.osz"),
                                 "kind": "osz"},
        "upload_stable_content": {"accountId": "nobody", "apiBaseUrl": "https://api.quarn.example",
                                  "sourcePath": private, "kind": "beatmap",
                                  "difficultyPaths": [os.path.join(private, "oggbeatmap.osu")],
                                  "metadata": {"title": "t", "artist": "a", "creator": "c", "version": "v",
                                               "tags": "", "contentType": "beatmap"}},
    }
    for cmd, args in attempts.items():
        refused = d.run_async(RAW_INVOKE, cmd, args)
        check(refused == {"ok": False, "error": NOT_CHOSEN}, f"{cmd} refuses a folder nobody picked ({refused})")
    cut = d.run_async(RAW_INVOKE, "export_local_content",
                      {"sourcePath": song, "destinationPath": archive + "\u0000.osz", "kind": "osz"})
    check(cut.get("ok") is False and "absolute path without NUL" in cut.get("error", ""),
          f"a path cut short by a NUL byte is refused ({cut})")
    check(sorted(os.listdir(private)) == before, "nothing was written into the folder")
    listed = d.run_async(RAW_INVOKE, "list_installations", {}).get("value", [])
    check(all(i["path"] != private for i in listed), "nor was it registered")

    pick_in_dialog(d, private)
    for cmd, args in attempts.items():
        if cmd == "export_local_content":
            # A write that makes or replaces a file goes only where a save dialog named it.
            pick_in_dialog(d, args["destinationPath"], service="save")
        answered = d.run_async(RAW_INVOKE, cmd, args)
        if cmd == "upload_stable_content":
            # Past the scope, the upload stops at the next check: nobody is signed in.
            check(answered.get("ok") is False and answered.get("error") != NOT_CHOSEN,
                  f"{cmd} goes past the scope once the folder is picked ({answered})")
        else:
            check(answered.get("ok") is True, f"{cmd} works once the folder is picked ({answered})")
    check(os.path.exists(os.path.join(private, "x.osz")) and os.path.exists(os.path.join(private, "out.osz")),
          "the import and the export wrote into the picked folder")
    ids = [i["id"] for i in d.run_async(RAW_INVOKE, "list_installations", {}).get("value", [])
           if i["path"] == private]
    removed = d.run_async(RAW_INVOKE, "unregister_installation", {"installationId": ids[0] if ids else 0})
    check(len(ids) == 1 and removed.get("ok") is True, f"the picked folder was registered, and goes again ({removed})")


# Clicks the rail entry whose label reads the given text.
GO_TO = """
const link = Array.from(document.querySelectorAll('.rail-link'))
  .find((l) => l.querySelector('.rail-label').textContent === arguments[0]);
link.click();
return !!link;
"""

# Clicks the first button under `scope` whose text is exactly `text`; true when there was one.
CLICK_TEXT = """
const [scope, text] = arguments;
const root = scope ? document.querySelector(scope) : document;
const b = root && [...root.querySelectorAll('button')].find((e) => e.textContent.trim() === text);
if (!b || b.disabled) return false;
b.click();
return true;
"""

# Types into a field as a user would: the value, then the input event the page listens to.
TYPE = """
const [selector, value] = arguments;
const field = document.querySelector(selector);
if (!field) return false;
field.value = value;
field.dispatchEvent(new Event('input', { bubbles: true }));
return true;
"""


def click_button(d, text, scope=None, wait=10):
    """Clicks the button with this text once it is there and enabled, waiting up to `wait`
    seconds: a page still loading may not have drawn it yet, or may hold it disabled."""
    deadline = time.time() + wait
    while True:
        if d.run(CLICK_TEXT, scope, text):
            return True
        if time.time() >= deadline:
            return False
        time.sleep(0.1)


def go_rail(d, label):
    """Follows the rail link whose text holds `label`."""
    d.run("[...document.querySelectorAll('.rail-link')].find((b) => b.textContent.includes(arguments[0])).click();",
          label)
    time.sleep(0.3)


def page_status(d):
    return d.run("const s = document.querySelector('.page .status-line'); return s ? s.textContent : '';")

# The key under which the driver passes an element reference into a script.
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

ROW = "document.querySelector('.downloads-page [data-task-id=\"%d\"]')"


def queue_path():
    return os.path.join(os.environ["XDG_DATA_HOME"], "quarn", "queue.db")


def claim(row):
    """Holds the row the way a running download does: a lock on its byte of the claims file.
    A running row that nobody holds is taken as interrupted."""
    fd = os.open(queue_path() + ".running", os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, row, 1, 0))
    return fd


def queue_row(status, total, done, title):
    """A row of the download queue as the downloader writes it (queued, claimed, then in the
    given status); the test plays the downloader. Answers the row and its claim."""
    path = queue_path()
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE IF NOT EXISTS download_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                   "title TEXT NOT NULL, sha256 TEXT NOT NULL, download_url TEXT NOT NULL, "
                   "total_bytes INTEGER NOT NULL, downloaded_bytes INTEGER NOT NULL, status TEXT NOT NULL, "
                   "destination_path TEXT NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)")
        cursor = db.execute("INSERT INTO download_queue (title, sha256, download_url, total_bytes, "
                            "downloaded_bytes, status, destination_path) VALUES (?, ?, '', ?, ?, ?, ?)",
                            (title, "ab" * 32, total, done, "Queued", "/downloads/" + title))
        row = cursor.lastrowid
    held = claim(row)
    update_row(row, status=status)
    return row, held


def update_row(row, **columns):
    path = os.path.join(os.environ["XDG_DATA_HOME"], "quarn", "queue.db")
    with sqlite3.connect(path) as db:
        for name, value in columns.items():
            db.execute(f"UPDATE download_queue SET {name} = ? WHERE id = ?", (value, row))


def row_status(row):
    path = os.path.join(os.environ["XDG_DATA_HOME"], "quarn", "queue.db")
    with sqlite3.connect(path) as db:
        return db.execute("SELECT status FROM download_queue WHERE id = ?", (row,)).fetchone()[0]


def row_text(d, row, contains, tries=120):
    return d.wait_for(f"(() => {{ const r = {ROW % row}; return r && r.textContent.includes({json.dumps(contains)})"
                      " ? r.textContent : null; })()", tries)


def transfers(d):
    """The Downloads page follows the real queue and cancels from it; the Uploads page signed
    out and signed in, with paused jobs discarded and resumed."""
    check(d.run(GO_TO, "Downloads") is True, "the rail leads to the Downloads page")
    running, held = queue_row("Downloading", 1_000_000, 100_000, "E2E Rate Set")
    first = row_text(d, running, "97.7 KB / 977 KB")
    check(first is not None and "B/s" not in first, f"after one poll the row shows its bytes and no speed ({first})")
    update_row(running, downloaded_bytes=300_000)
    second = row_text(d, running, "293 KB / 977 KB")
    check(second is not None and re.search(r"\d KB/s · \d", second) is not None,
          f"after two polls the row shows a measured speed and time left ({second})")
    d.click(f"[data-task-id='{running}'] .queue-cancel")
    moved = d.wait_for(f"(() => {{ const r = document.querySelector('[aria-label=\"Download history\"] [data-task-id=\"{running}\"]');"
                       " return r ? r.textContent : null; })()", 50) or ""
    check("Canceled" in moved and "Cancel" not in moved.replace("Canceled", ""),
          f"a cancel answering true moves the row to the history as Canceled ({moved})")
    check(row_status(running) == "Canceled", "the queue row itself is cancelled")
    os.close(held)
    check(d.run("return document.querySelector('.downloads-page [role=alert]')") is None,
          "and no text is shown for it")

    finishing, held = queue_row("Downloading", 1000, 500, "E2E Finished Set")
    check(row_text(d, finishing, "Downloading") is not None, "a second running row appears")
    # The row finishes just before the press: found first, so that a poll in between cannot
    # take the button away before it is pressed.
    button = d.element(f"[data-task-id='{finishing}'] .queue-cancel")
    check(button is not None, "the running row has a cancel button")
    update_row(finishing, status="Completed", downloaded_bytes=1000)
    os.close(held)
    d.run("arguments[0].click();", {ELEMENT: button})
    refused = d.wait_for("(() => { const a = document.querySelector('.downloads-page [role=alert]');"
                         " return a ? a.textContent : null; })()", 50)
    check(refused == "This transfer can no longer be canceled.",
          f"a cancel answering false, for a row that finished meanwhile, says so ({refused})")
    notices = d.wait_for("(() => { const n = Array.from(document.querySelectorAll('.app-toast'))"
                         ".filter((t) => t.textContent.includes('Download completed: E2E Finished Set'));"
                         " return n.length ? n.length : null; })()", 80)
    # The notice goes after 5 s; a repeat raised by a later poll would still be showing.
    time.sleep(7)
    again = d.run("return Array.from(document.querySelectorAll('.app-toast'))"
                  ".filter((t) => t.textContent.includes('Download completed: E2E Finished Set')).length")
    check(notices == 1 and again == 0, f"the finished row raises exactly one completion notice ({notices}, {again})")
    shot(d, "transfers-downloads-live-en")

    check(d.run(GO_TO, "Uploads") is True, "the rail leads to the Uploads page")
    signed_out = d.wait_for("(() => { const s = document.querySelector('.uploads-page [role=status]');"
                            " return s ? s.textContent : null; })()", 50) or ""
    check(signed_out.startswith("↑Sign in to view account upload jobs"),
          f"signed out, the page asks to sign in ({signed_out})")

    account = "e2e-account"
    stored = d.run_async(INVOKE, "store_session_credentials",
                         {"account": account, "accessToken": "e2e-token", "refreshToken": "", "offlineGrant": None})
    check(stored == {"resolved": None}, f"a session is stored for the account ({stored})")
    jobs = []
    # The jobs' sources lie in a folder the user picked once; a grant holds only for a folder
    # that is there.
    songs = os.path.join(os.environ["HOME"], "paused-songs")
    for name in ("Discard Me", "Resume Me"):
        os.makedirs(os.path.join(songs, name), exist_ok=True)
    pick_in_dialog(d, songs)
    for name in ("Discard Me", "Resume Me"):
        made = d.run_async(INVOKE, "persist_paused_upload_job",
                           {"accountId": account, "sourceRef": os.path.join(songs, name),
                            "selectedDifficulties": ["a.osu"],
                            "packageSha256": "ab" * 32, "packageSize": 1048576})
        jobs.append((made.get("resolved") or {}).get("sessionUuid"))
    check(all(jobs), f"two paused upload jobs are saved ({jobs})")
    d.run("localStorage.setItem('quarn-account-id', arguments[0]);"
          " window.dispatchEvent(new Event('quarn-active-account-change'));", account)
    cards = d.wait_for("(() => { const s = document.querySelector('[aria-label=\"Paused uploads\"]');"
                       " return s && s.querySelectorAll('[data-job]').length === 2 ? s.textContent : null; })()", 100)
    check(cards is not None and "1.0 MB · 1 selected difficulty · SHA-256 abababababab…" in cards,
          f"signed in, the paused jobs are listed with their sizes ({cards})")
    d.click(f"[data-job='{jobs[0]}'] .button-danger-quiet")
    discarded = d.wait_for("(() => { const c = document.querySelector("
                           f"'[aria-label=\"Upload history\"] [data-job=\"{jobs[0]}\"]');"
                           " return c ? c.textContent : null; })()", 100) or ""
    check(discarded.startswith("×Discard Me") and "Canceled" in discarded,
          f"discarding a paused job moves it to the history as Canceled ({discarded})")
    d.click(f"[data-job='{jobs[1]}'] .button-coral")
    resumed = d.wait_for("(() => { const a = document.querySelector('.uploads-page [role=alert]');"
                         " return a ? a.textContent : null; })()", 100)
    # The job's package and server session are made up, so the native side refuses the resume.
    check(isinstance(resumed, str) and resumed.startswith("Could not resume upload: ") and len(resumed) > 25,
          f"a refused resume shows the native reason after the page's words ({resumed})")
    shot(d, "transfers-uploads-live-en")
    d.run("localStorage.removeItem('quarn-account-id');"
          " window.dispatchEvent(new Event('quarn-active-account-change'));")


SHOTS = {}


def shot(d, name):
    path = os.path.join(SHOTS["out"], f"{name}.png")
    with open(path, "wb") as f:
        f.write(base64.b64decode(d.call("GET", "screenshot")))
    with open(os.path.join(SHOTS["out"], f"texts-{name}.txt"), "w", encoding="utf-8") as f:
        f.write(d.run("return document.body.innerText"))


def second_run(d, marker):
    check(wait_for_page(d), "the page renders again after a restart")
    stored = d.run("return localStorage.getItem('quarn-e2e-marker')")
    check(stored == marker, f"web storage written in one run is there in the next ({stored})")
    kept = d.run(DIRECTION)
    check(kept == {"lang": "en", "dir": "ltr", "rtl": "false", "railRight": False, "stored": ["en", "en"]},
          f"the chosen language survives the restart ({kept})")


# What the document says about its language and where the rail stands.
DIRECTION = """
const frame = document.querySelector('.app-frame');
const rail = document.querySelector('.rail').getBoundingClientRect();
const main = document.querySelector('.main-area').getBoundingClientRect();
return { lang: document.documentElement.lang, dir: document.documentElement.dir,
         rtl: frame.getAttribute('data-rtl'), railRight: rail.left > main.left,
         stored: [localStorage.getItem('quarn-lang'), localStorage.getItem('tolvek-lang')] };
"""


COLOURS = """
const bg = (css) => getComputedStyle(document.querySelector(css)).backgroundColor;
// A button with only the plain class: one on the page, else one put where the library's own
// plain buttons stand, for as long as it is measured.
let plain = [...document.querySelectorAll('button.button')].find((b) => b.classList.length === 1);
let probe = null;
if (!plain) {
  probe = document.createElement('button');
  probe.className = 'button';
  probe.textContent = 'Retry loading';
  (document.querySelector('.library-section') || document.body).appendChild(probe);
  plain = probe;
}
const style = getComputedStyle(plain);
const rgb = (c) => (c.match(/[\\d.]+/g) || []).slice(0, 3).map(Number);
const lum = (c) => { const [r, g, b] = rgb(c).map((v) => { v /= 255;
  return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
const [hi, lo] = [lum(style.color), lum(style.backgroundColor)].sort((a, b) => b - a);
const alpha = (style.backgroundColor.match(/rgba\\(.*,\\s*([\\d.]+)\\)/) || [0, '1'])[1];
const plainButton = { ink: style.color, ground: style.backgroundColor, opaque: Number(alpha) === 1,
                      contrast: Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100 };
if (probe) probe.remove();
return { paper: bg('body'), rail: bg('.rail'), topline: bg('.topline'), plainButton,
         prefersLight: matchMedia('(prefers-color-scheme: light)').matches };
"""


def apply_preferences(d, language, theme):
    """Stores the preferences natively, as the language button and settings do, and reloads."""
    saved = d.run_async(INVOKE, "save_backup_preferences", {"language": language, "theme": theme})
    d.run("location.reload();")
    time.sleep(0.5)
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            state = d.run("return [document.documentElement.lang, document.documentElement.dataset.theme,"
                          " !!document.querySelector('.app-frame')]")
        except Exception:  # the page is still reloading
            state = None
        if state == [language, theme, True]:
            return saved == {"resolved": None}
        time.sleep(0.2)
    return False


TRANSFER_LABELS_FA = {"Transfer Center": "مرکز انتقال", "Downloads": "دریافت‌ها", "Uploads": "بارگذاری‌ها"}


def screenshots(d, out):
    """A screenshot of each theme in each language at two widths, and the visible texts."""
    for theme in ("dark", "light", "system"):
        for language in ("fa", "en"):
            check(apply_preferences(d, language, theme), f"the page shows {theme} in {language}")
            for width in (1280, 700):
                d.call("POST", "window/rect", {"width": width, "height": 800})
                time.sleep(0.6)
                seen = d.run("return window.innerWidth")
                check(seen == width, f"the view is {width} px wide (got {seen})")
                if width == 1280:
                    colours = d.run(COLOURS)
                    light = theme == "light" or (theme == "system" and colours["prefersLight"])
                    expected = ({"paper": "rgb(242, 239, 231)", "rail": "rgb(16, 23, 32)"} if light else
                                {"paper": "rgb(16, 21, 30)", "rail": "rgb(16, 21, 30)"})
                    expected["topline"] = "rgb(17, 24, 33)"
                    check({k: colours[k] for k in expected} == expected,
                          f"{theme} draws the {'light' if light else 'dark'} token set ({colours})")
                    plain = colours["plainButton"]
                    check(plain["opaque"] and plain["contrast"] >= 4.5,
                          f"a plain button in {theme} has its own ground and readable text ({plain})")
                path = os.path.join(out, f"shell-{theme}-{language}-{width}.png")
                check(d.shot(path), f"a screenshot is saved as {path}")
            if theme == "dark":
                d.call("POST", "window/rect", {"width": 1280, "height": 800})
                time.sleep(0.6)
                for label, name in (("Transfer Center", "center"), ("Downloads", "downloads"), ("Uploads", "uploads")):
                    d.run(GO_TO, label if language == "en" else TRANSFER_LABELS_FA[label])
                    time.sleep(0.4)
                    shot(d, f"transfers-{name}-{language}")
                d.run(GO_TO, "My Maps" if language == "en" else "نقشه‌های من")
                time.sleep(0.4)
                with open(os.path.join(out, f"texts-{language}.txt"), "w", encoding="utf-8") as f:
                    f.write(d.run("return document.body.innerText"))
                d.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', ctrlKey: true}));")
                time.sleep(0.5)
                check(d.run("return !!document.querySelector('.command-palette')"), "Ctrl+K opens the palette")
                with open(os.path.join(out, f"palette-{language}.png"), "wb") as f:
                    f.write(base64.b64decode(d.call("GET", "screenshot")))
                with open(os.path.join(out, f"texts-palette-{language}.txt"), "w", encoding="utf-8") as f:
                    f.write(d.run("return document.querySelector('.command-palette').innerText"))
                d.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));")


# The desktop's chooser is a window the driver cannot reach. The test build stands in for it:
# the next file or folder dialog the program opens answers with the value written to the file
# QUARN_TEST_DIALOG_ANSWER names (and takes it away), and what it answers is granted to the
# page exactly as a user's pick would be.
DIALOG_ANSWER = "QUARN_TEST_DIALOG_ANSWER"


def dialog_answer(value):
    """Puts the answer of the next dialog in place; None leaves the next dialog cancelled."""
    path = os.environ[DIALOG_ANSWER]
    if value is None:
        if os.path.exists(path):
            os.remove(path)
        return
    with open(path + ".part", "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.replace(path + ".part", path)


def pick_in_dialog(d, value, service="open", directory=True):
    """Picks a place through the program's own dialog, as the page's buttons do: a folder, or
    a file with directory=False, or the file named in a save dialog with service="save"."""
    dialog_answer(value)
    options = {"directory": directory} if service == "open" else {}
    picked = d.run_async(RAW_INVOKE, f"plugin:dialog|{service}", {"options": options})
    check(picked == {"ok": True, "value": value}, f"the dialog picks {value} ({picked})")


STATUS = "(document.querySelector('.status-line') || {}).textContent || ''"


def wait_status(d, text, tries=150):
    return d.wait_for(f"({STATUS}).includes({json.dumps(text)}) && {STATUS}", tries) or d.run("return " + STATUS)


def mount_full_disk(name):
    """A tmpfs with no room left, or None with the reason it could not be had (only a user allowed
    to mount gets one)."""
    place = tempfile.mkdtemp(prefix=f"full-{name}-", dir=os.environ["HOME"])
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", place], capture_output=True, text=True)
    if made.returncode != 0:
        return None, f"mounting a tmpfs is not allowed here ({made.stderr.strip() or made.returncode})"
    try:
        with open(os.path.join(place, "filler"), "wb") as f:
            while True:
                f.write(b"\0" * 4096)
                f.flush()
    except OSError:
        pass
    return place, None


def stable_fixture(fixtures):
    """A stable installation folder: two beatmap sets (one with its audio) and a skin."""
    root = os.path.join(os.environ["HOME"], "fixture-osu")
    ogg = os.path.join(root, "Songs", "100 Ogg")
    renatus = os.path.join(root, "Songs", "200 Soleily - Renatus")
    skin = os.path.join(root, "Skins", "Modified Classic")
    for folder in (ogg, renatus, skin):
        os.makedirs(folder, exist_ok=True)
    with zipfile.ZipFile(os.path.join(fixtures, "archives", "ogg-beatmap.osz")) as z:
        for name in ("oggbeatmap.osu", "track.ogg"):
            with open(os.path.join(ogg, name), "wb") as f:
                f.write(z.read(name))
    shutil.copy(os.path.join(fixtures, "beatmaps", "Soleily - Renatus (Gamu) [Insane].osu"), renatus)
    with zipfile.ZipFile(os.path.join(fixtures, "archives", "modified-classic-20220723.osk")) as z:
        z.extractall(skin)
    return root


def lazer_fixture():
    root = os.path.join(os.environ["HOME"], "lazer-data")
    os.makedirs(os.path.join(root, "files"), exist_ok=True)
    open(os.path.join(root, "client.realm"), "wb").close()
    return root


def companion_calls(log):
    if not os.path.exists(log):
        return []
    verbs = []
    with open(log, encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            args = json.loads(line)["args"]
            if args[:2] == ["run", "--project"] and len(args) > 4 and args[3] == "--":
                args = args[4:]
            verbs.append(args[0])
    return verbs


def add_folder(d, folder, choice):
    """Adds a folder through the page's add button and the client picker."""
    dialog_answer(folder)
    picker = d.wait_for("document.querySelector('.install-picker') && "
                        "document.querySelector('.install-picker').innerText", 30)
    check(bool(picker) and "What kind of folder are you adding?" in picker,
          f"the client picker asks which kind of folder ({picker!r})")
    d.click(f".install-picker .install-choice:nth-of-type({choice})")
    return wait_status(d, "Ready to scan")


def switch_language(d):
    # Notices may cover the top line's corner for a while: the button is pressed directly.
    before = d.run("return document.documentElement.lang")
    d.run("document.querySelector('.language-button').click();")
    d.wait_for(f"document.documentElement.lang !== {json.dumps(before)}", 30)
    time.sleep(0.4)


def library_pages(d, out, fixtures, log):
    check(wait_for_page(d), "the page renders for the library pages")
    d.run("localStorage.setItem('quarn-lang', 'en'); location.reload();")
    time.sleep(0.5)
    check(wait_for_page(d), "the page renders in English")
    ready = d.wait_for("!document.querySelector('.library-loading') && document.querySelector('.library-section')", 100)
    check(bool(ready), "the library has loaded")

    root = stable_fixture(fixtures)
    d.click(".library-heading .button-coral")
    d.shot(os.path.join(out, "library-picker-en.png"))
    status = add_folder(d, root, 1)
    check(status == "Ready to scan", f"the stable folder is added ({status!r})")
    listed = d.run_async(RAW_INVOKE, "list_installations", {})
    added = [i for i in listed.get("value", []) if i["path"] == root]
    check(len(added) == 1 and added[0]["name"] == "Stable · fixture-osu" and added[0]["kind"] == "stable",
          f"it is registered under a name from its folder ({added})")

    check(d.click_text(".library-section .empty-state button", "Scan libraries"), "the rescan button is there")
    status = wait_status(d, "Library scan completed successfully.", 300)
    check(status == "Library scan completed successfully.", f"the rescan completes ({status!r})")
    titles = d.wait_for("[...document.querySelectorAll('.map-set-title')].map((e) => e.textContent)", 50) or []
    check("Renatus" in titles and titles.count("BeatmapWithOgg") == 2,
          f"the list shows the sets of both installations ({titles})")
    d.shot(os.path.join(out, "library-en.png"))
    # A rescan's result keeps its member order into the page too; the page's own rescan has
    # already run, so this one finds the same library.
    scanned = d.run_async(KEYS, "scan_library_generation", {})
    check((scanned.get("value") or [])[:5] == ["snapshot", "scanned_installations",
                                           "unavailable_installations", "failed_installations",
                                           "unsupported_lazer_installations"],
          f"a rescan's result arrives in its record's order ({scanned})")

    d.type(".topline .search-box input", "renatus")
    shown = d.wait_for("document.querySelectorAll('.map-set').length === 1 && "
                       "document.querySelector('.result-count').textContent", 50)
    check(shown == "1 ITEM", f"typing filters the list ({shown})")
    d.click(".map-set-heading .content-select")
    selected = d.wait_for("document.querySelectorAll('.map-set.is-selected').length", 30)
    check(selected == 1, f"the set is selected ({selected})")
    bar = d.wait_for("document.querySelector('.share-selection-bar')?.textContent", 30) or ""
    check(bar.startswith("1 selected for sharing"), f"the selection bar counts the set ({bar})")
    # The bar sticks to the bottom of the view, where the driver brings what it clicks later on.
    check(d.click_text(".share-selection-bar button", "Clear selection"), "the bar clears the selection")
    check(d.wait_for("!document.querySelector('.share-selection-bar') && "
                     "document.querySelectorAll('.map-set.is-selected').length === 0", 30),
          "the selection and its bar are gone")
    d.type(".topline .search-box input", "")
    d.click_text(".library-toolbar [role=tab]", "Lazer")
    empty = d.wait_for("document.querySelectorAll('.map-set').length === 0 && "
                       "document.querySelector('.library-section').innerText.includes('No matches')", 30)
    check(bool(empty), "the lazer tab shows no stable set")
    d.click_text(".library-toolbar [role=tab]", "All sources")

    # The set of the added folder: the first card whose details are not opened yet.
    marked = d.wait_for("""(() => {
const cards = [...document.querySelectorAll('.map-set')];
const card = cards.find((c) => c.querySelector('.map-set-title').textContent === 'BeatmapWithOgg');
if (card) card.querySelector('.map-set-details').setAttribute('data-e2e-details', '1');
return !!card;
})()""", 50)
    check(marked is True, "the set with audio is listed again under all sources")
    d.click("[data-e2e-details]")
    d.click(".map-preview-button")
    playing = d.wait_for("document.querySelector('.map-preview-button.is-playing') && "
                         "document.querySelector('.map-preview-button').textContent", 100)
    check(playing == "⏹ Stop preview", f"the preview plays: its audio element reached playing ({playing})")
    element = d.run("return [...document.querySelectorAll('audio.map-preview-audio')]"
                    ".map((a) => [a.paused, a.src.startsWith('http://127.0.0.1:')])")
    check(element == [[False, True]], f"one audio element plays the loopback stream ({element})")
    d.shot(os.path.join(out, "library-preview-en.png"))
    d.click_text(".rail-link", "Skins", ".rail-label")
    skins = d.wait_for("[...document.querySelectorAll('.skin-card .skin-name')].map((e) => e.textContent)", 50)
    check(skins == ["osu!classic (modified)"], f"the skins page lists the skin by its own name ({skins})")
    d.shot(os.path.join(out, "skins-en.png"))
    d.click_text(".rail-link", "My Maps", ".rail-label")
    d.wait_for("document.querySelector('.map-set')", 30)
    check(d.run("return document.querySelectorAll('audio').length") == 0,
          "leaving the page stopped the preview and took its player away")

    new_id = added[0]["id"] if added else 0
    d.run("""
const select = document.querySelector('.top-destination-control select');
select.value = String(arguments[0]);
select.dispatchEvent(new Event('change', { bubbles: true }));
""", new_id)
    status = wait_status(d, "Default")
    listed = d.run_async(RAW_INVOKE, "list_installations", {}).get("value", [])
    check(status == "Default" and [i["id"] for i in listed if i["is_default"]] == [new_id],
          f"the top line's destination sets the default installation ({status!r})")

    # Persian, right to left: the same pages as a user reading them would see.
    switch_language(d)
    d.shot(os.path.join(out, "library-fa.png"))
    persian = d.run("return document.body.innerText")
    with open(os.path.join(out, "texts-library-fa.txt"), "w", encoding="utf-8") as f:
        f.write(persian)
    check(all(t in persian for t in ("کتابخانه شما", "همه منابع", "۰۱ / محتوا", "quarn · فهرست محلی")),
          "the library page reads in Persian")
    check(d.run("return document.documentElement.dir") == "rtl", "and right to left")
    d.click_text(".rail-link", "اسکین‌ها", ".rail-label")
    time.sleep(0.4)
    d.shot(os.path.join(out, "skins-fa.png"))
    switch_language(d)

    # The lazer page with the integration off calls nothing; switched on, it reads each
    # installation through the companion.
    d.click_text(".rail-link", "Lazer status", ".rail-label")
    d.wait_for("document.querySelector('.lazer-page')", 30)
    lazer_root = lazer_fixture()
    d.click_text(".lazer-actions button", "+ Add Lazer Folder")
    status = add_folder(d, lazer_root, 2)
    check(status == "Ready to scan", f"the lazer folder is added ({status!r})")
    card = d.wait_for("document.querySelector('.lazer-install-card') && "
                      "document.querySelector('.lazer-install-card').innerText", 30) or ""
    check("Lazer client · lazer-data" in card, f"the lazer page lists it ({card!r})")
    time.sleep(1)
    check(companion_calls(log) == [], f"with the integration off the companion never ran ({companion_calls(log)})")
    off = d.run("return [!!document.querySelector('.lazer-badges'), "
                "[...document.querySelectorAll('.lazer-actions button')][0].disabled, "
                "document.querySelector('.lazer-opt-in-card').classList.contains('is-off')]")
    check(off == [False, True, True], f"no badges, no rescan, the amber card ({off})")
    d.shot(os.path.join(out, "lazer-off-en.png"))
    d.click(".lazer-opt-in-switch input")
    badges = d.wait_for("document.querySelector('.lazer-badges') && "
                        "[...document.querySelectorAll('.lazer-badges span')].map((e) => e.textContent)", 150)
    check(badges == ["State: Unverified", "Schema: v52 (actual: v52)", "Lock: Clean", "3 sets", "7 diffs",
                     "1 collections"], f"switched on, the health badges show ({badges})")
    check(companion_calls(log) == ["health", "collections"],
          f"the companion ran once per command, one after another ({companion_calls(log)})")
    d.shot(os.path.join(out, "lazer-on-en.png"))
    d.click_text(".lazer-collections button", "Select for sharing")
    status = wait_status(d, "No matching")
    check(status == 'No matching indexed difficulties found for collection "Faves" in Lazer client · lazer-data.',
          f"a collection without indexed difficulties says so ({status!r})")
    switch_language(d)
    d.shot(os.path.join(out, "lazer-fa.png"))
    with open(os.path.join(out, "texts-lazer-fa.txt"), "w", encoding="utf-8") as f:
        f.write(d.run("return document.body.innerText"))
    switch_language(d)


def companion_scenario(out):
    scenario = os.path.join(out, "companion-scenario.json")
    log = scenario + ".log"
    if os.path.exists(log):
        os.remove(log)
    health = {"ok": True, "compatibilityState": "unverified", "schemaVersion": 52, "configuredSchemaVersion": 52,
              "actualSchemaVersion": 52, "beatmapSetCount": 3, "difficultyCount": 7, "lockPresent": False}
    collections = {"ok": True, "totalCollections": 1, "offset": 0, "limit": 100,
                   "collections": [{"name": "Faves", "beatmapCount": 2, "beatmapHashes": ["a" * 32, "b" * 32]}]}
    with open(scenario, "w") as f:
        json.dump({"log": log, "replies": [{"verb": "health", "stdout": health},
                                           {"verb": "collections", "stdout": collections}]}, f)
    return scenario, log


def verdict(program_log=None):
    """The exit code of a run: 1 when any check failed. On a failure the end of what the
    program printed (its `program_log`) is shown too: it tells a crash from a slow page."""
    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        if program_log and os.path.exists(program_log):
            with open(program_log, encoding="utf-8", errors="replace") as f:
                tail = f.readlines()[-40:]
            print(f"--- the last lines of {program_log}:\n" + "".join(tail), flush=True)
        return 1
    return 0


COMMAND_RECORD = "commands-received.txt"


def start_share_service(service, seed):
    """The fake share service holding the seed folder's items, and its ready line. The program
    that the driver starts inherits the variables that let it trust and reach the service."""
    work = tempfile.mkdtemp(prefix="service-", dir=os.environ["HOME"])
    process = subprocess.Popen([service, "--seed", seed, "--work-dir", work], stdout=subprocess.PIPE, text=True)
    ready = json.loads(process.stdout.readline())
    os.environ["QUARN_TEST_CA_FILE"] = ready["ca_file"]
    os.environ["QUARN_TEST_CONNECT_TO"] = ready["connect_to"]
    return process, ready


def run_isolated(out, session):
    """Runs this script again in a home of its own below `out`, under a virtual display and,
    unless there is one, inside the D-Bus session that `session` (a command prefix) starts."""
    # The home is exported before the D-Bus session so that its services inherit it.
    os.makedirs(out, exist_ok=True)
    home = tempfile.mkdtemp(prefix="home-", dir=out)
    # The program notes every command it receives; home_settings_test.py reads these records.
    record = os.path.join(out, COMMAND_RECORD)
    if os.path.exists(record):
        os.remove(record)
    # Replies longer than a few kilobytes go to the page in parts, so that the window tests read
    # replies in parts as well as whole.
    env = dict(os.environ, QUARN_E2E_INSIDE="1", HOME=home, QUARN_TEST_COMMAND_RECORD=record,
               QUARN_TEST_DIALOG_ANSWER=os.path.join(home, "dialog-answer.json"),
               QUARN_TEST_REPLY_PART_SIZE="1024",
               XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_RUNTIME_DIR=os.path.join(home, "run"))
    for key in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
        os.makedirs(env[key])
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    command = [sys.executable] + sys.argv
    if not os.environ.get("DISPLAY"):
        command = ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24"] + command
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        command = session + command
    try:
        return subprocess.call(command, env=env)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def e2e_main(body, *options, keyring=False, outside=None):
    """The start every end-to-end script shares; ends the process with the script's status.
    Reads --binary, --out and the script's own `options` (each required). Run from the test, it
    runs itself again in a home of its own (run_isolated) under an unlocked keyring when
    `keyring` (it then takes --keyring-session too), else under a plain session bus, and ends
    with `outside(args, status)` when given, else that status. Run so, it ends with `body(args)`."""
    parser = argparse.ArgumentParser()
    for option in ("--binary", "--out", *options) + (("--keyring-session",) if keyring else ()):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    if os.environ.get("QUARN_E2E_INSIDE"):
        sys.exit(body(args))
    session = [args.keyring_session, os.path.join(args.out, "bus.log"), "unlocked"] if keyring \
        else ["dbus-run-session", "--"]
    status = run_isolated(args.out, session)
    sys.exit(outside(args, status) if outside else status)


@contextlib.contextmanager
def driver(log=None):
    """A WebKitWebDriver (start_driver) for the length of the block: its port."""
    process, port = start_driver(log)
    try:
        yield port
    finally:
        process.terminate()
        process.wait(timeout=10)


@contextlib.contextmanager
def program(port, binary, *switches, size=None):
    """The program started through the driver at `port` with the given switches, its window at
    `size` (width, height) when given; its session ends with the block."""
    d = Driver(port)
    d.start(binary, *switches)
    try:
        if size:
            d.call("POST", "window/rect", {"width": size[0], "height": size[1]})
        yield d
    finally:
        d.stop()


@contextlib.contextmanager
def window(binary, *switches, size=None, log=None):
    """The program through a driver of its own, both ended with the block."""
    with driver(log) as port, program(port, binary, *switches, size=size) as d:
        yield d


@contextlib.contextmanager
def share_service(service, seed):
    """The fake share service (start_share_service) for the length of the block, unless the block
    ends it first: the process and its ready line."""
    process, ready = start_share_service(service, seed)
    try:
        yield process, ready
    finally:
        if process.poll() is None:
            process.terminate()
            process.wait(timeout=10)


def main(args):
    # A profile folder that cannot be chosen fails the setup step: no window, exit code 101.
    blocked = os.path.join(os.environ["HOME"], "not-a-folder")
    with open(blocked, "w") as f:
        f.write("x")
    # Where the page's sandbox cannot start, the program says so and starts without it.
    no_bwrap = os.path.join(os.environ["HOME"], "no-bwrap")
    failed = subprocess.run([args.binary], env=dict(os.environ, XDG_DATA_HOME=blocked,
                                                    QUARN_TEST_SANDBOX_HELPER=no_bwrap),
                            capture_output=True, text=True, timeout=60)
    check(failed.returncode == 101, f"a failed setup ends the program with 101 ({failed.returncode})")
    lines = failed.stderr.strip().split("\n")
    check(lines[0] == "quarn: the page runs without its sandbox, which cannot start on this "
          f"machine: {no_bwrap} is not installed", f"a sandbox that cannot start is told ({lines[0]!r})")
    check(lines[-1].startswith(
        "error while running quarn desktop: Failed to resolve webview profile data directory: "
        "Failed to access canonical webview directory"), f"and says why ({failed.stderr.strip()!r})")

    SHOTS["out"] = args.out
    # The program started by the driver inherits the driver's environment: the fake companion.
    scenario, companion_log = companion_scenario(args.out)
    os.environ["RIRAR_EVOVOROZI_BIN"] = args.companion
    os.environ["QUARN_FAKE_COMPANION_SCENARIO"] = scenario

    program_log = os.path.join(args.out, "program.txt")
    with open(program_log, "w") as log, driver(log) as port:
        marker = f"marker-{os.getpid()}-{time.time()}"
        folders = []
        with program(port, args.binary) as d:
            check(d.capabilities.get("browserName") == "quarn",
                  "the driver reaches the program in automation mode")
            folders = first_run(d, marker, args.out, args.fixtures)
        left = folders
        for _ in range(50):
            left = [f for f in folders if os.path.exists(f)]
            if not left:
                break
            time.sleep(0.1)
        check(bool(folders) and not left, f"closing the window removes the session folder ({left})")
        time.sleep(1)
        check(os.path.isdir(os.path.join(os.environ["XDG_DATA_HOME"], "ex.quarn.desktop")),
              "the web view's profile lives in the chosen folder")
        with program(port, args.binary, "--e2e-free-size") as d:
            second_run(d, marker)
            transfers(d)
            screenshots(d, args.out)
        with program(port, args.binary) as d:
            library_pages(d, args.out, args.fixtures, companion_log)

    return verdict(program_log)


if __name__ == "__main__":
    e2e_main(main, "--fixtures", "--companion")
