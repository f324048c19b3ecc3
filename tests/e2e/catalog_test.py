#!/usr/bin/env python3
"""Drives the catalog and collections pages of the real program against the fake share service:
search, paging with repeated items, details, favourite, comment, publish, creating a collection
and adding to it, downloading and importing a collection, and the saved results once the service
is gone. Screenshots and the visible texts of both pages in both languages land in --out.

Runs under a virtual display inside a D-Bus session with an unlocked keyring; when started
without them it starts them around itself.
"""

import json
import os
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test as w  # noqa: E402
from window_test import INVOKE, RAW_INVOKE, TYPE, check, wait_for_page  # noqa: E402
from window_test import click_button as click_text, go_rail as go, page_status as status  # noqa: E402

ACCOUNT = "e2e-user"
USERNAME = "fake-player"  # the fake service's name for any token it was not told about

CARDS = "[...document.querySelectorAll('.catalog-card')].map((c) => c.dataset.sha256)"


def http(method, url, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=20) as r:
        return json.loads(r.read() or b"null")


def alert(d):
    return d.run("const a = document.querySelector('.page [role=alert] span'); return a ? a.textContent : '';")


def shot(d, out, name, focus=None):
    if focus:
        d.run("document.querySelector(arguments[0])?.scrollIntoView({ block: 'start' });", focus)
        time.sleep(0.3)
    path = os.path.join(out, f"{name}.png")
    saved = d.shot(path)
    with open(os.path.join(out, f"{name}.txt"), "w", encoding="utf-8") as f:
        f.write(d.run("return document.querySelector('.page').innerText"))
    check(saved, f"a screenshot is saved as {path}")


def setup(d, base, home):
    check(wait_for_page(d), "the page renders its frame")
    stored = d.run_async(RAW_INVOKE, "store_session_credentials",
                         {"account": ACCOUNT, "accessToken": "e2e-token", "refreshToken": "e2e-refresh",
                          "offlineGrant": None})
    check(stored.get("ok") is True, f"a session is saved for the account ({stored})")
    install = os.path.join(home, "osu!")
    for sub in ("Songs", "Skins"):
        os.makedirs(os.path.join(install, sub), exist_ok=True)
    w.pick_in_dialog(d, install)
    added = d.run_async(RAW_INVOKE, "register_installation", {"path": install, "kind": "stable", "name": "e2e"})
    check(added.get("ok") is True, f"a stable installation is registered ({added})")
    d.run("""
localStorage.setItem('quarn-lang', 'en');
localStorage.setItem('quarn-accounts-v1', JSON.stringify([{ id: arguments[0], username: arguments[1] }]));
localStorage.setItem('quarn-account-id', arguments[0]);
""", ACCOUNT, USERNAME)
    # A test build opened with this address sends its catalog calls to the fake service.
    d.call("POST", "url", {"url": f"{w.PAGE}?share-api={base}"})
    time.sleep(1)
    check(wait_for_page(d), "the page renders again with the fake service as its base address")
    return install


