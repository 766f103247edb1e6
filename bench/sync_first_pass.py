#!/usr/bin/python3
"""The sync engine's first pass against a loopback Dovecot holding the shared benchmark corpus,
timed from outside through `qm-dev sync run` (use the release build's qm-dev), beside mbsync's
full sync of the same server to a Maildir, and the new-mail latency through IDLE.

    bench/sync_first_pass.py --qm-dev build-release/bin/qm-dev [--n 20000] [--corpus DIR] [--latency 20]

Figures:
  populated inbox  from the start of qm-dev to 500 inbox headers stored (a list page answerable)
  first pass       from the start to the end of the first pass (all headers the limits allow,
                   the body budget), headers/s end to end, peak RSS of the process
  mbsync           the same server to a Maildir, default and with FSync no (if mbsync exists)
  new mail         delivery by doveadm to the newMail line of `sync run --watch`, median

Dovecot's own index of the corpus is built before anything is timed, so that no tool pays for it.
"""
import argparse
import json
import os
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
DOVECOT = os.path.join(SRC, "tests", "peers", "dovecot.sh")
# The shared corpus generator, kept beside the repository (../shared/bench/gen_corpus.py);
# QM_CORPUS_GEN names another (a worktree elsewhere, a copy).
GEN = os.environ.get("QM_CORPUS_GEN") or os.path.join(
    os.path.dirname(os.path.dirname(HERE)), "shared", "bench", "gen_corpus.py")


def read_env(path):
    env = {}
    for line in open(path):
        key, _, value = line.strip().partition("=")
        env[key] = value[1:-1] if value.startswith("'") and value.endswith("'") else value
    return env


def doveadm(peer, *args, data=None):
    return subprocess.run(["doveadm", "-c", os.path.join(peer["QM_PEER_DIR"], "dovecot.conf"), *args],
                          input=data, capture_output=True, check=True)


def add_user(peer, name, password, maildir=None):
    users = os.path.join(peer["QM_PEER_DIR"], "users")
    first = open(users).readline().rstrip("\n")
    home_at = first.rfind("::")
    gid_at = first.rfind(":", 0, home_at)
    uid_at = first.rfind(":", 0, gid_at)
    uid, gid = int(first[uid_at + 1:gid_at]), int(first[gid_at + 1:home_at])
    home = os.path.join(peer["QM_PEER_DIR"], "home", name)
    os.makedirs(home, exist_ok=True)
    if maildir:
        shutil.copytree(os.path.join(maildir, "Maildir"), os.path.join(home, "Maildir"), symlinks=False)
    for root, dirs, files in os.walk(home):
        for n in [root] + [os.path.join(root, f) for f in dirs + files]:
            os.chown(n, uid, gid)
    with open(users, "a") as f:
        f.write(f"{name}:{{PLAIN}}{password}:{uid}:{gid}::{home}\n")


def peak_rss_kb_of(proc_wait):
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    proc_wait()
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, before


def run_first_pass(qm_dev, peer, user, password, data):
    env = {**os.environ, "QM_BENCH_PW": password}
    args = [qm_dev, "sync", "run", "--data", data, "--server", "127.0.0.1:" + peer["QM_PEER_PORT_IMAPS"],
            "--user", user, "--ca", peer["QM_PEER_CA"], "--password-env", "QM_BENCH_PW"]
    populated = {}
    done = threading.Event()

    def watch_store():
        db = os.path.join(data, "mail.sqlite")
        while not done.is_set():
            try:
                c = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=0.05)
                n = c.execute("SELECT count(*) FROM message m JOIN folder f ON f.id = m.folderID "
                              "WHERE f.role = 'inbox'").fetchone()[0]
                c.close()
                if n >= 500:
                    populated["t"] = time.monotonic()
                    return
            except sqlite3.Error:
                pass
            time.sleep(0.005)

    start = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True, env=env)
    watcher = threading.Thread(target=watch_store)
    watcher.start()
    lines = proc.stdout.read().splitlines()
    proc.wait()
    end = time.monotonic()
    done.set()
    watcher.join()
    if proc.returncode != 0:
        sys.exit("qm-dev sync run failed: " + "\n".join(lines[-5:]))
    # The largest resident size among the children waited for so far: qm-dev is the first
    # large one (doveadm and the generator are small or not children).
    rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    c = sqlite3.connect(os.path.join(data, "mail.sqlite"))
    headers = c.execute("SELECT count(*) FROM message").fetchone()[0]
    bodies = c.execute("SELECT count(*) FROM message WHERE isBodyLoaded = 1").fetchone()[0]
    c.close()
    return {"populated_s": populated.get("t", end) - start, "pass_s": end - start, "headers": headers,
            "bodies": bodies, "headers_per_s": headers / (end - start), "peak_rss_mb_max_of_children": rss / 1024}


