"""The mail peers as the window checks use them: a peer's settings from its state folder, a mail
user of the check's own, and delivery as another client would (doveadm save)."""

import os
import subprocess
import time


def peer_env(name):
    """peer.env of the peer `name` under QM_PEERS_STATE, as a dict."""
    env = {}
    with open(os.path.join(os.environ["QM_PEERS_STATE"], name, "peer.env")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if len(value) >= 2 and value[0] == value[-1] == "'":
                value = value[1:-1]
            env[key] = value
    return env


def add_user(users, user, password):
    """Adds `user` to a Dovecot passwd-file with the first user's ids, in one write (other tests
    add users to the same file)."""
    with open(users) as f:
        first = f.readline().rstrip("\n")
    # name:{PLAIN}password:uid:gid::home; the password may hold ':', so count from the end.
    home = first.rfind("::")
    gid = first.rfind(":", 0, home)
    uid = first.rfind(":", 0, gid)
    with open(users, "a") as f:
        f.write(f"{user}:{{PLAIN}}{password}:{first[uid + 1:home]}::{os.path.dirname(users)}/home/{user}\n")


def create_mailbox(config, user, name):
    """Creates the folder `name` (as the server names it) for the user; the exit status."""
    for _ in range(100):
        r = subprocess.run(["doveadm", "-c", config, "mailbox", "create", "-u", user, name],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode != 67:
            return r.returncode
        time.sleep(0.1)
    return r.returncode


def deliver(config, user, message, mailbox="INBOX"):
    """Saves `message` into the user's `mailbox` (INBOX unless told); the exit status (0 when delivered)."""
    for _ in range(100):  # a user just added may reach the sign-in service a moment later
        r = subprocess.run(["doveadm", "-c", config, "save", "-u", user, "-m", mailbox], input=message,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode != 67:  # 67: no such user (yet)
            return r.returncode
        time.sleep(0.1)
    return r.returncode
