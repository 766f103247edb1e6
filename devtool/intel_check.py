#!/usr/bin/python3
"""Runs qm-dev's detection commands on mail built as real mail looks and checks what they
print: phishing verdicts with their reason items byte for byte, pre-send findings in the run's
order, own words, reply cues and rule conditions."""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_support  # noqa: E402
from check_support import check, finish  # noqa: E402

US = "\x1f"


def run(args, data=b"", status=0):
    return check_support.run(args, data, status, errors="replace")


def eml(from_line, subject, html, extra=""):
    return (f"From: {from_line}\r\nTo: Sam <sam@example.org>\r\nSubject: {subject}\r\n"
            f"Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <m@x>\r\n{extra}MIME-Version: 1.0\r\n"
            f"Content-Type: text/html; charset=utf-8\r\n\r\n{html}\r\n").encode()


tmp = tempfile.mkdtemp(prefix="qm-intel-check-")


def write(name, data):
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else json.dumps(data).encode())
    return path


def verdict(name, data, *options):
    out, _ = run(["intel", "phishing", write(name, data), *options])
    return json.loads(out)


bulk = "List-Unsubscribe: <https://news.example/u>\r\nPrecedence: bulk\r\n"
official = verdict("paypal.eml", eml("PayPal <service@paypal.com>", "Your receipt",
                                     '<p>Thanks</p><a href="https://www.paypal.com/myaccount">paypal.com</a>'))
check("official", official, {"isPhishing": False, "impersonating": None, "reasons": []})
check("official subdomain", verdict("apple.eml", eml("Apple <no_reply@email.apple.com>", "Receipt", "<p>x</p>", bulk)),
      {"isPhishing": False, "impersonating": None, "reasons": []})
check("google groups", verdict("groups.eml", eml("'Alice' via Dev <dev@googlegroups.com>", "[dev] Release", "<p>x</p>",
                                                  "List-Id: <dev.googlegroups.com>\r\n"))["reasons"], [])
check("groups.io", verdict("io.eml", eml("Alice via groups.io <main@dev.groups.io>", "[dev] x", "<p>x</p>",
                                         "List-Id: <main.dev.groups.io>\r\n"))["reasons"], [])
lookalike = verdict("paypa1.eml", eml("PayPal <service@paypa1.com>", "Action required",
                                      '<p>Verify your account within 24 hours.</p>'
                                      '<a href="https://paypa1.com/login">Sign in</a>'))
check("imitates", lookalike, {"isPhishing": True, "impersonating": "PayPal", "reasons": [
    {"item": f"~imitates{US}paypa1.com{US}PayPal", "kind": "imitates", "arguments": ["paypa1.com", "PayPal"]},
    {"item": "~pressure", "kind": "pressure", "arguments": []}]})
check("idn", verdict("idn.eml", eml("Bank <info@xn--bnk-sna.example>", "Hi", "<p>x</p>"))["reasons"][0]["item"],
      f"~idn{US}b\u00f6nk.example")  # the parser decodes the punycode label
known = verdict("known.eml", eml("Bob <bob@exarnple.com>", "Invoice", "<p>x</p>"), "--written-to", "example.com,other.org")
check("known", (known["isPhishing"], known["impersonating"], known["reasons"][0]["item"]),
      (True, "Example", f"~known{US}exarnple.com{US}example.com"))
spoof = eml("Microsoft Support <help@support-desk.example>", "Notice", "<p>x</p>")
check("name on non-bulk", verdict("spoof.eml", spoof)["reasons"][0]["item"],
      f"~name{US}Microsoft Support{US}support-desk.example")
check("name on bulk", verdict("spoof-bulk.eml", eml("Microsoft Support <help@support-desk.example>", "Notice", "<p>x</p>",
                                                    bulk))["reasons"], [])
tracking = verdict("news.eml", eml("Example News <news@example.com>", "Weekly",
                                   '<a href="https://click.tracker.example/t?u=1&amp;i=2">www.example.com</a>', bulk))
check("tracking link", tracking["reasons"][0]["item"], f"~link{US}example.com{US}click.tracker.example")
backslash = verdict("bs.eml", eml("PayPal <service@paypal.com>", "x",
                                  '<a href="https://evil.example\\@paypal.com/">paypal.com</a>'))
