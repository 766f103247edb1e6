#!/usr/bin/python3
"""qm-dev outbox run from outside, against a small SMTP server of this script's own on loopback:
a draft is sent only once it is due and not undone; a run killed after handing the message over
(before the server confirmed it) leaves the draft "sending", and a later run fails it once the
claim is 20 minutes old, without sending it again; one killed before the hand-over is sent by
the later run.
usage: outbox_check.py PATH/TO/qm-dev"""
import json
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, failures, finish, qm_dev, run  # noqa: E402

T0 = "2026-03-01T10:00:00Z"
# The account files its own Sent copies (a custom server): a send whose outcome is unknown has
# none there, so the text doesn't send the user to look for one.
INTERRUPTED = ("Quillmarch quit before the server confirmed it. It may have been delivered, but its copy in Sent "
               "may be missing: sending it again may deliver it twice.")


class FakeSmtp:
    """Accepts every message; with `stall` it never confirms the data (a server gone quiet)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.stall = False
        self.drop = False
        self.hold_rcpt = False  # says nothing to RCPT until the client goes
        self.rcpt_seen = threading.Event()
        self.connections = 0
        self.messages = []
        self.data_done = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.sock.accept()
            self.connections += 1
            threading.Thread(target=self.session, args=(conn,), daemon=True).start()

    def session(self, conn):
        f = conn.makefile("rb")
        conn.sendall(b"220 fake.test ESMTP\r\n")
        try:
            for line in f:
                cmd = line.strip().upper()
                if cmd.startswith(b"EHLO"):
                    conn.sendall(b"250-fake.test\r\n250 8BITMIME\r\n")
                elif cmd.startswith(b"RCPT") and self.hold_rcpt:
                    self.rcpt_seen.set()
                    f.read()
                    return
                elif cmd.startswith(b"MAIL") or cmd.startswith(b"RCPT"):
                    conn.sendall(b"250 OK\r\n")
                elif cmd == b"DATA":
                    conn.sendall(b"354 go on\r\n")
                    data = b""
                    for part in f:
                        if part == b".\r\n":
                            break
                        data += part
                    self.messages.append(data)
                    self.data_done.set()
                    if self.stall:
                        f.read()  # says nothing until the client goes
                        return
                    if self.drop:
                        return  # the server goes away before confirming
                    conn.sendall(b"250 queued\r\n")
                elif cmd == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 OK\r\n")
        finally:
            conn.close()


smtp = FakeSmtp()
env = {**os.environ, "QM_OUTBOX_PASSWORD": "secret"}


def outbox(folder, now, claim, status=0):
    out, _ = run(["outbox", "run", "--data", folder, "--now", now, "--claim", str(claim),
                  "--password-env", "QM_OUTBOX_PASSWORD"], status=status, env=env)
    return [json.loads(line) for line in out.splitlines()]


def call(folder, op, args):
    out, _ = run(["store", "call", folder, op, json.dumps(args)])
    return json.loads(out) if out else None


def draft(did, send_at, state="queued"):
    return {"id": did, "accountId": "A", "updatedAt": T0, "state": state, "sendAt": send_at,
            "subject": f"Note {did}", "body": "<p>Hello</p>", "to": [{"name": "Bob", "address": "bob@example.com"}]}


with tempfile.TemporaryDirectory() as folder:
    run(["store", "open", folder])
    db = sqlite3.connect(os.path.join(folder, "mail.sqlite"))
    # The IMAP port is closed: filing in Sent fails, which never changes a send's outcome.
    config = {"provider": "custom", "username": "me",
              "imap": {"host": "127.0.0.1", "port": 1, "security": "tls"},
              "smtp": {"host": "127.0.0.1", "port": smtp.port, "security": "none"}, "auth": "password"}
    with db:
        db.execute("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
                   "VALUES ('A', 'Me', 'me@example.com', 0, ?, 0)", (json.dumps(config),))
    call(folder, "upsert_folder", {"accountID": "A", "folders": [
        {"name": "INBOX", "role": "inbox"}, {"name": "Sent", "role": "sent"}, {"name": "Drafts", "role": "drafts"}]})

    def state(did):
        row = db.execute("SELECT state FROM draft WHERE id = ?", (did,)).fetchone()
        return row[0] if row else None

    # The undo window: nothing goes before the send time, an undone draft never goes.
    call(folder, "save_draft", {"draft": draft("Q", "2026-03-01T09:00:10Z")})
    call(folder, "save_draft", {"draft": draft("U", "2026-03-01T09:00:00Z")})
    call(folder, "save_draft_if_state", {"draft": draft("U", "2026-03-01T09:00:00Z", "editing"), "expected": "queued"})
    check("before its time", outbox(folder, "2026-03-01T09:00:05Z", 1), [])
    events = outbox(folder, "2026-03-01T09:00:10Z", 2)
    check("sent when due", [e["kind"] for e in events], ["outboxChanged", "sent", "mailboxChanged", "outboxChanged"])
    check("sent draft", events[1:3], [{"kind": "sent", "draftId": "Q"}, {"kind": "mailboxChanged", "accountId": "A"}])
    check("one message", len(smtp.messages), 1)
    check("sent draft gone", state("Q"), None)
    check("undone draft kept", state("U"), "editing")
    check("sent copy filed", db.execute("SELECT COUNT(*) FROM message WHERE folderID = 'A/Sent' AND uid < 0 "
                                        "AND subject = 'Note Q'").fetchone()[0], 1)

    # Killed after the data went out, before the server's answer.
    smtp.stall = True
    smtp.data_done.clear()
    before = smtp.connections
    call(folder, "save_draft", {"draft": draft("K", T0)})
    proc = subprocess.Popen([qm_dev, "outbox", "run", "--data", folder, "--now", T0, "--claim", "11",
                             "--password-env", "QM_OUTBOX_PASSWORD"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    check("data handed over", smtp.data_done.wait(30), True)
    proc.kill()
    proc.wait()
    check("left sending", state("K"), "sending")
    smtp.stall = False
    # The claim was taken a moment after T0: 20 minutes and a second later it is old enough.
    check("a young claim stays", outbox(folder, "2026-03-01T10:19:00Z", 12), [])
    check("still sending", state("K"), "sending")
    check("failed after 20 minutes", outbox(folder, "2026-03-01T10:20:01Z", 13),
          [{"kind": "sendFailed", "draftId": "K", "message": INTERRUPTED}, {"kind": "outboxChanged"}])
    check("failed", state("K"), "failed")
    check("never sent again", smtp.connections - before, 1)

    # Killed before the data went out (the server hadn't accepted the recipient yet): the
    # message was never handed over, so a later run sends it, once.
    smtp.hold_rcpt = True
    smtp.rcpt_seen.clear()
    before = len(smtp.messages)
    call(folder, "save_draft", {"draft": draft("B", T0)})
    proc = subprocess.Popen([qm_dev, "outbox", "run", "--data", folder, "--now", T0, "--claim", "16",
                             "--password-env", "QM_OUTBOX_PASSWORD"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    check("recipient given", smtp.rcpt_seen.wait(30), True)
    proc.kill()
    proc.wait()
    smtp.hold_rcpt = False
    check("left sending before the data", state("B"), "sending")
    check("a young claim stays", outbox(folder, "2026-03-01T10:19:00Z", 17), [])
    events = outbox(folder, "2026-03-01T10:20:01Z", 18)
    check("sent after 20 minutes", [(e["kind"], e.get("draftId")) for e in events],
          [("outboxChanged", None), ("sent", "B"), ("mailboxChanged", None), ("outboxChanged", None)])
    check("sent once", len(smtp.messages) - before, 1)
    check("gone", state("B"), None)

    # The server goes away after the data, before confirming: the outcome is unknown, so the
    # draft fails at once (the user looks in Sent) and is not tried again.
    smtp.drop = True
    before = smtp.connections
    call(folder, "save_draft", {"draft": draft("G", T0)})
    events = outbox(folder, "2026-03-01T11:00:00Z", 14)
    check("dropped mid-send", [(e["kind"], e.get("draftId")) for e in events],
          [("outboxChanged", None), ("sendFailed", "G"), ("outboxChanged", None)])
    check("failed, not queued", state("G"), "failed")
    check("no retry", outbox(folder, "2026-03-01T12:00:00Z", 15), [])
    check("one attempt", smtp.connections - before, 1)
    smtp.drop = False

    check("usage", run(["outbox", "run"], status=2)[0], "")
    db.close()

finish()
