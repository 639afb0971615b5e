#!/usr/bin/env python3
"""Started through sudo on a desktop: the program as root becomes a parent that starts a
tray child as the sudo user (uid 65534 here) and runs only its own two commands as root
when the child asks. Runs as root in private network and mount namespaces: /var/log and
/run/user are the test's own, and the user's session bus lives in the private
/run/user/65534, where the child is told to find it; the tray of
tests/tray/tray_peer.cpp runs there as that user."""

import contextlib
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import termios

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tray_session as ts  # noqa: E402
from tray_session import e2e  # noqa: E402
from orvane_e2e import set_echo_ignored  # noqa: E402
from fixtures import DnsResponder, HttpFixture  # noqa: E402

e2e.private_mounts(["/var/log", "/run/user"])

UID = GID = 65534
SUDO = {"SUDO_USER": "nobody", "SUDO_UID": str(UID), "SUDO_GID": str(GID)}
RUNTIME = "/run/user/%d" % UID
BUS = "unix:path=%s/bus" % RUNTIME

suite = e2e.Suite()


def user_can_run(path):
    return subprocess.run([*e2e.as_user(UID, GID), "test", "-x", path]).returncode == 0


def programs_the_user_can_reach(folder):
    """Copies the program and the tray peer into `folder`, open to all, and points the
    tests at the copies: the user cannot reach a checkout under a folder closed to
    others (a root checkout under /root)."""
    os.chmod(folder, 0o755)
    for variable in ("ORVANE_BIN", "ORVANE_TRAY_PEER"):
        path = os.environ.get(variable, "")
        if not path or not os.access(path, os.X_OK):
            e2e.skip_script("%s is not set or not executable: %r" % (variable, path))
        os.environ[variable] = shutil.copy(path, folder)
        if not user_can_run(os.environ[variable]):
            e2e.skip_script("uid %d cannot run %s (a folder mounted noexec?)" % (UID, os.environ[variable]))


@contextlib.contextmanager
def user_session():
    """The sudo user's session bus at the address the parent hands the child, with the
    tray peer on it as that user; yields the tray."""
    os.makedirs(RUNTIME, exist_ok=True)
    os.chown(RUNTIME, UID, GID)
    os.chmod(RUNTIME, 0o700)
    bus = subprocess.Popen([*e2e.as_user(UID, GID), "dbus-daemon", "--session", "--nofork", "--print-address",
                            "--address=" + BUS], stdout=subprocess.PIPE, text=True)
    try:
        assert bus.stdout.readline().strip(), "the user's session bus did not start"
        env = e2e.clean_env(home="/tmp", DBUS_SESSION_BUS_ADDRESS=BUS, XDG_RUNTIME_DIR=RUNTIME)
        with ts.TrayPeer(prefix=e2e.as_user(UID, GID), env=env) as tray:
            yield tray
    finally:
        bus.terminate()
        bus.wait()


@contextlib.contextmanager
def root_parent(*args, interval="600s"):
    """The program as sudo starts it on a desktop, against loopback peers, with a
    notifier that does nothing and a browser that writes down the descriptors it was
    given to HOME/browser-fds and stays open; yields the run (p, port, home, argv)."""
    with contextlib.ExitStack() as stack:
        home = stack.enter_context(tempfile.TemporaryDirectory())
        os.chmod(home, 0o777)  # written by the child's programs, which run as the user
        bin_dir = os.path.join(home, "bin")
        os.mkdir(bin_dir)
        e2e.write_program(os.path.join(bin_dir, "notify-send"), "")
        e2e.write_program(os.path.join(bin_dir, "xdg-open"),
                          "ls -l /proc/$$/fd > %s/fds.tmp\nmv %s/fds.tmp %s/browser-fds\nexec sleep 600\n"
                          % (home, home, home))
        path = bin_dir + ":" + ts.SYSTEM_PATH
        dns = stack.enter_context(DnsResponder())
        web = stack.enter_context(HttpFixture(status=204))
        port = ts.free_port()
        argv = ["-addr", "127.0.0.1:%d" % port, *(["-interval", interval] if interval else []),
                *e2e.loopback_targets(dns_port=dns.port, http_port=web.port), *args]
        env = e2e.clean_env(home=home, DISPLAY=ts.DUMMY_DISPLAY, PATH=path, **SUDO)
        # The browser stays open, and commands may outlive the program: what the run
        # started goes right after the program, and nothing else.
        stack.enter_context(ts.ending_what_it_starts())
        p = stack.enter_context(e2e.Orvane(argv, env=env))
        yield p, port, home, argv


