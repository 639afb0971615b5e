"""Shared helpers for end-to-end tests that start build/orvane as a user would.

Typical use in a tests/e2e/*_test.py script:

    import orvane_e2e as e2e

    suite = e2e.Suite()

    @suite.test
    def starts_and_stops():
        with e2e.Orvane(["-no-gui", *e2e.loopback_targets()], env=e2e.clean_env(home=tmp)) as p:
            p.wait_line(r"API address: ")
            assert p.stop() == 0

    suite.run()   # prints "N passed, M failed"; exits 0, 1, or 77 when one was skipped

A test that cannot run here (no root, a missing tool) calls skip(reason); the script
then exits 77, ctest's skip status, even when its other tests passed. When the test
command asks for every test to run (ORVANE_TESTS_REQUIRE=all, as scripts/test.sh sets
it for root), such a test fails instead, with its reason.

The binary comes from $ORVANE_BIN; the scripts run inside tests/support/netns-run, so
nothing they start can reach another machine. Always pass loopback_targets() (or your
own loopback fixtures) so that the program never aims at its built-in public targets.
Only the standard library is used, and the peers of tests/support/fixtures.py.
"""

import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from fixtures import HeldPort  # noqa: E402

SKIP = 77

# "2025/01/31 14:05:09 " at the start of every logged line.
TIMESTAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
TIMESTAMP_RE = re.compile(TIMESTAMP)

# Environment variables that change the run mode or the files used; clean_env drops them.
_MODE_VARS = ("DISPLAY", "WAYLAND_DISPLAY", "SUDO_USER", "SUDO_UID", "SUDO_GID",
              "_ORVANE_CHILD", "_ORVANE_PIPE_W", "XDG_CONFIG_HOME")


class Skip(Exception):
    """Raised by a test (or a requirement) to skip it with a reason."""


def every_test_required():
    """True when the test command asks for every test to run (ORVANE_TESTS_REQUIRE=all):
    a test that would skip fails instead."""
    return os.environ.get("ORVANE_TESTS_REQUIRE") == "all"


def _cannot_run(reason):
    return "cannot run: %s (ORVANE_TESTS_REQUIRE=all: every test must run)" % reason


def skip(reason):
    raise Skip(reason)


_skipped_parts = []


def skip_part(reason):
    """Notes that a part of the running test cannot run here and lets the test go on:
    when the rest passes, the test is reported as skipped all the same."""
    _skipped_parts.append(reason)


def skip_script(reason):
    """Ends the whole script before its tests: skipped (exit status 77), or failed when
    every test is required."""
    if every_test_required():
        print("FAIL: " + _cannot_run(reason), flush=True)
        sys.exit(1)
    print("SKIP: %s" % reason, flush=True)
    sys.exit(SKIP)


def binary():
    """Path of the program under test ($ORVANE_BIN); skips when it is missing."""
    path = os.environ.get("ORVANE_BIN", "")
    if not path or not os.access(path, os.X_OK):
        skip("ORVANE_BIN is not set or not executable: %r" % path)
    return path


def source_dir():
    """The repository root ($ORVANE_SOURCE), or the one this file sits in."""
    return os.environ.get("ORVANE_SOURCE") or os.path.abspath(
        os.path.join(os.path.dirname(__file__), "..", ".."))


def require_root():
    if os.geteuid() != 0:
        skip("needs root")


def eventually(fetch, done, bound=20):
    """Calls `fetch` until `done` holds for its result or `bound` seconds pass; returns
    the last result."""
    deadline = time.monotonic() + bound
    while True:
        value = fetch()
        if done(value) or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


def require_netns():
    """Skips unless running inside the private network namespace of netns-run."""
    if os.environ.get("ORVANE_IN_NETNS") != "1":
        skip("not inside tests/support/netns-run")


def loopback_targets(dns_port=53, http_port=1, domain="example.test"):
    """Options that point every probe at loopback (closed ports unless fixtures listen)."""
    return ["-ping-target", "127.0.0.1",
            "-dns-server", "127.0.0.1:%d" % dns_port,
            "-dns-domain", domain,
            "-probe-url", "http://127.0.0.1:%d/generate_204" % http_port]


