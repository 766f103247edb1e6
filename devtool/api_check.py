#!/usr/bin/env python3
"""qm-dev call from outside: answers and errors as JSON, a data folder made, an unreadable
database set aside, two processes opening one folder at once, and any argument text at all
for every command of the catalogue answered without a crash or a hang."""
import json
import os
import random
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, failures, finish, qm_dev, run  # noqa: E402

source = sys.argv[2]
names = re.findall(r'command<[^>]*>\("([^"]+)"', open(os.path.join(source, "api", "commands_table.cpp")).read())
check("catalogue size", len(names), 131)

out, _ = run(["call", "app.info"])
info = json.loads(out)
check("app.info version", info["version"], "1.1.0")
check("app.info keys", sorted(info), list(info))

out, _ = run(["call", "app.info", "{}"], status=1)
check("app.info {}", json.loads(out), {"message": "app.info: invalid type: map, expected unit", "help": None})
out, _ = run(["call", "App.info", "{"], status=1)
check("unknown", json.loads(out)["message"], "No such command: App.info")
out, _ = run(["call", "accounts.remove", '{"id":5}'], status=1)
check("argument error", json.loads(out)["message"],
      "accounts.remove: invalid type: integer `5`, expected a string")

with tempfile.TemporaryDirectory() as temp:
    folder = os.path.join(temp, "a", "b")
    out, _ = run(["call", "accounts.list", "--data", folder, "--events"])
    check("accounts.list", out, "[]\n")
    check("database made", os.path.exists(os.path.join(folder, "mail.sqlite")), True)

    broken = os.path.join(temp, "broken")
    os.mkdir(broken)
    with open(os.path.join(broken, "mail.sqlite"), "wb") as f:
        f.write(b"this is not a database" * 200)
    out, _ = run(["call", "accounts.list", "--data", broken])
    check("after salvage", out, "[]\n")
    check("set aside", any(n.startswith("mail-unopened-") and n.endswith(".sqlite") for n in os.listdir(broken)), True)

    # Two processes open one new folder at the same moment: both answer.
    shared = os.path.join(temp, "shared")
    procs = [subprocess.Popen([qm_dev, "call", "accounts.list", "--data", shared], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) for _ in range(2)]
    for p in procs:
        o, e = p.communicate(timeout=120)
        check("concurrent open", (p.returncode, o, e), (0, b"[]\n", b""))
    check("no set-aside", [n for n in os.listdir(shared) if n.startswith("mail-unopened-")], [])

# In test-only mode a call's throw-away folder in the temporary folder goes when the call ends,
# and a folder left by a call whose process is gone goes at the next call's start; a running
# copy's folder and a kept database stay.
with tempfile.TemporaryDirectory() as temp:
    test_env = dict(os.environ, TMPDIR=temp, QUILLMARCH_TEST_ONLY="1")
    gone = subprocess.Popen(["true"])
    gone.wait()
    for name in (f"QuillmarchTestOnly-{gone.pid}", f"QuillmarchTestOnly-{os.getpid()}", "QuillmarchTestOnlyKept-run"):
        os.makedirs(os.path.join(temp, name, "Downloads"))
    call = subprocess.Popen([qm_dev, "call", "--lines"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=test_env)
    call.stdin.write(b"app.info null\n")
    call.stdin.flush()
    check("test-only call answers", bool(call.stdout.readline()), True)
    # Where the call saves and opens attachments, with a file in it, while the call runs.
    own = os.path.join(temp, f"QuillmarchTestOnly-{call.pid}", "Downloads")
    os.makedirs(own)
    with open(os.path.join(own, "saved.pdf"), "wb") as f:
        f.write(b"%PDF")
    call.stdin.close()
    call.wait(timeout=120)
    check("test-only call ends", call.returncode, 0)
    check("throw-away folders after the call", sorted(os.listdir(temp)),
          sorted([f"QuillmarchTestOnly-{os.getpid()}", "QuillmarchTestOnlyKept-run"]))

# Any JSON at all, for every command: one JSON answer a call, never a crash or a hang.
rng = random.Random(28)
seeds = ['{"id":"x","threadIds":["a"],"mailbox":{"kind":"inbox"},"accountId":null,"query":"a"}',
         '[["a"],1,-1,1.5e300,"\\u0000",{"":[]}]', 'null', 'true', '"text"', '18446744073709551616',
         '{"a":{"b":[{"c":null}]}}', "[" * 300 + "]" * 300, '{"id":"\\ud800"}', '{"id":"x","id":"y"}']
lines = []
for name in names:
    for _ in range(20):
        text = rng.choice(seeds)
        mode = rng.randrange(3)
        if mode == 1:
            text = text[:rng.randrange(len(text) + 1)]
        elif mode == 2 and text:
            chars = list(text)
            for _ in range(3):
                chars[rng.randrange(len(chars))] = chr(rng.randrange(32, 127))
            text = "".join(chars)
        lines.append(f"{name} {text}")
out, _ = run(["call", "--lines"], data=("\n".join(lines) + "\n").encode())
answers = out.splitlines()
check("one answer a call", len(answers), len(lines))
for line, answer in zip(lines, answers):
    try:
        value = json.loads(answer)
    except ValueError:
        failures.append(f"{line!r}: answer is not JSON: {answer!r}")
        continue
    if isinstance(value, dict) and "message" in value and not value["message"]:
        failures.append(f"{line!r}: empty error message")

finish()
