#!/usr/bin/python3
"""Runs qm-dev's commands for the core readers and checks what they print: the tool as a
user sees it, from outside."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_support  # noqa: E402
from check_support import check, finish  # noqa: E402


def run(args, data=b"", status=0):
    return check_support.run(args, data, status, errors="replace")[0]


link = json.loads(run(["mailto", "mailto:ann@example.com%0D%0ABcc:x@y.z,bob@example.org?subject=Hi%0Athere"
                                 "&in-reply-to=%3Cid@x%3E&body=a%0Ab"]))
check("mailto to", link["to"], [{"name": "bob@example.org", "address": "bob@example.org"}])
check("mailto subject", link["subject"], "Hi there")
check("mailto body", link["body"], "a\nb")
check("mailto in-reply-to", link["inReplyTo"], "<id@x>")
run(["mailto", "https://example.com"], status=1)

check("addresses", json.loads(run(["addresses", 'a@b.cd, "Name, X" <c@d.ef>'])),
      [{"name": "a@b.cd", "address": "a@b.cd"}, {"name": "Name, X", "address": "c@d.ef"}])
check("bad address", json.loads(run(["addresses", "a@b.cd; nobody"], status=1)),
      {"error": "That isn't an address: nobody"})

check("md2html", run(["md2html"], b"# T\n\n- [x](https://a.b/_c_) *d*\n"),
      '<h1>T</h1><ul><li><a href="https://a.b/_c_">x</a> <em>d</em></li></ul>\n')
check("md2text", run(["md2text"], b"3. **a**\n4. b\n\n> [x](http://y)"), "1. **a**\n2. b\n\nx\n")
run(["md2html"], bytes(range(256)) * 64)

query = json.loads(run(["search-parse", 'from:Ann -spam in:Spam after:2024/2/29 "big news" - &']))
check("search terms", query["terms"], ["big news", "-", "&"])
check("search folders", query["folders"], ["junk"])
check("search after", query["after"]["utc"], "2024-02-29T00:00:00Z")
check("search match", query["match"], '"big news"* AND senderText : "Ann"*')
check("search excluded", query["excludedMatch"], '"spam"*')

check("explain", run(["explain-error", "--host", "smtp.gmail.com", "--port", "465", "--provider", "gmail", "--smtp",
                      "Connection", "refused"]),
      "Nothing is answering at smtp.gmail.com:465. Check the port. Gmail also accepts port 587 with STARTTLS.\n")
check("explain lookup", run(["explain-error", "--host", "imap.exmaple.com", "Host not found (authoritative)"]),
      "Couldn't find imap.exmaple.com. Check the server name.\n")
run(["explain-error", "--provider", "hotmail", "x"], status=2)

presets = json.loads(run(["presets"]))
check("presets order", [p["provider"] for p in presets],
      ["gmail", "icloud", "outlook", "yahoo", "aol", "fastmail", "zoho", "gmx", "proton", "custom"])
check("preset keys", list(presets[0]), ["name", "summary", "provider", "imap", "smtp", "domains", "passwordLabel",
                                        "passwordHelp", "passwordHelpUrl", "helpTitle", "steps", "asksUsername"])

finish("qm-dev parsers: all checks passed")
