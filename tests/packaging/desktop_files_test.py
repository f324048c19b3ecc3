#!/usr/bin/env python3
"""The desktop entry and the AppStream metainfo validate with the desktop's own tools, and they
agree with the program: the application id, the icon theme's sizes and the version.

Usage: desktop_files_test.py PACKAGING_DIR VERSION
"""

import os
import subprocess
import sys
import xml.etree.ElementTree as ET

packaging, version = sys.argv[1], sys.argv[2]
APP_ID = "ex.quarn.desktop"
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


entry_path = os.path.join(packaging, f"{APP_ID}.desktop")
metainfo_path = os.path.join(packaging, f"{APP_ID}.metainfo.xml")

run = subprocess.run(["desktop-file-validate", entry_path], capture_output=True, text=True)
check(run.returncode == 0 and run.stdout.strip() == "",
      f"desktop-file-validate takes the entry ({run.returncode}: {run.stdout.strip()} {run.stderr.strip()})")
run = subprocess.run(["appstreamcli", "validate", "--no-net", metainfo_path], capture_output=True, text=True)
check(run.returncode == 0, f"appstreamcli validate takes the metainfo ({run.returncode}: {run.stdout.strip()})")

with open(entry_path) as f:
    entry = dict(l.rstrip("\n").split("=", 1) for l in f if "=" in l and not l.startswith("#"))
for key in ("Name", "Comment", "Exec", "Icon", "Categories", "StartupWMClass"):
    check(entry.get(key, "") != "", f"the entry has {key}")
for key in ("Name[fa]", "Comment[fa]"):
    check(entry.get(key, "") != "", f"the entry has {key} for the Persian desktop")
check(any("\u0600" <= c <= "\u06ff" for c in entry.get("Comment[fa]", "")),
      "its Persian comment is written in Persian")
check(entry.get("Categories") == "Game;", f"it is listed with the games ({entry.get('Categories')})")
check(entry.get("Exec") == "quarn", f"it starts the installed program ({entry.get('Exec')})")
check(entry.get("StartupWMClass") == APP_ID and entry.get("Icon") == APP_ID,
      "its window class and icon are the application id")
for size in (256, 128, 64, 48, 32):
    icon = os.path.join(packaging, "icons", f"{size}x{size}", "apps", f"{APP_ID}.png")
    with open(icon, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n" and int.from_bytes(head[16:20], "big") == size
          and int.from_bytes(head[20:24], "big") == size, f"the icon theme has the {size}x{size} PNG")

meta = ET.parse(metainfo_path).getroot()
check(meta.findtext("id") == APP_ID, "the metainfo names the application id")
check(meta.findtext("launchable") == f"{APP_ID}.desktop", "and launches the desktop entry")
releases = [r.get("version") for r in meta.iter("release")]
check(releases[:1] == [version], f"its newest release is the program's version ({releases}, {version})")

sys.exit(1 if failures else 0)
