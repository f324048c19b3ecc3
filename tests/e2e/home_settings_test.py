#!/usr/bin/env python3
"""Drives the home and settings pages of the real program against the fake share service, in
both languages: the home cards and shelves, the theme, a transfer limit applied to a real
download, the settings backup (export, preview, restore) and the installations. Then it takes a
screenshot of every page in both languages and checks that the window reached every command of
the native table, by the program's own records of the commands it received (this run's and
those the other window tests left beside it).

Runs under a virtual display inside a D-Bus session with an unlocked keyring; when started
without them it starts them around itself.
"""

import glob
import json
import os
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test as w  # noqa: E402
from window_test import GO_TO, RAW_INVOKE, check, wait_for_page  # noqa: E402

# The desktop's own dialogs are out of the driver's reach: the test build's dialog stand-in
# answers the next one with the path the test put in place. The bridge is wrapped only to note
# what the page sends. The page asks its questions in its own dialog (see `say_yes`).
DIALOGS = """
const real = window.webkit.messageHandlers.quarn;
window.__e2eSent = [];
const wrapper = { postMessage: (m) => (window.__e2eSent.push(m.cmd), real.postMessage(m)) };
try {
  Object.defineProperty(window.webkit.messageHandlers, 'quarn', { value: wrapper, configurable: true });
} catch (e) { /* replaced below */ }
if (window.webkit.messageHandlers.quarn !== wrapper) {
  Object.defineProperty(window, 'webkit', { value: { messageHandlers: { quarn: wrapper } }, configurable: true });
}
return window.webkit.messageHandlers.quarn === wrapper;
"""


# Chooses a value in a drop-down list as a user would: the value, then the change event.
CHOOSE = """
const [label, value] = arguments;
const select = [...document.querySelectorAll('select')].find((s) => s.getAttribute('aria-label') === label);
if (!select || select.disabled) return false;
select.value = value;
select.dispatchEvent(new Event('change', { bubbles: true }));
return true;
"""

SELECTED = """
const select = [...document.querySelectorAll('select')].find((s) => s.getAttribute('aria-label') === arguments[0]);
return select ? [select.value, select.selectedIndex] : null;
"""

HOME = """
const q = (s) => document.querySelector(s);
const grids = [...document.querySelectorAll('.home-page .home-beatmap-grid')];
return {
  title: q('#home-title') && q('#home-title').textContent,
  dir: q('.home-page') && q('.home-page').getAttribute('dir'),
  destination: q('.home-destination strong') && q('.home-destination strong').textContent,
  status: q('.home-destination .home-status') && q('.home-destination .home-status').className,
  stats: [...document.querySelectorAll('.home-stat strong')].map((e) => e.textContent),
  shelves: grids.map((g) => [...g.querySelectorAll('.home-beatmap-card strong')].map((e) => e.textContent)),
  skeletons: document.querySelectorAll('.home-skeleton-card').length,
  local: [...document.querySelectorAll('.home-local-list strong')].map((e) => e.textContent),
};
"""

INSTALLS = "return [...document.querySelectorAll('.install-card')].map((c) => c.innerText.replace(/\\s+/g, ' ').trim())"


# Presses the first button under the selector whose text is exactly the given one; true when
# there was one. Pressed from the page, so that a notice lying over it does not take the click.
PRESS = """
const [selector, text] = arguments;
const b = [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
if (!b || b.disabled) return false;
b.click();
return true;
"""


def say_yes(d):
    """Answers the page's own question with its yes button."""
    asked = d.wait_for("!!document.querySelector('.confirm-dialog .button-destructive')", 50)
    check(bool(asked), "the page asks in its own dialog")
    d.run("document.querySelector('.confirm-dialog .button-destructive').click();")


def answer(d, open_path, save_path):
    # Installed again before every dialog: the wrapper does not always outlive a rescan.
    w.dialog_answer(open_path if open_path is not None else save_path)
    check(d.run(DIALOGS) is True, "the dialogs answer for the test")


