#!/usr/bin/env python3
"""Writing in the real window: every typed line painted, and lists as a person makes them.

    writing_check.py <quillmarch> <WebKitWebDriver> <Xvfb>

Run inside a D-Bus session of its own, with QM_PEERS_STATE naming the peers' state folder (the
Postfix peer must be running). Adds a mail user of its own to the peer, sets up a test-only copy
of the program for it on the set-up screen and writes to itself, through the window as a person
would:

- Ctrl+N, "Line one.", Enter, "Line two.", Enter, "Line three.": each line is painted in the
  editor (text strokes in the window's own screenshot, where the line's box is);
- a bold word with Ctrl+B on and off, Enter, Bulleted list, two items, Enter twice, a line after:
  the items are not bold, and the message that arrives holds the list as a block of its own in
  its HTML part and "- " items in its plain part.

Every wait is on a condition with an upper bound.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_mail as pm  # noqa: E402
import window_check as wc  # noqa: E402
import window_steps as ws  # noqa: E402
from window_steps import CTRL, ENTER  # noqa: E402

check = wc.check
ARTEFACTS = os.environ.get("QM_WINDOW_ARTEFACTS", "")
SUBJECT = "Lines and lists"
COMPOSER = "//*[contains(@class, 'composer') and @role='dialog' and not(@hidden)]"
EDITOR = f"{COMPOSER}//*[@role='textbox' and @aria-label='Message']"
LINES = ["Line one.", "Line two.", "Line three."]

# The boxes of the editor's lines that hold each text, in page pixels (None when a line is missing).
LINE_BOXES = """
const editor = document.querySelector('.composer:not([hidden]) .rich-editor');
const wanted = arguments[0];
const boxes = wanted.map((text) => {
  const walker = document.createTreeWalker(editor, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.textContent.trim() !== text) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const r = range.getBoundingClientRect();
    return {x: r.x, y: r.y, width: r.width, height: r.height};
  }
  return null;
});
return boxes;
"""


def main():
    peer = pm.peer_env("postfix")
    user = f"lines{os.getpid()}"
    address = f"{user}@quillmarch.test"
    ws.add_users(peer, user)
    ws.deliver(peer, user, ws.plain_message(1, address))
    arrived = lambda found: [m for m in found if str(m["Subject"]) == SUBJECT]  # noqa: E731

    def steps(w, log):
        ws.set_up_account(w, peer, user, address)
        w.row_shown("Plain message 1", True, "the inbox shows the server's mail")

        w.keys((CTRL, "n"))
        w.until("const f = document.activeElement; return !!f && f.closest('.composer') !== null || null;",
                "Ctrl+N opens a composer with the focus in it")
        w.keys(address)
        w.type(f"{COMPOSER}//input[contains(@class, 'composer-subject')]", SUBJECT)
        w.click(EDITOR)
        w.until("return document.activeElement?.getAttribute('aria-label') === 'Message' || null;",
                "the focus is in the message")

        # Three lines with Enter: each is painted where it stands.
        w.keys(LINES[0], ENTER, LINES[1], ENTER, LINES[2])
        boxes = ws.wait_for(lambda: (lambda b: b if isinstance(b, list) and all(b) else None)(w.value(LINE_BOXES, LINES)),
                            "the three lines are in the editor")
        painted = []
        if boxes:
            # Painting follows typing within frames; the screenshot is taken until all three show,
            # a person's glance being the bound.
            def all_painted():
                shot = w.screenshot()
                counts = ws.ink(shot, boxes)
                painted[:] = counts
                if ARTEFACTS:
                    os.makedirs(ARTEFACTS, exist_ok=True)
                    with open(os.path.join(ARTEFACTS, "writing-lines.png"), "wb") as f:
                        f.write(shot)
                return all(c > 20 for c in counts)
            ws.wait_for(all_painted, "the three typed lines are painted", 20)
        for line, count in zip(LINES, painted or [0, 0, 0]):
            check(count > 20, f"“{line}” is painted in the editor ({count} pixels of text)")

        # Bold, then a list: the items are written as typed, not bold.
        w.keys(ENTER, (CTRL, "b"), "Agenda", (CTRL, "b"), ENTER)
        w.click(f"{COMPOSER}//button[@aria-label='Bulleted list']")
        w.keys("first", ENTER, "second", ENTER, ENTER, "after")
        weights = w.until("const e = document.querySelector('.composer:not([hidden]) .rich-editor');"
                          " const items = [...e.querySelectorAll('li')];"
                          " return items.length === 2 && e.textContent.includes('after')"
                          " ? items.map((li) => getComputedStyle(li.firstChild.nodeType === 3 ? li : li.firstElementChild).fontWeight) : null;",
                          "the list holds its two items")
        check(isinstance(weights, list) and all(int(x) < 600 for x in weights), f"the list's items are not bold ({weights})")

        w.keys((CTRL, ENTER))
        w.notice("Sending…", "Ctrl+Enter shows Sending…")
        w.click("//*[@role='status']//button[contains(., 'Send Now')]")
        w.notice("Sent", "Send Now ends in Sent")
        found = arrived(ws.wait_for_messages(peer, user, "INBOX", arrived, "the message arrives"))
        if not found:
            return
        m = found[0]
        html = (m.get_body(("html",)) or m).get_content()
        plain = (m.get_body(("plain",)) or m).get_content().replace("\r\n", "\n")
        check(re.search(r"<ul><li>first</li><li>second</li></ul>", html) is not None,
              f"the HTML part holds the list with its two items ({html})")
        check(re.search(r"<p>(?:(?!</p>).)*<ul>", html, re.S) is None, f"no paragraph holds the list ({html})")
        check(re.findall(r"<(?:b|strong)>([^<]*)</(?:b|strong)>", html) == ["Agenda"], f"only the word made bold is bold ({html})")
        check("- first\n- second" in plain, f"the plain part shows the items after their marker ({plain!r})")
        for line in LINES:
            check(line in plain, f"the plain part holds “{line}”")

    ws.run_window("writing", peer, steps)
    ws.finish()


if __name__ == "__main__":
    main()
