#!/usr/bin/env python3
"""qm-dev call accounts.addMicrosoft from outside, against the oauth2 Dovecot fixture and its
local sign-in authority: the browser sign-in (authorize, redirect, token exchange) runs to its
end, the new tokens sign in to the IMAP server with XOAUTH2, and the account is added. On one
ApiCore (call --lines): the account is listed, signs in again, and a second add of the same
address is refused. Outside test-only mode the local authority options are ignored."""
import json
import os
import subprocess
import sys
import urllib.request

QM_DEV = sys.argv[1]
failures = []


def check(name, ok, detail=""):
    if not ok:
        failures.append(f"{name}: {detail}")


peer = {}
for line in open(os.path.join(os.environ["QM_PEERS_STATE"], "dovecot-oauth2", "peer.env")):
    key, _, value = line.strip().partition("=")
    peer[key] = value[1:-1] if value.startswith("'") and value.endswith("'") else value
authority = peer["QM_PEER_AUTHORITY"]
# A client id of this script's own: the counts it reads on the shared authority are its own.
client_id = f"qm-dev-check-{os.getpid()}"
urllib.request.urlopen(urllib.request.Request(authority + "/control/add-client-id", json.dumps(client_id).encode(),
                                              method="POST"), timeout=10).read()


def stats():
    return json.loads(urllib.request.urlopen(f"{authority}/control/stats?client_id={client_id}", timeout=10).read())


def env(test_only):
    out = {k: v for k, v in os.environ.items() if k not in ("CLAUDECODE", "AI_AGENT", "QUILLMARCH_TEST_ONLY")}
    if test_only:
        out["QUILLMARCH_TEST_ONLY"] = "1"
    return out


options = ["--secrets", "memory", "--microsoft-client-id", client_id, "--microsoft-authority", authority + "/common",
           "--microsoft-imap", f"127.0.0.1:{peer['QM_PEER_PORT_IMAPS']}", "--ca", peer["QM_PEER_CA"]]

# One ApiCore for the whole conversation: each line is answered before the next is chosen.
tool = subprocess.Popen([QM_DEV, "call", "--lines", *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        text=True, env=env(True))


def call(name, args):
    tool.stdin.write(f"{name} {json.dumps(args)}\n")
    tool.stdin.flush()
    return json.loads(tool.stdout.readline() or "{}")


try:
    added = call("accounts.addMicrosoft", {"name": " Work ", "address": None})
    check("added", added.get("address") == peer["QM_PEER_USER"] and added.get("name") == "Work"
          and added.get("provider") == "outlook", added)
    st = stats()
    check("signed in through the authority", st["authorize_requests"] == 1 and st["token_requests"] == 1, st)

    listed = call("accounts.list", None)
    check("listed", [a.get("id") for a in listed] == [added.get("id")] if isinstance(listed, list) else False, listed)

    again = call("accounts.signInMicrosoft", {"id": added.get("id")})
    check("signed in again", again.get("id") == added.get("id"), again)
    check("a second browser sign-in", stats()["authorize_requests"] == 2, stats())

    twice = call("accounts.addMicrosoft", {"name": "", "address": None})
    check("a second add refused", twice.get("message") == "This account is already in Quillmarch.", twice)
finally:
    tool.stdin.close()
    tool.wait(timeout=60)
check("the tool ended", tool.returncode == 0, tool.returncode)

# A token the mail server refuses (the authority hands out one it does not vouch for): nothing is added.
urllib.request.urlopen(urllib.request.Request(authority + "/control/token-reply", json.dumps({"client_id": client_id, "status": 200, "body": json.dumps(
    {"access_token": "never-issued", "refresh_token": "rt", "expires_in": 3600})}).encode(), method="POST"),
    timeout=10).read()
r = subprocess.run([QM_DEV, "call", "accounts.addMicrosoft", '{"name":"","address":"alice@quillmarch.test"}', *options],
                   capture_output=True, text=True, env=env(True), timeout=90)
check("a refused token adds nothing", r.returncode == 1 and json.loads(r.stdout or "{}").get("message")
      == "Microsoft rejected the sign-in. Sign in again.", r)

r = subprocess.run([QM_DEV, "call", "accounts.addMicrosoft", '{"name":"","address":null}', *options],
                   capture_output=True, text=True, env=env(False), timeout=90)
check("no client id outside test-only mode",
      json.loads(r.stdout or "{}").get("message") == "Microsoft sign-in is not set up in this build.", r)

for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
