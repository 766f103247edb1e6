#!/usr/bin/env python3
"""Reading in the real window against the real back end: subjects, the open message, dark mode
and printing.

    reading_check.py <quillmarch> <WebKitWebDriver> <Xvfb>

Run inside a D-Bus session of its own, with QM_PEERS_STATE naming the peers' state folder (the
Postfix peer must be running). Adds a mail user of its own to the peer and delivers: a message
whose subject is two folded encoded words, the first ending in Base64 padding; a conversation
of three messages whose first is read; an HTML message whose sender coloured its text dark on
white, and a plain-text one. Then, through the window as a person would:

- the list shows the whole subject;
- the conversation opens on its first unread message, the newer unread one collapsed;
- in dark mode the plain and the coloured message read in the interface's colours (contrast of
  the painted text against what is painted behind the frame, read inside the frame);
  screenshots of both modes are kept for a person to look at;
- Ctrl+P, "…" › Print… and Save as PDF… › Print… each open the system print dialog, which
  Escape closes again.

Every wait is on a condition with an upper bound.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_mail as pm  # noqa: E402
import window_check as wc  # noqa: E402
import window_steps as ws  # noqa: E402
from window_steps import CTRL  # noqa: E402

check = wc.check
ARTEFACTS = os.environ.get("QM_WINDOW_ARTEFACTS", "")
SUBJECT = "Отчёт за квартал — 四半期レポート 📊✈️"
# 38 bytes in the first word (Base64 ending in "="), the rest in the second.
SUBJECT_FIELD = ("=?utf-8?b?0J7RgtGH0ZHRgiDQt9CwINC60LLQsNGA0YLQsNC7IOKAlCDlm5vljYo=?=\r\n"
                 " =?utf-8?b?5pyf44Os44Od44O844OIIPCfk4rinIjvuI8=?=")
THREAD = "Quarterly plan"


def raw(sender, address, subject_field, body, tag, hour, headers="", kind="text/plain"):
    return (f"From: {sender}\r\nTo: {address}\r\nSubject: {subject_field}\r\n"
            f"Message-ID: <{tag}-{os.getpid()}@example.com>\r\nDate: Mon, 14 Dec 2026 {hour:02}:00:00 +0000\r\n"
            f"{headers}MIME-Version: 1.0\r\nContent-Type: {kind}; charset=utf-8\r\n\r\n{body}\r\n").encode()


def thread_message(n, address):
    refs = " ".join(f"<plan{k}-{os.getpid()}@example.com>" for k in range(1, n))
    headers = f"In-Reply-To: <plan{n - 1}-{os.getpid()}@example.com>\r\nReferences: {refs}\r\n" if n > 1 else ""
    subject = THREAD if n == 1 else f"Re: {THREAD}"
    return raw(f"Planner {n} <planner{n}@example.com>", address, subject, f"Plan part {n}.", f"plan{n}", 6 + n, headers)


def mark_seen(peer, user, tag):
    import subprocess
    r = subprocess.run(["doveadm", "-c", peer["QM_PEER_DOVECOT_CONF"], "flags", "add", "-u", user, "\\Seen",
                        "mailbox", "INBOX", "header", "Message-ID", f"{tag}-{os.getpid()}@example.com"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    check(r.returncode == 0, f"doveadm marks {tag} read ({r.returncode})")


# The colours of a message as painted: read inside its frame (the driver alone can look in).
FRAME_COLOURS = """
const css = (el) => getComputedStyle(el);
const texts = [...document.querySelectorAll('p, font, span, a')].filter((e) => e.textContent.trim());
return {scheme: css(document.documentElement).colorScheme,
        texts: texts.map((e) => ({text: e.textContent.trim(), color: css(e).color, background: css(e).backgroundColor}))};
"""

# What is painted behind the body frame: the frame's own background, else the nearest ancestor's.
BEHIND_FRAME = """
const frame = document.querySelector('iframe.body-frame');
for (let e = frame; e; e = e.parentElement) {
  const bg = getComputedStyle(e).backgroundColor;
  if (!/^rgba\\(.*, 0\\)$/.test(bg) && bg !== 'transparent') return bg;
}
return getComputedStyle(document.body).backgroundColor;
"""


def rgb(text):
    parts = [float(p) for p in text.replace("rgba(", "").replace("rgb(", "").rstrip(")").split(",")]
    return parts[:3]


def contrast(a, b):
    def luminance(c):
        def channel(v):
            v /= 255
            return v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4
        r, g, b_ = (channel(v) for v in rgb(c))
        return 0.2126 * r + 0.7152 * g + 0.0722 * b_
    hi, lo = sorted([luminance(a), luminance(b)], reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def frame_value(w, script):
    """Runs `script` inside the open message's body frame."""
    element = w.find("//iframe[contains(@class, 'body-frame')]")
    w.d.req("POST", f"/session/{w.d.sid}/frame", {"id": {ws.ELEMENT: element}})
    try:
        return w.d.req("POST", f"/session/{w.d.sid}/execute/sync", {"script": script, "args": []})
    finally:
        w.d.req("POST", f"/session/{w.d.sid}/frame/parent", {})


