#!/usr/bin/python3
"""Settings in the real window (GTK, WebKitGTK, under Xvfb, driven by WebKitWebDriver), timed on
the page's clock as app/hygiene_check.py times it once per run, here many times over:

- Ctrl+, to General painted: from the keydown to the frame after the page is in the document
  (the frame it was painted in has then ended); the first opening of the window's life apart;
- a section switch: from the click on a section to the frame after its page is in the document;
  each switch of the first round apart (every page's first showing), then the later rounds;
- the window's own frame interval when nothing changes (requestAnimationFrame to the next), which
  every figure above holds about two of.

usage: QM_PEERS_STATE=DIR bench/settings_window.py [build folder] [rounds] [--probe] [--css=RULES]
The Postfix peer must be running (tests/peers/postfix.sh start DIR/postfix). The account is set up
on the screen as a person would, with three messages in the inbox. Every action's processor
time is given per thread (the web process's painting workers "SkiaCPUWorker", Mesa's software
OpenGL "llvmpipe-" that composes the layers, the page's main thread). --probe also splits each
figure: the page's own script (event to the new page in the document), style and layout (timed
by asking for the layout at once), and the wait from there to the frame after the paint; and
gives the processor time when nothing changes and per small change, in the mailbox and in
Settings. Runs itself inside a D-Bus session of its own. Not part of make test.
"""
import os
import statistics
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
args = [a for a in sys.argv[1:] if not a.startswith("--")]
probe = "--probe" in sys.argv
# --css=RULES: a style sheet added to the page before timing (to try the page without an effect).
extra_css = next((a[len("--css="):] for a in sys.argv[1:] if a.startswith("--css=")), None)
build = os.path.abspath(args[0] if args else os.path.join(here, "..", "build-release"))
rounds = int(args[1]) if len(args) > 1 else 10
program = os.path.join(build, "bin", "quillmarch")

if "QM_BENCH_IN_DBUS" not in os.environ:
    os.environ["QM_BENCH_IN_DBUS"] = "1"
    os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable, *sys.argv])

sys.argv = [sys.argv[0], program, "/usr/bin/WebKitWebDriver", "/usr/bin/Xvfb"]
sys.path.insert(0, os.path.join(here, "..", "app"))
import peer_mail as pm  # noqa: E402
import window_check as wc  # noqa: E402
import window_steps as ws  # noqa: E402
from window_steps import SETTINGS  # noqa: E402

# The timing of app/hygiene_check.py, with the probe's split when asked: at the first microtask
# after the page is in the document (a MutationObserver's), the time so far is the script's; the
# layout asked for then is style and layout; what is left to the frame after is the wait for the
# frame, the paint and the frame's end.
TIMING = r"""
const [selector, trigger, probe] = arguments;
window.__painted = null;
const started = { at: null };
const split = {};
const onKey = (e) => { if (e.ctrlKey && e.key === ',') started.at = performance.now(); };
const onClick = (e) => { if (trigger && e.target.closest && e.target.closest(trigger)) started.at = performance.now(); };
window.addEventListener('keydown', onKey, true);
window.addEventListener('click', onClick, true);
let watch = null;
if (probe) {
  watch = new MutationObserver(() => {
    if (started.at === null || split.script !== undefined || !document.querySelector(selector)) return;
    const t = performance.now();
    split.script = t - started.at;
    void document.body.offsetHeight;
    split.layout = performance.now() - t;
  });
  watch.observe(document.body, { childList: true, subtree: true });
}
const look = () => {
  if (started.at !== null && document.querySelector(selector)) {
    window.removeEventListener('keydown', onKey, true);
    window.removeEventListener('click', onClick, true);
    if (watch) watch.disconnect();
    const seen = performance.now() - started.at;
    requestAnimationFrame(() => {
      const total = performance.now() - started.at;
      window.__painted = probe ? { total, seen, ...split } : total;
    });
  } else requestAnimationFrame(look);
};
requestAnimationFrame(look);
return true;
"""

