#!/usr/bin/python3
"""Runs qm-dev's text and sign-in commands and checks what they print: the tool as a user
sees it, from outside."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_support  # noqa: E402
from check_support import check, finish  # noqa: E402


def run(args, data=b"", status=0):
    return check_support.run(args, data, status, errors="replace")


check("html2text", run(["text", "html2text"], b"<p>Hi &amp; <b>b</b>ye</p><p>x&#0;y</p><script>z</script>")[0],
      "Hi & bye\n\nx\ufffdy\n")
check("tidy", run(["text", "tidy"], b" a \t b \n\n\n\nc\n")[0], "a b\n\nc\n")
check("links", run(["text", "links"], b"See https://x.io/a. ok [image: logo]\n")[0], "See . ok\n")
check("snippet", run(["text", "snippet"], b"Hi,\n\nThis paragraph is long enough to preview.\n")[0],
      "This paragraph is long enough to preview.\n")
check("footer", run(["text", "footer"], b"a\nb\nc\nd\nACME\n123 Main St\nUnsubscribe\n")[0], "a\nb\nc\nd\n")
check("subject", run(["text", "subject", "RE: Fwd[2]: X"])[0], "x\n")

out, _ = run(["signin", "derive", "--subject", "Your code", "--date", "1700000000000"],
             b"Your code is 123456. It expires in 10 minutes.")
check("derive", json.loads(out), {
    "bodyText": "Your code is 123456. It expires in 10 minutes.",
    "snippet": "Your code is 123456. It expires in 10 minutes.",
    "signInCode": '{"code":"123456","expiresAt":1700000600000}',
    "magicLink": None,
})
out, _ = run(["signin", "derive", "--subject", "Sign-in link", "--date", "0", "--html"],
             b'<p>Hello</p><a href="https://x.example/l?a=1&amp;b=2">Sign in</a>')
check("derive html", (json.loads(out)["bodyText"], json.loads(out)["magicLink"]),
      ("Hello\n\nSign in", "https://x.example/l?a=1&b=2"))
_, err = run(["signin", "derive", "--subject", "s", "--date", "253402207200001"], b"x", status=1)
check("derive date", "253402207200001" in err, True)
run(["signin", "derive", "--subject", "s"], b"x", status=2)
run(["signin", "derive", "--subject", "Your sign-in link code", "--date", "0", "--html"],
    b'<a href="https://x.example/">sign in ' * 30000)

check("format", json.loads(run(["signin", "format", '{"code":"123456","expiresAt":1700000600000}'])[0]),
      {"code": "123456", "display": "123 456", "expiresAtMs": 1700000600000})
check("format 3+3", json.loads(run(["signin", "format", '{"code":"123-456","expiresAt":null}'])[0]),
      {"code": "123-456", "display": "123-456", "expiresAtMs": None})
_, err = run(["signin", "format", '{"code":"1","code":"2","expiresAt":null}'], status=1)
check("format duplicate", err.startswith("qm-dev: duplicate field `code`"), True)

finish("qm-dev text and signin: all checks passed")
