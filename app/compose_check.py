#!/usr/bin/env python3
"""Writing and sending in the real window, through Postfix into Dovecot.

    compose_check.py <quillmarch> <WebKitWebDriver> <Xvfb>

Run inside a D-Bus session of its own, with QM_PEERS_STATE naming the peers' state folder (the
Postfix peer must be running). Adds two mail users of its own to the peer, A and B; A gets a
hostile HTML message aimed at a local trap listener. A test-only copy of the program is set up
for A on the set-up screen, then worked only through the window, as a person would:

- Ctrl+N, B's address typed into To and left uncommitted, a subject with non-ASCII letters, a
  word made bold with Ctrl+B, a picture another program copied pasted with Ctrl+V: A's Drafts
  folder on the server receives the draft's copy, the picture in it by its content id.
- Ctrl+Enter, then Undo: the draft comes back with its text and picture, and past the undo time
  B's inbox is still empty and Postfix has heard nothing from A.
- Ctrl+Enter again and Send Now: "Sent"; B's inbox holds the message as written (the subject,
  the bold word, the picture as an inline part the HTML shows by its content id, A's address), Postfix logged A's sign-in and the delivery over LMTP, A's Sent
  folder has the copy and A's Drafts folder no longer the draft.
- A reply to the hostile message: its quoted frame, shown, reaches nothing.

The time from Ctrl+N (and from the "compose.start" answer) to the focused field is printed, not
judged. Every wait is on a condition with an upper bound; the only fixed pauses are upper
bounds for things that must not happen.
"""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_mail as pm  # noqa: E402
import window_check as wc  # noqa: E402
import window_steps as ws  # noqa: E402
from window_steps import CTRL, ENTER  # noqa: E402

check = wc.check
SUBJECT = "Grüße – Plan für Montag"
COMPOSER = "//*[contains(@class, 'composer') and @role='dialog' and not(@hidden)]"
EDITOR = f"{COMPOSER}//*[@role='textbox' and @aria-label='Message']"

# Page-side timing: when "compose.start" was answered and when the focus first landed in a
# composer afterwards, both on the page's clock.
TIMING = r"""
const handler = window.webkit.messageHandlers.qm_call;
const post = handler.postMessage.bind(handler);
window.__timing = {};
handler.postMessage = (message) => {
  const reply = post(message);
  if (message && message.name === 'compose.start')
    Promise.resolve(reply).then(() => (window.__timing.answered = performance.now()));
  return reply;
};
document.addEventListener('keydown', (e) => {
  if (e.ctrlKey && e.key === 'n') window.__timing = { pressed: performance.now() };
}, true);
document.addEventListener('focusin', (e) => {
  if (window.__timing.answered && !window.__timing.focused && e.target.closest && e.target.closest('.composer'))
    window.__timing.focused = performance.now();
}, true);
return true;
"""


def print_timing(w, what):
    timing = w.until("const t = window.__timing; return t && t.focused ? t : null;", f"the timing of {what}")
    if not timing:
        return
    parts = [f"info {what}: compose.start answered to focused field {timing['focused'] - timing['answered']:.1f} ms"]
    if "pressed" in timing:
        parts.append(f"Ctrl+N to focused field {timing['focused'] - timing['pressed']:.1f} ms")
    print(", ".join(parts))


# The picture another program puts on the clipboard: 3 x 2 pixels of one red.
RED = (210, 0, 0)
PICTURE = ws.png_of(3, 2, RED)


def inline_pictures(message):
    """The (content id, width, height, first pixel) of each PNG part of the message that its HTML
    part shows by its content id."""
    html = message.get_body(("html",))
    text = html.get_content() if html else ""
    found = []
    for part in message.walk():
        cid = str(part.get("Content-ID", "")).strip().strip("<>")
        if part.get_content_type() == "image/png" and cid and f"cid:{cid}" in text:
            width, height, step, rows = ws.decode_png(part.get_content())
            found.append((cid, width, height, tuple(rows[0][:3]) if rows else None))
    return found


