#!/usr/bin/env python3
"""Drives the real window in both languages for what a player meets first: an error notice is
drawn as an error, Shift+Tab and Tab stay inside the share dialog and the client picker, a share
look-up against a service that cannot be reached says so in the page's language, the light
theme's selection bar and links read, and every page is photographed in both languages. Then,
against the fake share service in a profile of its own: a share PIN too short is a red notice,
numbered names in the upload history and Latin titles in the library keep their order and start,
the revoke question focuses Cancel, a catalog download into a full disk is headed as a failure
with its row's reason, the failed cards of a share received into a full disk keep a long title to
one line at the window's usual and smallest sizes, and a slow download shows its speed and time
left.

Runs under a virtual display in a home of its own; when started without them it starts them
around itself.
"""

import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test as w  # noqa: E402
from window_test import RAW_INVOKE, check, wait_for_page  # noqa: E402
from catalog_test import http  # noqa: E402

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


# ---------------------------------------------------------------- against the fake share service

TRANSFERS, DOWNLOADS, MY_SHARES, CATALOG = "\u21c4", "\u21c5", "\u25f7", "\u2315"
ENTER = "\ue007"
PHONE, OTP = "+10000000001", "123456"  # the fake's signed-up user 1
# Numbered folders, whose number must stay at the start of the name on a Persian page, and a
# long title that the transfer cards cut to one line.
NUMBERED = {"1001 Lumen Arcade - Neon Tide": ("Neon Tide", "Lumen Arcade"),
            "3003 Goruh Aseman - Shab-haye Tehran":
                ("Shab-haye Tehran (Extended Night Drive Version for the Long Way Home)", "Goruh Aseman")}
WORDS = {
    "en": {"cancel": "Cancel", "pin": "Use at least 8 characters, or leave the PIN blank.",
           "consent": "I understand the code itself grants access", "none": "No files were downloaded.",
           "full": "No space left on device"},
    "fa": {"cancel": "\u0627\u0646\u0635\u0631\u0627\u0641",
           "pin": "\u067e\u06cc\u0646 \u0628\u0627\u06cc\u062f \u062d\u062f\u0627\u0642\u0644 \u06f8 \u0646\u0648\u06cc\u0633\u0647 \u0628\u0627\u0634\u062f\u061b \u06cc\u0627 \u0622\u0646 \u0631\u0627 \u062e\u0627\u0644\u06cc \u0628\u06af\u0630\u0627\u0631\u06cc\u062f.",
           "consent": "\u0645\u06cc\u200c\u062f\u0627\u0646\u0645 \u062e\u0648\u062f \u06a9\u062f \u062f\u0633\u062a\u0631\u0633\u06cc \u0645\u06cc\u200c\u062f\u0647\u062f",
           "none": "\u0647\u06cc\u0686 \u0641\u0627\u06cc\u0644\u06cc \u062f\u0627\u0646\u0644\u0648\u062f \u0646\u0634\u062f.",
           "full": "\u0641\u0636\u0627\u06cc \u062f\u06cc\u0633\u06a9 \u067e\u0631 \u0627\u0633\u062a: No space left on device"},
}

