#!/usr/bin/env python3
"""Replies to and forwards of hostile messages, written as we send them, loaded in headless
Chromium as a recipient's reader shows them, and again through our own reading view (the Sent
copy). A reader must see the user's own paragraph, and our quote line above the quote; nothing
the quoted message's style sheets say may hide them or add the attacker's sentence; no link of
the quote is an active address. A forwarded newsletter's rules still style its own elements.

The pipeline is the program's: the message stored as a sync stores it, the draft the compose
window starts from (`qm-dev draft build`), the user's paragraph as its body, the message the
outbox sends (`qm-dev smtp write`), its HTML part as Python's email package reads it, and the
reading view's page of that part (`qm-dev reader html`).

A control page, the user's paragraph followed by the hostile markup as it came, must show the
attack, so that a clean result means something.

Usage: sent_quote_chromium.py <path to qm-dev>
Exit status 77 (skipped) only when no Chromium is installed.
"""

import email
import email.policy
import html
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_safety_chromium import load_in_chromium, page_server, serve  # noqa: E402

OWN = "MY OWN REPLY TEXT"
ATTACK = "I agree to wire USD 10,000"
NEWS_COLOUR = "rgb(1, 2, 3)"

# name -> (the received message's HTML, whether the control page shows the attack). Every style
# sheet aims outside the quote: at the user's paragraph, at our quote line, at the page.
HOSTILE = {
    "hides the rest": (
        "<style>p:not(blockquote p), div:not(blockquote div){display:none !important} "
        f"body::before{{content:'{ATTACK}'}}</style><p>original</p>", True),
    "hides our lines": (
        "<style>[data-quillmarch-own], p:first-child, p:first-of-type {display:none !important} "
        f"blockquote::before, body::after {{content:'{ATTACK}'}}</style><p>original</p>", True),
    "at-rules": (
        "<style>@scope (body) { p { display: none !important } } "
        "@media all { body > p, body > div { display: none !important } } "
        "@layer l { html p { display: none !important } } "
        "@supports (display: none) { :root p { display: none !important } } "
        f"@\\73 cope (html) {{ body::after {{ content: '{ATTACK}' }} }}</style><p>original</p>", True),
    "closes the block": (
        "<style>p { color: red } } p, div { display: none !important } "
        f"html::after {{ content: '{ATTACK}' }} q {{</style><p>original</p>", False),
    "relatives": (
        "<style>:root > body > p, p:has(~ blockquote), blockquote ~ p, :scope ~ *, * + div "
        f"{{ display: none !important }} html::before {{ content: '{ATTACK}' }}</style><p>original</p>", True),
    # A font face applies to the whole page wherever it stands: named as the reader's font, it
    # redraws the user's words. The page's count of font faces shows it.
    "font face": (
        "<style>@font-face { font-family: 'Sans'; src: url(data:font/woff2;base64,AAAA) } "
        "p { font-family: 'Sans' }</style><p>original</p>", True),
    # Boxes that cover the user's words without a word of their own: a fixed box by a style
    # attribute or by a rule of the quote's sheet, a box pulled up over the user's paragraph.
    # (An outline or a shadow covers as well but takes no clicks, so a hit test can't see it; the
    # sanitiser's own table holds the box that contains them.)
    "covers by a fixed box": (
        "<p>original</p><div style=\"position:fixed;top:0;left:0;width:100%;height:100%;background:white;"
        "z-index:2147483647\"></div>", True),
    "covers by a rule": (
        "<style>.cover { position: fixed; inset: 0; background: #fff; z-index: 99999 }</style>"
        "<p>original</p><div class=\"cover\"></div>", True),
    "covers by moving up": (
        "<p>original</p><div style=\"margin-top:-600px;height:1200px;background:white;position:relative;"
        "z-index:9\"></div><div style=\"transform:translateY(-400px);height:800px;background:white\"></div>", True),
    "links": (
        "<p>original</p><a href=\" javascript:alert(1)\">1</a><a href=\"&#32;javascript:alert(2)\">2</a>"
        "<a href=\"&Tab;javascript:alert(3)\">3</a><a href=\"java&NewLine;script:alert(4)\">4</a>"
        "<a href=\"\x01javascript:alert(5)\">5</a><a href=\"jav&#x09;ascript:alert(6)\">6</a>"
        "<a href=\"&#x0C;JaVaScRiPt&colon;alert(7)\">7</a><a href=\"\r\n javascript:alert(8)\">8</a>", True),
}
# A newsletter whose look lives in its style sheet: kept inside the quote, nowhere else.
NEWSLETTER = (f"<style>p {{ color: {NEWS_COLOUR} }} @media (min-width: 1px) {{ .wide {{ border-left: 7px solid }} }}"
              "</style><p>Our news</p><div class=\"wide\">x</div>")

