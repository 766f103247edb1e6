#!/usr/bin/env python3
"""qm-dev secrets from outside, against the keyring that keyring.sh started for this run."""
import os
import subprocess
import sys

QM_DEV = sys.argv[1]
failures = []

# It writes and deletes under the program's own service: never in the user's own keyring.
if not os.environ.get("QM_PRIVATE_KEYRING"):
    sys.exit("run this through tests/peers/keyring.sh")


def run(args, stdin=b"", env_extra=None):
    env = {k: v for k, v in os.environ.items() if k not in ("CLAUDECODE", "AI_AGENT", "QUILLMARCH_TEST_ONLY")}
    env.update(env_extra or {})
    return subprocess.run([QM_DEV, "secrets", *args], input=stdin, capture_output=True, env=env, timeout=60)


def check(name, ok, detail=""):
    if not ok:
        failures.append(f"{name}: {detail}")


long_value = ("päss 😀 " * 600).encode() + b"\n"  # several parts, and a line end that must survive
for value in (b"hunter2", long_value, b""):
    r = run(["set", "acct-1"], stdin=value)
    check("set", r.returncode == 0 and r.stdout == b"" and r.stderr == b"", r)
    r = run(["get", "acct-1"])
    check("get gives the value exactly", r.returncode == 0 and r.stdout == value, r.stdout[:40])

# The value never comes from the command line: an extra argument is refused and nothing stored.
r = run(["set", "acct-2", "secret-on-argv"])
check("argv value refused", r.returncode == 2 and b"secret-on-argv" not in r.stderr + r.stdout, r)
r = run(["get", "acct-2"])
check("nothing stored from argv", r.returncode == 1 and r.stdout == b"", r)

r = run(["delete", "acct-1"])
check("delete", r.returncode == 0 and r.stdout == b"", r)
r = run(["get", "acct-1"])
check("deleted key reads as missing", r.returncode == 1 and r.stdout == b"" and b"nothing is stored" in r.stderr, r)
r = run(["delete", "acct-1"])
check("deleting a missing key succeeds", r.returncode == 0, r)

# Test-only mode never reaches the keyring: its store lives and dies with the command.
r = run(["set", "acct-3"], stdin=b"agent's", env_extra={"QUILLMARCH_TEST_ONLY": "1"})
check("test-only set", r.returncode == 0 and b"[test-only]" in r.stderr and b"agent's" not in r.stderr, r)
r = run(["get", "acct-3"])
check("test-only left nothing in the keyring", r.returncode == 1 and r.stdout == b"", r)

if failures:
    print("\n".join(failures))
    print(f"0 passed, {len(failures)} failed")
    sys.exit(1)
print("qm-dev secrets: all checks passed")