# Every row of the cards under a selector: the title, reason, figures and badge boxes that
# overlap one another, titles that wrap, and titles that stand away from their row's start.
CARD_LAYOUT = """
const rtl = document.documentElement.dir === 'rtl';
const rows = [...document.querySelectorAll(arguments[0])].filter((r) => r.getClientRects().length);
// Rows far down a history are laid out only once scrolled to: here every one is measured.
const kept = rows.map((r) => r.style.contentVisibility);
rows.forEach((r) => { r.style.contentVisibility = 'visible'; });
const faults = [];
const box = (e) => e.getBoundingClientRect();
for (const row of rows) {
  const parts = [...row.querySelectorAll('.one-line, p, .transfer-state, .queue-cancel')]
    .filter((e) => e.getClientRects().length && e.textContent.trim() !== '');
  for (let i = 0; i < parts.length; i++) for (let j = i + 1; j < parts.length; j++) {
    const [a, b] = [parts[i], parts[j]];
    if (a.contains(b) || b.contains(a)) continue;
    const [p, q] = [box(a), box(b)];
    const x = Math.min(p.right, q.right) - Math.max(p.left, q.left);
    const y = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
    if (x > 1 && y > 1) faults.push(`${a.textContent.slice(0, 30)} over ${b.textContent.slice(0, 30)}`);
  }
  const title = row.querySelector('.one-line');
  if (!title) { faults.push('a row without its title box'); continue; }
  const line = parseFloat(getComputedStyle(title).fontSize) * 1.9;
  if (box(title).height > line) faults.push(`the title wraps: ${title.title}`);
  if (title.getAttribute('title') !== title.textContent) faults.push(`no whole title in the tooltip: ${title.textContent}`);
  if (!title.querySelector('bdi[dir="auto"]')) faults.push(`the title is not isolated: ${title.textContent}`);
  // A title that fits starts at the row's start edge of its box, next to the mark; one cut short
  // shows its own beginning.
  const range = document.createRange();
  range.selectNodeContents(title);
  const text = range.getBoundingClientRect();
  const cut = title.scrollWidth > title.clientWidth;
  const own = getComputedStyle(title).direction === 'rtl';
  const edge = cut
    ? (own ? box(title).right - text.right : text.left - box(title).left)
    : (rtl ? box(title).right - text.right : text.left - box(title).left);
  if (Math.abs(edge) > 2) faults.push(`the title stands ${Math.round(edge)}px from its start: ${title.title}`);
}
rows.forEach((r, i) => { r.style.contentVisibility = kept[i]; });
return { rows: rows.length, faults };
"""

# Whether the first word of a name is drawn before (left of) its last one, as the name reads.
READS_IN_ORDER = """
const [selector, name] = arguments;
const el = [...document.querySelectorAll(selector)].find((e) => e.textContent === name);
if (!el) return null;
const row = el.closest('.transfer-work-item');
if (row) row.style.contentVisibility = 'visible';
const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
const node = walker.nextNode();
const at = (word) => {
  const r = document.createRange();
  const i = node.data.indexOf(word);
  r.setStart(node, i);
  r.setEnd(node, i + word.length);
  return r.getBoundingClientRect().left;
};
const words = name.split(' ');
return at(words[0]) < at(words[1]);
"""


def numbered_fixture(fixtures):
    """The stable fixture with two more sets in numbered folders, one of them with a long title."""
    root = w.stable_fixture(fixtures)
    source = os.path.join(root, "Songs", "200 Soleily - Renatus")
    osu = next(n for n in os.listdir(source) if n.endswith(".osu"))
    with open(os.path.join(source, osu), encoding="utf-8-sig") as f:
        text = f.read()
    for folder, (title, artist) in NUMBERED.items():
        place = os.path.join(root, "Songs", folder)
        os.makedirs(place, exist_ok=True)
        body = "\n".join(f"Title:{title}" if line.startswith("Title:") else
                         f"TitleUnicode:{title}" if line.startswith("TitleUnicode:") else
                         f"Artist:{artist}" if line.startswith("Artist:") else
                         f"ArtistUnicode:{artist}" if line.startswith("ArtistUnicode:") else line
                         for line in text.split("\n"))
        with open(os.path.join(place, f"{artist} - {title} [Insane].osu"), "w", encoding="utf-8") as f:
            f.write(body)
    return root


def signed_in(d, base, fixtures):
    """The fixture registered and scanned, and the fake's user 1 signed in with a stored session."""
    root = numbered_fixture(fixtures)
    w.pick_in_dialog(d, root)
    added = d.run_async(RAW_INVOKE, "register_installation", {"path": root, "kind": "stable", "name": "fixture"})
    check(added.get("ok") is True, f"the stable installation is registered ({added})")
    reply = http("POST", base + "/api/v1/auth/verify-otp/", {"phone_number": PHONE, "code": OTP})
    stored = d.run_async(RAW_INVOKE, "store_session_credentials",
                         {"account": "1", "accessToken": reply["token"], "refreshToken": reply["refresh_token"],
                          "offlineGrant": None})
    check(stored.get("ok") is True, f"the service's session is saved for the account ({stored})")
    scanned = d.run_async(RAW_INVOKE, "scan_library_generation", {})
    check(scanned.get("ok") is True, f"the library is scanned ({str(scanned)[:200]})")
    d.run("""
localStorage.setItem('quarn-lang', 'en');
localStorage.setItem('quarn-theme', 'dark');
localStorage.setItem('quarn-accounts-v1', JSON.stringify([{ id: '1', username: 'fake-player' }]));
localStorage.setItem('quarn-account-id', '1');
""")
    d.call("POST", "refresh", {})
    check(wait_for_page(d), "the page renders signed in")
    check(bool(d.wait_for("document.querySelectorAll('.map-set').length >= 4", 300)), "the four sets are listed")


