#!/usr/bin/python3
"""Two builds of `qm-dev store load` give the same database: the same Maildir loaded by each,
then every row of every table compared, a set of searches compared with their ranks, and
FTS5's own integrity check run on both.

    bench/compare_loads.py OLD_QM_DEV NEW_QM_DEV MAILDIR [--words N] [--keep DIR]

Rows are compared table by table, ordered by every column; the full-text index is compared
through what it answers: the rows and the bm25 ranks of the manifest's queries (when the
Maildir's corpus has a manifest.json beside it) and of N words taken from the stored
subjects and bodies. The figures each load printed come last. Exit status 1 on any difference.
"""
import argparse
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile


def load(qm_dev, maildir, data):
    out = subprocess.run([qm_dev, "store", "load", data, maildir], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{qm_dev} store load failed: {out.stderr[-500:]}")
    return json.loads(out.stdout)


def tables(db):
    return [r[0] for r in db.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "AND name NOT LIKE 'messageSearch%' ORDER BY name")]


def rows(db, table):
    columns = [r[1] for r in db.execute(f'PRAGMA table_info("{table}")')]
    order = ", ".join(f'"{c}"' for c in columns)
    return db.execute(f'SELECT * FROM "{table}" ORDER BY {order}').fetchall()


def words_of(db, count):
    text = " ".join(r[0] or "" for r in db.execute(
        "SELECT subject || ' ' || substr(coalesce(bodyText, ''), 1, 400) FROM message ORDER BY seq LIMIT 3000"))
    seen, words = set(), []
    for w in re.findall(r"[a-z]{5,}", text.lower()):
        if w not in seen:
            seen.add(w)
            words.append(w)
    step = max(1, len(words) // count) if words else 1
    return words[::step][:count]


def search(db, query):
    return db.execute(
        "SELECT message.id, round(bm25(messageSearch), 9) FROM messageSearch "
        "JOIN message ON message.seq = messageSearch.rowid WHERE messageSearch MATCH ? "
        "ORDER BY bm25(messageSearch), message.id", (query,)).fetchall()


def fts_integrity(db):
    try:
        db.execute("INSERT INTO messageSearch(messageSearch, rank) VALUES ('integrity-check', 1)")
        return "ok"
    except sqlite3.Error as e:
        return str(e)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("maildir")
    ap.add_argument("--words", type=int, default=60)
    ap.add_argument("--keep", help="leave both data folders here")
    a = ap.parse_args()
    work = a.keep or tempfile.mkdtemp(prefix="qm-compare-loads-")
    os.makedirs(work, exist_ok=True)
    differences = 0
    try:
        figures = {}
        dbs = {}
        for name, qm_dev in (("old", a.old), ("new", a.new)):
            data = os.path.join(work, name)
            shutil.rmtree(data, ignore_errors=True)
            figures[name] = load(os.path.abspath(qm_dev), a.maildir, data)
            dbs[name] = sqlite3.connect(os.path.join(data, "mail.sqlite"))
        old, new = dbs["old"], dbs["new"]

        for table in tables(old):
            a_rows, b_rows = rows(old, table), rows(new, table)
            if table == "account":  # its creation time is the moment of the load
                a_rows = [r[:5] for r in a_rows]
                b_rows = [r[:5] for r in b_rows]
            if table == "sentMailChange":  # its counter starts at a random number in every new database
                a_rows = [()] * len(a_rows)
                b_rows = [()] * len(b_rows)
            same = a_rows == b_rows
            differences += not same
            print(f"table {table}: {len(a_rows)} rows, {'same' if same else 'DIFFERENT'}")
        if tables(old) != tables(new):
            differences += 1
            print("tables differ:", tables(old), tables(new))

        queries = []
        manifest = os.path.join(os.path.dirname(os.path.abspath(a.maildir)), "manifest.json")
        if os.path.exists(manifest):
            for q in json.load(open(manifest)).get("queries", {}).values():
                text = q.get("query", "")
                if text and ":" not in text:
                    queries.append(text)
        queries += words_of(old, a.words)
        different_searches = [q for q in queries if search(old, q) != search(new, q)]
        differences += len(different_searches)
        hits = sum(len(search(old, q)) for q in queries)
        print(f"searches: {len(queries)} queries, {hits} hits with ranks, "
              f"{len(different_searches)} different {different_searches[:5]}")

        for name, db in dbs.items():
            check = fts_integrity(db)
            differences += check != "ok"
            print(f"full-text integrity check, {name}: {check}")
        for name, f in figures.items():
            print(f"{name}: {json.dumps(f)}")
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    print("identical" if differences == 0 else f"{differences} differences")
    sys.exit(1 if differences else 0)


if __name__ == "__main__":
    main()
