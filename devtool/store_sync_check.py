#!/usr/bin/python3
"""qm-dev store call: single operations of the sync engine's and the outbox's store interfaces
run on a data folder from outside. A refused header batch writes nothing, search hits leave
the folder's highest UID alone, a draft is claimed once, and a draft's server copy comes back
with its folder and UIDVALIDITY.
usage: store_sync_check.py PATH/TO/qm-dev"""
import json
import os
import sqlite3
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, run  # noqa: E402

INBOX = {"id": "A/INBOX", "accountID": "A", "name": "INBOX", "role": "inbox"}


def call(folder, op, args, status=0):
    out, err = run(["store", "call", folder, op, json.dumps(args)], status=status)
    return (json.loads(out) if status == 0 else err.strip())


def header(uid, day):
    return {"uid": uid, "messageId": f"<m{uid}@example.com>", "subject": f"Note {uid}",
            "from": {"name": "Ann", "address": "ann@example.com"}, "date": f"2026-01-{day:02d}T09:00:00Z"}


with tempfile.TemporaryDirectory() as folder:
    run(["store", "ingest", folder])  # makes the database
    db = sqlite3.connect(os.path.join(folder, "mail.sqlite"))
    with db:
        db.execute("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
                   "VALUES ('A', 'Me', 'me@example.com', 0, '{}', 0)")

    folders = call(folder, "upsert_folder", {"accountID": "A", "folders": [
        {"name": "INBOX", "role": "inbox"}, {"name": "Sent", "role": "sent"}, {"name": "Drafts", "role": "drafts"}]})
    check("folders by name", [f["id"] for f in folders], ["A/Drafts", "A/INBOX", "A/Sent"])
    check("unknown account", call(folder, "upsert_folder", {"accountID": "Z", "folders": []}, status=1),
          "The account Z is not in the mail database.")

    new = call(folder, "save_fetched_headers", {"folder": INBOX, "headers": [header(9, 3), header(4, 1)]})
    check("oldest first", new, ["A/INBOX#4", "A/INBOX#9"])
    check("duplicate UID refused", call(folder, "save_fetched_headers",
                                        {"folder": INBOX, "headers": [header(20, 5), header(20, 6)]}, status=1),
          "The mail server sent the UID 20 twice in one batch of message headers.")
    check("nothing of it stored", call(folder, "known_uids", {"folderID": "A/INBOX", "uids": [4, 9, 20]}), [4, 9])

    check("search hit stored", call(folder, "save_searched_headers", {"folder": INBOX, "headers": [header(700, 7)]}),
          ["A/INBOX#700"])
    check("highest UID kept", call(folder, "folder", {"folderID": "A/INBOX"})["highestUID"], 9)

    draft = {"id": "D1", "accountId": "A", "updatedAt": "2026-01-01T00:00:00Z", "state": "editing"}
    call(folder, "save_draft", {"draft": draft})
    copy = {"accountID": "A", "folderID": "A/Drafts", "uidValidity": 41, "uid": 12}
    check("copy recorded", call(folder, "set_server_draft_uid", {"copy": copy, "draftID": "D1"}),
          {"stored": True, "previous": None})
    queued = dict(draft, state="queued", sendAt="2026-01-02T00:00:00Z")
    check("queued", call(folder, "save_draft_if_state", {"draft": queued, "expected": "editing"}), True)
    claim = {"now": "2026-01-02T00:00:00Z", "claimer": 7}
    check("claimed", [d["id"] for d in call(folder, "claim_due_drafts", claim)], ["D1"])
    check("claimed once", call(folder, "claim_due_drafts", claim), [])
    check("not discarded while sending", call(folder, "delete_sent_draft", {"draftID": "D1"}),
          {"deleted": False, "copy": None})
    check("copy with its place", call(folder, "delete_draft", {"draftID": "D1"}), copy)

    sent = dict(header(0, 2), messageId="<d1.x@example.com>")
    call(folder, "record_sent_copy", {"accountID": "A", "header": sent, "body": {"text": "Hi", "textExpected": True}})
    check("placeholder UID", call(folder, "message_for_sync", {"messageID": "A/Sent#-1"})["uid"], -1)

finish()
