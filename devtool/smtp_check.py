#!/usr/bin/python3
"""qm-dev smtp write and send from outside: the written message read by Python's email package,
and a send to an aiosmtpd server on loopback that this script runs itself.
usage: smtp_check.py PATH/TO/qm-dev"""
import email
import email.policy
import json
import os
import socket
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_support  # noqa: E402
from check_support import check, finish  # noqa: E402

from aiosmtpd.controller import Controller  # noqa: E402

DRAFT = {
    "id": "CHECK-1", "accountId": "a", "updatedAt": "2026-01-01T00:00:00Z",
    "to": [{"name": "Bob Example", "address": "bob@x.test"}],
    "bcc": [{"name": "", "address": "hidden@x.test"}],
    "subject": "Gr\u00fc\u00dfe", "body": "<p>Hello <b>Bob</b></p>",
    "attachments": [{"id": "f1", "filename": "r\u00e9sum\u00e9.pdf", "mimeType": "application/pdf", "size": 5}],
}

with tempfile.TemporaryDirectory() as files:
    with open(f"{files}/f1", "wb") as f:
        f.write(b"%PDF\x00")
    draft = json.dumps(DRAFT).encode()

    out, _ = check_support.run(["smtp", "write", "--from", "alex@x.test", "--name", "Alex", "--files", files], draft)
    msg = email.message_from_bytes(out.encode(), policy=email.policy.default)
    check("subject", str(msg["Subject"]), "Gr\u00fc\u00dfe")
    check("to", str(msg["To"]), "Bob Example <bob@x.test>")
    check("no Bcc", msg["Bcc"], None)
    parts = [(p.get_content_type(), p.get_filename()) for p in msg.walk() if not p.is_multipart()]
    check("parts", parts, [("text/plain", None), ("text/html", None), ("application/pdf", "r\u00e9sum\u00e9.pdf")])
    check("attachment bytes", [p.get_payload(decode=True) for p in msg.walk() if p.get_filename()], [b"%PDF\x00"])
    check("defects", [d for p in msg.walk() for d in p.defects], [])

    # Missing attachment bytes and an unreadable draft are refused with a reason.
    check_support.run(["smtp", "write", "--files", "/nonexistent"], draft, status=1)
    check_support.run(["smtp", "write"], b"{not json", status=1)

    taken = []

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            taken.append(envelope)
            return "250 OK"

    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    controller = Controller(Handler(), hostname="127.0.0.1", port=port)
    controller.start()
    try:
        out, _ = check_support.run(["smtp", "send", "--server", f"127.0.0.1:{port}", "--security", "none",
                                    "--from", "alex@x.test", "--files", files], draft)
        check("sent line", out.startswith("sent <"), True)
        check("envelope", [(e.mail_from, e.rcpt_tos) for e in taken], [("alex@x.test", ["bob@x.test", "hidden@x.test"])])
        check("Bcc not in the message", b"hidden@x.test" in taken[0].original_content, False)

        # A recipient with a line break never reaches the server.
        _, err = check_support.run(["smtp", "send", "--server", f"127.0.0.1:{port}", "--security", "none",
                                    "--from", "alex@x.test", "--to", "a@x.test\r\nRCPT TO:<b@x.test>", "--files",
                                    files], draft, status=1)
        check("refused address", err.splitlines()[0],
              "\u201ca@x.test\r\nRCPT TO:<b@x.test>\u201d isn't an address mail can be sent to.".splitlines()[0])
        check("nothing more taken", len(taken), 1)

        # The server check: a server that offers no sign-in (a relay that trusts this computer's
        # address) passes with a password too; sending reports its own failures.
        env = dict(os.environ, QM_SMTP_PASSWORD="secret")
        out, _ = check_support.run(["smtp", "check", "--server", f"127.0.0.1:{port}", "--security", "none"],
                                   env=env)
        check("check without AUTH", out, "the outgoing server works\n")
        out, _ = check_support.run(["smtp", "check", "--server", f"127.0.0.1:{port}", "--security", "none"])
        check("check without a password", out, "the outgoing server works\n")
    finally:
        controller.stop()

check_support.run(["smtp", "send", "--server", "nohost", "--from", "a@x.test"], status=2)
finish()
