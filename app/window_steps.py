"""Steps the real-window checks against the Postfix peer share: the window's element commands and
keys, the test mail (plain and hostile), the account set up through the screen, and what the
peer holds afterwards (a user's folders through doveadm, the lines Postfix wrote).

Every wait is on a condition with an upper bound; callers pass generous ones for a loaded machine.
"""

import base64
import contextlib
import email
import email.policy
import http.server
import json
import os
import re
import select
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_mail as pm  # noqa: E402
import window_check as wc  # noqa: E402

check = wc.check
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
PASSWORD = 'set-up "pass" \\ word'
# WebDriver's codes for the keys the checks press.
CTRL, SHIFT, ENTER, ESCAPE, BACKSPACE = "\ue009", "\ue008", "\ue007", "\ue00c", "\ue003"
# The bound on every wait for something the window or the peer does.
LONG = 120
SETTINGS = "//*[@role='dialog'][contains(@class, 'settings-dialog')]"
# The main window's title.
TITLE = "Quillmarch"


class Window:
    """The WebDriver element and key commands the checks need."""

    def __init__(self, d):
        self.d = d

    def _find(self, xpath):
        value = self.d.req("POST", f"/session/{self.d.sid}/element", {"using": "xpath", "value": xpath})
        return value[ELEMENT] if isinstance(value, dict) and ELEMENT in value else None

    def find(self, xpath, seconds=LONG):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            element = self._find(xpath)
            if element:
                return element
            time.sleep(0.1)
        check(False, f"the window shows {xpath}")
        raise SystemExit(1)

    def reveal(self, element):
        """Scrolls the element to the middle of its scrolling box, as a person scrolls to a field
        before clicking it (the driver's own scrolling misses fields low in a scrolled dialog)."""
        self.d.req("POST", f"/session/{self.d.sid}/execute/sync",
                   {"script": "arguments[0].scrollIntoView({block: 'center'});", "args": [{ELEMENT: element}]})
        return element

    def click(self, xpath):
        element = self.reveal(self.find(xpath))
        self.d.req("POST", f"/session/{self.d.sid}/element/{element}/click", {})

    def type(self, xpath, text):
        """Replaces what the field holds with `text` as a person would: all of it selected and
        deleted, then typed (the driver's own clear sends no input event, so a field whose page
        keeps its value would get its old text back)."""
        element = self.reveal(self.find(xpath))
        self.d.req("POST", f"/session/{self.d.sid}/element/{element}/click", {})
        self.keys((CTRL, "a"), BACKSPACE)
        self.d.req("POST", f"/session/{self.d.sid}/element/{element}/value", {"text": text})

    def keys(self, *presses):
        """Presses keys on whatever has the focus, as a person would. Each press is a text typed
        key by key, or a tuple of keys held together (modifiers first), such as (CTRL, "n")."""
        actions = []
        for press in presses:
            if isinstance(press, tuple):
                actions += [{"type": "keyDown", "value": k} for k in press]
                actions += [{"type": "keyUp", "value": k} for k in reversed(press)]
            else:
                for k in press:
                    actions += [{"type": "keyDown", "value": k}, {"type": "keyUp", "value": k}]
        self.d.req("POST", f"/session/{self.d.sid}/actions",
                   {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.d.req("DELETE", f"/session/{self.d.sid}/actions")

    def frame_text(self, css, contains, seconds=LONG):
        """The text of the frame that `css` names once it holds `contains`, read inside it (body
        and quoted frames are sandboxed away from the page, so only the driver can look in); None
        when it never does."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            value = self.d.req("POST", f"/session/{self.d.sid}/element", {"using": "css selector", "value": css})
            if isinstance(value, dict) and ELEMENT in value:
                self.d.req("POST", f"/session/{self.d.sid}/frame", {"id": value})
                text = self.d.req("POST", f"/session/{self.d.sid}/execute/sync",
                                  {"script": "return document.body ? document.body.textContent : null;", "args": []})
                self.d.req("POST", f"/session/{self.d.sid}/frame/parent", {})
                if isinstance(text, str) and contains in text:
                    return text.strip()
            time.sleep(0.1)
        return None

    def screenshot(self, path=None):
        """The window's page as a person sees it now (PNG bytes), also written to `path` when given."""
        png = base64.b64decode(self.d.req("GET", f"/session/{self.d.sid}/screenshot"))
        if path:
            with open(path, "wb") as f:
                f.write(png)
        return png

    def windows_named(self, name, shown_only=False):
        """The ids of the X windows titled exactly `name` on the check's display (a dialog that is
        not the page's own, such as the system print dialog); only those shown when asked."""
        r = subprocess.run(["xdotool", "search", *(["--onlyvisible"] if shown_only else []), "--name", f"^{re.escape(name)}$"],
                           env=dict(os.environ, DISPLAY=self.display), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        return r.stdout.split()

    def press(self, key):
        """Presses `key` (xdotool's name, such as "ctrl+comma") on the keyboard into the program's
        window, as a person would. The driver's own key actions go straight into the page and never
        come back to the window when the page leaves them unused, as a key pressed in a message
        body's frame is; a key from the keyboard does."""
        shown = wait_for(lambda: self.windows_named(TITLE, shown_only=True), "the program's window is shown")
        if shown:
            self.press_in_window(shown[0], key)

    def press_in_window(self, window, key):
        """Focuses the X window and presses `key` there (xdotool's key name), as a person would."""
        env = dict(os.environ, DISPLAY=self.display)
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["xdotool", "key", "--clearmodifiers", key], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def value(self, script, *args):
        return self.d.run("const done = arguments[arguments.length - 1]; done((() => {" + script + "})());", *args)

    def until(self, script, what, seconds=LONG):
        deadline = time.monotonic() + seconds
        value = None
        while time.monotonic() < deadline:
            value = self.value(script)
            if value and not (isinstance(value, dict) and "webdriverError" in value):
                return value
            time.sleep(0.1)
        check(False, f"{what} ({value})")
        return None

    def notice(self, text, what):
        """Waits until the notice bar shows `text`."""
        return self.until(f"return document.querySelector('[role=status] .notice-message')?.textContent === {json.dumps(text)} || null;",
                          what)

    def rows(self):
        return self.value("return [...document.querySelectorAll('.thread-row')].map((r) => r.textContent);") or []

    def row_shown(self, text, shown, what):
        """Waits until a row holding `text` is listed (shown True) or no longer is (False)."""
        listed = f"[...document.querySelectorAll('.thread-row')].some((r) => r.textContent.includes({json.dumps(text)}))"
        return self.until(f"return {'' if shown else '!'}{listed};", what)

    def more_action(self, label):
        """Runs an action of the open conversation from its More actions menu (the item's label,
        whatever key hint it carries)."""
        self.click("//*[@role='toolbar' and @aria-label='Message actions']//button[@aria-label='More actions']")
        self.click(f"//*[@role='menu']//*[@role='menuitem'][.//*[contains(@class, 'menu-label')][normalize-space(.)={xpath_text(label)}]]")

    def hover(self, xpath):
        """Rests the pointer on the element's middle, as a person would to keep a notice up."""
        element = self.find(xpath)
        self.d.req("POST", f"/session/{self.d.sid}/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "origin": {ELEMENT: element}, "x": 0, "y": 0}]}]})

    def pointer(self, x, y, click=False):
        """Moves the pointer to a point of the window's viewport, and clicks there when asked."""
        actions = [{"type": "pointerMove", "origin": "viewport", "x": int(x), "y": int(y)}]
        if click:
            actions += [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
        self.d.req("POST", f"/session/{self.d.sid}/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": actions}]})

    def in_frame(self, css, selector):
        """The viewport box {x, y, width, height} of what `selector` names inside the frame that
        `css` names (the driver looks in; the page can't), or None."""
        frame = self.d.req("POST", f"/session/{self.d.sid}/element", {"using": "css selector", "value": css})
        if not (isinstance(frame, dict) and ELEMENT in frame):
            return None
        outer = self.d.req("POST", f"/session/{self.d.sid}/execute/sync", {
            "script": "const r = arguments[0].getBoundingClientRect(); return [r.left + arguments[0].clientLeft, r.top + arguments[0].clientTop];",
            "args": [frame]})
        self.d.req("POST", f"/session/{self.d.sid}/frame", {"id": frame})
        inner = self.d.req("POST", f"/session/{self.d.sid}/execute/sync", {
            "script": "const e = document.querySelector(arguments[0]); if (!e) return null;"
                      " const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height];",
            "args": [selector]})
        self.d.req("POST", f"/session/{self.d.sid}/frame/parent", {})
        if not isinstance(outer, list) or not isinstance(inner, list):
            return None
        return {"x": outer[0] + inner[0], "y": outer[1] + inner[1], "width": inner[2], "height": inner[3]}

    def gone(self, xpath, what, seconds=LONG):
        """Waits until nothing matches `xpath`."""
        return self.until(f"return !document.evaluate({json.dumps(xpath)}, document, null, 9, null).singleNodeValue;", what, seconds)

    def focused_in(self, xpath, what, seconds=LONG):
        """Waits until the element holding the focus lies inside what `xpath` names (a dialog shown
        and ready for keys); the focused element's text."""
        return self.until(f"""const box = document.evaluate({json.dumps(xpath)}, document, null, 9, null).singleNodeValue;
const f = document.activeElement;
return box && f && f !== document.body && box.contains(f) ? (f.textContent || f.tagName) : null;""", what, seconds)

    def open_settings(self):
        """Ctrl+, once the window is ready for keys (no dialog open): the Settings dialog, with the
        focus in it."""
        self.gone("//*[@role='dialog' or @role='alertdialog']", "no dialog is open before Ctrl+,")
        self.keys((CTRL, ","))
        return self.focused_in(SETTINGS, "Ctrl+, opens Settings with the focus in it")

    def settings_section(self, section, page):
        """Settings' section `section` (its id) chosen from the side, once its page (a CSS
        selector) shows."""
        self.click(f"{SETTINGS}//nav//button[@data-section='{section}']")
        return self.until(f"return !!document.querySelector({json.dumps(page)}) || null;", f"Settings shows its {section} page")

    def close_settings(self):
        """Escape until the Settings dialog has gone (the innermost overlay closes first)."""
        self.focused_in(SETTINGS, "the focus is in Settings before Escape")
        self.keys(ESCAPE)
        return self.gone(SETTINGS, "Escape closes Settings")


def decode_png(png, rows_wanted=None):
    """(width, height, bytes per pixel, rows) of an 8-bit RGB or RGBA PNG, each row as bytes; only
    the first `rows_wanted` rows are decoded when given (each row depends on the one above)."""
    pos, width, height, kind, data = 8, 0, 0, 2, b""
    while pos < len(png):
        n, = struct.unpack(">I", png[pos:pos + 4])
        tag, body = png[pos + 4:pos + 8], png[pos + 8:pos + 8 + n]
        pos += 12 + n
        if tag == b"IHDR":
            width, height, _, kind = struct.unpack(">IIBB", body[:10])
        elif tag == b"IDAT":
            data += body
    step = 4 if kind == 6 else 3
    raw, stride, rows, prev = zlib.decompress(data), width * step, [], bytearray(width * step)
    for y in range(min(height, rows_wanted or height)):
        kind_of_filter, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - step] if x >= step else 0
            b, c = prev[x], (prev[x - step] if x >= step else 0)
            if kind_of_filter == 1:
                line[x] = (line[x] + a) & 255
            elif kind_of_filter == 2:
                line[x] = (line[x] + b) & 255
            elif kind_of_filter == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind_of_filter == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, step, rows


def png_of(width, height, rgb):
    """An 8-bit RGB PNG of one colour."""
    def chunk(tag, body):
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


@contextlib.contextmanager
def clipboard_picture(w, png):
    """A picture another program holds on the window's clipboard, as a screenshot tool does, while
    the block runs."""
    with tempfile.NamedTemporaryFile(suffix=".png") as f:
        f.write(png)
        f.flush()
        owner = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "clipboard_owner.py"),
                                  f.name], env=dict(os.environ, DISPLAY=w.display), stdout=subprocess.PIPE, text=True)
        try:
            ready = select.select([owner.stdout], [], [], LONG)[0] and owner.stdout.readline().strip() == "ready"
            check(bool(ready), "another program puts a picture on the clipboard")
            yield
        finally:
            owner.terminate()
            owner.wait()