def run_mbsync(peer, user, password, fsync):
    work = tempfile.mkdtemp(prefix="qm-bench-mbsync-")
    local = os.path.join(work, "mail")
    os.makedirs(local)
    conf = os.path.join(work, "mbsyncrc")
    with open(conf, "w") as f:
        if not fsync:
            f.write("FSync no\n\n")
        f.write(f"""IMAPAccount bench
Host localhost
Port {peer["QM_PEER_PORT_IMAPS"]}
User {user}
Pass "{password}"
SSLType IMAPS
CertificateFile {peer["QM_PEER_CA"]}

IMAPStore remote
Account bench

MaildirStore local
Path {local}/
Inbox {local}/INBOX
SubFolders Verbatim

Channel all
Far :remote:
Near :local:
Patterns *
Create Near
SyncState *
""")
    start = time.monotonic()
    r = subprocess.run(["mbsync", "-c", conf, "-a"], capture_output=True, text=True)
    took = time.monotonic() - start
    shutil.rmtree(work, ignore_errors=True)
    if r.returncode != 0:
        return {"error": r.stderr.strip()[-300:]}
    return {"s": took}


def new_mail_latency(qm_dev, peer, user, password, data, count):
    env = {**os.environ, "QM_BENCH_PW": password}
    args = [qm_dev, "sync", "run", "--data", data, "--server", "127.0.0.1:" + peer["QM_PEER_PORT_IMAPS"],
            "--user", user, "--ca", peer["QM_PEER_CA"], "--password-env", "QM_BENCH_PW", "--watch"]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True, env=env)
    lines = iter(proc.stdout.readline, "")
    for line in lines:  # the first pass
        if json.loads(line).get("state") == "idle":
            break
    time.sleep(1.0)  # the IDLE watcher starts after the pass
    out = []
    for i in range(count):
        msg = (f"From: b@bench.example\r\nSubject: latency {i}\r\nMessage-ID: <lat{i}.{time.time()}@bench.example>\r\n"
               f"\r\nhello\r\n").encode()
        start = time.monotonic()
        doveadm(peer, "save", "-u", user, "-m", "INBOX", data=msg)
        for line in lines:
            if json.loads(line).get("kind") == "newMail":
                out.append(time.monotonic() - start)
                break
    proc.terminate()
    proc.wait()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qm-dev", required=True)
    ap.add_argument("--n", type=int, default=20000)
    ap.add_argument("--corpus")
    ap.add_argument("--latency", type=int, default=20)
    a = ap.parse_args()
    corpus = a.corpus or f"/tmp/qm-corpus-{a.n}"
    if not os.path.exists(os.path.join(corpus, "manifest.json")):
        subprocess.run(["/usr/bin/python3", GEN, "--n", str(a.n), "--out", corpus], check=True)
    state = tempfile.mkdtemp(prefix="qm-bench-dovecot-")
    subprocess.run([DOVECOT, "start", "default", state], check=True, capture_output=True)
    try:
        peer = read_env(os.path.join(state, "peer.env"))
        password = "bench pass"
        add_user(peer, "bench", password, corpus)
        add_user(peer, "latency", password)
        # Dovecot indexes the corpus once, before anything is timed.
        doveadm(peer, "mailbox", "status", "-u", "bench", "messages", "*")
        doveadm(peer, "save", "-u", "latency", "-m", "INBOX", data=b"Subject: first\r\n\r\nhi\r\n")
        results = {"corpus": a.n}
        data = tempfile.mkdtemp(prefix="qm-bench-data-")
        results["qm"] = run_first_pass(a.qm_dev, peer, "bench", password, data)
        shutil.rmtree(data, ignore_errors=True)
        if shutil.which("mbsync"):
            results["mbsync_default"] = run_mbsync(peer, "bench", password, True)
            results["mbsync_fsync_no"] = run_mbsync(peer, "bench", password, False)
            if "s" in results["mbsync_fsync_no"]:
                results["qm_to_mbsync_fsync_no"] = results["qm"]["pass_s"] / results["mbsync_fsync_no"]["s"]
        if a.latency:
            data = tempfile.mkdtemp(prefix="qm-bench-data-")
            lat = new_mail_latency(a.qm_dev, peer, "latency", password, data, a.latency)
            shutil.rmtree(data, ignore_errors=True)
            results["new_mail_latency_median_s"] = statistics.median(lat) if lat else None
            results["new_mail_latency_samples"] = len(lat)
        print(json.dumps(results, indent=2))
    finally:
        subprocess.run([DOVECOT, "stop", "default", state], capture_output=True)
        shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    main()
