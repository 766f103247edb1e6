#!/usr/bin/env python3
"""The model features in the real window, against two OpenAI-compatible model servers on loopback.

    intelligence_check.py <quillmarch> <WebKitWebDriver> <Xvfb>

Run inside a D-Bus session of its own, with QM_PEERS_STATE naming the peers' state folder (the
default Dovecot variant must be running). Adds a user of its own to the peer with the test
accounts' fixed password and delivers one conversation, starts two small model servers (one as
the model server on this computer, one standing in for every cloud provider; each lists one
model, answers chat completions with canned text, streamed when asked, and records every
request), and starts a test-only copy of the program pointed at them. Then, through the window
as a user would: Settings › Intelligence › Test Connection names the local model; Summarize
shows the scripted summary; with the model server stopped, Summarize again keeps it and the
notice gives the model's error; Draft with AI in a new message streams into the body; Ask your
mailbox answers with its cited source; the cloud server has received nothing. Then an OpenAI key
through the connect sheet, Summarize allowed for it: the summary card's badge reads OpenAI and
that request, carrying the key, reached the cloud server only.
"""

import http.server
import json
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dev_account_check as dac  # noqa: E402
import window_steps as ws  # noqa: E402
import peer_mail as pm  # noqa: E402
import window_check as wc  # noqa: E402

check = wc.check
SUBJECT = "Quarterly figures"
KEY = "sk-intelligence-check-5150"
CTRL, ALT, ENTER, ESCAPE = "\ue009", "\ue00a", "\ue007", "\ue00c"


class ModelServer(http.server.ThreadingHTTPServer):
    """An OpenAI-compatible model server with canned answers; `requests` holds every request."""

    def __init__(self, model, summary, port=0):
        self.model = model
        self.summary = summary
        self.requests = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", port), ModelHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/v1"


class ModelHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        with self.server.lock:
            self.server.requests.append({"method": self.command, "path": self.path,
                                         "authorization": self.headers.get("Authorization", ""), "body": body})

    def send_json(self, value, status=200):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.record("")
        if self.path.rstrip("/").endswith("/models"):
            self.send_json({"object": "list", "data": [{"id": self.server.model, "object": "model", "owned_by": "check"}]})
        else:
            self.send_json({"error": {"message": "not here"}}, 404)

    def do_POST(self):
        length = min(int(self.headers.get("Content-Length") or 0), 16 * 1024 * 1024)
        body = self.rfile.read(length).decode(errors="replace")
        self.record(body)
        if not self.path.rstrip("/").endswith("/chat/completions"):
            self.send_json({"error": {"message": "not here"}}, 404)
            return
        try:
            asked = json.loads(body)
        except ValueError:
            asked = {}
        if asked.get("stream"):
            self.stream(["Dear Ben,\n\n", "The quarterly figures ", "are attached.\n\n", "Best wishes"])
            return
        if '"oneLine"' in body:
            content = json.dumps({"oneLine": self.server.summary, "bullets": ["Revenue rose by a tenth."],
                                  "askOfMe": "", "replies": ["Thanks for the figures."]})
        elif '"answered"' in body:
            content = json.dumps({"answered": True, "answer": "The figures came on Monday [1].", "sources": [1]})
        else:
            content = "OK"
        self.send_json({"id": "cmpl-1", "object": "chat.completion", "created": int(time.time()), "model": self.server.model,
                        "choices": [{"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": "stop"}],
                        "usage": {"prompt_tokens": 10, "completion_tokens": 10, "total_tokens": 20}})

    def stream(self, pieces):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        events = [{"id": "cmpl-2", "object": "chat.completion.chunk", "model": self.server.model,
                   "choices": [{"index": 0, "delta": {"content": p}, "finish_reason": None}]} for p in pieces]
        events.append({"id": "cmpl-2", "object": "chat.completion.chunk", "model": self.server.model,
                       "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
        for data in [f"data: {json.dumps(e)}\n\n" for e in events] + ["data: [DONE]\n\n"]:
            raw = data.encode()
            self.wfile.write(f"{len(raw):x}\r\n".encode() + raw + b"\r\n")
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")


def keys(d, *values):
    """Presses the keys together, as one chord."""
    down = [{"type": "keyDown", "value": v} for v in values]
    up = [{"type": "keyUp", "value": v} for v in reversed(values)]
    d.req("POST", f"/session/{d.sid}/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": down + up}]})
    d.req("DELETE", f"/session/{d.sid}/actions")


