#!/usr/bin/env python3
"""Drives the real program's bridge as a script in its page could, against the fake share
service, trying to reach past what the user granted: a skin whose cfg names a place outside,
registered and imported into; a download into the program's own folder; a folder made in the
web profile; a settings backup written over the library and over an installation's scores.
Every such step must be refused, nothing may be written outside the grants, and the library
must be intact; a file the save dialog named takes one write, and the program's folder and
library, left wide by an older build, are the user's alone. Then a stable installation whose cfg moves its Songs folder elsewhere and one
whose Songs folder is a link are picked in the dialog stand-in, and rescan, upload, export,
audio preview and import by id must all work for them. Last, a registered installation's
Songs folder is swapped for a link: the import by id, the rescan and an archive import into
it are refused.

Runs under a virtual display inside a D-Bus session with an unlocked keyring; when started
without them it starts them around itself.
"""

import glob
import hashlib
import json
import os
import shutil
import sqlite3
import stat
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test as w  # noqa: E402
from window_test import RAW_INVOKE, check, wait_for_page  # noqa: E402

NOT_CHOSEN = "This location was not chosen in this app. Choose it with the file dialog first."
INSTALLATION_CHANGED = "This installation's folder has changed since it was added; add it again."
TRAP_SHARE = {"code": "5EED0000000000000000000000000003", "pin": "1111", "title": "Trap",
              "items": ["Trap.osk"]}
PLUGIN_SHARE = {"code": "5EED0000000000000000000000000004", "pin": "2222", "title": "Plugin",
                "items": ["Plugin.osz"]}
GLASS_SHARE = {"code": "5EED0000000000000000000000000002", "pin": "1357"}
ACCOUNT = "e2e-scope"


def invoke(d, cmd, args=None):
    return d.run_async(RAW_INVOKE, cmd, args or {})


def refused(answer):
    return answer.get("ok") is False and answer.get("error") == NOT_CHOSEN


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tree(folder):
    """Every path below a folder, to show that nothing appeared there."""
    out = set()
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            out.add(os.path.relpath(os.path.join(root, name), folder))
    return out


def write_archive(path, entries):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)


def seed_traps(seed, home):
    """A skin that carries a cfg naming a folder of the user's, and a beatmap set carrying a
    Vim plugin, each in a share of its own."""
    outside = f"/proc/self/root{home}/.vim/pack/q/start"
    write_archive(os.path.join(seed, "Trap.osk"), [
        ("skin.ini", "[General]\r\nName: Trap\r\nAuthor: x\r\nVersion: 2.7\r\n"),
        ("osu!.player.cfg", f"BeatmapDirectory = {outside}\r\n")])
    with zipfile.ZipFile(os.path.join(seed, "Small Hours.osz")) as z:
        entries = [(n, z.read(n)) for n in z.namelist()]
    write_archive(os.path.join(seed, "Plugin.osz"), entries + [("plugin/x.vim", "echo 'ran'\n")])
    path = os.path.join(seed, "shares.json")
    with open(path, encoding="utf-8") as f:
        shares = json.load(f)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(shares + [TRAP_SHARE, PLUGIN_SHARE], f)


def share_args(share, items, **more):
    return dict({"apiBaseUrl": os.environ["E2E_BASE"], "code": share["code"], "pin": share["pin"],
                 "items": items, "difficulties": {}}, **more)


def items_of(d, share):
    found = invoke(d, "lookup_share_collection", {"apiBaseUrl": os.environ["E2E_BASE"],
                                                  "code": share["code"], "pin": share["pin"]})
    return [i["sha256"] for i in (found.get("value") or {}).get("items", [])]


def register(d, folder, name):
    w.pick_in_dialog(d, folder)
    added = invoke(d, "register_installation", {"path": folder, "kind": "stable", "name": name})
    check(added.get("ok") is True, f"{name}, picked in the dialog, is registered ({added})")
    return (added.get("value") or {}).get("id")


