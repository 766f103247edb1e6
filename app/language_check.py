#!/usr/bin/env python3
"""The interface's language choice in the real window, with the tray reading the menu.

    QM_TRAY_WATCHER=<tray_watcher.py> language_check.py <quillmarch> <WebKitWebDriver> <Xvfb>

Run inside a D-Bus session of its own (ctest wraps it in dbus-run-session). Starts Xvfb and a
StatusNotifierWatcher, then an ordinary copy of the program in an English session, driven through
WebKitWebDriver. Settings › General › Deutsch loads the German bundle under the window's content
security policy with no violation, the page's lang becomes "de" and the tray's menu turns German;
System brings English back, in the page and in the tray. Every wait is on a condition with an
upper bound, and a miss of a step the rest depends on ends the check there.
"""

import os
import sys
import tempfile
import time

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_check as wc  # noqa: E402
import desktop_check as dc  # noqa: E402
import window_steps as ws  # noqa: E402

check = wc.check

ENGLISH_MENU = ["Open Quillmarch", "New Message", "Get New Mail", "-", "No unread mail", "-",
                "Settings\u2026", "Quit Quillmarch"]
GERMAN_MENU = ["Quillmarch \u00f6ffnen", "Neue Nachricht", "Neue E-Mails abrufen", "-", "Keine ungelesenen E-Mails", "-",
               "Einstellungen \u2026", "Quillmarch beenden"]


def value(d, script, *args):
    return d.run("const done = arguments[arguments.length - 1]; done((() => {" + script + "})());", *args)


def until(d, script, what, seconds=90):
    deadline = time.monotonic() + seconds
    result = None
    while time.monotonic() < deadline:
        result = value(d, script)
        if result and not (isinstance(result, dict) and "webdriverError" in result):
            return result
        time.sleep(0.1)
    check(False, f"{what} ({result})")
    return None


def choose_language(d, code):
    return value(d, """const s = document.querySelector('.settings-general select');
if (!s) return false;
s.value = arguments[0];
s.dispatchEvent(new Event('change', {bubbles: true}));
return true;""", code)


def run(tmp, display):
    home = os.path.join(tmp, "home")
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_DATA_DIRS="/usr/share", TMPDIR=tmp, LANG="en_US.UTF-8", LANGUAGE="en_US", LC_ALL="en_US.UTF-8")
    for k in ("QUILLMARCH_TEST_ONLY", "CLAUDECODE", "AI_AGENT", "XDG_CURRENT_DESKTOP"):
        env.pop(k, None)
    wc.no_update_checks(home)
    bus = dbus.SessionBus()
    log = os.path.join(tmp, "language.log")
    d = wc.Driver(env, log)
    try:
        d.start([])
        wc.wait_for_interface(d)
        d.run(wc.HELPERS)
        value(d, """window.__violations = [];
document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
return true;""")

        items = dc.wait_until(lambda: dbus.Interface(bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"),
                                                     "org.kde.StatusNotifierWatcher").ListItems(), "the tray icon registers")
        tray = dc.TrayItem(bus, str(items[0]))
        check(tray.entries() == ENGLISH_MENU, f"the tray menu starts in English ({tray.entries()})")
        check(value(d, "return document.documentElement.lang;") == "en", "the page starts in English")

        # A first start asks for a look before anything else, once the sidebar has loaded: a key
        # pressed before the picker shows opens a dialog the picker then takes the place of. The
        # picker is waited for as a person sees it, and Continue keeps the look shown.
        w = ws.Window(d)
        picker = "//*[contains(@class, 'look-picker')]"
        w.click(f"{picker}//button[contains(., 'Continue')]")
        ws.require(w.gone(picker, "the look picker closes after Continue"), "the look picker closes")

        # Settings › General › Deutsch.
        ws.require(w.open_settings(), "Ctrl+, opens Settings")
        ws.require(until(d, "return !!document.querySelector('.settings-general select');",
                         "Settings › General shows the language choice"), "the language choice is shown")
        value(d, """window.__switched = null;
const start = performance.now();
new MutationObserver((_, observer) => {
  observer.disconnect();
  requestAnimationFrame(() => setTimeout(() => (window.__switched = performance.now() - start)));
}).observe(document.documentElement, {attributes: true, attributeFilter: ['lang']});
return true;""")
        ws.require(choose_language(d, "de"), "Deutsch is chosen")
        ws.require(until(d, "return document.documentElement.lang === 'de';", "the page's lang becomes de"), "the page turns German")
        switched = until(d, "return window.__switched;", "the first frame in German")
        print(f"info switching to German, bundle load included, took {switched:.1f} ms to the first frame" if switched else "")
        until(d, """return [...document.querySelectorAll('[role=dialog]')].some((e) => e.getAttribute('aria-label') === 'Einstellungen');""",
              "the Settings dialog reads Einstellungen")
        violations = value(d, "return window.__violations;")
        check(violations == [], f"the bundle loads under the window's policy ({violations})")
        entries = dc.wait_until(lambda: tray.entries() == GERMAN_MENU and tray.entries(), "the tray menu turns German")
        check(entries == GERMAN_MENU, f"the tray reads the German menu ({tray.entries()})")

        # System brings English back, in the page and in the tray.
        check(choose_language(d, "system"), "System is chosen")
        until(d, "return document.documentElement.lang === 'en';", "the page's lang becomes en again")
        entries = dc.wait_until(lambda: tray.entries() == ENGLISH_MENU and tray.entries(), "the tray menu turns English")
        check(entries == ENGLISH_MENU, f"the tray reads the English menu again ({tray.entries()})")
        check(value(d, "return window.__violations;") == [], "no policy violation at all")
    finally:
        d.stop()
        if wc.failures:
            with open(log, "rb") as f:
                lines = [l for l in f.read().decode(errors="replace").splitlines() if "dbus-daemon" not in l]
                print("\n".join(lines[-40:]))


def main():
    watcher = dc.start_peer(["/usr/bin/python3", dc.WATCHER])
    if watcher.stdout.readline().strip() != b"ready":
        raise SystemExit("the tray watcher didn't start")
    xvfb, display = wc.start_xvfb()
    try:
        with tempfile.TemporaryDirectory(prefix="qm-language-", ignore_cleanup_errors=True) as tmp:
            run(tmp, display)
    finally:
        xvfb.terminate()
        xvfb.wait()
        watcher.terminate()
        watcher.wait()
    print(f"{len(wc.failures)} failed" if wc.failures else "all passed")
    sys.exit(1 if wc.failures else 0)


if __name__ == "__main__":
    main()
