#!/usr/bin/env python3
"""The shell's desktop services against real peers on a private session bus.

    QM_TRAY_WATCHER=<tray_watcher.py> desktop_check.py <quillmarch> <WebKitWebDriver> <Xvfb>

Run inside a D-Bus session of its own (ctest wraps it in dbus-run-session). Starts Xvfb, the
notification server of python3-dbusmock and a StatusNotifierWatcher, then an ordinary copy of
the program with its own home folders, driven through WebKitWebDriver. Checks what the shell
sends: the notifications of new mail and what a click on one does, the tray's menu and its
relabelling, the unread line, the sign-in start file, the mailto default, hiding on close and
quitting. Every wait is on a condition with an upper bound.
"""

import os
import sqlite3
import subprocess
import sys
import tempfile
import time

import dbus

WATCHER = os.environ["QM_TRAY_WATCHER"]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_check as wc  # noqa: E402

check = wc.check
APP_ID = "org.quillmarch.Quillmarch"


def wait_until(test, what, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            value = test()
            if value:
                return value
        except dbus.exceptions.DBusException:
            pass
        time.sleep(0.05)
    check(False, f"{what} (never happened)")
    return None


def start_peer(argv):
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return proc


class Notifications:
    def __init__(self, bus):
        self.obj = bus.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications")
        self.mock = dbus.Interface(self.obj, "org.freedesktop.DBus.Mock")

    def shown(self):
        """(id, summary, body, actions) of every Notify call, in order; ids from the mock's counter."""
        out = []
        for _, method, args in self.mock.GetCalls():
            if method == "Notify":
                out.append((len(out) + 1, str(args[3]), str(args[4]), [str(a) for a in args[5]]))
        return out

    def click(self, notification_id):
        self.mock.EmitSignal("org.freedesktop.Notifications", "ActionInvoked", "us",
                             [dbus.UInt32(notification_id), "default"])


class TrayItem:
    def __init__(self, bus, service):
        self.bus = bus
        self.item = bus.get_object(service, "/StatusNotifierItem")
        self.menu = dbus.Interface(bus.get_object(service, "/MenuBar"), "com.canonical.dbusmenu")

    def prop(self, name):
        return self.item.Get("org.kde.StatusNotifierItem", name, dbus_interface=dbus.PROPERTIES_IFACE)

    def entries(self):
        _, layout = self.menu.GetLayout(0, -1, [])
        out = []
        for child in layout[2]:
            props = child[1]
            out.append("-" if props.get("type") == "separator" else str(props.get("label")))
        return out

    def enabled(self, position):
        _, layout = self.menu.GetLayout(0, -1, [])
        return bool(layout[2][position - 1][1].get("enabled", True))

    def choose(self, position):
        self.menu.Event(position, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))


def add_mail(db_path):
    """Account A1 with an inbox and eight messages: five of others in five conversations, and
    a promotion, a seen one and one from the user's own address."""
    db = sqlite3.connect(db_path, timeout=30)
    db.execute("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
               "VALUES ('A1', 'Me', 'me@example.test', 0, '{}', 0)")
    db.execute("INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox')")
    rows = [  # uid, thread, sender, minutes, category, seen, from
        (1, "T1", "Ann", 1, "primary", 0, "ann@example.test"),
        (2, "T2", "Bob", 4, "primary", 0, "bob@example.test"),
        (3, "T3", "Cy", 2, "primary", 0, "cy@example.test"),
        (4, "T4", "Di", 3, "primary", 0, "di@example.test"),
        (5, "T5", "Ed", 5, "primary", 0, "ed@example.test"),
        (6, "T6", "Shop", 6, "promotions", 0, "shop@example.test"),
        (7, "T7", "Fay", 7, "primary", 1, "fay@example.test"),
        (8, "T8", "Me", 8, "primary", 0, "me@example.test"),
    ]
    for uid, thread, name, minutes, category, seen, address in rows:
        db.execute(
            "INSERT INTO message (id, accountID, folderID, uid, threadID, subject, fromName, fromAddress, \"to\", cc, "
            "date, isSeen, isFlagged, isAnswered, snippet, hasAttachments, categoryID, senderText, recipientsText) "
            "VALUES (?, 'A1', 'A1/INBOX', ?, ?, ?, ?, ?, '[]', '[]', ?, ?, 0, 0, ?, 0, ?, ?, '')",
            (f"A1/INBOX#{uid}", uid, thread, f"About {thread}", name, address, 1_700_000_000_000 + minutes * 60_000,
             seen, f"Snippet {thread}", category, name))
    db.commit()
    db.close()


