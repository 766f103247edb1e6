#!/usr/bin/python3
"""Ours beside the peers on the shared benchmark corpus, in one run, with the ratios.

    bench/side_by_side.py --qm-dev build-release/bin/qm-dev [--n 20000] [--corpus DIR] [--runs 15]
                          [--load-runs 1] [--no-queries] [--no-sync] [--json FILE]

(`make side-by-side` builds the release build, installs the peers and runs it.)

What is timed, each a whole process (the start of a command is part of what it costs):
  copy        mbsync's full sync of a loopback Dovecot holding the corpus into a Maildir, with
              fsync (its default) and without; our sync engine's first pass of the same server
  store       `qm-dev store load` of the corpus's Maildir (headers, then bodies with the full-text
              index) beside `notmuch new` of the same Maildir: wall time and peak memory; with
              --load-runs N, our load and each mbsync copy run N times each (the median wall
              time, the highest peak memory), ours into a new data folder every time
  queries     a word in ~1 % of messages, one correspondent, the first page of 50 inbox threads,
              the unread counts, and the whole inbox as threads (also its peak memory); each the
              median of --runs runs after two warm-up runs, page cache warm

A peer that isn't installed is left out (`make bench-deps` installs isync and notmuch). The
in-process figures of the same queries are Google Benchmarks (build-release/bin/*_bench).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sync_first_pass as peer_sync  # noqa: E402  (the Dovecot peer and mbsync helpers)


GNU_TIME = "/usr/bin/time"


def run_measured(args, env=None, out=subprocess.DEVNULL):
    """Runs one process to its end: (wall seconds, its own peak resident size in KiB).

    The peak comes from GNU time, which starts the command from its own small process: a child
    forked from this Python process counts the parent's size as its own peak until it execs."""
    with tempfile.NamedTemporaryFile() as err, tempfile.NamedTemporaryFile(mode="r") as peak:
        measured = [GNU_TIME, "-q", "-f", "%M", "-o", peak.name] + args if os.path.exists(GNU_TIME) else args
        start = time.monotonic()
        proc = subprocess.Popen(measured, stdout=out, stderr=err, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        took = time.monotonic() - start
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            err.seek(0)
            sys.exit(f"{' '.join(args)} failed ({code}): {err.read().decode(errors='replace')[-500:]}")
        text = peak.read().strip()
    return took, int(text.splitlines()[-1]) if text else usage.ru_maxrss


def median_run(args, env, runs):
    for _ in range(2):
        run_measured(args, env)
    walls, rss = [], []
    for _ in range(runs):
        w, r = run_measured(args, env)
        walls.append(w)
        rss.append(r)
    return {"ms": statistics.median(walls) * 1000, "peak_rss_mb": max(rss) / 1024}


def lines_of(args, env):
    with tempfile.TemporaryFile() as f:
        run_measured(args, env, out=f)
        f.seek(0)
        return f.read().decode(errors="replace")


def notmuch_setup(maildir, work):
    conf = os.path.join(work, "notmuch-config")
    with open(conf, "w") as f:
        f.write(f"""[database]
path={maildir}
[user]
name=Sam Carter
primary_email=sam.carter@bench.example
[new]
tags=unread;inbox;
ignore=
[search]
exclude_tags=
[maildir]
synchronize_flags=true
""")
    return {**os.environ, "NOTMUCH_CONFIG": conf, "HOME": work}


def queries(manifest):
    q = manifest["queries"]
    word = q["word_1pct"]["query"]
    sender = q["from"]["query"]
    return [
        # name, ours (arguments after qm-dev), notmuch's
        ("word in ~1 %", ["store", "search", "{data}", word, "--limit", "100000"], ["search", word]),
        ("one correspondent", ["store", "search", "{data}", sender, "--limit", "100000"], ["search", sender]),
        ("inbox, first 50 threads", ["store", "list", "{data}", '{"view": "inbox", "limit": 50}'],
         ["search", "--limit=50", "tag:inbox"]),
        ("unread counts", ["store", "counts", "{data}"], ["count", "tag:unread"]),
        ("whole inbox as threads", ["store", "list", "{data}", '{"view": "inbox", "limit": "all"}'],
         ["search", "tag:inbox"]),
    ]


def ratio(ours, theirs):
    return round(ours / theirs, 2) if ours and theirs else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qm-dev", required=True)
    ap.add_argument("--n", type=int, default=20000)
    ap.add_argument("--corpus")
    ap.add_argument("--gen", default=peer_sync.GEN, help="the corpus generator")
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--load-runs", type=int, default=1, help="runs of our load and of each mbsync copy")
    ap.add_argument("--no-queries", action="store_true", help="leave out notmuch and the queries")
    ap.add_argument("--no-sync", action="store_true", help="leave out the copies from the IMAP server")
    ap.add_argument("--json", help="also write the figures to this file")
    a = ap.parse_args()
    qm_dev = os.path.abspath(a.qm_dev)
    corpus = a.corpus or f"/tmp/qm-corpus-{a.n}"
    if not os.path.exists(os.path.join(corpus, "manifest.json")):
        subprocess.run(["/usr/bin/python3", a.gen, "--n", str(a.n), "--out", corpus], check=True)
    manifest = json.load(open(os.path.join(corpus, "manifest.json")))
    have_notmuch = shutil.which("notmuch") is not None
    work = tempfile.mkdtemp(prefix="qm-bench-side-")
    results = {"corpus": manifest["n"], "corpus_bytes": manifest["total_bytes"], "load": os.getloadavg()[0]}
    try:
        # The same Maildir for both: a private copy, so notmuch's database and any flag renames
        # stay out of the shared corpus.
        maildir = os.path.join(work, "Maildir")
        shutil.copytree(os.path.join(corpus, "Maildir"), maildir, symlinks=False)
        # Warm the page cache with the files, so neither side pays for the disk.
        for root, _, files in os.walk(maildir):
            for f in files:
                with open(os.path.join(root, f), "rb") as fh:
                    while fh.read(1 << 20):
                        pass

        data = os.path.join(work, "qm-data")
        walls, peaks = [], []
        for _ in range(max(1, a.load_runs)):
            shutil.rmtree(data, ignore_errors=True)
            wall, rss = run_measured([qm_dev, "store", "load", data, maildir])
            walls.append(wall)
            peaks.append(rss / 1024)
        results["store"] = {"qm": {"s": statistics.median(walls), "peak_rss_mb": max(peaks),
                                   "runs_s": [round(w, 2) for w in walls]}}
        nm_env = None
        if have_notmuch and not a.no_queries:
            nm_env = notmuch_setup(maildir, work)
            wall, rss = run_measured(["notmuch", "new", "--quiet"], nm_env)
            # Our inbox view holds the inbox folder only; so does notmuch's inbox tag here.
            subprocess.run(["notmuch", "tag", "-inbox", "--", "not", 'folder:""'], env=nm_env, check=True)
            results["store"]["notmuch"] = {"s": wall, "peak_rss_mb": rss / 1024}
            results["store"]["ratio_s"] = ratio(results["store"]["qm"]["s"], wall)

        results["queries"] = {}
        for name, ours, theirs in ([] if a.no_queries else queries(manifest)):
            args = [qm_dev] + [data if x == "{data}" else x for x in ours]
            row = {"qm": median_run(args, None, a.runs)}
            out = lines_of(args, None)
            row["qm_answer_bytes"] = len(out)
            if have_notmuch:
                row["notmuch"] = median_run(["notmuch"] + theirs, nm_env, a.runs)
                row["notmuch_answer_lines"] = lines_of(["notmuch"] + theirs, nm_env).count("\n")
                row["ratio_ms"] = ratio(row["qm"]["ms"], row["notmuch"]["ms"])
                row["ratio_rss"] = ratio(row["qm"]["peak_rss_mb"], row["notmuch"]["peak_rss_mb"])
            results["queries"][name] = row

        if not a.no_sync:
            results["copy"] = copy_from_server(qm_dev, corpus, work, max(1, a.load_runs))
            for name in ("mbsync_fsync", "mbsync_no_fsync"):
                if "s" in results["copy"].get(name, {}):
                    results["store"]["ratio_s_to_" + name] = ratio(results["store"]["qm"]["s"],
                                                                   results["copy"][name]["s"])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    report(results)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f, indent=2)


