#!/usr/bin/env python3
"""What a new player meets, in the real window against the fake share service, once per
language in a profile of its own: "Find installations" finds a stable installation in the Wine
prefix and makes it the default, so the receive page starts on it with Import enabled; a set
with Japanese names is found by its romanised title and artist and by a tag, in the search box
and the command palette; a share saved into an empty folder writes its archives although the
library holds the same maps, and a second save writes nothing; a download into a full disk
shows the file system's reason on the Downloads page and in the Transfer Center.

Runs under a virtual display in a home of its own; when started without them it starts them
around itself. The full disk is a small tmpfs, which only a user allowed to mount gets.
"""

import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test as w  # noqa: E402
from window_test import RAW_INVOKE, TYPE, check, wait_for_page  # noqa: E402
from page_looks_test import go_glyph  # noqa: E402
from share_flow_test import PRESS_FOLDER  # noqa: E402

SHARE = {"code": "5EED0000000000000000000000000001", "pin": "2468"}
SHARED_SETS = ["Sunrise Drive", "Paper Lanterns"]
SHARED_SKIN = "Mint Ribbon"
FULL_DISK = "No space left on device"

# A set whose names are written in Japanese, with its romanised Title and Artist beside them.
JAPANESE = {"title": "\u591c\u660e\u3051\u306e\u6b4c", "artist": "\u661f\u91ce\u3042\u304a\u3044",
            "title_romanised": "Yoake no Uta", "artist_romanised": "Hoshino Aoi", "tags": "jpop anime"}

TEXTS = {
    "en": {"detect": "\u2315 Find installations", "scan": "\u21bb Scan libraries", "installation": "Stable \u00b7 Main",
           "found": "1 Installation found", "downloaded": "Downloaded (3)", "already": "3 already in the folder"},
    "fa": {"detect": "\u2315 \u067e\u06cc\u062f\u0627 \u06a9\u0631\u062f\u0646 \u0646\u0635\u0628\u200c\u0647\u0627",
           "scan": "\u21bb \u0627\u0633\u06a9\u0646 \u06a9\u062a\u0627\u0628\u062e\u0627\u0646\u0647",
           "installation": "Stable \u00b7 Main",
           "found": "\u06f1 \u0646\u0635\u0628 \u067e\u06cc\u062f\u0627 \u0634\u062f",
           "downloaded": "\u062f\u0627\u0646\u0644\u0648\u062f \u0634\u062f (\u06f3)",
           "already": "\u06f3 \u0645\u0648\u0631\u062f \u0627\u0632 \u067e\u06cc\u0634 \u062f\u0631 \u067e\u0648\u0634\u0647 \u0628\u0648\u062f"},
}

MAPS, SHARES, DOWNLOADS, TRANSFERS = "\u25eb", "\u21e9", "\u21c5", "\u21c4"

STATUS = "(document.querySelector('.page .status-line') || {}).textContent || ''"