def catalog(d, base, out):
    go(d, "Catalog")
    check(d.wait_for("document.querySelector('.catalog-page') !== null", 50), "the catalog page opens")
    check(click_text(d, "Browse all beatmaps and skins"), "the user browses everything")
    first = d.wait_for(f"{CARDS}.length === 24 && {CARDS}", 100) or []
    check(len(first) == 24, f"the first search shows 24 cards ({len(first)})")
    check(d.wait_for("document.querySelector('.catalog-count strong').textContent === '32 items'", 30),
          "the total count of the catalog is shown")
    listed = [r for r in http("GET", base + "/_fake/log") if r["route"] == "GET /api/v1/catalog/items/"]
    check(bool(listed) and "page_size=24" in listed[-1]["query"], f"the page asks for 24 a page ({listed[-1:]})")

    # Page 2 repeats three items of page 1: they are not listed twice.
    one = http("GET", base + "/api/v1/catalog/items/?page=1&page_size=24")
    two = http("GET", base + "/api/v1/catalog/items/?page=2&page_size=24")
    two["results"] = one["results"][:3] + two["results"]
    http("POST", base + "/_fake/steer",
         {"route": "GET /api/v1/catalog/items/", "steer": {"body": json.dumps(two), "times": 1}})
    check(click_text(d, "Load more"), "the user loads more")
    both = d.wait_for(f"{CARDS}.length === 32 && {CARDS}", 100) or []
    check(len(both) == 32 and len(set(both)) == 32 and both[:24] == first,
          f"load more adds only the 8 new items after the first 24 ({len(both)}, {len(set(both))} distinct)")
    check(d.wait_for("![...document.querySelectorAll('button')].some((b) => b.textContent === 'Load more')", 30),
          "load more is no longer offered once every item is listed")
    shot(d, out, "catalog-en")

    sha = first[0]
    card = f".catalog-card[data-sha256='{sha}']"
    title = d.run(f"return document.querySelector(\"{card} .catalog-title\").textContent")
    check(click_text(d, "Details", card), "the user opens the details of the first card")
    check(d.wait_for(f"document.querySelector(\"{card} .catalog-details h2\")?.textContent === {json.dumps(title)}", 50),
          f"the details of {title} are shown inside its card")
    shot(d, out, "catalog-details-en", ".catalog-details")

    d.run(f"document.querySelector(\"{card} .catalog-favorite\").click();")
    fav = d.wait_for(f"document.querySelector(\"{card} .catalog-favorite\").textContent === 'Remove favorite ♥ (1)'"
                     f" && document.querySelector('.page .status-line')?.textContent", 50)
    check(fav == "Favorite updated.", f"the favourite is set on the service and the count follows ({fav})")

    d.run(f"document.querySelector(\"{card} .catalog-comments-button\").click();")
    check(d.wait_for(f"document.querySelector(\"{card} .catalog-comments-empty\")?.textContent === 'No comments yet.'",
                     50), "the item's comments load, none yet")
    d.run(TYPE, f"{card} .catalog-comments textarea", "Line one\nline two")
    click_text(d, "Post comment", card)
    refused = d.wait_for("document.querySelector('.page [role=alert] span')?.textContent", 30)
    check(refused == "Comment must contain 1 to 1000 characters and no control characters",
          f"a comment with a line break is refused on the page ({refused})")
    d.run(TYPE, f"{card} .catalog-comments textarea", "Great set, thanks!")
    click_text(d, "Post comment", card)
    posted = d.wait_for(f"document.querySelector(\"{card} .catalog-comments li\")?.textContent", 50) or ""
    check(posted.startswith(f"{USERNAME}: Great set, thanks!"), f"the posted comment is listed first ({posted})")
    sent = [r for r in http("GET", base + "/_fake/log") if r["route"] == "POST /api/v1/catalog/items/{sha256}/comments/"]
    check(len(sent) == 1, f"only the valid comment reached the service ({len(sent)})")
    shot(d, out, "catalog-comments-en", f"{card} .catalog-comments")

    published = d.run_async(INVOKE, "publish_catalog_item", {"accountId": ACCOUNT, "apiBaseUrl": base, "sha256": sha})
    check((published.get("resolved") or {}).get("state") == "published",
          f"the page's publish wrapper publishes an item for the account ({published})")
    return one["results"]


def collections(d, base, out, items, install):
    go(d, "Collections")
    check(d.wait_for("document.querySelector('.collections-page') && "
                     "!document.querySelector('.collections-loading')", 50), "the collections page opens")
    check(click_text(d, "New collection"), "the user opens the form")
    d.run(TYPE, ".collections-form input[type=text]", "E2E picks")
    check(click_text(d, "Create collection"), "the user creates a collection")
    made = d.wait_for("document.querySelector('.page .status-line')?.textContent === 'Collection created.' && "
                      "document.querySelector('.collection-card h3')?.textContent", 50)
    check(made == "E2E picks", f"the new collection is listed first ({made})")

    go(d, "Catalog")
    # Coming back, the page still shows its last results, so the search runs from its form.
    check(click_text(d, "Search catalog"), "the catalog is searched again")
    d.wait_for(f"{CARDS}.length === 24", 100)
    beatmap = next(i for i in items if i["item_type"] == "beatmap")
    skin = next(i for i in items if i["item_type"] == "skin")
    for chosen in (beatmap, skin):
        d.run(f"document.querySelector(\".catalog-card[data-sha256='{chosen['sha256']}'] input[type=checkbox]\").click();")
    check(d.wait_for("document.querySelector('.catalog-selection-bar')?.textContent.includes('2 selected')", 30),
          "two items are selected")
    check(click_text(d, "Add to collection"), "the user opens the collection picker")
    picked = d.wait_for("document.querySelector('.collection-picker select')?.selectedOptions[0]?.textContent", 50)
    check(picked == "E2E picks", f"the picker offers the user's own collection first ({picked})")
    click_text(d, "Add selected items")
    added = d.wait_for("document.querySelector('.page .status-line')?.textContent", 50)
    check(added == "Selected items added to collection. E2E picks", f"the selection is added ({added})")

    go(d, "Collections")
    d.wait_for("!document.querySelector('.collections-loading')", 50)
    check(click_text(d, "View items", ".collection-card"), "the user opens the collection")
    rows = d.wait_for("document.querySelectorAll('.collection-items li').length === 2 && "
                      "[...document.querySelectorAll('.collection-items li')].map((l) => l.textContent)", 50)
    check(bool(rows), f"the collection holds the two added items ({rows})")
    shot(d, out, "collections-en", ".collection-details")

    folder = tempfile.mkdtemp(prefix="collection-", dir=os.environ["HOME"])
    w.dialog_answer(folder)
    click_text(d, "Download collection")
    done = d.wait_for("document.querySelector('.page .status-line')?.textContent", 200)
    check(done == "Collection download finished. 2", f"the collection downloads ({done}; {alert(d)})")
    check(len(os.listdir(folder)) == 2, f"both files are in the folder ({os.listdir(folder)})")

    click_text(d, "Download & import to Stable")
    done = d.wait_for("document.querySelector('.page .status-line')?.textContent === "
                      "'Collection items imported. 2' && 'Collection items imported. 2'", 200)
    check(done == "Collection items imported. 2", f"the collection is imported ({done}; {alert(d)})")
    check(len(os.listdir(os.path.join(install, "Songs"))) == 1 and len(os.listdir(os.path.join(install, "Skins"))) == 1,
          "the beatmap and the skin land in the installation")

