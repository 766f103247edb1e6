#!/usr/bin/python3
"""qm-dev sync run from outside: without --watch it ends once the first pass is over, whatever
the pass ended with; here the server can't be reached, so the pass fails (the worker retries a
first failure once, 2 s later) and the run ends with the failure instead of waiting for the next
pass.
usage: sync_check.py PATH/TO/qm-dev"""
import json
import os
import socket
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, run  # noqa: E402

# A port nothing listens on: bound, then closed.
s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()

with tempfile.TemporaryDirectory() as folder:
    env = {**os.environ, "QM_SYNC_PASSWORD": "secret"}
    out, _ = run(["sync", "run", "--data", folder, "--server", f"127.0.0.1:{port}", "--user", "me",
                  "--security", "none", "--password-env", "QM_SYNC_PASSWORD"], status=1, env=env)
    events = [json.loads(line) for line in out.splitlines()]
    states = [e["state"] for e in events if e["kind"] == "workerState"]
    check("the run ends on the failed pass", states[-1:], ["failed"])
    check("the pass checked for mail first", "syncing" in states, True)

finish()
