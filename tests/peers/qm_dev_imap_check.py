#!/usr/bin/python3
"""Runs qm-dev's IMAP commands against the default Dovecot peer and checks what they print:
the tool as a person pointing it at a server sees it. Reads only; INBOX stays as it was."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "devtool"))
import check_support  # noqa: E402
from check_support import check, failures  # noqa: E402

env_file = os.path.join(os.environ["QM_PEERS_STATE"], "dovecot-default", "peer.env")
peer = {}
for line in open(env_file):
    key, _, value = line.strip().partition("=")
    peer[key] = value[1:-1] if value.startswith("'") and value.endswith("'") else value
connection = ["--port", peer["QM_PEER_PORT_IMAPS"], "--user", peer["QM_PEER_USER"], "--ca", peer["QM_PEER_CA"]]


def run(args, status=0):
    return check_support.run(["imap", *args, *connection], status=status, errors="replace",
                             env={**os.environ, "QM_IMAP_PASSWORD": peer["QM_PEER_PASSWORD"]})


out, _ = run(["folders", "--log"])
# Other peer tests make folders of their own on the same server meanwhile: look for ours.
standard = ["Archive\tarchive", "Drafts\tdrafts", "INBOX\tinbox", "Junk\tjunk", "Sent\tsent", "Trash\ttrash"]
check("folders", [line for line in out.splitlines() if line in standard], standard)
check("log has no password", peer["QM_PEER_PASSWORD"] in out, False)
out, _ = run(["headers", "--folder", "INBOX"])
check("headers", [line.split("\t")[0::4] for line in out.splitlines()[1:]],
      [["1", "Peer message 1"], ["2", "Peer message 2"]])
check("fetch", run(["fetch", "--folder", "INBOX", "--uid", "2"])[0], "text:\nHello 2.\r\n\n")
check("search", run(["search", "--folder", "INBOX", "message 2"])[0], "2\n")
check("gone", run(["fetch", "--folder", "INBOX", "--uid", "99"], status=1)[1],
      "The message is no longer on the server.\n")
check("usage", run(["headers"], status=2)[0], "")

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
