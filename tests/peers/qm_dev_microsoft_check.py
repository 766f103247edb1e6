#!/usr/bin/env python3
"""qm-dev call accounts.addMicrosoft from outside, against the local sign-in authority.

The browser sign-in runs to its end (authorize, redirect, token exchange); the mail server it
then tries is a closed local port, so the answer is the connection's error and nothing is added.
Outside test-only mode the local authority options are ignored."""
import json
import os
import socket
import subprocess
import sys
import urllib.request

QM_DEV = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
failures = []


def check(name, ok, detail=""):
    if not ok:
        failures.append(f"{name}: {detail}")


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


authority = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_authority.py"), "--client-id", "c1",
                              "--email", "Me@Quillmarch.test"], stdout=subprocess.PIPE, text=True)
try:
    port = int(authority.stdout.readline())
    base = f"http://127.0.0.1:{port}"

    def call(args, test_only=True):
        env = {k: v for k, v in os.environ.items() if k not in ("CLAUDECODE", "AI_AGENT", "QUILLMARCH_TEST_ONLY")}
        if test_only:
            env["QUILLMARCH_TEST_ONLY"] = "1"
        return subprocess.run([QM_DEV, "call", "accounts.addMicrosoft", '{"name":"","address":null}', "--secrets",
                               "memory", "--microsoft-client-id", "c1", "--microsoft-authority", base + "/common",
                               "--microsoft-imap", f"127.0.0.1:{closed_port()}", *args],
                              capture_output=True, text=True, env=env, timeout=90)

    r = call([])
    check("refused by the mail server", r.returncode == 1, r)
    answer = json.loads(r.stdout or "{}")
    check("the connection's error", answer.get("message", "").startswith("Nothing is answering at 127.0.0.1:"), r.stdout)
    stats = json.loads(urllib.request.urlopen(base + "/control/stats", timeout=10).read())
    check("signed in through the authority", stats["authorize_requests"] == 1 and stats["token_requests"] == 1, stats)

    r = call([], test_only=False)
    check("no client id outside test-only mode",
          json.loads(r.stdout or "{}").get("message") == "Microsoft sign-in is not set up in this build.", r)
finally:
    authority.terminate()
    authority.wait(timeout=10)

for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
