#!/usr/bin/python3
"""Peak memory and time of the reading view (qm-dev reader html) on crafted markup that makes
the HTML tree builder build many elements from few bytes, beside an ordinary newsletter of the
same size. Each input runs in its own process; the figure is that process's peak RSS.

usage: bench/reader_memory.py [path/to/qm-dev]   (default: build-release/bin/qm-dev)
"""
import os
import subprocess
import sys
import tempfile
import time

qm_dev = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build-release", "bin",
                                                             "qm-dev")


def newsletter(size):
    head = ('<!DOCTYPE html><html><head><title>Weekly</title><style>.btn{background:#0a66c2;color:#fff}</style>'
            '</head><body bgcolor="#f2f2f2"><table width="100%"><tr><td align="center">'
            '<table class="wrap" width="600" cellpadding="0" cellspacing="0" style="background:#ffffff">')
    parts = [head]
    total = len(head)
    n = 0
    while total < size:
        story = ('<tr><td style="padding:16px 24px;font-family:Arial,sans-serif;font-size:15px;color:#333">'
                 f'<img src="https://cdn.example.com/story{n}.jpg" width="552" height="200" alt="Story" '
                 f'style="display:block;border:0"><h2 style="margin:12px 0">Story number {n} &amp; more</h2>'
                 '<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut '
                 f'labore et dolore magna aliqua. Visit www.example.org/page{n} or write to news@example.com.</p>'
                 '<table><tr><td class="btn" style="padding:8px 16px">'
                 f'<a href="https://news.example.com/s/{n}?utm_source=news&amp;id={n}" '
                 'style="color:#ffffff;text-decoration:none">Read more</a></td></tr></table></td></tr>')
        parts.append(story)
        total += len(story)
        n += 1
    parts.append('</table></td></tr></table></body></html>')
    return "".join(parts)[:size].encode()


def repeated(unit, size):
    return (unit * (size // len(unit) + 1))[:size].encode()


inputs = [
    ("newsletter", newsletter),
    ("<b><p>x", lambda size: repeated("<b><p>x", size)),
    ("<b><i><u><s><p>x", lambda size: repeated("<b><i><u><s><p>x", size)),
    ("<a>x", lambda size: repeated("<a>x", size)),
    ("<p>", lambda size: repeated("<p>", size)),
    ("</br></p>", lambda size: repeated("</br></p>", size)),
    ("<frameset>", lambda size: repeated("<frameset>", size)),
]

print(f"{'input':<20} {'size':>6} {'peak RSS':>10} {'time':>8}")
for size in (1 << 20, 4 << 20):
    for name, make in inputs:
        with tempfile.TemporaryFile() as f:
            f.write(make(size))
            f.seek(0)
            start = time.monotonic()
            proc = subprocess.Popen([qm_dev, "reader", "html"], stdin=f, stdout=subprocess.DEVNULL)
            _, status, usage = os.wait4(proc.pid, 0)
            elapsed = time.monotonic() - start
        if status != 0:
            print(f"{name}: qm-dev failed with status {status}")
            sys.exit(1)
        print(f"{name:<20} {size >> 20:>4}Mi {usage.ru_maxrss / 1024:>8.0f}MB {elapsed:>7.2f}s")
