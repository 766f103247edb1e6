"""Reads a calendar file with python3-icalendar, an independent reader, and prints what it
understood as JSON, so that tests can compare it with what we meant to write.

usage: ics_reader.py FILE
Exit status 1 with the reason on stderr when the reader refuses the file.
"""
import datetime
import json
import sys

import icalendar


def when(value):
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None:
            return "local:" + value.strftime("%Y-%m-%dT%H:%M:%S")
        return value.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return "date:" + value.isoformat()


def person(value):
    return {"value": str(value), **{k: str(v) for k, v in value.params.items()}}


def main():
    data = open(sys.argv[1], "rb").read()
    physical = data.split(b"\r\n")
    calendar = icalendar.Calendar.from_ical(data)
    errors = [f"{c.name}: {e}" for c in calendar.walk() for e in c.errors]
    events = calendar.walk("VEVENT")
    out = {
        "errors": errors,
        "crlf_only": data.endswith(b"\r\n") and all(b"\r" not in p and b"\n" not in p for p in physical),
        "max_octets": max(len(p) for p in physical),
        "method": str(calendar.get("METHOD", "")),
        "events": len(events),
    }
    if events:
        event = events[0]
        fields = {}
        for name in ("UID", "SUMMARY", "LOCATION", "DESCRIPTION", "URL"):
            if name in event:
                fields[name] = str(event[name])
        for name in ("DTSTART", "DTEND", "DTSTAMP", "RECURRENCE-ID"):
            if name in event:
                fields[name] = when(event.decoded(name))
        if "SEQUENCE" in event:
            fields["SEQUENCE"] = int(event["SEQUENCE"])
        if "ORGANIZER" in event:
            fields["ORGANIZER"] = person(event["ORGANIZER"])
        attendees = event.get("ATTENDEE", [])
        if not isinstance(attendees, list):
            attendees = [attendees]
        fields["ATTENDEE"] = [person(a) for a in attendees]
        out["event"] = fields
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # the reader refused the file
        print(f"{type(error).__name__}: {error}", file=sys.stderr)
        sys.exit(1)
