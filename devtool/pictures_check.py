#!/usr/bin/env python3
"""qm-dev pictures from outside: a message stored from a Maildir whose HTML shows pictures from a
local HTTPS server (a certificate authority made here), fetched in test-only mode through the
picture fetcher: a picture loads with its type and size, a page that isn't a picture and a
private address are refused."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, run  # noqa: E402

source = sys.argv[2]


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


with tempfile.TemporaryDirectory() as tmp:
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Quillmarch pictures check CA", cwd=tmp)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
            "/CN=127.0.0.1", cwd=tmp)
    with open(os.path.join(tmp, "san.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "server.pem", "-days", "2", "-extfile", "san.cnf", cwd=tmp)
    server = subprocess.Popen([sys.executable, os.path.join(source, "tests", "peers", "fake_authority.py"), "--tls",
                               os.path.join(tmp, "server.pem"), os.path.join(tmp, "server.key")],
                              stdout=subprocess.PIPE)
    try:
        port = int(server.stdout.readline())
        base = f"https://127.0.0.1:{port}"
        html = (f'<p>Pictures</p><img src="{base}/picture?n=1234&amp;type=image/gif">'
                f'<img src="{base}/picture?n=5&amp;type=text/html"><img src="http://10.0.0.1/x.png">')
        mail = os.path.join(tmp, "Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(mail, sub))
        with open(os.path.join(mail, "cur", "1000.a.host:2,S"), "w", newline="") as f:
            f.write("From: Dana <dana@partner.example>\r\nTo: Sam <sam@bench.example>\r\nSubject: Pictures\r\n"
                    "Date: Mon, 01 Feb 2021 10:00:00 +0000\r\nMessage-ID: <p1@partner.example>\r\n"
                    "Content-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n")
        data = os.path.join(tmp, "data")
        run(["store", "load", data, mail])
        env = dict(os.environ, QUILLMARCH_TEST_ONLY="1")
        out, _ = run(["pictures", "--data", data, "bench/INBOX#1", "--ca", os.path.join(tmp, "ca.pem")], env=env)
        check("pictures", out.splitlines(), [
            f"200 image/gif 1234 {base}/picture?n=1234&type=image/gif",
            f"404 That address isn't a picture. {base}/picture?n=5&type=text/html",
            "404 Test-only mode (an AI agent is running Quillmarch): only local test servers are allowed, not "
            "10.0.0.1. http://10.0.0.1/x.png",
        ])
    finally:
        server.terminate()
        server.wait()
finish()