def press(d, selector, text):
    return d.run(PRESS, selector, text) is True


def invoke(d, cmd, args=None):
    return d.run_async(RAW_INVOKE, cmd, args or {})


def go(d, label):
    check(d.run(GO_TO, label) is True, f"the rail leads to {label}")
    time.sleep(0.4)


def shot(d, out, name):
    check(d.shot(os.path.join(out, f"{name}.png")), f"a screenshot {name}.png is saved")
    with open(os.path.join(out, f"{name}.txt"), "w", encoding="utf-8") as f:
        f.write(d.run("return document.querySelector('.main-area').innerText"))


def stable_folder(home, seed, name, sets):
    """A stable installation whose Songs folder holds the given seeded sets, unpacked."""
    root = os.path.join(home, name)
    os.makedirs(os.path.join(root, "Skins"), exist_ok=True)
    for n, title in enumerate(sets, 1):
        with zipfile.ZipFile(os.path.join(seed, f"{title}.osz")) as z:
            z.extractall(os.path.join(root, "Songs", f"{n} {title}"))
    return root


def add_stable(d, folder):
    answer(d, folder, None)
    check(press(d, ".settings-page .section-heading button", "＋ Add installation"), "settings offers to add one")
    picker = d.wait_for("document.querySelector('.install-picker')", 30)
    check(bool(picker), "the client picker opens")
    d.run("document.querySelector('.install-picker .install-choice').click();")
    return d.wait_for(f"[...document.querySelectorAll('.install-card small')].some((e) => e.textContent.endsWith({json.dumps(folder)}))", 60)


def home_page(d, out):
    go(d, "Home")
    ready = d.wait_for("document.querySelectorAll('.home-page .home-beatmap-card').length >= 8", 100)
    check(bool(ready), "both catalog shelves fill from the fake service")
    seen = d.run(HOME)
    check(seen["title"] == "Find your next beatmap." and seen["dir"] == "ltr", f"the home page greets in English ({seen})")
    check(all(len(s) == 4 for s in seen["shelves"]) and len(seen["shelves"]) == 2,
          f"each shelf shows four public beatmaps ({seen['shelves']})")
    check(seen["destination"] == "No installation selected", f"no destination yet ({seen['destination']})")
    check(seen["stats"][:2] == ["0 beatmaps", "0 active"], f"the summary counts start empty ({seen['stats']})")
    shot(d, out, "home-empty-en")
    # A catalog card opens the catalog with its title as the search.
    first = seen["shelves"][0][0]
    d.run("document.querySelector('.home-beatmap-card').click();")
    time.sleep(0.5)
    route = d.run("return document.querySelector('.rail-link.is-active .rail-label').textContent")
    query = d.run("const i = document.querySelector('.catalog-page input[type=search], .catalog-page input');"
                  " return i ? i.value : null;")
    check(route == "Catalog" and query == first, f"a shelf card searches the catalog for its title ({route}, {query!r})")


