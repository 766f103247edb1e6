#!/usr/bin/env python3
"""A test build started with "--dev-imap-account" against the Dovecot peer.

    dev_account_check.py <quillmarch> <WebKitWebDriver> <Xvfb>

Run inside a D-Bus session of its own, with QM_PEERS_STATE naming the peers' state folder (the
default Dovecot variant must be running). Adds a user of its own to the peer with the test
accounts' fixed password, starts a test-only copy of the program with that address on the
peer's plain port, and checks that the account is added and synced, and that a message
delivered by another client reaches the page as a newMail event; a folder of its own with ten
messages on the server, opened in the sidebar, lists them within seconds. A second copy is given an
address outside the test domain and must refuse it.
"""

import os
import re
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_mail as pm  # noqa: E402
import window_check as wc  # noqa: E402

check = wc.check
HERE = os.path.dirname(os.path.abspath(__file__))


def fixed_password():
    with open(os.path.join(HERE, "dev_password.cpp")) as f:
        return re.search(r'std::string_view\("([a-z]{8})"\)', f.read()).group(1)


def deliver(peer, user, subject):
    message = (f"From: Other <other@example.com>\r\nTo: {user}\r\nSubject: {subject}\r\n"
               f"Message-ID: <{subject.replace(' ', '-')}@example.com>\r\nDate: Mon, 14 Dec 2026 09:00:00 +0000\r\n\r\n"
               f"Body of {subject}\r\n").encode()
    status = pm.deliver(os.path.join(peer["QM_PEER_DIR"], "dovecot.conf"), user, message)
    check(status == 0, f"doveadm delivers '{subject}' ({status})")


def stored_subjects(log, subject):
    """Waits until the test-only copy's database (its folder is named on standard error)
    holds a message with this subject."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with open(log, "rb") as f:
            found = re.search(rb"\[test-only\] on: data in (\S+),", f.read())
        if found:
            try:
                db = sqlite3.connect(f"file:{found.group(1).decode()}/mail.sqlite?mode=ro", uri=True, timeout=5)
                try:
                    if db.execute("SELECT count(*) FROM message WHERE subject = ?", (subject,)).fetchone()[0]:
                        return True
                finally:
                    db.close()
            except sqlite3.Error:
                pass
        time.sleep(0.1)
    return False


def call(d, name, args=None):
    return d.run("""const done = arguments[arguments.length - 1];
__t.call(arguments[0], arguments[1]).then((v) => done({ok: v}), (e) => done({error: e}));""", name, args)


def until(d, script_condition, what):
    r = d.run("const done = arguments[0]; __t.until(() => " + script_condition +
              ").then(() => done(true), () => done(false));")
    check(r is True, what)


def main():
    peer = pm.peer_env("dovecot-default")
    password = fixed_password()
    user = f"dev{os.getpid()}@quillmarch.test"
    pm.add_user(os.path.join(peer["QM_PEER_DIR"], "users"), user, password)
    deliver(peer, user, "First message")
    # A folder of the user's own that no pass checks: ten messages wait in it on the server.
    config = os.path.join(peer["QM_PEER_DIR"], "dovecot.conf")
    check(pm.create_mailbox(config, user, "Projects") == 0, "doveadm creates the folder Projects")
    for n in range(10):
        message = (f"From: Other <other@example.com>\r\nTo: {user}\r\nSubject: Project note {n}\r\n"
                   f"Message-ID: <project-{n}-{os.getpid()}@example.com>\r\nDate: Mon, 14 Dec 2026 08:{n:02d}:00 +0000\r\n\r\n"
                   f"Note {n}\r\n").encode()
        check(pm.deliver(config, user, message, "Projects") == 0, f"doveadm saves project note {n} in Projects")
    xvfb, display = wc.start_xvfb()
    try:
        with tempfile.TemporaryDirectory(prefix="qm-dev-account-", ignore_cleanup_errors=True) as tmp:
            env = dict(os.environ, DISPLAY=display, QUILLMARCH_TEST_ONLY="1", TMPDIR=tmp)
            log = os.path.join(tmp, "dev-account.log")
            d = wc.Driver(env, log)
            try:
                d.start(["--dev-imap-account", user, "--dev-imap-port", peer["QM_PEER_PORT_IMAP"]])
                wc.wait_for_interface(d)
                d.run(wc.HELPERS)
                accounts = call(d, "accounts.list").get("ok") or []
                check([a.get("address") for a in accounts] == [user], f"the test account is added ({accounts})")
                check(accounts and accounts[0].get("name") == user.split("@")[0], "its name is the address's first part")
                # The first pass reports the inbox; then a message from another client arrives.
                check(re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                                   accounts[0].get("id", "") if accounts else "") is not None,
                      "its id is a version 4 UUID in lower case")
                idle = None
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    listed = call(d, "accounts.list").get("ok") or []
                    idle = listed[0].get("state") if listed else None
                    if idle == {"kind": "idle"}:
                        break
                    time.sleep(0.1)
                check(idle == {"kind": "idle"}, f"the account's first pass ends idle ({idle})")
                check(stored_subjects(log, "First message"), "the first pass stores the waiting message")
                # Opening the folder in the sidebar, as a person would, asks the back end to check it:
                # its ten messages are listed within seconds.
                r = d.run("""const done = arguments[0];
