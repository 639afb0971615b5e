#!/usr/bin/env python3
"""The log file of each start: place, name, modes, content, and the fallbacks to
standard error when it cannot be made."""

import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time

import orvane_e2e as e2e

# A private, empty /var/log and /tmp: root's log files and the /tmp fallback are ours alone.
e2e.private_mounts(["/var/log", "/tmp"])

suite = e2e.Suite()

NOBODY = 65534
NAME_RE = re.compile(r"orvane_(\d{4})-(\d{2})-(\d{2})_(\d{2})-(\d{2})-(\d{2})\.log")
LOGGING_TO = "[log] logging to file: "

# Modes are checked as the program asks for them, so the mask must not take bits away.
os.umask(0o022)


def user_home(owner=NOBODY, mode=0o755):
    path = tempfile.mkdtemp(prefix="orvane-home-")
    os.chown(path, owner, owner)
    os.chmod(path, mode)
    return path


def file_lines(path):
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def assert_name_is_start_time(path, before, after):
    m = NAME_RE.fullmatch(os.path.basename(path))
    assert m, path
    named = time.mktime(tuple(int(g) for g in m.groups()) + (0, 0, -1))
    assert before - 1 <= named <= after + 1, (path, before, after)


def run_as_nobody(args, home, **env):
    return e2e.run(args, env=e2e.clean_env(home=home, **env), prefix=e2e.as_user())


# A start that makes its log file and ends at once, before any check: its listen
# address is a loopback port this script holds, so the bind fails (status 1).
_TAKEN = socket.socket()
_TAKEN.bind(("127.0.0.1", 0))
_TAKEN.listen()
SHORT_RUN = ["-no-gui", "-addr", "127.0.0.1:%d" % _TAKEN.getsockname()[1], *e2e.loopback_targets()]


@suite.test
def root_logs_to_var_log_whatever_home_says():
    e2e.require_root()
    home = user_home(owner=0)
    before = time.time()
    rc, out, err = e2e.run(SHORT_RUN, env=e2e.clean_env(home=home))
    after = time.time()
    assert rc == 1, err
    path = e2e.logged_file(out)
    assert path and os.path.dirname(path) == "/var/log/orvane", out
    assert_name_is_start_time(path, before, after)
    assert mode_of("/var/log/orvane") == 0o700 and mode_of(path) == 0o600
    # The file holds what standard output got, from the logging line on.
    assert re.fullmatch(e2e.TIMESTAMP + re.escape(LOGGING_TO + path), out[0]), out
    assert file_lines(path) == out
    assert not os.path.exists(os.path.join(home, ".local/share/orvane/logs"))


@suite.test
def every_line_goes_to_stdout_and_the_file():
    e2e.require_root()
    args = ["-no-gui", *e2e.loopback_targets(), "-on-poor", "echo down"]
    with e2e.Orvane(args, env=e2e.clean_env(home=user_home(owner=0))) as p:
        last, _ = p.wait_line(r"On poor: ")
        try:
            p.wait_line(r".", timeout=15, start=last + 1)
        except AssertionError:
            pass
        assert p.stop() == 0, p.dump()
        out = p.lines()
        assert not p.lines("stderr"), p.dump()
    path = e2e.logged_file(out)
    lines = file_lines(path)
    # Another start in the same second may share the file; this run's lines end it.
    assert lines[-len(out):] == out, (lines, out)
    assert all(e2e.TIMESTAMP_RE.match(l) for l in out), out


def wait_for_file_line(logs_dir, text, timeout=20, after=0):
    """Polls (bounded) the newest log file in `logs_dir` until a line from index
    `after` on holds `text`; returns (index, lines)."""
    def find():
        names = sorted(n for n in os.listdir(logs_dir) if NAME_RE.fullmatch(n)) if os.path.isdir(logs_dir) else []
        lines = file_lines(os.path.join(logs_dir, names[-1])) if names else []
        return next(((i, lines) for i in range(after, len(lines)) if text in lines[i]), None)

    found = e2e.eventually(find, lambda r: r is not None, bound=timeout)
    assert found, "no %r in a log file under %s" % (text, logs_dir)
    return found


@suite.test
def closed_stdout_does_not_stop_the_run():
    home = user_home()
    logs = os.path.join(home, ".local", "share", "orvane", "logs")
    args = [*e2e.as_user(), e2e.binary(), "-no-gui", *e2e.loopback_targets()]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=e2e.clean_env(home=home), start_new_session=True)
    try:
        proc.stdout.close()  # nobody reads standard output any more
        i, _ = wait_for_file_line(logs, "API address: ")
        try:  # let the run log on past its start (and past a first write to the closed pipe)
            wait_for_file_line(logs, "", timeout=15, after=i + 1)
        except AssertionError:
            pass
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(20) == 0
        wait_for_file_line(logs, "Orvane stopped")
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


