#!/usr/bin/python3
"""The outbox end to end through qm-dev: a draft queued in a data folder's store goes out through
the Postfix peer, arrives in its Dovecot's INBOX, a copy lands in Sent, the draft's recorded copy
in Drafts is removed (and no other message there), the answered message is marked and the draft
is gone. Then Postfix is stopped: the draft waits for a retry, and goes once Postfix is back.

The stop needs a Postfix of its own, so this script starts a second instance with postfix.sh
(root, as the Postfix fixture) and stops it again at the end.
usage: qm_dev_outbox_check.py PATH/TO/qm-dev"""
import email
import imaplib
import json
import os
import re
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "devtool"))
from check_support import check, finish, run  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))


def read_env(path):
    peer = {}
    for line in open(path):
        key, _, value = line.strip().partition("=")
        peer[key] = value[1:-1] if value.startswith("'") and value.endswith("'") else value
    return peer


def imap(peer):
    ctx = ssl.create_default_context(cafile=peer["QM_PEER_CA"])
    client = imaplib.IMAP4_SSL("127.0.0.1", int(peer["QM_PEER_PORT_IMAPS"]), ssl_context=ctx)
    client.login(peer["QM_PEER_USER"], peer["QM_PEER_PASSWORD"])
    return client


def search(client, folder, *criteria):
    client.select(folder)
    typ, data = client.uid("SEARCH", None, *criteria)
    return [int(x) for x in data[0].split()] if typ == "OK" and data[0] else []


def wait_for(client, folder, subject, limit=60):
    end = time.time() + limit
    while time.time() < end:
        found = search(client, folder, "SUBJECT", f'"{subject}"')
        if found:
            return found
        time.sleep(0.2)
    return []


class DataFolder:
    """A data folder whose account A is the peer's mailbox."""

    def __init__(self, folder, peer):
        self.folder = folder
        self.peer = peer
        run(["store", "open", folder])
        self.db = sqlite3.connect(os.path.join(folder, "mail.sqlite"))
        config = {"provider": "custom", "username": peer["QM_PEER_USER"],
                  "imap": {"host": "127.0.0.1", "port": int(peer["QM_PEER_PORT_IMAPS"]), "security": "tls"},
                  "smtp": {"host": "127.0.0.1", "port": int(peer["QM_PEER_PORT_SUBMISSION"]), "security": "startTls"},
                  "auth": "password"}
        with self.db:
            self.db.execute("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
                            "VALUES ('A', 'Alice', ?, 0, ?, 0)", (peer["QM_PEER_ADDRESS"], json.dumps(config)))
        self.call("upsert_folder", {"accountID": "A", "folders": [
            {"name": "INBOX", "role": "inbox"}, {"name": "Sent", "role": "sent"}, {"name": "Drafts", "role": "drafts"}]})

    def call(self, op, args):
        out, _ = run(["store", "call", self.folder, op, json.dumps(args)])
        return json.loads(out) if out else None

    def outbox(self):
        out, _ = run(["outbox", "run", "--data", self.folder, "--ca", self.peer["QM_PEER_CA"],
                      "--password-env", "QM_OUTBOX_PASSWORD"],
                     env={**os.environ, "QM_OUTBOX_PASSWORD": self.peer["QM_PEER_PASSWORD"]})
        return [json.loads(line) for line in out.splitlines()]

    def value(self, sql, *args):
        row = self.db.execute(sql, args).fetchone()
        return row[0] if row else None


def draft(did, to, subject, state="queued", **more):
    return {"id": did, "accountId": "A", "updatedAt": "2026-01-01T00:00:00Z", "state": state,
            "sendAt": "2000-01-01T00:00:00Z", "subject": subject, "body": "<p>Hello from the outbox</p>",
            "to": [{"name": "Alice", "address": to}], **more}


def append(client, folder, message_id, subject):
    text = (f"From: alice@quillmarch.test\r\nTo: alice@quillmarch.test\r\nSubject: {subject}\r\n"
            f"Message-ID: {message_id}\r\nX-Quillmarch-Draft-ID: x\r\n\r\nDraft\r\n").encode()
    typ, data = client.append(folder, r"(\Draft \Seen)", None, text)
    return int(re.search(rb"APPENDUID \d+ (\d+)", data[0]).group(1))