def open_share_dialog(d):
    go_glyph(d, MAPS)
    d.run("document.querySelectorAll('.map-set input[type=checkbox]').forEach((c) => { if (!c.checked) c.click(); });")
    d.wait_for("!!document.querySelector('.share-selection-bar')", 30)
    d.run("document.querySelector('.share-selection-bar .button-coral').click();")
    check(bool(d.wait_for("!!document.querySelector('.share-dialog')", 30)), "the share dialog opens")


def press_create(d, language):
    d.run("const l = [...document.querySelectorAll('.share-dialog label')].find((l) => l.textContent.includes(arguments[0]));"
          "const c = l && l.querySelector('input'); if (c && !c.checked) c.click();", WORDS[language]["consent"])
    d.run("document.querySelector('.share-dialog .button-coral').click();")


def short_pin(d, language):
    """A PIN too short is refused before anything is sent, as a red notice in the page's words."""
    d.run("document.querySelectorAll('.app-toast-dismiss').forEach((b) => b.click());")
    open_share_dialog(d)
    d.run(w.TYPE, ".share-dialog input[type=password]", "1234")
    press_create(d, language)
    status = d.wait_for(f"{w.STATUS} === {json.dumps(WORDS[language]['pin'])} && {w.STATUS}", 50)
    check(status == WORDS[language]["pin"], f"{language}: the short PIN is refused in the page's words ({status!r})")
    border = None
    deadline = time.time() + 30
    while time.time() < deadline and not border:
        border = d.run(NOTICE_BORDER, "error")
        time.sleep(0.2)
    check(border == "rgb(239, 68, 68)", f"{language}: the refusal is an error notice, red ({border})")
    shot(d, OUT["dir"], f"share-short-pin-{language}")
    d.run(w.TYPE, ".share-dialog input[type=password]", "")


def create_share(d):
    """Creates a share of the four sets with no PIN; its upload jobs fill the upload history."""
    press_create(d, "en")
    code = d.wait_for("document.querySelector('.share-result-code')?.textContent", 900)
    check(bool(code) and len(code) == 32, f"the share is created ({code}; {d.run('return ' + w.STATUS)})")
    return code


def upload_history(d, language):
    go_glyph(d, TRANSFERS)
    names = d.wait_for("(() => { const n = [...document.querySelectorAll('.transfer-center-page [data-job] .one-line')]"
                       ".map((e) => e.textContent); return n.length >= 4 ? n : null; })()", 200)
    check(bool(names) and all(n in names for n in NUMBERED), f"{language}: the upload history lists the numbered sets ({names})")
    for name in NUMBERED:
        reads = d.run(READS_IN_ORDER, ".transfer-center-page [data-job] .one-line bdi", name)
        check(reads is True, f"{language}: {name!r} reads with its number first ({reads})")
    layout = d.run(CARD_LAYOUT, ".transfer-center-page [data-job]")
    check(layout["rows"] >= 4 and not layout["faults"], f"{language}: the upload rows hold their names ({layout})")
    shot(d, OUT["dir"], f"upload-history-{language}")


