#!/usr/bin/env python3
"""The transfer centre in the real window over a download queue of 5,000 finished rows (the
queue keeps every row for ever), beside the Downloads page over the same rows.

Prints, each beside its target:
- the time from a click on the rail's Transfer Center entry to the painted page (target under
  300 ms), median and worst of several openings,
- the same for the Downloads page, for comparison.

Usage (the test build, which the driver can reach):
  bench/transfer_center/transfer_center_bench.py --binary build/quarn [--scratch DIR] [--rows N]
"""

import argparse
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import window_test as wt  # noqa: E402  (the driver client and the bridge helpers)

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
const observer = new MutationObserver(() => { changed = performance.now(); });
observer.observe(document.querySelector('.main-area') || document.body, { childList: true, subtree: true, characterData: true });
const start = performance.now();
link.click();
let seen = null;
const frame = () => requestAnimationFrame(() => setTimeout(() => {
  if (!document.querySelector(section) || changed !== seen) { seen = changed; return frame(); }
  observer.disconnect();
  done({ ms: performance.now() - start, rows: document.querySelectorAll(section + ' [data-task-id]').length });
}, 0));
frame();
"""

ROWS_ARRIVED = "(() => { const f = document.querySelector('.downloads-page .page-footnote'); return f ? f.textContent : null; })()"


def opening(d, label, section, times):
    figures = []
    for _ in range(times):
        wt.go_rail(d, "Settings")
        figures.append(d.run_async(OPEN, label, section))
    return [f["ms"] for f in figures], figures[-1]["rows"]


def inside(args):
    make_queue(wt.queue_path(), args.rows)
    driver, port = wt.start_driver()
    status = 1
    try:
        d = wt.Driver(port)
        d.start(args.binary)
        d.call("POST", "timeouts", {"script": 900000, "pageLoad": 60000})
        try:
            if not wt.wait_for_page(d):
                raise RuntimeError("the page did not render")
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
            centre, centre_rows = opening(d, "Transfer Center", ".transfer-center-page", args.times)
            downloads, download_rows = opening(d, "Downloads", ".downloads-page", args.times)
            print()
            print(f"download queue: {args.rows} finished rows ({note})")
            print(f"transfer centre, click -> painted, median: {statistics.median(centre):8.1f} ms   (target < 300 ms)")
            print(f"transfer centre, click -> painted, worst:  {max(centre):8.1f} ms   ({centre_rows} rows drawn)")
            print(f"downloads page,  click -> painted, median: {statistics.median(downloads):8.1f} ms")
            print(f"downloads page,  click -> painted, worst:  {max(downloads):8.1f} ms   ({download_rows} rows drawn)")
            status = 0
        finally:
            d.stop()
    finally:
        driver.terminate()
        driver.wait(timeout=10)
    return status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--scratch", default=None)
    parser.add_argument("--rows", type=int, default=5000)
    parser.add_argument("--times", type=int, default=7)
    args = parser.parse_args()
    if os.environ.get("QUARN_BENCH_INSIDE"):
        return inside(args)
    home = tempfile.mkdtemp(prefix="quarn-transfer-bench-", dir=args.scratch)
    env = dict(os.environ, QUARN_BENCH_INSIDE="1", HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_RUNTIME_DIR=os.path.join(home, "run"))
    for key in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
        os.makedirs(env[key])
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    command = ["dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1280x800x24",
               sys.executable] + sys.argv
    try:
        return subprocess.call(command, env=env)
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
