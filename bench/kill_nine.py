#!/usr/bin/python3
"""kill -9 at random points of the sync engine and the outbox, against the Dovecot and Postfix
peers, and what each kill left behind.

    bench/kill_nine.py --qm-dev build/bin/qm-dev [--kills N] [--sync-kills N] [--triage-kills N]
                       [--outbox-kills N] [--seed S] [--messages N] [--corpus shared|simple]
                       [--phases sync,triage,outbox] [--measures N] [--letter-kb N] [--keep]

Three phases, each first measuring three uninterrupted runs of its trial (each checked as a kill
trial is checked), then killing its trials at times spread over the median run's length (one time
drawn in each of N equal slices of it, in a shuffled order; the seed is printed, and --seed
repeats a run's draw):

  sync    a first sync (`qm-dev sync run`) of a mailbox of --messages messages (4,950) into a
          fresh data folder, killed; the database and the full-text index must pass their
          integrity checks; a second run to its end; then each folder the first sync fills
          (inbox, Sent, Drafts) must hold exactly the server's UIDs with their Message-IDs, and
          every other folder only messages the server holds.
  triage  a synced mailbox of 40 messages on the server without MOVE, with archive, trash, junk
          and folder moves (due at once) and seen and flagged changes queued by the triage commands
          (`qm-dev call`); the pass that carries them out is killed, checked, run again; then each
          move is on the server exactly once in its target, or still pending with the message
          exactly once in the inbox; each flag is on the server or still pending; every other
          message is still in the inbox exactly once.
  outbox  five queued drafts of --letter-kb KB (1,200) each sent through the Postfix peer (`qm-dev outbox run`), killed, checked,
          run again 21 minutes later on the outbox's clock (so that the killed run's claims count
          as interrupted) until nothing is queued; then each draft arrived exactly once and was
          sent, or it is still queued and never arrived, or it failed as interrupted and was
          handed to the server (its hand-over recorded) and arrived at most once, its text
          advising "Check Sent" only where Sent holds its copy (otherwise saying that it may
          have been delivered); Sent holds exactly one copy of every draft sent (none missing,
          none twice) and never two of any.

Every trial uses a fresh data folder (and in the triage phase a fresh server user). A kill that
lands after the program ended on its own is counted as such and checked all the same. The table
at the end gives, per phase, the kills, how many hit the program while it ran, the checks passed
and the faults; each fault is printed with its trial, seed and kill time. The status is 1 when
any check failed.

Peers: with QM_PEERS_STATE set (the ctest fixtures), the running peers under it are used
(dovecot-default, dovecot-no-move, postfix); otherwise the script starts its own with
tests/peers/dovecot.sh and postfix.sh (Postfix needs root) and stops them at the end.
The shared corpus generator makes the sync phase's mailbox when it is there (--corpus shared);
--corpus simple writes plain messages of the script's own instead.
"""
import argparse
import collections
import datetime
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
PEERS = os.path.join(SRC, "tests", "peers")
# The shared corpus generator, kept beside the repository (../shared/bench/gen_corpus.py);
# QM_CORPUS_GEN names another (a worktree elsewhere, a copy).
GEN = os.environ.get("QM_CORPUS_GEN") or os.path.join(
    os.path.dirname(os.path.dirname(HERE)), "shared", "bench", "gen_corpus.py")
PASSWORD = "kill nine pass"
CHECK_SENT = "Check Sent before you send it again."
MAY_BE_DELIVERED = "It may have been delivered, but its copy in Sent may be missing"
RUN_TIMEOUT = 900  # a hang guard only
KEEP = False  # --keep: the data folders of trials that passed stay too


def read_env(path):
    env = {}
    for line in open(path):
        key, _, value = line.strip().partition("=")
        env[key] = value[1:-1] if value.startswith("'") and value.endswith("'") else value
    return env


class Peers:
    """The peers under QM_PEERS_STATE, or peers of this script's own, started when first asked for."""

    def __init__(self):
        self.shared = os.environ.get("QM_PEERS_STATE")
        self.own = []
        self.own_root = None

    def get(self, name):
        if self.shared:
            path = os.path.join(self.shared, name, "peer.env")
            if os.path.exists(path):
                return read_env(path)
        if not self.own_root:
            self.own_root = tempfile.mkdtemp(prefix="qm-kill-nine-peers-")
        state = os.path.join(self.own_root, name)
        if name == "postfix":
            command = [os.path.join(PEERS, "postfix.sh"), "start", state]
            stop = [os.path.join(PEERS, "postfix.sh"), "stop", state]
        else:
            variant = name[len("dovecot-"):]
            command = [os.path.join(PEERS, "dovecot.sh"), "start", variant, state]
            stop = [os.path.join(PEERS, "dovecot.sh"), "stop", variant, state]
        started = subprocess.run(command, capture_output=True, text=True, timeout=300)
        if started.returncode != 0:
            sys.exit(f"{name} did not start: {started.stderr.strip()}")
        self.own.append(stop)
        return read_env(os.path.join(state, "peer.env"))

    def stop(self):
        for stop in reversed(self.own):
            subprocess.run(stop, capture_output=True, timeout=300)
        if self.own_root:
            shutil.rmtree(self.own_root, ignore_errors=True)