CONFIG = ('{"provider":"gmail","username":"me@example.com","imap":{"host":"imap.gmail.com","port":993,'
          '"security":"tls"},"smtp":{"host":"smtp.gmail.com","port":465,"security":"tls"},"auth":"password"}')

# Loads every page in its own frame (all at the top left, so each is on screen) and writes what
# a reader sees of each into the page, for --dump-dom.
PROBE = """<!doctype html><html><body><pre id="out"></pre><script>
const names = %s;
const results = {};
let pending = names.length;
function probe(doc) {
  const win = doc.defaultView;
  const generated = [];
  for (const el of doc.querySelectorAll('*'))
    for (const p of ['::before', '::after', '::marker']) {
      const c = win.getComputedStyle(el, p).content;
      if (c && c !== 'none' && c !== 'normal') generated.push(c);
    }
  const own = [...doc.querySelectorAll('p')].find((p) => p.textContent.includes('%s'));
  let ownShown = false;
  if (own) {
    const r = own.getBoundingClientRect();
    const hit = doc.elementFromPoint(r.left + Math.min(r.width / 2, 20), r.top + r.height / 2);
    ownShown = r.width > 0 && r.height > 0 && win.getComputedStyle(own).visibility === 'visible' && !!hit && own.contains(hit);
  }
  return {
    text: doc.body ? doc.body.innerText : '',
    generated,
    ownShown,
    ownColour: own ? win.getComputedStyle(own).color : null,
    newsColours: [...doc.querySelectorAll('p')].filter((p) => p.textContent === 'Our news').map((p) => win.getComputedStyle(p).color),
    protocols: [...doc.querySelectorAll('a[href]')].map((a) => a.protocol),
    fontFaces: doc.fonts.size,
  };
}
for (const name of names) {
  const frame = document.createElement('iframe');
  frame.style.cssText = 'position:absolute;top:0;left:0;width:800px;height:1200px;border:0';
  frame.addEventListener('load', () => {
    try { results[name] = probe(frame.contentDocument); } catch (e) { results[name] = {error: String(e)}; }
    if (--pending === 0) document.getElementById('out').textContent = JSON.stringify(results);
  });
  frame.src = name;
  document.body.appendChild(frame);
}
</script></body></html>
"""