def library_titles(d, language):
    """Latin titles in the list stand at the start of their row, beside the icon."""
    go_glyph(d, MAPS)
    d.wait_for("document.querySelectorAll('.map-set').length >= 4", 100)
    off = d.run("""
const rtl = document.documentElement.dir === 'rtl';
return [...document.querySelectorAll('.map-set-title')].map((el) => {
  const r = document.createRange(); r.selectNodeContents(el);
  const text = r.getBoundingClientRect(), b = el.getBoundingClientRect();
  return Math.round(rtl ? b.right - text.right : text.left - b.left);
}).filter((gap) => Math.abs(gap) > 2);
""")
    check(off == [], f"{language}: every title in the list starts at its row's start ({off})")


# Where the parts of the first set's row stand: their order across it from the page's start, whether
# they share one line, and the gaps between the row's edges and its first and last parts.
ROW_PARTS = """
const rtl = document.documentElement.dir === 'rtl';
const heading = document.querySelector('.map-set .map-set-heading');
const box = heading.getBoundingClientRect();
const parts = ['.content-select', '.map-set-index', '.map-set-text', '.map-set-meta', '.map-set-details',
  '.map-set-expand'].map((s) => heading.querySelector(s).getBoundingClientRect());
const centres = parts.map((r) => (r.left + r.right) / 2);
const middle = (box.top + box.bottom) / 2;
return {
  inOrder: centres.every((c, i) => i === 0 || (rtl ? c < centres[i - 1] : c > centres[i - 1])),
  oneLine: parts.every((r) => Math.abs((r.top + r.bottom) / 2 - middle) < 4),
  edges: [rtl ? box.right - parts[0].right : parts[0].left - box.left,
          rtl ? parts[5].left - box.left : box.right - parts[5].right].map(Math.round),
};
"""
ROWS = {}


def library_rows(d, language):
    """In every view a set's row holds its parts on one line, in the page's direction; the Persian
    row is the English one mirrored."""
    go_glyph(d, MAPS)
    for i, view in enumerate(("list", "grid", "compact")):
        d.run("document.querySelectorAll('.view-switch button')[arguments[0]].click();", i)
        check(bool(d.wait_for(f"!!document.querySelector('.map-list.map-view-{view} .map-set')", 50)),
              f"{language}: the {view} view shows the sets")
        row = d.run(ROW_PARTS)
        check(row["inOrder"] and row["oneLine"], f"{language}: a set's row in the {view} view reads in order on one line ({row})")
        if language == "en":
            ROWS[view] = row["edges"]
        else:
            # A grid card can be narrower than its row, which then runs over at its end by as much
            # as the row's own words are wider: there only the start is compared.
            same = row["edges"] == ROWS.get(view) if view != "grid" else row["edges"][0] == ROWS.get(view, [None])[0]
            check(same, f"fa: the {view} row mirrors the English one ({row['edges']} {ROWS.get(view)})")
        if view == "grid":
            # Open, a set's details take the grid's whole width.
            d.run("document.querySelector('.map-set .map-set-details').click();")
            check(bool(d.wait_for("!!document.querySelector('.map-set .map-detail-panel')", 50)),
                  f"{language}: the first set's details open in the grid view")
            widths = d.run("return [document.querySelector('.map-set').getBoundingClientRect().width,"
                           " document.querySelector('.map-list').getBoundingClientRect().width].map(Math.round);")
            check(widths[0] == widths[1], f"{language}: the open set spans the grid ({widths})")
            d.run("document.querySelector('.map-set .map-set-details').click();")
            check(bool(d.wait_for("!document.querySelector('.map-detail-panel')", 50)), f"{language}: the details close")
    d.run("document.querySelectorAll('.view-switch button')[0].click();")
    check(bool(d.wait_for("!!document.querySelector('.map-list.map-view-list')", 50)), f"{language}: the list view is back")