# ---- end to end through the shared Postfix fixture ----
peer = read_env(os.path.join(os.environ["QM_PEERS_STATE"], "postfix", "peer.env"))
tag = uuid.uuid4().hex[:12]
did = "OBX-" + tag.upper()
with tempfile.TemporaryDirectory() as folder:
    data = DataFolder(folder, peer)
    client = imap(peer)
    typ, _ = client.select("Drafts")
    validity = int(re.search(rb"\d+", client.response("UIDVALIDITY")[1][0]).group(0))
    data.call("reset_folder", {"folderID": "A/Drafts", "uidValidity": validity})
    # The draft's own copy on the server, and another message in Drafts that must stay.
    copy_uid = append(client, "Drafts", f"<{did.lower()}.{tag}@quillmarch.test>", f"Draft copy {tag}")
    other_uid = append(client, "Drafts", f"<other.{tag}@quillmarch.test>", f"Other draft {tag}")
    # The message being answered, and a stale local row that claims the other message is a copy
    # of this draft: the server's own Message-ID there says otherwise, so it must stay.
    with data.db:
        data.db.execute(
            "INSERT INTO message (id, accountID, folderID, uid, threadID, subject, fromName, fromAddress, \"to\", "
            "cc, date, isSeen, isFlagged, isAnswered, hasAttachments, bodyText, categoryID, senderText, "
            "recipientsText, messageID) VALUES (?, 'A', 'A/Drafts', ?, 'T2', 'Stale', 'Me', 'me@example.com', "
            "'[]', '[]', 0, 1, 0, 0, 0, '', 'primary', 'Me', '', ?)",
            (f"A/Drafts#{other_uid}", other_uid, f"<{did.lower()}.stale@quillmarch.test>"))
        data.db.execute(
            "INSERT INTO message (id, accountID, folderID, uid, threadID, subject, fromName, fromAddress, \"to\", "
            "cc, date, isSeen, isFlagged, isAnswered, hasAttachments, bodyText, categoryID, senderText, "
            "recipientsText) VALUES ('A/INBOX#1', 'A', 'A/INBOX', 1, 'T1', 'Question', 'Bob', 'bob@example.com', "
            "'[]', '[]', 0, 1, 0, 0, 0, '', 'primary', 'Bob bob@example.com', '')")
    subject = f"Outbox end to end {tag}"
    data.call("save_draft", {"draft": draft(did, peer["QM_PEER_ADDRESS"], subject, state="editing")})
    data.call("set_server_draft_uid", {"copy": {"accountID": "A", "folderID": "A/Drafts", "uidValidity": validity,
                                                "uid": copy_uid}, "draftID": did})
    data.call("save_draft_if_state", {"draft": draft(did, peer["QM_PEER_ADDRESS"], subject, replyThreadId="T1"),
                                      "expected": "editing"})

    events = data.outbox()
    kinds = [e["kind"] for e in events]
    check("first and last", (kinds[:1], kinds[-1:]), (["outboxChanged"], ["outboxChanged"]))
    check("sent", [e for e in events if e["kind"] == "sent"], [{"kind": "sent", "draftId": did}])
    check("arrived in INBOX", len(wait_for(client, "INBOX", subject)), 1)
    check("copy in Sent", len(search(client, "Sent", "SUBJECT", f'"{subject}"')), 1)
    check("server draft copy removed", search(client, "Drafts", "UID", str(copy_uid)), [])
    check("other draft kept", search(client, "Drafts", "UID", str(other_uid)), [other_uid])
    check("draft gone", data.value("SELECT COUNT(*) FROM draft WHERE id = ?", did), 0)
    check("answered", data.value("SELECT isAnswered FROM message WHERE id = 'A/INBOX#1'"), 1)
    check("local sent copy", data.value("SELECT COUNT(*) FROM message WHERE folderID = 'A/Sent' AND subject = ?",
                                        subject), 1)
    uid = wait_for(client, "INBOX", subject)[0]
    typ, fetched = client.uid("FETCH", str(uid), "(RFC822)")
    message = email.message_from_bytes(fetched[0][1])
    check("sender", peer["QM_PEER_ADDRESS"] in message["From"], True)
    client.logout()
    data.db.close()

# ---- Postfix stopped: the draft waits; it goes once Postfix is back ----
with tempfile.TemporaryDirectory() as state, tempfile.TemporaryDirectory() as folder:
    script = os.path.join(here, "postfix.sh")
    started = subprocess.run([script, "start", state], capture_output=True, timeout=120)
    check("own postfix started", started.returncode, 0)
    try:
        own = read_env(os.path.join(state, "peer.env"))
        data = DataFolder(folder, own)
        client = imap(own)
        pf = os.path.join(own["QM_PEER_DIR"], "postfix")
        subprocess.run(["postfix", "-c", pf, "stop"], capture_output=True, timeout=60)
        subject = f"Outbox retry {tag}"
        data.call("save_draft", {"draft": draft("R" + tag, own["QM_PEER_ADDRESS"], subject)})
        events = data.outbox()
        waiting = [e for e in events if e["kind"] == "sendWaiting"]
        check("waiting", [(e["draftId"], e["announce"], e["message"].startswith("Couldn't reach the outgoing server."))
                          for e in waiting], [("R" + tag, False, True)])
        check("queued again", data.value("SELECT json_extract(payload, '$.sendAttempts') FROM draft WHERE id = ?",
                                         "R" + tag), 1)
        check("state", data.value("SELECT state FROM draft WHERE id = ?", "R" + tag), "queued")
        # Back: once Postfix answers again, the retry is brought forward and goes out.
        subprocess.run(["postfix", "-c", pf, "start"], capture_output=True, timeout=60)
        port = int(own["QM_PEER_PORT_SUBMISSION"])
        for _ in range(300):
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                time.sleep(0.1)
        data.call("pull_forward_queued", {"to": "2000-01-01T00:00:00Z"})
        events = data.outbox()
        check("sent once back", [e for e in events if e["kind"] == "sent"], [{"kind": "sent", "draftId": "R" + tag}])
        check("arrived", len(wait_for(client, "INBOX", subject)), 1)
        client.logout()
        data.db.close()
    finally:
        subprocess.run([script, "stop", state], capture_output=True, timeout=120)

finish()