@suite.test
def user_logs_under_home_with_modes():
    home = user_home()
    before = time.time()
    rc, out, err = run_as_nobody(SHORT_RUN, home)
    after = time.time()
    assert rc == 1, err
    path = e2e.logged_file(out)
    logs = os.path.join(home, ".local", "share", "orvane", "logs")
    assert path and os.path.dirname(path) == logs, (path, out, err)
    assert_name_is_start_time(path, before, after)
    for d in (".local", ".local/share", ".local/share/orvane", ".local/share/orvane/logs"):
        st = os.stat(os.path.join(home, d))
        assert st.st_uid == NOBODY and not st.st_mode & 0o022, (d, oct(st.st_mode), st.st_uid)
    assert mode_of(logs) == 0o700
    st = os.stat(path)
    assert stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == NOBODY, (oct(st.st_mode), st.st_uid)
    lines = file_lines(path)
    # Another start in the same second may share the file; this run's lines end it.
    assert lines[-len(out):] == out, (out, lines)

    # An option error or a help request is no start: no log file, nothing on stdout.
    for args, status in ((["-bogus"], 2), (["-h"], 0)):
        files = sorted(os.listdir(logs))
        rc, out, err = run_as_nobody(args, home)
        assert rc == status and sorted(os.listdir(logs)) == files, (args, rc, files, os.listdir(logs))
        assert file_lines(path) == lines, (args, file_lines(path))


@suite.test
def two_starts_in_one_second_append_to_one_file():
    home = user_home()
    for _ in range(5):
        rc1, out1, _ = run_as_nobody(SHORT_RUN, home)
        rc2, out2, _ = run_as_nobody(SHORT_RUN, home)
        assert rc1 == 1 and rc2 == 1
        first, second = e2e.logged_file(out1), e2e.logged_file(out2)
        if first == second:
            assert file_lines(first)[-len(out1 + out2):] == out1 + out2, file_lines(first)
            return
    raise AssertionError("five pairs of starts each crossed a second boundary")


TMP_LOGS = "/tmp/orvane-%d" % NOBODY


@suite.test
def unknown_home_falls_back_to_a_private_directory_in_tmp():
    for home in ("", None):
        rc, out, err = e2e.run(SHORT_RUN, env=e2e.clean_env(HOME=home), prefix=e2e.as_user())
        assert rc == 1, err
        assert re.fullmatch(e2e.TIMESTAMP + re.escape("[log] failed to get home directory, using %s: "
                                                      "$HOME is not defined" % TMP_LOGS), err[0]), err
        path = e2e.logged_file(out)
        assert path and os.path.dirname(path) == TMP_LOGS, out
        assert os.stat(TMP_LOGS).st_uid == NOBODY and mode_of(TMP_LOGS) == 0o700
        assert os.stat(path).st_uid == NOBODY and mode_of(path) == 0o600 and file_lines(path)[-len(out):] == out

    # Made first by another user (here root), it is not used: a line, and no file.
    shutil.rmtree(TMP_LOGS)
    os.mkdir(TMP_LOGS, 0o755)
    rc, out, err = e2e.run(SHORT_RUN, env=e2e.clean_env(HOME=None), prefix=e2e.as_user())
    assert rc == 1 and out == [], (out, err)
    assert re.fullmatch(e2e.TIMESTAMP + re.escape("[log] not using log directory %s: it belongs to uid 0, not to "
                                                  "this user (uid %d)" % (TMP_LOGS, NOBODY)), err[1]), err
    assert os.listdir(TMP_LOGS) == []
    shutil.rmtree(TMP_LOGS)


@suite.test
def unwritable_home_logs_to_stderr_only():
    home = user_home(owner=0)  # root's, 0755: nobody cannot create .local in it
    args = ["-no-gui", *e2e.loopback_targets()]
    with e2e.Orvane(args, env=e2e.clean_env(home=home), prefix=e2e.as_user()) as p:
        last, _ = p.wait_line(r"API address: ", stream="stderr")
        err = p.messages("stderr")
        logs = os.path.join(home, ".local", "share", "orvane", "logs")
        assert err[0] == "[log] failed to create log directory %s: mkdir %s: permission denied" % (
            logs, os.path.join(home, ".local")), p.dump()
        assert err[1] == "Starting Orvane..." and all(e2e.TIMESTAMP_RE.match(l) for l in p.lines("stderr")[: last + 1])
        assert sum("[log]" in m for m in err) == 1, p.dump()
        try:
            p.wait_line(r".", timeout=15, stream="stderr", start=last + 1)
        except AssertionError:
            pass
        assert p.stop() == 0, p.dump()
        assert p.lines() == [], p.dump()
    assert os.listdir(home) == []


