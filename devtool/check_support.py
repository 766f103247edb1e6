"""What the qm-dev check scripts share: running the tool as a user would, and gathering the
failed checks to report at the end. The tool's path is the script's first argument.

A script imports it after putting its own folder (or this one) on sys.path, so ctest can run
it from any directory:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from check_support import check, failures, finish, run
"""
import subprocess
import sys

qm_dev = sys.argv[1] if len(sys.argv) > 1 else "qm-dev"
failures = []


def run(args, data=b"", status=0, errors="strict", env=None):
    """Runs qm-dev with `args` and `data` on stdin; a status other than `status` is a failure.
    Returns (stdout, stderr) as text."""
    out = subprocess.run([qm_dev, *args], input=data, capture_output=True, timeout=60, env=env)
    if out.returncode != status:
        failures.append(f"{args}: exit {out.returncode}, want {status}: {out.stderr!r}")
    return out.stdout.decode(errors=errors), out.stderr.decode(errors=errors)


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


def finish(passed="ok"):
    """Prints the failures and exits 1, or prints `passed`."""
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print(passed)
