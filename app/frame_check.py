#!/usr/bin/env python3
"""The window under a real window manager, used with the mouse, and a web process that dies.

    frame_check.py <quillmarch> <WebKitWebDriver> <Xvfb> [--web-process]

Run inside a D-Bus session of its own. Starts Xvfb and openbox on it, then a test-only copy of the
program through WebKitWebDriver, and works the window's frame with xdotool as a person would: drags
the bottom-right corner (it shrinks), drags the title bar (the window moves), double-clicks the title
bar (maximised, and back), clicks the minimise button (iconic), brings it back. A second copy is
closed with the frame's close button: with no notification-area icon that quits it.

With --web-process, instead: in a copy started without WebDriver (whose session ends with the
page's process), it kills the window's web process: the interface is loaded again; killed again
within the minute, the program shows a message whose Quit ends it with status 0. The window manager's view (frame extents,
_NET_WM_STATE, WM_STATE) is read with xprop. Every wait is on a condition with an upper bound.
"""

import os
import re
import signal
import struct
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
        # No accessibility bus: started on demand in a private session bus, its registry can take
        # minutes to come up on a loaded machine, and GTK waits for it before it draws.
        self.env = dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1")

    def run(self, *args):
        r = subprocess.run(list(args), env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
        return r.stdout.decode(errors="replace")

    def tool(self, *args):
        return self.run("xdotool", *[str(a) for a in args])

    def prop(self, window, name):
        return self.run("xprop", "-id", str(window), name)

    def geometry(self, window):
        """The client area's position on the screen and its size. Read with xwininfo: xdotool's
        getwindowgeometry counts the frame's offsets in again under a reparenting window manager,
        which puts the "title bar" inside the client area."""
        out = self.run("xwininfo", "-id", str(window))
        values = dict(re.findall(r"^\s*(Absolute upper-left X|Absolute upper-left Y|Width|Height):\s*(-?\d+)", out, re.M))
        try:
            return tuple(int(values[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))
        except (KeyError, ValueError):
            return None

    def picture(self, window):
        """The window's pixels (xwd's dump without its header and colour map), or None."""
        r = subprocess.run(["xwd", "-silent", "-id", str(window)], env=self.env, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, timeout=30)
        dump = r.stdout
        if r.returncode != 0 or len(dump) < 100:
            return None
        header_size, ncolors = struct.unpack(">I", dump[0:4])[0], struct.unpack(">I", dump[76:80])[0]
        return dump[header_size + 12 * ncolors:]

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
    def managed():
        return "window id #" in x.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK")
    errors = tempfile.TemporaryFile()
    for attempt in range(2):
        proc = subprocess.Popen(["openbox", "--sm-disable"], env=x.env, stdout=subprocess.DEVNULL, stderr=errors)
        # A hang guard only: on a loaded machine openbox can take a while to take the display.
        ok = until(lambda: managed() or proc.poll() is not None, 120) and managed()
        if ok or proc.poll() is None:
            break
        # It ended without managing the display: say why, and start it once more.
        errors.seek(0)
        print(f"openbox ended with status {proc.returncode}: {errors.read().decode(errors='replace')[-2000:]}", flush=True)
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
        for w in x.tool("search", "--all", "--onlyvisible", "--pid", pid, "--name", "Quillmarch").split():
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

        # Resizing: a drag of the bottom-right corner, inwards (the screen is barely larger than
        # the window, so a drag outwards would leave it).
        gx, gy, gw, gh = x.geometry(window)
        # openbox's bottom handle ends in a grip under each corner of the client area
        corner = (gx + gw - 4, gy + gh + max(bottom, 1) // 2)
        x.drag(corner, (corner[0] - 90, corner[1] - 60))
        shrunk = until(lambda: (g := x.geometry(window)) and g[2] <= gw - 80 and g[3] <= gh - 50 and g, 20)
        check(bool(shrunk), f"dragging the corner resizes the window ({(gw, gh)} -> {x.geometry(window)})")
        r = until(lambda: (r := d.run("const done = arguments[0]; done([innerWidth, innerHeight]);")) and
                  isinstance(r, list) and r[0] <= gw - 80 and r, 20)
        check(bool(r), f"the page follows the new size ({r})")

        # Moving: a drag of the title bar.
        gx, gy, gw, gh = x.geometry(window)
        x.drag((gx + gw // 3, gy - top // 2), (gx + gw // 3 + 120, gy - top // 2 + 70))
        moved = until(lambda: (g := x.geometry(window)) and abs(g[0] - gx - 120) <= 2 and abs(g[1] - gy - 70) <= 2 and g, 20)
        check(bool(moved), f"dragging the title bar moves the window ({(gx, gy)} -> {x.geometry(window)})")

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

    finally:
        d.stop()


def settled_picture(x, window, seconds=120):
    """The window's picture once the interface is drawn and stays the same for half a second: more
    than a handful of colours (a blank or half-built page has few)."""
    def settled():
        first = x.picture(window)
        time.sleep(0.5)
        second = x.picture(window)
        if first and first == second and len(set(first[i:i + 4] for i in range(0, len(first), 4 * 97))) > 8:
            return first
        return None
    return until(settled, seconds, 0.2)


def started_without_driver(tmp, x, name):
    """A test-only copy of the program started directly, its output in tmp/name.log."""
    env = dict(x.env, QUILLMARCH_TEST_ONLY="1", TMPDIR=tmp)
    log_path = os.path.join(tmp, name + ".log")
    with open(log_path, "wb") as log:
        proc = subprocess.Popen([PROGRAM], env=env, stdout=log, stderr=subprocess.STDOUT)
    return proc, log_path


def stop(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def output_of(log_path, failed_before):
    with open(log_path, "rb") as f:
        text = f.read().decode(errors="replace")
    if len(wc.failures) > failed_before:
        print("--- the program's output:\n" + text[-6000:], flush=True)
    return text


def kill_web_processes(pid):
    """Kills the window's web processes once none is still starting; answers those killed.
    WebKit starts a spare one after a page loads, and one killed before it has reported back
    makes WebKit itself abort the program."""
    def steady():
        now = web_processes(pid)
        time.sleep(2)
        return now if now and web_processes(pid) == now else None
    killed = until(steady, 60, 0.2) or []
    check(len(killed) >= 1, f"the window has a web process ({killed})")
    for p in killed:
        os.kill(p, signal.SIGKILL)
    return killed


def replacements(pid, killed, seconds=60):
    return until(lambda: (w := web_processes(pid)) and not set(w) & set(killed) and w, seconds) or []


def web_process_dies(tmp, x):
    """Kills the window's web process once its page is drawn: a new one loads the interface,
    which looks as before. Killed again within the minute: a message with Quit, and no third web
    process. Run in a copy started without WebDriver: WebKit's automation ends its session, and
    with it the program, when the page's process dies. (A web process killed while it is still
    starting makes WebKit itself abort the program, so each kill waits for a drawn page.)"""
    failed_before = len(wc.failures)
    proc, log_path = started_without_driver(tmp, x, "reload")
    try:
        window = main_window(x, proc.pid)
        check(window is not None, f"the window is on the screen ({window})")
        if not window:
            return
        before = settled_picture(x, window)
        check(before is not None, "the interface is drawn")
        killed_at = time.monotonic()
        back = replacements(proc.pid, kill_web_processes(proc.pid))
        check(bool(back), f"after its web process was killed a new one runs ({back})")
        # The interface draws from the back end's answers (the set-up page, its texts): the same
        # picture again is the reloaded page having reached the back end.
        after = settled_picture(x, window) if back else None
        differing = sum(a != b for a, b in zip(before[::4], after[::4])) if before and after else None
        same = differing is not None and len(before) == len(after) and differing <= len(before[::4]) // 50
        if not same and os.environ.get("QM_FRAME_PICTURES"):
            for name, data in (("before", before), ("after", after)):
                if data:
                    with open(os.path.join(os.environ["QM_FRAME_PICTURES"], name + ".raw"), "wb") as f:
                        f.write(data)
        check(same, f"the reloaded interface is drawn as before (differing samples: {differing} of "
                    f"{len(before[::4]) if before else None}, drawn again: {after is not None})")
        if not same:
            return
        if time.monotonic() - killed_at > 50:
            # The program counts a minute on its own clock: too slow a reload here says nothing.
            print(f"skip a second end within the minute: the reload took {time.monotonic() - killed_at:.0f} s", flush=True)
            return

        again = kill_web_processes(proc.pid)
        dialog = until(lambda: [w for w in x.tool("search", "--all", "--onlyvisible", "--pid", proc.pid, "--name", "Quillmarch").split()
                                if w != window] or None, 60)
        check(bool(dialog), f"a second end within the minute shows a message ({dialog})")
        reloaded = replacements(proc.pid, again, 2)
        check(not reloaded, f"and doesn't load the interface again ({reloaded})")
        if dialog:
            x.tool("windowactivate", "--sync", dialog[0])
            x.tool("key", "Return")  # Quit is the message's default button
        try:
            status = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, f"Quit in the message ends the program with status 0 ({status})")
        with open(log_path, "rb") as f:
            check("ended again within a minute" in f.read().decode(errors="replace"),
                  "the second end is written on standard error")
    finally:
        stop(proc)
        text = output_of(log_path, failed_before)
        check("The window's web process ended: the interface is loaded again" in text,
              "the reload is written on standard error")


def close_button_quits(tmp, x):
    env = dict(x.env, QUILLMARCH_TEST_ONLY="1", TMPDIR=tmp)
    d = wc.Driver(env, os.path.join(tmp, "close.log"))
    try:
        d.start([])
        wc.wait_for_interface(d)
        pid = program_pid(d)
        window = main_window(x, pid) if pid else None
        def steady_buttons():
            # The window may still be moving to its remembered place: the same buttons twice.
            first = window and x.title_buttons(window)
            time.sleep(0.5)
            return first if first and len(first) >= 3 and x.title_buttons(window) == first else None
        buttons = until(steady_buttons, 30)
        check(bool(buttons), f"the second copy's window has its buttons ({buttons})")
        def visible_windows():
            return [w for w in x.tool("search", "--all", "--onlyvisible", "--pid", pid, "--name", "Quillmarch").split()
                    if x.frame_extents(w)]
        def window_gone():
            return ended(pid) or not visible_windows()
        closed = False
        seen = "the window stayed"
        for _ in range(3):  # as a person would, clicks again when the first click found no button
            if not buttons:
                break
            x.click(buttons[-1])
            if until(window_gone, 30):
                # The window went away: the program is ending. On a loaded machine its shutdown
                # (and the sanitizers' exit checks) can take longer than the window did.
                closed = bool(until(lambda: ended(pid), 120))
                seen = "the program ended" if closed else "the window went, the program still runs"
                break
            buttons = until(steady_buttons, 10)
        check(closed, f"the close button quits a copy without a notification-area icon ({seen})")
        if not closed:
            if not ended(pid):
                every = x.tool("search", "--all", "--pid", pid, "--name", "Quillmarch").split()
                print(f"--- the program's windows: {every}; the clicked one ({window}): "
                      f"{x.prop(window, '_NET_WM_STATE').strip()} {x.prop(window, 'WM_STATE').strip()}", flush=True)
                for w in every:
                    print(f"--- window {w}: {x.run('xwininfo', '-id', w).strip()}", flush=True)
                # Where the program stands: every thread's stack.
                r = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 30"],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
                print(r.stdout.decode(errors="replace")[-60000:], flush=True)
            output_of(os.path.join(tmp, "close.log"), 0)
    finally:
        d.stop()


def main():
    xvfb, display = wc.start_xvfb()
    x = X(display)
    wm = start_openbox(x)
    try:
        with tempfile.TemporaryDirectory(prefix="qm-frame-", ignore_cleanup_errors=True) as tmp:
            if "--web-process" in sys.argv[4:]:
                web_process_dies(tmp, x)
            else:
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