def ink(png, rects):
    """For each of `rects` ({x, y, width, height} in page pixels), how many pixels inside it differ
    clearly from the colour of its top-left corner: the strokes of text painted there (0 for a
    blank box)."""
    lowest = max((int(r["y"] + r["height"]) for r in rects), default=0)
    width, height, step, rows = decode_png(png, lowest + 1)
    counts = []
    for rect in rects:
        x0, y0 = max(0, int(rect["x"])), max(0, int(rect["y"]))
        x1, y1 = min(width, int(rect["x"] + rect["width"])), min(len(rows), int(rect["y"] + rect["height"]))
        if x1 <= x0 or y1 <= y0:
            counts.append(0)
            continue
        ground = rows[y0][x0 * step:x0 * step + 3]
        counts.append(sum(1 for y in range(y0, y1) for x in range(x0, x1)
                          if sum(abs(rows[y][x * step + k] - ground[k]) for k in range(3)) > 96))
    return counts


def xpath_text(text):
    """`text` as an XPath string literal."""
    if "'" not in text:
        return f"'{text}'"
    return "concat(" + ", \"'\", ".join(f"'{part}'" for part in text.split("'")) + ")"


class Trap(wc.Trap):
    """The window's trap, counting every method."""

    def do_POST(self):
        self.do_GET()