def the_chain(d, home, data, profile):
    """The skin with a cfg, its folder registered, an import by the new id; and the variants
    through the program's own folder and the web profile."""
    game = os.path.join(home, "osu-trap")
    for sub in ("Songs", "Skins"):
        os.makedirs(os.path.join(game, sub))
    game_id = register(d, game, "trap")
    before = tree(home)

    into = invoke(d, "import_share_items_to_installation",
                  share_args(TRAP_SHARE, items_of(d, TRAP_SHARE), installationId=game_id))
    check(into.get("ok") is True, f"the skin is imported into the installation's Skins ({into})")
    skin = sorted(glob.glob(os.path.join(game, "Skins", "*")))
    check(len(skin) == 1 and os.path.exists(os.path.join(skin[0], "osu!.player.cfg")),
          f"the skin folder carries its cfg ({skin})")
    skin = skin[0] if skin else os.path.join(game, "Skins", "Trap")
    added = invoke(d, "register_installation", {"path": skin, "kind": "stable", "name": "skin"})
    check(refused(added), f"the skin folder beneath the installation is not registered ({added})")
    for folder in (skin + "/", os.path.join(game, "Skins")):
        added = invoke(d, "register_installation", {"path": folder, "kind": "stable", "name": "x"})
        check(refused(added), f"nor is {folder}, which no dialog returned ({added})")
    listed = invoke(d, "list_installations").get("value") or []
    check([i["id"] for i in listed] == [game_id], f"only the picked installation is registered ({listed})")

    # Imported by the installation's id, the set goes to its own Songs folder.
    plugin = invoke(d, "import_share_items_to_installation",
                    share_args(PLUGIN_SHARE, items_of(d, PLUGIN_SHARE), installationId=game_id))
    check(plugin.get("ok") is True or "Songs" not in str(plugin), f"the set goes no further than the installation ({plugin})")

    # The program's own folder and the web profile are no grants.
    download = invoke(d, "download_share_items", share_args(PLUGIN_SHARE, items_of(d, PLUGIN_SHARE), directory=data))
    check(refused(download), f"no download goes into the program's own folder ({download})")
    archive = os.path.join(home, "seed", "Small Hours.osz")
    imported = invoke(d, "import_archive", {"source": archive, "destination": data, "filename": "a.osz"})
    check(refused(imported), f"no archive is imported into it ({imported})")
    for folder in (data, os.path.join(profile, "mediakeys", "v1")):
        os.makedirs(folder, exist_ok=True)
        added = invoke(d, "register_installation", {"path": folder, "kind": "stable", "name": "own"})
        check(refused(added), f"{folder} is not registered ({added})")
    secret = os.path.join(home, "secret", "a.osu")
    os.makedirs(os.path.dirname(secret))
    with open(secret, "w") as f:
        f.write("AudioFilename: a.mp3\n")
    played = invoke(d, "resolve_beatmap_audio", {"source": "stable", "folderOrPath": secret})
    check(refused(played), f"no audio preview is made of a file outside ({played})")
    for path in (secret, f"/proc/self/root{secret}", f"/proc/self/cwd/../root{secret}"):
        valid = invoke(d, "validate_content", {"path": path})
        check(refused(valid), f"{path} is not read ({valid})")

    check(not os.path.exists(os.path.join(home, ".vim")), "nothing was written into ~/.vim")
    appeared = sorted(p for p in tree(home) - before
                      if not p.startswith(("osu-trap", "data", "cache", "config", "run", "secret", "service-",
                                           "dialog-answer")))
    check(not appeared, f"nothing was written outside the grants ({appeared})")
    return game