def open_intelligence(d, w):
    """Settings (Ctrl+,) at its Intelligence page; the chord is pressed again if a first one fell
    between two dialogs."""
    for _ in range(3):
        keys(d, CTRL, ",")
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and not w.value("return !!document.querySelector('.settings-dialog');"):
            time.sleep(0.1)
        if w.value("return !!document.querySelector('.settings-dialog');"):
            break
    shown = w.until("const b = document.querySelector('.settings-nav [data-section=\"intelligence\"]');"
                    " if (b && !document.querySelector('.settings-intelligence')) b.click();"
                    " return document.querySelector('.settings-intelligence h3')?.textContent || null;", "the Intelligence page shows")
    check(shown == "Writing and summaries", f"the Intelligence page shows its settings ({shown})")


def close_dialog(d, w, label):
    keys(d, ESCAPE)
    w.until(f"return !document.querySelector('[role=dialog][aria-label=\"{label}\"]');", f"{label} closes")


def main():
    peer = pm.peer_env("dovecot-default")
    password = dac.fixed_password()
    user = f"intel{os.getpid()}@quillmarch.test"
    pm.add_user(os.path.join(peer["QM_PEER_DIR"], "users"), user, password)
    dac.deliver(peer, user, SUBJECT)
    local = ModelServer("check-local-model", "Ben sends the quarterly figures.")
    cloud = ModelServer("check-cloud-model", "Ben sends the quarterly figures, as the cloud model read them.")
    xvfb, display = wc.start_xvfb()
    try:
        with tempfile.TemporaryDirectory(prefix="qm-intelligence-", ignore_cleanup_errors=True) as tmp:
            env = dict(os.environ, DISPLAY=display, QUILLMARCH_TEST_ONLY="1", TMPDIR=tmp)
            log = os.path.join(tmp, "intelligence.log")
            d = wc.Driver(env, log)
            try:
                d.start(["--dev-imap-account", user, "--dev-imap-port", peer["QM_PEER_PORT_IMAP"],
                         "--dev-ai-server", local.url, "--dev-ai-model", local.model, "--dev-cloud-server", cloud.url])
                wc.wait_for_interface(d)
                w = ws.Window(d)
                row = f"//*[contains(@class, 'thread-row')][contains(., '{SUBJECT}')]"
                w.find(row, 90)

                # Settings › Intelligence › Test Connection names the model that answered.
                open_intelligence(d, w)
                w.click("//button[contains(., 'Test Connection')]")
                tested = w.until("return [...document.querySelectorAll('.test-result')].map((e) => e.textContent)"
                                 ".find((t) => t.startsWith('Connected to ')) || null;", "the connection test answers")
                check(bool(tested) and tested.startswith(f"Connected to {local.model} · "), f"the test names the local model ({tested})")
                close_dialog(d, w, "Settings")

                # Summarize on the delivered conversation shows the scripted summary.
                w.click(row)
                w.until("return !!document.querySelector('.conversation-subject');", "the conversation opens")
                w.value("const b = [...document.querySelectorAll('button')].find((b) => /^(Summarize this conversation|Summarize again)$/.test(b.textContent.trim()));"
                        " if (b) b.click(); return true;")
                shown = w.until(f"return document.querySelector('.summary-card')?.textContent.includes({json.dumps(local.summary)}) || null;",
                                "the summary card shows the scripted summary")
                check(shown is True, "Summarize shows the local model's summary")

                # The model server stops: Summarize again keeps the summary and says why it wrote none.
                local.shutdown()
                local.server_close()
                w.click("//*[contains(@class, 'summary-card')]//button[.='Summarize again']")
                said = w.until("const n = document.querySelector('[role=status] .notice-message')?.textContent || '';"
                               " return /model server/.test(n) ? n : null;", "a notice says the model server didn't answer")
                check(isinstance(said, str) and (said.startswith(f"No model server is answering at {local.url}")
                                                 or said.startswith("Writing needs a model server")),
                      f"the notice gives the model's error ({said})")
                kept = w.value(f"return document.querySelector('.summary-card')?.textContent.includes({json.dumps(local.summary)}) || null;")
                check(kept is True, "the summary shown before stays")
                local = ModelServer(local.model, local.summary, local.server_address[1])
                # Started again; Test Connection tells the program so at once.
                open_intelligence(d, w)
                w.click("//button[contains(., 'Test Connection')]")
                w.until("return [...document.querySelectorAll('.test-result')].map((e) => e.textContent)"
                        ".find((t) => t.startsWith('Connected to ')) || null;", "the connection test answers again")
                close_dialog(d, w, "Settings")

                # Draft with AI in a new message streams into the body.
                keys(d, CTRL, "n")
                w.click("//button[starts-with(normalize-space(.), 'Draft with AI')]")
                w.type("//textarea[@aria-label=\"Who it's for and what to say\"] | //input[@aria-label=\"Who it's for and what to say\"]",
                       "send Ben the figures" + ENTER)
                body = w.until("const e = document.querySelector('[contenteditable][aria-label=\"Message\"]');"
                               " return e && e.innerText.includes('are attached.') ? e.innerText : null;", "the draft streams into the body")
                check(bool(body) and "The quarterly figures are attached." in body, f"the draft reads as the model wrote it ({body!r})")
                # Closed, what was written stays in Drafts.
                w.click("//button[starts-with(@title, 'Close (what you wrote is kept in Drafts)')]")
                w.until("return !document.querySelector('.composer') || null;", "the composer closes")

                # Ask your mailbox, from the palette with a question: asked as the dialog opens.
                keys(d, CTRL, "k")
                w.type("//*[@role='dialog']//input[@role='combobox']", "when did the figures come?")
                w.find("//*[contains(@class, 'palette-label')][starts-with(., 'Ask your mailbox')]")
                keys(d, ENTER)
                answer = w.until("return document.querySelector('.ask-text')?.textContent || null;", "the answer shows")
                check(answer == "The figures came on Monday [1].", f"Ask answers with the model's text ({answer})")
                cited = w.until("return [...document.querySelectorAll('.ask-source-subject')].map((e) => e.textContent).join('|') || null;",
                                "the cited source shows")
                check(cited == SUBJECT, f"the one cited source is the conversation ({cited})")
                close_dialog(d, w, "Ask your mailbox")
                check(cloud.requests == [], f"the cloud server has received nothing ({len(cloud.requests)} requests)")

                # Today from the sidebar, timed in the page from the press to its record painted (a figure, not a check).
                opened = d.run("""const done = arguments[0];
const button = [...document.querySelectorAll('.nav-item')].find((b) => b.textContent.trim() === 'Today');
if (!button) { done(null); return; }
const t0 = performance.now();
button.click();
(function tick() {
  if (document.querySelector('.today-pane .today-section, .today-pane .today-empty')) requestAnimationFrame(() => done(performance.now() - t0));
  else if (performance.now() - t0 > 60000) done(null);
  else requestAnimationFrame(tick);
})();""")
                check(isinstance(opened, (int, float)), f"Today opens from the sidebar ({opened})")
                if isinstance(opened, (int, float)):
                    print(f"info Today opened in the window in {opened:.0f} ms")
                keys(d, ALT, "1")
                w.until("return !document.querySelector('.today-pane') && !!document.querySelector('.thread-row') || null;", "Alt+1 goes back to the Inbox")

                # An OpenAI key through the connect sheet; Summarize allowed for it.
                open_intelligence(d, w)
                w.click("//button[.='Add Key…']")
                w.click("//*[@role='dialog'][@aria-label='Connect a cloud model?']//select/option[@value='openAI']")
                w.type("//input[@type='password']", KEY)
                w.click("//button[@type='submit'][.='Connect']")
                w.find("//*[contains(., 'Your key is kept on this computer. Quillmarch has no server in between.')]")
                allowed = w.value("const s = [...document.querySelectorAll('[role=switch]')].find((e) => e.getAttribute('aria-label') === 'Summarize');"
                                  " if (s && !s.checked) s.click(); return !!s;")
                check(allowed is True, "the Summarize switch is there to allow")
                w.until("return [...document.querySelectorAll('[role=switch]')].find((e) => e.getAttribute('aria-label') === 'Summarize')?.checked || null;",
                        "Summarize is allowed")
                close_dialog(d, w, "Settings")
                local_before = len(local.requests)
                w.click(row)
                w.click("//*[contains(@class, 'summary-card')]//button[.='Summarize again']")
                badge = w.until("const b = document.querySelector('.summary-card .badge');"
                                " return b && b.textContent.includes('OpenAI') ? b.getAttribute('title') : null;", "the card's badge reads OpenAI")
                check(badge == "Written by OpenAI, through your key", f"the badge's title names the key ({badge})")
                sent = [r for r in cloud.requests if r["path"].endswith("/chat/completions")]
                check(any(r["authorization"] == f"Bearer {KEY}" for r in sent), f"the summary request reached the cloud server with the key ({len(sent)})")
                check(all(KEY not in r["authorization"] + r["body"] for r in local.requests), "the key never reached the local server")
                check(not any('"oneLine"' in r["body"] for r in local.requests[local_before:]), "the local server wrote no summary after the key")
            finally:
                d.stop()
            if wc.failures:
                with open(log, "rb") as f:
                    sys.stdout.write(f.read().decode(errors="replace")[-4000:])
    finally:
        xvfb.terminate()
        xvfb.wait()
        local.shutdown()
        cloud.shutdown()
    print(f"{len(wc.failures)} failed" if wc.failures else "all passed")
    sys.exit(1 if wc.failures else 0)


if __name__ == "__main__":
    main()
