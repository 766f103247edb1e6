#!/usr/bin/python3
"""Invitation replies end to end through qm-dev: an invitation sent by bob through the Postfix
peer arrives in alice's Dovecot mailbox, alice's account (added with accounts.add) syncs it, and
"invite.respond" queues the answer; the back end's own outbox sends it through Postfix and its
housekeeping job moves the message's reply status from "sending" to "sent". Bob's copy is read
back over IMAP with Python's email package and python3-icalendar: the plain text and the
REPLY calendar (METHOD, the invitation's UID and SEQUENCE, alice's PARTSTAT, DTSTAMP in UTC). An invitation that asks for no
reply is answered without sending anything.

Then, on a Postfix of the script's own: a reply the server refuses for good ("failed"), queued
again with outbox.retry while Postfix is stopped, shows "sending" again and stays so while the
outbox waits to try once more.
usage: qm_dev_invite_check.py PATH/TO/qm-dev"""
import email
import email.policy
import imaplib
import json
import os
import smtplib
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time
import uuid

import icalendar

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "devtool"))
from check_support import check, finish, qm_dev  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
tag = uuid.uuid4().hex[:10]


def read_env(path):
    peer = {}
    for line in open(path):
        key, _, value = line.strip().partition("=")
        peer[key] = value[1:-1] if value.startswith("'") and value.endswith("'") else value
    return peer


def wait_for(what, limit=90):
    end = time.time() + limit
    while time.time() < end:
        got = what()
        if got:
            return got
        time.sleep(0.2)
    return what()


def invitation(peer, summary, organizer, rsvp="TRUE"):
    """A REQUEST from `organizer` to alice: one event tomorrow, UID and SEQUENCE of its own."""
    uid = f"{summary.replace(' ', '-')}@quillmarch.test"
    ics = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Peer//Check//EN\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\n"
           f"UID:{uid}\r\nSEQUENCE:3\r\nDTSTAMP:20261214T090000Z\r\n"
           "DTSTART:20301115T100000Z\r\nDTEND:20301115T110000Z\r\n"
           f"SUMMARY:{summary}\r\nORGANIZER;CN=Organiser:mailto:{organizer}\r\n"
           f"ATTENDEE;CN=Alice;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP={rsvp}:mailto:{peer['QM_PEER_ADDRESS']}"
           "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
    boundary = "inv-" + uuid.uuid4().hex
    text = (f"From: Organiser <{organizer}>\r\nTo: Alice <{peer['QM_PEER_ADDRESS']}>\r\nSubject: {summary}\r\n"
            f"Message-ID: <{uuid.uuid4().hex}@quillmarch.test>\r\nDate: Mon, 14 Dec 2026 09:00:00 +0000\r\n"
            f"MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"{boundary}\"\r\n\r\n"
            f"--{boundary}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nYou are invited: {summary}.\r\n"
            f"--{boundary}\r\nContent-Type: text/calendar; method=REQUEST; charset=utf-8\r\n\r\n{ics}"
            f"--{boundary}--\r\n")
    return uid, text


ZONE = ("BEGIN:VTIMEZONE\r\nTZID:Quillmarch Plus Zone\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\n"
        "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nEND:STANDARD\r\n"
        "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
        "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n")


def zoned_invitation(peer, summary, organizer):
    """A REQUEST as desktop calendars write one: its times in a zone the calendar defines itself
    (a VTIMEZONE no zone database knows by name), a reminder (a VALARM with a SUMMARY and a
    DESCRIPTION of its own) and an organiser line longer than 75 octets with letters outside ASCII."""
    uid = f"{summary.replace(' ', '-')}@quillmarch.test"
    ics = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Peer//Check//EN\r\nMETHOD:REQUEST\r\n" + ZONE +
           f"BEGIN:VEVENT\r\nUID:{uid}\r\nSEQUENCE:1\r\nDTSTAMP:20261214T090000Z\r\n"
           "DTSTART;TZID=Quillmarch Plus Zone:20300710T100000\r\nDTEND;TZID=Quillmarch Plus Zone:20300710T110000\r\n"
           f"SUMMARY:{summary}\r\n"
           f"ORGANIZER;CN=\"Zo\u00eb \u00d8rsted-Lindqvist, \u00dcberorganisatorin des Quartals\":mailto:{organizer}\r\n"
           f"ATTENDEE;CN=Alice;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:{peer['QM_PEER_ADDRESS']}\r\n"
           "BEGIN:VALARM\r\nACTION:DISPLAY\r\nSUMMARY:Reminder\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\n"
           "END:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
    boundary = "inv-" + uuid.uuid4().hex
    text = (f"From: Organiser <{organizer}>\r\nTo: Alice <{peer['QM_PEER_ADDRESS']}>\r\nSubject: {summary}\r\n"
            f"Message-ID: <{uuid.uuid4().hex}@quillmarch.test>\r\nDate: Mon, 14 Dec 2026 09:00:00 +0000\r\n"
            f"MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"{boundary}\"\r\n\r\n"
            f"--{boundary}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nYou are invited: {summary}.\r\n"
            f"--{boundary}\r\nContent-Type: text/calendar; method=REQUEST; charset=utf-8\r\n"
            f"Content-Transfer-Encoding: 8bit\r\n\r\n{ics}"
            f"--{boundary}--\r\n")
    return uid, text


