#!/usr/bin/python3
"""The commands that work on the mail store of a data folder, given a folder whose mail.sqlite
is an empty file (a store cut short, or a file made in its place): each refuses with the reason
and leaves the file as it was, instead of making a new store there. "store open", which makes
a store where there is none, still does.
usage: store_support_check.py PATH/TO/qm-dev"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, run  # noqa: E402

NOW = "2026-03-01T00:00:00Z"

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "mail.sqlite")
    open(path, "wb").close()
    commands = [
        ["detect", "pass", "--data", folder, "--now", NOW],
        ["jobs", "detection-scan", "--data", folder, "--now", NOW],
        ["jobs", "reply-expectation", "--data", folder, "--now", NOW],
        ["jobs", "reply-expectation", "--data", folder, "--now", NOW, "--model-server", "http://127.0.0.1:1"],
        ["reminders", "run", "--data", folder, "--now", NOW],
        ["outbox", "run", "--data", folder, "--now", NOW],
        ["ai", "today", "--data", folder, "--now", "0"],
        ["draft", "build", folder, "--kind", "new"],
        ["store", "accounts", folder],
        ["store", "thread", folder, "A1:<a@x>"],
        ["store", "pending", folder, "A1", "--now", NOW],
        ["store", "call", folder, "fail_interrupted_sends", "{}"],
        # qm-dev's own (the others run in the whole tool behind it).
        ["store", "search", folder, "budget"],
        ["store", "counts", folder],
    ]
    for args in commands:
        out, err = run(args, status=1)
        check(f"{args[:2]} on an empty mail.sqlite", (out, err), ("", f"qm-dev: {path} is empty: no mail store is there\n"))
        check(f"{args[:2]} leaves it empty", os.path.getsize(path), 0)
        check(f"{args[:2]} leaves no log beside it", sorted(os.listdir(folder)), ["mail.sqlite"])

    # SQLite's Unix layer reports a one-byte file as empty (a work-around of its own for some
    # file systems) and writes a new database over it: a one-byte mail.sqlite is refused as
    # an empty one is, and keeps its byte.
    for args in (["store", "accounts", folder], ["store", "counts", folder], ["detect", "pass", "--data", folder, "--now", NOW]):
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        with open(path, "wb") as one_byte:
            one_byte.write(b"x")
        out, err = run(args, status=1)
        check(f"{args[:2]} on a one-byte mail.sqlite", out, "")
        with open(path, "rb") as kept:
            check(f"{args[:2]} leaves its byte", kept.read(2), b"x")
        check(f"{args[:2]} leaves no log beside it", sorted(os.listdir(folder)), ["mail.sqlite"])
    open(path, "wb").close()

    out, _ = run(["store", "open", folder])
    check("store open makes the store", "version" in out and os.path.getsize(path) > 0, True)

finish()
