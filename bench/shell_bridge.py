#!/usr/bin/python3
"""The desktop shell's bridge, timed in the real window under Xvfb:

- a qm_call round trip page -> dispatcher -> page for a trivial command and for a 1 MB answer
  (timed inside the page with performance.now(), driven by WebKitWebDriver);
- cold start to the first "app.info" answered: quillmarch-smoke started from nothing until it
  writes its smoke line (the interface asks "app.info" as soon as it runs).

usage: bench/shell_bridge.py [build folder]   (default: build-release)
Runs itself inside a D-Bus session of its own. Not part of make test.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build-release"))
program = os.path.join(build, "bin", "quillmarch")
smoke = os.path.join(build, "bin", "quillmarch-smoke")

if "QM_BENCH_IN_DBUS" not in os.environ:
    os.environ["QM_BENCH_IN_DBUS"] = "1"
    os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), build])

sys.argv = [sys.argv[0], program, "/usr/bin/WebKitWebDriver", "/usr/bin/Xvfb"]
sys.path.insert(0, os.path.join(here, "..", "app"))
import window_check as wc  # noqa: E402


def ms(values):
    bad = [v for v in values if not isinstance(v, (int, float))]
    if bad:
        raise SystemExit(f"a run failed: {bad[0]}")
    values = sorted(values)
    p95 = values[min(len(values) - 1, int(len(values) * 0.95))]
    return f"median {statistics.median(values):.3f} ms, p95 {p95:.3f} ms, n={len(values)}"


def round_trips(display, tmp):
    env = dict(os.environ, DISPLAY=display, QUILLMARCH_TEST_ONLY="1", TMPDIR=tmp)
    d = wc.Driver(env, os.path.join(tmp, "bench.log"))
    try:
        d.start([])
        wc.wait_for_interface(d)
        d.run(wc.HELPERS)
        # The page's clock is coarse (a millisecond or worse): each figure is a batch of sequential
        # calls timed whole and divided by its size.
        timed = """const done = arguments[3]; const [name, args, n] = [arguments[0], arguments[1], arguments[2]];
(async () => { const t = performance.now(); for (let i = 0; i < n; i++) { const v = await __t.call(name, args); if (i === 0 && typeof v === 'string') window.__len = v.length; } return (performance.now() - t) / n; })().then(done, (e) => done({failed: JSON.stringify(e)}));"""
        d.run(timed, "app.info", None, 50)  # warm up
        trivial = [d.run(timed, "app.info", None, 500) for _ in range(5)]
        print("qm_call round trip, app.info:", ms(trivial), "(each a mean of 500)")
        big = [d.run(timed, "dev.blob", {"bytes": 1 << 20}, 20) for _ in range(5)]
        print("qm_call round trip, 1 MB answer:", ms(big), "(each a mean of 20)")
        burst = d.run("""const done = arguments[0];
const t = performance.now(); const calls = []; for (let i = 0; i < 1000; i++) calls.push(__t.call('dev.echo', {i}));
Promise.all(calls).then(() => done(performance.now() - t));""")
        print(f"1000 concurrent calls: {burst:.1f} ms ({1000 / burst * 1000:.0f} calls/s)")
    finally:
        d.stop()


def cold_starts(display, tmp, runs=5):
    times = []
    for _ in range(runs):
        env = dict(os.environ, DISPLAY=display, QUILLMARCH_TEST_ONLY="1", TMPDIR=tmp)
        start = time.monotonic()
        proc = subprocess.Popen([smoke], env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        for line in proc.stderr:
            if b"[dev] smoke: the window reached the engine" in line:
                times.append((time.monotonic() - start) * 1000)
                break
        proc.wait(60)
    print("cold start to the first app.info answered:", ms(times))


def main():
    xvfb, display = wc.start_xvfb()
    try:
        with tempfile.TemporaryDirectory(prefix="qm-bench-", ignore_cleanup_errors=True) as tmp:
            round_trips(display, tmp)
            cold_starts(display, tmp)
    finally:
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()