def median_copy(runs, copy):
    """The median of `runs` copies' wall times, or the first error."""
    walls = []
    for _ in range(runs):
        out = copy()
        if "s" not in out:
            return out
        walls.append(out["s"])
    return {"s": statistics.median(walls), "runs_s": [round(w, 2) for w in walls]}


def copy_from_server(qm_dev, corpus, work, runs=1):
    state = tempfile.mkdtemp(prefix="qm-bench-dovecot-")
    subprocess.run([peer_sync.DOVECOT, "start", "default", state], check=True, capture_output=True)
    try:
        peer = peer_sync.read_env(os.path.join(state, "peer.env"))
        password = "bench pass"
        peer_sync.add_user(peer, "bench", password, corpus)
        peer_sync.doveadm(peer, "mailbox", "status", "-u", "bench", "messages", "*")  # Dovecot's index, untimed
        out = {}
        if shutil.which("mbsync"):
            out["mbsync_fsync"] = median_copy(runs, lambda: peer_sync.run_mbsync(peer, "bench", password, True))
            out["mbsync_no_fsync"] = median_copy(runs, lambda: peer_sync.run_mbsync(peer, "bench", password, False))
        data = os.path.join(work, "qm-sync-data")
        first = peer_sync.run_first_pass(qm_dev, peer, "bench", password, data)
        out["qm_first_pass"] = {"s": first["pass_s"], "headers": first["headers"], "bodies": first["bodies"],
                                "note": "headers within the first pass's limits and its body budget, not every body"}
        return out
    finally:
        subprocess.run([peer_sync.DOVECOT, "stop", "default", state], capture_output=True)
        shutil.rmtree(state, ignore_errors=True)