@suite.test
def a_log_directory_of_another_user_logs_to_stderr_only():
    home = user_home()
    logs = os.path.join(home, ".local", "share", "orvane", "logs")
    os.makedirs(logs)  # made by root in the user's home
    rc, out, err = run_as_nobody(SHORT_RUN, home)
    assert rc == 1 and out == [], (out, err)
    lines = [e2e.TIMESTAMP_RE.sub("", l, count=1) for l in err]
    assert "[log] not using log directory %s: it belongs to uid 0, not to this user (uid %d)" % (logs, NOBODY) in lines, err
    assert sum(l.startswith("[log]") for l in lines) == 1, err
    assert "Starting Orvane..." in lines, err
    assert os.listdir(logs) == []


def coming_names(seconds=5):
    now = time.time()
    return [time.strftime("orvane_%Y-%m-%d_%H-%M-%S.log", time.localtime(now + i)) for i in range(seconds)]


@suite.test
def root_never_logs_through_a_link_or_into_a_directory_others_control():
    e2e.require_root()
    shutil.rmtree("/var/log/orvane", ignore_errors=True)
    victim = os.path.join(tempfile.mkdtemp(), "victim")
    with open(victim, "w") as f:
        f.write("victim\n")
    cases = [
        # (what, how /var/log/orvane is made, the line after "[log] ")
        ("the user's directory", lambda d: (os.mkdir(d, 0o700), os.chown(d, NOBODY, NOBODY)),
         "failed to create log directory /var/log/orvane: directory /var/log/orvane belongs to uid 65534, "
         "neither root nor this user (uid 0)"),
        ("a directory others can write", lambda d: (os.mkdir(d), os.chmod(d, 0o775)),
         "failed to create log directory /var/log/orvane: directory /var/log/orvane can be changed by other "
         "users (mode 0775)"),
        ("links at the coming names", lambda d: (os.mkdir(d, 0o700),
                                                 [os.symlink(victim, os.path.join(d, n)) for n in coming_names()]),
         r"failed to open log file /var/log/orvane/\S+: open \S+: it is a symbolic link, which is not followed"),
    ]
    for what, make, line in cases:
        make("/var/log/orvane")
        rc, out, err = e2e.run(SHORT_RUN, env=e2e.clean_env(home=user_home(owner=0)))
        assert rc == 1 and out == [], (what, out, err)
        lines = [e2e.TIMESTAMP_RE.sub("", l, count=1) for l in err]
        assert [l for l in lines if l.startswith("[log]")] and re.fullmatch(
            r"\[log\] " + (line if "\\S" in line else re.escape(line)),
            [l for l in lines if l.startswith("[log]")][0]), (what, err)
        assert sum(l.startswith("[log]") for l in lines) == 1, (what, err)
        with open(victim) as f:
            assert f.read() == "victim\n", what
        assert not [n for n in os.listdir("/var/log/orvane") if not os.path.islink(os.path.join("/var/log/orvane", n))]
        shutil.rmtree("/var/log/orvane")


@suite.test
def a_start_keeps_the_newest_ten_files_and_never_writes_on_a_full_one():
    home = user_home()
    logs = os.path.join(home, ".local", "share", "orvane", "logs")
    os.makedirs(logs)
    for d in (".local", ".local/share", ".local/share/orvane", ".local/share/orvane/logs"):
        os.chown(os.path.join(home, d), NOBODY, NOBODY)
    old = ["orvane_2024-03-%02d_08-00-00.log" % day for day in range(1, 13)]
    # This second's file, and the next few should the second turn, already at 10 MiB
    # (sparse: no disk is spent on them).
    full = coming_names()
    for name in old + full:
        with open(os.path.join(logs, name), "w") as f:
            if name in full:
                f.truncate(10 << 20)
        os.chown(os.path.join(logs, name), NOBODY, NOBODY)
    with open(os.path.join(logs, "notes.txt"), "w") as f:
        f.write("mine\n")
    rc, out, err = run_as_nobody(SHORT_RUN, home)
    assert rc == 1, err
    path = e2e.logged_file(out)
    assert os.path.basename(path) not in full and os.path.basename(path).endswith("_2.log"), path
    assert file_lines(path)[1:] == out, (file_lines(path), out)
    kept = sorted(n for n in os.listdir(logs) if n != "notes.txt")
    assert len(kept) == 10, kept
    assert set(kept) == set(sorted(old + full)[-9:] + [os.path.basename(path)]), kept
    assert "notes.txt" in os.listdir(logs)


if __name__ == "__main__":
    suite.run()
