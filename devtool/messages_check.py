#!/usr/bin/env python3
"""The message and desktop commands from outside, without a window: the desktop view of a copy
without a shell, the update check that can't run, quitting that must happen in the window, the
about page; and qm-dev unsubscribe refusing what it must never send."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, run  # noqa: E402

# An ordinary copy, whatever this shell's environment says.
env = {k: v for k, v in os.environ.items() if k not in ("CLAUDECODE", "AI_AGENT", "QUILLMARCH_TEST_ONLY")}

out, _ = run(["call", "desktop.get"], env=env)
check("desktop.get", json.loads(out), {
    "defaultMailApp": {"kind": "blocked", "reason": "notHere"}, "keepRunningBlocked": "notHere",
    "notificationsBlocked": "notHere", "openAtSignInBlocked": "notHere",
    "settings": {"checkForUpdates": True, "keepRunning": True, "notifyNewMail": True, "openAtSignIn": False},
    "systemAccent": None, "systemTextScale": 100, "update": {"kind": "unavailable", "reason": "notHere"},
    "version": "1.1.0"})
out, _ = run(["call", "updates.check"], env=env)
check("updates.check", json.loads(out), {"kind": "unavailable", "reason": "notHere"})
out, _ = run(["call", "desktop.quit"], env=env, status=1)
check("desktop.quit", json.loads(out)["message"], "Quit Quillmarch from its window.")
out, _ = run(["call", "app.about"], env=env)
about = json.loads(out)
check("app.about version", about["version"], "1.1.0")
check("app.about lists libcurl", any(n["package"] == "libcurl" for n in about["notices"]), True)
check("app.about leaves test-only rows out", any("GoogleTest" in n["package"] for n in about["notices"]), False)
out, _ = run(["call", "privacy.week"], env=env)
check("privacy.week", json.loads(out), {"failedSenders": 0, "imageMessages": 0, "links": 0, "trackers": 0})

out, _ = run(["unsubscribe", "not a url"], env=env, status=1)
check("unsubscribe, not a URL", out, "The address isn't a web address.\n")
out, _ = run(["unsubscribe", "http://list.example/u"], env=env, status=1)
check("unsubscribe, not https", out, "Quillmarch unsubscribes only through https addresses.\n")
for address in ("https://127.0.0.1:1/u", "https://0x7f000001/u", "https://[::ffff:10.0.0.1]/u"):
    out, _ = run(["unsubscribe", address], env=env, status=1)
    check("unsubscribe " + address, out, "Quillmarch doesn't send unsubscribe requests to this computer or its local network.\n")
finish()
