#!/usr/bin/env python3
"""The window under a real window manager, used with the mouse, and a web process that dies.

    frame_check.py <quillmarch> <WebKitWebDriver> <Xvfb>

Run inside a D-Bus session of its own. Starts Xvfb and openbox on it, then a test-only copy of the
program through WebKitWebDriver, and works the window's frame with xdotool as a person would: drags
the title bar (the window moves), drags the bottom-right corner (it grows), double-clicks the title
bar (maximised, and back), clicks the minimise button (iconic), brings it back. Then it kills the
window's web process: the interface is loaded again; killed again within the minute, the program
shows a message whose Quit ends it with status 0. A second copy is closed with the frame's close
button: with no notification-area icon that quits it. The window manager's view (frame extents,
_NET_WM_STATE, WM_STATE) is read with xprop. Every wait is on a condition with an upper bound.
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_check as wc  # noqa: E402

check = wc.check
PROGRAM = wc.PROGRAM


def until(test, seconds=60, step=0.05):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = test()
        if value:
            return value
        time.sleep(step)
    return test()


class X:
    def __init__(self, display):
        self.env = dict(os.environ, DISPLAY=display)

    def run(self, *args):
        r = subprocess.run(list(args), env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
        return r.stdout.decode(errors="replace")

    def tool(self, *args):
        return self.run("xdotool", *[str(a) for a in args])

    def prop(self, window, name):
        return self.run("xprop", "-id", str(window), name)

    def geometry(self, window):
        """The client area's position on the screen and its size."""
        out = self.tool("getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        try:
            return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        except (KeyError, ValueError):
            return None

    def frame_extents(self, window):
        m = re.search(r"=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)", self.prop(window, "_NET_FRAME_EXTENTS"))
        return tuple(int(v) for v in m.groups()) if m else None

    def states(self, window):
        return self.prop(window, "_NET_WM_STATE")

    def iconic(self, window):
        return "Iconic" in self.prop(window, "WM_STATE")

    def title_buttons(self, window):
        """The frame's buttons at the right of the title bar, left to right (openbox draws each as a
        window of its own: with its default layout they are minimise, maximise and close)."""
        parent = re.search(r"Parent window id: (0x[0-9a-f]+)", self.run("xwininfo", "-children", "-id", str(window)))
        geometry = self.geometry(window)
        if not parent or not geometry:
            return []
        x, y, w, _ = geometry
        buttons = []
        for m in re.finditer(r"(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", self.run("xwininfo", "-tree", "-id", parent.group(1))):
            bw, bh, bx, by = (int(v) for v in m.groups())
            if bw == bh and 6 <= bw <= 40 and by < y and bx > x + w // 2:
                buttons.append((bx + bw // 2, by + bh // 2))
        return sorted(set(buttons))

    def drag(self, start, end):
        self.tool("mousemove", *start)
        self.tool("mousedown", 1)
        steps = 8
        for i in range(1, steps + 1):
            self.tool("mousemove", start[0] + (end[0] - start[0]) * i // steps, start[1] + (end[1] - start[1]) * i // steps)
            time.sleep(0.02)
        self.tool("mouseup", 1)

    def click(self, at, repeat=1):
        self.tool("mousemove", *at)
        self.tool("click", "--repeat", repeat, "--delay", 80, 1)


def start_openbox(x):
    proc = subprocess.Popen(["openbox", "--sm-disable"], env=x.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ok = until(lambda: "window id #" in x.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"), 30)
    check(bool(ok), "openbox manages the display")
    return proc


def descendants(pid):
    """Every process below pid, read from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(entry))
            except OSError:
                pass
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def ended(pid):
    """The program has ended (gone, or a zombie its driver hasn't reaped yet)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def program_pid(driver):
    pids = [p for p in descendants(driver.proc.pid) if name_of(p) == "quillmarch"]
    return pids[0] if pids else None


def web_processes(pid):
    return [p for p in descendants(pid) if name_of(p).startswith("WebKitWebProces")]


def main_window(x, pid):
    def find():
        for w in x.tool("search", "--onlyvisible", "--pid", pid, "--name", "Quillmarch").split():
            if x.frame_extents(w):
                return w
        return None
    return until(find, 60)


def frame_is_usable(tmp, x):
    env = dict(x.env, QUILLMARCH_TEST_ONLY="1", TMPDIR=tmp)
    d = wc.Driver(env, os.path.join(tmp, "frame.log"))
    try:
        d.start([])
        href = wc.wait_for_interface(d)
        check(href == "quillmarch://app/index.html", f"the window shows the interface ({href})")
        pid = program_pid(d)
        window = main_window(x, pid) if pid else None
        check(window is not None, f"the main window is on the screen with a frame ({pid}, {window})")
        if not window:
            return
        left, right, top, bottom = x.frame_extents(window)
        check(top > 0 and left >= 0, f"the window manager draws a title bar ({left}, {right}, {top}, {bottom})")
        x.tool("windowactivate", "--sync", window)

        # Moving: a drag of the title bar.
        gx, gy, gw, gh = x.geometry(window)
        x.drag((gx + gw // 3, gy - top // 2), (gx + gw // 3 + 120, gy - top // 2 + 70))
        moved = until(lambda: (g := x.geometry(window)) and abs(g[0] - gx - 120) <= 2 and abs(g[1] - gy - 70) <= 2 and g, 20)
        check(bool(moved), f"dragging the title bar moves the window ({(gx, gy)} -> {x.geometry(window)})")

        # Resizing: a drag of the bottom-right corner.
        gx, gy, gw, gh = x.geometry(window)
        # openbox's bottom handle ends in a grip under each corner of the client area
        corner = (gx + gw - 4, gy + gh + max(bottom, 1) // 2)
        x.drag(corner, (corner[0] + 90, corner[1] + 60))
        grown = until(lambda: (g := x.geometry(window)) and g[2] >= gw + 80 and g[3] >= gh + 50 and g, 20)
        check(bool(grown), f"dragging the corner resizes the window ({(gw, gh)} -> {x.geometry(window)})")
        r = d.run("const done = arguments[0]; done([innerWidth, innerHeight]);")
        check(isinstance(r, list) and r[0] >= gw + 80, f"the page follows the new size ({r})")

        # Maximising: a double click on the title bar, and again to restore.
        gx, gy, gw, gh = x.geometry(window)
        x.click((gx + gw // 3, gy - top // 2), repeat=2)
        check(bool(until(lambda: "MAXIMIZED_VERT" in x.states(window), 20)), "a double click on the title bar maximises the window")
        g = x.geometry(window)
        check(bool(g) and g[2] >= 1300, f"a maximised window fills the screen ({g})")
        top_now = x.frame_extents(window)[2]
        g = x.geometry(window)
        x.click((g[0] + g[2] // 3, g[1] - max(top_now, 2) // 2), repeat=2)
        check(bool(until(lambda: "MAXIMIZED" not in x.states(window), 20)), "a second double click restores it")

        # The three buttons at the right of the title bar: minimise, maximise, close.
        buttons = until(lambda: (b := x.title_buttons(window)) and len(b) >= 3 and b, 10)
        check(bool(buttons) and len(buttons) >= 3, f"the title bar has minimise, maximise and close buttons ({buttons})")
        if buttons and len(buttons) >= 3:
            iconify, maximise, _close = buttons[-3:]
            x.click(maximise)
            check(bool(until(lambda: "MAXIMIZED_VERT" in x.states(window), 20)), "the maximise button maximises")
            buttons = until(lambda: (b := x.title_buttons(window)) and len(b) >= 3 and b, 10)
            x.click(buttons[-2])
            check(bool(until(lambda: "MAXIMIZED" not in x.states(window), 20)), "the maximise button restores")
            buttons = until(lambda: (b := x.title_buttons(window)) and len(b) >= 3 and b, 10)
            x.click(buttons[-3])
            check(bool(until(lambda: x.iconic(window), 20)), "the minimise button minimises")
            x.tool("windowactivate", "--sync", window)
            check(bool(until(lambda: not x.iconic(window), 20)), "the window comes back")

        # The web process dies: the interface is loaded again.
        first = web_processes(pid)
        check(len(first) >= 1, f"the window has a web process ({first})")
        for p in first:
            os.kill(p, signal.SIGKILL)
        back = until(lambda: (w := web_processes(pid)) and not set(w) & set(first) and w, 60)
        href = wc.wait_for_interface(d) if back else None
        check(href == "quillmarch://app/index.html", f"after its web process was killed the interface is back ({href})")
        r = d.run("""const done = arguments[0];
window.webkit.messageHandlers.qm_call.postMessage({name: 'app.info', args: null}).then((v) => done(typeof v === 'string' ? JSON.parse(v).result.version : v.result.version), (e) => done(String(e)));""")
        check(r == "1.1.0", f"the reloaded interface reaches the back end ({r})")

        # Dying again within the minute: a message with Quit instead of another reload.
        again = web_processes(pid)
        for p in again:
            os.kill(p, signal.SIGKILL)
        dialog = until(lambda: [w for w in x.tool("search", "--onlyvisible", "--pid", pid, "--name", "Quillmarch").split()
                               if w != window] or None, 60)
        check(bool(dialog), f"a second end within the minute shows a message ({dialog})")
        reloaded = [p for p in web_processes(pid) if p not in again]
        check(not reloaded, f"and doesn't load the interface again ({reloaded})")
        if dialog:
            x.tool("windowactivate", "--sync", dialog[0])
            x.tool("key", "Return")  # Quit is the message's default button
        check(bool(until(lambda: ended(pid), 30)), "Quit in the message ends the program")
    finally:
        d.stop()
    with open(os.path.join(tmp, "frame.log"), "rb") as f:
        text = f.read().decode(errors="replace")
    check("The window's web process ended: the interface is loaded again" in text, "the reload is written on standard error")
    check("ended again within a minute" in text, "the second end is written on standard error")


def close_button_quits(tmp, x):
    env = dict(x.env, QUILLMARCH_TEST_ONLY="1", TMPDIR=tmp)
    d = wc.Driver(env, os.path.join(tmp, "close.log"))
    try:
        d.start([])
        wc.wait_for_interface(d)
        pid = program_pid(d)
        window = main_window(x, pid) if pid else None
        buttons = until(lambda: window and (b := x.title_buttons(window)) and len(b) >= 3 and b, 30)
        check(bool(buttons), f"the second copy's window has its buttons ({buttons})")
        if buttons:
            x.click(buttons[-1])
            check(bool(until(lambda: ended(pid), 30)), "the close button quits a copy without a notification-area icon")
    finally:
        d.stop()


def main():
    xvfb, display = wc.start_xvfb()
    x = X(display)
    wm = start_openbox(x)
    try:
        with tempfile.TemporaryDirectory(prefix="qm-frame-", ignore_cleanup_errors=True) as tmp:
            frame_is_usable(tmp, x)
            close_button_quits(tmp, x)
    finally:
        wm.terminate()
        wm.wait()
        xvfb.terminate()
        xvfb.wait()
    print(f"{len(wc.failures)} failed" if wc.failures else "all passed")
    sys.exit(1 if wc.failures else 0)


if __name__ == "__main__":
    main()