def child_of(pid):
    """The one child process of `pid`, once it runs the program (between its fork and
    its exec, /proc shows a copy of the parent, or nothing)."""
    def children():
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) != pid:
                            continue
                    with open("/proc/%s/environ" % entry) as f:
                        found.append((int(entry), "_ORVANE_CHILD=1" in f.read().split("\0")))
                except (FileNotFoundError, ProcessLookupError):
                    pass
        return found
    kids = e2e.eventually(children, lambda c: len(c) == 1 and c[0][1], bound=10)
    return kids[0][0]


def proc_status(pid):
    with open("/proc/%d/status" % pid) as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def proc_stat(pid):
    """The fields of /proc/PID/stat after the command name: [state, ppid, pgrp, session, tty_nr, ...]."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def fd_targets(pid):
    out = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            out[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except FileNotFoundError:
            pass
    return out


@suite.test
def child_runs_as_the_user_and_only_the_parents_commands_run_as_root():
    with user_session() as tray, tempfile.TemporaryDirectory() as marks:
        os.chmod(marks, 0o777)
        poor = os.path.join(marks, "poor")
        recovered = os.path.join(marks, "recovered")
        on_poor = "id -u > %s" % poor
        on_recover = "id -u > %s" % recovered
        set_echo_ignored(False)
        try:
            with root_parent("-on-poor", on_poor, "-on-recover", on_recover, interval="1s") as (p, port, home, argv):
                p.wait_line(r"^\[privilege-separation\] spawning tray as user, commands stay root$")
                p.wait_line(r"\[root\] spawning tray child as nobody \(uid=65534\)$")
                child = child_of(p.proc.pid)

                # A session of its own, without a controlling terminal: nothing it does
                # reaches a terminal that root's shell reads from.
                _, _, pgrp, session, tty = proc_stat(child)[:5]
                assert int(session) == child and int(pgrp) == child and tty == "0", proc_stat(child)
                assert int(proc_stat(p.proc.pid)[3]) != child

                status = proc_status(child)
                assert status["Uid"].split() == [str(UID)] * 4, status["Uid"]
                assert status["Gid"].split() == [str(GID)] * 4, status["Gid"]
                assert status["Groups"].strip() == "", status["Groups"]
                with open("/proc/%d/cmdline" % child) as f:
                    cmdline = f.read().split("\0")[:-1]
                assert cmdline == [os.path.realpath(e2e.binary()), "-addr", argv[1], "-interval", "1s",
                                   "-on-poor", on_poor, "-on-recover", on_recover, *argv[4:12], "-gateway", "auto"], cmdline
                with open("/proc/%d/environ" % child) as f:
                    environ = f.read().split("\0")[:-1]
                assert environ == ["HOME=/nonexistent", "USER=nobody", "PATH=" + os.path.join(home, "bin") + ":" + ts.SYSTEM_PATH,
                                   "DISPLAY=" + ts.DUMMY_DISPLAY, "WAYLAND_DISPLAY=",
                                   "DBUS_SESSION_BUS_ADDRESS=" + BUS, "XDG_RUNTIME_DIR=" + RUNTIME,
                                   "_ORVANE_CHILD=1", "_ORVANE_PIPE_W=3"], environ

                # Standard input is the null device, descriptor 3 the pipe whose other
                # end the parent reads, and nothing else of the parent's was handed on.
                mine, theirs = fd_targets(child), fd_targets(p.proc.pid)
                assert mine[0] == "/dev/null", mine
                assert mine[3].startswith("pipe:") and mine[3] in theirs.values(), (mine, theirs)
                shared = {t for fd, t in mine.items() if fd > 3 and not t.startswith("anon_inode:")}
                assert not shared & set(theirs.values()), (mine, theirs)

                tray.ask("registered")
                # The child cannot write under its home (/nonexistent), so it logs to
                # standard error only.
                p.wait_line(r"\[child\] commands will be sent to root process via IPC", stream="stderr")
                p.wait_line(r"\[quality\] ", stream="stderr")

                set_echo_ignored(True)
                p.wait_line(r'\[child\] sent "on-poor" command to root process', timeout=30, stream="stderr")
                p.wait_line(r'\[root:cmd\] running "on-poor": ' + re.escape(on_poor))
                p.wait_line(r'\[root:cmd\] "on-poor" succeeded in \d')
                set_echo_ignored(False)
                p.wait_line(r'\[root:cmd\] "on-recover" succeeded in \d', timeout=30)
                for marker in (poor, recovered):
                    assert os.stat(marker).st_uid == 0
                    with open(marker) as f:
                        assert f.read().strip() == "0"

                records = ts.get_json(port, "/api/commands")
                assert [(r["label"], r["command"], r["output"], r["success"], r["duration"]) for r in records] == [
                    ("on-poor", on_poor, "(executed as root)", True, "--"),
                    ("on-recover", on_recover, "(executed as root)", True, "--")], records
                assert not any(r.get("from_root") for r in records), records

                # Quit from the child's menu: the parent sees both the end of the child
                # and the end of its pipe, and ends with status 0.
                tray.click_until("Quit", lambda: p.proc.poll() is not None)
                assert p.wait() == 0, p.dump()
                messages = p.messages()
                assert "[root] child exited" in messages and "[root] child disconnected" in messages, p.dump()
                assert not any("IPC error" in m for m in messages), p.dump()
        finally:
            set_echo_ignored(False)


@suite.test
def sigterm_to_the_parent_stops_the_child_then_the_parent():
    with user_session() as tray:
        with root_parent() as (p, port, home, argv):
            p.wait_line(r"\[root\] spawning tray child")
            child = child_of(p.proc.pid)
            tray.ask("registered")
            os.kill(p.proc.pid, signal.SIGTERM)
            assert p.wait() == 0, p.dump()
            p.wait_line(r"\[root\] shutdown signal, stopping child")
            assert not os.path.exists("/proc/%d/status" % child) or proc_status(child)["State"].startswith("Z")


@suite.test
def sighup_to_the_parent_reloads_the_childs_settings_and_stops_neither():
    with user_session() as tray:
        with root_parent() as (p, port, home, argv):
            p.wait_line(r"\[root\] spawning tray child")
            child = child_of(p.proc.pid)
            tray.ask("registered")
            os.kill(p.proc.pid, signal.SIGHUP)
            p.wait_line(r"\[root\] SIGHUP, passed on to the child")
            # The child logs where its own file logging left it: stdout or stderr.
            reloaded = lambda ls: any(re.search(r"\[config\] (not )?reloaded", l) for l in ls)  # noqa: E731
            assert reloaded(e2e.eventually(lambda: p.lines("stdout") + p.lines("stderr"), reloaded)), p.dump()
            assert p.proc.poll() is None, p.dump()
            assert not proc_status(child)["State"].startswith("Z"), p.dump()


@suite.test
def a_browser_started_by_the_child_holds_no_end_of_the_pipe():
    with user_session() as tray:
        with root_parent() as (p, port, home, argv):
            p.wait_line(r"\[root\] spawning tray child")
            pipe = fd_targets(child_of(p.proc.pid))[3]
            tray.ask("registered")
            fds = os.path.join(home, "browser-fds")
            tray.click_until("Show Details", lambda: os.path.exists(fds))
            with open(fds) as f:
                listing = f.read()
            assert pipe not in listing, listing
            # The browser stays open; the parent still sees the end of its pipe.
            tray.click_until("Quit", lambda: p.proc.poll() is not None)
            assert p.wait() == 0, p.dump()
            assert "[root] child disconnected" in p.messages(), p.dump()


@suite.test
def a_child_whose_parent_is_gone_logs_each_failed_write_and_measures_on():
    with user_session() as tray:
        set_echo_ignored(False)
        try:
            with root_parent("-on-poor", "true", interval="1s") as (p, port, home, argv):
                p.wait_line(r"\[root\] spawning tray child")
                child = child_of(p.proc.pid)
                p.wait_line(r"\[quality\] ", stream="stderr")
                p.proc.kill()
                p.proc.wait()  # the child still holds the output streams
                set_echo_ignored(True)
                i, _ = p.wait_line(r"\[child\] IPC write failed: write ipc-write: broken pipe$", timeout=30,
                                   stream="stderr")
                p.wait_line(r"\[quality\] ", stream="stderr", start=i + 1, timeout=30)
                assert ts.get_json(port, "/api/commands") == []
                os.kill(child, signal.SIGTERM)
        finally:
            set_echo_ignored(False)


def log_files_bytes():
    return sum(os.path.getsize(os.path.join("/var/log/orvane", n)) for n in os.listdir("/var/log/orvane"))


@suite.test
def a_flood_of_requests_runs_each_command_once_and_logs_a_bounded_amount():
    """Requests written straight into the child's end of the pipe, as a child would
    send them if it were made to (through its API or by whoever took it over)."""
    with user_session():
        on_poor, on_recover = "sleep 600", "true"
        with root_parent("-on-poor", on_poor, "-on-recover", on_recover) as (p, port, home, argv):
            p.wait_line(r"\[root\] spawning tray child")
            child = child_of(p.proc.pid)
            p.wait_line(r"\[quality\] ", stream="stderr")
            before = log_files_bytes()
            poor = ('{"type":"exec","label":"on-poor","cmd":"%s"}\n' % on_poor).encode()
            recover = ('{"type":"exec","label":"on-recover","cmd":"%s"}\n' % on_recover).encode()
            flood = poor * 100000 + recover * 100000
            pipe = os.open("/proc/%d/fd/3" % child, os.O_WRONLY)
            try:
                view = memoryview(flood)
                while view:
                    view = view[os.write(pipe, view):]
                p.wait_line(r'\[root:cmd\] "on-recover" not run: (cooling down|still running or waiting) '
                            r'\(1 refused since the last such line\)$', timeout=60)

                def unread():
                    buf = bytearray(4)
                    fcntl.ioctl(pipe, termios.FIONREAD, buf)
                    return int.from_bytes(buf, sys.byteorder)
                e2e.eventually(unread, lambda n: n == 0, bound=30)
            finally:
                os.close(pipe)
            messages = p.messages()
            root_cmd = [m for m in messages if m.startswith("[root:cmd] ")]
            # The runner logs its start on a task of its own: either line may come first.
            assert {'[root:cmd] running "on-poor": ' + on_poor,
                    '[root:cmd] "on-poor" not run: still running or waiting (1 refused since the last such line)'
                    } <= set(root_cmd), root_cmd
            assert sum(m.startswith('[root:cmd] running "on-poor"') for m in messages) == 1, root_cmd
            assert sum(m.startswith('[root:cmd] "on-poor" not run') for m in messages) == 1, root_cmd
            assert sum(m.startswith('[root:cmd] running "on-recover"') for m in messages) == 1, root_cmd
            assert sum(m.startswith('[root:cmd] "on-recover" not run') for m in messages) == 1, root_cmd
            # 200,000 requests cost root's log a handful of lines.
            assert log_files_bytes() - before < 4096, log_files_bytes() - before
            assert p.proc.poll() is None and not any("IPC error" in m for m in messages), p.dump()


@suite.test
def without_interval_the_child_keeps_the_settings_files_period():
    with user_session():
        with root_parent(interval=None) as (p, port, home, argv):
            p.wait_line(r"\[root\] spawning tray child")
            child = child_of(p.proc.pid)
            with open("/proc/%d/cmdline" % child) as f:
                cmdline = f.read().split("\0")[:-1]
            assert "-interval" not in cmdline, cmdline
            assert cmdline[1:3] == ["-addr", argv[1]] and cmdline[3:7] == ["-on-poor", "", "-on-recover", ""], cmdline


@suite.test
def fatal_start_up_checks():
    cases = [
        ({"SUDO_UID": None}, r"\[root\] missing SUDO_USER/SUDO_UID/SUDO_GID$"),
        ({"SUDO_GID": ""}, r"\[root\] missing SUDO_USER/SUDO_UID/SUDO_GID$"),
        ({"SUDO_GID": "staff"}, r'\[root\] SUDO_GID "staff" is not a decimal group id$'),
        ({"SUDO_GID": "-1"}, r'\[root\] SUDO_GID "-1" is not a decimal group id$'),
        ({"SUDO_UID": "nobody"}, r"\[root\] cannot lookup user nobody: user: unknown userid nobody$"),
        ({"SUDO_UID": "3999999999"}, r"\[root\] cannot lookup user 3999999999: user: unknown userid 3999999999$"),
    ]
    cases = [(overrides, [], line) for overrides, line in cases] + [
        # The child would hand these back changed: the hook would never run.
        ({}, ["-on-poor", "echo \udcff"], r"\[root\] the -on-poor command cannot be handed to the tray child "
                                          r"unchanged: it is not valid UTF-8$"),
        ({}, ["-on-recover", "x" * 70000], r"\[root\] the -on-recover command cannot be handed to the tray child "
                                          r"unchanged: its request would take 70045 bytes, more than the 65536 a "
                                          r"request may$"),
    ]
    for overrides, args, line in cases:
        with tempfile.TemporaryDirectory() as home:
            env = e2e.clean_env(home=home, DISPLAY=ts.DUMMY_DISPLAY, **dict(SUDO, **overrides))
            with e2e.Orvane(e2e.loopback_targets() + args, env=env) as p:
                assert p.wait() == 1, (overrides, p.dump())
                p.wait_line(line)
                assert not any("spawning tray child" in m for m in p.messages()), p.dump()


@suite.test
def no_gui_under_sudo_stays_one_headless_root_process():
    with tempfile.TemporaryDirectory() as home, DnsResponder() as dns, HttpFixture(status=204) as web:
        env = e2e.clean_env(home=home, DISPLAY=ts.DUMMY_DISPLAY, **SUDO)
        args = ["-no-gui", "-addr", "127.0.0.1:%d" % ts.free_port(),
                *e2e.loopback_targets(dns_port=dns.port, http_port=web.port)]
        with e2e.Orvane(args, env=env) as p:
            ts.quality_line(p)
            assert not any("privilege-separation" in m or "[root]" in m for m in p.messages()), p.dump()
            assert proc_status(p.proc.pid)["Uid"].split()[0] == "0"
            assert p.stop() == 0


if __name__ == "__main__":
    with tempfile.TemporaryDirectory(prefix="orvane-privsep-", dir="/tmp") as programs:
        programs_the_user_can_reach(programs)
        suite.run(sys.argv[1:])