def program_pid(d):
    """The program this driver started: its own child. Other tests run the same program at the
    same time, so the newest process of that name may be theirs."""
    out = subprocess.run(["pgrep", "-n", "-P", str(d.proc.pid), "-f", "^" + wc.PROGRAM],
                         stdout=subprocess.PIPE).stdout.split()
    if not out:
        raise SystemExit("the driver's program isn't running")
    return int(out[0])


def ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split()[2] == "Z"
    except OSError:
        return True


def without_tray(tmp, display, watcher):
    """No watcher on the bus: no tray, so closing the window quits."""
    watcher.terminate()
    watcher.wait()
    home = os.path.join(tmp, "home")
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"), TMPDIR=tmp)
    for k in ("QUILLMARCH_TEST_ONLY", "CLAUDECODE", "AI_AGENT"):
        env.pop(k, None)
    # A second copy started while the first still holds the application's name hands its start
    # to that one and ends, and the driver waits for a window that never comes.
    bus = dbus.SessionBus()
    wait_until(lambda: not bus.name_has_owner(APP_ID), "the first copy lets go of its name", seconds=90)
    d = wc.Driver(env, os.path.join(tmp, "no-tray.log"))
    try:
        d.start([])
        wc.wait_for_interface(d)
        d.run(wc.HELPERS)
        view = call(d, "desktop.get", None).get("ok", {})
        check(view.get("keepRunningBlocked") == "noTray", f"without a tray keepRunning is blocked ({view})")
        d.run("const done = arguments[0]; window.__quillmarch_event = () => {}; done(true);")
        pid = program_pid(d)
        d.run("const done = arguments[0]; window.webkit.messageHandlers.qm_window.postMessage({op: 'close', token: window.__quillmarch_bridge.token}); done(true);")
        check(bool(wait_until(lambda: ended(pid), "the program ends", seconds=90)),
              "closing without a tray quits, also when the page never answers")
    finally:
        failed = wc.failures or sys.exc_info()[0] is not None
        d.stop()
        if failed:
            with open(os.path.join(tmp, "no-tray.log"), "rb") as f:
                lines = [l for l in f.read().decode(errors="replace").splitlines() if "dbus-daemon" not in l]
                print("\n".join(lines[-40:]))


def call(d, name, args):
    return d.run("""const done = arguments[arguments.length - 1];
__t.call(arguments[0], arguments[1]).then((v) => done({ok: v}), (e) => done({error: e}));""", name, args)