def report(r):
    print(f"corpus: {r['corpus']} messages, {r['corpus_bytes'] / 1e6:.0f} MB; load average at start {r['load']:.1f}")
    s = r["store"]
    line = f"store and index: ours {s['qm']['s']:.1f} s, {s['qm']['peak_rss_mb']:.0f} MB"
    if "notmuch" in s:
        line += f"; notmuch new {s['notmuch']['s']:.1f} s, {s['notmuch']['peak_rss_mb']:.0f} MB; ratio {s['ratio_s']}"
    print(line)
    for name, c in r.get("copy", {}).items():
        what = f" ({c['headers']} headers, {c['bodies']} bodies)" if "headers" in c else ""
        print(f"  copy from the server, {name}: " + (f"{c['s']:.1f} s{what}" if "s" in c else c.get("error", "")))
    if "runs_s" in s["qm"] and len(s["qm"]["runs_s"]) > 1:
        print(f"  our runs: {s['qm']['runs_s']} s (median above, highest peak memory)")
    for name, what in (("mbsync_fsync", "with fsync"), ("mbsync_no_fsync", "without fsync")):
        if "ratio_s_to_" + name in s:
            print(f"  our store and index against mbsync {what}: ratio {s['ratio_s_to_' + name]}")
    print(f"{'query':26} {'ours ms':>9} {'notmuch ms':>11} {'ratio':>6} {'ours MB':>8} {'notmuch MB':>11} {'ratio':>6}")
    for name, q in r["queries"].items():
        nm = q.get("notmuch", {})
        print(f"{name:26} {q['qm']['ms']:9.1f} {nm.get('ms', float('nan')):11.1f} {str(q.get('ratio_ms')):>6} "
              f"{q['qm']['peak_rss_mb']:8.1f} {nm.get('peak_rss_mb', float('nan')):11.1f} {str(q.get('ratio_rss')):>6}")


if __name__ == "__main__":
    main()