def revoke_focus(d, language, fake_log):
    """The revoke question focuses Cancel: Enter there declines, and nothing is sent."""
    go_glyph(d, MY_SHARES)
    check(bool(d.wait_for("!!document.querySelector('.my-share-card .button-danger-quiet')", 200)),
          f"{language}: my shares lists the share with its revoke button")
    heading = d.run("return document.querySelector('.share-management-heading h2').textContent")
    digit = "\u06f1" if language == "fa" else "1"
    check(heading.endswith(" " + digit), f"{language}: the count is in the page's digits ({heading!r})")
    d.run("document.querySelector('.my-share-card .button-danger-quiet').click();")
    check(bool(d.wait_for("!!document.querySelector('.confirm-dialog')", 50)), f"{language}: revoking asks first")
    d.wait_for("!!document.activeElement?.closest('.confirm-dialog')", 30)
    focus = d.run(FOCUS)
    check(focus[0] is not None and "confirm-dialog" in focus[0] and focus[1] == WORDS[language]["cancel"],
          f"{language}: the question's first focus is Cancel ({focus})")
    drawn = d.run("const b = document.querySelector('.confirm-dialog .button-destructive');"
                  "return b ? [b.textContent, getComputedStyle(b).backgroundColor] : null;")
    check(drawn is not None and drawn[1] in ("rgb(240, 144, 136)", "rgb(179, 61, 61)"),
          f"{language}: the revoke button is drawn in the error colour ({drawn})")
    time.sleep(0.4)  # the dialog fades in
    shot(d, OUT["dir"], f"revoke-confirm-{language}")
    keys(d, ENTER)
    check(bool(d.wait_for("!document.querySelector('.confirm-dialog')", 50)), f"{language}: Enter answers the question")
    revokes = [e for e in fake_log() if e["route"] == "POST /api/v1/storage/collections/revoke/{code}/"]
    check(revokes == [] and d.run("return document.querySelector('.my-share-card').className") == "my-share-card is-active",
          f"{language}: Enter on Cancel revokes nothing ({len(revokes)})")


def catalog_select(d, title):
    """Searches the catalog and selects the one item of that title, and nothing else."""
    go_glyph(d, CATALOG)
    d.wait_for("!document.querySelector('.catalog-search-button')?.disabled", 100)
    d.run("document.querySelector('.catalog-search-button').click();")
    found = d.wait_for("(() => { const cards = [...document.querySelectorAll('.catalog-card')];"
                       f" const c = cards.find((c) => c.querySelector('.catalog-title')?.textContent === {json.dumps(title)});"
                       " if (!c || document.querySelector('.catalog-search-button').disabled) return null;"
                       " for (const other of cards) { const b = other.querySelector('input[type=checkbox]');"
                       "   if (b && b.checked !== (other === c)) b.click(); }"
                       " return true; })()", 200)
    check(found is True, f"the catalog lists {title} and it alone is selected")


def catalog_download(d, folder):
    w.dialog_answer(folder)
    d.run("document.querySelector('.catalog-folder').click();")
    d.wait_for(f"document.querySelector('.catalog-folder')?.textContent === {json.dumps(folder)}"
               " && !document.querySelector('.catalog-folder').nextElementSibling.disabled", 100)
    d.run("window.__e2eError = document.querySelector('.catalog-error-text')?.textContent ?? '';"
          "document.querySelector('.catalog-folder').nextElementSibling.click();")


def catalog_full_disk(d, language):
    """A catalog download that saved nothing is headed as a failure, with its row's reason."""
    place, why = w.mount_full_disk(f"catalog-{language}")
    if place is None:
        print(f"skip {language}: the full-disk catalog download is not tried: {why}", flush=True)
        return
    try:
        catalog_select(d, "Glass Harbor")
        catalog_download(d, place)
        text = d.wait_for("(() => { const t = document.querySelector('.catalog-error-text')?.textContent ?? '';"
                          " return t !== window.__e2eError && t !== '' ? t : null; })()", 300)
        words = WORDS[language]
        seen = "" if text else d.run("return [document.querySelector('.catalog-error-text')?.textContent,"
                                     " document.querySelector('.page .status-line')?.textContent]")
        check(bool(text) and text.startswith(words["none"]) and words["full"] in text,
              f"{language}: the full-disk download is headed as a failure with the row's reason ({text!r} {seen})")
        shot(d, OUT["dir"], f"catalog-full-disk-{language}")
    finally:
        subprocess.run(["umount", place], check=False)


