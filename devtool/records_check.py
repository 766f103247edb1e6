#!/usr/bin/python3
"""Runs qm-dev's records commands as a developer would: every record type is listed, a
record reads back in declaration order or as a command result, and each fault prints its
exact message (with the text position when read straight from JSON text)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, run  # noqa: E402

listed = dict(line.split("\t") for line in run(["records", "list"])[0].splitlines())
check("records listed", len(listed), 168)
check("a record", listed.get("ComposeDraft"), "record")
check("a tagged enumeration", listed.get("Destination"), "tagged enumeration")
check("a unit enumeration", listed.get("SendCheckKind"), "unit enumeration")

check("array form", run(["records", "read", "MoveArgs", '[["t1"],null,["folder","a1/Work"]]'])[0],
      '{"threadIds":["t1"],"from":null,"to":{"kind":"folder","id":"a1/Work"}}\n')
check("as a result", run(["records", "read", "RuleAction", '["move","f"]', "--sorted"])[0],
      '{"folderId":"f","kind":"move"}\n')
check("from standard input", run(["records", "read", "IdArgs", "-"], b'{"id":"x","extra":1}')[0], '{"id":"x"}\n')
check("argument keys in byte order", run(["records", "read", "RuleView", '{"name":5,"isEnabled":"yes"}'], status=1)[0],
      'invalid type: string "yes", expected a boolean\n')
check("text keeps its order",
      run(["records", "read", "RuleView", '{"name":5,"isEnabled":"yes"}', "--text"], status=1)[0],
      "invalid type: integer `5`, expected a string at line 1 column 9\n")
check("repeated key in text", run(["records", "read", "IdArgs", '{"id":"a","id":"b"}', "--text"], status=1)[0],
      "duplicate field `id` at line 1 column 14\n")
check("repeated key in an argument", run(["records", "read", "IdArgs", '{"id":"a","id":"b"}'])[0], '{"id":"b"}\n')
check("unknown variant", run(["records", "read", "Security", '"TLS"'], status=1)[0],
      "unknown variant `TLS`, expected one of `tls`, `startTls`, `none`\n")
check("short array", run(["records", "read", "IdArgs", "[]"], status=1)[0],
      "invalid length 0, expected struct IdArgs with 1 element\n")
check("not JSON", run(["records", "read", "IdArgs", "{"], status=1)[0][:13], "syntax error ")
# A command's answer: the handler's record in, the answer with its keys in byte order out.
check("an answer", run(["records", "write", "desktop.get"])[0][:18], '{"defaultMailApp":')
check("an answer for a record",
      run(["records", "write", "updates.check", '{"kind":"failed","step":"download","detail":"x"}'])[0],
      '{"detail":"x","kind":"failed","step":"download"}\n')
check("a list answer", run(["records", "write", "search.local", "[]"])[0], "[]\n")
check("an absent answer", run(["records", "write", "ai.insights", "null"])[0], "null\n")
check("a record as a result", run(["records", "write", "PrivacyWeek", "[1,2,3,4]"])[0],
      '{"failedSenders":4,"imageMessages":3,"links":2,"trackers":1}\n')
check("a row without a summary", '"summary"' in run(["records", "write", "threads.list",
      '[["t","s",[],"",0,1,1,true,true,true,null,[],"m",null,false,null,null]]'])[0], False)
check("a bad answer", run(["records", "write", "today.writeBrief", '{"state":"ready"}'], status=1)[0],
      "missing field `lines` at line 1 column 17\n")
commands = dict(line.split("\t")[:2] for line in run(["records", "results"])[0].splitlines())
check("commands with answers", len(commands), 78)
check("an answer's record", commands.get("thread.detections"), "DetectionsView")
run(["records", "write", "no.such"], status=2)
run(["records", "write", "PrivacyWeek"], status=2)
run(["records", "read", "NoSuchRecord", "{}"], status=2)
run(["records", "read", "IdArgs"], status=2)

finish()