check("backslash", backslash["reasons"][0]["item"], f"~link{US}paypal.com{US}evil.example")
check("auth", verdict("auth.eml", eml("Shop <a@shop.example>", "x", "<p>x</p>"), "--auth", "spf")["reasons"],
      [{"item": "~auth", "kind": "auth", "arguments": []}])
run(["intel", "phishing"], status=2)
run(["intel", "phishing", os.path.join(tmp, "missing.eml")], status=1)

checks_input = {
    "subject": "", "ownWords": "Please see attached. Card 4111 1111 1111 1111. Hi [Name].", "isReply": True,
    "to": [{"name": "Ann", "address": "Ann@Client.example"}, {"name": "", "address": "new@stranger.example"}],
    "answeredPeople": [{"name": "Ann", "address": "ann@client.example"}], "ownAddresses": ["me@home.example"],
    "writtenTo": {"ann@client.example": 3, "old@stranger.example": 2}, "replyAllLimit": 1, "attachmentCount": 0,
    "recentReplies": [{"ownWords": "Please see attached. Card 4111 1111 1111 1111. Hi [Name].", "inOutbox": True}],
}
out, _ = run(["intel", "checks", write("checks.json", checks_input)])
findings = json.loads(out)
check("checks order", [(f["check"], f["title"]) for f in findings], [
    ("recipients", "First message to new@stranger.example"),
    ("replyAll", "Replying to 2 people"),
    ("replyAll", "Adds people from outside the conversation"),
    ("attachment", "Nothing is attached"),
    ("sensitive", "A card number"),
    ("unfinished", "No subject"),
    ("unfinished", "Something left to fill in"),
    ("duplicate", "This reply is already in the Outbox")])
check("checks details", [f["detail"] for f in findings][2:5], [
    "new@stranger.example wasn't on the message you're answering.",
    "The message says \u201cattached\u201d, but there's no attachment.",
    "\u2022\u2022\u2022\u2022 1111 is in the message. Anyone it's forwarded to can read it."])
check("card never whole", "4111 1111" in out, False)
check("recipients", findings[0]["recipients"], ["new@stranger.example"])
checks_input["checksOff"] = ["sensitive", "replyAll"]
checks_input["quiet"] = {"new@stranger.example": ["recipients"]}
out, _ = run(["intel", "checks", write("checks2.json", checks_input)])
check("checks off and quiet", [f["check"] for f in json.loads(out)], ["attachment", "unfinished", "unfinished", "duplicate"])
run(["intel", "checks", write("bad.json", b"{")], status=1)

reply = b"Tuesday works.\r\n\r\nOn Mon, 14 Dec 2026 at 10:02, Alice <alice@example.com> wrote:\r\n> Lunch?\r\n"
check("own text", run(["intel", "own-text"], reply)[0], "Tuesday works.\n")
check("own text html", run(["intel", "own-text", "--html"],
                           b'<p>See you.</p><div class="quillmarch-signature">Bob</div><blockquote>q</blockquote>')[0],
      "See you.\n")

cue = {"subject": "Plans", "ownText": "Thanks!", "recipients": [{"name": "", "address": "ann@x.example"}],
       "ownAddresses": ["me@x.example"], "threadHasBulk": False}
check("cue ack", run(["intel", "reply-cues", write("cue.json", cue)])[0], "acknowledgement\n")
cue["ownText"] = "Could you send the file?"
check("cue question", run(["intel", "reply-cues", write("cue2.json", cue)])[0], "mayExpectReply\n")
cue["recipients"] = [{"name": "", "address": "no-reply+x@shop.example"}]
check("cue machine", run(["intel", "reply-cues", write("cue3.json", cue)])[0], "machineRecipients\n")

check("rule", json.loads(run(["intel", "rule-condition", "Mailing List", "Ends With", "  lists.example "])[0]),
      {"field": "listID", "match": "endsWith", "value": "lists.example"})
check("rule none", json.loads(run(["intel", "rule-condition", "body", "is", "x"])[0]), None)
run(["intel", "rule-condition", "from"], status=2)

finish()
