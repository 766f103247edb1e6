#!/usr/bin/python3
"""qm-dev store list|search|counts: three conversations stored through `store ingest`, one
pinned and one moved to trash with Python's sqlite3; the pages, the search and the counts
are checked from outside, and bad filter arguments are refused.
usage: store_lists_check.py PATH/TO/qm-dev"""
import json
import os
import sqlite3
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, run  # noqa: E402


def header(uid, mid, date, subject, seen=False, **more):
    line = {"account": "A1", "folder": "A1/INBOX", "uid": uid, "messageID": mid, "subject": subject,
            "from": {"name": "Bo", "address": "bo@example.com"}, "dateMs": date, "isSeen": seen}
    line.update(more)
    return json.dumps(line)


def threads(out):
    return [t["threadID"] for t in json.loads(out)["threads"]]


with tempfile.TemporaryDirectory() as folder:
    lines = [
        header(1, "<budget@x>", 1000, "Budget"),
        header(2, "<lunch@x>", 2000, "Lunch", seen=True),
        header(3, "<re@x>", 3000, "Re: Budget", seen=True, inReplyTo="<budget@x>", references=["<budget@x>"]),
        header(4, "<old@x>", 500, "Old budget notes", seen=True),
        header(5, "<gone@x>", 4000, "Gone"),
    ]
    run(["store", "ingest", folder], ("\n".join(lines) + "\n").encode())
    db = sqlite3.connect(os.path.join(folder, "mail.sqlite"))
    db.execute("INSERT INTO threadState (threadID, pinnedAt) VALUES ('A1:<old@x>', 1)")
    db.execute("UPDATE message SET pendingAction = 'trash' WHERE messageID = '<gone@x>'")
    db.commit()
    db.close()

    out, _ = run(["store", "list", folder, '{"view": "inbox"}'])
    check("inbox: pinned first, then newest activity", threads(out),
          ["A1:<old@x>", "A1:<budget@x>", "A1:<lunch@x>"])
    first = json.loads(out)["threads"][1]
    check("summary of a page row", {k: first[k] for k in ("subject", "latestAt", "messageCount", "unreadCount",
                                                           "pinned", "categoryId")},
          {"subject": "Budget", "latestAt": 3000, "messageCount": 2, "unreadCount": 1, "pinned": False,
           "categoryId": "primary"})
    out, _ = run(["store", "list", folder, '{"folder": "A1/INBOX", "limit": 2}'])
    check("folder page of 2", threads(out), ["A1:<old@x>", "A1:<budget@x>"])
    whole, _ = run(["store", "list", folder, '{"view": "inbox", "limit": "all"}'])
    big, _ = run(["store", "list", folder, '{"view": "inbox", "limit": 1000000}'])
    check("the whole list, written row by row, reads as one large page", whole, big)
    out, _ = run(["store", "list", folder, '{"view": "inbox", "limit": "all", "accounts": []}'])
    check("the whole list of no accounts", json.loads(out), {"threads": []})
    out, _ = run(["store", "list", folder, '{"view": "inbox", "accounts": []}'])
    check("no accounts", threads(out), [])
    out, _ = run(["store", "search", folder, "budget"])
    check("search", threads(out), ["A1:<old@x>", "A1:<budget@x>"])
    out, _ = run(["store", "search", folder, "budget", "--limit", "0"])
    check("search of 0", threads(out), [])
    out, _ = run(["store", "counts", folder])
    counts = json.loads(out)
    check("inbox count", counts.get("view:inbox"), 1)
    check("folder count", counts.get("folder:A1/INBOX"), 1)
    check("category count", counts.get("category:primary"), 1)
    check("drafts count", counts.get("view:drafts"), 0)

    _, err = run(["store", "list", folder, '{"view": "Inbox"}'], status=2)
    check("unknown view", "unknown view" in err, True)
    run(["store", "list", folder, '{"view": "inbox", "folder": "A1/INBOX"}'], status=2)
    run(["store", "list", folder, '{"view": "inbox", "view": "sent"}'], status=2)
    run(["store", "list", folder, "[not json"], status=2)
    run(["store", "list", folder, '{"view": "inbox", "limit": "most"}'], status=2)
    run(["store", "list", folder, '{"view": "inbox", "limit": -1}'], status=2)
    run(["store", "counts", os.path.join(folder, "nothing-here")], status=1)

finish("ok")
