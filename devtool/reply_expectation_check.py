#!/usr/bin/python3
"""Runs `qm-dev jobs reply-expectation` over a data folder whose sent mail Python's sqlite3
writes, as a developer would: with --model-server pointing at the scripted model peer, the
server is probed, mail whose wording leaves the question open is asked of it (its answer stored
with source "model", the request's texts as the job writes them), mail the cues settle stays
with the rules and never reaches it; with a server that doesn't answer, or without the option,
the rules judge everything."""
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, run  # noqa: E402

NOW = "2026-12-14T12:00:00Z"
NOW_MS = 1797249600000
HOUR_MS = 3600000
data = tempfile.mkdtemp(prefix="qm-reply-expectation-check-")
env = dict(os.environ, TZ="UTC")

peer = subprocess.Popen([sys.executable, os.path.join(sys.argv[2], "tests/peers/model_server.py")],
                        stdout=subprocess.PIPE)
base = "http://127.0.0.1:%d" % int(peer.stdout.readline())
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def control(path, body=None):
    req = urllib.request.Request(base + path, data=None if body is None else json.dumps(body).encode())
    return json.loads(opener.open(req).read())


def chat(content):
    return {"status": 200, "body": json.dumps({"choices": [{"message": {"role": "assistant",
                                                                        "content": json.dumps(content)}}]})}


def cycle(*extra):
    out, _ = run(["jobs", "reply-expectation", "--data", data, "--now", NOW, *extra], env=env)
    return json.loads(out)


def verdicts(report):
    return sorted((j["id"], j["expectsReply"], j["source"]) for j in report["judged"])


def forget_verdicts():
    db = sqlite3.connect(os.path.join(data, "mail.sqlite"))
    db.execute("UPDATE message SET expectsReply = NULL, expectsReplySource = NULL")
    db.commit()
    db.close()


# Sent mail of the last day, newest first: a request, a thank-you the cues settle, a question.
SENT = [("S1", "Slides", "Can you send the slides before the review?", 1),
        ("S2", "Thanks", "Thanks, that works for me.", 2),
        ("S3", "Review", "Could we move the review to Friday?", 3)]

try:
    run(["store", "open", data], env=env)
    db = sqlite3.connect(os.path.join(data, "mail.sqlite"))
    db.execute("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
               "VALUES ('A1', 'Me', 'me@example.com', 0, '{}', 0)")
    db.execute("INSERT INTO folder (id, accountID, name, role) VALUES ('A1/Sent', 'A1', 'Sent', 'sent')")
    to = json.dumps([{"name": "Ann Lee", "address": "ann@example.com"}])
    for uid, (key, subject, body, hours) in enumerate(SENT, start=1):
        db.execute("INSERT INTO message (id, accountID, folderID, uid, threadID, messageID, subject, fromName, "
                   "fromAddress, \"to\", cc, date, isSeen, isFlagged, isAnswered, hasAttachments, bodyText, "
                   "isBodyLoaded, categoryID, senderText, recipientsText, snippet) VALUES (?, 'A1', 'A1/Sent', ?, "
                   "?, ?, ?, 'Dana Smith', 'me@example.com', ?, '[]', ?, 1, 0, 0, 0, ?, 1, 'primary', 'Dana Smith', "
                   "'Ann Lee', '')",
                   (key, uid, "T" + key, f"<{key}@example.com>", subject, to, NOW_MS - hours * HOUR_MS, body))
    db.commit()
    db.close()

    # The newest open message first: S1 is asked first, then S3; S2 never reaches the model. No
    # model is chosen in the settings, so each request takes the first one the server lists.
    models = {"status": 200, "body": json.dumps({"data": [{"id": "llama3.2"}, {"id": "qwen"}]})}
    control("/control/script", [models, models, chat({"asksQuestion": False, "requestsSomething": True}),
                                models, chat({"asksQuestion": False, "requestsSomething": False})])
    report = cycle("--model-server", base + "/v1")
    check("judged with the model", verdicts(report),
          [("S1", True, "model"), ("S2", False, "rules"), ("S3", False, "model")])
    check("announced", (report["announced"], report["replied"]), (True, []))
    sent = control("/control/requests")
    check("asked", [(r["method"], r["target"]) for r in sent],
          [("GET", "/v1/models")] + [("GET", "/v1/models"), ("POST", "/v1/chat/completions")] * 2)
    chats = [json.loads(r["body"]) for r in sent if r["method"] == "POST"]
    check("the model", [c["model"] for c in chats], ["llama3.2", "llama3.2"])
    check("system text", [c["messages"][0]["content"][:49] for c in chats],
          ["You read an email Dana Smith sent and say whether"] * 2)
    check("user texts", [c["messages"][1]["content"] for c in chats],
          ["To: Ann Lee\nSubject: Slides\n\nCan you send the slides before the review?",
           "To: Ann Lee\nSubject: Review\n\nCould we move the review to Friday?"])
    check("schema", ["reply_expectation" in r["body"] for r in sent if r["method"] == "POST"], [True, True])

    # Judged messages aren't judged again.
    control("/control/reset", {})
    control("/control/script", [{"status": 200, "body": json.dumps({"data": [{"id": "llama3.2"}]})}])
    check("nothing left", verdicts(cycle("--model-server", base + "/v1")), [])
    check("only the probe", [r["target"] for r in control("/control/requests")], ["/v1/models"])

    # A server that lists no model, a closed port, or no server named: the rules judge all.
    rules = [("S1", True, "rules"), ("S2", False, "rules"), ("S3", True, "rules")]
    forget_verdicts()
    control("/control/reset", {})
    control("/control/script", [{"status": 200, "body": json.dumps({"data": []})}])
    check("no model listed", verdicts(cycle("--model-server", base + "/v1")), rules)
    check("only its probe", [r["target"] for r in control("/control/requests")], ["/v1/models"])
    forget_verdicts()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    check("closed port", verdicts(cycle("--model-server", "http://127.0.0.1:%d/v1" % closed)), rules)
    forget_verdicts()
    check("rules only", verdicts(cycle()), rules)

    run(["jobs", "reply-expectation", "--model-server", base + "/v1"], status=2, env=env)
    run(["jobs", "reply-expectation", "--data", os.path.join(data, "missing"), "--model-server", base + "/v1"],
        status=1, env=env)
finally:
    peer.terminate()
    peer.wait()
    shutil.rmtree(data, ignore_errors=True)
finish()
