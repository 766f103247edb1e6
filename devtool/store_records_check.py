#!/usr/bin/python3
"""Fills a mail database with SQL from outside (Python's own SQLite) and checks what qm-dev's
store record commands print: conversations, folders and attachments as JSON lines, and the
error texts of unreadable rows."""
import json
import os
import sqlite3
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, run  # noqa: E402


def lines(text):
    return [json.loads(line) for line in text.splitlines()]


MESSAGE = """INSERT INTO message (id, accountID, folderID, uid, messageID, threadID, subject, fromName,
  fromAddress, "to", cc, date, isSeen, isFlagged, isAnswered, hasAttachments, bodyText, isBodyLoaded, categoryID,
  senderText, recipientsText, attachmentNames, userCategoryIDs, signInCode)
  VALUES (?, 'A1', ?, ?, ?, 'T1', ?, 'Ann', ?, ?, '[]', ?, 0, 0, 0, ?, ?, ?, 'primary', '', '', ?, ?, ?)"""

with tempfile.TemporaryDirectory() as folder:
    run(["store", "open", folder])
    db = sqlite3.connect(os.path.join(folder, "mail.sqlite"))
    db.executescript("""
      INSERT INTO account (id, name, address, colorIndex, configuration, createdAt)
        VALUES ('A1', 'Ann', 'ANN@Example.com', 0, '{}', 0);
      INSERT INTO identity (id, accountID, payload)
        VALUES ('I1', 'A1', '{"id":"I1","accountId":"A1","name":"Ann","address":"ÅSA@EXAMPLE.COM"}');
      INSERT INTO folder (id, accountID, name, role, uidValidity, lastSyncedAt, backfillBelowUID)
        VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox', 7, 1700000000000, -5);
      INSERT INTO folder (id, accountID, name, role) VALUES ('A1/Drafts', 'A1', 'Drafts', 'drafts');
    """)
    to = '[{"name":"Bo","address":"bo@example.com"}]'
    db.execute(MESSAGE, ("A1/INBOX#1", "A1/INBOX", 1, "<d@x>", "Copy of a draft", "ann@example.com", to,
                         1700000000000, 1, None, 0, "menu.pdf\nmap.png", "c2,c1", '{"code":"42","expiresAt":null}'))
    db.execute(MESSAGE, ("A1/Drafts#1", "A1/Drafts", 1, "<d@x>", "The draft", "åsa@example.com", to,
                         1700000001000, 0, "text", 1, "", "", None))
    db.execute(MESSAGE, ("A1/INBOX#2", "A1/INBOX", 2, "<e@x>", "From me", "Åsa@Example.com", to,
                         1700000002000, 0, "hi", 1, "", "c3", None))
    db.execute("""INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline, data)
                  VALUES ('X1', 'A1/INBOX#1', 'stored.txt', 'text/plain', 3, 0, x'616263')""")
    db.commit()

    out, _ = run(["store", "messages", folder, "--thread", "T1"])
    thread = lines(out)
    check("thread ids", [m["message"]["id"] for m in thread], ["A1/INBOX#1", "A1/INBOX#2"])
    first = thread[0]
    check("draft copy flags", (first["isDraft"], first["isFromMe"], first["folderRole"]), (True, True, "inbox"))
    check("attachments", [(a["id"], a["filename"], a["dataBytes"]) for a in first["attachments"]],
          [("X1", "stored.txt", 3), ("A1/INBOX#1@pending0", "menu.pdf", None),
           ("A1/INBOX#1@pending1", "map.png", None)])
    check("message keys", list(first["message"])[:5], ["seq", "id", "accountID", "folderID", "uid"])
    check("to", first["message"]["to"], [{"name": "Bo", "address": "bo@example.com"}])
    check("date", first["message"]["date"], "2023-11-14T22:13:20Z")
    check("sign-in code", first["message"]["signInCode"], {"code": "42", "expiresAt": None})
    check("identity address is mine", thread[1]["isFromMe"], True)

    out, _ = run(["store", "messages", folder, "--folder", "A1/INBOX", "--light"])
    check("light bodies", [m["bodyText"] for m in lines(out)], [None, None])
    out, _ = run(["store", "messages", folder, "--folder", "A1/INBOX"])
    check("full bodies", [m["bodyText"] for m in lines(out)], [None, "hi"])

    out, _ = run(["store", "folders", folder, "--account", "A1"])
    check("folders", lines(out), [
        {"id": "A1/Drafts", "accountID": "A1", "name": "Drafts", "role": "drafts", "uidValidity": 0,
         "highestUID": 0, "lastSyncedAt": None, "historyComplete": False, "backfillBelowUID": None,
         "olderOnServer": True},
        {"id": "A1/INBOX", "accountID": "A1", "name": "INBOX", "role": "inbox", "uidValidity": 7,
         "highestUID": 0, "lastSyncedAt": "2023-11-14T22:13:20Z", "historyComplete": False,
         "backfillBelowUID": 0, "olderOnServer": True}])

    out, _ = run(["store", "attachments", folder, "--message", "A1/INBOX#1"])
    check("attachments alone", [a["id"] for a in lines(out)], ["X1"])

    db.execute("""UPDATE message SET "to" = '' WHERE id = 'A1/INBOX#2'""")
    db.commit()
    out, err = run(["store", "messages", folder, "--thread", "T1"], status=1)
    check("empty to", (out, err.startswith("The mail database couldn't be read: A value in the mail database "
                                           "couldn't be read: syntax error")), ("", True))
    db.execute("""UPDATE message SET "to" = '[]', date = 253402207200001 WHERE id = 'A1/INBOX#2'""")
    db.commit()
    _, err = run(["store", "messages", folder, "--thread", "T1"], status=1)
    check("date out of range", err.startswith("The mail database couldn't be read: A value in the mail database "
                                              "couldn't be read: date 253402207200001: "), True)
    db.execute("UPDATE folder SET role = 'Inbox' WHERE id = 'A1/INBOX'")
    db.commit()
    _, err = run(["store", "folders", folder, "--account", "A1"], status=1)
    check("role", err, "The mail database couldn't be read: A value in the mail database couldn't be read: "
                       "folder role Inbox\n")
    db.close()

    run(["store", "messages", folder], status=2)
    run(["store", "folders", os.path.join(folder, "missing"), "--account", "A1"], status=1)

finish("ok")
