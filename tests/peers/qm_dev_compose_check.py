#!/usr/bin/python3
"""The compose commands end to end through qm-dev against the Postfix peer and its Dovecot:
an account added with accounts.add, a file attached by another caller kept through the window's
save, a reply to a delivered message mirrored to Drafts, a PDF and an inline picture attached,
sent with `qm-dev outbox run` and read back with Python's email package over IMAP; a forward
carrying an attachment the database never held; a send taken back; a send scheduled for tomorrow;
an identity sending through its own server under another login; and the crash points of sending
(a run killed after its claim, before or after the message went to the server; a mirror copy
never recorded); and a mailing list left by its mailto address.

Passwords live in the keyring that keyring.sh gives this script, so every qm-dev process sees
the same ones. usage: keyring.sh qm_dev_compose_check.py PATH/TO/qm-dev"""
import base64
import datetime
import email
import email.policy
import imaplib
import json
import os
import re
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "devtool"))
from check_support import check, finish, qm_dev, run  # noqa: E402

# Not in test-only mode: its passwords would stay inside each process.
ENV = {k: v for k, v in os.environ.items() if k not in ("CLAUDECODE", "AI_AGENT", "QUILLMARCH_TEST_ONLY")}


def read_env(path):
    peer = {}
    for line in open(path):
        key, _, value = line.strip().partition("=")
        peer[key] = value[1:-1] if value.startswith("'") and value.endswith("'") else value
    return peer


peer = read_env(os.path.join(os.environ["QM_PEERS_STATE"], "postfix", "peer.env"))
tag = uuid.uuid4().hex[:10]
ALICE = peer["QM_PEER_ADDRESS"]
BOB = peer["QM_PEER_ADDRESS2"]


def imap(user, password):
    ctx = ssl.create_default_context(cafile=peer["QM_PEER_CA"])
    client = imaplib.IMAP4_SSL("127.0.0.1", int(peer["QM_PEER_PORT_IMAPS"]), ssl_context=ctx)
    client.login(user, password)
    return client


def search(client, folder, *criteria):
    client.select(folder)
    typ, data = client.uid("SEARCH", None, *criteria)
    return [int(x) for x in data[0].split()] if typ == "OK" and data[0] else []


def wait_for(what, limit=60):
    end = time.time() + limit
    while time.time() < end:
        got = what()
        if got:
            return got
        time.sleep(0.2)
    return what()


def fetch(client, folder, uid):
    client.select(folder)
    typ, data = client.uid("FETCH", str(uid), "(RFC822)")
    return email.message_from_bytes(data[0][1], policy=email.policy.default)


def append(client, folder, raw):
    typ, data = client.append(folder, r"(\Seen)", None, raw)
    check(f"append to {folder}", typ, "OK")


def ms_text(ms):
    return datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


