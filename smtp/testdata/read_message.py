#!/usr/bin/env python3
"""Reads messages with Python's email package, independently of our own parser.

Usage: read_message.py FILE...   Prints one JSON object per file, one per line:
{"defects": [...], "headers": {name: [decoded values]}, "addresses": {name: [[display name,
address], ...]} for the address headers, "parts": [{"type", "disposition", "filename", "cid",
"text" or "base64"}], "raw_header_names": [...]}.
"""
import base64
import email
import email.policy
import json
import sys


def leaf(part):
    out = {
        "type": part.get_content_type(),
        "disposition": part.get_content_disposition(),
        "filename": part.get_filename(),
        "cid": part.get("Content-ID"),
        "params": {k: v for k, v in part.get_params() or []},
    }
    if part.get_content_maintype() == "text":
        # Line breaks as Python shows them in text: "\n".
        out["text"] = part.get_content().replace("\r\n", "\n")
    else:
        out["base64"] = base64.b64encode(part.get_payload(decode=True) or b"").decode()
    out["defects"] = [type(d).__name__ for d in part.defects]
    return out


def main():
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            raw = f.read()
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        headers = {}
        addresses = {}
        for name in msg.keys():
            try:
                values = msg.get_all(name)
                texts = [str(v) for v in values]
            except ValueError as e:  # a decoded display name Python won't hold (line breaks)
                values, texts = [], ["unreadable: %s" % e]
            headers.setdefault(name, []).extend(texts)
            for v in values:
                for a in getattr(v, "addresses", ()):
                    addresses.setdefault(name, []).append([a.display_name, a.addr_spec])
        defects = [type(d).__name__ for d in msg.defects]
        parts = []
        for part in msg.walk():
            defects.extend(type(d).__name__ for d in part.defects)
            if not part.is_multipart():
                parts.append(leaf(part))
        # The header block's own line starts: a name or a fold, nothing else.
        head = raw.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
        names = [line.split(b":", 1)[0].decode("utf-8", "replace") for line in head if not line[:1] in (b" ", b"\t")]
        print(json.dumps({"defects": defects, "headers": headers, "addresses": addresses, "parts": parts,
                          "raw_header_names": names}))


main()