def receive_full_disk(d, language, code):
    """Receiving the share into a full disk: failed cards whose long title keeps to one line."""
    place, why = w.mount_full_disk(f"receive-{language}")
    if place is None:
        print(f"skip {language}: the full-disk receive is not tried: {why}", flush=True)
        return
    try:
        go_glyph(d, SHARES)
        d.run(w.TYPE, "input[name=share-code]", code)
        d.wait_for("!document.querySelector('.receive-form button[type=submit]').disabled", 50)
        d.run("document.querySelector('.receive-form button[type=submit]').click();")
        check(bool(d.wait_for("document.querySelectorAll('.receive-item').length >= 4", 200)),
              f"{language}: the share lists its four sets")
        # Only the set with the long title: the first failure on a full disk ends the save.
        d.run("document.querySelectorAll('.receive-item').forEach((item) => {"
              " const box = item.querySelector('input[type=checkbox]');"
              " if (box.checked !== item.textContent.includes('Extended')) box.click(); });")
        d.run("const s = document.querySelector('.receive-actions select'); s.value = 'folder';"
              "s.dispatchEvent(new Event('change', { bubbles: true }));")
        w.dialog_answer(place)
        d.wait_for("!!document.querySelector('.receive-folder') && !document.querySelector('.receive-folder').disabled", 30)
        d.run("document.querySelector('.receive-folder').click();")
        d.wait_for(f"document.querySelector('.receive-folder')?.textContent === {json.dumps(place)}", 100)
        d.run("window.__e2eBefore = document.querySelector('.page .status-line')?.textContent ?? '';"
              "document.querySelector('.receive-action').click();")
        said = d.wait_for(f"(() => {{ const s = {w.STATUS}; return s !== window.__e2eBefore && s !== '' ? s : null; }})()",
                          300)
        check(bool(said), f"{language}: the save into a full disk ends ({said!r})")
    finally:
        subprocess.run(["umount", place], check=False)
    long_title = NUMBERED["3003 Goruh Aseman - Shab-haye Tehran"][0]
    d.run("document.querySelectorAll('.app-toast-dismiss').forEach((b) => b.click());")
    # The receive opened the slide-in panel, which draws the same rows.
    if d.wait_for("[...document.querySelectorAll('.transfer-panel [data-task-id].transfer-state-failed .one-line')]"
                  ".some((e) => e.title.includes('Extended'))", 100):
        for width, height in ((1280, 800), (880, 620)):
            d.call("POST", "window/rect", {"width": width, "height": height})
            time.sleep(0.4)
            layout = d.run(CARD_LAYOUT, ".transfer-panel [data-task-id].transfer-state-failed")
            check(layout["rows"] >= 1 and not layout["faults"],
                  f"{language} {width}x{height}: the panel's failed cards hold title and reason apart ({layout})")
            shot(d, OUT["dir"], f"failed-card-panel-{language}-{width}x{height}")
        d.run("document.querySelector('.transfer-panel header .icon-button').click();")
        d.wait_for("!document.querySelector('.transfer-panel')", 30)
    for width, height in ((1280, 800), (880, 620)):
        d.call("POST", "window/rect", {"width": width, "height": height})
        time.sleep(0.4)
        d.run("document.querySelectorAll('.app-toast-dismiss').forEach((b) => b.click());")
        for glyph, rows, name in ((TRANSFERS, ".transfer-center-page .transfer-state-failed[data-task-id]", "transfer-center"),
                                  (DOWNLOADS, ".downloads-page [data-task-id]", "downloads")):
            go_glyph(d, glyph)
            # The failed row comes with the next poll of the queue.
            d.wait_for(f"[...document.querySelectorAll({json.dumps(rows + ' .one-line')})]"
                       ".some((e) => e.title.includes('Extended'))", 300)
            d.run("document.querySelector(arguments[0] + ' .one-line[title*=\"Extended\"]')"
                  "?.scrollIntoView({ block: 'center' });", rows)
            time.sleep(0.3)
            layout = d.run(CARD_LAYOUT, rows)
            cut = d.run("const all = [...document.querySelectorAll(arguments[0] + ' .one-line')];"
                        " const t = all.find((e) => e.title.includes('Extended'));"
                        " return t ? [t.title, t.scrollWidth > t.clientWidth] : all.map((e) => e.title);",
                        rows)
            check(layout["rows"] >= 1 and not layout["faults"],
                  f"{language} {width}x{height}: the failed cards of {name} hold title and reason apart ({layout})")
            check(isinstance(cut, list) and len(cut) == 2 and isinstance(cut[1], bool) and long_title in cut[0],
                  f"{language} {width}x{height}: the long title is whole in its tooltip on {name} ({cut})")
            shot(d, OUT["dir"], f"failed-card-{name}-{language}-{width}x{height}")
    d.call("POST", "window/rect", {"width": 1280, "height": 860})