def connect(port, bound=10):
    """A connection to the program's interface on 127.0.0.1:`port`; a refusal, as before
    the program listens, is retried for up to `bound` seconds."""
    deadline = time.monotonic() + bound
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port))
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def api_request(port, path, method="GET", bound=10):
    """(status, headers, body text) of one request to the program's interface on
    127.0.0.1:`port`, error statuses included; a refusal, as right after the start, is
    retried for up to `bound` seconds."""
    connect(port, bound).close()
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method)
    try:
        with urllib.request.urlopen(req, timeout=40) as r:
            return r.status, r.headers, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


_held_ports = []


def free_port():
    """A loopback port that no other socket of this namespace is given until the script
    ends (fixtures.HeldPort): the listening port for a program that takes it as an
    option (this one refuses port 0; it binds as servers do, so it can listen there),
    or a DNS or HTTP target that refuses."""
    held = HeldPort()
    _held_ports.append(held)
    return held.port


def write_program(path, body):
    """Writes `path` as a shell script running `body`, executable by everyone: a fake
    program that stands in for a real one (a notifier, a browser, a service manager) on
    a test's own search path."""
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


def set_echo_ignored(on):
    """Makes this namespace's kernel ignore echo requests (ping gets no replies), or answer again."""
    with open("/proc/sys/net/ipv4/icmp_echo_ignore_all", "w") as f:
        f.write("1" if on else "0")


def clean_env(home=None, **overrides):
    """A copy of this environment without the mode variables, with HOME set to `home`
    (when given) and `overrides` applied; an override of None removes the variable."""
    env = {k: v for k, v in os.environ.items() if k not in _MODE_VARS}
    if home is not None:
        env["HOME"] = home
    for k, v in overrides.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def as_user(uid=65534, gid=65534):
    """Command prefix that runs the rest as `uid`/`gid` with no supplementary groups."""
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups"]


def private_mounts(paths, marker="ORVANE_E2E_MOUNTS"):
    """Re-runs the calling script in a private mount namespace with an empty tmpfs over
    each of `paths` (e.g. "/var/log", "/tmp"), so that files the program writes there
    are the test's alone and vanish with it. Call first thing in the script; needs
    root (skips the whole script otherwise). The source tree, the binary under test and
    this script stay visible even when they lie below a covered directory (a checkout
    under /tmp): they are bound back into the fresh tmpfs."""
    if os.environ.get(marker) == "1":
        return
    if os.geteuid() != 0:
        skip_script("private mounts need root")
    keep = [os.path.realpath(p) for p in (source_dir(), os.path.dirname(os.environ.get("ORVANE_BIN", "")),
                                          os.path.dirname(os.path.abspath(sys.argv[0]))) if p]
    lines = ["set -e", "mount -t tmpfs tmpfs /mnt"]
    for i, p in enumerate(paths):
        lines.append("mkdir -p /mnt/%d && mount --bind %s /mnt/%d" % (i, p, i))
        lines.append("mount -t tmpfs -o mode=%s tmpfs %s" % ("1777" if p == "/tmp" else "0755", p))
        for k in keep:
            if k == p or k.startswith(p.rstrip("/") + "/"):
                rel = os.path.relpath(k, p)
                lines.append("mkdir -p %s/%s && mount --bind /mnt/%d/%s %s/%s" % (p, rel, i, rel, p, rel))
    lines.append('exec "$@"')
    env = dict(os.environ, **{marker: "1"})
    try:
        os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", "--",
                               "sh", "-c", "\n".join(lines) + "\n", "private-mounts", sys.executable,
                               *sys.argv], env)
    except OSError as e:
        skip_script("cannot make a private mount namespace: %s" % e)


