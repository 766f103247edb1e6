#!/usr/bin/python3
"""qm-dev store ingest|thread: a reply stored before its parent, a linking message merging
two conversations, and the merged-away id opening the surviving one with its summary; the
rows are checked with Python's sqlite3.
usage: store_mail_check.py PATH/TO/qm-dev"""
import json
import os
import sqlite3
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, run  # noqa: E402


def header(uid, mid, date, subject="Plans", **more):
    line = {"account": "A1", "folder": "A1/INBOX", "uid": uid, "messageID": mid, "subject": subject,
            "from": {"name": "Bo", "address": "bo@example.com"}, "dateMs": date}
    line.update(more)
    return json.dumps(line)


with tempfile.TemporaryDirectory() as folder:
    lines = [
        header(2, "<reply@x>", 2000, "Re: Plans", inReplyTo="<parent@x>", references=["<parent@x>"]),
        header(1, "<parent@x>", 1000),
        header(3, "<other@x>", 500, "Lunch"),
        header(4, "<link@x>", 3000, "Re: both", references=["<other@x>", "<parent@x>"]),
        header(4, "<link@x>", 3000, "Re: both"),
        '{"account": "A1"}',
    ]
    out, err = run(["store", "ingest", folder], ("\n".join(lines) + "\n").encode(), status=1)
    results = [json.loads(x) for x in out.splitlines()]
    check("threads", [r.get("threadID") for r in results],
          ["A1:<reply@x>", "A1:<reply@x>", "A1:<other@x>", "A1:<other@x>", None])
    check("repeat", results[-1], {"new": False})
    check("bad line reported", "folder" in err, True)

    db = sqlite3.connect(os.path.join(folder, "mail.sqlite"))
    check("aliases", db.execute("SELECT threadID, canonicalID FROM threadAlias").fetchall(),
          [("A1:<reply@x>", "A1:<other@x>")])
    check("one thread", db.execute("SELECT COUNT(DISTINCT threadID) FROM message").fetchone()[0], 1)
    db.close()

    out, _ = run(["store", "thread", folder, "A1:<reply@x>"])
    opened = json.loads(out)
    check("opened id", opened["threadID"], "A1:<other@x>")
    check("reading order", [m["id"] for m in opened["messages"]],
          ["A1/INBOX#3", "A1/INBOX#1", "A1/INBOX#2", "A1/INBOX#4"])
    check("summary", {k: opened[k] for k in ("accountId", "subject", "messageCount", "unreadCount",
                                             "latestMessageId", "latestAtMs", "categoryId", "folderRoles",
                                             "waitingSinceMs", "signInCode")},
          {"accountId": "A1", "subject": "Lunch", "messageCount": 4, "unreadCount": 4,
           "latestMessageId": "A1/INBOX#4", "latestAtMs": 3000, "categoryId": "primary",
           "folderRoles": ["inbox"], "waitingSinceMs": None, "signInCode": None})
    check("participants", opened["participants"], [{"name": "Bo", "address": "bo@example.com"}])
    check("message fields", {k: opened["messages"][0][k] for k in ("from", "folderRole", "dateMs", "isFromMe")},
          {"from": {"name": "Bo", "address": "bo@example.com"}, "folderRole": "inbox", "dateMs": 500,
           "isFromMe": False})
    out, _ = run(["store", "thread", folder, "A1:<none@x>"])
    check("absent", json.loads(out), {"threadID": None, "messages": []})

finish("ok")
