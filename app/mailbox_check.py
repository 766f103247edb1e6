#!/usr/bin/env python3
"""The interface against the real back end: account set-up, the inbox, reading, archive and undo.

    mailbox_check.py <quillmarch> <WebKitWebDriver> <Xvfb>

Run inside a D-Bus session of its own, with QM_PEERS_STATE naming the peers' state folder (the
Postfix peer, which delivers into a Dovecot of its own, must be running). Adds a mail user of its
own to the peer, puts five messages in its inbox (one of them hostile HTML aimed at a local trap
listener, one with a link), starts a test-only copy of the program that trusts the peer's certificate authority,
and then works only through the window, as a user would: adds the account on the set-up screen,
waits for the inbox to fill, opens a conversation, uses the window's shortcuts after a click in
its text, rests the pointer on a link and reads where it goes, archives it and undoes, and opens the hostile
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
    report = "https://reports.example.org/q3?from=mail"
    ws.deliver(peer, user, ws.link_message(address, report))

    def steps(w, log):
        ws.set_up_account(w, peer, user, address)
        rows = w.until("const r = [...document.querySelectorAll('.thread-row')].map((r) => r.textContent);"
                       " return r.length >= 5 ? r : null;", "the inbox fills with the five conversations")
        check(bool(rows) and any("Plain message 1" in r for r in rows), f"the inbox shows the server's mail ({rows})")

        # Open a conversation: its body is downloaded and shown in the body frame.
        w.click("//*[contains(@class, 'thread-row')][contains(., 'Plain message 2')]")
        body = w.frame_text("iframe.body-frame", "plain message 2")
        check(body == "The body of plain message 2.", f"the opened message's body reads as sent ({body})")

        # A click in the message's text puts the focus in its frame, which runs no script: the
        # window's shortcuts still work from there (the shell hands the frame's keys back). The
        # keys come from the keyboard, through the window, as a person's do.
        words = ws.require(w.in_frame("iframe.body-frame", "body"), "the body frame's text is found")
        w.pointer(words["x"] + 12, words["y"] + 10, click=True)
        inside = w.until("return document.activeElement?.classList.contains('body-frame') || null;",
                         "the click puts the focus in the message's frame")
        ws.require(inside is True, "a click in the message text puts the focus in its frame")
        w.press("ctrl+comma")
        opened = w.focused_in(ws.SETTINGS, "Ctrl+, pressed in the message text opens Settings")
        ws.require(opened, "Ctrl+, works after a click in the message text")
        w.close_settings()
        w.pointer(words["x"] + 12, words["y"] + 10, click=True)
        ws.require(w.until("return document.activeElement?.classList.contains('body-frame') || null;",
                           "the focus is in the frame again"), "a second click puts the focus in the frame")
        w.press("ctrl+slash")
        shortcuts = w.focused_in("//*[@role='dialog'][.//h2[normalize-space(.)='Keyboard Shortcuts']]",
                                 "Ctrl+/ pressed in the message text opens Keyboard Shortcuts")
        ws.require(shortcuts, "Ctrl+/ works after a click in the message text")
        w.keys(ws.ESCAPE)
        w.gone("//*[@role='dialog']", "Escape closes Keyboard Shortcuts")

        # The link under the pointer: where it goes shows at the window's foot, and goes with it.
        w.click("//*[contains(@class, 'thread-row')][contains(., 'Link message')]")
        w.frame_text("iframe.body-frame", "as promised")
        link = w.in_frame("iframe.body-frame", "#report")
        check(link is not None, f"the message's link is found ({link})")
        if link:
            w.pointer(link["x"] + link["width"] / 2, link["y"] + link["height"] / 2)
        shown = w.until("return document.querySelector('.link-target')?.textContent || null;", "the link's address shows")
        check(shown == report, f"resting on the link shows where it goes ({shown})")
        w.pointer(5, 5)
        w.gone("//*[contains(@class, 'link-target')]", "the address goes when the pointer leaves the link")

        # Archive and undo, on the first conversation opened again.
        w.click("//*[contains(@class, 'thread-row')][contains(., 'Plain message 2')]")
        ws.require(w.frame_text("iframe.body-frame", "plain message 2"), "plain message 2 opens again")
        w.click("//*[@role='toolbar' and @aria-label='Message actions']//button[@aria-label='Archive']")
        w.notice("Archived: “Plain message 2”", "the archive notice names the conversation")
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
