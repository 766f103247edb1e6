#!/usr/bin/env python3
"""Printing end to end: a three-message conversation stored from a Maildir, its "thread.print"
answer from qm-dev laid out as the interface lays out its print page (the header, one block per
message with the message's content in a box of its own, the answer's stylesheet and content
policy), printed to PDF by WebKitGTK under Xvfb; the PDF must have one page per message (every
message after the first starts a page), and the broken style element of the second message must
not reach the page. A long message printed alone runs over several pages: its box clips what it
paints to itself, not to the first page.
usage: print_check.py QM-DEV QM-PRINT-PDF XVFB"""
import html
import json
import os
import re
import subprocess
import sys
import tempfile
import time

qm_dev, print_pdf, xvfb = sys.argv[1:4]
failures = []


def check(name, ok):
    if not ok:
        failures.append(name)


def message(n, body, references=""):
    refs = f"In-Reply-To: <t{n - 1}@example.test>\r\nReferences: {references}\r\n" if references else ""
    return (f"From: Dana <dana@example.test>\r\nTo: Sam <sam@bench.example>\r\nSubject: Quarterly plan\r\n"
            f"Date: Mon, 0{n} Feb 2021 10:00:00 +0000\r\nMessage-ID: <t{n}@example.test>\r\n{refs}"
            f"Content-Type: text/html; charset=utf-8\r\n\r\n{body}\r\n")


with tempfile.TemporaryDirectory() as tmp:
    mail = os.path.join(tmp, "Maildir")
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(mail, sub))
    bodies = ["<p>First message</p><style>p { color: #123456 }</style>",
              "<p>Second message</p><style>p { color: red }}</style>",
              "<p>Third message</p>"]
    refs = ""
    for n, body in enumerate(bodies, 1):
        with open(os.path.join(mail, "cur", f"100{n}.a.host:2,S"), "w", newline="") as f:
            f.write(message(n, body, refs))
        refs = (refs + f" <t{n}@example.test>").strip()
    data = os.path.join(tmp, "data")
    subprocess.run([qm_dev, "store", "load", data, mail], check=True, capture_output=True)
    threads = subprocess.run([qm_dev, "call", "threads.list", '{"mailbox":{"kind":"inbox"}}', "--data", data],
                             check=True, capture_output=True).stdout
    thread_id = json.loads(threads)[0]["id"]
    out = subprocess.run([qm_dev, "call", "thread.print", json.dumps({"threadId": thread_id}), "--data", data],
                         check=True, capture_output=True).stdout
    view = json.loads(out)
    check("three messages", len(view["messages"]) == 3)
    check("the broken style element is dropped", "color: red" not in view["messages"][1]["content"])
    def print_page(view):
        blocks = "".join(
            f'<section class="quillmarch-print-message {"designed" if m["designed"] else "plain"}">'
            f'<header class="quillmarch-print">{"" if i else subject_line(view)}</header>'
            f'<div class="quillmarch-print-body"><div class="quillmarch-print-content">{m["content"]}</div></div>'
            f'</section>' for i, m in enumerate(view["messages"]))
        return (f'<!DOCTYPE html><html><head><meta charset="utf-8">'
                f'<meta http-equiv="Content-Security-Policy" content="{html.escape(view["csp"])}">'
                f'<style>{view["stylesheet"]}</style><style>.quillmarch-print-body {{ contain: paint; }}</style></head>'
                f'<body>{blocks}</body></html>')

    def subject_line(view):
        return f'<div class="quillmarch-print-subject">{html.escape(view["subject"])}</div>'

    with open(os.path.join(tmp, "page.html"), "w") as f:
        f.write(print_page(view))
    # A long message alone: some 250 lines.
    long_view = dict(view, messages=[dict(view["messages"][2], content="".join(
        f"<p>Line {n} of a long message</p>" for n in range(250)))])
    with open(os.path.join(tmp, "long.html"), "w") as f:
        f.write(print_page(long_view))

    display = ":%d" % (90 + os.getpid() % 50)
    server = subprocess.Popen([xvfb, display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if os.path.exists(f"/tmp/.X11-unix/X{display[1:]}"):
                break
            time.sleep(0.1)
        env = dict(os.environ, DISPLAY=display, GTK_PRINT_PREVIEW_COMMAND="true")

        def printed_pages(name):
            pdf = os.path.join(tmp, name + ".pdf")
            printed = subprocess.run([print_pdf, os.path.join(tmp, name + ".html"), pdf], env=env,
                                     capture_output=True, timeout=120)
            check(f"{name} printed ({printed.stderr.decode(errors='replace')[-500:]})", printed.returncode == 0)
            raw = open(pdf, "rb").read() if os.path.exists(pdf) else b""
            return len(re.findall(rb"/Type\s*/Page[^s]", raw))

        pages = printed_pages("page")
        check(f"one page per message (got {pages})", pages == 3)
        pages = printed_pages("long")
        check(f"the long message runs over several pages (got {pages})", pages >= 4)
    finally:
        server.terminate()
        server.wait()

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
