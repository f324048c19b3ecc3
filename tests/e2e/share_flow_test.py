#!/usr/bin/env python3
"""Creates a share from the library of the real program against the fake share service and
receives it in a second profile: three difficulties of a set and a skin are selected, a failed
queueing is retried with only the rest, the uploads show their progress in the transfer panel,
the share code appears with one notice; then the code and PIN open the share elsewhere, one
difficulty is unticked, and the items are saved into a folder and imported into a stable
installation whose library refreshes. Screenshots and visible texts land in --out.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test as w  # noqa: E402
from window_test import RAW_INVOKE, TYPE, check, wait_for_page  # noqa: E402
from window_test import click_button as click_text, go_rail as go, page_status as status  # noqa: E402

ACCOUNT = "e2e-sharer"
PIN = "e2e-pin-1234"
VERSIONS = ["Easy", "Normal", "Hard", "Insane"]
CHOSEN = ["Easy", "Hard", "Insane"]
SET_DIR = "300 Soleily - Renatus"
SKIN_DIR = "Modified Classic"

# Records every notice the page shows and every state of the transfer panel's work card.
RECORD = """
window.__e2eToasts = [];
window.__e2ePanel = [];
new MutationObserver(() => {
  for (const t of document.querySelectorAll('.app-toast')) {
    if (t.dataset.e2eSeen) continue;
    t.dataset.e2eSeen = '1';
    window.__e2eToasts.push(t.querySelector('.app-toast-message')?.textContent ?? '');
  }
  const card = document.querySelector('#transfer-center .transfer-work-item');
  if (card) {
    const text = card.textContent + (card.querySelector('[role=progressbar][aria-valuenow]') ? ' [bar]' : '');
    if (window.__e2ePanel.at(-1) !== text) window.__e2ePanel.push(text);
  }
}).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
return true;
"""

# The press on the folder button, once the folder dialog's answer is in place.
PRESS_FOLDER = """
const button = document.querySelector('.receive-folder');
if (!button || button.disabled) return false;
button.click();
return true;
"""


class Fake:
    def __init__(self, binary, work):
        self.proc = subprocess.Popen([binary, "--work-dir", work], stdout=subprocess.PIPE, text=True)
        ready = json.loads(self.proc.stdout.readline())
        self.base = ready["base_url"]
        os.environ["QUARN_TEST_CA_FILE"] = ready["ca_file"]
        os.environ["QUARN_TEST_CONNECT_TO"] = ready["connect_to"]

    def post(self, path, body):
        req = urllib.request.Request(self.base + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=20) as r:
            return json.loads(r.read() or b"null")

    def log(self):
        with urllib.request.urlopen(self.base + "/_fake/log", timeout=20) as r:
            return json.loads(r.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


def shot(d, out, name):
    # The window's picture follows the page a moment later; a scroll makes it repaint.
    d.run("window.scrollBy(0, 1); window.scrollBy(0, -1);")
    time.sleep(0.6)
    path = os.path.join(out, f"{name}.png")
    saved = d.shot(path)
    with open(os.path.join(out, f"{name}.txt"), "w", encoding="utf-8") as f:
        f.write(d.run("return document.body.innerText"))
    check(saved, f"a screenshot is saved as {path}")


def persian_shot(d, out, name):
    d.run("document.querySelector('.language-button').click();")
    check(d.wait_for("document.documentElement.lang === 'fa'", 50), f"the page switches to Persian for {name}")
    time.sleep(0.3)
    shot(d, out, name)
    d.run("document.querySelector('.language-button').click();")
    check(d.wait_for("document.documentElement.lang === 'en'", 50), "the page switches back to English")


def sender_fixture(fixtures):
    """A stable installation with one set of four difficulties and one skin."""
    root = os.path.join(os.environ["HOME"], "sender-osu")
    songs = os.path.join(root, "Songs", SET_DIR)
    skin = os.path.join(root, "Skins", SKIN_DIR)
    os.makedirs(songs)
    os.makedirs(skin)
    with open(os.path.join(fixtures, "beatmaps", "Soleily - Renatus (Gamu) [Insane].osu"), encoding="utf-8") as f:
        original = f.read()
    for version in VERSIONS:
        text = original.replace("Version:Insane", f"Version:{version}")
        with open(os.path.join(songs, f"Soleily - Renatus (Gamu) [{version}].osu"), "w", encoding="utf-8") as f:
            f.write(text)
    with zipfile.ZipFile(os.path.join(fixtures, "archives", "modified-classic-20220723.osk")) as z:
        z.extractall(skin)
    return root


def sign_in(d, base):
    stored = d.run_async(RAW_INVOKE, "store_session_credentials",
                         {"account": ACCOUNT, "accessToken": "e2e-token", "refreshToken": "e2e-refresh",
                          "offlineGrant": None})
    check(stored.get("ok") is True, f"a session is saved for the account ({stored})")
    d.run("""
