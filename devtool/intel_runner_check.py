#!/usr/bin/python3
"""Runs `qm-dev intel runner` over a fresh data folder as a developer would and checks the events
it prints: the morning brief posted once at its minute (the counts only, with the model engine
off), not again the same day, and not when the computer wakes more than three hours late; and
the brief commands through `qm-dev call`; and with the scripted model peer as the model server,
the probe's intelligenceChanged and the peer's request log."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, run  # noqa: E402

data = tempfile.mkdtemp(prefix="qm-runner-check-")
env = dict(os.environ, TZ="UTC")


def call(name, args="null"):
    out, _ = run(["call", name, args, "--data", data, "--secrets", "memory"], env=env)
    return out.strip()


def runner(now, status=0):
    out, _ = run(["intel", "runner", "--data", data, "--passes", "1", "--now", now], status=status, env=env)
    return [json.loads(line) for line in out.splitlines() if line.strip()]


try:
    check("engine off", json.loads(call("intelligence.setSettings", json.dumps({
        "engine": "off", "serverAddress": "http://127.0.0.1:11434/v1", "model": "", "writingInstructions": "",
        "writesSummaries": True, "suggestsReplies": True})))["settings"]["engine"], "off")
    check("set brief", call("settings.setMorningBrief", '{"enabled":true,"minute":2000}'), "null")
    check("limited", call("settings.morningBrief"), '{"enabled":true,"minute":1439}')
    check("set 08:00", call("settings.setMorningBrief", '{"enabled":true,"minute":480}'), "null")
    check("write without engine", call("today.writeBrief", '{"force":true}'), '{"state":"unavailable"}')
    today = json.loads(call("today.get", "{}"))
    check("today", (today["sections"], today["trips"], today["summary"]), ([], [], {"state": "unavailable"}))

    counts = {"needsReply": 0, "meetings": 0, "deadlines": 0, "waitingOn": 0, "parcels": 0, "trips": 0}
    check("before 08:00", runner("2026-12-14T07:59:00Z"), [])
    check("posted at 08:30", runner("2026-12-14T08:30:00Z"),
          [{"kind": "morningBrief", "day": "2026-12-14", "written": None, "counts": counts}])
    check("once a day", runner("2026-12-14T09:00:00Z"), [])
    check("waking at 11:30", runner("2026-12-15T11:30:00Z"), [])
    check("at 11:00 the next day", runner("2026-12-16T11:00:00Z"),
          [{"kind": "morningBrief", "day": "2026-12-16", "written": None, "counts": counts}])

    # The model server answering its probe: the pass announces it, and asks nothing else.
    peer = subprocess.Popen([sys.executable, os.path.join(sys.argv[2], "tests/peers/model_server.py")],
                            stdout=subprocess.PIPE)
    try:
        base = "http://127.0.0.1:%d" % int(peer.stdout.readline())
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        script = json.dumps([{"status": 200, "body": json.dumps({"data": [{"id": "llama3.2"}]})}]).encode()
        opener.open(urllib.request.Request(base + "/control/script", data=script)).read()
        out, _ = run(["intel", "runner", "--data", data, "--passes", "1", "--now", "2026-12-16T12:00:00Z",
                      "--ai-server", base + "/v1"], env=env)
        check("probe", [json.loads(line) for line in out.splitlines()], [{"kind": "intelligenceChanged"}])
        sent = json.loads(opener.open(base + "/control/requests").read())
        check("asked", [(r["method"], r["target"]) for r in sent], [("GET", "/v1/models")])
    finally:
        peer.terminate()
        peer.wait()
    run(["intel", "runner", "--data", data, "--passes", "0"], status=2, env=env)
    run(["intel", "runner", "--passes", "1"], status=2, env=env)
finally:
    shutil.rmtree(data, ignore_errors=True)
finish()
