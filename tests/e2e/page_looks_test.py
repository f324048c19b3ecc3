#!/usr/bin/env python3
"""Drives the real window in both languages for what a player meets first: an error notice is
drawn as an error, Shift+Tab and Tab stay inside the share dialog and the client picker, a share
look-up against a service that cannot be reached says so in the page's language, the light
theme's selection bar and links read, and every page is photographed in both languages.

Runs under a virtual display in a home of its own; when started without them it starts them
around itself.
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test as w  # noqa: E402
from window_test import RAW_INVOKE, Driver, check, wait_for_page  # noqa: E402

SHIFT, TAB, ESCAPE = "\ue008", "\ue004", "\ue00c"

# Where the focus is: the dialog it is in (or none) and the control's text.
FOCUS = """
const a = document.activeElement;
const dialog = a && a.closest('[role="dialog"]');
return [dialog ? dialog.className : null, a ? (a.getAttribute('aria-label') || a.textContent || a.tagName).trim() : null];
"""

# The start border of the newest notice of a kind, as drawn.
NOTICE_BORDER = """
const toasts = [...document.querySelectorAll('.app-toast.app-toast-' + arguments[0])];
if (toasts.length === 0) return null;
const style = getComputedStyle(toasts[toasts.length - 1]);
return document.documentElement.dir === 'rtl' ? style.borderRightColor : style.borderLeftColor;
"""

# The contrast of an element's text over the first opaque ground behind it (WCAG relative
# luminance). Colours mixed with transparency are composed over the grounds below.
CONTRAST = """
// "rgb(r, g, b[, a])" in 0 to 255, or "color(srgb r g b[ / a])" in 0 to 1 (what a mixed colour gives).
const parse = (c) => {
  const n = (c.match(/[\\d.]+/g) || []).map(Number);
  return c.startsWith('color(') ? [n[0] * 255, n[1] * 255, n[2] * 255, n[3]] : n;
};
const lum = ([r, g, b]) => {
  const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
};
const over = (top, below) => {
  const a = top[3] === undefined ? 1 : top[3];
  return [0, 1, 2].map((i) => top[i] * a + below[i] * (1 - a));
};
const ground = (el) => {
  const layers = [];
  for (let e = el; e; e = e.parentElement) {
    const c = parse(getComputedStyle(e).backgroundColor);
    if (c.length >= 3 && (c[3] === undefined || c[3] > 0)) {
      layers.push(c);
      if (c[3] === undefined || c[3] === 1) break;
    }
  }
  let base = [255, 255, 255];
  for (const layer of layers.reverse()) base = over(layer, base);
  return base;
};
const el = document.querySelector(arguments[0]);
if (!el) return null;
const fg = over(parse(getComputedStyle(el).color), ground(el));
const [a, b] = [lum(fg), lum(ground(el))].sort((x, y) => y - x);
return Math.round(((a + 0.05) / (b + 0.05)) * 100) / 100;
"""


def keys(d, *values):
    """Presses keys as the keyboard does: each one down in order, then all up in reverse."""
    actions = [{"type": "keyDown", "value": v} for v in values] + [
        {"type": "keyUp", "value": v} for v in reversed(values)]
    d.call("POST", "actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
    time.sleep(0.15)


def focus_stays(d, dialog, name):
    """Shift+Tab from the first control wraps to the last, and Tab from there back, a few times
    round, never leaving the dialog."""
    start = d.run(FOCUS)
    check(start[0] is not None and dialog in start[0], f"{name}: the focus starts inside ({start})")
    seen = [start]
    for shift in (True, True, True, False, False, False, False):
        if shift:
            keys(d, SHIFT, TAB)
        else:
            keys(d, TAB)
        seen.append(d.run(FOCUS))
    outside = [s for s in seen if s[0] is None or dialog not in s[0]]
    check(not outside, f"{name}: Shift+Tab and Tab keep the focus inside ({seen})")
    check(seen[1][1] != seen[0][1], f"{name}: Shift+Tab moves the focus ({seen[:2]})")
    keys(d, ESCAPE)
    check(bool(d.wait_for("!document.querySelector('[role=\"dialog\"]')", 30)), f"{name}: Escape closes it")


def shot(d, out, name):
    path = os.path.join(out, f"{name}.png")
    check(d.shot(path), f"a screenshot {name}.png is saved")


def set_language(d, language):
    if d.run("return document.documentElement.lang") != language:
        d.run("document.querySelector('.language-button').click();")
        d.wait_for(f"document.documentElement.lang === {json.dumps(language)}", 30)
        time.sleep(0.4)


def rail(d):
    return d.run("return [...document.querySelectorAll('.rail-link .rail-label')].map((e) => e.textContent)")


def go_index(d, i):
    d.run("document.querySelectorAll('.rail-link')[arguments[0]].click();", i)
    time.sleep(0.6)


def prepare(d, fixtures):
    root = w.stable_fixture(fixtures)
    w.pick_in_dialog(d, root)
    added = d.run_async(RAW_INVOKE, "register_installation", {"path": root, "kind": "stable", "name": "fixture"})
    check(added.get("ok") is True, f"the stable installation is registered ({added})")
    # The account has a stored session, so visiting the account page keeps it signed in.
    stored = d.run_async(RAW_INVOKE, "store_session_credentials",
                         {"account": "looks-1", "accessToken": "looks-token", "refreshToken": "looks-refresh",
                          "offlineGrant": None})
    check(stored.get("ok") is True, f"a session is saved for the account ({stored})")
    d.run("""