def offline(d, service, out):
    service.terminate()
    service.wait(timeout=10)
    go(d, "Catalog")
    check(click_text(d, "Search catalog"), "the user searches with the service stopped")
    saved = d.wait_for("document.querySelector('.page .status-line')?.textContent", 150) or ""
    check(saved.startswith("Showing saved catalog results (offline or refresh failed). Saved: "),
          f"the saved results are shown with their time ({saved})")
    check(d.run(f"return {CARDS}.length") == 24 and alert(d) == "", "the saved 24 cards stand, with no error")
    check(d.run("return document.querySelectorAll('img.catalog-cover').length") == 0, "saved cards show plain tiles")
    shot(d, out, "catalog-offline-en")
    d.run("document.querySelector('.language-button').click();")
    check(d.wait_for("document.documentElement.lang === 'fa'", 50), "the offline page switches to Persian")
    go(d, "مجموعه")
    d.wait_for("!document.querySelector('.collections-loading')", 50)
    shot(d, out, "collections-offline-fa")


def persian(d, out):
    d.run("document.querySelector('.language-button').click();")
    check(d.wait_for("document.documentElement.lang === 'fa'", 50), "the page switches to Persian")
    go(d, "کاتالوگ")
    check(click_text(d, "جست‌وجو در کاتالوگ"), "the Persian page browses everything")
    first = d.wait_for(f"{CARDS}.length === 24 && {CARDS}", 100) or []
    check(d.wait_for("document.querySelector('.catalog-count strong').textContent === '۳۲ مورد'", 30),
          "the count is written in Persian digits")
    shot(d, out, "catalog-fa")
    card = f".catalog-card[data-sha256='{first[0]}']" if first else ".catalog-card"
    click_text(d, "جزئیات", card)
    d.wait_for(f"document.querySelector(\"{card} .catalog-details\")", 50)
    d.run(f"document.querySelector(\"{card} .catalog-comments-button\").click();")
    d.wait_for(f"document.querySelector(\"{card} .catalog-comments li\")", 50)
    shot(d, out, "catalog-details-fa", ".catalog-details")
    go(d, "مجموعه")
    d.wait_for("!document.querySelector('.collections-loading')", 50)
    click_text(d, "دیدن موارد", ".collection-card")
    d.wait_for("document.querySelector('.collection-items')", 50)
    shot(d, out, "collections-fa")
    d.run("document.querySelector('.language-button').click();")
    check(d.wait_for("document.documentElement.lang === 'en'", 50), "the page switches back to English")


def main(args):
    with w.share_service(args.service, args.seed) as (service, ready):
        base = ready["base_url"]
        with w.window(args.binary, "--e2e-free-size", size=(1280, 900)) as d:
            install = setup(d, base, os.environ["HOME"])
            items = catalog(d, base, args.out)
            collections(d, base, args.out, items, install)
            persian(d, args.out)
            offline(d, service, args.out)

    if w.failures:
        print(f"{len(w.failures)} check(s) failed", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    # The account's session lives in a keyring, so the session comes with an unlocked one.
    w.e2e_main(main, "--service", "--seed", keyring=True)
