#!/usr/bin/python3
"""qm-dev's arguments: a command's own words (a subject, a search, an address, a rule's value)
that are shaped like "--name=value" are the command's text, not options, and reach it as given.
usage: options_check.py PATH/TO/qm-dev"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, run  # noqa: E402

as_given = [
    (["text", "subject", "--re=x"], lambda out: out, "--re=x\n"),
    (["search-parse", "--from=bob"], lambda out: json.loads(out)["serverSearchKey"], "--from=bob"),
    (["addresses", "--a=b@c.d"], lambda out: json.loads(out)[0]["address"], "--a=b@c.d"),
    (["intel", "rule-condition", "subject", "contains", "--a=b"], lambda out: json.loads(out)["value"], "--a=b"),
]
for args, pick, want in as_given:
    out, _ = run(args)
    try:
        got = pick(out)
    except (ValueError, LookupError, TypeError):
        got = out
    check(f"{args[:2]} with a word shaped like an option", got, want)

finish()