def ordinary_copy(tmp, display):
    home = os.path.join(tmp, "home")
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_DATA_DIRS="/usr/share", TMPDIR=tmp)
    for k in ("QUILLMARCH_TEST_ONLY", "CLAUDECODE", "AI_AGENT", "XDG_CURRENT_DESKTOP"):
        env.pop(k, None)
    wc.no_update_checks(home)
    bus = dbus.SessionBus()
    notifications = Notifications(bus)
    log = os.path.join(tmp, "desktop.log")
    d = wc.Driver(env, log)
    try:
        d.start([])
        wc.wait_for_interface(d)
        d.run(wc.HELPERS)

        items = wait_until(lambda: dbus.Interface(bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"),
                                                  "org.kde.StatusNotifierWatcher").ListItems(), "the tray icon registers")
        tray = TrayItem(bus, str(items[0]))
        check(tray.entries() == ["Open Quillmarch", "New Message", "Get New Mail", "-", "No unread mail", "-",
                                 "Settings\u2026", "Quit Quillmarch"], f"the tray menu's entries ({tray.entries()})")
        check(not tray.enabled(5) and tray.enabled(1), "the unread line is a disabled status line")
        check(str(tray.prop("Id")) == "quillmarch" and str(tray.prop("ToolTip")[2]) == "Quillmarch",
              "the icon's id and tooltip")

        # New mail: the badge follows the store, notifications follow the event.
        add_mail(os.path.join(home, "data", APP_ID, "mail.sqlite"))
        call(d, "dev.newMail", {"accountId": "A1", "messageIds": ["A1/INBOX#1", "A1/INBOX#2", "A1/INBOX#3", "A1/INBOX#4",
                                                                  "A1/INBOX#6", "A1/INBOX#7", "A1/INBOX#8"]})
        shown = wait_until(lambda: len(notifications.shown()) >= 4 and notifications.shown(), "four notifications")
        titles = [s[1] for s in shown or []]
        check(titles == ["Bob", "Di", "Cy", "Ann"], f"four conversations give four notifications, newest first ({titles})")
        check(shown and shown[0][2] == "About T2\nSnippet T2" and "default" in shown[0][3],
              f"a notification carries subject, snippet and a click action ({shown and shown[0]})")
        unread = wait_until(lambda: tray.entries()[4] if tray.entries()[4] != "No unread mail" else None, "the unread line")
        check(unread == "7 unread in Inbox", f"the unread line counts the Inbox ({unread})")
        check("7 unread in Inbox" in str(tray.prop("ToolTip")[3]), "the tooltip tells the count")

        # A click shows the window and opens the conversation.
        notifications.click(1)
        r = d.run("""const done = arguments[0];
__t.until(() => __t.events.some((e) => e.includes('openThread'))).then(() => done(__t.events.filter((e) => e.includes('openThread'))), () => done([]));""")
        check(r == ['{"kind":"openThread","threadId":"T2"}'], f"a click sends openThread to the page ({r})")

        before = len(notifications.shown())
        call(d, "dev.newMail", {"accountId": "A1", "messageIds": [f"A1/INBOX#{i}" for i in range(1, 9)]})
        shown = wait_until(lambda: len(notifications.shown()) > before and notifications.shown(), "the summary")
        time.sleep(0.5)  # an upper bound for notifications that must not come
        new = (notifications.shown() or [])[before:]
        check([(n[1], n[2]) for n in new] == [("New messages: 5", "Ed, Bob, Di\u2026")],
              f"five conversations give one summary ({[(n[1], n[2]) for n in new]})")

        # The interface's labels reach the tray, the unread line included.
        labels = {"open": "Quillmarch \u00f6ffnen", "newMessage": "Neue Nachricht", "getNewMail": "E-Mails abrufen",
                  "settings": "Einstellungen\u2026", "quit": "Quillmarch beenden", "unread": "%lld ungelesen",
                  "noUnread": "Nichts ungelesen", "stillRunning": "L\u00e4uft weiter.", "newMessages": "Neu: %lld",
                  "morningBrief": "Morgen", "briefCounts": [{"one": "a", "other": "b"}] * 6}
        r = call(d, "desktop.setLabels", labels)
        check(r == {"ok": None}, f"desktop.setLabels answers null ({r})")
        entries = wait_until(lambda: tray.entries()[0] == "Quillmarch \u00f6ffnen" and tray.entries(), "relabelled menu")
        check(entries == ["Quillmarch \u00f6ffnen", "Neue Nachricht", "E-Mails abrufen", "-", "7 ungelesen", "-",
                          "Einstellungen\u2026", "Quillmarch beenden"], f"the menu follows the language ({entries})")

        # Start at sign-in and the default mail app.
        r = call(d, "desktop.set", {"keepRunning": True, "openAtSignIn": True, "notifyNewMail": True, "checkForUpdates": False})
        check(r.get("ok", {}).get("settings", {}).get("openAtSignIn") is True, f"desktop.set switches sign-in start on ({r})")
        autostart = os.path.join(home, "config", "autostart", APP_ID + ".desktop")
        check(os.path.exists(autostart), "the autostart file is written")
        if os.path.exists(autostart):
            v = subprocess.run(["desktop-file-validate", autostart], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            check(v.returncode == 0 and not v.stdout.strip(), f"the autostart file passes desktop-file-validate ({v.stdout!r})")
            check("--hidden" in open(autostart).read(), "the sign-in start opens hidden")
        r = call(d, "desktop.makeDefaultMailApp", None)
        check(r.get("ok", {}).get("defaultMailApp") == {"kind": "isDefault"}, f"makeDefaultMailApp answers isDefault ({r})")
        q = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/mailto"], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        check(q.stdout.decode().strip() == APP_ID + ".desktop", f"xdg-mime names us for mailto ({q.stdout!r})")
        r = call(d, "desktop.get", None)
        view = r.get("ok", {})
        check(view.get("keepRunningBlocked") is None and view.get("openAtSignInBlocked") is None
              and view.get("systemTextScale") == 100, f"desktop.get ({view})")

        # Closing with keepRunning and a tray hides and says so once.
        before = len(notifications.shown())
        d.run("""const done = arguments[0]; window.webkit.messageHandlers.qm_window.postMessage({op: 'close', token: window.__quillmarch_bridge.token}); done(true);""")
        told = wait_until(lambda: len(notifications.shown()) > before and notifications.shown()[-1], "the still-running notice")
        check(told and told[2] == "L\u00e4uft weiter.", f"the first close says it still runs ({told})")
        desktop_json = os.path.join(home, "data", APP_ID, "desktop.json")
        check('"toldStillRunning":true' in open(desktop_json).read().replace(" ", ""), "toldStillRunning is saved")
        check(os.path.exists(os.path.join(home, "data", APP_ID, "window-state.json")), "the window's state is kept")

        # Quit chosen twice ends the program once, also when the page never answers.
        d.run("const done = arguments[0]; window.__quillmarch_event = () => {}; done(true);")
        pid = program_pid(d)
        tray.choose(8)
        tray.choose(8)
        check(bool(wait_until(lambda: ended(pid), "the program ends", seconds=90)),
              "quit chosen twice ends the program without the page's answer")
    finally:
        d.stop()
        if wc.failures:
            with open(log, "rb") as f:
                lines = [l for l in f.read().decode(errors="replace").splitlines() if "dbus-daemon" not in l]
                print("\n".join(lines[-40:]))


def main():
    watcher = start_peer(["/usr/bin/python3", WATCHER])
    mock = start_peer(["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"])
    bus = dbus.SessionBus()
    if watcher.stdout.readline().strip() != b"ready":
        raise SystemExit("the tray watcher didn't start")
    wait_until(lambda: bus.name_has_owner("org.freedesktop.Notifications"), "the notification server starts")
    xvfb, display = wc.start_xvfb()
    try:
        with tempfile.TemporaryDirectory(prefix="qm-desktop-", ignore_cleanup_errors=True) as tmp:
            ordinary_copy(tmp, display)
            without_tray(tmp, display, watcher)
    finally:
        xvfb.terminate()
        xvfb.wait()
        for p in (watcher, mock):
            p.terminate()
            p.wait()
    print(f"{len(wc.failures)} failed" if wc.failures else "all passed")
    sys.exit(1 if wc.failures else 0)


if __name__ == "__main__":
    main()
