#!/usr/bin/env python3
"""The library page in the real window over generated libraries of beatmap sets of five
difficulties each, indexed by the program's own rescan: 10,000 sets (50,000 .osu files) and
40,000 sets (200,000 files, what heavy collectors reach), each in a home of its own.

Prints, for each size side by side and beside its target:
- the time from `load_library` being sent to the first rendered list (target under 1 s at
  50,000 difficulties, under 1.5 s above), with the arrival of the reply's first and last parts,
  which tell the reply's travel from the page's reading and drawing,
- the time from a keystroke in the search box to the painted result (median under 100 ms), beside
  a plain page of the same difficulties in the same engine (a plain filter over their texts),
- the longest frame while the library loads, until all of it is in and the first page of sets is drawn, and while
  typing (target at most 200 ms),
- what the cards of a changed list that wait for its second frame cost the engine: made inert, and
  live again, beside their class changed alone.

The first load is held back (the library database is moved aside meanwhile), so that the
measured load is the one the "Retry loading" button starts, with the page's clocks already running.

Usage (the test build, which the driver can reach):
  bench/library_page/library_page_bench.py --binary build/quarn [--scratch DIR] [--sets N[,N...]]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import window_bench  # noqa: E402  (the private home and the window)
from window_bench import wt  # noqa: E402  (the driver client and the bridge helpers)

TEMPLATE = ("osu file format v14\r\n\r\n[General]\r\nAudioFilename: audio.mp3\r\n\r\n[Metadata]\r\n"
            "Title:{title}\r\nArtist:{artist}\r\nCreator:{creator}\r\nVersion:{version}\r\n")
# Every other set has Japanese names beside the romanised ones, which the index keeps too.
UNICODE = "TitleUnicode:{title}\r\nArtistUnicode:{artist}\r\n"
WORDS = ["Blue", "Night", "Ocean", "Rain", "Star", "Echo", "Ember", "Frost", "Glow", "Drift"]


def make_library(songs, sets, per_set):
    for s in range(sets):
        title = f"{WORDS[s % len(WORDS)]} {WORDS[(s // 10) % len(WORDS)]} {s}"
        artist = f"Artist {s % 997}"
        folder = os.path.join(songs, f"{s} {artist} - {title}")
        os.makedirs(folder, exist_ok=True)
        for d in range(per_set):
            version = f"Level {d + 1}"
            with open(os.path.join(folder, f"{artist} - {title} (mapper{s % 89}) [{version}].osu"), "w",
                      encoding="utf-8") as f:
                text = TEMPLATE.format(title=title, artist=artist, creator=f"mapper{s % 89}", version=version)
                if s % 2 == 1:
                    text += UNICODE.format(title=f"\u591c\u660e\u3051\u306e\u6b4c {s}", artist=f"\u661f\u91ce {s % 997}")
                f.write(text)


# Records when the page posts load_library, when the first and the last part of its reply arrive,
# and the longest gap between frames from then until the whole library is in and its first page
# of sets is painted; leaves the figures in window.__benchDone.
WATCH_LOAD = """
window.__benchDone = null;
const PAGE = arguments[0];
const done = (figures) => { window.__benchDone = figures; };
const real = window.webkit.messageHandlers.quarn;
let sent = null;
let arrived = null;
let parts = null;
let firstPart = null;
let lastPart = null;
const wrapper = { postMessage: (m) => {
  if (m.cmd === 'reply:part' && parts !== null && m.args.id === parts) {
    return real.postMessage(m).then((text) => {
      const now = performance.now();
      if (firstPart === null) firstPart = now;
      if (text === '') lastPart = now;
      return text;
    });
  }
  if (m.cmd !== 'load_library' || sent !== null) return real.postMessage(m);
  sent = performance.now();
  return real.postMessage(m).then((text) => {
    arrived = performance.now();
    if (typeof text === 'string' && text.startsWith('{"ok":true,"parts":')) parts = JSON.parse(text).parts.id;
    return text;
  });
} };
try { Object.defineProperty(window.webkit.messageHandlers, 'quarn', { value: wrapper, configurable: true }); } catch (e) {}
if (window.webkit.messageHandlers.quarn !== wrapper)
  Object.defineProperty(window, 'webkit', { value: { messageHandlers: { quarn: wrapper } }, configurable: true });