def slow_download(d, language, steer):
    """A download that lasts several polls shows its measured speed and time left."""
    steer("GET /o/{key}", trickle_bytes=8192, trickle_every_ms=1000, times=1)
    folder = tempfile.mkdtemp(prefix=f"slow-{language}-", dir=os.environ["HOME"])
    catalog_select(d, "Long Mix")
    catalog_download(d, folder)
    go_glyph(d, DOWNLOADS)
    rate = d.wait_for("(() => { const r = [...document.querySelectorAll('.downloads-page .transfer-state-downloading p')]"
                      ".map((p) => p.textContent).find((t) => /B\\/s · /.test(t)); return r || null; })()", 600)
    seen = "" if rate else d.run("return document.querySelector('.downloads-page')?.innerText")
    check(bool(rate), f"{language}: the slow download shows its speed and time left ({rate!r} {seen!r})")
    if rate:
        shot(d, OUT["dir"], f"slow-download-{language}")
        go_glyph(d, TRANSFERS)
        centre = d.wait_for("(() => { const r = [...document.querySelectorAll('.transfer-center-page p')]"
                            ".map((p) => p.textContent).find((t) => /B\\/s · ETA /.test(t)); return r || null; })()", 100)
        check(bool(centre), f"{language}: the Transfer Center shows them too ({centre!r})")
        shot(d, OUT["dir"], f"slow-download-centre-{language}")
    done = d.wait_for("!document.querySelector('.transfer-state-downloading, .transfer-state-queued')", 1200)
    check(bool(done), f"{language}: the slow download ends")


def service_looks(args):
    seed = os.path.join(os.environ["HOME"], "seed")
    subprocess.run([sys.executable, args.seed_script, seed], check=True, stdout=subprocess.DEVNULL)
    with w.share_service(args.service, seed) as (service, ready):
        base = ready["base_url"]
        steer = lambda route, **s: http("POST", base + "/_fake/steer", {"route": route, "steer": s})
        fake_log = lambda: [e for e in http("GET", base + "/_fake/log") if e["method"] != "OPTIONS"]
        for key, sub in (("XDG_DATA_HOME", "data2"), ("XDG_CACHE_HOME", "cache2"), ("XDG_CONFIG_HOME", "config2")):
            os.environ[key] = os.path.join(os.environ["HOME"], sub)
            os.makedirs(os.environ[key], exist_ok=True)
        with w.window(args.binary, "--e2e-free-size", f"--e2e-share-api={base}", size=(1280, 860)) as d:
            check(wait_for_page(d), "the page renders against the service")
            signed_in(d, base, args.fixtures)
            code = None
            for language in ("en", "fa"):
                set_language(d, language)
                short_pin(d, language)
                if code is None:
                    code = create_share(d)
                else:
                    keys(d, ESCAPE)
                upload_history(d, language)
                library_titles(d, language)
                library_rows(d, language)
                revoke_focus(d, language, fake_log)
                catalog_full_disk(d, language)
                if code:
                    receive_full_disk(d, language, code)
                slow_download(d, language, steer)


OUT = {}


def main(args):
    OUT["dir"] = args.out
    with w.window(args.binary, "--e2e-free-size", size=(1280, 860)) as d:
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
    # What a player meets against the share service, in a profile of its own.
    service_looks(args)
    return w.verdict()


if __name__ == "__main__":
    # The signed-in account's session lives in a keyring, so the test comes with an unlocked one.
    w.e2e_main(main, "--fixtures", "--service", "--seed-script", keyring=True)