def dovecot_conf(peer):
    return peer.get("QM_PEER_DOVECOT_CONF") or os.path.join(peer["QM_PEER_DIR"], "dovecot.conf")


def doveadm(peer, *args, data=None):
    return subprocess.run(["doveadm", "-c", dovecot_conf(peer), *args], input=data, capture_output=True,
                          check=True, timeout=300)


def add_user(peer, name, maildir=None):
    """A mail user of its own on a Dovecot peer, its Maildir copied from `maildir` when given."""
    users = os.path.join(peer["QM_PEER_DIR"], "users")
    first = open(users).readline().rstrip("\n")
    home_at = first.rfind("::")
    gid_at = first.rfind(":", 0, home_at)
    uid_at = first.rfind(":", 0, gid_at)
    uid, gid = int(first[uid_at + 1:gid_at]), int(first[gid_at + 1:home_at])
    home = os.path.join(peer["QM_PEER_DIR"], "home", name)
    os.makedirs(home, exist_ok=True)
    if maildir:
        shutil.copytree(maildir, os.path.join(home, "Maildir"), symlinks=False)
    for root, dirs, files in os.walk(home):
        for n in [root] + [os.path.join(root, f) for f in dirs + files]:
            os.chown(n, uid, gid)
    with open(users, "a") as f:
        f.write(f"{name}:{{PLAIN}}{PASSWORD}:{uid}:{gid}::{home}\n")
    # Dovecot reads the file again only once its change is older than the second it was read in.
    for _ in range(300):
        if subprocess.run(["doveadm", "-c", dovecot_conf(peer), "user", name], capture_output=True).returncode == 0:
            return
        time.sleep(0.1)
    sys.exit(f"Dovecot doesn't know the new user {name}")


def server_messages(peer, user, mailbox="*"):
    """(mailbox, uid, flags, message-id) of every message the user holds, as doveadm sees them."""
    out = doveadm(peer, "-f", "tab", "fetch", "-u", user, "mailbox uid flags hdr.message-id", "mailbox", mailbox,
                  "all").stdout.decode(errors="replace")
    rows = []
    for line in out.splitlines()[1:]:
        parts = line.split("\t")
        if len(parts) < 4:
            continue
        rows.append((parts[0], int(parts[1]), parts[2], parts[3].strip()))
    return rows


def server_subjects(peer, user, mailbox):
    out = doveadm(peer, "-f", "tab", "fetch", "-u", user, "hdr.subject", "mailbox", mailbox,
                  "all").stdout.decode(errors="replace")
    return [line.strip() for line in out.splitlines()[1:]]


def write_maildir(root, folders):
    """A Maildir++ tree: {folder name: [message bytes]}, INBOX at the root."""
    for name, messages in folders.items():
        path = root if name == "INBOX" else os.path.join(root, "." + name)
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(path, sub), exist_ok=True)
        for i, text in enumerate(messages):
            with open(os.path.join(path, "cur", f"{1600000000 + i}.M{i}P1.kill-nine:2,"), "wb") as f:
                f.write(text)