def settings_page(d, out, seed):
    home = os.environ["HOME"]
    go(d, "Settings")
    answer(d, None, None)
    check(d.wait_for("document.querySelector('.settings-page .empty-state')", 30) is not None,
          "with no installation the page offers to find them")
    check(press(d, ".settings-page .empty-state button", "Find installations"), "find installations is pressed")
    time.sleep(0.5)

    main = stable_folder(home, seed, "osu-main", ["Sunrise Drive", "Paper Lanterns"])
    spare = stable_folder(home, seed, "osu-spare", ["Night Bus"])
    check(bool(add_stable(d, main)), "the first stable folder is added from settings")
    check(bool(add_stable(d, spare)), "the second one too")
    # The first one registered becomes the default; the other is ready and offers to become it.
    def listed():
        c = d.run(INSTALLS) or []
        return (len(c) == 2 and "Default" in c[0] and "Make default" not in c[0]
                and "Ready to scan" in c[1] and "Make default" in c[1]), c
    deadline = time.time() + 10
    ok, cards = listed()
    while not ok and time.time() < deadline:
        time.sleep(0.1)
        ok, cards = listed()
    check(ok, f"the first is the default and the second offers make-default ({cards})")
    check(press(d, ".install-card:nth-child(2) button", "Make default"), "make-default is pressed")
    check(bool(d.wait_for("document.querySelector('.install-card:nth-child(2) .availability').textContent === 'Default'", 50)),
          "the second installation becomes the default")

    # The home page follows: the destination and, after a rescan from there, the library.
    go(d, "Home")
    # A rescan cancelled from home, then one run to its end.
    # The rescan of a few sets is quick: its cancel button is pressed as soon as it is drawn.
    cancelled = d.run_async("""
const done = arguments[arguments.length - 1];
const find = (text) => [...document.querySelectorAll('.home-welcome-actions button')].find((b) => b.textContent === text);
find('Scan library').click();
const started = Date.now();
const look = () => {
  const cancel = find('Cancel scan');
  if (cancel) { cancel.click(); done(true); } else if (Date.now() - started > 5000) done(false); else setTimeout(look, 0);
};
look();
""")
    check(cancelled is True, "while the rescan runs home offers to cancel it")
    check(bool(d.wait_for("[...document.querySelectorAll('.home-welcome-actions button')].some((b) => b.textContent === 'Scan library')", 100)),
          "after it ends home offers to scan again")
    press(d, ".home-welcome-actions button", "Scan library")
    # Seven difficulties in all; the shelf shows the first five.
    done = d.wait_for("document.querySelectorAll('.home-local-list button').length === 5", 300)
    seen = d.run(HOME)
    check(bool(done) and seen["destination"] == "Stable · osu-spare" and "online" in seen["status"],
          f"home shows the default destination and five local beatmaps ({seen})")
    check(seen["stats"][0] == "7 beatmaps", f"the library card counts them ({seen['stats']})")
    shot(d, out, "home-en")

    # Theme: chosen on the page, applied to the document and stored natively.
    go(d, "Settings")
    check(d.run(CHOOSE, "Appearance", "light") is True, "the theme list takes light")
    check(bool(d.wait_for("document.documentElement.dataset.theme === 'light'", 30)), "the page turns light")
    time.sleep(0.3)
    stored = invoke(d, "load_backup_preferences")
    check(stored.get("value") == {"language": "en", "theme": "light"}, f"the theme is stored natively ({stored})")
    shot(d, out, "settings-light-en")

    # A download limit chosen here paces a real download.
    check(d.run(CHOOSE, "Download limit", "65536") is True, "the download limit list takes 64 KB/s")
    stored = None
    for _ in range(50):
        stored = invoke(d, "load_transfer_limits").get("value")
        if stored and stored.get("download_bytes_per_second") == 65536:
            break
        time.sleep(0.1)
    check(stored == {"upload_bytes_per_second": None, "download_bytes_per_second": 65536},
          f"the limit is stored ({stored})")
    found = invoke(d, "list_catalog_items", {"apiBaseUrl": w_base(d), "request": {
        "query": "Long Mix", "tags": "", "mode": "", "itemType": "beatmap", "sort": "newest",
        "page": 1, "pageSize": 4, "minStars": None, "maxStars": None}})
    items = [i for i in (found.get("value") or {}).get("results", []) if i.get("title") == "Long Mix"]
    check(len(items) == 1, f"the big seeded set is in the catalog ({found})")
    if items:
        target = tempfile.mkdtemp(prefix="limited-", dir=home)
        w.pick_in_dialog(d, target)
        started = time.time()
        got = invoke(d, "download_catalog_items", {"apiBaseUrl": w_base(d), "items": items, "directory": target})
        took = time.time() - started
        size = sum(os.path.getsize(p) for p in glob.glob(os.path.join(target, "*")))
        # 320 KiB at 64 KiB/s: the first chunk passes at once, the rest waits about four seconds.
        check(got.get("ok") is True and size > 300_000, f"the limited download completes ({got}, {size} bytes)")
        check(took >= 2.5, f"and is paced by the limit ({took:.1f} s)")

    # Backup: export with an installation registered, then change things, preview and restore.
    backup = os.path.join(home, "quarn-settings.json")
    answer(d, None, backup)
    check(press(d, ".backup-card button", "Export JSON backup"), "export is pressed")
    written = wait_file(backup)
    card = d.run("return document.querySelector('.backup-card').innerText")
    check(written, f"the backup file is written ({card!r}, {d.run('return window.__e2eSent.slice(-6)')})")
    with open(backup, encoding="utf-8") as f:
        payload = json.load(f).get("payload", {})
    check(len(payload.get("installations", [])) == 2 and len(payload.get("library", {}).get("beatmaps", [])) == 7,
          "the file carries the installations and the library")
    check(payload.get("preferences") == {"language": "en", "theme": "light"}, f"and the current preferences ({payload.get('preferences')})")

    answer(d, None, None)
    check(press(d, ".install-card:nth-child(1) .button-danger-quiet", "Remove"), "remove is pressed on the first installation")
    say_yes(d)
    check(bool(d.wait_for("document.querySelectorAll('.install-card').length === 1", 50)), "after confirmation it is gone")
    listed = invoke(d, "list_installations").get("value", [])
    check([i["path"] for i in listed] == [spare], f"and the native list no longer holds it ({listed})")
    d.run(CHOOSE, "Appearance", "dark")
    d.run(CHOOSE, "Download limit", "")
    check(bool(d.wait_for("document.documentElement.dataset.theme === 'dark'", 30)), "the theme changes back to dark")

    answer(d, backup, None)
    check(press(d, ".backup-card button", "Preview JSON backup"), "preview is pressed")
    preview = d.wait_for("document.querySelector('.backup-preview') && document.querySelector('.backup-preview').innerText", 150)
    # On a failure, what the card says and what the page last sent tell a refused preview from
    # a dialog that was never answered.
    seen = "" if preview else d.run("return [document.querySelector('.backup-card').innerText, (window.__e2eSent || []).slice(-6)]")
    check(bool(preview) and "en · light" in preview and "not applied" in preview,
          f"the preview shows the file's language and theme and what a restore leaves alone ({preview!r} {seen})")
    shot(d, out, "settings-preview-en")
    answer(d, None, None)
    check(press(d, ".backup-preview button", "Restore settings"), "restore is pressed")
    say_yes(d)
    done = d.wait_for("!document.querySelector('.backup-preview') && "
                      "[...document.querySelectorAll('.backup-card [role=status]')].map((e) => e.textContent).join('|')", 50)
    check(done == "Settings restored. Installations and library metadata were not changed.", f"the restore reports success ({done!r})")
    check(bool(d.wait_for("document.documentElement.dataset.theme === 'light'", 30)), "the restored theme is applied at once")
    selected = d.run(SELECTED, "Download limit")
    check(selected == ["65536", 1], f"the download list shows the restored limit ({selected})")
    listed = invoke(d, "list_installations").get("value", [])
    check([i["path"] for i in listed] == [spare], f"the installations of the file are not applied ({listed})")
    shot(d, out, "settings-restored-en")

    # Leave the limit off for whatever runs next.
    d.run(CHOOSE, "Download limit", "")


