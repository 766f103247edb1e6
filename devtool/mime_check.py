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

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("qm-dev mime: all checks passed")