localStorage.setItem('quarn-lang', 'en');
localStorage.setItem('quarn-accounts-v1', JSON.stringify([{ id: arguments[0], username: 'sharer' }]));
localStorage.setItem('quarn-account-id', arguments[0]);
""", ACCOUNT)


def register(d, root, name):
    w.pick_in_dialog(d, root)
    added = d.run_async(RAW_INVOKE, "register_installation", {"path": root, "kind": "stable", "name": name})
    check(added.get("ok") is True, f"the stable installation {name} is registered ({added})")
    made = d.run_async(RAW_INVOKE, "set_default_installation", {"installationId": (added.get("value") or {}).get("id")})
    check(made.get("ok") is True, f"it is the default installation ({made})")


def reload(d):
    d.call("POST", "refresh", {})
    check(wait_for_page(d), "the page renders again")
    check(d.run(RECORD) is True, "the page's notices are recorded")


def create_share(d, fake, out, fixtures):
    root = sender_fixture(fixtures)
    check(wait_for_page(d), "the page renders its frame")
    sign_in(d, fake.base)
    register(d, root, "sender")
    reload(d)
    check(d.wait_for("!!document.querySelector('.hero-actions')", 100), "the library page shows")
    check(click_text(d, "↻ Scan libraries"), "the user rescans the library")
    check(d.wait_for("document.querySelectorAll('.map-set').length === 1", 300), "the scanned set is listed")

    d.run("document.querySelector('.map-set-expand').click();")
    check(d.wait_for("document.querySelectorAll('.map-difficulty input').length === 4", 50),
          "the set shows its four difficulties")
    for version in CHOSEN:
        d.run("[...document.querySelectorAll('.map-difficulty')].find((r) => r.textContent.includes(arguments[0]))"
              ".querySelector('input').click();", version)
    go(d, "Skins")
    check(d.wait_for("document.querySelectorAll('.skin-card').length === 1", 50), "the skin is listed")
    d.run("document.querySelector('.skin-card .skin-select input').click();")
    bar = d.wait_for("document.querySelector('.share-selection-bar')?.textContent", 30) or ""
    check(bar.startswith("4 selected for sharing"), f"the bar counts three difficulties and the skin ({bar})")

    # The skin folder is away while the share is first created: its upload cannot be queued.
    skin = os.path.join(root, "Skins", SKIN_DIR)
    shutil.move(skin, skin + ".away")
    check(click_text(d, "Prepare share"), "the user prepares the share")
    check(d.wait_for("document.querySelector('[role=dialog]')?.textContent.includes('Create a share link?')", 30),
          "the share dialog opens")
    shot(d, out, "share-dialog-en")
    persian_shot(d, out, "share-dialog-fa")
    d.run(TYPE, ".share-dialog input[type=password]", f"  {PIN} ")
    d.run("[...document.querySelectorAll('.share-dialog label')].find((l) => l.textContent.includes("
          "'the code itself grants access')).querySelector('input').click();")
    check(click_text(d, "Upload and create share"), "the user starts the upload")
    refused = d.wait_for("document.querySelector('.page .status-line')?.textContent === "
                         "'Selected content path does not exist' && 'refused'", 200)
    check(refused == "refused", f"the skin's queueing fails with the native message ({status(d)})")
    check(d.run("return !!document.querySelector('[role=dialog]')"), "the dialog stays open after the failure")

    # Two slow answers of the object storage let the panel show the uploads' progress.
    fake.post("/_fake/steer", {"route": "PUT /o/{key}", "steer": {"delay_ms": 1500, "times": 2}})
    shutil.move(skin + ".away", skin)
    check(click_text(d, "Upload and create share"), "the user presses create again")
    code = d.wait_for("document.querySelector('.share-result-code')?.textContent", 600)
    check(bool(code) and len(code) == 32, f"the share code is shown under the library ({code})")

    # The jobs the native side holds carry what each queueing call sent.
    listed = d.run_async(RAW_INVOKE, "list_upload_jobs", {"accountId": ACCOUNT}).get("value") or []
    # Both jobs may carry the same second: they are compared set first, skin second.
    jobs = sorted(listed, key=lambda j: (j["metadata"] or {}).get("contentType", ""))
    sent = [{"accountId": j["accountId"], "apiBaseUrl": j["apiBase"], "sourcePath": j["sourceRef"],
             "difficultyPaths": j["selectedDifficulties"], "metadata": j["metadata"], "state": j["state"]}
            for j in jobs]
    set_path = os.path.join(root, "Songs", SET_DIR)
    want_set = {"accountId": ACCOUNT, "apiBaseUrl": fake.base, "sourcePath": set_path,
                "difficultyPaths": [os.path.join(set_path, f"Soleily - Renatus (Gamu) [{v}].osu") for v in CHOSEN],
                "metadata": {"title": "Renatus", "artist": "Soleily", "creator": "Gamu", "version": ", ".join(CHOSEN),
                             "tags": "MBC7 Unisphere 地球ヤバイEP Chikyu Yabai", "contentType": "beatmap"},
                "state": "completed"}
    want_skin = {"accountId": ACCOUNT, "apiBaseUrl": fake.base, "sourcePath": skin, "difficultyPaths": [],
                 "metadata": {"title": "osu!classic (modified)", "artist": "", "creator": "Unknown", "version": "",
                              "tags": "", "contentType": "skin"},
                 "state": "completed"}
    check(sent == [want_set, want_skin],
          f"two jobs in all: the set with its three difficulties, then the skin queued on the retry ({sent})")
    uploads = [r for r in fake.log() if r["route"] == "POST /api/v1/storage/request-upload/"]
    check(len(uploads) == 2, f"each package is uploaded once ({len(uploads)})")
    made = [r for r in fake.log() if r["route"] == "POST /api/v1/storage/collections/create/"]
    body = json.loads(made[-1]["body"]) if made else {}
    check(len(made) == 1 and body.get("pin") == PIN and len(body.get("items", [])) == 2,
          f"one share is made over both packages with the trimmed PIN ({body})")

    panel = d.run("return window.__e2ePanel")
    check(any("Item 1 of 2: Soleily — Renatus" in p for p in panel),
          f"the panel names the item being uploaded ({panel[:3]})")
    check(any("%" in p and "[bar]" in p for p in panel), f"the panel shows the bytes of an upload with a bar ({panel})")
    counted = [p.split(": ")[0].split("Item ")[1] for p in panel if "Item " in p]
    check(all(int(c.split(" of ")[0]) <= int(c.split(" of ")[1]) for c in counted),
          f"the panel never counts past the last item ({counted})")
    toasts = [t for t in d.run("return window.__e2eToasts") if code and code in t]
    check(toasts == [f"Share created: {code}"],
          f"the share completes with exactly one notice ({d.run('return window.__e2eToasts')})")
    check(d.wait_for("!document.querySelector('.share-stop')", 50), "the selection bar is no longer busy")

    # The direct upload, which no page calls, does the same work without a queued job.
    normal = os.path.join(set_path, "Soleily - Renatus (Gamu) [Normal].osu")
    direct = d.run_async(RAW_INVOKE, "upload_stable_content",
                         {"accountId": ACCOUNT, "apiBaseUrl": fake.base, "sourcePath": set_path, "kind": "beatmap",
                          "difficultyPaths": [normal],
                          "metadata": {"title": "Renatus", "artist": "Soleily", "creator": "Gamu", "version": "Normal",
                                       "tags": ""}})
    digest = ((direct.get("value") or {}).get("sha256") or "").lower()
    check(direct.get("ok") is True and len(digest) == 64 and digest not in body.get("items", []),
          f"a direct upload of one more difficulty answers its own verified digest ({direct})")
    shot(d, out, "share-created-en")
    persian_shot(d, out, "share-created-fa")
    return code, os.path.join(root, "Songs", SET_DIR)


def receive_share(d, fake, out, code):
    check(wait_for_page(d), "the second profile renders its frame")
    d.run("localStorage.setItem('quarn-lang', 'en');")
    install = os.path.join(os.environ["HOME"], "receiver-osu")
    for sub in ("Songs", "Skins"):
        os.makedirs(os.path.join(install, sub), exist_ok=True)
    register(d, install, "receiver")
    reload(d)
    go(d, "Get a shared collection")
    check(d.wait_for("!!document.querySelector('.receive-page')", 50), "the receive page opens")
    d.run(TYPE, "input[name=share-code]", "-".join(code[i:i + 8] for i in range(0, 32, 8)))
    d.run(TYPE, "input[name=share-pin]", f"{PIN} ")
    check(click_text(d, "Look up code"), "the user looks the code up")
    items = d.wait_for("document.querySelectorAll('.receive-item').length === 2 && "
                       "[...document.querySelectorAll('.receive-item')].map((i) => i.textContent)", 200)
    check(bool(items), f"the share lists the set and the skin ({items}; {status(d)})")
    resolved = [r for r in fake.log() if r["route"] == "POST /api/v1/storage/collections/resolve/{code}/"]
    check(bool(resolved) and json.loads(resolved[-1]["body"] or "{}").get("pin") == PIN,
          f"the look-up sends the PIN without its trailing blank ({resolved[-1:]})")
    boxes = d.run("return [...document.querySelectorAll('.receive-difficulties input')].map((b) => b.checked)")
    check(boxes == [True, True, True], f"the set's three difficulties are ticked ({boxes})")
    d.run("[...document.querySelectorAll('.receive-difficulties label')].find((l) => l.textContent === 'Hard')"
          ".querySelector('input').click();")
    shot(d, out, "share-receive-en")
    persian_shot(d, out, "share-receive-fa")

    folder = tempfile.mkdtemp(prefix="received-", dir=os.environ["HOME"])
    check(d.wait_for("document.documentElement.lang === 'en' && "
                     "!document.querySelector('.receive-folder')?.disabled", 100), "the page is back in English")
    w.dialog_answer(folder)
    chose = d.run(PRESS_FOLDER)
    check(chose is True, "the user chooses a folder, and the folder dialog answers with the test's folder")
    check(d.wait_for(f"document.querySelector('.receive-folder')?.textContent === {json.dumps(folder)}", 200),
          "the chosen folder is shown")
    check(click_text(d, "Download selected"), "the user downloads the selection")
    done = d.wait_for("document.querySelector('.page .status-line')?.textContent.startsWith('Downloaded') && "
                      "document.querySelector('.page .status-line').textContent", 300)
    check(done == "Downloaded (2)", f"both items are downloaded ({done}; {status(d)})")
    check(len(os.listdir(folder)) == 2, f"two archives are in the folder ({os.listdir(folder)})")
    osz = [f for f in os.listdir(folder) if f.endswith(".osz")]
    check(len(osz) == 1, f"one of them is the set ({osz})")
    for name in osz:
        with zipfile.ZipFile(os.path.join(folder, name)) as z:
            names = [n for n in z.namelist() if n.endswith(".osu")]
        check(len(names) == 2 and not any("[Hard]" in n for n in names),
              f"the saved set holds only the two chosen difficulties ({names})")

    d.run("const s = document.querySelector('.receive-actions select'); s.value = 'stable';"
          "s.dispatchEvent(new Event('change', { bubbles: true }));")
    chosen_install = d.wait_for("document.querySelectorAll('.receive-actions select')[1]?.selectedOptions[0]?.textContent",
                                30)
    check(chosen_install == "receiver", f"the default stable installation receives ({chosen_install})")
    check(click_text(d, "Import into osu!stable"), "the user imports the selection")
    imported = d.wait_for("document.querySelector('.page .status-line')?.textContent.startsWith('Imported') && "
                          "document.querySelector('.page .status-line').textContent", 300)
    check(imported == "Imported into Stable; library refreshed.", f"the import reports success ({imported}; {status(d)})")
    check(len(os.listdir(os.path.join(install, "Songs"))) == 1 and len(os.listdir(os.path.join(install, "Skins"))) == 1,
          "the set and the skin land in the installation")
    go(d, "My Maps")
    check(d.wait_for("document.querySelectorAll('.map-set').length === 1 && "
                     "document.querySelector('.map-set').textContent.includes('Renatus')", 100),
          "the library shows the imported set without a rescan")
    shot(d, out, "share-imported-en")


def second_profile():
    """Points the program at a profile of its own, as another user's machine would be."""
    home = tempfile.mkdtemp(prefix="receiver-", dir=os.environ["HOME"])
    for key, sub in (("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"), ("XDG_CONFIG_HOME", "config")):
        os.environ[key] = os.path.join(home, sub)
        os.makedirs(os.environ[key])


def main(args):
    fake = Fake(args.service, tempfile.mkdtemp(prefix="service-", dir=os.environ["HOME"]))
    try:
        code = None
        with w.window(args.binary, "--e2e-free-size", f"--e2e-share-api={fake.base}", size=(1280, 900)) as d:
            code, _ = create_share(d, fake, args.out, args.fixtures)

        if code:
            second_profile()
            with w.window(args.binary, "--e2e-free-size", f"--e2e-share-api={fake.base}", size=(1280, 900)) as d:
                receive_share(d, fake, args.out, code)
    finally:
        fake.stop()
    return w.verdict()


if __name__ == "__main__":
    w.e2e_main(main, "--service", "--fixtures", keyring=True)
