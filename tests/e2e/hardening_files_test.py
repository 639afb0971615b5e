#!/usr/bin/env python3
"""What users, editors and other users leave in the program's way, and values it cannot
use: settings files nested without end, too large or not files at all; a settings file
that links into another user's file; intervals and weights that would stop the checks
or the score; a command that writes without end. In each the program starts, keeps
serving, and changes nothing that is not its own."""

import json
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import orvane_e2e as e2e  # noqa: E402
from orvane_e2e import set_echo_ignored  # noqa: E402
import hardening_test as h  # noqa: E402  (its helpers; its tests run from their own script)

# Runs as root write their log files to /var/log/orvane: keep those private to the test.
e2e.private_mounts(["/var/log"])

suite = e2e.Suite()

DEFAULTS = {"Notifications": True, "IntervalSeconds": 30, "Checks": h.CHECKS, "Weights": h.WEIGHTS}


def settings_path(home):
    return os.path.join(home, ".config", "orvane", "config.toml")


def get_config(port):
    r = h.call(port, "GET", "/api/config")
    assert r.status == 200, r
    return json.loads(r.body)


def pattern(text):
    return re.escape(text).replace(re.escape("PATH"), ".*")


# (what, how to put it at the settings path, the reason in the log line)
UNUSABLE = [
    ("a 200 KB dotted key", lambda p: open(p, "w").write("x" + ".x" * 100000 + " = 1\n"),
     "toml: keys and values nested deeper than 32 levels"),
    ("a 200 KB table header", lambda p: open(p, "w").write("[x" + ".x" * 100000 + "]\n"),
     "toml: keys and values nested deeper than 32 levels"),
    ("over 1 MiB", lambda p: open(p, "w").write("notifications = false\n#" + "x" * (1 << 20) + "\n"),
     "read PATH: file too large (1048600 bytes, limit 1048576)"),
    ("a FIFO", lambda p: os.mkfifo(p), "open PATH: not a regular file (named pipe)"),
    ("a directory", lambda p: os.mkdir(p), "open PATH: not a regular file (directory)"),
]


@suite.test
def unusable_settings_files_give_the_defaults_and_a_line():
    for what, make, reason in UNUSABLE:
        with tempfile.TemporaryDirectory() as home:
            path = settings_path(home)
            os.makedirs(os.path.dirname(path))
            make(path)
            with h.running(home) as (p, port):
                line = "[config] cannot use %s: %s; using the defaults" % (path, reason.replace("PATH", path))
                assert line in p.messages(), "%s: no line %r\n%s" % (what, line, p.dump())
                # The interval is the -interval option's.
                assert dict(get_config(port), IntervalSeconds=30) == DEFAULTS, what
                assert p.stop() == 0, what


@suite.test
def saves_never_write_into_a_file_of_another_user():
    e2e.require_root()
    with tempfile.TemporaryDirectory() as home:
        os.chmod(home, 0o755)
        path = settings_path(home)
        os.makedirs(os.path.dirname(path))
        theirs = os.path.join(home, "passwd-copy")
        with open(theirs, "w") as f:
            f.write("root:x:0:0:root:/root:/bin/bash\n")
        os.chown(theirs, 65534, 65534)
        os.symlink(theirs, path)
        mine = os.path.join(home, "dotfiles-config.toml")
        body = h.settings_body(dict(h.WEIGHTS, Latency=40))
        with h.running(home) as (p, port):
            r = h.call(port, "PUT", "/api/config", body)
            assert r.status == 500 and json.loads(r.body) == {"error": "save failed"}, r
            with open(theirs) as f:
                assert f.read() == "root:x:0:0:root:/root:/bin/bash\n"
            assert os.stat(theirs).st_uid == 65534 and os.path.islink(path)
            assert get_config(port)["Weights"]["Latency"] == 40, "the change stays in memory"

            # A link to a file of our own (dotfiles) is kept and its target replaced.
            os.unlink(path)
            with open(mine, "w") as f:
                f.write("notifications = false\n")
            os.chmod(mine, 0o600)
            os.symlink(mine, path)
            r = h.call(port, "PUT", "/api/config", h.settings_body(dict(h.WEIGHTS, Latency=50)))
            assert r.status == 200, r
            assert os.path.islink(path) and os.readlink(path) == mine
            with open(mine) as f:
                assert "latency = 50.0\n" in f.read()
            assert os.stat(mine).st_mode & 0o777 == 0o600
            assert p.stop() == 0