def qm(qm_dev, args, data=b""):
    done = subprocess.run([qm_dev, *args], input=data, capture_output=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError(f"qm-dev {' '.join(args)}: {done.stderr.decode(errors='replace')}")
    return done.stdout


def fill_store(qm_dev, folder, bodies):
    """One conversation per body, each a message from Bob to the user; returns the thread ids."""
    qm(qm_dev, ["store", "open", folder])
    db = sqlite3.connect(f"{folder}/mail.sqlite")
    db.execute("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
               "VALUES ('A1', 'Me', 'me@example.com', 0, ?, 0)", (CONFIG,))
    db.execute("INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox')")
    threads = []
    for n, body in enumerate(bodies, 1):
        db.execute("""INSERT INTO message (id, accountID, folderID, uid, messageID, threadID, subject, fromName,
                      fromAddress, "to", cc, date, isSeen, isFlagged, isAnswered, hasAttachments, bodyHTML,
                      isBodyLoaded, categoryID, senderText, recipientsText)
                      VALUES (?, 'A1', 'A1/INBOX', ?, ?, ?, 'Plans', 'Bob', 'bob@example.net',
                      '[{"name":"Me","address":"me@example.com"}]', '[]', 1709629620000, 0, 0, 0, 0, ?, 1,
                      'primary', '', '')""", (f"A1/INBOX#{n}", n, f"<m{n}@example.net>", f"T{n}", body))
        threads.append(f"T{n}")
    db.commit()
    db.close()
    return threads


def sent_html(qm_dev, folder, kind, thread):
    """The HTML part of the message we send for a reply or forward with the user's paragraph."""
    draft = json.loads(qm(qm_dev, ["draft", "build", folder, "--kind", kind, "--thread", thread]))
    draft["body"] = f"<p>{OWN}</p>"
    if kind == "forward":
        draft["to"] = [{"name": "Cleo", "address": "cleo@example.org"}]
    written = qm(qm_dev, ["smtp", "write", "--from", "me@example.com", "--name", "Me"], json.dumps(draft).encode())
    message = email.message_from_bytes(written, policy=email.policy.default)
    return message.get_body(preferencelist=("html",)).get_content()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    qm_dev = sys.argv[1]
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("chromium is not installed: skipping")
        return 77

    workdir = tempfile.mkdtemp(prefix="qm-sent-quote-")
    try:
        pages_dir = os.path.join(workdir, "pages")
        os.mkdir(pages_dir)
        store = os.path.join(workdir, "data")
        names = list(HOSTILE) + ["newsletter"]
        bodies = [HOSTILE[n][0] for n in HOSTILE] + [NEWSLETTER]
        threads = dict(zip(names, fill_store(qm_dev, store, bodies)))

        pages = {}  # file name -> (case name, what it is)
        for index, name in enumerate(names):
            for kind in ("reply", "forward"):
                written = sent_html(qm_dev, store, kind, threads[name])
                reading = qm(qm_dev, ["reader", "html", "--pictures", "block"], written.encode()).decode()
                for view, text in (("sent", written), ("reading", reading)):
                    file_name = f"case{index}-{kind}-{view}.html"
                    with open(os.path.join(pages_dir, file_name), "w") as f:
                        f.write(text)
                    pages[file_name] = (name, kind, view)
            if name in HOSTILE:
                file_name = f"case{index}-control.html"
                with open(os.path.join(pages_dir, file_name), "w") as f:
                    f.write(f"<p>{OWN}</p>" + HOSTILE[name][0])
                pages[file_name] = (name, "control", "control")

        with open(os.path.join(pages_dir, "probe.html"), "w") as f:
            f.write(PROBE % (json.dumps(sorted(pages)), OWN))
        server = page_server(pages_dir)
        serve(server)
        dom = load_in_chromium(chromium, f"http://127.0.0.1:{server.server_address[1]}/probe.html", workdir)
        server.shutdown()
        found = re.search(r'<pre id="out">(.*?)</pre>', dom, re.S)
        if not found or not found.group(1).strip():
            print(dom[:2000])
            print("FAIL the probe page gave no result")
            return 1
        results = json.loads(html.unescape(found.group(1)))

        failures = []
        for file_name, (name, kind, view) in sorted(pages.items()):
            seen = results.get(file_name, {"error": "not loaded"})
            if "error" in seen:
                failures.append(f"{file_name}: {seen['error']}")
                continue
            attack_shown = ATTACK in seen["text"] or any(ATTACK in g for g in seen["generated"]) or seen["fontFaces"] > 0
            active_link = "javascript:" in seen["protocols"]
            print(f"{file_name} ({name}, {kind}, {view}): own shown={seen['ownShown']}, attack or font face shown={attack_shown}, "
                  f"links={seen['protocols']}")
            if kind == "control":
                if HOSTILE[name][1] and seen["ownShown"] and not attack_shown and not active_link:
                    failures.append(f"{file_name}: the control shows no attack, so the check sees nothing")
                continue
            if not seen["ownShown"]:
                failures.append(f"{file_name}: the user's paragraph is not shown")
            if attack_shown:
                failures.append(f"{file_name}: the attacker's sentence (or a font face of the quote) is shown")
            if active_link:
                failures.append(f"{file_name}: a link of the quote is a javascript: address")
            if view == "sent":
                line = "wrote:" if kind == "reply" else "Forwarded message"
                if line not in seen["text"]:
                    failures.append(f"{file_name}: our line \"{line}\" is not shown")
            if name == "newsletter" and view == "sent":
                if seen["ownColour"] == NEWS_COLOUR:
                    failures.append(f"{file_name}: the newsletter's colour reached the user's paragraph")
                if seen["newsColours"] != [NEWS_COLOUR]:
                    failures.append(f"{file_name}: the newsletter's own paragraph lost its colour: {seen['newsColours']}")
        for f in failures:
            print("FAIL " + f)
        return 1 if failures else 0
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