def w_base(d):
    return d.run("return new URLSearchParams(location.search).get('share-api')")


def wait_file(path, tries=50):
    for _ in range(tries):
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return True
        time.sleep(0.1)
    return False


def switch_language(d, language):
    if d.run("return document.documentElement.lang") != language:
        d.run("document.querySelector('.language-button').click();")
        d.wait_for(f"document.documentElement.lang === {json.dumps(language)}", 30)
        time.sleep(0.4)


def persian(d, out):
    switch_language(d, "fa")
    go(d, "خانه")
    d.wait_for("document.querySelectorAll('.home-page .home-beatmap-card').length >= 8", 100)
    seen = d.run(HOME)
    check(seen["title"] == "موسیقی بعدی را پیدا کنید." and seen["dir"] == "rtl", f"home greets in Persian, right to left ({seen['title']}, {seen['dir']})")
    # Only the spare installation's two difficulties are left after the removal.
    check(len(seen["local"]) == 2 and all(len(s) == 4 for s in seen["shelves"]),
          f"the shelves are there in Persian too ({seen})")
    shot(d, out, "home-fa")
    go(d, "تنظیمات")
    heading = d.run("return document.querySelector('.settings-header h1').textContent")
    index = d.run("return document.querySelector('.settings-index').getAttribute('aria-label')")
    check(heading == "تنظیمات" and index == "بخش‌های تنظیمات", f"settings speaks Persian ({heading}, {index})")
    shot(d, out, "settings-fa")