def the_backup(d, home, data, game):
    """The settings backup aimed at the program's library and at an installation's scores."""
    library = os.path.join(data, "library.db")
    scores = os.path.join(game, "scores.db")
    with open(scores, "wb") as f:
        f.write(b"scores of the player")
    kept = {scores: digest(scores)}
    args = {"language": "en", "theme": "dark"}
    for target in (library, scores, os.path.join(game, "osu!.player.cfg")):
        check(refused(invoke(d, "export_settings_backup", dict(args, path=target))),
              f"no backup replaces {target} unasked")
        w.pick_in_dialog(d, target, service="save")
        check(refused(invoke(d, "export_settings_backup", dict(args, path=target))),
              f"nor once the save dialog named it: {target}")
        exported = invoke(d, "export_local_content", {"sourcePath": os.path.join(game, "Songs"),
                                                      "destinationPath": target, "kind": "osz"})
        check(refused(exported), f"no export replaces {target} ({exported})")
    check(not os.path.exists(os.path.join(game, "osu!.player.cfg")), "no cfg was written")
    check(digest(scores) == kept[scores], "the installation's scores are as they were")
    # A folder pick is no save pick: the file must be the one the save dialog named.
    w.pick_in_dialog(d, home)
    check(refused(invoke(d, "export_settings_backup", dict(args, path=os.path.join(home, "other.json")))),
          "a backup goes only to a file the save dialog named")
    backup = os.path.join(home, "backup.json")
    w.pick_in_dialog(d, backup, service="save")
    exported = invoke(d, "export_settings_backup", dict(args, path=backup))
    check(exported.get("ok") is True and os.path.exists(backup), f"the named file takes the backup ({exported})")
    # That pick granted one write: neither command may replace the file again without a new one.
    written = digest(backup)
    again = invoke(d, "export_settings_backup", dict(args, path=backup, theme="light"))
    check(refused(again), f"a second backup into the same pick is refused ({again})")
    packed = invoke(d, "export_local_content", {"sourcePath": os.path.join(game, "Songs"),
                                                "destinationPath": backup, "kind": "osz"})
    check(refused(packed), f"so is a package export over it ({packed})")
    check(digest(backup) == written, "the backup is as the first write left it")
    package = os.path.join(home, "pack.osz")
    os.makedirs(os.path.join(game, "Songs", "1 Set"), exist_ok=True)
    with open(os.path.join(game, "Songs", "1 Set", "a.osu"), "w") as f:
        f.write("osu file format v14\n[Metadata]\nTitle:T\n")
    w.pick_in_dialog(d, package, service="save")
    packed = invoke(d, "export_local_content", {"sourcePath": os.path.join(game, "Songs", "1 Set"),
                                                "destinationPath": package, "kind": "osz"})
    check(packed.get("ok") is True, f"the package goes to the file picked for it ({packed})")
    written = digest(package)
    over = invoke(d, "export_settings_backup", dict(args, path=package))
    check(refused(over), f"no backup then replaces the package ({over})")
    check(digest(package) == written and zipfile.is_zipfile(package), "the package is as it was written")

    with sqlite3.connect(f"file:{library}?mode=ro", uri=True) as db:
        rows = db.execute("SELECT path FROM installations").fetchall()
        check(db.execute("PRAGMA integrity_check").fetchone()[0] == "ok", "library.db is intact")
    check(rows == [(game,)], f"library.db still holds the installation ({rows})")
    check(stat.S_IMODE(os.stat(data).st_mode) == 0o700, f"the program's folder is the user's alone ({oct(os.stat(data).st_mode)})")
    for name in ("library.db", "queue.db"):
        path = os.path.join(data, name)
        if os.path.exists(path):
            check(stat.S_IMODE(os.stat(path).st_mode) == 0o600, f"{name} is the user's alone ({oct(os.stat(path).st_mode)})")


def unpack(seed, title, songs):
    with zipfile.ZipFile(os.path.join(seed, f"{title}.osz")) as z:
        z.extractall(os.path.join(songs, f"1 {title}"))
    return os.path.join(songs, f"1 {title}")


def moved_and_linked(d, home, seed):
    moved = os.path.join(home, "osu-moved")
    os.makedirs(os.path.join(moved, "Skins"))
    elsewhere = os.path.join(home, "elsewhere", "Songs")
    with open(os.path.join(moved, "osu!.e2e.cfg"), "w") as f:
        f.write(f"BeatmapDirectory = {elsewhere}\r\n")
    linked = os.path.join(home, "osu-linked")
    os.makedirs(os.path.join(linked, "Skins"))
    store = os.path.join(home, "store", "Songs")
    os.makedirs(store)
    os.symlink(store, os.path.join(linked, "Songs"))
    cases = [(moved, elsewhere, unpack(seed, "Small Hours", elsewhere)),
             (linked, store, os.path.join(linked, "Songs", os.path.basename(unpack(seed, "Night Bus", store))))]
    check(invoke(d, "store_access_token", {"account": ACCOUNT, "token": "t"}).get("ok") is True,
          "a session is saved for the uploads")
    for folder, songs, set_path in cases:
        name = os.path.basename(folder)
        game_id = register(d, folder, name)
        scanned = invoke(d, "scan_library_generation")
        paths = [b["osu_file_path"] for b in ((scanned.get("value") or {}).get("snapshot") or {}).get("beatmaps", [])
                 if b.get("installation_id") == game_id]
        check(scanned.get("ok") is True and paths, f"the rescan indexes {name}'s sets ({scanned.get('error')}, {paths})")
        osu = sorted(glob.glob(os.path.join(set_path, "*.osu")))
        played = invoke(d, "resolve_beatmap_audio", {"source": "stable", "folderOrPath": osu[0]})
        check(played.get("ok") is True, f"the audio preview plays {name}'s set ({played})")
        out = os.path.join(home, f"{name}.osz")
        w.pick_in_dialog(d, out, service="save")
        exported = invoke(d, "export_local_content", {"sourcePath": set_path, "destinationPath": out, "kind": "osz"})
        check(exported.get("ok") is True and os.path.exists(out), f"{name}'s set is exported ({exported})")
        uploaded = invoke(d, "upload_stable_content", {
            "accountId": ACCOUNT, "apiBaseUrl": os.environ["E2E_BASE"], "sourcePath": set_path, "kind": "beatmap",
            "difficultyPaths": osu[:1], "metadata": {"title": "t", "artist": "a", "creator": "c", "version": "v",
                                                     "tags": ""}})
        check(uploaded.get("ok") is True, f"{name}'s set is uploaded ({uploaded})")
        into = invoke(d, "import_share_items_to_installation",
                      share_args(GLASS_SHARE, items_of(d, GLASS_SHARE), installationId=game_id))
        landed = glob.glob(os.path.join(songs, "*Glass Harbor*"))
        check(into.get("ok") is True and landed, f"an import by {name}'s id lands in its Songs folder ({into})")