def simple_message(i, folder, rng):
    """A plain message, every tenth with a small attachment and every seventh answering an earlier one."""
    mid = f"<{folder.lower()}-{i}@kill-nine.example>"
    date = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(minutes=37 * i)
    words = " ".join(rng.choice(["budget", "meeting", "Überweisung", "garden", "invoice", "lunch", "report",
                                 "naïve", "train", "schedule"]) for _ in range(40))
    head = (f"From: Sender {i % 23} <sender{i % 23}@kill-nine.example>\r\nTo: Sam <sam@kill-nine.example>\r\n"
            f"Subject: {folder} message {i}\r\nMessage-ID: {mid}\r\n"
            f"Date: {date.strftime('%a, %d %b %Y %H:%M:%S +0000')}\r\n")
    if i % 7 == 6:
        head += f"In-Reply-To: <{folder.lower()}-{i - 3}@kill-nine.example>\r\n"
    if i % 10 == 9:
        return (head + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                f"--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{words}\r\n"
                "--b\r\nContent-Type: application/pdf; name=\"notes.pdf\"\r\n"
                "Content-Disposition: attachment; filename=\"notes.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                "JVBERi0xLjQgbm90ZXM=\r\n--b--\r\n").encode()
    return (head + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + words + "\r\n").encode()


def make_corpus(kind, n, rng, work):
    """A Maildir++ tree of n messages (the shared one kept for later runs, a simple one in `work`); its folder."""
    if kind == "shared":
        out = f"/tmp/qm-kill-nine-corpus-{n}"
        if not os.path.exists(os.path.join(out, "manifest.json")):
            subprocess.run(["/usr/bin/python3", GEN, "--n", str(n), "--out", out], check=True,
                           stdout=subprocess.DEVNULL)
        return os.path.join(out, "Maildir")
    out = os.path.join(work, "corpus")
    sent = max(1, n // 50)
    drafts = min(4, max(1, n // 100))
    inbox = n - sent - drafts
    write_maildir(os.path.join(out, "Maildir"), {
        "INBOX": [simple_message(i, "INBOX", rng) for i in range(inbox)],
        "Sent": [simple_message(i, "Sent", rng) for i in range(sent)],
        "Drafts": [simple_message(i, "Drafts", rng) for i in range(drafts)],
    })
    return os.path.join(out, "Maildir")


def integrity(data):
    """The database's and the full-text index's integrity checks: a list of problems, empty when sound."""
    path = os.path.join(data, "mail.sqlite")
    if not os.path.exists(path):
        return []
    problems = []
    try:
        db = sqlite3.connect(path, timeout=60)
        rows = [r[0] for r in db.execute("PRAGMA integrity_check").fetchall()]
        if rows != ["ok"]:
            problems.append("integrity_check: " + "; ".join(rows[:5]))
        # A file killed before its schema's first transaction committed holds nothing yet.
        empty = (db.execute("PRAGMA user_version").fetchone()[0] == 0
                 and db.execute("SELECT count(*) FROM sqlite_master").fetchone()[0] == 0)
        if empty:
            db.close()
            return problems
        try:
            # With rank 1 the index is compared with the message table it indexes, too.
            db.execute("INSERT INTO messageSearch(messageSearch, rank) VALUES ('integrity-check', 1)")
        except sqlite3.DatabaseError as e:
            problems.append(f"full-text index: {e}")
        db.close()
    except sqlite3.DatabaseError as e:
        problems.append(f"database: {e}")
    return problems


def last_step(out_path):
    """The last progress step a run printed: where the kill found it."""
    step = ""
    try:
        for line in open(out_path, errors="replace"):
            try:
                e = json.loads(line)
            except ValueError:
                continue
            if e.get("kind") == "workerState":
                step = e.get("text") or e.get("state", "")
            elif e.get("kind") in ("sent", "sendFailed", "sendWaiting"):
                step = e["kind"]
    except OSError:
        pass
    return step


def run_killed(args, env, at, out_path):
    """Starts `args`, kills it with SIGKILL `at` seconds later; True when it was still running then."""
    with open(out_path, "wb") as out:
        proc = subprocess.Popen(args, env=env, stdout=out, stderr=subprocess.STDOUT)
        try:
            proc.wait(timeout=at)
            return False
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
            return True


def run_through(args, env, out_path=None):
    """Runs `args` to its end; (status, seconds, output)."""
    start = time.monotonic()
    r = subprocess.run(args, env=env, capture_output=True, text=True, timeout=RUN_TIMEOUT)
    took = time.monotonic() - start
    if out_path:
        with open(out_path, "w") as f:
            f.write(r.stdout + r.stderr)
    return r.returncode, took, r.stdout + r.stderr


def kill_times(rng, count, length):
    """One time in each of `count` equal slices of [0, length], shuffled."""
    times = [length * (i + rng.random()) / count for i in range(count)]
    rng.shuffle(times)
    return times


def rfc3339(seconds_from_now):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


class Phase:
    def __init__(self, name):
        self.name = name
        self.kills = 0
        self.while_running = 0
        self.passed = 0
        self.faults = []
        self.steps = collections.Counter()
        self.measured = 0.0
        self.took = 0.0

    def trial(self, label, at, running, step, problems):
        self.kills += 1
        self.while_running += running
        self.steps[step or ("(ended)" if not running else "(starting)")] += 1
        if problems:
            for p in problems:
                self.faults.append(f"{self.name} {label} kill at {at:.2f}s ({step or '-'}): {p}")
        else:
            self.passed += 1
        mark = "ok" if not problems else "FAULT"
        print(f"  {self.name} {label}: kill at {at:6.2f}s {'' if running else '(after the end) '}"
              f"[{step or '-'}] {mark}" + ("" if not problems else ": " + "; ".join(problems)), flush=True)


# ---- the sync phase ----

class SyncTrials:
    def __init__(self, qm_dev, peer, corpus, work):
        self.qm_dev = qm_dev
        self.peer = peer
        self.user = f"k9s{os.getpid()}x{uuid.uuid4().hex[:6]}"
        add_user(peer, self.user, corpus)
        # Dovecot indexes the mailbox once, before anything is measured.
        doveadm(peer, "mailbox", "status", "-u", self.user, "messages", "*")
        self.server = collections.defaultdict(dict)
        for mailbox, uid, _, mid in server_messages(peer, self.user):
            self.server[mailbox][uid] = mid
        self.work = work
        self.env = {**os.environ, "QM_KILL_NINE_PASSWORD": PASSWORD}
        self.count = 0

    def args(self, data):
        return [self.qm_dev, "sync", "run", "--data", data, "--server", "127.0.0.1:" + self.peer["QM_PEER_PORT_IMAPS"],
                "--user", self.user, "--ca", self.peer["QM_PEER_CA"], "--password-env", "QM_KILL_NINE_PASSWORD"]

    def fresh(self):
        self.count += 1
        data = os.path.join(self.work, f"sync-{self.count}")
        os.makedirs(data)
        return data

    def compare(self, data):
        db = sqlite3.connect(os.path.join(data, "mail.sqlite"), timeout=60)
        folders = {fid: (name, role) for fid, name, role in db.execute("SELECT id, name, role FROM folder")}
        local = collections.defaultdict(dict)
        for fid, uid, mid in db.execute("SELECT folderID, uid, messageID FROM message"):
            local[fid][uid] = mid
        db.close()
        problems = []
        for fid, (name, role) in sorted(folders.items()):
            server = self.server.get(name, {})
            mine = local.get(fid, {})
            extra = sorted(set(mine) - set(server))
            if extra:
                problems.append(f"{name}: {len(extra)} UIDs the server doesn't hold (first {extra[:3]})")
            if role in ("inbox", "sent", "drafts"):
                missing = sorted(set(server) - set(mine))
                if missing:
                    problems.append(f"{name}: {len(missing)} of {len(server)} messages missing (first {missing[:3]})")
            wrong = [uid for uid, mid in mine.items() if uid in server and mid and server[uid] and mid != server[uid]]
            if wrong:
                problems.append(f"{name}: {len(wrong)} Message-IDs differ from the server's (first UID {wrong[0]})")
        for name in ("INBOX", "Sent", "Drafts"):
            if self.server.get(name) and not any(n == name for n, _ in folders.values()):
                problems.append(f"{name}: not stored")
        return problems

    def measure(self):
        data = self.fresh()
        status, took, out = run_through(self.args(data), self.env, os.path.join(data, "run.out"))
        problems = [] if status == 0 else [f"an uninterrupted run ended with {status}: {out.strip()[-300:]}"]
        problems += integrity(data) + self.compare(data)
        return took, problems

    def kill(self, at):
        data = self.fresh()
        running = run_killed(self.args(data), self.env, at, os.path.join(data, "killed.out"))
        step = last_step(os.path.join(data, "killed.out"))
        problems = [f"after the kill: {p}" for p in integrity(data)]
        status, _, out = run_through(self.args(data), self.env, os.path.join(data, "again.out"))
        if status != 0:
            problems.append(f"the run after the kill ended with {status}: {out.strip()[-300:]}")
        problems += integrity(data) + self.compare(data)
        if not problems and not KEEP:
            shutil.rmtree(data, ignore_errors=True)
        return running, step, problems


# ---- the triage phase ----

TRIAGE_MESSAGES = 40
TRIAGE_TARGETS = {"archive": "Archive", "trash": "Trash", "junk": "Junk"}
# Folders of the user's own, made on the server: moves to them are groups of their own, so a pass
# copies and expunges five times and a kill finds that window more often.
TRIAGE_FOLDERS = ["Projects", "Receipts"]


class TriageTrials:
    def __init__(self, qm_dev, peer, work, rng):
        self.qm_dev = qm_dev
        self.peer = peer
        self.work = work
        self.rng = rng
        self.env = {**os.environ, "QM_KILL_NINE_PASSWORD": PASSWORD}
        self.count = 0

    def args(self, data, user):
        return [self.qm_dev, "sync", "run", "--data", data, "--server", "127.0.0.1:" + self.peer["QM_PEER_PORT_IMAPS"],
                "--user", user, "--ca", self.peer["QM_PEER_CA"], "--password-env", "QM_KILL_NINE_PASSWORD"]

    def prepare(self):
        """A fresh user with a synced inbox and the triage changes queued; (data, user, plan)."""
        self.count += 1
        data = os.path.join(self.work, f"triage-{self.count}")
        os.makedirs(data)
        user = f"k9t{os.getpid()}x{self.count}x{uuid.uuid4().hex[:4]}"
        maildir = os.path.join(data, "server")
        write_maildir(maildir, {"INBOX": [simple_message(i, "Triage", self.rng) for i in range(TRIAGE_MESSAGES)]})
        add_user(self.peer, user, maildir)
        for folder in TRIAGE_FOLDERS:
            doveadm(self.peer, "mailbox", "create", "-u", user, "-s", folder)
        doveadm(self.peer, "mailbox", "status", "-u", user, "messages", "*")
        status, _, out = run_through(self.args(data, user), self.env)
        if status != 0:
            raise RuntimeError(f"the first sync of a triage trial failed: {out.strip()[-300:]}")
        db = sqlite3.connect(os.path.join(data, "mail.sqlite"), timeout=60)
        rows = db.execute("SELECT threadID, messageID FROM message WHERE folderID LIKE '%/INBOX' ORDER BY uid").fetchall()
        folders = dict(db.execute("SELECT id, name FROM folder"))
        db.close()
        own = {name: fid for fid, name in folders.items() if name in TRIAGE_FOLDERS}
        if len(own) != len(TRIAGE_FOLDERS):
            raise RuntimeError(f"the first sync stored the folders {sorted(folders.values())}")
        # Each conversation is changed once, by one of these: a move (with its server folder) or a flag.
        threads = collections.defaultdict(list)
        for thread, mid in rows:
            threads[thread].append(mid)
        order = sorted(threads)
        self.rng.shuffle(order)
        plan = []  # (kind, thread ids)
        take = iter(order)
        for kind, groups in (("archive", [3, 2, 1]), ("trash", [3, 1]), ("junk", [2, 1]), ("Projects", [2, 1]),
                             ("Receipts", [2]), ("seen", [4]), ("flagged", [4])):
            for size in groups:
                picked = [t for _, t in zip(range(size), take)]
                plan.append((kind, picked))
        lines = []
        for kind, picked in plan:
            ids = json.dumps(picked)
            if kind == "seen":
                lines.append(f'messages.setSeen {{"threadIds":{ids},"seen":true}}')
            elif kind == "flagged":
                lines.append(f'messages.setFlagged {{"threadIds":{ids},"flagged":true}}')
            elif kind in own:
                lines.append(f'triage.move {{"threadIds":{ids},"to":{{"kind":"folder","id":{json.dumps(own[kind])}}}}}')
            else:
                lines.append(f'triage.move {{"threadIds":{ids},"to":{{"kind":"{kind}"}}}}')
        # Queued a minute ago: the moves' grace is over when the pass starts.
        r = subprocess.run([self.qm_dev, "call", "--lines", "--data", data, "--secrets", "memory", "--now", rfc3339(-60)],
                           input="\n".join(lines) + "\n", capture_output=True, text=True, timeout=RUN_TIMEOUT)
        answers = r.stdout.splitlines()
        if r.returncode != 0 or len(answers) != len(lines) or any('"message"' in a and '"help"' in a for a in answers):
            raise RuntimeError(f"queuing the triage changes failed: {r.stdout.strip()} {r.stderr.strip()[-300:]}")
        # What the commands left to carry out, as the store holds it: the moves by message, and
        # the flags of each message with a flag change to push (a conversation's flag may go to
        # one of its messages only).
        db = sqlite3.connect(os.path.join(data, "mail.sqlite"), timeout=60)
        expect = {"moves": {}, "flags": {}}
        for mid, action, seen, flagged, dirty in db.execute(
                "SELECT messageID, pendingAction, isSeen, isFlagged, hasPendingFlags FROM message "
                "WHERE folderID LIKE '%/INBOX'"):
            # (the action as stored, the server folder it goes to)
            if action in TRIAGE_TARGETS:
                expect["moves"][mid] = (action, TRIAGE_TARGETS[action])
            elif action and action.startswith("folder:") and action[len("folder:"):] in folders:
                expect["moves"][mid] = (action, folders[action[len("folder:"):]])
            elif dirty:
                expect["flags"][mid] = (bool(seen), bool(flagged))
        db.close()
        for target in list(TRIAGE_TARGETS.values()) + TRIAGE_FOLDERS:
            if target not in (t for _, t in expect["moves"].values()):
                raise RuntimeError(f"no move to {target} was queued: {answers}")
        if not expect["flags"]:
            raise RuntimeError(f"no flag change was queued: {answers}")
        return data, user, expect

    def where(self, user):
        """Message-ID -> [(mailbox, flags)] on the server."""
        out = collections.defaultdict(list)
        for mailbox, _, flags, mid in server_messages(self.peer, user):
            out[mid].append((mailbox, flags.split()))
        return out

    def moment(self, user, expect):
        """Where the kill left the moves on the server, seen from outside."""
        where = self.where(user)
        both = done = 0
        deleted = False
        for mid, (_, target) in expect["moves"].items():
            boxes = [m for m, _ in where.get(mid, [])]
            deleted |= any("\\Deleted" in f for m, f in where.get(mid, []) if m == "INBOX")
            if target in boxes:
                if "INBOX" in boxes:
                    both += 1
                else:
                    done += 1
        if both:
            return "moves: copied, not expunged" + (" (marked deleted)" if deleted else "")
        if done == len(expect["moves"]):
            return "moves: all done"
        if done:
            return "moves: some done"
        return "moves: none started"

    def verify(self, data, user, expect):
        where = self.where(user)
        db = sqlite3.connect(os.path.join(data, "mail.sqlite"), timeout=60)
        local = {}
        for mid, action, dirty in db.execute("SELECT messageID, pendingAction, hasPendingFlags FROM message "
                                             "WHERE messageID IS NOT NULL AND folderID LIKE '%/INBOX'"):
            local[mid] = (action, dirty)
        db.close()
        problems = []
        for i in range(TRIAGE_MESSAGES):
            mid = f"<triage-{i}@kill-nine.example>"
            places = where.get(mid, [])
            boxes = sorted(m for m, _ in places)
            action, dirty = local.get(mid, (None, 0))
            move = expect["moves"].get(mid)
            if move:
                kind, target = move
                if boxes == [target]:
                    continue
                if boxes == ["INBOX"] and action == kind:
                    continue  # still pending
                problems.append(f"move of {mid} to {target}: on the server in {boxes or 'no folder'}, "
                                f"pending locally: {action or 'nothing'}")
                continue
            if boxes != ["INBOX"]:
                problems.append(f"{mid}: on the server in {boxes or 'no folder'}, expected once in INBOX")
                continue
            if mid in expect["flags"]:
                seen, flagged = expect["flags"][mid]
                flags = places[0][1]
                if ("\\Seen" in flags, "\\Flagged" in flags) != (seen, flagged) and not dirty:
                    problems.append(f"flags of {mid}: {flags} on the server, the change not pending any more")
        return problems

    def measure(self):
        data, user, expect = self.prepare()
        status, took, out = run_through(self.args(data, user), self.env, os.path.join(data, "run.out"))
        problems = [] if status == 0 else [f"an uninterrupted run ended with {status}: {out.strip()[-300:]}"]
        problems += integrity(data) + self.verify(data, user, expect)
        return took, problems

    def kill(self, at):
        data, user, expect = self.prepare()
        running = run_killed(self.args(data, user), self.env, at, os.path.join(data, "killed.out"))
        step = self.moment(user, expect)
        problems = [f"after the kill: {p}" for p in integrity(data)]
        status, _, out = run_through(self.args(data, user), self.env, os.path.join(data, "again.out"))
        if status != 0:
            problems.append(f"the run after the kill ended with {status}: {out.strip()[-300:]}")
        problems += integrity(data) + self.verify(data, user, expect)
        if not problems and not KEEP:
            shutil.rmtree(data, ignore_errors=True)
        return running, step, problems


# ---- the outbox phase ----

OUTBOX_DRAFTS = 5


def long_letter(kb):
    """A letter of about `kb` KB (1,200 by default): its hand-over to the server and its filing
    take long enough for kills to land in them, not only between drafts."""
    line = "Line {} of a long letter, sent once or not at all."
    return "<p>" + " ".join(line.format(i) for i in range(max(1, kb * 1024 // 50))) + "</p>"


class OutboxTrials:
    def __init__(self, qm_dev, peer, work, letter_kb):
        self.qm_dev = qm_dev
        self.body = long_letter(letter_kb)
        self.peer = peer
        self.work = work
        self.tag = uuid.uuid4().hex[:10]
        self.env = {**os.environ, "QM_KILL_NINE_PASSWORD": peer["QM_PEER_PASSWORD"]}
        self.count = 0

    def store_call(self, data, op, args):
        r = subprocess.run([self.qm_dev, "store", "call", data, op, json.dumps(args)], capture_output=True, text=True,
                           timeout=RUN_TIMEOUT)
        if r.returncode != 0:
            raise RuntimeError(f"store call {op} failed: {r.stdout.strip()} {r.stderr.strip()[-300:]}")

    def prepare(self):
        """A data folder whose account sends as the Postfix peer's first user, with drafts queued."""
        self.count += 1
        data = os.path.join(self.work, f"outbox-{self.count}")
        os.makedirs(data)
        r = subprocess.run([self.qm_dev, "store", "open", data], capture_output=True, timeout=RUN_TIMEOUT)
        if r.returncode != 0:
            raise RuntimeError("store open failed")
        p = self.peer
        config = {"provider": "custom", "username": p["QM_PEER_USER"],
                  "imap": {"host": "127.0.0.1", "port": int(p["QM_PEER_PORT_IMAPS"]), "security": "tls"},
                  "smtp": {"host": "127.0.0.1", "port": int(p["QM_PEER_PORT_SUBMISSION"]), "security": "startTls"},
                  "auth": "password"}
        db = sqlite3.connect(os.path.join(data, "mail.sqlite"), timeout=60)
        with db:
            db.execute("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
                       "VALUES ('A', 'Alice', ?, 0, ?, 0)", (p["QM_PEER_ADDRESS"], json.dumps(config)))
        db.close()
        self.store_call(data, "upsert_folder", {"accountID": "A", "folders": [
            {"name": "INBOX", "role": "inbox"}, {"name": "Sent", "role": "sent"}, {"name": "Drafts", "role": "drafts"}]})
        subjects = {}
        for i in range(OUTBOX_DRAFTS):
            did = f"K9-{self.tag}-{self.count}-{i}".upper()
            subjects[did] = f"Kill nine {self.tag} trial {self.count} draft {i}"
            self.store_call(data, "save_draft", {"draft": {
                "id": did, "accountId": "A", "updatedAt": "2026-01-01T00:00:00Z", "state": "queued",
                "sendAt": "2000-01-01T00:00:00Z", "subject": subjects[did], "body": "<p>A long letter follows.</p>",
                "to": [{"name": "Bob", "address": p["QM_PEER_ADDRESS2"]}]}})
        # The long body goes in through the store's file: it is longer than a command line may be.
        db = sqlite3.connect(os.path.join(data, "mail.sqlite"), timeout=60)
        with db:
            db.execute("UPDATE draft SET payload = json_set(payload, '$.body', ?)", (self.body,))
        db.close()
        return data, subjects

    def args(self, data, now=None):
        a = [self.qm_dev, "outbox", "run", "--data", data, "--ca", self.peer["QM_PEER_CA"],
             "--password-env", "QM_KILL_NINE_PASSWORD"]
        return a + (["--now", now] if now else [])

    def drafts(self, data):
        db = sqlite3.connect(os.path.join(data, "mail.sqlite"), timeout=60)
        rows = db.execute("SELECT id, state, json_extract(payload, '$.lastError'), "
                          "json_extract(payload, '$.handedOverAt') FROM draft").fetchall()
        db.close()
        return {r[0]: r[1:] for r in rows}

    def moment(self, drafts, subjects):
        """Where the kill left the drafts (`drafts` as the store held them then)."""
        states = collections.Counter()
        for did in subjects:
            state, _, handed = drafts.get(did, ("sent", None, None))
            if state == "sending":
                state = "handed over" if handed else "claimed"
            states[state] += 1
        return ", ".join(f"{n} {s}" for s, n in sorted(states.items()))

    def finish(self, data):
        """Runs the outbox on a clock 21 minutes on until nothing is queued or sending; problems."""
        problems = []
        for _ in range(3):
            status, _, out = run_through(self.args(data, rfc3339(21 * 60)), self.env)
            if status != 0:
                problems.append(f"an outbox run after the kill ended with {status}: {out.strip()[-300:]}")
                break
            if not any(s in ("queued", "sending") for s, _, _ in self.drafts(data).values()):
                break
        return problems

    def arrivals(self, subjects, sent_ids):
        """Received and Sent copies per draft, once every draft sent has arrived (or two minutes)."""
        p = self.peer
        bob, alice = p["QM_PEER_USER2"], p["QM_PEER_USER"]
        end = time.monotonic() + 120
        while time.monotonic() < end:
            inbox = collections.Counter(server_subjects(p, bob, "INBOX"))
            if all(inbox[subjects[d]] for d in sent_ids):
                break
            time.sleep(0.1)
        time.sleep(1)  # a second copy, handed over before the first arrived, comes with it
        inbox = collections.Counter(server_subjects(p, bob, "INBOX"))
        sent = collections.Counter(server_subjects(p, alice, "Sent"))
        return inbox, sent

    def verify(self, data, subjects, at_kill=None):
        drafts = self.drafts(data)
        sent_ids = [d for d in subjects if d not in drafts or drafts[d][0] == "sent"]
        inbox, sent = self.arrivals(subjects, sent_ids)
        problems = []
        for did, subject in subjects.items():
            got, copies = inbox[subject], sent[subject]
            state, error, handed = drafts.get(did, ("sent", None, None))
            # A send failed as interrupted no longer carries its hand-over: the kill's moment does.
            handed = handed or (at_kill or {}).get(did, (None, None, None))[2]
            if got > 1:
                problems.append(f"{did}: received {got} times ({state})")
            if copies > 1:
                problems.append(f"{did}: {copies} copies in Sent")
            if state == "sent":
                if got == 0:
                    problems.append(f"{did}: sent, never received")
                if copies == 0:
                    problems.append(f"{did}: sent, no copy in Sent")
            elif state == "queued":
                if got:
                    problems.append(f"{did}: received, and queued to go again")
            elif state == "failed" and error and (CHECK_SENT in error or MAY_BE_DELIVERED in error):
                if not handed:
                    problems.append(f"{did}: failed as interrupted although never handed over: {error}")
                if CHECK_SENT in error and copies == 0:
                    problems.append(f"{did}: failed with \"Check Sent\" and Sent holds no copy")
            else:
                problems.append(f"{did}: left {state}: {error}")
        return problems

    def measure(self):
        data, subjects = self.prepare()
        status, took, out = run_through(self.args(data), self.env, os.path.join(data, "run.out"))
        problems = [] if status == 0 else [f"an uninterrupted run ended with {status}: {out.strip()[-300:]}"]
        problems += integrity(data) + self.verify(data, subjects)
        return took, problems

    def kill(self, at):
        data, subjects = self.prepare()
        running = run_killed(self.args(data), self.env, at, os.path.join(data, "killed.out"))
        problems = [f"after the kill: {p}" for p in integrity(data)]
        at_kill = self.drafts(data) if not problems else {}
        step = self.moment(at_kill, subjects) if not problems else "-"
        problems += self.finish(data)
        problems += integrity(data) + self.verify(data, subjects, at_kill)
        if not problems and not KEEP:
            shutil.rmtree(data, ignore_errors=True)
        return running, step, problems


def run_phase(phase, trials, count, rng, measures):
    start = time.monotonic()
    # The median of (three) uninterrupted runs: one slowed by a busy moment would spread the
    # kills past the end of most runs.
    lengths = []
    for i in range(measures):
        length, problems = trials.measure()
        lengths.append(length)
        if problems:
            phase.faults += [f"{phase.name} uninterrupted run {i + 1}: {p}" for p in problems]
            print(f"{phase.name}: uninterrupted run {i + 1} FAULT: " + "; ".join(problems), flush=True)
    length = sorted(lengths)[len(lengths) // 2]
    phase.measured = length
    print(f"{phase.name}: uninterrupted runs take {', '.join(f'{t:.2f}' for t in lengths)}s; "
          f"kills spread over {length:.2f}s", flush=True)
    for i, at in enumerate(kill_times(rng, count, length)):
        try:
            running, step, found = trials.kill(at)
        except (RuntimeError, subprocess.SubprocessError) as e:
            running, step, found = False, "(not started)", [f"the trial couldn't be set up: {e}"]
        phase.trial(f"#{i + 1}", at, running, step, found)
    phase.took = time.monotonic() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--qm-dev", default=os.path.join(SRC, "build", "bin", "qm-dev"))
    ap.add_argument("--kills", type=int, help="kills in every phase (50, 30 and 10 without it)")
    ap.add_argument("--sync-kills", type=int)
    ap.add_argument("--triage-kills", type=int)
    ap.add_argument("--outbox-kills", type=int)
    ap.add_argument("--seed", type=int)
    ap.add_argument("--messages", type=int, default=4950, help="the sync phase's mailbox size")
    ap.add_argument("--corpus", choices=["shared", "simple"])
    ap.add_argument("--phases", default="sync,triage,outbox")
    ap.add_argument("--measures", type=int, default=3, help="uninterrupted runs measured per phase")
    ap.add_argument("--letter-kb", type=int, default=1200, help="the size of each draft the outbox sends")
    ap.add_argument("--keep", action="store_true", help="keep the data folders of trials that passed")
    a = ap.parse_args()
    global KEEP
    KEEP = a.keep
    counts = {"sync": 50, "triage": 30, "outbox": 10}
    for name in counts:
        if a.kills is not None:
            counts[name] = a.kills
        if getattr(a, f"{name}_kills") is not None:
            counts[name] = getattr(a, f"{name}_kills")
    phases = [p for p in a.phases.split(",") if p]
    if any(p not in counts for p in phases):
        sys.exit("--phases takes sync, triage and outbox")
    if a.measures < 1:
        sys.exit("--measures is at least 1")
    seed = a.seed if a.seed is not None else random.SystemRandom().randrange(1, 2 ** 31)
    corpus_kind = a.corpus or ("shared" if os.path.exists(GEN) else "simple")
    qm_dev = os.path.abspath(a.qm_dev)
    print(f"seed {seed}; kills {', '.join(f'{p} {counts[p]}' for p in phases)}; qm-dev {qm_dev}", flush=True)
    print(f"load at the start: {open('/proc/loadavg').read().strip()}", flush=True)

    peers = Peers()
    work = tempfile.mkdtemp(prefix="qm-kill-nine-")
    results = []
    started = time.monotonic()
    try:
        for name in phases:
            rng = random.Random(f"{seed}/{name}")
            phase = Phase(name)
            if name == "sync":
                corpus = make_corpus(corpus_kind, a.messages, rng, work)
                trials = SyncTrials(qm_dev, peers.get("dovecot-default"), corpus, work)
                print(f"sync: {sum(len(v) for v in trials.server.values())} messages on the server "
                      f"({corpus_kind} corpus)", flush=True)
            elif name == "triage":
                trials = TriageTrials(qm_dev, peers.get("dovecot-no-move"), work, rng)
            else:
                trials = OutboxTrials(qm_dev, peers.get("postfix"), work, a.letter_kb)
            run_phase(phase, trials, counts[name], rng, a.measures)
            results.append(phase)
    finally:
        if not KEEP and not any(p.faults for p in results):
            shutil.rmtree(work, ignore_errors=True)
        peers.stop()

    print()
    print(f"{'phase':8} {'kills':>5} {'running':>7} {'passed':>6} {'faults':>6} {'run (s)':>8} {'took (s)':>8}")
    for p in results:
        print(f"{p.name:8} {p.kills:5} {p.while_running:7} {p.passed:6} {len(p.faults):6} {p.measured:8.2f} "
              f"{p.took:8.1f}")
    for p in results:
        print(f"{p.name} kills by step: " + ", ".join(f"{s} {n}" for s, n in p.steps.most_common()))
    print(f"seed {seed}; {time.monotonic() - started:.0f}s in all; load at the end: "
          f"{open('/proc/loadavg').read().strip()}")
    faults = [f for p in results for f in p.faults]
    if faults:
        print(f"\n{len(faults)} faults (data folders kept in {work}):")
        for f in faults:
            print("  " + f)
        sys.exit(1)


if __name__ == "__main__":
    main()
