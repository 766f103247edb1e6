#!/usr/bin/python3
"""Runs qm-dev's detect commands on mail built as senders send it: an airline's booking with
JSON-LD (two legs, one in a @graph, one written with &quot;), a calendar invitation as Outlook
writes it (folded lines, escaped commas, a Windows zone, a Teams link), its cancellation, a
carrier's notice, date phrases and a model's answer; and checks the items they print."""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_support  # noqa: E402
from check_support import check, finish  # noqa: E402

tmp = tempfile.mkdtemp(prefix="qm-detect-check-")


def write(name, data):
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    return path


def detect(name, data, *options):
    out, _ = check_support.run(["detect", "message", write(name, data), "--zone", "Europe/Berlin", *options], b"",
                               0, errors="replace")
    return json.loads(out)


def summary(result):
    return [(i["kind"], i["title"], i["start"], i["end"], i["source"]["origin"]) for i in result["items"]]


AIRLINE_HTML = """<html><head>
<script type="application/ld+json">
{"@context":"http://schema.org","@graph":[{"@type":"FlightReservation","reservationNumber":"XK7P2Q",
 "reservationFor":{"@type":"Flight","flightNumber":"LH 1234","airline":{"name":"Lufthansa","iataCode":"LH"},
 "departureAirport":{"name":"Munich","iataCode":"MUC"},"departureTime":"2026-12-20T07:05:00+01:00",
 "arrivalAirport":{"name":"Lisbon","iataCode":"LIS"},"arrivalTime":"2026-12-20T09:20:00+00:00"}}]}
</script>
<script type="application/ld+json">
{&quot;@context&quot;:&quot;http://schema.org&quot;,&quot;@type&quot;:&quot;FlightReservation&quot;,
 &quot;reservationNumber&quot;:&quot;XK7P2Q&quot;,&quot;reservationFor&quot;:{&quot;flightNumber&quot;:&quot;1235&quot;,
 &quot;airline&quot;:{&quot;iataCode&quot;:&quot;LH&quot;},&quot;departureTime&quot;:&quot;2026-12-27T18:00:00+00:00&quot;,
 &quot;arrivalAirport&quot;:{&quot;iataCode&quot;:&quot;MUC&quot;}}}
</script></head><body><p>Your flight LH 1234 is booked.</p></body></html>"""


def airline(auth_results=""):
    return ("From: Lufthansa <booking@lufthansa.example>\r\nTo: Sam <sam@example.org>\r\n"
            "Subject: Your booking XK7P2Q\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
            f"Message-ID: <b1@lufthansa.example>\r\n{auth_results}MIME-Version: 1.0\r\n"
            "Content-Type: text/html; charset=utf-8\r\n\r\n" + AIRLINE_HTML + "\r\n")


flights = [("flight", "Flight to Lisbon (LH1234)", "2026-12-20T06:05:00Z", "2026-12-20T09:20:00Z", "schemaOrg"),
           ("flight", "Flight to MUC (LH1235)", "2026-12-27T18:00:00Z", None, "schemaOrg")]
check("dkim by the airline", summary(detect("a1.eml", airline(), "--auth", "dkim", "--signed-by",
                                            "mail.lufthansa.example")), flights)
check("dmarc", summary(detect("a2.eml", airline(), "--auth", "dmarc")), flights)
first = detect("a3.eml", airline(), "--auth", "dmarc")["items"][0]
check("flight key", first["id"], "flight|LH1234|2026-12-20|@dev")
check("flight zone", first["timeZone"], "GMT+0100")
check("flight route", (first["travel"]["from"], first["travel"]["to"]),
      ({"name": "Munich", "code": "MUC"}, {"name": "Lisbon", "code": "LIS"}))
# A throwaway domain's signature vouches for nothing; without results the JSON-LD is ignored
# too, and the text rules find nothing in "Your flight LH 1234 is booked."
check("dkim by a throwaway domain", detect("a4.eml", airline(), "--auth", "dkim", "--signed-by", "cheap.example"),
      {"items": [], "needsModel": True})
check("no results", detect("a5.eml", airline())["items"], [])
check("own mail", detect("a6.eml", airline(), "--auth", "dmarc", "--own", "BOOKING@lufthansa.example"),
      {"items": [], "needsModel": False})

INVITE = ("BEGIN:VCALENDAR\r\nMETHOD:{method}\r\nPRODID:Microsoft Exchange Server 2010\r\nVERSION:2.0\r\n"
          "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\n"
          "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10\r\n"
          "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
          "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
          "BEGIN:VEVENT\r\nORGANIZER;CN=Dana Smith:mailto:dana@contoso.example\r\n"
          "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;CN=Sam:mailto:sam@example.org\r\n"
          "DESCRIPTION;LANGUAGE=en-US:Agenda: budget\\, hiring\\nJoin: https://teams.microsoft.com/l/meetup-join/19\r\n"
          " %3ameeting_abc%40thread.v2/0?context=%7b%7d\\n\r\n"
          "UID:040000008200E00074C5B7101A82E00800000000\r\nSUMMARY;LANGUAGE=en-US:Budget review\r\n"
          "DTSTART;TZID=W. Europe Standard Time:20261218T100000\r\nDTEND;TZID=W. Europe Standard Time:20261218T110000\r\n"
          "LOCATION;LANGUAGE=en-US:Microsoft Teams Meeting\r\nSEQUENCE:0\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")


