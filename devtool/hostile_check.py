#!/usr/bin/python3
"""Hostile mail through the tool as a user would run it: qm-dev mime parse and header, store
load, reader html and ics read. Each input once crashed the tool, changed a body, forged a
verified sender or read a time an hour off; the zone times are checked against
python3-icalendar's reading of the same calendar text.
usage: hostile_check.py PATH/TO/qm-dev"""
import datetime
import json
import os
import sqlite3
import sys
import tempfile

import icalendar

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, run  # noqa: E402


def mime(command, data):
    out, _ = run(["mime", command], data)
    return json.loads(out)


# 1. A nested message whose type hides behind a long comment, its To field a run of groups.
NESTED = (b"From: a@x.example\r\nSubject: outer\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
          b"Content-Type: text/plain\r\n\r\nhello\r\n--b\r\nContent-Type:(" + b"c" * 300 + b")message/rfc822\r\n\r\n"
          b"To: " + b"g:" * 42000 + b"\r\nSubject: inner\r\n\r\ninner body\r\n--b--\r\n")
parsed = mime("parse", NESTED)
check("nested: the text", parsed["text"], "hello")
check("nested: the forwarded message", [a["mimeType"] for a in parsed["attachments"]], ["message/rfc822"])
names = NESTED.replace(b"g:" * 42000, b"a, " * 40000)
check("nested bare names: the text", mime("parse", names)["text"], "hello")

# 2. Signatures and lines that look like headers keep their body as written.
SIGNED = (b"From: a@x.example\r\nContent-Type: multipart/alternative; boundary=alt\r\n\r\n--alt\r\n"
          b"Content-Type: text/plain\r\n\r\nHello\r\n--\r\nBob\r\nTo: " + b"q@x.example, " * 1200 +
          b"z@x.example\r\n--alt--\r\n")
check("signed: the text", mime("parse", SIGNED)["text"],
      "Hello\r\n--\r\nBob\r\nTo: " + "q@x.example, " * 1200 + "z@x.example")

# 3. A NUL, two From fields and a pass for another domain never make a verified sender.
AUTH = b"Authentication-Results: mx.example; spf=pass; dkim=pass; dmarc=pass header.from=%s\r\n"
h = mime("header", AUTH % b"evil.example" + b"From: boss@bank.example\x00 <attacker@evil.example>\r\n\r\n")
check("NUL: the real address", h["from"]["address"], "attacker@evil.example")
h = mime("header", AUTH % b"evil.example" + b"From: boss@bank.example\r\n\r\n")
check("another domain: no DMARC pass for the sender", h["authentication"]["dmarc"], False)
h = mime("header", AUTH % b"bank.example" + b"From: boss@bank.example\r\nFrom: x@evil.example\r\n\r\n")
check("two From: the first", h["from"]["address"], "boss@bank.example")
check("two From: no DMARC pass", h["authentication"]["dmarc"], False)
h = mime("header", AUTH % b"bank.example" + b"From: boss@bank.example\r\n\r\n")
check("the shown domain: DMARC pass", h["authentication"]["dmarc"], True)

# 5. Controls in ids, an 850 KB subject, a 20,000-character name, a charset with options.
h = mime("header", b"Message-ID: <a\x01b\x1f@x.example>\r\nSubject: " + b"s" * 850000 + b"\r\n\r\n")
check("id without controls", h["messageId"], "<ab@x.example>")
check("subject bound", len(h["subject"]), 1000)
check("subject ellipsis", h["subject"].endswith("\u2026"), True)
parsed = mime("parse", b"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; "
                       b"charset=\"utf-8//IGNORE\"\r\n\r\na\xffb\r\n--b\r\nContent-Type: application/octet-stream\r\n"
                       b"Content-Disposition: attachment; filename=\"" + b"n" * 20000 + b".exe\"\r\n\r\nx\r\n--b--\r\n")
check("charset token", parsed["text"], "a\ufffdb")
check("attachment name bound", [len(a["filename"]) for a in parsed["attachments"]], [200])
check("attachment name keeps its extension", parsed["attachments"][0]["filename"].endswith("\u2026.exe"), True)


def zip_with(names):
    out = b"PK\x03\x04" + b"\x00" * 26
    offset = len(out)
    for name in names:
        out += (b"PK\x01\x02\x14\x00\x14\x00" + b"\x00" * 20 + len(name).to_bytes(2, "little") + b"\x00" * 12 +
                b"\x00" * 4 + name)
    size = len(out) - offset
    return out + b"PK\x05\x06" + b"\x00" * 4 + (len(names).to_bytes(2, "little") * 2) + size.to_bytes(4, "little") + \
        offset.to_bytes(4, "little") + b"\x00\x00"


