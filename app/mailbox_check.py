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

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_mail as pm  # noqa: E402
import window_check as wc  # noqa: E402
import window_steps as ws  # noqa: E402

check = wc.check


def main():
    peer = pm.peer_env("postfix")
    user = f"setup{os.getpid()}"
    address = f"{user}@quillmarch.test"
    ws.add_users(peer, user)
    trap, trap_url = ws.start_trap()
    for n in (1, 2, 3):
        ws.deliver(peer, user, ws.plain_message(n, address))
    ws.deliver(peer, user, ws.hostile_message(address, trap_url))

    def steps(w, log):
        ws.set_up_account(w, peer, user, address)
        rows = w.until("const r = [...document.querySelectorAll('.thread-row')].map((r) => r.textContent);"
                       " return r.length >= 4 ? r : null;", "the inbox fills with the four conversations")
        check(bool(rows) and any("Plain message 1" in r for r in rows), f"the inbox shows the server's mail ({rows})")

        # Open a conversation: its body is downloaded and shown in the body frame.
        w.click("//*[contains(@class, 'thread-row')][contains(., 'Plain message 2')]")
        body = w.frame_text("iframe.body-frame", "plain message 2")
        check(body == "The body of plain message 2.", f"the opened message's body reads as sent ({body})")

        # Archive and undo.
        w.click("//*[@role='toolbar' and @aria-label='Message actions']//button[@aria-label='Archive']")
        w.notice("Archived 1 conversation", "the archive notice")
        gone = w.row_shown("Plain message 2", False, "the archived row leaves the list")
        check(gone is True, "archiving removes the row")
        w.click("//*[@role='status']//button[contains(., 'Undo')]")
        back = w.row_shown("Plain message 2", True, "the row comes back")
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

    try:
        ws.run_window("mailbox", peer, steps)
        # The server kept the conversation in the inbox (the undo came within the grace).
        r = subprocess.run(["doveadm", "-c", peer["QM_PEER_DOVECOT_CONF"], "search", "-u", user, "mailbox", "INBOX",
                            "header", "Subject", "Plain message 2"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        check(r.returncode == 0 and r.stdout.strip() != b"", "the server still has the conversation in the inbox")
    finally:
        trap.shutdown()
    ws.finish()


if __name__ == "__main__":
    main()
