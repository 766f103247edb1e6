#!/usr/bin/python3
"""Runs qm-dev's mime commands on small inputs and checks their JSON: the tool as a user
sees it, from outside."""
import json
import subprocess
import sys

qm_dev = sys.argv[1]
source = sys.argv[2]


def run(args, data):
    out = subprocess.run([qm_dev, "mime", *args], input=data, capture_output=True, check=True, timeout=60)
    return json.loads(out.stdout)


failures = []


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


header = run(["header"], b"From: \"Bob\" <BOB@Example.com>\r\nSubject: =?UTF-8?B?w6nDqQ==?=\r\n"
                         b"Authentication-Results: mx.example; dkim=fail header.d=evil.example\r\n\r\n")
check("header from", header["from"], {"name": "Bob", "address": "bob@example.com"})
check("header subject", header["subject"], "éé")
check("header signer", header["authentication"]["signedBy"], None)
check("header checked by", header["checkedBy"], "mx.example")

with open(f"{source}/mime/testdata/encoded-names.eml", "rb") as f:
    parsed = run(["parse"], f.read())
check("parse text", parsed["text"], "See the files.")
check("parse names", [a["filename"] for a in parsed["attachments"]],
      ["naïve résumé.pdf", "été report.pdf", "写真.txt", "abcdefghi.png", "part_6.dat"])
check("parse garbage", run(["parse"], bytes(range(256)))["parsed"], False)

check("safety blocked", run(["safety", "Invoice.pdf.exe", ""], b"")["verdict"], "Blocked")
check("safety signature", run(["safety", "photo.jpg", "image/jpeg"], b"\x7fELF....")["verdict"], "Blocked")
check("safety safe", run(["safety", "a.pdf", "application/pdf"], b"%PDF-1.4")["verdict"], "Safe")

# A field of nested groups once overflowed the parser's stack; a long list of bare names took
# minutes. Both are cut at their bounds and the rest of the message is read.
for name, field in [("groups", b"g:" * 50000), ("folded groups", b"g:\r\n " * 30000), ("bare names", b"a, " * 100000)]:
    raw = b"From: f@x.example\r\nTo: " + field + b"\r\nSubject: after\r\n\r\nbody\r\n"
    header = run(["header"], raw)
    check(f"{name}: subject after the field", header["subject"], "after")
    check(f"{name}: at most the bound", len(header["to"]) <= 1000, True)
    check(f"{name}: whole message", run(["parse"], raw)["text"], "body\r\n")
nested = (b"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nhello\r\n--b\r\n"
          b"Content-Type: message/rfc822\r\n\r\nCc: " + b"g:" * 50000 + b"\r\n\r\ninner\r\n--b--\r\n")
check("groups in a nested message", run(["parse"], nested)["text"], "hello")

# Content other readers keep: the text after an empty nested alternative, a part whose base64
# line follows its header directly, a type without subtype and a raw Latin-1 file name.
empty_alternative = (b"Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n"
                     b"Content-Type: multipart/alternative; boundary=a\r\n\r\n--m\r\n"
                     b"Content-Type: text/plain\r\n\r\nreal body\r\n--m--\r\n")
parsed = run(["parse"], empty_alternative)
check("empty alternative: text", parsed["text"], "real body")
check("empty alternative: no attachment", parsed["attachments"], [])
long_line = (b"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nhello\r\n--b\r\n"
             b"Content-Type: application/pdf; name=a.pdf\r\nContent-Transfer-Encoding: base64\r\n" + b"QUJD" * 1200 +
             b"\r\n--b\r\nContent-Type: application-x-gzip; name=\"document.xml.gz\"\r\n\r\nx\r\n--b\r\n"
             b"Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"r\xe9sum\xe9.pdf\"\r\n\r\n"
             b"%PDF\r\n--b--\r\n")
parsed = run(["parse"], long_line)
check("long base64 line: names", [a["filename"] for a in parsed["attachments"]], ["a.pdf", "document.xml.gz", "résumé.pdf"])
check("long base64 line: size", parsed["attachments"][0]["size"], 3600)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("qm-dev mime: all checks passed")
