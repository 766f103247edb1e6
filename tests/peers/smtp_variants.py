#!/usr/bin/python3
"""SMTP servers of several kinds on free loopback ports (Debian's aiosmtpd), for the SMTP
client's protocol variants. Run by smtp_variants.sh; stays in the foreground.

    smtp_variants.py DIR    DIR holds server.pem, server.key; writes DIR/ports.env and one
                            DIR/<variant>.jsonl line per message taken.
"""
import asyncio
import hmac
import json
import base64
import socket
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

USER, PASSWORD = b"alice", b"variant pass"
directory = sys.argv[1]


class Store:
    def __init__(self, variant):
        self.variant = variant

    async def handle_DATA(self, server, session, envelope):
        with open(f"{directory}/{self.variant}.jsonl", "a") as f:
            f.write(json.dumps({
                "mail_from": envelope.mail_from,
                "mail_options": envelope.mail_options,
                "rcpt_tos": envelope.rcpt_tos,
                "content": base64.b64encode(envelope.original_content or b"").decode(),
                "signed_in": bool(session.authenticated),
            }) + "\n")
        return "250 OK taken"

    # Offered so that the server lists CRAM-MD5 beside LOGIN; a client that picks it fails.
    async def auth_CRAM__MD5(self, server, args):
        return AuthResult(success=False, handled=False)


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == USER and hmac.compare_digest(
        auth_data.password, PASSWORD)
    return AuthResult(success=ok, handled=False)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
tls.load_cert_chain(f"{directory}/server.pem", f"{directory}/server.key")

variants = {
    # AUTH LOGIN and CRAM-MD5 only, on a plain connection (loopback).
    "login_cram": dict(authenticator=authenticator, auth_require_tls=False, auth_exclude_mechanism=["PLAIN"]),
    # No AUTH line at all: sign-in is offered only over TLS, and this server has none.
    "no_auth": dict(authenticator=authenticator),
    # SIZE 1000.
    "size": dict(data_size_limit=1000),
    # SMTPUTF8 (and the 8BITMIME every aiosmtpd server lists).
    "utf8": dict(enable_SMTPUTF8=True),
    # STARTTLS required; sign-in only after it.
    "starttls": dict(tls_context=tls, require_starttls=True, authenticator=authenticator),
}

controllers = []
ports = {}
for name, options in variants.items():
    port = free_port()
    c = Controller(Store(name), hostname="127.0.0.1", port=port, server_hostname="variants.test", **options)
    c.start()
    controllers.append(c)
    ports[name] = port

with open(f"{directory}/ports.env.tmp", "w") as f:
    for name, port in ports.items():
        f.write(f"QM_VARIANT_{name.upper()}={port}\n")
import os
os.rename(f"{directory}/ports.env.tmp", f"{directory}/ports.env")

try:
    asyncio.new_event_loop().run_forever()
finally:
    for c in controllers:
        c.stop()