def start_trap():
    """A loopback server nothing may reach; (server, its address)."""
    trap = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Trap)
    threading.Thread(target=trap.serve_forever, daemon=True).start()
    return trap, f"http://127.0.0.1:{trap.server_address[1]}"


def deliver(peer, user, message, mailbox="INBOX"):
    status = pm.deliver(peer["QM_PEER_DOVECOT_CONF"], user, message, mailbox)
    check(status == 0, f"doveadm delivers a message ({status})")


def add_users(peer, *users):
    for user in users:
        pm.add_user(os.path.join(os.path.dirname(peer["QM_PEER_DOVECOT_CONF"]), "users"), user, PASSWORD)


def message(sender, address, subject, headers="", hour=0):
    """A plain-text message from `sender` ("Name <address>") to `address`, with extra header lines."""
    tag = re.sub(r"[^a-z0-9]+", "-", subject.lower()).strip("-")
    return (f"From: {sender}\r\nTo: {address}\r\nSubject: {subject}\r\n"
            f"Message-ID: <{tag}-{os.getpid()}@example.com>\r\nDate: Mon, 14 Dec 2026 {hour:02}:00:00 +0000\r\n"
            f"{headers}Content-Type: text/plain; charset=utf-8\r\n\r\nThe body of {subject.lower()}.\r\n").encode()


