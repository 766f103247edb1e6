#!/usr/bin/env python3
"""The interface against the real back end: account set-up, the inbox, reading, archive and undo.

    mailbox_check.py <quillmarch> <WebKitWebDriver> <Xvfb>

Run inside a D-Bus session of its own, with QM_PEERS_STATE naming the peers' state folder (the
Postfix peer, which delivers into a Dovecot of its own, must be running). Adds a mail user of its
own to the peer, puts four messages in its inbox (one of them hostile HTML aimed at a local trap
listener), starts a test-only copy of the program that trusts the peer's certificate authority,
and then works only through the window, as a user would: adds the account on the set-up screen,
waits for the inbox to fill, opens a conversation, archives it and undoes, and opens the hostile
message with pictures blocked, which must reach nothing. Every wait is on a condition with an
upper bound; the only fixed pause is the upper bound for requests that must not come.
"""

import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_mail as pm  # noqa: E402
import window_check as wc  # noqa: E402

check = wc.check
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
PASSWORD = 'set-up "pass" \\ word'


def deliver(peer, user, message):
    status = pm.deliver(peer["QM_PEER_DOVECOT_CONF"], user, message)
    check(status == 0, f"doveadm delivers a message ({status})")


def plain_message(n, address):
    return (f"From: Sender {n} <sender{n}@example.com>\r\nTo: {address}\r\nSubject: Plain message {n}\r\n"
            f"Message-ID: <plain-{n}-{os.getpid()}@example.com>\r\nDate: Mon, 14 Dec 2026 0{n}:00:00 +0000\r\n"
            f"Content-Type: text/plain; charset=utf-8\r\n\r\nThe body of plain message {n}.\r\n").encode()


def hostile_message(address, trap):
    html = f"""<html><head>
<meta http-equiv="refresh" content="0; url={trap}/refresh">
<link rel="stylesheet" href="{trap}/sheet.css">
<style>@import url("{trap}/import.css"); body {{ background: url({trap}/background.png); }}</style>
<script src="{trap}/script.js"></script><script>fetch("{trap}/inline-script");</script>
</head><body onload="fetch('{trap}/onload')">
<p id="hostile">Hostile body</p>
<img src="{trap}/pixel.png" width="1" height="1" onerror="fetch('{trap}/onerror')">
<form action="{trap}/form" method="post"><input name="a" value="b"><button>Go</button></form>
<iframe src="{trap}/frame.html"></iframe><object data="{trap}/object.swf"></object>
<video poster="{trap}/poster.png"></video><svg><image href="{trap}/svg.png"/></svg>
</body></html>"""
    return (f"From: Trouble <trouble@example.com>\r\nTo: {address}\r\nSubject: Hostile message\r\n"
            f"Message-ID: <hostile-{os.getpid()}@example.com>\r\nDate: Mon, 14 Dec 2026 05:00:00 +0000\r\n"
            f"MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n{html}\r\n").encode()