# The rail's pages, in its order.
RAIL = ["home", "catalog", "collections", "library", "skins", "lazer", "my-shares", "transfers", "downloads",
        "uploads", "shares", "account", "settings"]


def every_page(d, out):
    """A screenshot of every page of the rail in both languages."""
    pages = os.path.join(out, "pages")
    os.makedirs(pages, exist_ok=True)
    for language in ("en", "fa"):
        switch_language(d, language)
        count = d.run("return document.querySelectorAll('.rail-link').length")
        check(count == len(RAIL), f"the rail holds {len(RAIL)} pages ({count})")
        for n, route in enumerate(RAIL[:count]):
            d.run("document.querySelectorAll('.rail-link')[arguments[0]].click();", n)
            time.sleep(0.8)
            name = f"{language}-{n + 1:02d}-{route}"
            check(d.shot(os.path.join(pages, f"{name}.png")), f"a screenshot of {name} is saved")
    switch_language(d, "en")


def reach_the_rest(d, seed):
    """Commands that no page of the window calls yet (the receiving page and the archive tools are
    another page's, two commands the page's table leaves out), called through the window's
    bridge with real work to do, so that the whole table is reached from the window."""
    home = os.environ["HOME"]
    base = w_base(d)
    stored = invoke(d, "store_access_token", {"account": "e2e-extra", "token": "t"})
    check(stored.get("ok") is True, f"store_access_token answers ({stored})")
    invoke(d, "delete_access_token", {"account": "e2e-extra"})
    stable = invoke(d, "list_installations").get("value", [])[0]
    exports = invoke(d, "scan_lazer_exports", {"installationId": stable["id"]})
    check(exports.get("ok") is False, f"scan_lazer_exports refuses a stable installation ({exports})")
    asset = invoke(d, "read_lazer_asset", {"installationId": stable["id"], "sha256": "0" * 64})
    check(asset.get("ok") is False, f"read_lazer_asset refuses a stable installation ({asset})")

    archive = os.path.join(seed, "Small Hours.osz")
    w.pick_in_dialog(d, archive, directory=False)
    valid = invoke(d, "validate_content", {"path": archive})
    check(valid.get("ok") is True and valid["value"]["size"] == os.path.getsize(archive), f"validate_content checks a seeded set ({valid})")
    songs = os.path.join(stable["path"], "Songs")
    imported = invoke(d, "import_archive", {"source": archive, "destination": songs, "filename": "Small Hours.osz"})
    check(imported.get("ok") is True, f"import_archive writes it into the Songs folder ({imported})")
    folder = sorted(glob.glob(os.path.join(songs, "*Night Bus*")))
    out = os.path.join(home, "exported.osz")
    w.pick_in_dialog(d, out, service="save")
    exported = invoke(d, "export_local_content", {"sourcePath": folder[0] if folder else songs, "destinationPath": out, "kind": "osz"})
    check(exported.get("ok") is True and os.path.exists(out), f"export_local_content packs a local set ({exported})")

    code, pin = "5EED0000000000000000000000000002", "1357"
    found = invoke(d, "lookup_share_collection", {"apiBaseUrl": base, "code": code, "pin": pin})
    items = [i["sha256"] for i in (found.get("value") or {}).get("items", [])]
    check(found.get("ok") is True and len(items) == 1, f"lookup_share_collection opens a seeded share ({found})")
    target = tempfile.mkdtemp(prefix="share-", dir=home)
    w.pick_in_dialog(d, target)
    got = invoke(d, "download_share_items", {"apiBaseUrl": base, "code": code, "pin": pin, "items": items,
                                             "directory": target, "difficulties": {}})
    check(got.get("ok") is True and len(os.listdir(target)) == 1, f"download_share_items fetches it ({got})")
    into = invoke(d, "import_share_items_to_installation", {"apiBaseUrl": base, "code": code, "pin": pin, "items": items,
                                                             "installationId": stable["id"], "difficulties": {}})
    check(into.get("ok") is True, f"import_share_items_to_installation imports it ({into})")
    listed = invoke(d, "list_catalog_items", {"apiBaseUrl": base, "request": {
        "query": "Paper Lanterns", "tags": "", "mode": "", "itemType": "beatmap", "sort": "newest",
        "page": 1, "pageSize": 4, "minStars": None, "maxStars": None}})
    picked = [i for i in (listed.get("value") or {}).get("results", []) if i.get("title") == "Paper Lanterns"]
    imported = invoke(d, "import_catalog_items_to_installation", {"apiBaseUrl": base, "items": picked,
                                                                   "installationId": stable["id"]})
    check(imported.get("ok") is True, f"import_catalog_items_to_installation imports a catalog set ({imported})")