def bold_words(message):
    """The words in <b> or <strong> in the message's HTML part."""
    html = message.get_body(("html",))
    text = html.get_content() if html else ""
    return re.findall(r"<(?:b|strong)>([^<]*)</(?:b|strong)>", text)


def main():
    peer = pm.peer_env("postfix")
    a_user, b_user = f"writer{os.getpid()}", f"reader{os.getpid()}"
    a_address, b_address = f"{a_user}@quillmarch.test", f"{b_user}@quillmarch.test"
    ws.add_users(peer, a_user, b_user)
    trap, trap_url = ws.start_trap()
    ws.deliver(peer, a_user, ws.hostile_message(a_address, trap_url))
    has_subject = lambda found: [m for m in found if str(m["Subject"]) == SUBJECT]  # noqa: E731

    def steps(w, log):
        ws.set_up_account(w, peer, a_user, a_address)
        w.row_shown("Hostile message", True, "the inbox shows the server's mail")
        w.value(TIMING)

        # A new message: B's address typed and left as it is, the subject, one word bold.
        w.keys((CTRL, "n"))
        focused = w.until(f"const f = document.activeElement; return !!f && f.closest('.composer') !== null"
                          f" && f.closest('.recipient-field')?.textContent.includes('To') || null;",
                          "Ctrl+N opens a composer with the focus in To")
        check(focused is True, "the new message starts in To")
        print_timing(w, "a new message")
        w.keys(b_address)
        w.type(f"{COMPOSER}//input[contains(@class, 'composer-subject')]", SUBJECT)
        w.click(EDITOR)
        w.keys("Wir sehen uns am ", (CTRL, "b"), "Montag", (CTRL, "b"), " um zehn.")
        # A picture another program copied, pasted into the body: it becomes an inline picture.
        with ws.clipboard_picture(w, PICTURE):
            w.keys((CTRL, "v"))
            cid = w.until(f"return document.evaluate(\"{EDITOR}\", document, null, 9, null).singleNodeValue"
                          "?.querySelector('img[data-cid]')?.dataset.cid || null;", "Ctrl+V puts the copied picture into the body")
        pictured = [(cid, 3, 2, RED)]
        sender = w.until(f"return document.evaluate(\"{COMPOSER}//*[contains(@class, 'composer-from')]\", document, null, 9, null)"
                         ".singleNodeValue?.textContent || null;", "the composer shows who it's from")
        check(isinstance(sender, str) and a_address in sender, f"the message is from A ({sender})")

        # The draft's copy reaches the server once the composer mirrors it.
        with_picture = lambda found: [m for m in has_subject(found) if inline_pictures(m)]  # noqa: E731
        drafts = ws.wait_for_messages(peer, a_user, "Drafts", with_picture, "A's Drafts folder receives the draft with its picture")
        copy = has_subject(drafts)
        check(len(copy) == 1 and bold_words(copy[0]) == ["Montag"], f"the draft's copy holds the bold word ({[bold_words(m) for m in copy]})")
        check(len(copy) == 1 and inline_pictures(copy[0]) == pictured,
              f"the draft's copy holds the picture by its content id ({[inline_pictures(m) for m in copy]}, {pictured})")

        # Sent and taken back: nothing leaves.
        postfix = ws.PostfixLog(peer)
        sent_at = time.monotonic()
        w.keys((CTRL, ENTER))
        w.notice("Sending…", "Ctrl+Enter shows Sending… with Undo")
        w.until(f"return !document.evaluate(\"{COMPOSER}\", document, null, 9, null).singleNodeValue;", "the composer goes")
        w.click("//*[@role='status']//button[contains(., 'Undo')]")
        # The editor fills in just after the panel shows (its content is put in after the first
        # paint), so the draft counts as back once its text is there.
        back = w.until(f"""const panel = document.evaluate("{COMPOSER}", document, null, 9, null).singleNodeValue;
if (!panel || !panel.querySelector('[role=textbox]')?.textContent) return null;
return {{subject: panel.querySelector('.composer-subject').value,
  bold: [...panel.querySelectorAll('[role=textbox] b, [role=textbox] strong')].map((b) => b.textContent),
  text: panel.querySelector('[role=textbox]').textContent.replace(/\\u00a0/g, ' '),
  to: [...panel.querySelectorAll('.recipient-field .chip')].map((c) => c.textContent),
  pictures: [...panel.querySelectorAll('[role=textbox] img')].map((i) => i.dataset.cid || null)}};""", "Undo brings the draft back")
        check(isinstance(back, dict) and back["subject"] == SUBJECT and back["bold"] == ["Montag"]
              and back["text"] == "Wir sehen uns am Montag um zehn." and any(b_address in c for c in back["to"])
              and back["pictures"] == [cid], f"the draft comes back with its text, its picture and B in To ({back})")
        # The default undo time is 10 s; well past it, the message still hasn't gone.
        time.sleep(max(0.0, sent_at + 20 - time.monotonic()))  # an upper bound for a send that must not come
        check(ws.messages(peer, b_user, "INBOX") == [], "past the undo time B's inbox is still empty")
        heard = postfix.about(f"sasl_username={a_user}", b_address)
        check(heard == [], f"Postfix heard nothing from A ({heard})")

        # Sent again, without waiting: it goes.
        w.click(EDITOR)
        w.keys((CTRL, ENTER))
        w.notice("Sending…", "Ctrl+Enter again shows Sending…")
        w.click("//*[@role='status']//button[contains(., 'Send Now')]")
        if not w.notice("Sent", "Send Now ends in Sent"):
            w.d.run(wc.HELPERS)
            print("DEBUG", w.d.run("const done = arguments[0]; __t.call('outbox.list', null).then(done, (e) => done({e}));"))
        inbox = ws.wait_for_messages(peer, b_user, "INBOX", has_subject, "B's inbox receives the message")
        got = has_subject(inbox)
        check(len(inbox) == 1 and len(got) == 1, f"B's inbox holds the one message sent ({ws.subjects(inbox)})")
        if got:
            m = got[0]
            check(bold_words(m) == ["Montag"], f"the word is bold in the HTML part ({bold_words(m)})")
            check(inline_pictures(m) == pictured, f"the picture is an inline part the HTML shows by its content id ({inline_pictures(m)})")
            check(m["From"] is not None and m["From"].addresses[0].addr_spec == a_address
                  and str(m["From"]) == sender, f"it's from A's identity as the composer showed it ({m['From']}, {sender})")
            check([a.addr_spec for a in m["To"].addresses] == [b_address], f"it went to B ({m['To']})")
        postfix.wait_for(lambda: postfix.about(f"sasl_username={a_user}"), "Postfix logs A's sign-in")
        postfix.wait_for(lambda: postfix.delivered(b_address), "Postfix logs the delivery to B over LMTP")
        ws.wait_for_messages(peer, a_user, "Sent", has_subject, "A's Sent folder has the copy")
        ws.wait_for_messages(peer, a_user, "Drafts", lambda found: not has_subject(found), "A's Drafts folder no longer holds the draft")

        # A reply to the hostile message: the quoted message is shown and reaches nothing.
        wc.Trap.hits.clear()
        w.click("//*[contains(@class, 'thread-row')][contains(., 'Hostile message')]")
        w.until("return document.querySelector('.message-open')?.textContent.includes('Trouble') || null;",
                "the hostile message opens")
        w.value("window.__timing = {}; return true;")
        w.click("//*[@role='toolbar' and @aria-label='Message actions']//button[@aria-label='Reply']")
        print_timing(w, "a reply")
        w.click(f"{COMPOSER}//button[contains(., 'Show quoted message')]")
        quoted = w.frame_text("iframe.quoted-frame", "Hostile body")
        check(quoted is not None and "Hostile body" in quoted, f"the quoted message is shown ({quoted})")
        time.sleep(1.5)  # an upper bound for requests that must not come
        check(wc.Trap.hits == [], f"the quoted hostile message reaches nothing ({wc.Trap.hits})")

    try:
        ws.run_window("compose", peer, steps)
    finally:
        trap.shutdown()
    ws.finish()


if __name__ == "__main__":
    main()