def load_seed(path):
    spec = importlib.util.spec_from_file_location("seed", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def japanese_osu(seed):
    text = seed.osu_file("Yoake no Uta", "Hoshino Aoi", "Dawn", 0)
    text = text.replace("TitleUnicode:Yoake no Uta", "TitleUnicode:" + JAPANESE["title"])
    text = text.replace("ArtistUnicode:Hoshino Aoi", "ArtistUnicode:" + JAPANESE["artist"])
    return text.replace("Tags:quarn seed", "Tags:" + JAPANESE["tags"])


def wine_stable(seed_module, seed, prefix):
    """A stable installation where discovery looks for one in a Wine prefix: the shared sets
    and skin already in it, and the Japanese set."""
    root = os.path.join(prefix, "drive_c", "users", os.environ["USER"], "AppData", "Local", "osu!")
    for n, title in enumerate(SHARED_SETS, 1):
        with zipfile.ZipFile(os.path.join(seed, f"{title}.osz")) as z:
            z.extractall(os.path.join(root, "Songs", f"{n} {title}"))
    with zipfile.ZipFile(os.path.join(seed, f"{SHARED_SKIN}.osk")) as z:
        z.extractall(os.path.join(root, "Skins", SHARED_SKIN))
    japanese = os.path.join(root, "Songs", "9 Hoshino Aoi - Yoake no Uta")
    os.makedirs(japanese)
    with open(os.path.join(japanese, "Hoshino Aoi - Yoake no Uta (seed) [Dawn].osu"), "w", encoding="utf-8") as f:
        f.write(japanese_osu(seed_module))
    return root


def first_run(d, language, root):
    t = TEXTS[language]
    go_glyph(d, MAPS)
    check(w.click_button(d, t["detect"], wait=30), f"{language}: the first-run page offers to find installations")
    found = w.wait_status(d, t["found"], 200)
    check(t["found"] in (found or ""),
          f"{language}: the installation is found, and the count is in the page's digits ({found!r})")
    listed = d.run_async(RAW_INVOKE, "list_installations", {}).get("value") or []
    check([(i.get("path"), i.get("is_default"), i.get("name")) for i in listed] == [(root, True, t["installation"])],
          f"{language}: the one installation found is registered as the default ({listed})")
    # A scan that the page started by itself is waited for; otherwise the user starts one.
    w.click_button(d, t["scan"], scope=".hero-actions", wait=20)
    sets = d.wait_for("document.querySelectorAll('.map-set').length === 3 && 3", 300)
    check(sets == 3, f"{language}: the three sets are listed ({d.run('return ' + STATUS)})")


def search(d, language):
    box = ".search-box input[type=search]"
    for word in ("yoake", "Hoshino", "jpop"):
        d.run(TYPE, box, word)
        shown = d.wait_for("document.querySelectorAll('.map-set').length === 1 && "
                           "document.querySelector('.map-set').textContent", 50)
        check(bool(shown) and JAPANESE["title"] in shown,
              f"{language}: the search box finds the Japanese set by {word!r} ({shown})")
    d.run(TYPE, box, "")
    check(d.wait_for("document.querySelectorAll('.map-set').length === 3", 50), f"{language}: all sets again")

    d.run("document.querySelector('.search-open').click();")
    check(bool(d.wait_for("!!document.querySelector('.command-palette input')", 30)),
          f"{language}: the command palette opens")
    for word in ("yoake", "hoshino", "JPOP"):
        d.run(TYPE, ".command-palette input", word)
        titles = d.wait_for("(() => { const t = [...document.querySelectorAll('.command-result-title')]"
                            ".map((e) => e.textContent); return t.length ? t : null; })()", 50)
        check(titles == [JAPANESE["title"]], f"{language}: the palette finds the Japanese set by {word!r} ({titles})")
    d.run(TYPE, ".command-palette input", "renatus-nothing")
    check(d.wait_for("document.querySelectorAll('.command-result-title').length === 0", 50),
          f"{language}: a word no map has finds nothing in the palette")
    d.run(TYPE, ".command-palette input", "")
    w_keys_escape(d)


def w_keys_escape(d):
    d.call("POST", "actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}]})
    d.wait_for("!document.querySelector('.command-palette')", 30)


def look_up(d, language):
    go_glyph(d, SHARES)
    check(bool(d.wait_for("!!document.querySelector('.receive-page')", 50)), f"{language}: the receive page opens")
    d.run(TYPE, "input[name=share-code]", SHARE["code"])
    d.run(TYPE, "input[name=share-pin]", SHARE["pin"])
    ready = d.wait_for("!document.querySelector('.receive-form button[type=submit]').disabled", 50)
    check(ready is True, f"{language}: the look-up button is enabled by the code")
    d.run("document.querySelector('.receive-form button[type=submit]').click();")
    items = d.wait_for("document.querySelectorAll('.receive-item').length === 3 && 3", 200)
    check(items == 3, f"{language}: the share lists its three items ({d.run('return ' + STATUS)})")


def choose_target(d, target):
    d.run("const s = document.querySelector('.receive-actions select'); s.value = arguments[0];"
          "s.dispatchEvent(new Event('change', { bubbles: true }));", target)
    time.sleep(0.3)


def default_on_receive(d, language):
    choose_target(d, "stable")
    chosen = d.wait_for("document.querySelectorAll('.receive-actions select')[1]?.selectedOptions[0]?.textContent", 30)
    check(chosen == TEXTS[language]["installation"],
          f"{language}: the receive page's installation starts on the default ({chosen})")
    enabled = d.run("return !document.querySelector('.receive-action').disabled")
    check(enabled is True, f"{language}: Import is enabled without choosing anything")


def save_to(d, folder):
    choose_target(d, "folder")
    w.dialog_answer(folder)
    check(d.run(PRESS_FOLDER) is True, "the user chooses a folder")
    check(bool(d.wait_for(f"document.querySelector('.receive-folder')?.textContent === {json.dumps(folder)}", 100)),
          f"the chosen folder {folder} is shown")
    d.run("window.__e2eBefore = document.querySelector('.page .status-line')?.textContent ?? '';"
          "document.querySelector('.receive-action').click();")
    return d.wait_for(f"(() => {{ const s = {STATUS}; return s !== window.__e2eBefore && s !== '' ? s : null; }})()",
                      300)


def folder_save(d, language, root):
    t = TEXTS[language]
    folder = tempfile.mkdtemp(prefix=f"saved-{language}-", dir=os.environ["HOME"])
    first = save_to(d, folder)
    check(first == t["downloaded"], f"{language}: the first save says what it downloaded ({first!r})")
    names = sorted(os.listdir(folder))
    check(len(names) == 3 and sum(n.endswith(".osz") for n in names) == 2
          and sum(n.endswith(".osk") for n in names) == 1,
          f"{language}: the empty folder now holds the two sets and the skin the library also holds ({names})")
    stamps = {n: os.stat(os.path.join(folder, n)).st_mtime_ns for n in names}
    for name in names:
        with zipfile.ZipFile(os.path.join(folder, name)) as z:
            check(z.testzip() is None, f"{language}: {name} is a whole archive")
    d.run("document.querySelector('.receive-action').click();")
    second = d.wait_for(f"(() => {{ const s = {STATUS}; return s !== {json.dumps(first)} && s !== '' ? s : null; }})()",
                        300)
    check(second == t["already"], f"{language}: saving again says they are already there ({second!r})")
    check({n: os.stat(os.path.join(folder, n)).st_mtime_ns for n in os.listdir(folder)} == stamps,
          f"{language}: the second save wrote nothing ({os.listdir(folder)})")
    installed = sorted(os.listdir(os.path.join(root, "Songs")))
    check(len(installed) == 3, f"{language}: the installation is untouched by a folder save ({installed})")


def full_disk(d, language):
    place, why = w.mount_full_disk(language)
    if place is None:
        print(f"skip {language}: the full-disk download is not tried: {why}", flush=True)
        return
    try:
        failed = save_to(d, place)
        check(bool(failed) and FULL_DISK in failed,
              f"{language}: the save into a full disk says the file system's reason ({failed!r})")
        go_glyph(d, DOWNLOADS)
        rows = d.wait_for("(() => { const r = [...document.querySelectorAll('.downloads-page .queue-failure')]"
                          ".map((e) => e.textContent); return r.length ? r : null; })()", 100)
        check(bool(rows) and all(FULL_DISK in r for r in rows),
              f"{language}: the failed rows of the Downloads page show the reason ({rows})")
        d.shot(os.path.join(OUT["dir"], f"full-disk-downloads-{language}.png"))
        go_glyph(d, TRANSFERS)
        center = d.wait_for("(() => { const r = [...document.querySelectorAll('.transfer-center-page "
                            ".transfer-work-item.transfer-state-failed')].map((e) => e.textContent);"
                            " return r.length ? r : null; })()", 100)
        check(bool(center) and all(FULL_DISK in r for r in center),
              f"{language}: the Transfer Center's failed items show the reason ({center})")
        d.shot(os.path.join(OUT["dir"], f"full-disk-transfer-center-{language}.png"))
    finally:
        subprocess.run(["umount", place], check=False)


def fresh_profile(language):
    home = tempfile.mkdtemp(prefix=f"profile-{language}-", dir=os.environ["HOME"])
    for key, sub in (("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"), ("XDG_CONFIG_HOME", "config")):
        os.environ[key] = os.path.join(home, sub)
        os.makedirs(os.environ[key])
    os.environ["WINEPREFIX"] = os.path.join(home, "wine")
    return os.environ["WINEPREFIX"]


def journey(args, base, seed_module, seed, language):
    prefix = fresh_profile(language)
    root = wine_stable(seed_module, seed, prefix)
    with w.window(args.binary, "--e2e-free-size", f"--e2e-share-api={base}", size=(1280, 860)) as d:
        check(wait_for_page(d), f"{language}: the page renders its frame")
        d.run("localStorage.setItem('quarn-lang', arguments[0]); location.reload();", language)
        time.sleep(0.5)
        check(wait_for_page(d) and d.run("return document.documentElement.lang") == language,
              f"{language}: the page renders in its language")
        first_run(d, language, root)
        search(d, language)
        look_up(d, language)
        default_on_receive(d, language)
        folder_save(d, language, root)
        full_disk(d, language)


OUT = {}


def main(args):
    OUT["dir"] = args.out
    os.environ.setdefault("USER", "player")
    seed = os.path.join(os.environ["HOME"], "seed")
    subprocess.run([sys.executable, args.seed_script, seed], check=True, stdout=subprocess.DEVNULL)
    seed_module = load_seed(args.seed_script)
    with w.share_service(args.service, seed) as (_, ready):
        for language in ("en", "fa"):
            journey(args, ready["base_url"], seed_module, seed, language)
    return w.verdict()


if __name__ == "__main__":
    w.e2e_main(main, "--service", "--seed-script")