class Orvane:
    """The program running in the background, its standard output and error read line
    by line on their own threads. Use as a context manager: leaving it kills whatever
    is still running (the whole process group)."""

    def __init__(self, args, env=None, prefix=(), cwd=None, binary_path=None):
        self.argv = [*prefix, binary_path or binary(), *args]
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env if env is not None else clean_env(),
                                     cwd=cwd, start_new_session=True)
        self._lines = {"stdout": [], "stderr": []}
        self._cond = threading.Condition()
        self._open = {"stdout": True, "stderr": True}
        self._threads = [threading.Thread(target=self._read, args=(name, pipe), daemon=True)
                         for name, pipe in (("stdout", self.proc.stdout), ("stderr", self.proc.stderr))]
        for t in self._threads:
            t.start()

    def _read(self, name, pipe):
        for raw in iter(pipe.readline, b""):
            with self._cond:
                self._lines[name].append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._open[name] = False
            self._cond.notify_all()

    def lines(self, stream="stdout"):
        """The lines read so far from `stream` ("stdout" or "stderr"), without line ends."""
        with self._cond:
            return list(self._lines[stream])

    def messages(self, stream="stdout"):
        """lines() with the leading timestamps removed (lines without one kept whole)."""
        return [TIMESTAMP_RE.sub("", l, count=1) if TIMESTAMP_RE.match(l) else l for l in self.lines(stream)]

    def wait_line(self, pattern, timeout=20, stream="stdout", start=0):
        """Waits until a line of `stream` (from index `start` on) matches the regular
        expression `pattern` (searched, not anchored) and returns (index, line).
        Raises AssertionError with what was read when it does not come in time or the
        stream ends first."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                lines = self._lines[stream]
                for i in range(start, len(lines)):
                    if rx.search(lines[i]):
                        return i, lines[i]
                start = len(lines)
                left = deadline - time.monotonic()
                if not self._open[stream] or left <= 0:
                    why = "stream ended" if not self._open[stream] else "timed out after %ss" % timeout
                    raise AssertionError("no %s line matching %r (%s)\n%s" % (stream, pattern, why, self.dump()))
                self._cond.wait(left)

    def send(self, sig):
        """Sends signal `sig` when the program still runs."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def wait(self, timeout=20):
        """Waits for the process to end and for both streams to be read; returns the
        exit status (negative: killed by that signal). Raises AssertionError on timeout."""
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("still running after %ss\n%s" % (timeout, self.dump()))
        for t in self._threads:
            t.join(timeout)
        return rc

    def stop(self, sig=signal.SIGTERM, timeout=20):
        """Sends `sig` (SIGTERM) and returns the exit status."""
        self.send(sig)
        return self.wait(timeout)

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass

    def dump(self):
        return "--- command: %s\n--- stdout:\n%s\n--- stderr:\n%s" % (
            " ".join(self.argv), "\n".join(self.lines("stdout")), "\n".join(self.lines("stderr")))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        # Children that outlived the program (commands, a tray child) go too.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass


def run(args, env=None, prefix=(), timeout=20, binary_path=None):
    """Runs the program to its end; returns (status, stdout lines, stderr lines)."""
    with Orvane(args, env=env, prefix=prefix, binary_path=binary_path) as p:
        rc = p.wait(timeout)
        return rc, p.lines("stdout"), p.lines("stderr")


def logged_file(lines):
    """The path from a "[log] logging to file: PATH" line among `lines`, or None."""
    for line in lines:
        m = re.search(r"\[log\] logging to file: (.*)$", line)
        if m:
            return m.group(1)
    return None


class Suite:
    """A tiny runner: register tests with @suite.test, then suite.run()."""

    def __init__(self):
        self.tests = []

    def test(self, fn):
        self.tests.append(fn)
        return fn

    def run(self, only=()):
        """Runs every test, or only those named in `only`; exits 1 when one failed, else
        77 (ctest's skip status) when one was skipped, else 0."""
        passed = failed = skipped = 0
        for fn in [t for t in self.tests if not only or t.__name__ in only]:
            name = fn.__name__
            del _skipped_parts[:]
            try:
                fn()
                if _skipped_parts:
                    raise Skip("; ".join(_skipped_parts))
            except Skip as s:
                if every_test_required():
                    failed += 1
                    print("FAIL %s: %s" % (name, _cannot_run(s)), flush=True)
                else:
                    skipped += 1
                    print("SKIP %s: %s" % (name, s), flush=True)
            except Exception:
                failed += 1
                print("FAIL %s\n%s" % (name, traceback.format_exc()), flush=True)
            else:
                passed += 1
                print("PASS %s" % name, flush=True)
        print("%d passed, %d failed%s" % (passed, failed, ", %d skipped" % skipped if skipped else ""), flush=True)
        if failed:
            sys.exit(1)
        sys.exit(SKIP if skipped else 0)
