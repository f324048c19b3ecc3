#!/usr/bin/env python3
"""Signs in through the real window against the fake share service: the code and link steps, a
wrong code, two accounts and the switch between them, a renewal after the profile refuses the
token, the my-shares pages and a revocation, the restore after a restart and a sign-out while
the service is unreachable. Then reads the service's request log and everything the page keeps
or prints, looking for tokens.
"""

import base64
import json
import os
import subprocess
import time
import urllib.request

from window_test import check, driver, e2e_main, program, verdict, wait_for_page

KNOWN_PHONE = "+10000000001"  # the fake's signed-up user 1, "fake-player"
NEW_PHONE = " +19990000002 "  # unknown: the service asks for an osu! account link
CODE = "123456"
REVOKE_FAILED = "Local token removed, but server revocation could not be confirmed."


class Fake:
    """The standalone fake share service, steered over its control routes."""

    def __init__(self, binary, work, port=0):
        self.proc = subprocess.Popen([binary, "--port", str(port), "--work-dir", work],
                                     stdout=subprocess.PIPE, text=True)
        ready = json.loads(self.proc.stdout.readline())
        self.base = ready["base_url"]
        self.port = ready["port"]

    def post(self, path, body):
        req = urllib.request.Request(self.base + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def steer(self, route, **steer):
        self.post("/_fake/steer", {"route": route, "steer": steer})

    def log(self):
        with urllib.request.urlopen(self.base + "/_fake/log", timeout=10) as r:
            return [e for e in json.loads(r.read()) if e["method"] != "OPTIONS"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


ACCOUNT = """
const q = (s) => document.querySelector(s);
return { mark: q('.account-step-mark')?.textContent ?? null,
         status: [...document.querySelectorAll('.account-status')].map((e) => e.textContent).join(' | '),
         user: q('.account-signed-in strong')?.textContent ?? null,
         options: [...(q('.account-switcher select')?.options ?? [])].map((o) => [o.value, o.textContent]),
         password: q('input[name="password"]') ? [q('input[name="password"]').value,
                                                   q('input[name="password"]').autocomplete] : null };
"""


def account(d):
    return d.run(ACCOUNT)


def until(d, what, test, tries=100):
    """The page state once `test` holds for it, else the last state seen."""
    state = None
    for _ in range(tries):
        state = what(d)
        if test(state):
            break
        time.sleep(0.1)
    return state


def element(d, xpath):
    found = d.call("POST", "element", {"using": "xpath", "value": xpath})
    return list(found.values())[0]


def type_into(d, name, text):
    field = element(d, f"//input[@name='{name}']")
    d.call("POST", f"element/{field}/clear", {})
    d.call("POST", f"element/{field}/value", {"text": text})


def press(d, xpath):
    """Clicks the element as a user would; a notice lying over it is closed first."""
    answer = None
    for _ in range(100):
        found = element(d, xpath)
        if isinstance(found, str) and " " not in found:
            answer = d.call("POST", f"element/{found}/click", {})
            if answer is None:
                return
            # A notice lies over it: the user closes it (notices stay while pointed at or focused).
            d.call("POST", "actions", {"actions": [{"type": "pointer", "id": "mouse", "actions": [
                {"type": "pointerMove", "duration": 0, "x": 600, "y": 500}]}]})
            d.run("document.querySelectorAll('.app-toast-dismiss').forEach((b) => b.click());")
        time.sleep(0.1)
    cover = d.run("const e = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;"
                  "const r = e && e.getBoundingClientRect();"
                  "const c = r && document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);"
                  "return [r && [r.x, r.y, r.width, r.height], c && c.outerHTML.slice(0, 200)]", xpath)
    raise RuntimeError(f"could not click {xpath} ({answer}); over it: {cover}")


SUBMIT = "//form[contains(@class,'account-form')]//button[@type='submit']"


def submit(d):
    press(d, SUBMIT)


def choose_account(d, account_id):
    d.run("const s = document.querySelector('.account-switcher select'); s.value = arguments[0];"
          "s.dispatchEvent(new Event('change', { bubbles: true }));", account_id)


def open_route(d, label):
    press(d, f"//button[contains(@class,'rail-link')][.//span[text()='{label}']]")


def screenshot(d, out, name):
    path = os.path.join(out, name)
    with open(path, "wb") as f:
        f.write(base64.b64decode(d.call("GET", "screenshot")))
    with open(path.replace(".png", ".txt"), "w", encoding="utf-8") as f:
        f.write(d.run("return document.querySelector('.main-area').innerText"))


def sign_in(d, fake):
    check(until(d, account, lambda s: s["mark"] == "01")["mark"] == "01", "the account page opens on the number step")
    type_into(d, "phone", KNOWN_PHONE)
    submit(d)
    check(until(d, account, lambda s: s["mark"] == "02")["mark"] == "02", "the code request moves to the code step")
    type_into(d, "code", "000000")
    submit(d)
    state = until(d, account, lambda s: "Invalid code" in s["status"])
    check(state["mark"] == "02" and "Invalid code" in state["status"],
          f"a wrong code keeps the code step and says why ({state})")
    type_into(d, "code", CODE)
    submit(d)
    state = until(d, account, lambda s: s["user"] is not None)
    check(state["user"] == "fake-player" and state["options"] == [["1", "fake-player"]],
          f"the right code signs in as the service's user ({state})")

    press(d, "//div[contains(@class,'account-actions')]/button[2]")
    check(until(d, account, lambda s: s["mark"] == "01")["mark"] == "01", "Add account returns to the number step")
    type_into(d, "phone", NEW_PHONE)
    submit(d)
    until(d, account, lambda s: s["mark"] == "02")
    type_into(d, "code", CODE)
    submit(d)
    state = until(d, account, lambda s: s["mark"] == "03")
    check(state["mark"] == "03" and state["password"] == ["", "current-password"],
          f"an unknown number goes on to the link step, whose password is a current password ({state})")
    type_into(d, "username", "second-player")
    type_into(d, "password", "hunter2-hunter2")
    fake.steer("POST /api/v1/auth/link-account/", status=400, body='{"error": "Link refused"}', times=1)
    submit(d)
    state = until(d, account, lambda s: "Link refused" in s["status"])
    check(state["mark"] == "03" and state["password"] == ["", "current-password"],
          f"a refused link keeps the step and empties the password ({state})")
    type_into(d, "password", "hunter2-hunter2")
    submit(d)
    state = until(d, account, lambda s: s["user"] is not None)
    check(state["user"] == "second-player" and state["options"] == [["1", "fake-player"], ["101", "second-player"]],
          f"the link signs in a second account, kept beside the first ({state})")

    choose_account(d, "1")
    state = until(d, account, lambda s: s["user"] == "fake-player")
    check(state["user"] == "fake-player", f"switching back to the first account ({state})")
    refreshes = len([e for e in fake.log() if e["route"] == "POST /api/v1/auth/refresh/"])
    fake.steer("GET /api/v1/auth/profile/", status=401, times=1)
    choose_account(d, "101")
    state = until(d, account, lambda s: s["user"] == "second-player")
    after = [e for e in fake.log() if e["route"] == "POST /api/v1/auth/refresh/"]
    check(state["user"] == "second-player" and len(after) == refreshes + 1,
          f"a profile 401 is renewed once and the switch goes through ({state}, {len(after)} renewals)")


CARDS = "document.querySelectorAll('.my-share-card').length"
LOAD_MORE = "//button[text()='موارد بیشتر']"


def my_shares(d, fake):
    fake.post("/_fake/shares", {"user": "101", "count": 120})
    open_route(d, "اشتراک‌های من")
    started = time.time()
    check(d.wait_for(CARDS + " === 50", 300), f"my shares shows the first 50 ({time.time() - started:.1f} s)")
    press(d, LOAD_MORE)
    started = time.time()
    check(d.wait_for(CARDS + " === 100", 300), f"Load more adds the next 50 ({time.time() - started:.1f} s)")
    press(d, LOAD_MORE)
    started = time.time()
    check(d.wait_for(CARDS + " === 120", 300), f"and then the last 20 ({time.time() - started:.1f} s)")
    check(d.run(f"return document.evaluate(\"{LOAD_MORE}\", document, null, 9, null).singleNodeValue === null"),
          "Load more is gone once everything is shown")
    pages = [e["query"] for e in fake.log() if e["route"] == "GET /api/v1/storage/collections/mine/"]
    check(pages[-3:] == ["limit=50&offset=0", "limit=50&offset=50", "limit=50&offset=100"],
          f"the pages are asked for by offset ({pages})")

    revoke = "(//article[contains(@class,'my-share-card')])[1]//button"
    press(d, revoke)
    # The page asks in its own dialog: its question, then its no (the first button) or yes.
    question = "document.querySelector('.confirm-dialog .share-dialog-text')?.textContent"
    asked = d.wait_for(question, 100)
    d.run("document.querySelectorAll('.confirm-dialog button')[0].click();")
    check(asked == "این پیوند لغو شود؟ دسترسی کاربران آن قطع می‌شود.", f"revoking asks first ({asked!r})")
    time.sleep(0.3)
    revokes = lambda: [e for e in fake.log() if e["route"] == "POST /api/v1/storage/collections/revoke/{code}/"]
    check(revokes() == [], "declining sends nothing")
    press(d, revoke)
    d.wait_for(question, 100)
    d.run("document.querySelector('.confirm-dialog .button-destructive').click();")
    first = "document.querySelector('.my-share-card').className"
    check(d.wait_for(first + " === 'my-share-card is-revoked'", 100), "accepting revokes the share on the card")
    check(len(revokes()) == 1, f"one revocation went to the service ({len(revokes())})")


def no_tokens(d, fake, console_log):
    log = fake.log()
    secrets = set()
    for e in log:
        for name, value in e["headers"]:
            if name.lower() == "authorization" and value.startswith("Token "):
                secrets.add(value[6:])
        if e["route"] == "POST /api/v1/auth/refresh/":
            secrets.add(json.loads(e["body"])["refresh_token"])
    check(len(secrets) >= 3, f"the run used several tokens ({len(secrets)})")
    kept = d.run("return JSON.stringify({ storage: { ...localStorage }, session: { ...sessionStorage },"
                 " url: location.href, cookie: document.cookie, text: document.body.innerText })")
    with open(console_log, encoding="utf-8", errors="replace") as f:
        printed = f.read()
    leaked = [s for s in secrets if s in kept or s in printed]
    check(not leaked, "no token is in web storage, the address, the page's text or the console")
    check(not any(name.lower() == "cookie" for e in log for name, _ in e["headers"]), "no request carries a cookie")
    bodies = {}
    for e in log:
        if e["route"].startswith("POST /api/v1/auth/"):
            bodies.setdefault(e["route"].split("/")[-2], []).append(json.loads(e["body"] or "{}"))
    device = {b.get("device_uuid") for k in ("verify-otp", "link-account", "refresh") for b in bodies.get(k, [])}
    check(len(device) == 1 and None not in device, f"code checks, links and renewals carry the device id ({device})")
    check(all("device_uuid" not in b for k in ("request-otp", "logout") for b in bodies.get(k, [])),
          "code requests and sign-outs do not")
    phones = [b["phone_number"] for b in bodies.get("request-otp", [])]
    check(phones == [KNOWN_PHONE, NEW_PHONE], f"the numbers are sent as typed ({phones})")


def main(args):
    os.makedirs(args.out, exist_ok=True)
    fake = Fake(args.share_service, os.path.join(os.environ["HOME"], "fake"))
    console_log = os.path.join(args.out, "console.txt")
    switches = ("--e2e-free-size", f"--e2e-share-api={fake.base}")
    try:
        with open(console_log, "w") as console, driver(console) as port:
            with program(port, args.binary, *switches) as d:
                check(wait_for_page(d), "the page renders")
                d.call("POST", "window/rect", {"width": 1280, "height": 800})
                press(d, "//button[contains(@class,'top-account-control')]")
                sign_in(d, fake)
                screenshot(d, args.out, "account-fa.png")
                my_shares(d, fake)
                screenshot(d, args.out, "my-shares-fa.png")
                press(d, "//button[contains(@class,'language-button')]")
                time.sleep(0.5)
                screenshot(d, args.out, "my-shares-en.png")
                press(d, "//button[contains(@class,'top-account-control')]")
                until(d, account, lambda s: s["user"] is not None)
                screenshot(d, args.out, "account-en.png")
                d.run("console.log('quarn-e2e-console-marker')")
                no_tokens(d, fake, console_log)
                with open(console_log, encoding="utf-8", errors="replace") as f:
                    check("quarn-e2e-console-marker" in f.read(), "the console of the page is read")

            profiles = len([e for e in fake.log() if e["route"] == "GET /api/v1/auth/profile/"])
            with program(port, args.binary, *switches) as d:
                check(wait_for_page(d), "the page renders after a restart")
                press(d, "//button[contains(@class,'top-account-control')]")
                state = until(d, account, lambda s: s["user"] is not None)
                again = len([e for e in fake.log() if e["route"] == "GET /api/v1/auth/profile/"])
                check(state["user"] == "second-player" and again == profiles + 1,
                      f"the session is restored after a restart, checked once with the service ({state})")

                fake.stop()
                press(d, "//button[contains(@class,'account-logout')]")
                state = until(d, account, lambda s: REVOKE_FAILED in s["status"])
                check(REVOKE_FAILED in state["status"] and state["mark"] == "01"
                      and state["options"] == [["", "Choose an account"], ["1", "fake-player"]],
                      f"signing out while the service is unreachable warns and forgets the account ({state})")
                screenshot(d, args.out, "account-signed-out-en.png")
    finally:
        if fake.proc.poll() is None:
            fake.stop()

    return verdict(console_log)


if __name__ == "__main__":
    e2e_main(main, "--share-service")