class Window:
    """The WebDriver element commands this check needs."""

    def __init__(self, d):
        self.d = d

    def find(self, xpath, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            value = self.d.req("POST", f"/session/{self.d.sid}/element", {"using": "xpath", "value": xpath})
            if isinstance(value, dict) and ELEMENT in value:
                return value[ELEMENT]
            time.sleep(0.1)
        check(False, f"the window shows {xpath}")
        raise SystemExit(1)

    def click(self, xpath):
        self.d.req("POST", f"/session/{self.d.sid}/element/{self.find(xpath)}/click", {})

    def type(self, xpath, text):
        element = self.find(xpath)
        self.d.req("POST", f"/session/{self.d.sid}/element/{element}/clear", {})
        self.d.req("POST", f"/session/{self.d.sid}/element/{element}/value", {"text": text})

    def frame_text(self, css, contains, seconds=60):
        """The text of the frame that `css` names once it holds `contains`, read inside it (the
        body frame is sandboxed away from the page, so only the driver can look in); None when
        it never does."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            value = self.d.req("POST", f"/session/{self.d.sid}/element", {"using": "css selector", "value": css})
            if isinstance(value, dict) and ELEMENT in value:
                self.d.req("POST", f"/session/{self.d.sid}/frame", {"id": value})
                text = self.d.req("POST", f"/session/{self.d.sid}/execute/sync",
                                  {"script": "return document.body ? document.body.textContent : null;", "args": []})
                self.d.req("POST", f"/session/{self.d.sid}/frame/parent", {})
                if isinstance(text, str) and contains in text:
                    return text.strip()
            time.sleep(0.1)
        return None

    def value(self, script, *args):
        return self.d.run("const done = arguments[arguments.length - 1]; done((() => {" + script + "})());", *args)

    def until(self, script, what, seconds=90):
        deadline = time.monotonic() + seconds
        value = None
        while time.monotonic() < deadline:
            value = self.value(script)
            if value and not (isinstance(value, dict) and "webdriverError" in value):
                return value
            time.sleep(0.1)
        check(False, f"{what} ({value})")
        return None


class Trap(wc.Trap):
    """The window's trap, counting every method."""

    def do_POST(self):
        self.do_GET()


def set_up_account(w, peer, user, address):
    # A first start with no account asks for a look before anything else; Continue keeps the one shown.
    picker = "//*[contains(@class, 'look-picker')]"
    w.click(f"{picker}//button[contains(., 'Continue')]")
    w.until(f"return !document.evaluate(\"{picker}\", document, null, 9, null).singleNodeValue;",
            "the look picker closes after Continue")
    w.click("//button[contains(., 'Add Account')]")
    w.click("//button[contains(@class, 'service')][.//span[contains(@class, 'provider-custom')]]")
    w.type("//input[@type='email']", address)
    w.type("//label[span[.='User name']]/input", user)
    w.type("//input[@type='password']", PASSWORD)
    for legend, port in (("IMAP", peer["QM_PEER_PORT_IMAPS"]), ("SMTP", peer["QM_PEER_PORT_SMTPS"])):
        box = f"//fieldset[legend[contains(., '{legend}')]]"
        w.type(f"{box}//label[span[.='Server']]/input", "127.0.0.1")
        w.type(f"{box}//label[span[.='Port']]/input", port)
        w.click(f"{box}//select/option[@value='tls']")
    w.click("//button[@type='submit'][contains(., 'Connect')]")


def main():
    peer = pm.peer_env("postfix")
    user = f"setup{os.getpid()}"
    address = f"{user}@quillmarch.test"
    pm.add_user(os.path.join(os.path.dirname(peer["QM_PEER_DOVECOT_CONF"]), "users"), user, PASSWORD)
    trap = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Trap)
    threading.Thread(target=trap.serve_forever, daemon=True).start()
    trap_url = f"http://127.0.0.1:{trap.server_address[1]}"
    for n in (1, 2, 3):
        deliver(peer, user, plain_message(n, address))
    deliver(peer, user, hostile_message(address, trap_url))

    xvfb, display = wc.start_xvfb()
    try:
        with tempfile.TemporaryDirectory(prefix="qm-mailbox-", ignore_cleanup_errors=True) as tmp:
            # Test-only mode, trusting only the peer's certificate authority.
            env = dict(os.environ, DISPLAY=display, QUILLMARCH_TEST_ONLY="1", TMPDIR=tmp, SSL_CERT_FILE=peer["QM_PEER_CA"])
            log = os.path.join(tmp, "mailbox.log")
            d = wc.Driver(env, log)
            try:
                d.start([])
                wc.wait_for_interface(d)
                w = Window(d)
                set_up_account(w, peer, user, address)
                rows = w.until("const r = [...document.querySelectorAll('.thread-row')].map((r) => r.textContent);"
                               " return r.length >= 4 ? r : null;", "the inbox fills with the four conversations")
                check(bool(rows) and any("Plain message 1" in r for r in rows), f"the inbox shows the server's mail ({rows})")

                # Open a conversation: its body is downloaded and shown in the body frame.
                w.click("//*[contains(@class, 'thread-row')][contains(., 'Plain message 2')]")
                body = w.frame_text("iframe.body-frame", "plain message 2")
                check(body == "The body of plain message 2.", f"the opened message's body reads as sent ({body})")

                # Archive and undo.
                w.click("//*[@role='toolbar' and @aria-label='Message actions']//button[@aria-label='Archive']")
                w.until("return document.querySelector('[role=status] .notice-message')?.textContent === 'Archived 1 conversation';",
                        "the archive notice")
                gone = w.until("return ![...document.querySelectorAll('.thread-row')].some((r) => r.textContent.includes('Plain message 2'));",
                               "the archived row leaves the list")
                check(gone is True, "archiving removes the row")
                w.click("//*[@role='status']//button[contains(., 'Undo')]")
                back = w.until("return [...document.querySelectorAll('.thread-row')].some((r) => r.textContent.includes('Plain message 2'));",
                               "the row comes back")
                check(back is True, "undo brings the conversation back")

                # The hostile body: nothing runs and nothing is requested while pictures are blocked.
                wc.Trap.hits.clear()
                w.click("//*[contains(@class, 'thread-row')][contains(., 'Hostile message')]")
                w.until("return document.querySelector('.message-open')?.textContent.includes('Trouble') || null;",
                        "the hostile message opens")
                shown = w.frame_text("iframe.body-frame", "Hostile body")
                check(shown is not None and "Hostile body" in shown, f"the hostile body is shown ({shown})")
                time.sleep(1.5)  # an upper bound for requests that must not come
                check(wc.Trap.hits == [], f"the hostile body reaches nothing ({wc.Trap.hits})")
            finally:
                d.stop()
            if wc.failures:  # what the program wrote, for the reader of a failed run
                with open(log, "rb") as f:
                    sys.stdout.write(f.read().decode(errors="replace")[-4000:])

        # The server kept the conversation in the inbox (the undo came within the grace).
        r = subprocess.run(["doveadm", "-c", peer["QM_PEER_DOVECOT_CONF"], "search", "-u", user, "mailbox", "INBOX",
                            "header", "Subject", "Plain message 2"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        check(r.returncode == 0 and r.stdout.strip() != b"", "the server still has the conversation in the inbox")
    finally:
        xvfb.terminate()
        xvfb.wait()
        trap.shutdown()
    print(f"{len(wc.failures)} failed" if wc.failures else "all passed")
    sys.exit(1 if wc.failures else 0)


if __name__ == "__main__":
    main()