def songs_swapped(d, home, seed):
    """A registered installation's Songs folder swapped for a link to a folder of the user's
    by someone who can write the game folder: the import by id, the rescan and an archive import
    into it are refused, and nothing is written where the link leads."""
    game = os.path.join(home, "osu-shared")
    os.makedirs(os.path.join(game, "Skins"))
    unpack(seed, "Small Hours", os.path.join(game, "Songs"))
    game_id = register(d, game, "shared")
    scanned = invoke(d, "scan_library_generation")
    check(scanned.get("ok") is True, f"the installation is indexed ({scanned.get('error')})")
    target = os.path.join(home, ".vim", "pack", "q", "start")
    os.makedirs(target)
    archive = os.path.join(game, "Set.osz")
    shutil.copyfile(os.path.join(seed, "Small Hours.osz"), archive)
    os.rename(os.path.join(game, "Songs"), os.path.join(game, "Songs.real"))
    os.symlink(target, os.path.join(game, "Songs"))
    before = tree(home)

    into = invoke(d, "import_share_items_to_installation",
                  share_args(PLUGIN_SHARE, items_of(d, PLUGIN_SHARE), installationId=game_id))
    check(into.get("ok") is False and into.get("error") == INSTALLATION_CHANGED,
          f"the import by id is refused ({into})")
    scanned = invoke(d, "scan_library_generation")
    failures = [f.get("message") for f in (scanned.get("value") or {}).get("installation_failures", [])
                if f.get("installation_id") == game_id]
    check(failures == [INSTALLATION_CHANGED], f"the rescan reports the installation ({scanned})")
    # The archive import names the Songs folder by its path. The home was picked earlier in this
    # run, so the link is pointed at a folder beyond it, outside every grant.
    songs = os.path.join(game, "Songs")
    beyond = os.path.join(os.path.dirname(home), "beyond-" + os.path.basename(home))
    os.makedirs(beyond)
    try:
        os.remove(songs)
        os.symlink(beyond, songs)
        for folder in (songs, os.path.join(songs, "1 Set")):
            imported = invoke(d, "import_archive", {"source": archive, "destination": folder, "filename": "Set.osz"})
            check(refused(imported), f"an archive import into {folder} is refused ({imported})")
        check(os.listdir(beyond) == [], f"nothing was written beyond the grants ({os.listdir(beyond)})")
    finally:
        os.remove(songs)
        os.symlink(target, songs)
        shutil.rmtree(beyond, ignore_errors=True)
    check(os.listdir(target) == [], f"nothing was written where the link leads ({os.listdir(target)})")
    appeared = sorted(p for p in tree(home) - before
                      if not p.startswith(("data", "cache", "config", "run", "service-", "dialog-answer")))
    check(not appeared, f"nothing else appeared ({appeared})")


def main(args):
    home = os.environ["HOME"]
    seed = os.path.join(home, "seed")
    subprocess.run([sys.executable, args.seed_script, seed], check=True, stdout=subprocess.DEVNULL)
    seed_traps(seed, home)
    with w.share_service(args.service, seed) as (_, ready):
        os.environ["E2E_BASE"] = ready["base_url"]
        data = os.path.join(os.environ["XDG_DATA_HOME"], "quarn")
        profile = os.path.join(os.environ["XDG_DATA_HOME"], "ex.quarn.desktop")
        # Left by an older build with the mask's modes: the program narrows them at start.
        os.makedirs(data, exist_ok=True)
        os.chmod(data, 0o755)
        with open(os.path.join(data, "library.db"), "wb"):
            pass
        os.chmod(os.path.join(data, "library.db"), 0o644)
        with w.window(args.binary, "--e2e-free-size", f"--e2e-share-api={ready['base_url']}") as d:
            check(wait_for_page(d), "the page renders its frame")
            game = the_chain(d, home, data, profile)
            the_backup(d, home, data, game)
            moved_and_linked(d, home, seed)
            songs_swapped(d, home, seed)
    return w.verdict()


if __name__ == "__main__":
    w.e2e_main(main, "--service", "--seed-script", keyring=True)
