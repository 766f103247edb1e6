#!/usr/bin/python3
"""qm-dev store categories|category-edit|category-delete|sender-category|subscriptions|
subscription|phishing-trust|insights on a database whose rows Python's sqlite3 writes:
category sort states and members, a sender's mail refiled, subscriptions grouped by list
and by sender, and a thread's insights.
usage: store_insights_check.py PATH/TO/qm-dev"""
import json
import os
import sqlite3
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_support  # noqa: E402
from check_support import check, finish  # noqa: E402


def run(args, status=0):
    return check_support.run(args, status=status)[0]


def lines(args):
    return [json.loads(line) for line in run(args).splitlines() if line]


def message(db, uid, sender, thread="T", folder="A1/INBOX", listid=None, offers=True, date=0, ids="",
            pending=None):
    unsubscribe = json.dumps({"https": f"https://u.example/{uid}", "mailto": None, "oneClick": True}) if offers else None
    db.execute(
        "INSERT INTO message (id, accountID, folderID, uid, threadID, subject, fromName, fromAddress, \"to\", cc, "
        "date, isSeen, isFlagged, isAnswered, hasAttachments, bodyText, categoryID, senderText, recipientsText, "
        "listID, unsubscribe, userCategoryIDs, pendingAction) VALUES (?, 'A1', ?, ?, ?, 'S', ?, ?, '[]', '[]', ?, 0, "
        "0, 0, 0, '', 'primary', '', '', ?, ?, ?, ?)",
        (f"{folder}#{uid}", folder, uid, thread, sender.split("@")[0], sender, date, listid, unsubscribe, ids, pending))


with tempfile.TemporaryDirectory() as folder:
    run(["store", "open", folder])
    db = sqlite3.connect(os.path.join(folder, "mail.sqlite"))
    db.execute("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
               "VALUES ('A1', 'Me', 'me@example.com', 0, '{}', 0)")
    db.execute("INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox'), "
               "('A1/Trash', 'A1', 'Trash', 'trash')")
    message(db, 1, "ann@list.org", listid="news.list.org", date=100, ids="bills")
    message(db, 2, "bob@list.org", listid="news.list.org", date=300, ids="bills,zz")
    message(db, 3, "Deals@Shop.com", date=50)
    message(db, 4, "deals@shop.com", folder="A1/Trash", date=60, ids="zz")
    message(db, 5, "deals@shop.com", date=70, pending="archive")
    message(db, 6, "friend@x.com", offers=False, thread="T6")
    db.execute("INSERT INTO subscriptionState (\"key\", unsubscribedAt, method) VALUES ('deals@shop.com', 999, 'page')")
    db.execute("INSERT INTO threadInsights (threadID, basisMessageID, payload, createdAt) "
               "VALUES ('T6', 'A1/INBOX#6', '[\"Lunch\",[\"at noon\"]]', 1234)")
    db.commit()
    db.close()

    # Categories: a new one starts over; renaming keeps the state; deleting takes it off mail.
    run(["store", "category-edit", folder, "bills", "Bills", "doc", "--definition", "to pay"])
    run(["store", "category-edit", folder, "zz", "aardvark", "star"])
    got = lines(["store", "categories", folder])
    check("categories", [(c["id"], c["name"], c["sortState"], c["members"]) for c in got],
          [("zz", "aardvark", 2, 2), ("bills", "Bills", 2, 2)])
    run(["store", "recategorize", folder, "bills"])
    got = lines(["store", "categories", folder])
    check("after recategorizing", [(c["id"], c["sortState"], c["members"]) for c in got],
          [("zz", 2, 2), ("bills", 1, 0)])
    run(["store", "category-delete", folder, "zz"])
    check("after deleting", [c["id"] for c in lines(["store", "categories", folder])], ["bills"])

    # Subscriptions: one list of two senders; one sender in two letter cases and folders.
    got = lines(["store", "subscriptions", folder])
    check("subscriptions", sorted((s["key"], s["total"], s["fromName"], s["lastMs"], s["unsubscribedAtMs"])
                                  for s in got),
          [("deals@shop.com", 2, "deals", 60, 999), ("news.list.org", 2, "bob", 300, None)])
    one = lines(["store", "subscription", folder, "deals@shop.com"])
    check("one subscription", [(s["total"], s["lastMs"], s["unsubscribe"]["https"]) for s in one],
          [(2, 70, "https://u.example/5")])
    check("no subscription", run(["store", "subscription", folder, "--thread", "T6"]), "")

    # A sender's mail refiled with a user category.
    change = lines(["store", "sender-category", folder, "DEALS@shop.com", "updates", "notifications", "add"])[0]
    check("sender rows", sorted((r["id"], r["categoryID"], r["userCategoryIDs"]) for r in change["rows"]),
          [("A1/INBOX#3", "primary", ""), ("A1/INBOX#5", "primary", ""), ("A1/Trash#4", "primary", "")])
    again = lines(["store", "sender-category", folder, "deals@shop.com", "updates", "notifications", "add"])[0]
    check("second call", (again["previousOverride"], sorted(r["userCategoryIDs"] for r in again["rows"])),
          ("updates", ["notifications"] * 3))

    check("insights", lines(["store", "insights", folder, "T6"]),
          [{"basisMessageID": "A1/INBOX#6", "createdAtMs": 1234,
            "insights": {"oneLine": "Lunch", "bullets": ["at noon"], "replies": [], "language": "en"}}])
    check("no insights", run(["store", "insights", folder, "T404"]), "null\n")
    check("trust", lines(["store", "phishing-trust", folder, "A1"]),
          [{"trustedCheckedBy": None, "writtenToDomains": []}])

    run(["store", "categories", os.path.join(folder, "missing")], status=1)

finish("ok")
