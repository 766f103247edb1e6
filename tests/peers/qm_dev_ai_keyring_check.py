#!/usr/bin/env python3
"""A provider key kept in the private GNOME Keyring of keyring.sh reaches the scripted model peer
only in its header, and appears in no output, error text or settings file."""
import json
import os
import subprocess
import sys
import tempfile
import urllib.request

QM_DEV = sys.argv[1]
SOURCE = sys.argv[2]
failures = []
KEY = "sk-keyring-7f3a9c"

if not os.environ.get("QM_PRIVATE_KEYRING"):
    sys.exit("run this through tests/peers/keyring.sh")

env = {k: v for k, v in os.environ.items() if k not in ("CLAUDECODE", "AI_AGENT", "QUILLMARCH_TEST_ONLY")}


def run(args, stdin=b""):
    return subprocess.run([QM_DEV, *args], input=stdin, capture_output=True, env=env, timeout=60)


def check(name, ok, detail=""):
    if not ok:
        failures.append(f"{name}: {detail}")


r = run(["secrets", "set", "ai-key.openAI"], KEY.encode())
check("key stored", r.returncode == 0, r.stderr)

peer = subprocess.Popen([sys.executable, os.path.join(SOURCE, "tests/peers/model_server.py")], stdout=subprocess.PIPE)
port = int(peer.stdout.readline())
base = "http://127.0.0.1:%d" % port
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def control(path, data=None):
    req = urllib.request.Request(base + path, data=None if data is None else json.dumps(data).encode())
    return json.loads(opener.open(req).read())


try:
    control("/control/script", [
        {"status": 200, "body": json.dumps({"choices": [{"message": {"content": "OK"}}]})},
        {"status": 400, "body": json.dumps({"error": {"message": "Incorrect API key provided: " + KEY}})},
        {"status": 401, "body": ""}])
    outputs = b""
    for expected_status in (0, 1, 1):
        r = run(["ai", "complete", "--provider", "openAI", "--base", base + "/", "--model", "gpt-x", "--key-store",
                 "--system", "S"], b"U")
        check("status", r.returncode == expected_status, (r.returncode, r.stderr))
        outputs += r.stdout + r.stderr
    check("the key in no output or error", KEY.encode() not in outputs, outputs)
    check("the provider's echo blanked", b"Incorrect API key provided: [key]" in outputs, outputs)
    check("the rejected key named", b"OpenAI didn't accept your key." in outputs, outputs)
    sent = control("/control/requests")
    check("three requests", len(sent) == 3, len(sent))
    for req in sent:
        headers = [(n.lower(), v) for n, v in req["headers"]]
        check("in its header", ("authorization", "Bearer " + KEY) in headers, headers)
        elsewhere = [v for n, v in headers if n != "authorization" and KEY in v]
        check("nowhere else", not elsewhere and KEY not in req["body"] and KEY not in req["target"], req)

    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "intelligence.json"), "w") as f:
            f.write('{"cloud":{"provider":"openAI"}}')
        r = run(["ai", "settings", "--data", folder])
        check("found in the keyring", b"key present: yes" in r.stdout, r.stdout)
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as f:
                check("no key in " + name, KEY.encode() not in f.read())
finally:
    peer.terminate()
    peer.wait()
    run(["secrets", "delete", "ai-key.openAI"])

if failures:
    print("\n".join(str(f) for f in failures))
    sys.exit(1)
print("ok")