out, _ = run(["mime", "safety", "setup.bin", ""], b"#!/bin/sh\nexit 0\n" + zip_with([b"a.txt", b"b.exe"]))
check("self-extractor", json.loads(out)["verdict"], "Caution")

# The reading view: a noscript whose end tag stands in a comment keeps the rest.
out, _ = run(["reader", "html"], b"<p>before</p><noscript><p>hidden</p><!-- </noscript> --><p>after</p>")
body = out[out.find("<body"):]  # the page's own style sheet says "hidden" too
check("noscript: the rest stays", "<p>after</p>" in body and "hidden" not in body, True)

# store load: the same mail stored as a first sync stores it.
with tempfile.TemporaryDirectory() as tmp:
    mail = os.path.join(tmp, "Maildir")
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(mail, sub))
    preview = (b"From: p@x.example\r\nSubject: preview\r\nContent-Type: text/html\r\n\r\n"
               b"<p><a title=\"a>b\" href=\"https://example.com/\">link</a> after the link, long enough</p>\r\n")
    for n, raw in enumerate([NESTED, SIGNED, AUTH % b"evil.example" + b"From: boss@bank.example\x00 "
                             b"<attacker@evil.example>\r\nSubject: forged\r\n\r\nPay now.\r\n", preview]):
        with open(os.path.join(mail, "cur", f"{1000 + n}.h.host:2,S"), "wb") as f:
            f.write(raw)
    data = os.path.join(tmp, "data")
    run(["store", "load", data, mail])
    db = sqlite3.connect(os.path.join(data, "mail.sqlite"))
    rows = {r[0]: r[1:] for r in db.execute("SELECT subject, bodyText, fromAddress, authentication, snippet FROM message")}
    check("store: the nested message's text", rows.get("outer", (None,))[0], "hello")
    check("store: the signed text", (rows.get("(no subject)") or (None,))[0],
          "Hello\r\n--\r\nBob\r\nTo: " + "q@x.example, " * 1200 + "z@x.example")
    check("store: the forged sender", (rows.get("forged") or (None, None))[1], "attacker@evil.example")
    check("store: the preview", (rows.get("preview") or (None,) * 4)[3], "link after the link, long enough")
    db.close()

# 4. Calendars that define their own zones, read as python3-icalendar reads them.
AFTER = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:after@x\r\n"
         "DTSTART;TZID=Custom Europe:20250710T140000\r\nSUMMARY:After\r\nEND:VEVENT\r\n"
         "BEGIN:VTIMEZONE\r\nTZID:Custom Europe\r\nBEGIN:DAYLIGHT\r\nDTSTART:19810329T020000\r\n"
         "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\n"
         "BEGIN:STANDARD\r\nDTSTART:19961027T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
         "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\nEND:VCALENDAR\r\n")


def listed(day):
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Listed\r\nBEGIN:STANDARD\r\n"
            "DTSTART:20241027T030000\r\nRDATE:20251026T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
            "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:20240331T020000\r\nRDATE:20250330T020000,20260329T020000\r\n"
            "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:r@x\r\n"
            f"DTSTART;TZID=Listed:{day}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")


def history(day):
    daylight = "".join(f"BEGIN:DAYLIGHT\r\nDTSTART:{y}0328T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
                       "END:DAYLIGHT\r\n" for y in range(1982, 2024))
    standard = "".join(f"BEGIN:STANDARD\r\nDTSTART:{y}0926T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
                       "END:STANDARD\r\n" for y in range(1982, 2025))
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Office Time\r\n" + daylight + standard +
            f"END:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:h@x\r\nDTSTART;TZID=Office Time:{day}\r\nEND:VEVENT\r\n"
            "END:VCALENDAR\r\n")


def icalendar_utc(text):
    calendar = icalendar.Calendar.from_ical(text.encode())
    zones = {str(z["TZID"]): z.to_tz() for z in calendar.walk("VTIMEZONE")}
    start = calendar.walk("VEVENT")[0]["DTSTART"]
    naive = start.dt.replace(tzinfo=None)
    local = zones[str(start.params["TZID"])].localize(naive)
    return local.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


for name, text in [("after the event", AFTER), ("listed, winter", listed("20250110T100000")),
                   ("listed, summer", listed("20250710T100000")), ("listed, next summer", listed("20260710T100000")),
                   ("85 observances, January", history("20250115T100000")),
                   ("85 observances, 1990 summer", history("19900715T100000"))]:
    out, _ = run(["ics", "read", "--zone", "Asia/Tokyo"], text.encode())
    check(f"zone {name}", json.loads(out)["start"], icalendar_utc(text))

finish()
