#!/usr/bin/python3
"""qm-dev store apply-rules|pending: rules stored from outside act on ingested mail in their
list order (trash wins), their actions are due at once, a user's move waits out the grace,
and a trace of a finished move is never due.
usage: store_actions_check.py PATH/TO/qm-dev"""
import json
import os
import sqlite3
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, run  # noqa: E402


def header(uid, sender, subject):
    return json.dumps({"account": "A1", "folder": "A1/INBOX", "uid": uid, "messageID": f"<m{uid}@x>",
                       "subject": subject, "from": {"name": "", "address": sender}, "dateMs": 1000 * uid})


def rule(rule_id, value, actions):
    return json.dumps({"id": rule_id, "name": rule_id, "isEnabled": True,
                       "conditions": [{"field": "from", "match": "endsWith", "value": value}],
                       "matchAll": True, "actions": actions}, separators=(",", ":"))


NOW = "2025-07-01T12:00:00Z"  # 1751371200000 ms


with tempfile.TemporaryDirectory() as folder:
    lines = [header(1, "news@shop.example", "Sale"), header(2, "ann@friends.example", "Hi"),
             header(3, "bo@friends.example", "Lunch"), header(4, "cy@friends.example", "Later")]
    run(["store", "ingest", folder], ("\n".join(lines) + "\n").encode())
    db = sqlite3.connect(os.path.join(folder, "mail.sqlite"))
    with db:
        db.executemany("INSERT INTO mailRule (id, sortOrder, payload) VALUES (?, ?, ?)", [
            ("trash-shop", 0, rule("trash-shop", "@shop.example", [{"trash": {}}])),
            ("file-shop", 1, rule("file-shop", "shop.example", [{"move": {"folderID": "A1/Deals"}}, {"flag": {}}])),
            ("broken", 2, '{"id":"broken"}'),
        ])
        # One fixed time for the rows and for every command (--now), so that no step depends
        # on how long the machine takes between them.
        now_ms = 1_751_371_200_000
        db.execute("UPDATE message SET pendingAction = 'archive', pendingSince = ? WHERE uid = 2", (now_ms,))
        db.execute("UPDATE message SET pendingAction = 'junk', pendingSince = ? WHERE uid = 3", (now_ms - 60000,))
        db.execute("UPDATE message SET pendingAction = 'moved', pendingSince = ? WHERE uid = 4", (now_ms - 60000,))

    out, _ = run(["store", "apply-rules", folder, "A1/INBOX#1", "A1/INBOX#2", "A1/INBOX#404", "--now", NOW])
    check("acted on", json.loads(out), {"actedOn": 1})
    check("rule columns", db.execute(
        "SELECT pendingAction, isFlagged, hasPendingFlags, pendingSince < ? FROM message WHERE uid = 1",
        (now_ms - 3000 * 1000,)).fetchone(), ("trash", 1, 1, 1))

    out, _ = run(["store", "pending", folder, "A1", "--now", NOW])
    check("due", [json.loads(x) for x in out.splitlines()], [
        {"id": "A1/INBOX#1", "pendingAction": "trash", "known": True, "movedToFolder": None},
        {"id": "A1/INBOX#3", "pendingAction": "junk", "known": True, "movedToFolder": None},
    ])
    out, _ = run(["store", "pending", folder, "A1", "--grace", "0", "--now", NOW])
    check("no grace", len(out.splitlines()), 3)
    run(["store", "pending", folder, "A1", "--grace", "ten"], status=2)
    run(["store", "pending", folder, "A1", "--now", "yesterday"], status=2)
    run(["store", "pending", os.path.join(folder, "missing"), "A1"], status=1)

finish("ok")