@suite.test
def root_never_writes_through_a_directory_of_another_user():
    """sudo -E -no-gui keeps the user's HOME: links that user planted in a home of their
    own must not lead root's saves into a directory of root's."""
    e2e.require_root()
    with tempfile.TemporaryDirectory() as base:
        os.chmod(base, 0o755)
        home = os.path.join(base, "home")
        roots = os.path.join(base, "root-owned")
        for d in ("config", "data"):
            os.makedirs(os.path.join(roots, d))
        with open(os.path.join(roots, "config", "config.toml"), "w") as f:
            f.write("notifications = false\n")
        for d in (home, os.path.join(home, ".config"), os.path.join(home, ".local", "share")):
            os.makedirs(d, exist_ok=True)
        os.symlink(os.path.join(roots, "config"), os.path.join(home, ".config", "orvane"))
        os.symlink(os.path.join(roots, "data"), os.path.join(home, ".local", "share", "orvane"))
        for parent, dirs, files in os.walk(home):
            for name in dirs + files + [""]:
                os.lchown(os.path.join(parent, name), 65534, 65534)
        theirs = "directory %s belongs to uid 65534, neither root nor this user (uid 0)" % home
        with h.running(home) as (p, port):
            history = os.path.join(home, ".local", "share", "orvane", "score_history.json")
            p.wait_line(pattern("[history] not saving %s: %s" % (history, theirs)))
            r = h.call(port, "PUT", "/api/config", h.settings_body(dict(h.WEIGHTS, Latency=40)))
            assert r.status == 500 and json.loads(r.body) == {"error": "save failed"}, r
            config = os.path.join(home, ".config", "orvane", "config.toml")
            assert "[config] not saving %s: %s" % (config, theirs) in p.messages(), p.dump()
            assert p.stop() == 0
        with open(os.path.join(roots, "config", "config.toml")) as f:
            assert f.read() == "notifications = false\n"
        assert os.listdir(os.path.join(roots, "config")) == ["config.toml"]
        assert os.listdir(os.path.join(roots, "data")) == []


# (what, body); none of them may change the settings.
REFUSED_PUTS = [
    ("an interval that never comes", '{"IntervalSeconds":9223372036854775807,"Checks":{"Ping":true}}'),
    ("a day and a second", '{"IntervalSeconds":86401,"Checks":{"Ping":true}}'),
    ("weights whose sum overflows", h.settings_body(dict(h.WEIGHTS, Latency=1e308, Jitter=1e308))),
    ("weights that nearly cancel", h.settings_body({"Latency": 1e308, "Jitter": -1e308, "PacketLoss": 0,
                                                    "DNS": 1e-300, "TTFB": 0})),
]


@suite.test
def intervals_beyond_a_day_and_weights_without_a_score_are_refused():
    with tempfile.TemporaryDirectory() as home:
        path = settings_path(home)
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            f.write("interval_seconds = 9223372036854775807\n")
        # "-interval 0" leaves the period to the settings.
        with h.running(home, extra=["-interval", "0"]) as (p, port):
            p.wait_line(pattern("[config] interval_seconds 9223372036854775807 is more than one day; using 86400"))
            before = get_config(port)
            assert before["IntervalSeconds"] == 86400, before
            for what, body in REFUSED_PUTS:
                r = h.call(port, "PUT", "/api/config", body)
                assert r.status == 400, "%s: %r" % (what, r)
                assert get_config(port) == before, what
            r = h.call(port, "PUT", "/api/config", '{"IntervalSeconds":86400,"Checks":{"DNS":true}}')
            assert r.status == 200 and json.loads(r.body)["Checks"] == {"Ping": False, "DNS": True, "HTTP": False}, r
            h.assert_still_serving(p, port)
            assert p.stop() == 0


def sanitized():
    with open(e2e.binary(), "rb") as f:
        image = f.read()
    return b"__asan_init" in image or b"__tsan_init" in image


def peak_memory_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))


@suite.test
def command_output_is_kept_bounded_and_still_passed_through():
    e2e.require_root()
    line = "y" * 999
    total = 30 * 1000 * 1000
    with tempfile.TemporaryDirectory() as home:
        # Without echo replies the first cycle is Poor: the on-poor command runs at once.
        set_echo_ignored(True)
        try:
            with h.running(home, extra=["-on-poor", "yes %s | head -c %d" % (line, total)]) as (p, port):
                p.wait_line(r'\[cmd\] "on-poor" succeeded in ', timeout=60)
                # The record is kept just after that line is logged.
                records = e2e.eventually(lambda: json.loads(h.call(port, "GET", "/api/commands").body), len)
                assert len(records) == 1, records
                out = records[0]["output"]
                kept = 64 * 1024
                want = (line + "\n") * (kept // 1000) + "y" * (kept % 1000)
                assert out == want + "\n[%d bytes of output left out]\n" % (total - kept), out[-200:]
                # Our own standard output got every line (a log line may split one of them).
                assert p.lines().count(line) >= total // 1000 - 2, p.lines().count(line)
                # A sanitizer's own bookkeeping (freed blocks held back) would swamp the figure.
                if not sanitized():
                    peak = peak_memory_kib(p.proc.pid)
                    assert peak < 60 * 1024, "peak resident memory %d KiB for 30 MB of output" % peak
                else:
                    e2e.skip_part("peak memory is not measured in a sanitizer's build")
                assert p.stop() == 0
        finally:
            set_echo_ignored(False)


if __name__ == "__main__":
    suite.run(sys.argv[1:])  # names of tests to run; all when none are given
