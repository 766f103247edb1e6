#!/usr/bin/python3
"""Runs qm-dev's settings commands as a developer would: a file loads as the program loads
it at start (an unreadable one is kept beside as "<name>.bad-N" and the stricter choice is
used), and a record is written atomically in the file's own layout."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, run  # noqa: E402

with tempfile.TemporaryDirectory() as folder:
    compose = os.path.join(folder, "compose.json")
    check("a missing file", run(["settings", "read", compose])[0].splitlines()[0], "missing")

    run(["settings", "write", compose], b'{"sendChecks":{"off":["replyAll"]}}')
    with open(compose, "rb") as f:
        written = f.read()
    check("compose.json as written", written,
          b'{\n  "undoSendSeconds": 10,\n  "sendChecks": {\n    "off": [\n      "replyAll"\n    ],\n'
          b'    "replyAllLimit": 10,\n    "quiet": {}\n  }\n}')
    check("no temporary file left", sorted(os.listdir(folder)), ["compose.json"])
    check("read back", run(["settings", "read", compose])[0], "read\n" + written.decode() + "\n")
    check("a record that can't be read is not written",
          run(["settings", "write", compose], b'{"undoSendSeconds":-1}', status=1)[0],
          "the record can't be read whole as compose.json\n")

    reader = os.path.join(folder, "reader.json")
    with open(reader, "w") as f:
        f.write('{"remoteImages":"Ask","reader.remoteContentSenders":["a@x"]}')
    out = run(["settings", "read", reader])[0].splitlines()
    check("an unreadable mode", out[:3], ["partly read", "kept as reader.json.bad-1", "{"])
    check("falls back to ask", out[3], '  "remoteImages": "ask",')
    check("the senders stay", '"a@x"' in "\n".join(out), True)
    with open(os.path.join(folder, "reader.json.bad-1")) as f:
        check("the bad file is kept whole", f.read(), '{"remoteImages":"Ask","reader.remoteContentSenders":["a@x"]}')

    assistants = os.path.join(folder, "assistants.json")
    with open(assistants, "w") as f:
        f.write('{"settings":{"isOn":true,"excludedAccounts":["work"]},"marks":{"marks":{"d":{"client":"c"}}}}')
    out = run(["settings", "read", assistants])[0]
    check("a damaged mark", out.splitlines()[:2], ["unreadable", "left as it is until the next write keeps it beside"])
    check("the whole file falls back: assistants off", '"isOn": false' in out and '"work"' not in out, True)
    check("the file is never written at start", os.path.exists(assistants + ".bad-1"), False)

    run(["settings", "read", os.path.join(folder, "notes.json")], status=2)

finish()
