#!/usr/bin/python3
"""Runs qm-dev's assistants commands as a developer would, on a data folder whose mailbox is
written with SQLite beside the tool: the accounts an assistant sees, a conversation it may
read and one it may not (a sign-in code), the screening's findings, and a draft that is
checked, saved and marked in assistants.json."""
import json
import os
import sqlite3
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, run  # noqa: E402


def backend(folder, tool, args=None, status=0):
    out = run(["assistants", "backend", tool, json.dumps(args or {}), "--data", folder, "--client", "checker"],
              status=status)[0]
    return json.loads(out)


with tempfile.TemporaryDirectory() as folder:
    check("no account yet", backend(folder, "list_accounts"), [])
    db = sqlite3.connect(os.path.join(folder, "mail.sqlite"))
    config = ('{"provider":"custom","username":"me","imap":{"host":"127.0.0.1","port":993,"security":"tls"},'
              '"smtp":{"host":"127.0.0.1","port":465,"security":"tls"},"auth":"password"}')
    db.execute("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
               "VALUES ('A1', 'Me', 'me@example.com', 0, ?, 0)", (config,))
    db.execute("INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox')")
    for uid, thread, subject, body in [(1, "T-lunch", "Lunch", "Shall we meet at noon?"),
                                       (2, "T-code", "Your sign-in", "Your code: 482913")]:
        db.execute("INSERT INTO message (id, accountID, folderID, uid, threadID, messageID, subject, fromName, "
                   "fromAddress, \"to\", cc, date, isSeen, isFlagged, isAnswered, hasAttachments, bodyText, "
                   "isBodyLoaded, categoryID, senderText, recipientsText, snippet) VALUES (?, 'A1', 'A1/INBOX', ?, ?, "
                   "?, ?, 'Ann', 'ann@friends.example', '[]', '[]', 1700000000000, 0, 0, 0, 0, ?, 1, 'primary', "
                   "'Ann', '', '')", (f"A1/INBOX#{uid}", uid, thread, f"<m{uid}@friends.example>", subject, body))
    db.commit()
    db.close()

    check("the account", backend(folder, "list_accounts"),
          [{"address": "me@example.com", "id": "A1", "name": "Me"}])
    lunch = backend(folder, "read_conversation", {"thread_id": "T-lunch"})
    check("a harmless conversation is read", [m["body"] for m in lunch["messages"]], ["Shall we meet at noon?"])
    check("and stays unread", lunch["unread"], True)
    hidden = "That conversation isn't available: it may be hidden from assistants, or no longer here."
    check("a sign-in code is never read", backend(folder, "read_conversation", {"thread_id": "T-code"}, 1),
          {"error": hidden})
    check("an unknown id reads the same", backend(folder, "read_conversation", {"thread_id": "x' OR 1=1 --"}, 1),
          {"error": hidden})

    screened = json.loads(run(["assistants", "screen", "T-code", "--data", folder])[0])
    check("the screening's verdict", screened["verdict"], "hide")
    check("and its finding", screened["messages"][0]["signInCode"], True)

    check("a draft needs a To", backend(folder, "save_draft", {"cc": ["bob@b.example"], "body": "Hi"}, 1),
          {"error": "A draft needs someone to go to."})
    saved = backend(folder, "save_draft", {"to": ["bob@b.example"], "subject": "Two\r\nlines", "body": "Hi"})
    check("the draft is saved for the identity", saved, {"inDrafts": False, "savedFor": "me@example.com"})
    with open(os.path.join(folder, "assistants.json")) as f:
        marks = json.load(f)["marks"]["marks"]
    check("one mark", [(m["client"], m["neverWrittenTo"]) for m in marks.values()], [("checker", ["bob@b.example"])])

    # The settings file as the app reads it: assistants off, or a file damaged in any way (then
    # the accounts it excluded are unknown), answers every tool as the app does when they are off.
    off = {"error": "Quillmarch didn't answer. Check that Settings \u203a Intelligence \u203a Outside assistants "
                    "is on."}
    whole = '{"settings":{"isOn":true,"excludedAccounts":["A1"]}}'
    for name, text, want in [
            ("an excluded account stays hidden", whole.encode(), {"error": hidden}),
            ("assistants off", b'{"settings":{"isOn":false,"excludedAccounts":[]}}', off),
            ("text after the record", whole.encode() + b" x", off),
            ("a record cut short", whole.encode()[:-2], off),
            ("a byte-order mark", b"\xef\xbb\xbf" + whole.encode(), off),
            ("excluded accounts that are no list", b'{"settings":{"isOn":true,"excludedAccounts":"A1"}}', off),
            ("an empty file", b"", off)]:
        with open(os.path.join(folder, "assistants.json"), "wb") as f:
            f.write(text)
        check(name, backend(folder, "read_conversation", {"thread_id": "T-lunch"}, 1), want)

finish()
