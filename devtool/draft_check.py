#!/usr/bin/python3
"""qm-dev draft build on a database that Python's sqlite3 fills: the reply to a message whose
HTML carries a script, and the forward of one with an attachment that was never downloaded.
usage: draft_check.py PATH/TO/qm-dev"""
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


CONFIG = ('{"provider":"gmail","username":"me@example.com","imap":{"host":"imap.gmail.com","port":993,'
          '"security":"tls"},"smtp":{"host":"smtp.gmail.com","port":465,"security":"tls"},"auth":"password"}')

with tempfile.TemporaryDirectory() as folder:
    run(["store", "open", folder])
    db = sqlite3.connect(f"{folder}/mail.sqlite")
    db.execute("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
               "VALUES ('A1', 'Me', 'me@example.com', 0, ?, 0)", (CONFIG,))
    db.execute("INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox')")
    db.execute("""INSERT INTO message (id, accountID, folderID, uid, messageID, threadID, subject, fromName,
                  fromAddress, "to", cc, date, isSeen, isFlagged, isAnswered, hasAttachments, bodyHTML,
                  isBodyLoaded, categoryID, senderText, recipientsText)
                  VALUES ('A1/INBOX#1', 'A1', 'A1/INBOX', 1, '<m1@x>', 'T1', 'Lunch', 'Bob', 'bob@x.com',
                  '[{"name":"Me","address":"me@example.com"}]', '[]', 1709629620000, 0, 0, 0, 1,
                  '<p onclick="steal()">Hi<script>alert(1)</script></p>', 1, 'primary', '', '')""")
    db.execute("INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline) "
               "VALUES ('A1/INBOX#1@0', 'A1/INBOX#1', 'plan.pdf', 'application/pdf', 10, 0)")
    db.commit()
    db.close()

    reply = json.loads(run(["draft", "build", folder, "--kind", "reply", "--thread", "T1"]))
    check("reply to", reply["to"], [{"name": "Bob", "address": "bob@x.com"}])
    check("reply subject", reply["subject"], "Re: Lunch")
    check("reply references", reply["references"], ["<m1@x>"])
    check("reply quote", reply["quotedHtml"],
          '<p data-quillmarch-own="reply" data-quillmarch-from="Bob" data-quillmarch-when="Tue, 5 Mar 2024 at 09:07">'
          'On Tue, 5 Mar 2024 at 09:07, Bob &lt;bob@x.com&gt; wrote:</p><blockquote type="cite"><p>Hi</p></blockquote>')

    forward = json.loads(run(["draft", "build", folder, "--kind", "forward", "--thread", "T1"]))
    check("forward subject", forward["subject"], "Fwd: Lunch")
    check("forward attachments", forward["attachments"], [])
    check("forward names what it left", forward["body"].endswith(
        '<p data-quillmarch-own="not-attached">Not attached (not downloaded yet): plan.pdf</p>'), True)

    new = json.loads(run(["draft", "build", folder, "--kind", "new", "--account", "A1"]))
    check("new body", new["body"], "<p><br></p>")
    run(["draft", "build", folder, "--kind", "sideways", "--thread", "T1"], status=2)

finish("draft build: all checks passed")
