#!/usr/bin/env python3
"""The transfer centre in the real window over a download queue of 5,000 finished rows (the
queue keeps every row for ever), beside the Downloads page over the same rows.

Prints, each beside its target:
- the time from a click on the rail's Transfer Center entry to the painted page (target under
  300 ms), median and worst of several openings, the window's first among them,
- the same for the Downloads page, for comparison,
- the reference: a plain page in the same engine drawing the newest 200 of the same rows,
- the Settings page's openings: each page is opened from Settings, once that page has painted
  and its frames have calmed down, so that its own first frame is not counted in the next
  opening. That first frame is the dearest of the window: its section index is the first
  backdrop blur the engine draws.

Usage (the test build, which the driver can reach):
  bench/transfer_center/transfer_center_bench.py --binary build/quarn [--scratch DIR] [--rows N]
"""

import argparse
import os
import sqlite3
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import window_bench  # noqa: E402  (the private home and the window)
from window_bench import wt  # noqa: E402  (the driver client and the bridge helpers)

STATUSES = ["Completed", "Completed", "Canceled", "Failed"]


def make_queue(path, rows):
    """Finished rows as the downloader leaves them, oldest first."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE IF NOT EXISTS download_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                   "title TEXT NOT NULL, sha256 TEXT NOT NULL, download_url TEXT NOT NULL, "
                   "total_bytes INTEGER NOT NULL, downloaded_bytes INTEGER NOT NULL, status TEXT NOT NULL, "
                   "destination_path TEXT NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)")
        db.executemany("INSERT INTO download_queue (title, sha256, download_url, total_bytes, downloaded_bytes, "
                       "status, destination_path) VALUES (?, ?, '', ?, ?, ?, ?)",
                       [(f"Bench Set {n}", f"{n:064x}", 321_000, 321_000, STATUSES[n % len(STATUSES)],
                         f"/downloads/Bench Set {n}.osz") for n in range(rows)])


# Clicks the rail entry whose label holds arguments[0] and answers the time to the first frame
# after the page's section is in the document and the page's changes have stopped.
OPEN = """
const [label, section] = arguments;
const done = arguments[arguments.length - 1];
const link = [...document.querySelectorAll('.rail-link')].find((b) => b.textContent.includes(label));
let changed = performance.now();
let inDocument = null;
const observer = new MutationObserver(() => {
  changed = performance.now();
  if (inDocument === null && document.querySelector(section)) inDocument = changed - start;
});
observer.observe(document.querySelector('.main-area') || document.body, { childList: true, subtree: true, characterData: true });
const start = performance.now();
link.click();
let seen = null;
const frame = () => requestAnimationFrame(() => setTimeout(() => {
  if (!document.querySelector(section) || changed !== seen) { seen = changed; return frame(); }
  observer.disconnect();
  done({ ms: performance.now() - start, inDocument, rows: document.querySelectorAll(section + ' [data-task-id]').length });
}, 0));
frame();
"""

# The reference: a plain page over the same engine and the same rows, with no framework. It
# takes the place of the page shown (Settings, hidden meanwhile), draws the newest 200 finished
# rows with the transfer centre's classes and is timed as OPEN times a page; then it goes again.
PLAIN = wt.WHOLE_TEXT + """
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.quarn.postMessage({ cmd: 'queue_tasks', args: {} }).then(wholeText).then((text) => {
  const rows = JSON.parse(text).value;
  const main = document.querySelector('.main-area');
  // The top line and the strip stay; the page shown gives way.
  const shown = [...main.children].filter((e) => !e.matches('.topline, .activity-status-strip'));
  let changed = performance.now();
  const observer = new MutationObserver(() => { changed = performance.now(); });
  observer.observe(main, { childList: true, subtree: true, characterData: true });
  const start = performance.now();
  for (const e of shown) e.style.display = 'none';
  const page = document.createElement('section');
  page.className = 'page transfer-center-page plain-reference';
  const column = document.createElement('section');
  column.className = 'transfer-subsection';
  for (const row of rows.filter((r) => r.status !== 'Queued' && r.status !== 'Downloading').slice(0, 200)) {
    const item = document.createElement('div');
    item.className = 'transfer-work-item';
    item.dataset.taskId = String(row.id);
    const title = document.createElement('strong');
    title.textContent = row.title;
    const state = document.createElement('span');
    state.className = 'transfer-state';
    state.textContent = row.status;
    item.append(title, state);
    column.append(item);
  }
  page.append(column);
  main.append(page);
  let seen = null;
  const frame = () => requestAnimationFrame(() => setTimeout(() => {
    if (changed !== seen) { seen = changed; return frame(); }
    observer.disconnect();
    const ms = performance.now() - start;
    const drawn = page.querySelectorAll('[data-task-id]').length;
    page.remove();
    for (const e of shown) e.style.display = '';
    done({ ms, rows: drawn });
  }, 0));
  frame();
}).catch((failure) => done({ error: String(failure) }));
"""

# Answers once frames come at their usual pace again, for at most three seconds: the engine may
# still be drawing a page after its changes stopped.
CALM = """
const done = arguments[arguments.length - 1];
const until = performance.now() + 3000;
let last = performance.now();
let calm = 0;
const frame = (now) => {
  calm = now - last < 50 ? calm + 1 : 0;
  last = now;
  if (calm >= 3 || now > until) done(calm >= 3);
  else requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
"""

ROWS_ARRIVED = "(() => { const f = document.querySelector('.downloads-page .page-footnote'); return f ? f.textContent : null; })()"


def leave_for_settings(d, settings):
    """Opens Settings as the page the next opening starts from, once its frame is drawn."""
    settings.append(d.run_async(OPEN, "Settings", ".settings-page")["ms"])
    d.run_async(CALM)


def opening(d, label, section, times, settings):
    figures = []
    for _ in range(times):
        leave_for_settings(d, settings)
        figures.append(d.run_async(OPEN, label, section))
    print(f"{label}: the page in the document after " + " ".join(f"{f['inDocument']:.0f}" for f in figures) + " ms")
    return [f["ms"] for f in figures], figures[-1]["rows"]


def inside(args):
    make_queue(wt.queue_path(), args.rows)
    with window_bench.window(args.binary) as d:
        # The rail is found by its English labels.
        d.run("localStorage.setItem('quarn-lang', 'en'); location.reload();")
        time.sleep(0.5)
        if not wt.wait_for_page(d):
            raise RuntimeError("the page did not render again")
        wt.go_rail(d, "Downloads")
        note = d.wait_for(ROWS_ARRIVED, 300)
        if not note:
            seen = d.run("const p = document.querySelector('.downloads-page'); return p ? p.textContent.slice(0, 300) : location.href;")
            raise RuntimeError(f"the queue rows did not reach the Downloads page ({seen})")
        settings = []
        centre, centre_rows = opening(d, "Transfer Center", ".transfer-center-page", args.times, settings)
        downloads, download_rows = opening(d, "Downloads", ".downloads-page", args.times, settings)
        plain = []
        for _ in range(args.times):
            leave_for_settings(d, settings)
            figure = d.run_async(PLAIN)
            if "error" in figure:
                raise RuntimeError(f"the plain page failed: {figure['error']}")
            plain.append(figure["ms"])
            plain_rows = figure["rows"]
        print()
        print(f"download queue: {args.rows} finished rows ({note})")
        print(f"transfer centre, click -> painted, median: {statistics.median(centre):8.1f} ms   (target < 300 ms)")
        print(f"transfer centre, click -> painted, worst:  {max(centre):8.1f} ms   ({centre_rows} rows drawn)")
        print(f"transfer centre, the window's first:       {centre[0]:8.1f} ms")
        print(f"downloads page,  click -> painted, median: {statistics.median(downloads):8.1f} ms")
        print(f"downloads page,  click -> painted, worst:  {max(downloads):8.1f} ms   ({download_rows} rows drawn)")
        print(f"plain page,      drawn -> painted, median: {statistics.median(plain):8.1f} ms   (the reference)")
        print(f"plain page,      drawn -> painted, worst:  {max(plain):8.1f} ms   ({plain_rows} rows drawn)")
        print(f"settings page,   click -> painted, first:  {settings[0]:8.1f} ms   (its backdrop blur, the engine's first)")
        print(f"settings page,   click -> painted, median: {statistics.median(settings[1:]):8.1f} ms   (the later ones)")
        print("each opening, in order: transfer centre " + " ".join(f"{ms:.0f}" for ms in centre) +
              "; downloads page " + " ".join(f"{ms:.0f}" for ms in downloads) +
              "; plain page " + " ".join(f"{ms:.0f}" for ms in plain) +
              "; settings page " + " ".join(f"{ms:.0f}" for ms in settings))
        print("load average: " + " ".join(f"{x:.1f}" for x in os.getloadavg()) + " (1, 5, 15 min)")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--scratch", default=None)
    parser.add_argument("--rows", type=int, default=5000)
    parser.add_argument("--times", type=int, default=7)
    args = parser.parse_args()
    if window_bench.inside():
        return inside(args)
    return window_bench.run_isolated("quarn-transfer-bench-", args.scratch)


if __name__ == "__main__":
    sys.exit(main())
