#!/usr/bin/env python3
"""The scripted model peer: a loopback HTTP(S) server that answers model requests exactly as a
test scripts them, byte for byte, and records every request it gets.

Each reply is taken, in order, from the queue that POST /control/script fills (a JSON array of
reply objects, appended to what is queued). A reply object may hold:
  status        the status code (200)
  reason        the reason phrase ("OK"-style default)
  headers       [[name, value], ...] written as given
  raw_headers   base64 of raw bytes put into the header block as they are (one or more
                "Name: value\\r\\n" lines, any bytes)
  body          the body as text (UTF-8), sent with a Content-Length
  body_b64      the body as base64 bytes, sent with a Content-Length
  size          a body of this many "x" bytes, sent with a Content-Length, in 64 KiB writes
  chunks        [{"data": text | "b64": base64, "delay": seconds, "stamp": true}, ...]: sent with chunked
                transfer coding, each chunk after its delay (pieces may split a line or a
                UTF-8 sequence wherever the test cuts them)
  silence       seconds to stay silent after the head (and after the chunks, before the end)
  cut           true: close the connection in the middle of the body (a Content-Length of
                twice the bytes sent, or a chunked body without its last chunk)
With the queue empty the answer is 500 "no reply scripted".

A request whose target is an absolute address ("GET http://host/path") is one sent to a
proxy: it is recorded with "proxied": true and answered from the same queue, so a test can
point http_proxy at this peer and see which requests went through it. CONNECT is recorded
and refused with 403.

GET /control/requests answers the recorded requests as a JSON array of {method, target,
headers: [[name, value], ...] in the order received, body (text, invalid UTF-8 replaced),
proxied}; POST /control/reset clears the queue and the record.

Usage: model_server.py [--tls CERT KEY] [--bind 127.0.0.1]
The chosen port is printed on the first line of standard output.
"""
import argparse
import base64
import json
import socket
import socketserver
import ssl
import sys
import threading
import time

LOCK = threading.Lock()
QUEUE = []
RECORD = []
MAX_REQUEST_BODY = 64 * 1024 * 1024
REASONS = {200: "OK", 201: "Created", 204: "No Content", 302: "Found", 400: "Bad Request", 401: "Unauthorized",
           403: "Forbidden", 404: "Not Found", 418: "I'm a teapot", 422: "Unprocessable Entity",
           429: "Too Many Requests", 500: "Internal Server Error", 503: "Service Unavailable"}


def read_request(rfile):
    line = rfile.readline(65537)
    if not line:
        return None
    parts = line.decode("latin-1").rstrip("\r\n").split(" ")
    if len(parts) < 2:
        return None
    method, target = parts[0], parts[1]
    headers = []
    while True:
        h = rfile.readline(65537)
        if not h or h in (b"\r\n", b"\n"):
            break
        name, _, value = h.decode("latin-1").rstrip("\r\n").partition(":")
        headers.append([name, value.strip()])
    length = 0
    chunked = False
    for name, value in headers:
        if name.lower() == "content-length":
            length = min(int(value), MAX_REQUEST_BODY)
        if name.lower() == "transfer-encoding" and "chunked" in value.lower():
            chunked = True
    body = b""
    if chunked:
        while True:
            size = int(rfile.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                rfile.readline()
                break
            body += rfile.read(size)
            rfile.readline()
    elif length:
        body = rfile.read(length)
    return method, target, headers, body


class Handler(socketserver.StreamRequestHandler):
    def send_simple(self, status, body, content_type="application/json"):
        data = body.encode()
        head = "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n" % (
            status, REASONS.get(status, "Status"), content_type, len(data))
        self.wfile.write(head.encode() + data)
        self.wfile.flush()

    def handle(self):
        try:
            while True:
                req = read_request(self.rfile)
                if req is None:
                    return
                if not self.answer(*req):
                    return
        except (ConnectionError, ssl.SSLError, OSError):
            return

    def answer(self, method, target, headers, body):
        if target == "/control/script" and method == "POST":
            with LOCK:
                QUEUE.extend(json.loads(body.decode()))
            self.send_simple(200, "{}")
            return True
        if target == "/control/requests":
            with LOCK:
                text = json.dumps(RECORD)
            self.send_simple(200, text)
            return True
        if target == "/control/reset" and method == "POST":
            with LOCK:
                QUEUE.clear()
                RECORD.clear()
            self.send_simple(200, "{}")
            return True
        proxied = target.startswith("http://") or target.startswith("https://") or method == "CONNECT"
        with LOCK:
            RECORD.append({"method": method, "target": target, "headers": headers,
                           "body": body.decode("utf-8", "replace"), "proxied": proxied})
            reply = QUEUE.pop(0) if QUEUE and method != "CONNECT" else None
        if method == "CONNECT":
            self.send_simple(403, "{}")
            return False
        if reply is None:
            self.send_simple(500, "no reply scripted", "text/plain")
            return True
        return self.play(reply)

    def play(self, r):
        status = r.get("status", 200)
        head = "HTTP/1.1 %d %s\r\n" % (status, r.get("reason", REASONS.get(status, "Status")))
        out = head.encode()
        for name, value in r.get("headers", []):
            out += ("%s: %s\r\n" % (name, value)).encode("utf-8")
        if "raw_headers" in r:
            out += base64.b64decode(r["raw_headers"])
        cut = r.get("cut", False)
        if "chunks" in r:
            out += b"Transfer-Encoding: chunked\r\n\r\n"
            self.wfile.write(out)
            self.wfile.flush()
            for c in r["chunks"]:
                if c.get("delay"):
                    time.sleep(c["delay"])
                data = base64.b64decode(c["b64"]) if "b64" in c else c.get("data", "").encode("utf-8")
                if c.get("stamp"):
                    # The monotonic clock's nanoseconds at the write, for latency measurements.
                    data = data.replace(b"{stamp}", b"%d" % time.monotonic_ns())
                if data:
                    self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
                    self.wfile.flush()
            if r.get("silence"):
                time.sleep(r["silence"])
            if cut:
                self.connection.shutdown(socket.SHUT_RDWR)
                return False
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return True
        if "size" in r:
            size = r["size"]
            out += b"Content-Length: %d\r\n\r\n" % (size * 2 if cut else size)
            self.wfile.write(out)
            block = b"x" * 65536
            left = size
            while left > 0:
                n = min(left, len(block))
                self.wfile.write(block[:n])
                left -= n
            self.wfile.flush()
            if cut:
                self.connection.shutdown(socket.SHUT_RDWR)
                return False
            return True
        data = base64.b64decode(r["body_b64"]) if "body_b64" in r else r.get("body", "").encode("utf-8")
        out += b"Content-Length: %d\r\n\r\n" % (len(data) * 2 if cut else len(data))
        self.wfile.write(out)
        self.wfile.flush()
        if r.get("silence"):
            time.sleep(r["silence"])
        self.wfile.write(data)
        self.wfile.flush()
        if cut:
            self.connection.shutdown(socket.SHUT_RDWR)
            return False
        return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--bind", default="127.0.0.1")
    args = ap.parse_args()
    server = Server((args.bind, 0), Handler)
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
