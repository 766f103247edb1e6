"""qm-dev reader html and reader text, run as a user would. usage: reader_check.py PATH/TO/qm-dev"""
import subprocess
import sys

BODY = ('<html><body bgcolor="#ffffff"><p onclick="x()">Hi <img src="https://pics.example.com/a.png" width="20">'
        '<a href="https://example.com/?utm_source=x&amp;id=1">link</a></p>'
        '<div class="gmail_quote">On Mon Ann wrote:<blockquote>old</blockquote></div></body></html>')


def run(*args, stdin=BODY):
    return subprocess.run([sys.argv[1], "reader", *args], input=stdin.encode(), capture_output=True, timeout=60)


def check(condition, what):
    if not condition:
        print("FAILED:", what, file=sys.stderr)
        sys.exit(1)


blocked = run("html")
check(blocked.returncode == 0, f"html exits 0: {blocked.stderr!r}")
page = blocked.stdout.decode()
check(page.startswith("<!doctype html><html><head><meta charset=\"utf-8\">\n"), page[:80])
check("img-src data:;" in page, "pictures blocked by default")
check("src=\"data:image/svg+xml," in page and "pics.example.com" not in page, "placeholder for the remote picture")
check("onclick" not in page, "event handler removed")
check('href="https://example.com/?id=1" target="_blank"' in page, "tracking parameter removed")
check('class="quillmarch-folded gmail_quote"' in page, "quote folded")
check(page.endswith("</body></html>"), page[-40:])

allowed = run("html", "--pictures", "allow").stdout.decode()
check("img-src data: qm-img:;" in allowed, "picture proxy allowed by the policy")
check('src="qm-img://localhost/?u=https%3A%2F%2Fpics.example.com%2Fa.png"' in allowed, "picture through the proxy")

bad = run("html", "--pictures", "sometimes")
check(bad.returncode == 2 and b"--pictures" in bad.stderr, f"bad option refused: {bad.stderr!r}")

text = run("text", stdin="Hi <there>, see www.example.org\r\n\r\nOn Mon, Ann wrote:\r\n> old\r\n")
check(text.returncode == 0, "text exits 0")
plain = text.stdout.decode()
check("<body class=\"plain\">" in plain and "Hi &lt;there&gt;" in plain, "text escaped in a plain page")
check('href="https://www.example.org"' in plain, "address linked")
check('<p class="quillmarch-folded" style="white-space: pre-wrap">On Mon, Ann wrote:<br>&gt; old</p>' in plain,
      "quoted tail folded")

empty = run("html", stdin="")
check(empty.returncode == 0 and b'<body class="plain"></body></html>' in empty.stdout, "empty body")

# Markup that makes the tree builder build an element from a few bytes, and nesting it can
# build without end: each goes through within its bounds.
for unit in ("<b><p>x", "<b><i><u><s><p>x", "<a>x", "<p>", "</br></p>", "<frameset>", "<svg><g/>", "<div>"):
    crafted = run("html", stdin=unit * (256 * 1024 // len(unit)))
    check(crafted.returncode == 0 and crafted.stdout.endswith(b"</body></html>"), f"crafted {unit}: {crafted.stderr!r}")
