#!/usr/bin/python3
"""qm-dev store accounts|rules|drafts and json check on the account, rule, detected item and
draft records, run as a user would on a database that Python's sqlite3 fills.
usage: store_config_check.py PATH/TO/qm-dev"""
import json
import os
import sqlite3
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, run  # noqa: E402


CONFIG = ('{"provider":"gmail","username":"ann@gmail.com","imap":{"host":"imap.gmail.com","port":993,'
          '"security":"tls"},"smtp":{"host":"smtp.gmail.com","port":465,"security":"tls"},"auth":"password"}')
RULE = ('{"id":"R1","name":"News","isEnabled":true,"conditions":[{"field":"listID","match":"contains",'
        '"value":"news"}],"matchAll":true,"actions":[{"move":{"folderID":"A1/News"}},{"category":{"_0":"updates"}}]}')
DRAFT = ('{"id":"D1","accountId":"A1","identityId":null,"to":[{"name":"Bo","address":"bo@example.org"}],"cc":[],'
         '"bcc":[],"subject":"Hi","format":"rich","body":"<p>x</p>","markdownSource":null,"quotedHtml":null,'
         '"attachments":[],"inReplyTo":null,"references":[],"replyThreadId":null,"state":"queued",'
         '"sendAt":"2025-03-07T09:30:00Z","remindIfNoReplyBy":null,"serverDraftUid":12,"serverDraftAccountId":null,'
         '"lastError":null,"updatedAt":"2025-03-07T09:29:00Z","isPlainText":false,"sendAttempts":1,'
         '"claimedBy":null,"claimedAt":null}')

with tempfile.TemporaryDirectory() as folder:
    run(["store", "rules", folder], status=1)  # no database: nothing is created
    check("no file made", os.path.exists(os.path.join(folder, "mail.sqlite")), False)
    run(["store", "open", folder])
    db = sqlite3.connect(os.path.join(folder, "mail.sqlite"))
    db.execute("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt, color) "
               "VALUES ('A2', 'Work', 'w@example.com', 1, ?, 2000, NULL)", (CONFIG,))
    db.execute("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt, color) "
               "VALUES ('A1', 'Ann', 'ann@gmail.com', 0, ?, 1000, 'teal')", (CONFIG,))
    db.execute("INSERT INTO mailRule (id, sortOrder, payload) VALUES ('R1', 0, ?), ('R2', 1, ?)",
               (RULE, RULE.replace('"R1"', '"R2"').replace('"_0"', '"categoryID"')))
    db.execute("INSERT INTO draft (id, accountID, state, sendAt, updatedAt, payload) "
               "VALUES ('D1', 'A1', 'queued', 1741339800000, 1741339740000, ?)", (DRAFT,))
    db.commit()

    out, _ = run(["store", "accounts", folder])
    accounts = [json.loads(line) for line in out.splitlines()]
    check("account order", [a["id"] for a in accounts], ["A1", "A2"])
    check("account colour", [a["color"] for a in accounts], ["teal", None])
    check("account configuration", json.dumps(accounts[0]["configuration"], separators=(",", ":")), CONFIG)
    check("account created", accounts[0]["createdAt"], "1970-01-01T00:00:01Z")

    out, err = run(["store", "rules", folder])
    check("rules", out, RULE + "\n")
    check("rules skipped", err, "1 unreadable rule left out\n")

    out, _ = run(["store", "drafts", folder])
    check("drafts", out, DRAFT + "\n")

    db.execute("UPDATE account SET configuration = '{\"provider\":\"gmail\"}' WHERE id = 'A2'")
    db.commit()
    _, err = run(["store", "accounts", folder], status=1)
    check("unreadable account", err, "The mail database couldn't be read: A value in the mail database couldn't "
          "be read: missing field `username` at line 1 column 20\n")
    db.close()

for record, text in (("AccountConfiguration", CONFIG), ("MailRule", RULE), ("Draft", DRAFT)):
    out, _ = run(["json", "check", record], text.encode())
    check(f"json check {record}", out, text + "\n")
out, _ = run(["json", "check", "DetectedItem"],
             b'{"id":"i","kind":"delivery","title":"t","delivery":{},"source":{"accountId":"A","messageId":"M",'
             b'"threadId":"T","sentAt":"2025-03-01T08:00:00+01:00","sender":"S","origin":"rules"}}')
check("json check DetectedItem", json.loads(out)["delivery"]["status"], "shipped")
check("json check DetectedItem time", json.loads(out)["source"]["sentAt"], "2025-03-01T07:00:00Z")
_, err = run(["json", "check", "MailRule"], b'{"id":"R","name":"N","isEnabled":true,"conditions":[],'
             b'"matchAll":true,"actions":["archive"]}', status=1)
check("bare action", err, 'invalid type: string "archive", expected struct variant StoredAction::Archive '
      'at line 1 column 90\n')

finish("ok")