def coverage(out, native_file, records_root):
    with open(native_file, encoding="utf-8") as f:
        table = set(json.load(f))
    reached = set()
    records = sorted(glob.glob(os.path.join(records_root, "e2e*", w.COMMAND_RECORD)))
    for record in records:
        with open(record, encoding="utf-8") as f:
            reached.update(line.strip() for line in f if line.strip())
    mine = os.path.join(out, w.COMMAND_RECORD)
    check(mine in records, f"this run left its own record ({records})")
    missing = sorted(table - reached)
    with open(os.path.join(out, "commands-missing.txt"), "w", encoding="utf-8") as f:
        f.write("".join(f"{name}\n" for name in missing))
    check(len(table) == 61, f"the native table holds 61 commands ({len(table)})")
    check(not missing, f"every command is reached from the window (not reached: {missing})")
    # A test build adds commands of its own (test_*) for the window tests.
    outside = sorted(name for name in reached - table if not name.startswith("test_"))
    check(not outside, f"nothing outside the table was recorded ({outside})")


def main(args):
    seed = os.path.join(os.environ["HOME"], "seed")
    subprocess.run([sys.executable, args.seed_script, seed], check=True, stdout=subprocess.DEVNULL)
    with w.share_service(args.service, seed) as (service, ready), \
            w.window(args.binary, "--e2e-free-size", f"--e2e-share-api={ready['base_url']}",
                     size=(1280, 860)) as d:
        check(wait_for_page(d), "the page renders its frame")
        d.run("localStorage.setItem('quarn-lang', 'en'); location.reload();")
        time.sleep(0.5)
        check(wait_for_page(d), "the page renders in English")
        home_page(d, args.out)
        settings_page(d, args.out, seed)
        persian(d, args.out)
        every_page(d, args.out)
        reach_the_rest(d, seed)
    return w.verdict()


def after_the_run(args, status):
    # The records of the other window tests are read after this run's own is complete.
    if status == 0:
        coverage(args.out, args.native_commands, args.records_root)
        return w.verdict()
    return status


if __name__ == "__main__":
    w.e2e_main(main, "--service", "--seed-script", "--native-commands", "--records-root", keyring=True,
               outside=after_the_run)