# The frame interval of the window when nothing changes: requestAnimationFrame to the next.
IDLE_FRAMES = r"""
const done = arguments[0];
const gaps = []; let last = null;
const tick = (t) => { if (last !== null) gaps.push(t - last); last = t; if (gaps.length < 60) requestAnimationFrame(tick); else done(gaps); };
requestAnimationFrame(tick);
"""

SECTIONS = [("composing", ".settings-composing h3"), ("notifications", ".settings-notifications"),
            ("keyboard", ".shortcuts-table"), ("privacy", ".settings-privacy"), ("appearance", ".settings-appearance"),
            ("general", ".settings-general")]


def descendants(pid):
    """`pid` and every process below it."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found


def thread_cpu(root):
    """Processor time (in clock ticks) of every thread below `root`, by process and thread name."""
    times = {}
    for pid in descendants(root):
        try:
            process = open(f"/proc/{pid}/comm").read().strip()
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tasks:
            try:
                stat = open(f"/proc/{pid}/task/{tid}/stat").read()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            name = name.rstrip("0123456789") or name  # numbered pool threads together
            fields = stat[stat.rindex(")") + 2:].split()
            key = (process, name)
            times[key] = times.get(key, 0) + int(fields[11]) + int(fields[12])
    return times


def cpu_report(what, before, after, count):
    """The processor time spent per action between two thread_cpu() readings, by thread."""
    tick = 1000 / os.sysconf("SC_CLK_TCK")
    spent = {k: (after.get(k, 0) - before.get(k, 0)) * tick / count for k in after}
    total = sum(spent.values())
    top = sorted(((v, k) for k, v in spent.items() if v > 0), reverse=True)[:8]
    print(f"    processor time per {what}: {total:.1f} ms: " + ", ".join(f"{p}/{t} {v:.1f}" for v, (p, t) in top), flush=True)


def stats(values):
    values = sorted(values)
    p90 = values[min(len(values) - 1, int(len(values) * 0.9))]
    return f"median {statistics.median(values):.1f} ms, p90 {p90:.1f} ms, min {values[0]:.1f}, max {values[-1]:.1f} (n={len(values)})"


def load():
    return open("/proc/loadavg").read().split()[0]


def timed(w, selector, trigger, act):
    w.value(TIMING, selector, trigger, probe)
    act()
    return w.until("return window.__painted;", "the timing")


def report(what, samples):
    totals = [s["total"] if isinstance(s, dict) else s for s in samples]
    print(f"{what}: {stats(totals)}", flush=True)
    if probe and samples and isinstance(samples[0], dict):
        for part in ("script", "layout", "seen"):
            got = [s[part] for s in samples if part in s]
            if got:
                print(f"    {part}: {stats(got)}", flush=True)
        waits = [s["total"] - s["script"] - s["layout"] for s in samples if "script" in s]
        if waits:
            print(f"    to the frame after the paint: {stats(waits)}", flush=True)


# One small change (an outline on `selector`, on and off) every 50 ms and a frame, 30 times.
SMALL_CHANGES = r"""
const [selector, done] = arguments;
const target = document.querySelector(selector);
let n = 0;
const tick = () => {
  target.style.outline = n % 2 ? '1px solid red' : '';
  if (++n < 30) setTimeout(() => requestAnimationFrame(tick), 50); else { target.style.outline = ''; done(n); }
};
tick();
"""


def idle_and_small_changes(w):
    """The processor time of the window when nothing changes, when only a frame callback runs
    each frame (as the timing's own watch does while it waits), and per small change of one
    element: in the mailbox, then with Settings open."""
    for where, selector in (("the mailbox", ".thread-row"), ("Settings", ".settings-page h3")):
        if where == "Settings":
            w.open_settings()
        time.sleep(2)
        quiet = thread_cpu(w.d.proc.pid)
        time.sleep(3)
        after = thread_cpu(w.d.proc.pid)
        cpu_report(f"second, nothing changing ({where})", quiet, after, 3)
        w.d.run("const done = arguments[0]; const end = performance.now() + 3000;"
                " const tick = () => (performance.now() < end ? requestAnimationFrame(tick) : done(true)); requestAnimationFrame(tick);")
        before = thread_cpu(w.d.proc.pid)
        cpu_report(f"second, a frame callback every frame ({where})", after, before, 3)
        w.d.run(SMALL_CHANGES, selector)
        cpu_report(f"small change ({where}, an outline on {selector})", before, thread_cpu(w.d.proc.pid), 30)
    w.close_settings()


def steps(w, log):
    peer = pm.peer_env("postfix")
    user = f"setbench{os.getpid()}"
    address = f"{user}@quillmarch.test"
    ws.add_users(peer, user)
    for n in (1, 2, 3):
        ws.deliver(peer, user, ws.plain_message(n, address))
    ws.set_up_account(w, peer, user, address)
    w.until("return document.querySelectorAll('.thread-row').length >= 3 || null;", "the inbox lists the three messages")
    if extra_css:
        added = w.value("const s = new CSSStyleSheet(); s.replaceSync(arguments[0]);"
                        " document.adoptedStyleSheets = [...document.adoptedStyleSheets, s]; return s.cssRules.length;", extra_css)
        print(f"added {added} rules: {extra_css}", flush=True)
    if probe:
        idle_and_small_changes(w)
    print(f"load {load()}: idle frame interval: {stats(w.d.run(IDLE_FRAMES))}", flush=True)

    opens = []
    for r in range(rounds + 1):
        if r == 1:
            cpu = thread_cpu(w.d.proc.pid)
        opens.append(timed(w, ".settings-general", None, w.open_settings))
        w.close_settings()
    opened_cpu = thread_cpu(w.d.proc.pid)
    report(f"load {load()}: Ctrl+, to General painted, first of the window", opens[:1])
    report(f"load {load()}: Ctrl+, to General painted, later", opens[1:])
    cpu_report("opening and closing", cpu, opened_cpu, rounds)

    w.open_settings()
    first, later = [], []
    for r in range(rounds + 1):
        if r == 1:
            cpu = thread_cpu(w.d.proc.pid)
        for section, page in SECTIONS:
            got = timed(w, page, f"[data-section='{section}']",
                        lambda s=section: w.click(f"{SETTINGS}//nav//button[@data-section='{s}']"))
            if r == 0:
                first.append((section, got))
            else:
                later.append(got)
    switched_cpu = thread_cpu(w.d.proc.pid)
    for section, got in first:
        report(f"load {load()}: first switch to {section}", [got])
    report(f"load {load()}: a section switch, later rounds", later)
    cpu_report("switch", cpu, switched_cpu, rounds * len(SECTIONS))
    w.close_settings()


def main():
    xvfb, display = wc.start_xvfb()
    try:
        with tempfile.TemporaryDirectory(prefix="qm-settings-bench-", ignore_cleanup_errors=True) as tmp:
            peer = pm.peer_env("postfix")
            env = dict(os.environ, DISPLAY=display, QUILLMARCH_TEST_ONLY="1", TMPDIR=tmp, SSL_CERT_FILE=peer["QM_PEER_CA"])
            log = os.path.join(tmp, "bench.log")
            d = wc.Driver(env, log)
            try:
                d.start([])
                wc.wait_for_interface(d)
                w = ws.Window(d)
                w.display = display
                steps(w, log)
            finally:
                d.stop()
                if wc.failures:
                    with open(log, "rb") as f:
                        sys.stdout.write(f.read().decode(errors="replace")[-4000:])
    finally:
        xvfb.terminate()
        xvfb.wait()
    sys.exit(1 if wc.failures else 0)


if __name__ == "__main__":
    main()
