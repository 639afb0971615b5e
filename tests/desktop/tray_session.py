"""Helpers for tests of the program on a desktop: a private session bus, the program in
tray mode against loopback peers, and the small tray of tests/tray/tray_peer.cpp.

    import tray_session as ts
    ts.private_session_bus()   # first thing: the script goes on under dbus-run-session
    with ts.tray_mode() as run:
        run.tray.ask("registered"); run.p.wait_line(...); run.port

The scripts run inside tests/support/netns-run, and every probe of the program points
at loopback peers started here, so nothing reaches another machine. Only the standard
library is used.
"""

import contextlib
import ctypes
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import types
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import orvane_e2e as e2e  # noqa: E402
from orvane_e2e import free_port  # noqa: E402
from orvane_e2e import eventually  # noqa: E402,F401  (the desktop scripts call ts.eventually)
from fixtures import DnsResponder, HttpFixture  # noqa: E402

PRIVATE_BUS = "ORVANE_PRIVATE_SESSION_BUS"

# Not a real display: tray mode only asks whether one is set.
DUMMY_DISPLAY = ":77"

SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def private_session_bus():
    """Makes sure the calling script runs on a session bus of its own: outside one, it
    starts the script again under dbus-run-session (and never returns), so that no
    user's real bus is ever touched. Reports a skip of the script without dbus-run-session."""
    if os.environ.get(PRIVATE_BUS) == "1":
        return
    if shutil.which("dbus-run-session") is None:
        e2e.skip_script("dbus-run-session not found (Debian package dbus)")
    os.execvpe("dbus-run-session", ["dbus-run-session", "--", sys.executable, *sys.argv],
               dict(os.environ, **{PRIVATE_BUS: "1"}))


_PR_SET_CHILD_SUBREAPER = 36
_PR_GET_CHILD_SUBREAPER = 37