def invitation(method):
    return ("From: Dana Smith <dana@contoso.example>\r\nTo: Sam <sam@example.org>\r\nSubject: Budget review\r\n"
            "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <i1@contoso.example>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
            "Flight LH 99 on 16 Dec 2026 at 10:00 Munich to Rome\r\n--b\r\n"
            f"Content-Type: text/calendar; method={method}; charset=utf-8\r\n\r\n" + INVITE.format(method=method) +
            "\r\n--b--\r\n")


meeting = detect("i1.eml", invitation("REQUEST"))
check("invitation only", summary(meeting),
      [("meeting", "Budget review", "2026-12-18T09:00:00Z", "2026-12-18T10:00:00Z", "invitation")])
check("invitation link", meeting["items"][0]["videoLink"],
      "https://teams.microsoft.com/l/meetup-join/19%3ameeting_abc%40thread.v2/0?context=%7b%7d")
check("invitation location", meeting["items"][0]["location"], "Microsoft Teams Meeting")
check("windows zone is no database name", meeting["items"][0]["timeZone"], None)
cancelled = detect("i2.eml", invitation("CANCEL"))["items"]
check("cancellation", [(i["title"], i["isCancelled"]) for i in cancelled], [("Budget review", True)])

UPS = ("From: UPS <mcinfo@ups.com>\r\nTo: Sam <sam@example.org>\r\nSubject: UPS Update: Package Scheduled for "
       "Delivery Wednesday, 16/12/2026\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <u1@ups.com>\r\n"
       "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
       "Hello Sam,\r\n\r\nYour package is on the way. Tracking Number: 1Z999AA10123456784\r\n\r\n"
       "Estimated delivery: Wednesday 16/12/2026 by end of day.\r\n")
parcel = detect("u1.eml", UPS)["items"]
check("carrier notice", [(i["kind"], i["title"], i["start"], i["delivery"]["trackingNumber"], i["delivery"]["carrier"],
                          i["delivery"]["status"]) for i in parcel],
      # The weekday comes first in the arrival sentence: the message's own time of day on it.
      [("delivery", "Parcel from UPS", "2026-12-16T10:00:00Z", "1Z999AA10123456784", "UPS", "shipped")])

out, _ = check_support.run(["detect", "dates", "Fri \u00b7 23 Oct, 23/10/26 or next Tuesday", "--ref",
                            "2026-10-20T07:15:00Z", "--zone", "Europe/Berlin"], b"", 0)
check("dates", [(d["text"], d["at"], d["dateOnly"]) for d in json.loads(out)],
      [("Fri \u00b7 23 Oct", "2026-10-22T22:00:00Z", True), ("23/10/26", "2026-10-22T22:00:00Z", True),
       ("Tuesday", "2026-10-27T08:15:00Z", False)])

answer = write("answer.json", json.dumps({"items": [
    {"kind": "delivery", "title": "UPS package", "start": "Wed 16 Dec 2026", "tracking": "1Z999AA10123456784"},
    {"kind": "flight", "title": "Flight to Rome", "start": "Wed 16 Dec 2026 10:00", "number": "AZ 999"},
    {"kind": "meeting", "title": "Invented party", "start": "Wed 16 Dec 2026 20:00"}]}))
out, _ = check_support.run(["detect", "model", write("u2.eml", UPS), answer, "--zone", "Europe/Berlin"], b"", 0)
check("model answer", [(i["kind"], i["title"], i["source"]["origin"]) for i in json.loads(out)],
      [("delivery", "UPS package", "model")])
# A model steered by the mail's own text: facts the message never gives are dropped, what it
# gives is kept.
MEETING = ("From: Dana <dana@example.org>\r\nTo: Sam <sam@example.org>\r\nSubject: Budget review\r\n"
           "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <m1@example.org>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\n"
           "Hi Sam,\r\n\r\nShall we do the budget review on Wednesday 16 December at 10:00 in Room 4?\r\n")
answer = write("meeting.json", json.dumps({"items": [
    {"kind": "meeting", "title": "Budget review", "start": "Wed 16 Dec 2026 10:00", "end": "Wed 16 Dec 2026 23:59",
     "location": "https://zoom.us/j/987654321?pwd=attacker"},
    {"kind": "meeting", "title": "Budget review with Dana", "start": "Wed 16 Dec 2026 10:00",
     "location": "Call +1 900 555 0100 and read out your password"},
    {"kind": "meeting", "title": "Budget review in Room 4", "start": "Wed 16 Dec 2026 10:00", "location": "Room 4"}]}))
out, _ = check_support.run(["detect", "model", write("m1.eml", MEETING), answer, "--zone", "UTC"], b"", 0)
check("model's own facts dropped", [(i["title"], i["end"], i.get("location"), i.get("videoLink")) for i in json.loads(out)],
      [("Budget review", "2026-12-16T11:00:00Z", None, None),
       ("Budget review with Dana", "2026-12-16T11:00:00Z", None, None),
       ("Budget review in Room 4", "2026-12-16T11:00:00Z", "Room 4", None)])
finish()