class Session:
    """One `qm-dev call --lines` process: one ApiCore, its account worker syncing meanwhile."""

    def __init__(self, folder):
        self.proc = subprocess.Popen([qm_dev, "call", "--lines", "--data", folder, "--ca", peer["QM_PEER_CA"]],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=ENV)

    def call(self, name, args=None):
        self.proc.stdin.write(f"{name} {json.dumps(args)}\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def ok(self, name, args=None):
        answer = self.call(name, args)
        if isinstance(answer, dict) and set(answer) == {"message", "help"}:
            check(f"{name} answered", answer, "a result")
            return None
        return answer

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def outbox(folder, now_ms=None):
    args = ["outbox", "run", "--data", folder, "--ca", peer["QM_PEER_CA"]]
    if now_ms is not None:
        args += ["--now", ms_text(now_ms)]
    out, _ = run(args, env=ENV)
    return [json.loads(line) for line in out.splitlines()]


def sent_ids(events):
    return [e["draftId"] for e in events if e["kind"] == "sent"]


def now_ms():
    return int(time.time() * 1000)


def subject_count(client, folder, subject):
    return len(search(client, folder, "SUBJECT", f'"{subject}"'))


PDF = b"%PDF-1.4\n" + os.urandom(40000) + b"\n%%EOF\n"
PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")
ZIP = b"PK\x03\x04" + os.urandom(30000)
# A real 111-character Japanese file name: 277 bytes, more than a file system takes.
LONG_NAME = "2024-Q3_meeting_minutes_" + "\u8cc7" * 83 + ".pdf"
LONG_NAME_ON_DISK = "2024-Q3_meeting_minutes_" + "\u8cc7" * 75 + ".pdf"

alice = imap(peer["QM_PEER_USER"], peer["QM_PEER_PASSWORD"])
bob = imap(peer["QM_PEER_USER2"], peer["QM_PEER_PASSWORD2"])
question = f"Question {tag}"
forward_me = f"Forward me {tag}"
append(alice, "INBOX", (f"From: Bob <{BOB}>\r\nTo: Alice <{ALICE}>\r\nSubject: {question}\r\n"
                        f"Message-ID: <q-{tag}@quillmarch.test>\r\nReferences: <r0-{tag}@quillmarch.test>\r\n"
                        f"Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nCan you send the report?\r\n").encode())
boundary = "b-" + tag
append(alice, "INBOX", (f"From: Bob <{BOB}>\r\nTo: Alice <{ALICE}>\r\nSubject: {forward_me}\r\n"
                        f"Message-ID: <f-{tag}@quillmarch.test>\r\nDate: Mon, 14 Dec 2026 11:00:00 +0000\r\n"
                        f"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"{boundary}\"\r\n\r\n"
                        f"--{boundary}\r\nContent-Type: text/plain\r\n\r\nThe archive.\r\n"
                        f"--{boundary}\r\nContent-Type: application/zip\r\n"
                        f"Content-Disposition: attachment; filename=\"data.zip\"\r\n"
                        f"Content-Transfer-Encoding: base64\r\n\r\n").encode()
       + base64.encodebytes(ZIP).replace(b"\n", b"\r\n")
       + (f"--{boundary}\r\nContent-Type: application/pdf\r\n"
          f"Content-Disposition: attachment;\r\n filename*=UTF-8''{urllib.parse.quote(LONG_NAME)}\r\n"
          f"Content-Transfer-Encoding: base64\r\n\r\n").encode()
       + base64.encodebytes(PDF).replace(b"\n", b"\r\n") + f"--{boundary}--\r\n".encode())

with tempfile.TemporaryDirectory() as folder:
    s = Session(folder)
    account = s.ok("accounts.add", {
        "name": "Alice", "address": ALICE, "provider": "custom", "username": peer["QM_PEER_USER"],
        "password": peer["QM_PEER_PASSWORD"],
        "imap": {"host": "127.0.0.1", "port": int(peer["QM_PEER_PORT_IMAPS"]), "security": "tls"},
        "smtp": {"host": "127.0.0.1", "port": int(peer["QM_PEER_PORT_SUBMISSION"]), "security": "startTls"}})
    account_id = account["id"]
    db = sqlite3.connect(os.path.join(folder, "mail.sqlite"))

    def thread_of(subject):
        def look():
            for row in s.ok("threads.list", {"mailbox": {"kind": "inbox"}}) or []:
                if row["subject"] == subject:
                    return row["id"]
            return None
        return wait_for(look)

    # ---- A file attached by another caller stays through the window's save ----
    # The window saves what it shows and names the files it was shown; a file attached since
    # stays, one it was shown and no longer lists goes. A caller that names nothing keeps the
    # list's rule.
    w = s.ok("compose.start", {"kind": "new"})
    theirs = s.ok("compose.attach", {"draftId": w["id"], "filename": "theirs.txt", "mimeType": "text/plain",
                                     "dataBase64": base64.b64encode(b"attached since").decode()})
    s.ok("compose.save", {"draft": w, "mirror": False, "shownAttachments": [a["id"] for a in w["attachments"]]})
    check("a file the window never showed stays", [a["filename"] for a in s.ok("compose.open", {"id": w["id"]})["attachments"]],
          ["theirs.txt"])
    s.ok("compose.save", {"draft": w, "mirror": False, "shownAttachments": [theirs["id"]]})
    check("a file the window showed and dropped goes", s.ok("compose.open", {"id": w["id"]})["attachments"], [])
    theirs = s.ok("compose.attach", {"draftId": w["id"], "filename": "theirs.txt", "mimeType": "text/plain",
                                     "dataBase64": base64.b64encode(b"attached again").decode()})
    s.ok("compose.save", {"draft": w, "mirror": False})
    check("a caller naming nothing: what it doesn't list goes", s.ok("compose.open", {"id": w["id"]})["attachments"], [])
    s.ok("compose.discard", {"id": w["id"]})

    # ---- A reply: mirrored to Drafts, a PDF and an inline picture, read back by bob ----
    thread = thread_of(question)
    check("question synced", thread is not None, True)
    d = s.ok("compose.start", {"kind": "reply", "threadId": thread})
    check("reply to", [p["address"] for p in d["to"]], [BOB])
    check("reply subject", d["subject"], f"Re: {question}")
    prefix = "<" + d["id"].lower() + "."
    s.ok("compose.save", {"draft": d, "mirror": True})
    copies = wait_for(lambda: search(alice, "Drafts", "HEADER", "Message-ID", prefix))
    check("one copy in Drafts", len(copies), 1)
    # Before the PDF is attached, a body that says so is warned about; once it is, not.
    promise = dict(d, body="<p>The report is attached.</p>" + d["body"])
    check("warned before attaching", [i["check"] for i in s.ok("compose.checks", promise) or []], ["attachment"])
    pdf = s.ok("compose.attach", {"draftId": d["id"], "filename": "report.pdf", "mimeType": "application/pdf",
                                  "dataBase64": base64.b64encode(PDF).decode()})
    png = s.ok("compose.attach", {"draftId": d["id"], "filename": "dot.png", "mimeType": "image/png",
                                  "dataBase64": base64.b64encode(PNG).decode(), "inline": True})
    cid = png["contentId"]
    w = s.ok("compose.open", {"id": d["id"]})
    check("attachments listed", [a["filename"] for a in w["attachments"]], ["report.pdf", "dot.png"])
    check("no warning once attached", s.ok("compose.checks", dict(w, body=promise["body"])), [])
    w["cc"] = [{"name": "Alice", "address": ALICE}]
    w["body"] = f'<p>Here it is.</p><p><img src="cid:{cid}"></p>' + w["body"]
    sent = s.ok("compose.send", {"draft": w})
    check("queued", s.ok("outbox.list")[0]["draftId"] if s.ok("outbox.list") else None, d["id"])
    check("too early", sent_ids(outbox(folder, sent["sendAtMs"] - 1000)), [])
    check("sent", sent_ids(outbox(folder, sent["sendAtMs"] + 1000)), [d["id"]])
    check("sent once", sent_ids(outbox(folder, sent["sendAtMs"] + 2000)), [])
    got = wait_for(lambda: search(bob, "INBOX", "SUBJECT", f'"Re: {question}"'))
    check("arrived once", len(got), 1)
    if got:
        m = fetch(bob, "INBOX", got[0])
        check("from", m["From"].addresses[0].addr_spec, ALICE)
        check("to", [a.addr_spec for a in m["To"].addresses], [BOB])
        check("cc", [a.addr_spec for a in m["Cc"].addresses], [ALICE])
        check("subject", str(m["Subject"]), f"Re: {question}")
        check("in-reply-to", str(m["In-Reply-To"]).strip(), f"<q-{tag}@quillmarch.test>")
        check("references", str(m["References"]).split(), [f"<r0-{tag}@quillmarch.test>", f"<q-{tag}@quillmarch.test>"])
        parts = {p.get_filename(): p for p in m.walk() if p.get_filename()}
        check("pdf byte for byte", parts.get("report.pdf") and parts["report.pdf"].get_content() == PDF, True)
        html = next((p.get_content() for p in m.walk() if p.get_content_type() == "text/html"), "")
        pictures = [p for p in m.walk() if p.get_content_type() == "image/png"]
        check("picture by its cid", [str(p["Content-ID"]).strip("<>") for p in pictures], [cid])
        check("body refers to it", f"cid:{cid}" in html, True)
        check("picture bytes", pictures and pictures[0].get_content() == PNG, True)
    check("copy in Sent", wait_for(lambda: subject_count(alice, "Sent", f"Re: {question}")), 1)
    check("Drafts copy gone", wait_for(lambda: not search(alice, "Drafts", "HEADER", "Message-ID", prefix)), True)

    # ---- A forward carries an attachment the database never held ----
    fthread = thread_of(forward_me)
    opened = s.ok("thread.open", {"id": fthread})
    message_id = opened["messages"][-1]["id"]
    s.ok("message.body", {"id": message_id, "loadImages": False, "dark": False})
    with db:
        db.execute("UPDATE attachment SET data = NULL, localPath = NULL WHERE messageRowID = ?", (message_id,))
    check("database lacks the bytes", db.execute("SELECT COUNT(*) FROM attachment WHERE messageRowID = ? AND "
                                                 "data IS NULL AND section IS NOT NULL", (message_id,)).fetchone()[0], 2)
    f = s.ok("compose.start", {"kind": "forward", "threadId": fthread})
    check("forward carries them", [a["filename"] for a in f["attachments"]], ["data.zip", LONG_NAME])
    # The name too long for a file is shortened for the copy, its extension kept.
    copies = [row[0] for row in db.execute("SELECT localPath FROM attachment WHERE messageRowID = ? ORDER BY filename",
                                           (message_id,))]
    check("copies kept", [os.path.basename(p) if p else None for p in copies], [LONG_NAME_ON_DISK, "data.zip"])
    check("copies written", [p is not None and os.path.isfile(p) for p in copies], [True, True])
    f["to"] = [{"name": "Bob", "address": BOB}]
    fs = s.ok("compose.send", {"draft": f})
    check("forward sent", sent_ids(outbox(folder, fs["sendAtMs"] + 1000)), [f["id"]])
    got = wait_for(lambda: search(bob, "INBOX", "SUBJECT", f'"Fwd: {forward_me}"'))
    if got:
        m = fetch(bob, "INBOX", got[0])
        parts = {p.get_filename(): p for p in m.walk() if p.get_filename()}
        check("zip byte for byte", parts.get("data.zip") and parts["data.zip"].get_content() == ZIP, True)
        check("long name kept", parts.get(LONG_NAME) and parts[LONG_NAME].get_content() == PDF, True)
    else:
        check("forward arrived", got, "one message")

    # ---- Taken back within the delay: nothing arrives ----
    u = s.ok("compose.start", {"kind": "new", "accountId": account_id})
    u["to"] = [{"name": "Bob", "address": BOB}]
    u["subject"] = f"Undone {tag}"
    us = s.ok("compose.send", {"draft": u})
    back = s.ok("compose.undoSend", {"id": u["id"]})
    check("taken back", (back or {}).get("state"), "editing")
    check("nothing sent", sent_ids(outbox(folder, us["sendAtMs"] + 60000)), [])

    # ---- Scheduled for tomorrow: goes only once its time has come ----
    t = s.ok("compose.start", {"kind": "new", "accountId": account_id})
    t["to"] = [{"name": "Bob", "address": BOB}]
    t["subject"] = f"Tomorrow {tag}"
    tomorrow = now_ms() + 86_400_000
    ts = s.ok("compose.send", {"draft": t, "sendAtMs": tomorrow})
    check("scheduled", (ts["sendAtMs"], ts["scheduled"]), (tomorrow, True))
    check("not today", sent_ids(outbox(folder)), [])
    check("tomorrow", sent_ids(outbox(folder, tomorrow + 1000)), [t["id"]])

    # ---- An identity with its own server, signed in as bob ----
    relay_id = "RELAY-" + tag.upper()
    s.ok("identities.save", {"id": relay_id, "accountId": account_id, "name": "Alice by relay", "address": ALICE,
                             "replyTo": None, "signatureHtml": "", "isDefault": False,
                             "smtp": {"host": "127.0.0.1", "port": int(peer["QM_PEER_PORT_SUBMISSION"]),
                                      "security": "startTls"},
                             "smtpUsername": peer["QM_PEER_USER2"]})
    s.ok("identities.setRelayPassword", {"identityId": relay_id, "password": peer["QM_PEER_PASSWORD2"]})
    r = s.ok("compose.start", {"kind": "new", "accountId": account_id})
    r["identityId"] = relay_id
    r["to"] = [{"name": "Bob", "address": BOB}]
    r["subject"] = f"Relay {tag}"
    rs = s.ok("compose.send", {"draft": r})
    check("relay sent", sent_ids(outbox(folder, rs["sendAtMs"] + 1000)), [r["id"]])
    got = wait_for(lambda: search(bob, "INBOX", "SUBJECT", f'"Relay {tag}"'))
    if got:
        received = " ".join(str(h) for h in fetch(bob, "INBOX", got[0]).get_all("Received", []))
        check("signed in as bob", f"Authenticated sender: {peer['QM_PEER_USER2']}" in received, True)
    else:
        check("relay arrived", got, "one message")

    # ---- Crash points ----
    def claimed_draft(label):
        c = s.ok("compose.start", {"kind": "new", "accountId": account_id})
        c["to"] = [{"name": "Bob", "address": BOB}]
        c["subject"] = f"{label} {tag}"
        cs = s.ok("compose.send", {"draft": c})
        run(["store", "call", folder, "claim_due_drafts",
             json.dumps({"now": ms_text(cs["sendAtMs"] + 1000), "claimer": 7})], env=ENV)
        check(f"{label}: claimed", db.execute("SELECT state FROM draft WHERE id = ?", (c["id"],)).fetchone(),
              ("sending",))
        return c, cs

    def state_of(draft_id):
        row = db.execute("SELECT state FROM draft WHERE id = ?", (draft_id,)).fetchone()
        return row[0] if row else None

    # A run killed after its claim but before the message went to the server: the next run more
    # than 20 minutes on puts it back and sends it, once.
    k, ks = claimed_draft("Claimed")
    check("claimed: sent once by the next runs",
          sent_ids(outbox(folder, ks["sendAtMs"] + 1_300_000)) + sent_ids(outbox(folder, ks["sendAtMs"] + 1_400_000)),
          [k["id"]])
    check("claimed arrives once", len(wait_for(lambda: search(bob, "INBOX", "SUBJECT", f'"Claimed {tag}"'))), 1)

    # A run killed during SMTP (the message handed to the server): no run sends it by itself; the
    # interrupted-send rule fails it, and outbox.retry sends it once. It is looked for in Sent by
    # the Message-ID its hand-over kept; this server files nothing there by itself, so the text
    # says that it may have been delivered instead of sending the user to look in Sent.
    h, hs = claimed_draft("Handed")
    with db:
        db.execute("UPDATE draft SET payload = json_set(payload, '$.handedOverAt', ?, '$.handedOverMessageId', ?) "
                   "WHERE id = ?", (ms_text(hs["sendAtMs"] + 2000), f"<handed.{tag}@quillmarch.test>", h["id"]))
    check("handed over: not re-sent by itself", sent_ids(outbox(folder, hs["sendAtMs"] + 1_300_000)), [])
    check("failed by the interrupted-send rule", state_of(h["id"]), "failed")
    reason = db.execute("SELECT json_extract(payload, '$.lastError') FROM draft WHERE id = ?", (h["id"],)).fetchone()[0]
    check("no advice to look in a Sent that can't hold it", "Check Sent" in reason, False)
    check("says it may have been delivered", "It may have been delivered, but its copy in Sent may be missing" in reason,
          True)
    s.ok("outbox.retry", {"id": h["id"]})
    check("retried once", sent_ids(outbox(folder)) + sent_ids(outbox(folder)), [h["id"]])
    check("handed over arrives once", len(wait_for(lambda: search(bob, "INBOX", "SUBJECT", f'"Handed {tag}"'))), 1)

    # The same, where the server filed the message in Sent as it took it (as the large providers
    # do): found there by the kept Message-ID, it was delivered; the draft is finished as sent
    # (not sent again) and Sent keeps its one copy.
    f, fs = claimed_draft("Filed")
    filed = f"<filed.{tag}@quillmarch.test>"
    with db:
        db.execute("UPDATE draft SET payload = json_set(payload, '$.handedOverAt', ?, '$.handedOverMessageId', ?) "
                   "WHERE id = ?", (ms_text(fs["sendAtMs"] + 2000), filed, f["id"]))
    append(alice, "Sent", f"From: {ALICE}\r\nTo: {BOB}\r\nSubject: Filed {tag}\r\nMessage-ID: {filed}\r\n\r\n"
                          f"Taken.\r\n".encode())
    check("found in Sent: finished as sent", sent_ids(outbox(folder, fs["sendAtMs"] + 1_300_000)), [f["id"]])
    check("found in Sent: the draft is gone", state_of(f["id"]), None)
    check("found in Sent: one copy there", len(search(alice, "Sent", "HEADER", "Message-ID", filed)), 1)

    # A mirror copy appended but never recorded (killed between the two) is still removed by
    # compose.discard: it carries the draft's Message-ID.
    x = s.ok("compose.start", {"kind": "new", "accountId": account_id})
    stray = f"<{x['id'].lower()}.{tag}@quillmarch.test>"
    append(alice, "Drafts", f"From: {ALICE}\r\nSubject: Stray {tag}\r\nMessage-ID: {stray}\r\n\r\nx\r\n".encode())
    drafts_folder = db.execute("SELECT id FROM folder WHERE accountID = ? AND role = 'drafts'", (account_id,)).fetchone()
    if drafts_folder:
        s.ok("sync.folder", {"id": drafts_folder[0]})
    wait_for(lambda: db.execute("SELECT COUNT(*) FROM message WHERE messageID = ?", (stray,)).fetchone()[0])
    s.ok("compose.discard", {"id": x["id"]})
    check("stray copy removed", wait_for(lambda: not search(alice, "Drafts", "HEADER", "Message-ID", stray)), True)
    check("draft gone", db.execute("SELECT COUNT(*) FROM draft WHERE id = ?", (x["id"],)).fetchone()[0], 0)

    # ---- Unsubscribing by mail: the list's mailto address gets the request through Postfix ----
    news = f"News {tag}"
    leave = f"Leave {tag}"
    append(alice, "INBOX", (f"From: Newsletter <{BOB}>\r\nTo: {ALICE}\r\nSubject: {news}\r\n"
                            f"Message-ID: <n-{tag}@quillmarch.test>\r\nList-Id: News <news-{tag}.quillmarch.test>\r\n"
                            f"List-Unsubscribe: <mailto:{BOB}?subject=Leave%20{tag}>\r\n"
                            f"Date: Mon, 14 Dec 2026 12:00:00 +0000\r\n\r\nThis week's news.\r\n").encode())
    check("list message synced", thread_of(news) is not None, True)
    entry = wait_for(lambda: next((e for e in s.ok("subscriptions.list") or [] if e["method"] == "email"
                                   and f"news-{tag}" in json.dumps(e)), None))
    check("list offers the mail route", entry is not None, True)
    if entry:
        outcome = s.ok("subscriptions.unsubscribe", {"key": entry["key"], "accountId": entry["accountId"]})
        check("unsubscribe by mail", outcome and outcome["outcome"], "emailSent")
        queued = [e for e in s.ok("outbox.list") or [] if e["subject"] == leave]
        check("request queued to send now", [(e["state"], [p["address"] for p in e["to"]]) for e in queued],
              [("queued", [BOB])])
        outbox(folder, now_ms() + 1000)
        got = wait_for(lambda: search(bob, "INBOX", "SUBJECT", f'"{leave}"'))
        check("request arrives once", len(got), 1)
        if got:
            m = fetch(bob, "INBOX", got[0])
            check("request from the account", m["From"].addresses[0].addr_spec, ALICE)
            check("request to the list's address", [a.addr_spec for a in m["To"].addresses], [BOB])
            check("request subject", str(m["Subject"]), leave)
            check("request body", m.get_body(("plain",)).get_content().strip(), "unsubscribe")
        listed = next((e for e in s.ok("subscriptions.list") or [] if e["key"] == entry["key"]), None)
        check("marked unsubscribed", listed is not None and listed.get("unsubscribedAtMs") is not None, True)

    check("two deliveries never", len(search(bob, "INBOX", "SUBJECT", f'"Re: {question}"')), 1)
    s.close()
    db.close()

alice.logout()
bob.logout()
finish()
