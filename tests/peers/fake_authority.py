#!/usr/bin/env python3
"""A local web server for the HTTP client's and the Microsoft sign-in's tests.

It plays two parts on one loopback port:
- plain test routes (/hello, /bytes, /redirect, /stall, /echo, /chunks) for the HTTP client, and
  for remote pictures and one-click unsubscribing: /picture (a body of a given size and type),
  /gzip (a small compressed body that unpacks large), /endless (a body that never ends),
  /status (any status; POSTs to it are recorded and read back from /control/posts);
- a sign-in authority: /authorize answers with a redirect to the caller's redirect address
  carrying a code and the state, /token redeems codes (checking the PKCE verifier against the
  challenge) and refresh tokens, /introspect tells Dovecot's oauth2 passdb whose a token is.
Tests steer it through /control/... and read what it saw from /control/stats; with
?client_id=ID the counts and last requests are those of that client only, so tests sharing one
authority (the oauth2 Dovecot fixture's) each read their own.

Usage: fake_authority.py [--tls CERT KEY] [--max-tls 1.1] [--bind 127.0.0.1]
       [--email ADDRESS] [--client-id ID]... [--port-file FILE]
The chosen port is printed on the first line of standard output (and written to --port-file).
"""
import argparse
import base64
import hashlib
import json
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {
    "email": "someone@quillmarch.test",
    "client_ids": {"test-client"},
    "per_client": {},     # client id -> its own counts and last requests
    "codes": {},          # code -> {challenge, redirect_uri, client_id}
    "refresh": {},        # refresh token -> username
    "access": {},         # access token -> username
    "token_requests": 0,
    "refresh_requests": 0,
    "authorize_requests": 0,
    "last_authorize_query": "",
    "last_token_body": "",
    "token_replies": [],  # queued {status, body[, delay, client_id]} answers for /token, before the normal one
    "authorize_reply": None,  # {error, error_description} for the next /authorize
    "expires_in": 3600,
    "id_token_claims": None,  # replaces the ID token's claims when set
    "posts": [],          # POSTs to /status and /redirect: {path, content_type, body}
}


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def id_token(claims) -> str:
    header = b64url(json.dumps({"alg": "none", "typ": "JWT"}).encode())
    payload = b64url(json.dumps(claims).encode())
    return header + "." + payload + ".sig"


def count(client_id, key, value=None):
    """Counts a request (or notes its text) globally and for its client; under LOCK."""
    mine = STATE["per_client"].setdefault(client_id or "", {
        "token_requests": 0, "refresh_requests": 0, "authorize_requests": 0,
        "last_authorize_query": "", "last_token_body": ""})
    if value is None:
        STATE[key] += 1
        mine[key] += 1
    else:
        STATE[key] = value
        mine[key] = value