def plain_message(n, address):
    return message(f"Sender {n} <sender{n}@example.com>", address, f"Plain message {n}", hour=n)


def link_message(address, link):
    """An HTML message whose text holds one link, to `link`."""
    html = f'<html><body><p id="words">The figures are in <a id="report" href="{link}">the report</a>, as promised.</p></body></html>'
    return (f"From: Sender 4 <sender4@example.com>\r\nTo: {address}\r\nSubject: Link message\r\n"
            f"Message-ID: <link-{os.getpid()}@example.com>\r\nDate: Mon, 14 Dec 2026 04:30:00 +0000\r\n"
            f"MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n{html}\r\n").encode()


def hostile_message(address, trap):
    html = f"""<html><head>
<meta http-equiv="refresh" content="0; url={trap}/refresh">
<link rel="stylesheet" href="{trap}/sheet.css">
<style>@import url("{trap}/import.css"); body {{ background: url({trap}/background.png); }}</style>
<script src="{trap}/script.js"></script><script>fetch("{trap}/inline-script");</script>
</head><body onload="fetch('{trap}/onload')">
<p id="hostile">Hostile body</p>
<img src="{trap}/pixel.png" width="1" height="1" onerror="fetch('{trap}/onerror')">
<form action="{trap}/form" method="post"><input name="a" value="b"><button>Go</button></form>
<iframe src="{trap}/frame.html"></iframe><object data="{trap}/object.swf"></object>
<video poster="{trap}/poster.png"></video><svg><image href="{trap}/svg.png"/></svg>
</body></html>"""
    return (f"From: Trouble <trouble@example.com>\r\nTo: {address}\r\nSubject: Hostile message\r\n"
            f"Message-ID: <hostile-{os.getpid()}@example.com>\r\nDate: Mon, 14 Dec 2026 05:00:00 +0000\r\n"
            f"MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n{html}\r\n").encode()


def set_up_account(w, peer, user, address):
    """Adds the peer's user on the set-up screen of a first start, as a person would."""
    # A first start with no account asks for a look before anything else; Continue keeps the one shown.
    picker = "//*[contains(@class, 'look-picker')]"
    w.click(f"{picker}//button[contains(., 'Continue')]")
    w.until(f"return !document.evaluate(\"{picker}\", document, null, 9, null).singleNodeValue;",
            "the look picker closes after Continue")
    w.click("//button[contains(., 'Add Account')]")
    w.click("//button[contains(@class, 'service')][.//span[contains(@class, 'provider-custom')]]")
    w.type("//input[@type='email']", address)
    w.type("//label[span[.='User name']]/input", user)
    w.type("//input[@type='password']", PASSWORD)
    boxes = [(f"//fieldset[legend[contains(., '{legend}')]]", port)
             for legend, port in (("IMAP", peer["QM_PEER_PORT_IMAPS"]), ("SMTP", peer["QM_PEER_PORT_SMTPS"]))]
    for box, port in boxes:
        w.type(f"{box}//label[span[.='Server']]/input", "127.0.0.1")
        w.type(f"{box}//label[span[.='Port']]/input", port)
    for box, _ in boxes:
        w.click(f"{box}//select/option[@value='tls']")
    w.click("//button[@type='submit'][contains(., 'Connect')]")


