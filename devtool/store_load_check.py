#!/usr/bin/python3
"""qm-dev store load: a small Maildir++ tree (INBOX at the root, .Sent and a user folder)
stored as a first sync would store it: counts per folder, UIDs in file-name order, the flags
of the info suffix, folder roles, and a body word found through the full-text index; the
rows are checked with Python's sqlite3. Then `qm-dev detect pass` over the loaded mail, a
message at a time and in batches.
usage: store_load_check.py PATH/TO/qm-dev"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, qm_dev, run  # noqa: E402


def message(n, subject, body, sender="dana@partner.example"):
    return (f"From: Dana Reyes <{sender}>\r\nTo: Sam Carter <sam.carter@bench.example>\r\n"
            f"Subject: {subject}\r\nDate: Mon, 0{n} Feb 2021 10:00:00 +0000\r\n"
            f"Message-ID: <m{n}@partner.example>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{body}\r\n")


def write(folder, sub, name, text):
    os.makedirs(os.path.join(folder, sub), exist_ok=True)
    with open(os.path.join(folder, sub, name), "w", newline="") as f:
        f.write(text)


with tempfile.TemporaryDirectory() as tmp:
    mail = os.path.join(tmp, "Maildir")
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(mail, sub))
    write(mail, "cur", "1000.a.host:2,S", message(1, "Budget review", "The zanzibar figures are in."))
    write(mail, "cur", "1001.b.host:2,FS", message(2, "Lunch", "Noon at the usual place."))
    write(mail, "new", "1002.c.host", message(3, "Offsite", "Bring walking shoes."))
    write(os.path.join(mail, ".Sent"), "cur", "2000.d.host:2,RS",
          message(4, "Re: Lunch", "See you there.", "sam.carter@bench.example"))
    os.makedirs(os.path.join(mail, ".Projects", "new"))
    write(os.path.join(mail, ".Projects"), "cur", "3000.e.host:2,", message(5, "Plan", "First draft."))

    data = os.path.join(tmp, "data")
    out, _ = run(["store", "load", data, mail, "--bodies-per-write", "2"])
    result = json.loads(out)
    check("messages", result["messages"], 5)
    check("figures", sorted(result), ["bodies_s", "headers_s", "messages", "peak_rss_kb", "total_s", "writer_cpu_s"])

    db = sqlite3.connect(os.path.join(data, "mail.sqlite"))
    check("account", db.execute("SELECT id, name, address FROM account").fetchall(),
          [("bench", "Sam Carter", "sam.carter@bench.example")])
    check("folders", db.execute("SELECT id, role, highestUID FROM folder ORDER BY id").fetchall(),
          [("bench/INBOX", "inbox", 3), ("bench/Projects", "other", 1), ("bench/Sent", "sent", 1)])
    check("flags by file name", db.execute(
        "SELECT id, subject, isSeen, isFlagged, isAnswered, isBodyLoaded FROM message ORDER BY id").fetchall(),
        [("bench/INBOX#1", "Budget review", 1, 0, 0, 1), ("bench/INBOX#2", "Lunch", 1, 1, 0, 1),
         ("bench/INBOX#3", "Offsite", 0, 0, 0, 1), ("bench/Projects#1", "Plan", 0, 0, 0, 1),
         ("bench/Sent#1", "Re: Lunch", 1, 0, 1, 1)])
    check("body searchable", db.execute(
        "SELECT message.id FROM messageSearch JOIN message ON message.seq = messageSearch.rowid "
        "WHERE messageSearch MATCH 'zanzibar'").fetchall(), [("bench/INBOX#1",)])
    db.close()

    # A load leaves every index of a store just created, with the same statements, and so
    # does one loaded again into rows already there.
    def indexes(folder):
        db = sqlite3.connect(os.path.join(folder, "mail.sqlite"))
        rows = db.execute("SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' ORDER BY name").fetchall()
        db.close()
        return rows
    fresh = os.path.join(tmp, "fresh")
    run(["store", "open", fresh])
    check("every index after a first load", indexes(data), indexes(fresh))
    run(["store", "load", data, mail])
    check("every index after a load again", indexes(data), indexes(fresh))

    # The detection pass over the loaded mail, a message at a time and in its usual batches:
    # the same messages and the same stored results either way.
    def detection_pass(folder, *options):
        shutil.copytree(data, folder)
        out, _ = run(["detect", "pass", "--data", folder, "--now", "2021-03-01T00:00:00Z", *options])
        db = sqlite3.connect(os.path.join(folder, "mail.sqlite"))
        rows = db.execute("SELECT id, isPhishing, phishingReasons FROM message ORDER BY id").fetchall()
        db.close()
        return json.loads(out), rows
    alone, alone_rows = detection_pass(os.path.join(tmp, "one at a time"), "--batch", "1")
    batched, batched_rows = detection_pass(os.path.join(tmp, "batched"))
    check("messages examined", (alone["messages"], batched["messages"]), (4, 4))
    check("batches", (alone["batches"], batched["batches"]), (4, 1))
    check("one at a time stores what a batch stores", alone_rows, batched_rows)
    check("detection within the batch's time",
          0 <= alone["slowestBatchDetectionSeconds"] <= alone["slowestBatchSeconds"], True)
    for bad in ("0", "501", "x"):
        run(["detect", "pass", "--data", data, "--batch", bad], status=2)

    # A batch is read as N stored copies and examines each message once: the two copies of the
    # newest message (one Message-ID in two folders) make a batch of one message, so with N = 2
    # two messages take two batches, as the usage says.
    copies = os.path.join(tmp, "Copies")
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(copies, sub))
    write(copies, "cur", "1000.a.host:2,S", message(3, "Offsite", "Bring walking shoes."))
    write(os.path.join(copies, ".Projects"), "cur", "3000.b.host:2,S", message(3, "Offsite", "Bring walking shoes."))
    write(copies, "cur", "1001.c.host:2,S", message(1, "Budget review", "The zanzibar figures are in."))
    copied = os.path.join(tmp, "copied")
    run(["store", "load", copied, copies])
    out, _ = run(["detect", "pass", "--data", copied, "--now", "2021-03-01T00:00:00Z", "--batch", "2"])
    check("copies examined once, in a batch of their own", (json.loads(out)["messages"], json.loads(out)["batches"]),
          (2, 2))
    out, _ = run(["help"])
    check("the usage says a batch can hold fewer", "a batch then holds fewer than N" in out, True)

    # Figures that can't be written are a failure, whichever program of the tool prints them.
    for args in (["detect", "pass", "--data", data], ["store", "load", data, mail], ["help"]):
        with open("/dev/full", "w") as full:
            lost = subprocess.run([qm_dev, *args], stdout=full, stderr=subprocess.PIPE, timeout=60)
        check(f"{args[:2]} into a full disk", (lost.returncode, lost.stderr), (1, b"qm-dev: cannot write the output\n"))

    # Messages of every length around the string's own room (15 bytes) and its first growth are
    # read whole: none is taken for a file that couldn't be read.
    tiny = os.path.join(tmp, "Tiny")
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(tiny, sub))
    for n in range(12, 34):
        text = "Subject: a\r\n\r\n" + "x" * (n - 15)
        write(tiny, "cur", f"{1000 + n}.t.host:2,S", text)
    out, err = run(["store", "load", os.path.join(tmp, "tiny"), tiny])
    check("messages of 15 to 33 bytes", json.loads(out)["messages"] if out else err, 22)

    run(["store", "load", os.path.join(tmp, "other"), os.path.join(tmp, "nothing")], status=1)
    run(["store", "load", data, mail, "--bodies-per-write", "none"], status=2)

finish()