__t.until(() => [...document.querySelectorAll('button')].some((b) => /^Show .*'s folders$/.test(b.getAttribute('aria-label') || '')))
  .then(() => {
    [...document.querySelectorAll('button')].find((b) => /^Show .*'s folders$/.test(b.getAttribute('aria-label') || '')).click();
    return __t.until(() => [...document.querySelectorAll('.nav-item')].some((b) => b.textContent.trim().startsWith('Projects')));
  })
  .then(() => {
    [...document.querySelectorAll('.nav-item')].find((b) => b.textContent.trim().startsWith('Projects')).click();
    const start = Date.now();
    return __t.until(() => document.querySelectorAll('.thread-row').length === 10, 30000).then(() => Date.now() - start);
  })
  .then((ms) => done({ms, title: document.querySelector('.list-title').textContent}), (e) => done({failed: String(e),
    rows: document.querySelectorAll('.thread-row').length, calls: (document.querySelector('.list-title') || {}).textContent}));""")
                check(isinstance(r, dict) and r.get("title") == "Projects" and "ms" in r,
                      f"opening Projects lists the ten messages waiting on the server ({r})")
                deliver(peer, user, "Second message")
                until(d, """__t.events.some((e) => e.includes('"kind":"newMail"'))""",
                      "new mail reaches the page as a newMail event")
            finally:
                d.stop()
            with open(log, "rb") as f:
                text = f.read()
            if wc.failures:  # what the program wrote, for the reader of a failed run
                sys.stdout.write(text.decode(errors="replace")[-4000:])
            check(b"--dev-imap-account works only" not in text and b"couldn't be read" not in text,
                  "the start writes no complaint")

            # An address outside the test domain is refused with the test-only rule's sentence.
            log = os.path.join(tmp, "refused.log")
            d = wc.Driver(env, log)
            try:
                d.start(["--dev-imap-account", "someone@example.com", "--dev-imap-port", peer["QM_PEER_PORT_IMAP"]])
                wc.wait_for_interface(d)
                d.run(wc.HELPERS)
                accounts = call(d, "accounts.list").get("ok")
                check(accounts == [], f"no account for an address outside the test domain ({accounts})")
            finally:
                d.stop()
            with open(log, "rb") as f:
                text = f.read()
            check(b"only test accounts at @quillmarch.test are allowed, not someone@example.com." in text,
                  "the refusal is written to standard error")
    finally:
        xvfb.terminate()
        xvfb.wait()
    print(f"{len(wc.failures)} failed" if wc.failures else "all passed")
    sys.exit(1 if wc.failures else 0)


if __name__ == "__main__":
    main()