def descendants(pid):
    """The ids of the processes below `pid`, children first."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (FileNotFoundError, ProcessLookupError):
                continue
            children.setdefault(parent, []).append(int(entry))
    found, parents = [], [pid]
    while parents:
        for child in children.get(parents.pop(0), ()):
            found.append(child)
            parents.append(child)
    return found


@contextlib.contextmanager
def ending_what_it_starts(bound=10):
    """Ends, by their ids, the processes started inside the block that still run at its
    end, however far below this one they were started. This process is made their
    subreaper for the block, so that a program started detached, or left when its
    parent died, comes back to it rather than to init; the ones that were already
    running (a bus, a tray) are left alone."""
    libc = ctypes.CDLL(None, use_errno=True)
    was = ctypes.c_int(0)
    if (libc.prctl(_PR_GET_CHILD_SUBREAPER, ctypes.byref(was), 0, 0, 0) != 0
            or libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0):
        raise OSError(ctypes.get_errno(), "prctl: cannot become a child subreaper")
    before = set(descendants(os.getpid()))
    try:
        yield
    finally:
        try:
            _end_all_but(before, bound)
        finally:
            libc.prctl(_PR_SET_CHILD_SUBREAPER, was.value, 0, 0, 0)


def _end_all_but(before, bound):
    deadline = time.monotonic() + bound
    # A killed process stays until it is reaped: here when it is ours, else by its
    # parent or, once that is gone too, here on a later round.
    while True:
        left = [pid for pid in descendants(os.getpid()) if pid not in before]
        if not left:
            return
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, os.WNOHANG)
            except (ProcessLookupError, ChildProcessError):
                pass
        assert time.monotonic() < deadline, "processes started by the test outlived it: %s" % left
        time.sleep(0.02)


def get_json(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=20) as r:
        return json.loads(r.read().decode())


def fake_programs(home, names):
    """A directory of programs `names` that only record their arguments, one line a start,
    in HOME/<name>.log. First on the program's PATH, they stand in for a real notifier
    or browser."""
    bin_dir = os.path.join(home, "fake-bin")
    os.makedirs(bin_dir)
    for name in names:
        e2e.write_program(os.path.join(bin_dir, name), "printf '%%s\\n' \"$*\" >>'%s/%s.log'\n" % (home, name))
    return bin_dir


@contextlib.contextmanager
def tray_mode(peer=True, interval="600s", fakes=("notify-send", "xdg-open"), display=DUMMY_DISPLAY, peers=None,
              **env):
    """Runs the program in tray mode on `display` against loopback peers (`peers`, a DNS
    responder and an HTTP fixture, or fresh ones), in a fresh HOME, with the tray peer
    started first when `peer` and the `fakes` first on its PATH; yields the run (p, port,
    home, tray). `env` changes the program's environment (None removes a variable). The
    long default interval keeps the cycles to the first one and those asked for with
    Check Now."""
    e2e.require_netns()
    with contextlib.ExitStack() as stack:
        home = stack.enter_context(tempfile.TemporaryDirectory())
        dns, web = peers or (stack.enter_context(DnsResponder()), stack.enter_context(HttpFixture(status=204)))
        tray = stack.enter_context(TrayPeer()) if peer else None
        # An empty runtime directory: without a bus address sd-bus finds no bus to fall back on.
        runtime = os.path.join(home, "runtime")
        os.mkdir(runtime, 0o700)
        port = free_port()
        args = ["-addr", "127.0.0.1:%d" % port, "-interval", interval,
                *e2e.loopback_targets(dns_port=dns.port, http_port=web.port)]
        p = stack.enter_context(e2e.Orvane(args, env=e2e.clean_env(
            home=home, DISPLAY=display, PATH=fake_programs(home, fakes) + ":" + SYSTEM_PATH,
            XDG_RUNTIME_DIR=runtime, **env)))
        yield types.SimpleNamespace(p=p, port=port, home=home, tray=tray)


class TrayPeer:
    """The tray of tests/tray/tray_peer.cpp: owns the watcher's name on this private bus
    and answers one command at a time."""

    def __init__(self, prefix=(), env=None, args=()):
        """`prefix` and `env` start it as another user, on another bus; `args` in
        another part ("hung-notifier")."""
        path = os.environ.get("ORVANE_TRAY_PEER", "")
        if not path or not os.access(path, os.X_OK):
            e2e.skip("ORVANE_TRAY_PEER is not set or not executable: %r" % path)
        self.proc = subprocess.Popen([*prefix, path, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1, env=env)
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        assert self._line(10) == "ready"

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def _line(self, timeout):
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("the tray peer did not answer within %ss" % timeout)
        assert line is not None, "the tray peer ended"
        return line

    def ask(self, command, timeout=30):
        """Sends `command` and returns its answer line; an "error" answer fails the test."""
        self.proc.stdin.write(command + "\n")
        answer = self._line(timeout)
        assert not answer.startswith("error"), "%s: %s" % (command, answer)
        return answer

    def entries(self):
        self.proc.stdin.write("entries\n")
        labels = []
        while True:
            line = self._line(30)
            if line == "end":
                return labels
            assert line.startswith("entry "), line
            labels.append(line.split(" ", 2)[2])

    def click_until(self, label, done, bound=30):
        """Clicks the entry `label`, once a second, until `done()` holds: the tray drops a
        click that finds its menu task busy or not yet started, by design. The answers
        are not checked: after a click that ended the program, the item is gone."""
        deadline = time.monotonic() + bound
        while True:
            self.proc.stdin.write("click %s\n" % label)
            self._line(30)
            if eventually(done, lambda ok: ok, bound=1):
                return
            assert time.monotonic() < deadline, "clicks on %r had no effect within %ss" % (label, bound)

    def tooltip(self):
        return self.ask("tooltip")[len("tooltip "):].replace("\\n", "\n")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def quality_line(p, start=0):
    """Waits for a "[quality]" line from index `start` on; (index, "Level (N/100)")."""
    i, line = p.wait_line(r"\[quality\] ", start=start, timeout=30)
    m = re.search(r"\[quality\] (\w+ \(\d+/100\))", line)
    assert m, line
    return i, m.group(1)