def deliver(peer, sender, text):
    """Sends through the peer's submission service under bob's login (STARTTLS)."""
    ctx = ssl.create_default_context(cafile=peer["QM_PEER_CA"])
    with smtplib.SMTP("127.0.0.1", int(peer["QM_PEER_PORT_SUBMISSION"]), timeout=60) as smtp:
        smtp.starttls(context=ctx)
        smtp.login(peer["QM_PEER_USER2"], peer["QM_PEER_PASSWORD2"])
        smtp.sendmail(sender, [peer["QM_PEER_ADDRESS"]], text.encode())


def imap(peer, user, password):
    ctx = ssl.create_default_context(cafile=peer["QM_PEER_CA"])
    client = imaplib.IMAP4_SSL("127.0.0.1", int(peer["QM_PEER_PORT_IMAPS"]), ssl_context=ctx)
    client.login(user, password)
    return client


def find(client, folder, subject):
    client.select(folder)
    typ, data = client.uid("SEARCH", None, "SUBJECT", f'"{subject}"')
    return [int(x) for x in data[0].split()] if typ == "OK" and data[0] else []


class Session:
    """One `qm-dev call --lines --services` process: one ApiCore with its account worker syncing,
    its outbox sender and its detection housekeeping job running. Passwords stay in the process;
    the peer's certificate authority, given with --ca alone (not through the environment), is the
    one every connection trusts, the outbox's SMTP sends included."""

    def __init__(self, folder, peer):
        env = {k: v for k, v in os.environ.items() if k not in ("CLAUDECODE", "AI_AGENT", "QUILLMARCH_TEST_ONLY")}
        env.pop("SSL_CERT_FILE", None)
        self.proc = subprocess.Popen([qm_dev, "call", "--lines", "--services", "--secrets", "memory", "--data", folder,
                                      "--ca", peer["QM_PEER_CA"]],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.db = None
        self.folder = folder

    def call(self, name, args=None):
        self.proc.stdin.write(f"{name} {json.dumps(args)}\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def add_alice(self, peer):
        account = self.call("accounts.add", {
            "name": "Alice", "address": peer["QM_PEER_ADDRESS"], "provider": "custom",
            "username": peer["QM_PEER_USER"], "password": peer["QM_PEER_PASSWORD"],
            "imap": {"host": "127.0.0.1", "port": int(peer["QM_PEER_PORT_IMAPS"]), "security": "tls"},
            "smtp": {"host": "127.0.0.1", "port": int(peer["QM_PEER_PORT_SUBMISSION"]), "security": "startTls"}})
        check("account added", "id" in account, True)
        self.db = sqlite3.connect(os.path.join(self.folder, "mail.sqlite"))
        # The name the replies are signed with.
        identities = self.call("identities.list")
        check("one identity", len(identities), 1)
        if identities:
            check("identity named", self.call("identities.save", dict(identities[0], name="Alice Adams")), None)

    def value(self, sql, *args):
        row = self.db.execute(sql, args).fetchone()
        return row[0] if row else None

    def invitation_id(self, subject):
        """The synced invitation's id, once its calendar part is stored."""
        return wait_for(lambda: self.value("SELECT id FROM message WHERE subject = ? AND calendarICS IS NOT NULL",
                                           subject))

    def reply_status(self, message_id):
        return self.value("SELECT inviteReplyStatus FROM message WHERE id = ?", message_id)

    def close(self):
        if self.db:
            self.db.close()
        self.proc.stdin.close()
        self.proc.wait(timeout=150)


# ---- Answered through the shared Postfix fixture ----
peer = read_env(os.path.join(os.environ["QM_PEERS_STATE"], "postfix", "peer.env"))
BOB = peer["QM_PEER_ADDRESS2"]
summary = f"Budget review {tag}"
no_reply = f"All hands {tag}"
uid, text = invitation(peer, summary, BOB)
deliver(peer, BOB, text)
deliver(peer, BOB, invitation(peer, no_reply, BOB, rsvp="FALSE")[1])
zoned = f"Quarterly planning {tag} with the whole team, the board and everyone else who asked"
zoned_uid, text = zoned_invitation(peer, zoned, BOB)
deliver(peer, BOB, text)

with tempfile.TemporaryDirectory() as folder:
    s = Session(folder, peer)
    try:
        s.add_alice(peer)
        invite = s.invitation_id(summary)
        check("invitation synced", invite is not None, True)
        answer = s.call("invite.respond", {"messageId": invite, "answer": "accepted", "subject": None, "text": None})
        check("told", (answer.get("told"), answer.get("organizer")), (True, "Organiser"))
        draft = answer.get("draftId")
        check("reply status at once", s.reply_status(invite) in ("sending", "sent"), True)
        check("reply draft named", s.value("SELECT inviteReplyDraftID FROM message WHERE id = ?", invite), draft)
        check("reply status once sent", wait_for(lambda: s.reply_status(invite) == "sent"), True)
        check("answer stored", s.value("SELECT inviteResponse FROM message WHERE id = ?", invite), "ACCEPTED")

        bob = imap(peer, peer["QM_PEER_USER2"], peer["QM_PEER_PASSWORD2"])
        got = wait_for(lambda: find(bob, "INBOX", f"Accepted: {summary}"))
        check("reply arrived once", len(got), 1)
        if got:
            typ, data = bob.uid("FETCH", str(got[0]), "(RFC822)")
            reply = email.message_from_bytes(data[0][1], policy=email.policy.default)
            check("subject", reply["Subject"], f"Accepted: {summary}")
            check("from alice", peer["QM_PEER_ADDRESS"] in reply["From"], True)
            check("to the organiser", BOB in reply["To"], True)
            check("no reply headers", (reply["In-Reply-To"], reply["References"]), (None, None))
            plain = [p for p in reply.walk() if p.get_content_type() == "text/plain" and not p.get_filename()]
            check("plain body", [p.get_content().strip() for p in plain], ["Alice Adams accepted this invitation."])
            # A lone calendar reply is written the way calendar programs answer invitations: the
            # plain text and the calendar as two forms of one multipart/alternative body.
            check("alternative body", reply.get_content_type(), "multipart/alternative")
            parts = [p for p in reply.walk() if p.get_content_type() == "text/calendar"]
            check("one calendar part", len(parts), 1)
            if parts:
                part = parts[0]
                check("calendar type", (part.get_content_type(), part.get_param("method"), part.get_param("charset")),
                      ("text/calendar", "REPLY", "utf-8"))
                cal = icalendar.Calendar.from_ical(part.get_payload(decode=True))
                check("method", str(cal.get("METHOD")), "REPLY")
                events = cal.walk("VEVENT")
                check("one event", len(events), 1)
                if events:
                    ev = events[0]
                    check("uid", str(ev.get("UID")), uid)
                    check("sequence", int(ev.get("SEQUENCE")), 3)
                    attendees = ev.get("ATTENDEE")
                    attendees = attendees if isinstance(attendees, list) else [attendees]
                    check("attendee", [(str(a).lower(), a.params.get("PARTSTAT")) for a in attendees],
                          [("mailto:" + peer["QM_PEER_ADDRESS"], "ACCEPTED")])
                    stamp = ev.get("DTSTAMP")
                    check("stamp in UTC", stamp.to_ical().endswith(b"Z"), True)
                    check("stamp zone", stamp.dt.utcoffset().total_seconds() if stamp.dt.tzinfo else None, 0)
        bob.logout()

        # No reply asked for: told false, nothing queued, the answer kept as not requested.
        quiet = s.invitation_id(no_reply)
        check("second invitation synced", quiet is not None, True)
        answer = s.call("invite.respond", {"messageId": quiet, "answer": "declined", "subject": None, "text": None})
        check("not told", answer, {"told": False, "organizer": None, "draftId": None})
        check("not requested", (s.value("SELECT inviteResponse FROM message WHERE id = ?", quiet), s.reply_status(quiet),
                                s.value("SELECT inviteReplyDraftID FROM message WHERE id = ?", quiet)),
              ("DECLINED", "notRequested", None))
        check("outbox empty", s.call("outbox.list"), [])

        # The desktop calendar's invitation: the reply names the calendar's own zone and carries
        # its definition, holds the event's one SUMMARY (not the reminder's), and folds its lines.
        rich = s.invitation_id(zoned)
        check("zoned invitation synced", rich is not None, True)
        answer = s.call("invite.respond", {"messageId": rich, "answer": "declined", "subject": None, "text": None})
        check("zoned told", answer.get("told"), True)
        check("zoned reply sent", wait_for(lambda: s.reply_status(rich) == "sent"), True)
        bob = imap(peer, peer["QM_PEER_USER2"], peer["QM_PEER_PASSWORD2"])
        got = wait_for(lambda: find(bob, "INBOX", f"Declined: Quarterly planning {tag}"))
        check("zoned reply arrived once", len(got), 1)
        if got:
            typ, data = bob.uid("FETCH", str(got[0]), "(RFC822)")
            reply = email.message_from_bytes(data[0][1], policy=email.policy.default)
            parts = [p for p in reply.walk() if p.get_content_type() == "text/calendar"]
            check("zoned calendar part", len(parts), 1)
            if parts:
                raw = parts[0].get_payload(decode=True)
                physical = raw.split(b"\r\n")
                check("lines of at most 75 octets", max(len(line) for line in physical) <= 75, True)
                check("folds between characters", all(not (line.startswith(b" ") and len(line) > 1 and
                                                           0x80 <= line[1] < 0xC0) for line in physical), True)
                cal = icalendar.Calendar.from_ical(raw)
                check("zone carried", [str(z.get("TZID")) for z in cal.walk("VTIMEZONE")], ["Quillmarch Plus Zone"])
                events = cal.walk("VEVENT")
                check("zoned one event", len(events), 1)
                check("no reminder", cal.walk("VALARM"), [])
                if events:
                    ev = events[0]
                    check("zoned uid", str(ev.get("UID")), zoned_uid)
                    check("one summary", (type(ev.get("SUMMARY")).__name__, str(ev.get("SUMMARY"))),
                          ("vText", zoned))
                    start = ev.decoded("DTSTART")
                    check("start in the calendar's zone", (start.tzinfo is not None, start.utcoffset().total_seconds()
                                                           if start.tzinfo else None), (True, 7200.0))
                    check("organiser name", str(ev.get("ORGANIZER").params.get("CN")),
                          "Zo\u00eb \u00d8rsted-Lindqvist, \u00dcberorganisatorin des Quartals")
                    attendees = ev.get("ATTENDEE")
                    attendees = attendees if isinstance(attendees, list) else [attendees]
                    check("zoned attendee", [(str(a).lower(), a.params.get("PARTSTAT")) for a in attendees],
                          [("mailto:" + peer["QM_PEER_ADDRESS"], "DECLINED")])
        bob.logout()
    finally:
        s.close()

# ---- A refused reply, queued again while Postfix is stopped ----
with tempfile.TemporaryDirectory() as state, tempfile.TemporaryDirectory() as folder:
    script = os.path.join(here, "postfix.sh")
    started = subprocess.run([script, "start", state], capture_output=True, timeout=120)
    check("own postfix started", started.returncode, 0)
    try:
        own = read_env(os.path.join(state, "peer.env"))
        # The organiser is outside the served domain: Postfix refuses the reply's recipient for good.
        outside = f"olga-{tag}@elsewhere.test"
        refused = f"Outside {tag}"
        deliver(own, outside, invitation(own, refused, outside)[1])
        s = Session(folder, own)
        try:
            s.add_alice(own)
            invite = s.invitation_id(refused)
            check("outside invitation synced", invite is not None, True)
            answer = s.call("invite.respond", {"messageId": invite, "answer": "tentative", "subject": None,
                                               "text": None})
            draft = answer.get("draftId")
            check("failed", wait_for(lambda: s.reply_status(invite) == "failed"), True)
            check("draft failed", s.value("SELECT state FROM draft WHERE id = ?", draft), "failed")

            pf = os.path.join(own["QM_PEER_DIR"], "postfix")
            subprocess.run(["postfix", "-c", pf, "stop"], capture_output=True, timeout=60)
            check("queued again", s.call("outbox.retry", {"id": draft}), None)
            check("sending again", wait_for(lambda: s.reply_status(invite) == "sending"), True)
            # The outbox meets the stopped server: it waits to try again, and the reply stays on its way.
            attempts = "SELECT json_extract(payload, '$.sendAttempts') FROM draft WHERE id = ?"
            check("waiting to retry", wait_for(lambda: s.value(attempts, draft) == 1), True)
            check("still sending", (s.reply_status(invite), s.value("SELECT state FROM draft WHERE id = ?", draft)),
                  ("sending", "queued"))
        finally:
            s.close()
    finally:
        subprocess.run([script, "stop", state], capture_output=True, timeout=120)

finish()