def open_row(w, text, body):
    w.click(f"//*[contains(@class, 'thread-row')][contains(., {ws.xpath_text(text)})]")
    return w.frame_text("iframe.body-frame", body)


def print_dialog(w, what):
    """Waits for the system print dialog, then closes it with Escape as a person would."""
    shown = ws.wait_for(lambda: w.windows_named("Print"), f"{what} opens the system print dialog", 60)
    check(bool(shown), f"{what} opens the system print dialog")
    if shown:
        w.press_in_window(shown[0], "Escape")
        ws.wait_for(lambda: not w.windows_named("Print"), f"Escape closes the print dialog after {what}", 60)


def main():
    peer = pm.peer_env("postfix")
    user = f"reading{os.getpid()}"
    address = f"{user}@quillmarch.test"
    ws.add_users(peer, user)
    ws.deliver(peer, user, raw("Dana <dana@example.com>", address, SUBJECT_FIELD, "Figures inside.", "report", 1))
    for n in (1, 2, 3):
        ws.deliver(peer, user, thread_message(n, address))
    mark_seen(peer, user, "plan1")
    coloured = ('<html><head></head><body><p style="color:#111111;background-color:#ffffff">'
                '<font color="#000000">Words the sender coloured</font></p>'
                '<p><a href="https://example.org/">A link</a></p></body></html>')
    ws.deliver(peer, user, raw("Eli <eli@example.com>", address, "Coloured words", coloured, "coloured", 2, kind="text/html"))
    ws.deliver(peer, user, raw("Fay <fay@example.com>", address, "Plain words", "Plain words, no colours.", "plain", 3))

    def steps(w, log):
        ws.set_up_account(w, peer, user, address)
        w.until("return document.querySelectorAll('.thread-row').length >= 4 || null;", "the inbox fills")

        # The whole subject, both encoded words.
        shown = w.row_shown(SUBJECT, True, "the list shows the whole decoded subject")
        check(shown is True, f"the row reads {SUBJECT}")
        rows = [r for r in w.rows() if "Dana" in r]
        check(bool(rows) and SUBJECT in rows[0], f"the subject is whole in its row ({rows})")

        # The conversation opens on its first unread message; the newer unread one stays a card.
        body = open_row(w, THREAD, "Plan part")
        check(body == "Plan part 2.", f"the first unread message is the one open ({body})")
        cards = w.value("return [...document.querySelectorAll('.message-collapsed')].map((c) => c.textContent);")
        check(isinstance(cards, list) and len(cards) == 2 and "Planner 3" in cards[1],
              f"the read message and the newer unread one are cards ({cards})")

        # Dark mode: the plain and the coloured message in the interface's colours.
        for _ in range(3):
            if w.value("return document.documentElement.dataset.scheme;") == "dark":
                break
            w.keys(("\ue00a", "t"))  # Alt+T cycles the mode
            w.until("return document.documentElement.dataset.scheme || null;", "the scheme is set")
        check(w.value("return document.documentElement.dataset.scheme;") == "dark", "Alt+T reaches dark mode")
        for subject, text in (("Plain words", "Plain words, no colours."), ("Coloured words", "Words the sender coloured")):
            open_row(w, subject, text)
            colours = ws.wait_for(lambda: (lambda v: v if isinstance(v, dict) and v.get("scheme") == "dark" else None)(
                frame_value(w, FRAME_COLOURS)), f"{subject} is shown on a dark page")
            behind = w.value(BEHIND_FRAME)
            if ARTEFACTS:
                os.makedirs(ARTEFACTS, exist_ok=True)
                w.screenshot(os.path.join(ARTEFACTS, f"reading-dark-{subject.split()[0].lower()}.png"))
            for t in (colours or {}).get("texts", []):
                ratio = contrast(t["color"], behind)
                check(ratio >= 4.5, f"“{t['text']}” reads {ratio:.1f}:1 on the dark card ({t['color']} on {behind})")
                check(t["background"].endswith(", 0)") or t["background"] == "transparent",
                      f"“{t['text']}” has no box of its own ({t['background']})")

        # Printing: Ctrl+P, the menu's Print… and Save as PDF…'s Print… open the system print dialog.
        # A notice already up (the mode just chosen) is not one about printing.
        open_row(w, THREAD, "Plan part")
        before = w.value("return document.querySelector('[role=status] .notice-message')?.textContent || null;")
        w.keys((CTRL, "p"))
        print_dialog(w, "Ctrl+P")
        w.more_action("Print…")
        print_dialog(w, "“…” › Print…")
        w.more_action("Save as PDF…")
        w.click("//*[@role='dialog']//button[normalize-space(.)='Print…']")
        print_dialog(w, "Save as PDF… › Print…")
        failed = w.value("return document.querySelector('[role=status] .notice-message')?.textContent || null;")
        check(failed is None or failed == before, f"no notice says printing failed ({failed})")

    ws.run_window("reading", peer, steps)
    ws.finish()


if __name__ == "__main__":
    main()
