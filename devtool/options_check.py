#!/usr/bin/python3
"""How every qm-dev command reads its options, in qm-dev itself (store search) and in the whole
tool behind it (the rest): "--name=value" is "--name value", an option given twice is a usage
error that names it, and "qm-dev mcp" hands its arguments to the bridge as given.
usage: options_check.py PATH/TO/qm-dev"""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, run  # noqa: E402


def header(uid, mid, date, subject):
    return json.dumps({"account": "A1", "folder": "A1/INBOX", "uid": uid, "messageID": mid, "subject": subject,
                       "from": {"name": "Bo", "address": "bo@example.com"}, "dateMs": date, "isSeen": False})


with tempfile.TemporaryDirectory() as folder:
    run(["store", "ingest", folder], ("\n".join([header(1, "<a@x>", 1000, "Budget"),
                                                  header(2, "<b@x>", 2000, "Budget again")]) + "\n").encode())
    DATES = ["detect", "dates", "next Tuesday at 9"]

    # Each option written both ways gives the same answer; below, that the option was read.
    same = [
        (["store", "search", folder, "budget", "--limit=1"], ["store", "search", folder, "budget", "--limit", "1"]),
        (DATES + ["--ref=2026-10-20T07:15:00Z", "--zone=Europe/Berlin"],
         DATES + ["--ref", "2026-10-20T07:15:00Z", "--zone", "Europe/Berlin"]),
        (["explain-error", "--host=imap.mail.example", "--port=143", "connection refused"],
         ["explain-error", "--host", "imap.mail.example", "--port", "143", "connection refused"]),
        # The value is everything after the first "=", even nothing.
        (["explain-error", "--host=a=b", "connection refused"], ["explain-error", "--host", "a=b", "connection refused"]),
    ]
    for joined, apart in same:
        check(f"{joined[:2]} with '='", run(joined), run(apart))
    check("one of two threads with --limit=1", len(json.loads(run(same[0][0])[0])["threads"]), 1)
    check("--ref= and --zone= are read", json.loads(run(same[1][0])[0])[0]["at"], "2026-10-27T08:00:00Z")
    check("--host= is read", "imap.mail.example" in run(same[2][0])[0], True)
    _, err = run(["store", "search", folder, "budget", "--limit="], status=2)
    check("an empty value is the option's own error", err != "", True)

    # Given twice, in either way of writing, is refused before the command runs.
    twice = [
        (["store", "search", folder, "budget", "--limit", "1", "--limit", "2"], "--limit"),
        (["store", "search", folder, "budget", "--limit=1", "--limit", "1"], "--limit"),
        (DATES + ["--ref", "2026-10-20T07:15:00Z", "--zone", "Europe/Berlin", "--zone=UTC"], "--zone"),
        (["explain-error", "--smtp", "--smtp", "connection refused"], "--smtp"),
        (["detect", "pass", "--data", folder, "--data", folder], "--data"),
    ]
    for args, name in twice:
        out, err = run(args, status=2)
        check(f"{args[:2]} {name} twice", (out, err), ("", f"qm-dev: {name} is given twice; try qm-dev help\n"))

    # A word that only starts like an option stays one word.
    out, _ = run(["text", "subject", "--not an option=1"])
    check("a subject that only starts like an option", out, "--not an option=1\n")

finish()