let last = performance.now(), longest = 0, listed = null, painted = null, full = null, loaded = null;
// Only what passes after load_library is sent counts: a frame that began earlier is counted from
// the send, not from the driver's click before it. Frames count until the whole library is in
// and the list's whole first page is drawn: the page may list the first sets while the rest is
// still arriving, and draws a screenful first and the rest of the page in the next frame.
const frame = (now) => {
  if (sent !== null) longest = Math.max(longest, now - Math.max(last, sent));
  last = now;
  if (loaded === null || loaded < 0) requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
const afterPaint = (then) => requestAnimationFrame(() => setTimeout(then, 0));
const finish = () => {
  if (!(full > 0 && loaded > 0)) return;
  // The frame that shows the whole page is counted too.
  requestAnimationFrame(() => requestAnimationFrame(() =>
    done({ sent, arrived, firstPart, lastPart, listed, painted, full, loaded, longest })));
};
new MutationObserver((_, observer) => {
  const cards = document.querySelectorAll('.map-set').length;
  if (listed === null && cards > 0) {
    listed = performance.now();
    afterPaint(() => { painted = performance.now(); });
  }
  if (full === null && cards >= PAGE) {
    full = -1;
    afterPaint(() => { full = performance.now(); finish(); });
  }
  if (loaded === null && full !== null && !document.querySelector('.library-loading')) {
    loaded = -1;
    observer.disconnect();
    afterPaint(() => { loaded = performance.now(); finish(); });
  }
}).observe(document.body, { childList: true, subtree: true });
"""

# Types one search text the way an input event does and waits for the frame that shows it: the
# first frame after the page's changes stopped (a text that changes nothing on screen ends at the
# first frame).
# The reply's own round trip: the page receives and parses it, the driver gets only the verdict.
ROUND_TRIP = wt.WHOLE_TEXT + """
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.quarn.postMessage({ cmd: 'load_library', args: {} }).then(wholeText).then(
  (text) => done({ ok: JSON.parse(text).ok === true, chars: text.length }), (failure) => done({ ok: false, error: String(failure) }));
"""

# Ends a keystroke's script: waits for the frame that shows it, the first frame after the page's
# changes stopped, and answers the time, the longest gap between frames from the keystroke on (the
# first one holds the keystroke's work) and the result count.
UNTIL_PAINTED = """
let seen = null;
let last = start, longest = 0;
const frame = () => requestAnimationFrame((now) => {
  longest = Math.max(longest, now - last);
  last = now;
  setTimeout(() => {
    if (changed !== seen) { seen = changed; return frame(); }
    observer.disconnect();
    done({ ms: performance.now() - start, longest, count: countText() });
  }, 0);
});
frame();
"""

KEYSTROKE = """
const done = arguments[arguments.length - 1];
const input = document.querySelector('.topline .search-box input');
let changed = null;
const observer = new MutationObserver(() => { changed = performance.now(); });
observer.observe(document.querySelector('.main-area'), { childList: true, subtree: true, characterData: true, attributes: true });
const start = performance.now();
input.value = arguments[0];
input.dispatchEvent(new Event('input', { bubbles: true }));
const countText = () => document.querySelector('.result-count').textContent;
""" + UNTIL_PAINTED

# The reference: a plain page in the same engine over the same difficulties, with no framework.
# The library's texts are lower-cased once when it arrives; each keystroke filters every text
# with `includes`, groups the matches by folder and draws the first sets, in place of the library
# page (hidden meanwhile; the search box stays).
PLAIN_LOAD = wt.WHOLE_TEXT + """
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.quarn.postMessage({ cmd: 'load_library', args: {} }).then(wholeText).then((text) => {
  const { value } = JSON.parse(text);
  const maps = (value.snapshot ?? value).beatmaps;
  const texts = maps.map((m) =>
    [m.title, m.artist, m.title_romanised, m.artist_romanised, m.creator, m.version, m.tags]
      .filter(Boolean).join(' ').toLocaleLowerCase());
  const folders = maps.map((m) => m.osu_file_path.slice(0, m.osu_file_path.lastIndexOf('/')));
  const page = document.createElement('section');
  page.className = 'page plain-reference';
  const count = document.createElement('p');
  count.className = 'result-count';
  const list = document.createElement('div');
  page.append(count, list);
  window.__plain = { maps, texts, folders, page, count, list };
  done({ difficulties: maps.length });
}).catch((failure) => done({ error: String(failure) }));
"""

PLAIN_KEYSTROKE = """
const done = arguments[arguments.length - 1];
const { maps, texts, folders, page, count, list } = window.__plain;
const main = document.querySelector('.main-area');
if (!page.isConnected) {
  // The top line with its search box and the strip stay; the library page gives way.
  window.__plain.hidden = [...main.children].filter((e) => !e.matches('.topline, .activity-status-strip'));
  for (const e of window.__plain.hidden) e.style.display = 'none';
  main.append(page);
}
let changed = null;
const observer = new MutationObserver(() => { changed = performance.now(); });
observer.observe(main, { childList: true, subtree: true, characterData: true, attributes: true });
const start = performance.now();
const needle = arguments[0].toLocaleLowerCase();
const sets = [];
const at = new Map();
let matches = 0;
for (let i = 0; i < texts.length; i += 1) {
  if (!texts[i].includes(needle)) continue;
  matches += 1;
  let set = at.get(folders[i]);
  if (set === undefined) {
    set = [];
    at.set(folders[i], set);
    sets.push(set);
  }
  set.push(maps[i]);
}
count.textContent = `${sets.length} sets · ${matches} difficulties`;
const cards = sets.slice(0, arguments[1]).map((set) => {
  const card = document.createElement('article');
  card.className = 'plain-set';
  const title = document.createElement('strong');
  title.textContent = `${set[0].artist} - ${set[0].title}`;
  const versions = document.createElement('p');
  versions.textContent = set.map((m) => m.version).join(' · ');
  card.append(title, versions);
  return card;
});
list.replaceChildren(...cards);
const countText = () => count.textContent;
""" + UNTIL_PAINTED

# What a changed list costs the engine beyond the page's own work: past its first screenful, the
# cards of the last list wait unseen and inert for a frame, and are made live again in the next.
# Times both changes on the drawn page's cards, each with the style and layout it forces, beside the same
# cards' class changed alone (their opacity, nothing inherited); each the median of nine.
SPARE_COST = """
const cards = [...document.querySelectorAll('.map-list > article')].slice(arguments[0]);
const classes = cards.map((c) => c.className);
const settle = () => document.body.getBoundingClientRect();
// Each change and its undoing, in turn: the median of each.
const medians = (on, off) => {
  const times = [[], []];
  for (let k = 0; k < 9; k += 1) {
    [on, off].forEach((change, i) => {
      settle();
      const start = performance.now();
      change();
      settle();
      times[i].push(performance.now() - start);
    });
  }
  return times.map((t) => t.sort((a, b) => a - b)[4]);
};
const [inertOn, inertOff] = medians(() => cards.forEach((c) => { c.inert = true; }), () => cards.forEach((c) => { c.inert = false; }));
const [classOn, classOff] = medians(() => cards.forEach((c) => { c.className = 'map-set-spare'; }),
                                    () => cards.forEach((c, i) => { c.className = classes[i]; }));
return { cards: cards.length, inertOn, inertOff, classOn, classOff };
"""

# The library page draws its sets a page of this many at a time, the first this many of a new list
# in its first frame.
PLAIN_PAGE = 100
FIRST_STEP = 12
STROKES = ["b", "bl", "blu", "blue", "blue n", "blue ni", "blue night 1", "blue night 12", "", "e", "z"]


def inside(args):
    busy = os.getloadavg()
    sets = int(args.sets)
    songs = os.path.join(os.environ["HOME"], "bench-osu", "Songs")
    started = time.time()
    make_library(songs, sets, args.per_set)
    print(f"generated {sets} sets of {args.per_set} difficulties in {time.time() - started:.1f} s", flush=True)

    with window_bench.window(args.binary) as d:
        root = os.path.dirname(songs)
        # A page may only register a folder the user chose in the dialog.
        wt.pick_in_dialog(d, root)
        added = d.run_async(wt.RAW_INVOKE, "register_installation",
                            {"path": root, "kind": "stable", "name": "bench"})
        started = time.time()
        # Indexing 200,000 files outlasts the driver client's usual wait for an answer.
        scanned = d.request("POST", f"/session/{d.session}/execute/async",
                            {"script": wt.RAW_INVOKE, "args": ["scan_library_generation", {}]}, timeout=900)["value"]
        if not scanned.get("ok"):
            raise RuntimeError(f"rescan failed: {scanned} ({added})")
        count = len(scanned["value"]["snapshot"]["beatmaps"])
        print(f"indexed {count} difficulties in {time.time() - started:.1f} s", flush=True)

        # Hold the first load back: the database is moved aside and a file that is no
        # database stands in its place until the page has shown the failure. (A lock would
        # not do: every start-up command waits out the busy timeout on the window's thread.)
        data = os.path.join(os.environ["XDG_DATA_HOME"], "quarn")
        aside = os.path.join(data, "aside")
        os.makedirs(aside, exist_ok=True)
        files = [f for f in ("library.db", "library.db-wal", "library.db-shm") if os.path.exists(os.path.join(data, f))]
        for f in files:
            os.rename(os.path.join(data, f), os.path.join(aside, f))
        with open(os.path.join(data, "library.db"), "wb") as f:
            f.write(b"not a database" * 512)
        d.run("location.reload();")
        time.sleep(0.5)
        failed = None
        for _ in range(600):
            try:
                failed = d.run("return !!document.querySelector('.library-failed')")
            except Exception:  # still reloading
                failed = None
            if failed:
                break
            time.sleep(0.1)
        os.remove(os.path.join(data, "library.db"))
        for f in files:
            os.rename(os.path.join(aside, f), os.path.join(data, f))
        if not failed:
            raise RuntimeError("the held-back first load did not fail")

        d.run(WATCH_LOAD, min(100, sets))
        d.click(".library-failed button")
        load = d.wait_for("window.__benchDone", 600)
        if not load or load.get("sent") is None:
            raise RuntimeError(f"no load was observed ({load})")
        first_list = load["painted"] - load["sent"]

        # Ours and the plain page type the same texts in alternating rounds, so that both meet
        # the same load; each figure is the median of a keystroke's rounds.
        plain_load = d.run_async(PLAIN_LOAD)
        if "error" in plain_load:
            raise RuntimeError(f"the plain page could not load the library: {plain_load['error']}")
        rounds = args.rounds
        ours_rounds, plain_rounds = [], []
        strokes = []
        for _ in range(rounds):
            typed = [d.run_async(KEYSTROKE, text) for text in STROKES]
            strokes += typed
            ours_rounds.append([stroke["ms"] for stroke in typed])
            d.run_async(KEYSTROKE, "")
            plain_rounds.append([d.run_async(PLAIN_KEYSTROKE, text, PLAIN_PAGE)["ms"] for text in STROKES])
            d.run("window.__plain.page.remove(); for (const e of window.__plain.hidden) e.style.display = '';")
        times = [statistics.median(r[k] for r in ours_rounds) for k in range(len(STROKES))]
        plain_times = [statistics.median(r[k] for r in plain_rounds) for k in range(len(STROKES))]
        print("keystrokes, ours:  " + " ".join(f"{t!r}={ms:.0f}" for t, ms in zip(STROKES, times)) + " ms")
        print("keystrokes, plain: " + " ".join(f"{t!r}={ms:.0f}" for t, ms in zip(STROKES, plain_times)) + " ms",
              flush=True)
        # The whole first page drawn again, as the keystrokes left it.
        d.run_async(KEYSTROKE, "")
        spares = d.run(SPARE_COST, FIRST_STEP)
        print(f"{spares['cards']} spare cards: inert {spares['inertOn']:.1f} ms, live again {spares['inertOff']:.1f} ms; "
              f"their class alone {spares['classOn']:.1f} ms and {spares['classOff']:.1f} ms", flush=True)
        started = time.perf_counter()
        answered = d.run_async(ROUND_TRIP)
        native = (time.perf_counter() - started) * 1000
        if not answered.get("ok"):
            raise RuntimeError(f"load_library failed: {answered}")

        figures = {
            "difficulties": count,
            "sets": sets,
            "first_list": first_list,
            "arrival": load["arrived"] - load["sent"],
            # A reply that fits one part has no parts: its arrival stands for both.
            "first_part": (load["firstPart"] if load["firstPart"] is not None else load["arrived"]) - load["sent"],
            "last_part": (load["lastPart"] if load["lastPart"] is not None else load["arrived"]) - load["sent"],
            "first_page": load["full"] - load["sent"],
            "loaded": load["loaded"] - load["sent"],
            "round_trip": native,
            "mib": answered["chars"] / 1048576,
            "median": statistics.median(times),
            "worst": max(times),
            "plain_median": statistics.median(plain_times),
            "plain_worst": max(plain_times),
            "load_frame": load["longest"],
            "typing_frame": max(stroke["longest"] for stroke in strokes),
            "spare_cards": spares["cards"],
            "spare_inert": spares["inertOn"] + spares["inertOff"],
            "spare_class": spares["classOn"] + spares["classOff"],
        }
        with open(args.figures, "w") as f:
            json.dump(figures, f)
        # This size's figures at once, should a later size not finish.
        report([(sets, figures)], busy)
    return 0


def first_list_target(difficulties):
    return 1000 if difficulties <= 50000 else 1500


ROWS = [
    ("load_library sent -> first list painted", "first_list", lambda f: f"< {first_list_target(f['difficulties'])} ms"),
    ("  of which the first answer's arrival", "arrival", None),
    ("  of which the first part's arrival", "first_part", None),
    ("  of which the last part's arrival", "last_part", None),
    ("load_library sent -> first page painted", "first_page", lambda f: f"{min(100, f['sets'])} sets"),
    ("load_library sent -> whole library in", "loaded", None),
    ("load_library round trip alone", "round_trip", lambda f: f"{f['mib']:.1f} MiB of text"),
    ("keystroke -> painted result, median", "median", lambda f: "< 100 ms"),
    ("keystroke -> painted result, worst", "worst", None),
    ("plain page: keystroke -> painted, median", "plain_median", lambda f: "the reference"),
    ("plain page: keystroke -> painted, worst", "plain_worst", None),
    ("longest frame while the library loads", "load_frame", lambda f: "<= 200 ms"),
    ("longest frame while typing", "typing_frame", lambda f: "<= 200 ms"),
    ("a changed list's spare cards: inert, live", "spare_inert", lambda f: f"{f['spare_cards']} cards"),
    ("  their class alone, on and off", "spare_class", None),
]


def report(results, busy):
    """The figures of every size side by side, each cell with its target."""
    print()
    print(f"load average before: {busy[0]:.1f} {busy[1]:.1f} {busy[2]:.1f} (1, 5, 15 min); "
          f"now: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    width = 44
    for label, key in (("difficulties", "difficulties"), ("sets", "sets")):
        cells = [f"{f[key]:>10,}{'':24}" if f else f"{'failed':>10}{'':24}" for _, f in results]
        print(f"{label + ':':<{width}}" + "".join(cells))
    for label, key, target in ROWS:
        cells = []
        for _, f in results:
            if not f:
                cells.append(f"{'-':>10}{'':24}")
                continue
            note = f"  ({target(f)})" if target else ""
            cells.append(f"{f[key]:>10.1f} ms{note:<21}")
        print(f"{label + ':':<{width}}" + "".join(cells))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--scratch", default=None)
    parser.add_argument("--sets", default="10000,40000", help="set counts, one library each, separated by commas")
    parser.add_argument("--per-set", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3, help="rounds of keystrokes, ours and the plain page's")
    parser.add_argument("--figures", default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if os.environ.get("QUARN_BENCH_INSIDE"):
        return inside(args)
    binary = os.path.abspath(args.binary)
    busy = os.getloadavg()
    results = []
    status = 0
    for sets in [int(n) for n in args.sets.split(",")]:
        home = tempfile.mkdtemp(prefix="quarn-library-bench-", dir=args.scratch)
        figures_file = os.path.join(home, "figures.json")
        env = dict(os.environ, QUARN_BENCH_INSIDE="1", HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_RUNTIME_DIR=os.path.join(home, "run"),
                   QUARN_TEST_DIALOG_ANSWER=os.path.join(home, "dialog-answer.json"))
        for key in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
            os.makedirs(env[key])
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        command = ["dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1280x800x24",
                   sys.executable, os.path.abspath(__file__), "--binary", binary, "--sets", str(sets),
                   "--per-set", str(args.per_set), "--rounds", str(args.rounds), "--figures", figures_file]
        try:
            code = subprocess.call(command, env=env)
            figures = None
            if code == 0 and os.path.exists(figures_file):
                with open(figures_file) as f:
                    figures = json.load(f)
            else:
                status = 1
            results.append((sets, figures))
        finally:
            shutil.rmtree(home, ignore_errors=True)
    report(results, busy)
    return status


if __name__ == "__main__":
    sys.exit(main())
