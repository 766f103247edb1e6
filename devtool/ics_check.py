"""qm-dev ics read and ics reply, run as a user would, with the reply read back by
python3-icalendar. usage: ics_check.py PATH/TO/qm-dev"""
import datetime
import json
import subprocess
import sys

import icalendar

INVITE = (
    "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:dev@example.org\r\n"
    "DTSTART;TZID=Europe/Berlin:20250710T100000\r\nDTEND;TZID=Europe/Berlin:20250710T110000\r\n"
    "SUMMARY:Plan\\, then\\nreview\r\nORGANIZER;CN=Boss:mailto:boss@example.org\r\n"
    "ATTENDEE;RSVP=FALSE:mailto:Quiet@Example.org\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
)


def run(*args, stdin=INVITE):
    return subprocess.run([sys.argv[1], "ics", *args], input=stdin.encode(), capture_output=True, timeout=60)


def check(condition, what):
    if not condition:
        print("FAILED:", what, file=sys.stderr)
        sys.exit(1)


read = run("read", "--zone", "America/New_York")
check(read.returncode == 0, f"read exits 0: {read.stderr!r}")
invite = json.loads(read.stdout)
check(invite["start"] == "2025-07-10T08:00:00Z", invite["start"])
check(invite["summary"] == "Plan, then\nreview", invite["summary"])
check(invite["no_reply_addresses"] == ["quiet@example.org"], invite["no_reply_addresses"])
check(invite["organizer"] == {"name": "Boss", "address": "boss@example.org"}, invite["organizer"])

reply = run("reply", "--tentative", "--as", "me@example.org", "--name", "Me", "--now", "2025-07-01T12:00:00Z")
check(reply.returncode == 0, f"reply exits 0: {reply.stderr!r}")
check(b"Subject: Tentatively accepted: Plan, then review" in reply.stderr, reply.stderr)
calendar = icalendar.Calendar.from_ical(reply.stdout)
check(all(not c.errors for c in calendar.walk()), "the reply reads without errors")
check(str(calendar["METHOD"]) == "REPLY", "METHOD:REPLY")
event = calendar.walk("VEVENT")[0]
check(str(event["UID"]) == "dev@example.org", "UID")
check(event["ATTENDEE"].params["PARTSTAT"] == "TENTATIVE", "PARTSTAT")
check(event.decoded("DTSTAMP").strftime("%Y%m%dT%H%M%S") == "20250701T120000", "DTSTAMP")

none = run("read", stdin="BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n")
check(none.returncode == 1 and b"This message has no invitation." in none.stderr, none.stderr)
check(run("reply", "--accept", "--decline", "--as", "me@x").returncode == 2, "two answers are a usage error")
ITEM = (
    '{"id":"meeting|plan|2025-07-10T10:00|@A1","kind":"meeting","title":"Plan, then review","start":'
    '"2025-07-10T08:00:00Z","end":null,"location":null,"videoLink":"https://meet.example/j","source":'
    '{"accountId":"A1","messageId":"M1","threadId":"T-1","sentAt":"2025-07-01T12:00:00Z","sender":"Boss",'
    '"origin":"rules"}}'
)
export = run("export", "--now", "2025-07-01T12:00:00Z", stdin=ITEM)
check(export.returncode == 0, f"export exits 0: {export.stderr!r}")
calendar = icalendar.Calendar.from_ical(export.stdout)
check(all(not c.errors for c in calendar.walk()), "the export reads without errors")
event = calendar.walk("VEVENT")[0]
check(str(event["UID"]) == "meeting-plan-2025-07-10T10-00@quillmarch.app", str(event["UID"]))
check(str(event["SUMMARY"]) == "Plan, then review", "SUMMARY")
check(str(event["DESCRIPTION"]) == "Video call\nhttps://meet.example/j\nFrom Boss", str(event["DESCRIPTION"]))
check(event.decoded("DTEND").strftime("%H%M") == "0900", "an hour long")
check(str(event["URL"]) == "quillmarch://thread?id=T%2D1", "URL")
bad = run("export", stdin='{"id":"x","kind":"Meeting"}')
check(bad.returncode == 1 and b"unknown variant `Meeting`" in bad.stderr, bad.stderr)
# Zones the time-zone database does not know by that name: Windows zone names (with and
# without the calendar's own definition) and names only the calendar defines. Each start time
# must be the one python3-icalendar reads.
WEST = ("BEGIN:VTIMEZONE\r\nTZID:{tzid}\r\nBEGIN:STANDARD\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:-0700\r\n"
        "TZOFFSETTO:-0800\r\nRRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=1SU;BYMONTH=11\r\nEND:STANDARD\r\n"
        "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:-0800\r\nTZOFFSETTO:-0700\r\n"
        "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=2SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n")
BRASILIA = ("BEGIN:VTIMEZONE\r\nTZID:(UTC-03:00) Brasília\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\n"
            "TZOFFSETFROM:-0300\r\nTZOFFSETTO:-0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n")
zone_cases = [
    (WEST.format(tzid="Pacific Standard Time"), "DTSTART;TZID=Pacific Standard Time:20250710T100000"),
    ("", "DTSTART;TZID=Pacific Standard Time:20250110T100000"),
    ("", "DTSTART;TZID=Eastern Standard Time:20250710T100000"),
    ("", "DTSTART;TZID=Tokyo Standard Time:20250110T100000"),
    ("", "DTSTART;TZID=W. Europe Standard Time:20251027T100000"),
    (BRASILIA, 'DTSTART;TZID="(UTC-03:00) Brasília":20170511T133000'),
    (WEST.format(tzid="Custom West"), "DTSTART;TZID=Custom West:20250710T100000"),
    (WEST.format(tzid="Custom West"), "DTSTART;TZID=Custom West:20251215T100000"),
]
for zones, dtstart in zone_cases:
    text = f"BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\n{zones}BEGIN:VEVENT\r\nUID:z@example.org\r\n{dtstart}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
    ours = run("read", "--zone", "Asia/Kolkata", stdin=text)
    check(ours.returncode == 0, f"{dtstart}: read exits 0: {ours.stderr!r}")
    calendar = icalendar.Calendar.from_ical(text)
    defined = {str(z["TZID"]): z for z in calendar.walk("VTIMEZONE")}
    event = calendar.walk("VEVENT")[0]
    start = event.decoded("DTSTART")
    tzid = event["DTSTART"].params.get("TZID")
    if start.tzinfo is None and tzid in defined:
        start = defined[tzid].to_tz().localize(start)
    check(start.tzinfo is not None, f"{dtstart}: python3-icalendar knows the zone")
    theirs = start.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    check(json.loads(ours.stdout)["start"] == theirs, f"{dtstart}: ours {json.loads(ours.stdout)['start']}, theirs {theirs}")

print("ok")