def messages(peer, user, mailbox):
    """The messages in the user's folder on the server, parsed; [] when the folder doesn't exist."""
    r = subprocess.run(["doveadm", "-c", peer["QM_PEER_DOVECOT_CONF"], "-f", "json", "fetch", "-u", user, "text",
                        "mailbox", mailbox], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        found = json.loads(r.stdout or b"[]")
    except ValueError:
        return []
    return [email.message_from_string(m["text"], policy=email.policy.default) for m in found]


def wait_for_messages(peer, user, mailbox, test, what, seconds=LONG):
    """Waits until `test` holds for the user's folder; the messages it held for (the last seen otherwise)."""
    deadline = time.monotonic() + seconds
    found = []
    while time.monotonic() < deadline:
        found = messages(peer, user, mailbox)
        if test(found):
            return found
        time.sleep(0.2)
    check(False, f"{what} ({[m['Subject'] for m in found]})")
    return found


def require(value, what):
    """Checks `value`; a miss ends the check's steps there, as what follows depends on it (each
    later wait would only run to its own bound)."""
    check(bool(value), what)
    if not value:
        raise SystemExit(1)
    return value


def wait_for(test, what, seconds=LONG):
    """Waits until `test()` answers something true; that answer (None when it never does)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = test()
        if value:
            return value
        time.sleep(0.1)
    check(False, what)
    return None


def subjects(found):
    return [str(m["Subject"]) for m in found]


class PostfixLog:
    """The peer's Postfix log from the moment this was made (other checks share the peer)."""

    def __init__(self, peer):
        self.path = os.path.join(peer["QM_PEER_DIR"], "postfix.log")
        self.start = os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.start)
                return f.read().decode(errors="replace").splitlines()
        except FileNotFoundError:
            return []

    def about(self, *words):
        """The lines naming any of `words` (logins, addresses)."""
        return [line for line in self.lines() if any(w in line for w in words)]

    def delivered(self, address):
        """The lines of a delivery to `address` over LMTP."""
        return [line for line in self.lines()
                if f"to=<{address}>" in line and "relay=" in line and "lmtp" in line and "status=sent" in line]

    def wait_for(self, test, what, seconds=LONG):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if test():
                return True
            time.sleep(0.2)
        check(False, what)
        return False


def data_folder(log):
    """The test-only copy's data folder, which it names on standard error."""
    deadline = time.monotonic() + LONG
    while time.monotonic() < deadline:
        with open(log, "rb") as f:
            found = re.search(rb"\[test-only\] on: data in (\S+),", f.read())
        if found:
            return found.group(1).decode()
        time.sleep(0.1)
    check(False, "the test-only copy names its data folder")
    return None


def run_window(prefix, peer, steps):
    """Starts Xvfb and a test-only copy of the program that trusts only the peer's certificate
    authority, hands its Window and log to `steps`, and stops it all again; the log's end is
    printed when a check failed."""
    xvfb, display = wc.start_xvfb()
    try:
        with tempfile.TemporaryDirectory(prefix=f"qm-{prefix}-", ignore_cleanup_errors=True) as tmp:
            env = dict(os.environ, DISPLAY=display, QUILLMARCH_TEST_ONLY="1", TMPDIR=tmp, SSL_CERT_FILE=peer["QM_PEER_CA"])
            log = os.path.join(tmp, f"{prefix}.log")
            d = wc.Driver(env, log)
            try:
                d.start([])
                wc.wait_for_interface(d)
                w = Window(d)
                w.display = display
                steps(w, log)
            finally:
                d.stop()
                if wc.failures:  # what the program wrote, for the reader of a failed run
                    with open(log, "rb") as f:
                        sys.stdout.write(f.read().decode(errors="replace")[-4000:])
    finally:
        xvfb.terminate()
        xvfb.wait()


def finish():
    print(f"{len(wc.failures)} failed" if wc.failures else "all passed")
    sys.exit(1 if wc.failures else 0)