localStorage.setItem('quarn-lang', 'en');
localStorage.setItem('quarn-theme', 'dark');
localStorage.setItem('quarn-accounts-v1', JSON.stringify([{ id: 'looks-1', username: 'player' }]));
localStorage.setItem('quarn-account-id', 'looks-1');
""")
    d.call("POST", "refresh", {})
    check(wait_for_page(d), "the page renders again")
    check(bool(d.wait_for("!!document.querySelector('.hero-actions, .library-heading-actions')", 100)),
          "the library page shows")
    # The library is scanned by the command itself, then the page reads it afresh.
    scanned = d.run_async(RAW_INVOKE, "scan_library_generation", {})
    check(scanned.get("ok") is True, f"the library is scanned ({str(scanned)[:200]})")
    d.call("POST", "refresh", {})
    check(wait_for_page(d), "the page renders after the scan")
    listed = bool(d.wait_for("document.querySelectorAll('.map-set').length >= 1", 300))
    check(listed, "the scanned sets are listed")


def go_glyph(d, glyph):
    """Follows the rail link with the given icon, whatever the language."""
    found = d.run("""
const link = [...document.querySelectorAll('.rail-link')].find((l) => l.querySelector('.rail-icon').textContent.trim() === arguments[0]);
if (link) link.click();
return !!link;
""", glyph)
    check(found, f"the rail has the link {glyph}")
    time.sleep(0.6)


MAPS, SHARES = "\u25eb", "\u21e9"


def error_notice(d, language):
    """A look-up against a service that cannot be reached: a red notice, the page's words."""
    go_glyph(d, SHARES)
    check(d.run("return !!document.querySelector('.receive-page')"), f"the receive page opens ({language})")
    d.type(".receive-page input[name=share-code]", "0123456789abcdef0123456789abcdef")
    d.run("document.querySelector('.receive-form button[type=submit]').click();")
    border = None
    deadline = time.time() + 60
    while time.time() < deadline and not border:
        border = d.run(NOTICE_BORDER, "error")
        time.sleep(0.2)
    check(border == "rgb(239, 68, 68)", f"the error notice's start border is red in {language} ({border})")
    status = d.run("return (document.querySelector('.receive-page .status-line') || {}).textContent || ''")
    words = {"en": "the share service cannot be reached", "fa": "\u0633\u0631\u0648\u06cc\u0633 \u0627\u0634\u062a\u0631\u0627\u06a9 \u062f\u0631 \u062f\u0633\u062a\u0631\u0633 \u0646\u06cc\u0633\u062a"}
    check(words[language] in status, f"the failure says the service cannot be reached in {language} ({status!r})")
    shot(d, OUT["dir"], f"receive-unreachable-{language}")
    # The notices go, so that they cover nothing in the screenshots that follow.
    d.run("document.querySelectorAll('.app-toast-dismiss').forEach((b) => b.click());")


OUT = {}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    if not os.environ.get("QUARN_E2E_INSIDE"):
        return w.run_isolated(args.out, ["dbus-run-session", "--"])

    OUT["dir"] = args.out
    driver, port = w.start_driver()
    try:
        d = Driver(port)
        d.start(args.binary, "--e2e-free-size")
        try:
            d.call("POST", "window/rect", {"width": 1280, "height": 860})
            check(wait_for_page(d), "the page renders")
            prepare(d, args.fixtures)
            for language in ("en", "fa"):
                set_language(d, language)
                error_notice(d, language)

                # The client picker from the installations count's add button.
                go_glyph(d, MAPS)
                d.run("document.querySelector('.install-stat .icon-button').click();")
                check(bool(d.wait_for("!!document.querySelector('.install-picker')", 30)), "the client picker opens")
                shot(d, args.out, f"client-picker-{language}")
                focus_stays(d, "install-picker", f"client picker ({language})")

                # The share dialog from a selected set.
                d.run("if (!document.querySelector('.share-selection-bar'))"
                      " document.querySelector('.map-set input[type=checkbox]').click();")
                d.wait_for("!!document.querySelector('.share-selection-bar')", 30)
                d.run("document.querySelector('.share-selection-bar .button-coral').click();")
                check(bool(d.wait_for("!!document.querySelector('.share-dialog')", 30)), "the share dialog opens")
                shot(d, args.out, f"share-dialog-{language}")
                focus_stays(d, "share-dialog", f"share dialog ({language})")

                # Every page of the rail, with the selection still shown where it belongs.
                for i, label in enumerate(rail(d)):
                    go_index(d, i)
                    shot(d, args.out, f"page-{language}-{i:02d}")
                    with open(os.path.join(args.out, f"page-{language}-{i:02d}.txt"), "w", encoding="utf-8") as f:
                        f.write(label + "\n" + (d.run("return document.querySelector('.main-area').innerText") or ""))

            # The light theme: the selection bar's count and a catalog link must read.
            check(w.apply_preferences(d, "en", "light"), "the page renders in the light theme")
            go_glyph(d, MAPS)
            d.wait_for("document.querySelectorAll('.map-set').length >= 1", 100)
            d.run("if (!document.querySelector('.share-selection-bar'))"
                  " document.querySelector('.map-set input[type=checkbox]').click();")
            d.wait_for("!!document.querySelector('.share-selection-bar')", 30)
            for selector in (".share-selection-bar strong", ".share-selection-bar .button:not(.button-coral)"):
                ratio = d.run(CONTRAST, selector)
                check(ratio is not None and ratio >= 4.5, f"light theme: {selector} reads at {ratio}:1")
            shot(d, args.out, "light-selection")
        finally:
            d.stop()
    finally:
        driver.terminate()
        driver.wait(timeout=10)
    return w.verdict()


if __name__ == "__main__":
    sys.exit(main())