def new_tokens(username):
    access = "at-" + secrets.token_urlsafe(16)
    refresh = "rt-" + secrets.token_urlsafe(16)
    STATE["access"][access] = username
    STATE["refresh"][refresh] = username
    return access, refresh


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=None, content_type="application/json"):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    # --- plain test routes -------------------------------------------------------------
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if url.path == "/hello":
            return self.reply(200, "hello", content_type="text/plain")
        if url.path == "/bytes":
            return self.reply(200, b"x" * int(q.get("n", "0")), content_type="application/octet-stream")
        if url.path == "/redirect":
            return self.reply(int(q.get("status", "302")), "", {"Location": q["to"]})
        if url.path == "/stall":
            time.sleep(3600)
            return None
        if url.path == "/picture":
            body = b"x" * int(q.get("n", "0"))
            kind = q.get("type", "image/png")
            self.send_response(int(q.get("status", "200")))
            if kind != "none":
                self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return None
        if url.path == "/gzip":
            import gzip
            body = gzip.compress(b"\0" * int(q.get("n", "0")), compresslevel=9)
            return self.reply(200, body, {"Content-Encoding": "gzip"}, content_type="image/png")
        if url.path == "/endless":
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            piece = b"x" * 65536
            try:
                while True:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    self.wfile.flush()
            except OSError:
                return None
        if url.path == "/status":
            return self.reply(int(q.get("code", "200")), "", content_type="text/plain")
        if url.path == "/control/posts":
            with LOCK:
                return self.reply(200, json.dumps(STATE["posts"]))
        if url.path == "/chunks":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(int(q.get("n", "3"))):
                piece = ("piece %d;" % i).encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
            return None
        if url.path.endswith("/authorize"):
            return self.authorize(url.query, q)
        if url.path == "/control/stats":
            keys = ("token_requests", "refresh_requests", "authorize_requests", "last_authorize_query",
                    "last_token_body")
            with LOCK:
                if "client_id" in q:
                    mine = STATE["per_client"].get(q["client_id"], {})
                    stats = {k: mine.get(k, "" if k.startswith("last_") else 0) for k in keys}
                else:
                    stats = {k: STATE[k] for k in keys}
            return self.reply(200, json.dumps(stats))
        return self.reply(404, "")

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        body = self.read_body()
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if url.path in ("/status", "/redirect", "/stall"):
            with LOCK:
                STATE["posts"].append({"path": self.path, "content_type": self.headers.get("Content-Type", ""),
                                       "body": body.decode("utf-8", "replace")})
            if url.path == "/stall":
                time.sleep(3600)
                return None
            if url.path == "/redirect":
                return self.reply(int(q.get("status", "302")), "", {"Location": q["to"]})
            return self.reply(int(q.get("code", "200")), "x" * int(q.get("n", "0")), content_type="text/html")
        if url.path == "/echo":
            return self.reply(200, json.dumps({
                "method": self.command, "path": self.path,
                "headers": {k: v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace")}))
        if url.path.endswith("/token"):
            return self.token(body)
        if url.path == "/introspect":
            return self.introspect(body)
        if url.path.startswith("/control/"):
            return self.control(url.path[len("/control/"):], json.loads(body or b"null"))
        return self.reply(404, "")

    # --- the sign-in authority ---------------------------------------------------------
    def authorize(self, raw_query, q):
        with LOCK:
            count(q.get("client_id"), "authorize_requests")
            count(q.get("client_id"), "last_authorize_query", raw_query)
            forced = STATE["authorize_reply"]
            STATE["authorize_reply"] = None
            client_ids = STATE["client_ids"]
        redirect_uri = q.get("redirect_uri", "")
        if not redirect_uri.startswith("http://localhost:"):
            return self.reply(400, "bad redirect_uri", content_type="text/plain")
        if forced is not None:
            pairs = dict(forced)
            if "state" not in pairs:
                pairs["state"] = q.get("state", "")
            return self.reply(302, "", {"Location": redirect_uri + "?" + urllib.parse.urlencode(pairs)})
        if q.get("client_id") not in client_ids or q.get("code_challenge_method") != "S256" or \
                q.get("response_type") != "code":
            return self.reply(302, "", {"Location": redirect_uri + "?" + urllib.parse.urlencode(
                {"error": "invalid_request", "error_description": "bad authorize request", "state": q.get("state", "")})})
        code = "code-" + secrets.token_urlsafe(12)
        with LOCK:
            STATE["codes"][code] = {"challenge": q.get("code_challenge", ""), "redirect_uri": redirect_uri,
                                    "client_id": q.get("client_id")}
        location = redirect_uri + "?" + urllib.parse.urlencode({"code": code, "state": q.get("state", "")})
        return self.reply(302, "", {"Location": location})

    def token(self, body):
        form = dict(urllib.parse.parse_qsl(body.decode(), keep_blank_values=True))
        with LOCK:
            count(form.get("client_id"), "token_requests")
            count(form.get("client_id"), "last_token_body", body.decode())
            if form.get("grant_type") == "refresh_token":
                count(form.get("client_id"), "refresh_requests")
            # A queued answer given with a "client_id" is only for that client's requests.
            forced = None
            for i, queued in enumerate(STATE["token_replies"]):
                if queued.get("client_id") in (None, form.get("client_id")):
                    forced = STATE["token_replies"].pop(i)
                    break
        if forced is not None:
            if forced.get("delay"):
                time.sleep(forced["delay"])
            return self.reply(forced.get("status", 200), forced.get("body", ""))
        grant = form.get("grant_type")
        with LOCK:
            if form.get("client_id") not in STATE["client_ids"]:
                return self.reply(400, json.dumps({"error": "invalid_client", "error_description": "AADSTS700016: unknown"}))
            if grant == "authorization_code":
                entry = STATE["codes"].pop(form.get("code", ""), None)
                verifier = form.get("code_verifier", "")
                if entry is None or entry["redirect_uri"] != form.get("redirect_uri") or \
                        b64url(hashlib.sha256(verifier.encode()).digest()) != entry["challenge"]:
                    return self.reply(400, json.dumps({"error": "invalid_grant",
                                                       "error_description": "AADSTS70008: code is bad"}))
                username = STATE["email"]
                access, refresh = new_tokens(username)
                claims = STATE["id_token_claims"] if STATE["id_token_claims"] is not None else {"email": username}
                answer = {"access_token": access, "refresh_token": refresh, "expires_in": STATE["expires_in"],
                          "token_type": "Bearer", "id_token": id_token(claims)}
                return self.reply(200, json.dumps(answer))
            if grant == "refresh_token":
                username = STATE["refresh"].get(form.get("refresh_token", ""))
                if username is None:
                    return self.reply(400, json.dumps({"error": "invalid_grant",
                                                       "error_description": "AADSTS70008: expired"}))
                access = "at-" + secrets.token_urlsafe(16)
                STATE["access"][access] = username
                return self.reply(200, json.dumps({"access_token": access, "expires_in": STATE["expires_in"],
                                                   "token_type": "Bearer"}))
        return self.reply(400, json.dumps({"error": "unsupported_grant_type"}))

    def introspect(self, body):
        form = dict(urllib.parse.parse_qsl(body.decode(), keep_blank_values=True))
        token = form.get("token") or self.headers.get("Authorization", "").removeprefix("Bearer ")
        with LOCK:
            username = STATE["access"].get(token)
        if username is None:
            return self.reply(200, json.dumps({"active": False}))
        return self.reply(200, json.dumps({"active": True, "username": username, "email": username}))

    def control(self, what, value):
        with LOCK:
            if what == "token-reply":
                STATE["token_replies"].append(value)
            elif what == "authorize-reply":
                STATE["authorize_reply"] = value
            elif what == "email":
                STATE["email"] = value
            elif what == "expires-in":
                STATE["expires_in"] = value
            elif what == "id-token-claims":
                STATE["id_token_claims"] = value
            elif what == "add-refresh-token":
                STATE["refresh"][value["refresh_token"]] = value["username"]
            elif what == "add-access-token":
                STATE["access"][value["access_token"]] = value["username"]
            elif what == "add-client-id":  # a test's own client on a shared authority
                STATE["client_ids"].add(value)
            elif what == "revoke":  # an access or refresh token the authority no longer honours
                STATE["access"].pop(value, None)
                STATE["refresh"].pop(value, None)
            else:
                return self.reply(404, "")
        return self.reply(200, "{}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    p.add_argument("--max-tls", choices=["1.1"])
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--email")
    p.add_argument("--client-id", action="append")
    p.add_argument("--port-file")
    a = p.parse_args()
    if a.email:
        STATE["email"] = a.email
    if a.client_id:
        STATE["client_ids"] = set(a.client_id)
    server = ThreadingHTTPServer((a.bind, a.port), Handler)
    server.daemon_threads = True
    if a.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if a.max_tls == "1.1":
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        ctx.load_cert_chain(a.tls[0], a.tls[1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    if a.port_file:
        with open(a.port_file + ".tmp", "w") as f:
            f.write(str(port))
        import os
        os.replace(a.port_file + ".tmp", a.port_file)
    print(port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
