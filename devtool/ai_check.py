#!/usr/bin/python3
"""Runs qm-dev's model commands as a developer would, against the scripted model peer: a local
server's model list and a plain answer, a provider's structured answer with its key read from
the environment (and seen by the peer only in its header), and the gate per feature for a
settings file."""
import json
import os
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, qm_dev, run  # noqa: E402

source = sys.argv[2]
peer = subprocess.Popen([sys.executable, os.path.join(source, "tests/peers/model_server.py")], stdout=subprocess.PIPE)
port = int(peer.stdout.readline())
base = "http://127.0.0.1:%d" % port
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def control(path, data=None):
    req = urllib.request.Request(base + path, data=None if data is None else json.dumps(data).encode())
    return json.loads(opener.open(req).read())


def reply(body, status=200):
    return {"status": status, "body": body if isinstance(body, str) else json.dumps(body)}


try:
    control("/control/script", [reply({"data": [{"id": "qwen"}, {"id": "llama"}]}),
                                reply({"data": [{"id": "qwen"}]}),
                                reply({"choices": [{"message": {"content": "Hello there"}}]})])
    out, _ = run(["ai", "models", "--local", base + "/v1"])
    check("local models", out, "qwen\nllama\n")
    out, _ = run(["ai", "complete", "--local", base + "/v1", "--system", "Be brief."], b"Say hello")
    check("local answer", out, "Hello there\n")
    sent = control("/control/requests")
    check("the chat body", sent[2]["body"],
          '{"messages":[{"content":"Be brief.","role":"system"},{"content":"Say hello","role":"user"}],'
          '"model":"qwen","stream":false,"temperature":0.3}')

    _, err = run(["ai", "models", "--local", "http://127.1:11434/v1"], status=2)
    check("a far server is refused", "only uses a model server on this computer" in err, True)

    # Started with its output closed, the answer can't go unnoticed into a descriptor the HTTP
    # client opened in its place: it fails as output that can't be written.
    control("/control/script", [reply({"data": [{"id": "qwen"}]})])
    lost = subprocess.run(["/bin/sh", "-c", 'exec "$0" ai models --local "$1" >&-', qm_dev, base + "/v1"],
                          stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
    check("models with the output closed", (lost.returncode, lost.stderr), (1, b"qm-dev: cannot write the output\n"))

    with tempfile.TemporaryDirectory() as folder:
        schema = os.path.join(folder, "schema.json")
        with open(schema, "w") as f:
            f.write('{"type":"object","properties":{"items":{"type":"array","maxItems":3}}}')
        control("/control/reset", {})
        control("/control/script", [
            reply({"error": {"message": "output_config is not supported"}}, 400),
            reply({"content": [{"type": "text", "text": 'Sure: {"items": ["a"]}'}]})])
        env = dict(os.environ, QM_CHECK_KEY="sk-check-42")
        out, err = run(["ai", "complete", "--provider", "anthropic", "--base", base, "--model", "claude-haiku-5-5",
                        "--key-env", "QM_CHECK_KEY", "--schema", schema], b"List", env=env)
        check("structured answer", out, '{"items":["a"]}\n')
        sent = control("/control/requests")
        check("two forms tried", len(sent), 2)
        headers = dict((n.lower(), v) for n, v in sent[0]["headers"])
        check("the key in its header", headers.get("x-api-key"), "sk-check-42")
        check("the key nowhere else", any("sk-check-42" in r["body"] or "sk-check-42" in r["target"] for r in sent), False)
        check("no key in the output", "sk-check-42" in out + err, False)

        with open(os.path.join(folder, "intelligence.json"), "w") as f:
            json.dump({"cloud": {"provider": "openAI", "excludedAccounts": ["private"],
                                 "onItsOwnSince": {"summaries": 794570400}},
                       "tally": {"days": {"2026-03-07": {"openAI.detection": 10}}}}, f)
        out, _ = run(["ai", "settings", "--data", folder, "--key-found", "--now", "2026-03-07T12:00:00Z",
                      "--date", "2026-03-07T09:59:59Z"])
        lines = out.splitlines()
        check("connected", "cloud connected: yes" in lines, True)
        check("ask allowed", "ask: cloud (gpt-6.1-sol)" in lines, True)
        check("summaries before its since time", "summaries: no cloud" in lines, True)
        out, _ = run(["ai", "settings", "--data", folder, "--key-found", "--now", "2026-03-07T12:00:00Z",
                      "--date", "2026-03-07T10:00:00Z"])
        check("summaries from its since time", "summaries: cloud (gpt-6-luna)" in out.splitlines(), True)
        out, _ = run(["ai", "settings", "--data", folder, "--key-found", "--account", "private"])
        check("an excluded account", "ask: no cloud" in out.splitlines(), True)
finally:
    peer.terminate()
    peer.wait()

finish()
