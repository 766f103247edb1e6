#!/usr/bin/env python3
"""The real window under Xvfb, driven by WebKitWebDriver.

    window_check.py <quillmarch> <WebKitWebDriver> <Xvfb>

Run inside a D-Bus session of its own (ctest wraps it in dbus-run-session). Starts Xvfb on a
free display, a loopback HTTP server that must never be reached, and the program twice through
the driver: once as a test-only copy (the bridge, events, pictures, the policy, navigation and
links), once as an ordinary copy whose second start hands over a mailto link. Every wait is on a
condition; the only fixed pauses are upper bounds for things that must NOT happen.
"""

import http.server
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

PROGRAM, DRIVER, XVFB = sys.argv[1:4]
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_xvfb():
    read, write = os.pipe()
    proc = subprocess.Popen([XVFB, "-displayfd", str(write), "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
                            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            raise SystemExit("Xvfb didn't start")
        number += chunk
    os.close(read)
    return proc, ":" + number.decode().strip()


class Trap(http.server.BaseHTTPRequestHandler):
    """A server the window must never reach: it counts every request."""
    hits = []

    def do_GET(self):
        Trap.hits.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(b"<p>left the interface</p>")

    def log_message(self, *args):
        pass


class Driver:
    def __init__(self, env, log_path):
        self.port = free_port()
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen([DRIVER, f"--port={self.port}", "--host=127.0.0.1"], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.5).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise SystemExit("WebKitWebDriver didn't start")
                time.sleep(0.05)
        self.sid = None

    def req(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        r = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                   headers={"content-type": "application/json"})
        try:
            with urllib.request.urlopen(r, timeout=timeout) as f:
                return json.load(f)["value"]
        except urllib.error.HTTPError as e:
            return {"webdriverError": json.load(e)["value"]}

    def start(self, args):
        value = self.req("POST", "/session", {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": PROGRAM, "args": ["--dev-automation"] + args}}}})
        if "sessionId" not in value:
            raise SystemExit(f"no session: {value}")
        self.sid = value["sessionId"]
        self.req("POST", f"/session/{self.sid}/timeouts", {"script": 60000})

    def run(self, script, *args):
        """Runs an async script: its last argument is the callback."""
        return self.req("POST", f"/session/{self.sid}/execute/async", {"script": script, "args": list(args)})

    def stop(self):
        if self.sid:
            self.req("DELETE", f"/session/{self.sid}")
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


# Page-side helpers, installed once per page: call() answers like the interface's shim does.
HELPERS = r"""
const done = arguments[arguments.length - 1];
window.__t = {
  events: [],
  call(name, args) {
    const token = window.__quillmarch_bridge.token;
    const message = args === undefined ? { name, token } : { name, args, token };
    return window.webkit.messageHandlers.qm_call.postMessage(message).then((reply) => {
      const value = typeof reply === 'string' ? JSON.parse(reply) : reply;
      if (value.error != null) throw value.error;
      return value.result;
    });
  },
  until(test, ms = 50000) {
    return new Promise((resolve, reject) => {
      const start = Date.now();
      const tick = () => {
        let ok = false;
        try { ok = test(); } catch (e) {}
        if (ok) resolve(true);
        else if (Date.now() - start > ms) reject(new Error('condition never held'));
        else setTimeout(tick, 20);
      };
      tick();
    });
  },
};
// Record every event the shell delivers, and still hand it to the interface.
const original = window.__quillmarch_event;
window.__quillmarch_event = (text) => {
  window.__t.events.push(text);
  if (original) original(text);
};
done(true);
"""


def wait_for_interface(d):
    return d.run("""
const done = arguments[0];
const start = Date.now();
(function tick() {
  const root = document.getElementById('root');
  if (window.__quillmarch_event && root && root.children.length > 0) done(location.href);
  else if (Date.now() - start > 50000) done('never rendered: ' + location.href);
  else setTimeout(tick, 20);
})();""")


def test_only_copy(tmp, display):
    env = dict(os.environ, DISPLAY=display, QUILLMARCH_TEST_ONLY="1", TMPDIR=tmp)
    log = os.path.join(tmp, "test-only.log")
    d = Driver(env, log)
    trap = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Trap)
    threading.Thread(target=trap.serve_forever, daemon=True).start()
    trap_url = f"http://127.0.0.1:{trap.server_address[1]}"
    try:
        d.start([])
        href = wait_for_interface(d)
        check(href == "quillmarch://app/index.html", f"the window shows the interface ({href})")
        d.run(HELPERS)

        r = d.run("""const done = arguments[0];
document.addEventListener('securitypolicyviolation', (e) => done([e.violatedDirective, window.__inline === undefined]));
const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; document.body.appendChild(s);""")
        check(isinstance(r, list) and r[0].startswith("script-src") and r[1], f"an inline script is blocked ({r})")

        r = d.run("""const done = arguments[0];
__t.call('app.info', null).then((v) => done(v), (e) => done({failed: e}));""")
        check(isinstance(r, dict) and r.get("version") == "1.1.0" and r.get("testOnly") is True,
              f"qm_call('app.info', null) resolves ({r})")

        r = d.run("""const done = arguments[0];
__t.call('nope.nothing', null).then((v) => done({resolved: v}), (e) => done(e));""")
        check(r == {"message": "No such command: nope.nothing", "help": None},
              f"an unknown name rejects with the dispatcher's text ({r})")

        r = d.run("""const done = arguments[0];
window.webkit.messageHandlers.qm_call.postMessage({name: 'app.info', token: window.__quillmarch_bridge.token}).then((v) => done({resolved: v}), (e) => done(String(e.message || e)));""")
        check(isinstance(r, str) and "args" in r, f"a call without args is rejected before any command ({r})")

        r = d.run("""const done = arguments[0];
const calls = []; for (let i = 0; i < 200; i++) calls.push(__t.call('dev.echo', {i}));
Promise.all(calls).then((all) => done(all.every((v, i) => v.i === i) ? all.length : all), (e) => done({failed: e}));""")
        check(r == 200, f"200 concurrent calls resolve, each with its own answer ({r})")

        r = d.run("""const done = arguments[0];
(async () => { let total = 0; for (let i = 0; i < 5; i++) total += (await __t.call('dev.blob', {bytes: 1 << 20})).length; return total; })()
  .then(done, (e) => done({failed: String(e)}));""")
        check(r == 5 << 20, f"1 MB answers arrive whole, again and again ({r})")

        r = d.run("""const done = arguments[0]; const order = [];
const first = __t.call('dev.hold', {gate: 'g1'}).then(() => order.push('first'));
const second = __t.call('dev.hold', {gate: 'g2'}).then(() => { order.push('second'); return __t.call('dev.release', {gate: 'g1'}); });
__t.call('dev.release', {gate: 'g2'});
Promise.all([first, second]).then(() => done(order), (e) => done({failed: e}));""")
        check(r == ["second", "first"], f"answers come in completion order, not call order ({r})")

        r = d.run("""const done = arguments[0];
__t.call('dev.fail', null).then((v) => done({resolved: v}), (e) => __t.call('app.info', null).then((info) => done([e, info.version]), (e2) => done({after: e2})));""")
        check(isinstance(r, list) and r[0]["message"].startswith("The command stopped: ") and r[0]["help"] is None
              and r[1] == "1.1.0", f"a command that throws answers 'The command stopped: ...' and later calls work ({r})")

        r = d.run("""const done = arguments[0];
__t.events.length = 0;
__t.call('dev.sendEvents', {count: 100}).then(() => __t.until(() => __t.events.length >= 100)).then(
  () => done(__t.events.map((t) => JSON.parse(t).threadId).join(',')), (e) => done({failed: String(e), got: __t.events.length}));""")
        check(r == ",".join(str(i) for i in range(1, 101)), f"events reach the page in send order ({str(r)[:80]})")
        r = d.run("""const done = arguments[0]; done(__t.events[0]);""")
        check(r == '{"kind":"openThread","threadId":"1"}', f"an event arrives as its compact JSON text ({r})")

        r = d.run("""const done = arguments[0];
const load = (src) => new Promise((resolve) => { const i = new Image(); i.onload = () => resolve(i.naturalWidth); i.onerror = () => resolve('error'); i.src = src; });
Promise.all([load('qm-img://localhost/?u=dev-picture'), load('qm-img://localhost/?u=https%3A%2F%2Fpictures.invalid%2Fa.png'),
             load('qm-img://localhost/no-query')]).then(done);""")
        check(r == [1, "error", "error"], f"pictures through qm-img: answer, refusals are 404 ({r})")

        r = d.run("""const done = arguments[1];
const load = (src) => new Promise((resolve) => { const i = new Image(); i.onload = () => resolve('loaded'); i.onerror = () => resolve('blocked'); i.src = src; });
load(arguments[0] + '/picture.png').then(done);""", trap_url)
        check(r == "blocked", f"a picture from a web address is blocked by the policy ({r})")

        message_frame_checks(d)

        # Navigations away from the interface, in the main frame and in a subframe, and a file
        # dropped on the window (which the webview would open as a file: page).
        r = d.run("""const done = arguments[1]; const trap = arguments[0];
const frame = document.createElement('iframe'); frame.src = trap + '/subframe'; document.body.appendChild(frame);
const blank = document.createElement('iframe'); blank.src = 'about:blank'; document.body.appendChild(blank);
location.href = trap + '/main';
setTimeout(() => { location.href = 'file:///etc/hostname'; }, 0);
setTimeout(() => __t.call('app.info', null).then(() => done([location.href, blank.contentWindow.location.href]), (e) => done({failed: e})), 300);""",
                  trap_url)
        time.sleep(1.0)  # an upper bound for a request that must never come
        href = d.run("const done = arguments[0]; done(location.href);")
        check(isinstance(r, list) and r[1] == "about:blank", f"about:blank frames still load ({r})")
        check(href == "quillmarch://app/index.html" and not Trap.hits,
              f"the window never leaves the interface (at {href}, server saw {Trap.hits})")

        # Links that want a new window, clicked as a user would (a script's own click opens no
        # window at all): mailto becomes composeMailto, javascript: is dropped, a web link is
        # refused in a test copy (one line on standard error); window.open makes no window.
        d.run("""const done = arguments[1]; const trap = arguments[0];
__t.events.length = 0;
[['mailto', 'Mailto:someone@example.test?subject=Hello%20there'], ['script', 'javascript:alert(1)'], ['web', trap + '/link']]
  .forEach(([id, href], n) => {
    const a = document.createElement('a'); a.id = 'qm-test-' + id; a.href = href; a.target = '_blank'; a.textContent = id;
    a.style = `position:fixed;left:${20 + n * 120}px;top:200px;z-index:99999;font-size:40px;background:#fff`;
    document.body.appendChild(a);
  });
const b = document.createElement('button'); b.id = 'qm-test-open'; b.textContent = 'open';
b.style = 'position:fixed;left:20px;top:300px;z-index:99999;font-size:40px';
b.onclick = () => { window.__opened = window.open(trap + '/popup'); };
document.body.appendChild(b);
done(true);""", trap_url)
        for name in ("script", "web", "open", "mailto"):
            element = d.req("POST", f"/session/{d.sid}/element", {"using": "css selector", "value": f"#qm-test-{name}"})
            ref = next(iter(element.values())) if isinstance(element, dict) and "webdriverError" not in element else None
            clicked = d.req("POST", f"/session/{d.sid}/element/{ref}/click", {}) if ref else element
            check(clicked is None, f"the {name} link is clicked ({clicked})")
        r = d.run("""const done = arguments[0];
__t.until(() => __t.events.length >= 1).then(() => done([__t.events, window.__opened === null, location.href]), (e) => done({failed: String(e)}));""")
        # The webview hands over the address as it parsed it: the scheme comes lower-cased.
        check(isinstance(r, list) and r[0] == ['{"kind":"composeMailto","url":"mailto:someone@example.test?subject=Hello%20there"}']
              and r[1] and r[2] == "quillmarch://app/index.html",
              f"a mailto link becomes composeMailto, the others open nothing in the window ({r})")
        handles = d.req("GET", f"/session/{d.sid}/window/handles")
        check(isinstance(handles, list) and len(handles) == 1, f"still one window ({handles})")
    finally:
        d.stop()
        trap.shutdown()
    with open(log, "rb") as f:
        text = f.read().decode(errors="replace")
    check("[test-only] on: data in " in text, "the test-only line is written")
    check("[test-only] a link from a message wasn't opened (test copies don't hand links to the system)" in text,
          "a web link from a test copy is not opened, with its line")
    check(not Trap.hits, f"nothing reached the loopback server ({Trap.hits})")


class Listener:
    """A bare TCP listener that counts connections: a TLS handshake, a preconnect or a request."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            conn.close()

    def close(self):
        self.sock.close()


ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def find(d, selector):
    element = d.req("POST", f"/session/{d.sid}/element", {"using": "css selector", "value": selector})
    return next(iter(element.values())) if isinstance(element, dict) and "webdriverError" not in element else None


def message_frame_checks(d):
    """The message body's frame: were a script ever to run there, the bridge still refuses it,
    and a link clicked in it reaches nothing before the program decides."""
    listener = Listener()
    try:
        body = (f'<p>message</p><a id="web" href="https://127.0.0.1:{listener.port}/tls" target="_blank" '
                f'style="font-size:40px">web link</a>')
        r = d.run("""const done = arguments[1];
const f = document.createElement('iframe'); f.id = 'qm-test-body';
f.setAttribute('sandbox', 'allow-scripts allow-popups');
f.style = 'position:fixed;left:20px;top:400px;width:600px;height:200px;z-index:99999;background:#fff';
f.onload = () => done(true); f.srcdoc = arguments[0]; document.body.appendChild(f);""", body)
        check(r is True, f"a sandboxed message frame loads ({r})")
        ref = find(d, "#qm-test-body")
        switched = d.req("POST", f"/session/{d.sid}/frame", {"id": {ELEMENT: ref}})
        check(switched is None, f"the test steps into the message frame ({switched})")
        r = d.run("""const done = arguments[0];
const h = window.webkit && window.webkit.messageHandlers;
let parentToken = 'unreadable';
try { parentToken = String(parent.__quillmarch_bridge && parent.__quillmarch_bridge.token); } catch (e) {}
if (!h || !h.qm_call) { done([String(window.__quillmarch_bridge), parentToken, 'no handlers']); return; }
const outcome = (p) => Promise.resolve(p).then((v) => ({resolved: v}), (e) => ({refused: String((e && e.message) || e)}));
Promise.all([outcome(h.qm_call.postMessage({name: 'accounts.list', args: null})),
             outcome(h.qm_call.postMessage({name: 'accounts.list', args: null, token: '0'.repeat(32)}))]).then((all) => {
  if (h.qm_window) { h.qm_window.postMessage({op: 'close', token: '0'.repeat(32)}); h.qm_window.postMessage('close'); }
  done([String(window.__quillmarch_bridge), parentToken, all]);
});""")
        refused = isinstance(r, list) and (r[2] == "no handlers" or all(
            "refused" in x and "answered only on Quillmarch's own pages" in x["refused"] for x in r[2]))
        check(isinstance(r, list) and r[0] == "undefined" and r[1] == "unreadable" and refused,
              f"the message frame has no token, can't read the interface's, and its calls are refused ({r})")
        link = find(d, "#web")
        clicked = d.req("POST", f"/session/{d.sid}/element/{link}/click", {}) if link else "no link"
        check(clicked is None, f"a web link in the message frame is clicked ({clicked})")
        d.req("POST", f"/session/{d.sid}/frame/parent", {})
        r = d.run("""const done = arguments[0];
document.getElementById('qm-test-body').remove();
__t.call('app.info', null).then((v) => done(v.version), (e) => done({failed: e}));""")
        check(r == "1.1.0", f"the window is still open and its own calls are answered ({r})")
        time.sleep(1.0)  # an upper bound for a connection that must never come
        check(listener.accepted == 0, f"the link's host is never contacted ({listener.accepted} connections)")
    finally:
        listener.close()


def until(test, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if test():
            return True
        time.sleep(0.1)
    return test()


def process_ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split()[2] == "Z"
    except OSError:
        return True


def test_only_folders(tmp, display):
    """A test copy's throw-away folder goes when it quits; the folders of copies that ended
    without quitting (killed, crashed) go at the next start; a running copy's and a kept one stay."""
    temp = os.path.join(tmp, "folders")
    os.makedirs(temp)
    ended = subprocess.Popen(["/bin/true"])
    ended.wait()
    abandoned = os.path.join(temp, f"QuillmarchTestOnly-{ended.pid}")
    running = os.path.join(temp, f"QuillmarchTestOnly-{os.getpid()}")
    kept = os.path.join(temp, "QuillmarchTestOnlyKept-run-1")
    for folder in (abandoned, running, kept):
        os.makedirs(folder, mode=0o700)
        open(os.path.join(folder, "mail.sqlite"), "w").close()
    env = dict(os.environ, DISPLAY=display, QUILLMARCH_TEST_ONLY="1", TMPDIR=temp)
    log = os.path.join(tmp, "folders.log")
    d = Driver(env, log)
    try:
        d.start([])
        wait_for_interface(d)
        d.run(HELPERS)
        check(not os.path.exists(abandoned), "a folder left by a copy that ended is removed at start")
        check(os.path.isdir(running) and os.path.isdir(kept), "a running copy's folder and a kept one stay")
        with open(log, "rb") as f:
            found = re.search(rb"\[test-only\] on: data in (\S+QuillmarchTestOnly-(\d+)),", f.read())
        check(found is not None, "the copy names its folder")
        if found:
            folder, pid = found.group(1).decode(), int(found.group(2))
            check(os.path.isdir(folder), "the copy's folder exists while it runs")
            d.run("const done = arguments[0]; __t.call('desktop.quit', null).catch(() => {}); done(true);")
            check(until(lambda: process_ended(pid), 90), "desktop.quit ends the copy")
            check(until(lambda: not os.path.exists(folder), 10), f"its folder is gone once it ended ({folder})")
    finally:
        d.stop()


def no_update_checks(home):
    """An ordinary copy checks its maker's feed at start; tests keep it on this computer."""
    folder = os.path.join(home, "data", "org.quillmarch.Quillmarch")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "desktop.json"), "w") as f:
        f.write('{"settings":{"keepRunning":true,"openAtSignIn":false,"notifyNewMail":true,"checkForUpdates":false}}')


def second_start(tmp, display):
    # An ordinary copy (an empty QUILLMARCH_TEST_ONLY doesn't count): single instance over D-Bus.
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    no_update_checks(home)
    env = {k: v for k, v in os.environ.items() if k not in ("CLAUDECODE", "AI_AGENT")}
    env.update(DISPLAY=display, QUILLMARCH_TEST_ONLY="", HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"))
    log = os.path.join(tmp, "ordinary.log")
    d = Driver(env, log)
    try:
        d.start([])
        href = wait_for_interface(d)
        check(href == "quillmarch://app/index.html", f"an ordinary copy shows the interface ({href})")
        d.run(HELPERS)
        d.run("const done = arguments[0]; __t.events.length = 0; done(true);")
        second = subprocess.run([PROGRAM, "  mailto:a@b?subject=X  "], env=env, timeout=60,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        check(second.returncode == 0, f"the second start hands over and ends ({second.returncode})")
        r = d.run("""const done = arguments[0];
__t.until(() => __t.events.length >= 1).then(() => done(__t.events), (e) => done({failed: String(e)}));""")
        check(r == ['{"kind":"composeMailto","url":"mailto:a@b?subject=X"}'],
              f"the first copy's page gets composeMailto with the link unchanged ({r})")
        hidden = subprocess.run([PROGRAM, "--hidden"], env=env, timeout=60, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        check(hidden.returncode == 0, "a second start at sign-in ends quietly")
        check(os.path.isdir(os.path.join(home, "data", "org.quillmarch.Quillmarch")), "the data folder is in XDG_DATA_HOME")
    finally:
        d.stop()
    with open(log, "rb") as f:
        check(b"[test-only]" not in f.read(), "an empty QUILLMARCH_TEST_ONLY doesn't turn test-only mode on")


def main():
    xvfb, display = start_xvfb()
    try:
        with tempfile.TemporaryDirectory(prefix="qm-window-", ignore_cleanup_errors=True) as tmp:
            test_only_copy(tmp, display)
            test_only_folders(tmp, display)
            second_start(tmp, display)
            # The assistant bridge answers on its standard output and needs no display.
            hello = (b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",'
                     b'"capabilities":{},"clientInfo":{"name":"check","version":"1"}}}\n')
            mcp = subprocess.run([PROGRAM, "--mcp"], input=hello, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 timeout=60, env={k: v for k, v in os.environ.items() if k != "DISPLAY"})
            check(mcp.returncode == 0 and b'"serverInfo":{"name":"Quillmarch"' in mcp.stdout,
                  "\"--mcp\" as the first argument opens no window and answers as the bridge")
    finally:
        xvfb.terminate()
        xvfb.wait()
    print(f"{len(failures)} failed" if failures else "all passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
