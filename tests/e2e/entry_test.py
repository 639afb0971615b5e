#!/usr/bin/env python3
"""Start-up of the program: help and bad options, the start-up lines, the run mode."""

import json
import os
import re
import signal
import socket
import tempfile
import urllib.request

import orvane_e2e as e2e

# Log files of root runs land in /var/log/orvane: give them a private, empty /var/log.
e2e.private_mounts(["/var/log"])

suite = e2e.Suite()

PRIVSEP = "[privilege-separation] spawning tray as user, commands stay root"
OPTION_NAMES = ["-addr", "-interval", "-no-gui", "-on-poor", "-on-recover",
                "-ping-target", "-dns-server", "-dns-domain", "-probe-url"]


def home():
    return tempfile.mkdtemp(prefix="orvane-entry-")


def settle(p, after_index):
    """Waits (bounded) for the run to log something after the start-up lines, so that a
    signal sent next reaches the running program, not one still starting."""
    try:
        p.wait_line(r".", timeout=15, start=after_index + 1)
    except AssertionError:
        pass


def log_files(home):
    """Every log file this program could have made for a run with `home`."""
    found = []
    for d in ("/var/log/orvane", os.path.join(home, ".local/share/orvane/logs")):
        if os.path.isdir(d):
            found += [os.path.join(d, f) for f in os.listdir(d)]
    return sorted(found)


@suite.test
def help_requests_print_usage_on_stdout_and_exit_zero():
    for flag in ("-h", "-help", "--help"):
        h = home()
        rc, out, err = e2e.run([flag], env=e2e.clean_env(home=h))
        assert rc == 0, (flag, rc, err)
        assert out and out[0] == "Usage of orvane:", (flag, out)
        assert not err, (flag, err)
        usage = "\n".join(out)
        for name in OPTION_NAMES:
            assert "  %s" % name in usage, (flag, name, usage)
        # The interval's real default is the settings' period, not a value of its own.
        assert '(default ":9876")' in usage and "(30s by default)" in usage, usage
        assert "(default 5s)" not in usage, usage
        assert not log_files(h), (flag, log_files(h))


@suite.test
def bad_options_exit_two_with_error_then_usage_and_no_log_file():
    cases = [
        (["-x"], "flag provided but not defined: -x"),
        (["-no-gui", "--verbose"], "flag provided but not defined: -verbose"),
        (["-interval", "5"], 'invalid value "5" for flag -interval: missing unit in duration "5"'),
        (["-interval=soon"], 'invalid value "soon" for flag -interval: invalid duration "soon"'),
        (["-no-gui=maybe"], 'invalid boolean value "maybe" for -no-gui: parse error'),
        (["--addr"], "flag needs an argument: -addr"),
        (["-interval", "-5s"], 'invalid value "-5s" for flag -interval: want a duration that is not negative'),
        (["-probe-url", "ftp://x"], 'invalid value "ftp://x" for flag -probe-url: want an http:// or https:// URL'),
        (["-probe-url", "notaurl"], 'invalid value "notaurl" for flag -probe-url: want an http:// or https:// URL'),
        (["-dns-server", "8.8.8.8"], 'invalid value "8.8.8.8" for flag -dns-server: want an IP address and a port'),
        (["-dns-server", "1.2.3.4:abc"], 'invalid value "1.2.3.4:abc" for flag -dns-server: want an IP address'),
        (["-addr", "nonsense"], 'invalid value "nonsense" for flag -addr: want host:port with a port from 1'),
        (["-addr", ":99999"], 'invalid value ":99999" for flag -addr: want host:port with a port from 1'),
        (["-ping-target="], 'invalid value "" for flag -ping-target: want a host name or address'),
    ]
    for args, line in cases:
        h = home()
        rc, out, err = e2e.run(args, env=e2e.clean_env(home=h))
        assert rc == 2, (args, rc, err)
        assert err[0].startswith(line) and err[1] == "Usage of orvane:", (args, err)
        assert not out, (args, out)
        assert not log_files(h), (args, log_files(h))


@suite.test
def version_makes_no_log_file():
    h = home()
    rc, out, err = e2e.run(["-version"], env=e2e.clean_env(home=h))
    assert rc == 0 and len(out) == 1 and out[0].startswith("orvane "), (rc, out, err)
    assert not log_files(h), log_files(h)


@suite.test
def start_up_lines_in_order():
    args = ["-no-gui", *e2e.loopback_targets(), "-interval", "30s", "--addr=127.0.0.1:9876",
            "-on-poor", "echo down", "-on-recover=echo up"]
    with e2e.Orvane(args, env=e2e.clean_env(home=home())) as p:
        last, _ = p.wait_line(r"On recover: ")
        want = [
            "[log] logging to file: ",
            "Starting Orvane...",
            "Version: ",
            "Ping target: 127.0.0.1",
            "DNS target: example.test via 127.0.0.1:53",
            "HTTP target: http://127.0.0.1:1/generate_204",
            "Check interval: 30s",
            "API address: 127.0.0.1:9876",
            "On poor: echo down",
            "On recover: echo up",
        ]
        lines = p.lines()[: last + 1]
        assert len(lines) == len(want), p.dump()
        for line, w in zip(lines, want):
            assert re.fullmatch(e2e.TIMESTAMP + re.escape(w) + (".+" if w.endswith(": ") else ""), line), (line, w)
        settle(p, last)
        assert p.stop() == 0, p.dump()
        assert not any(l.startswith("[mode] no display") or l == PRIVSEP for l in p.messages()), p.dump()


@suite.test
def no_display_means_headless_with_defaults():
    env = e2e.clean_env(home=home())
    with e2e.Orvane(e2e.loopback_targets(), env=env) as p:
        last, _ = p.wait_line(r"API address: ")
        msgs = p.messages()
        assert msgs[1:3] == ["[mode] no display detected, switching to headless mode", "Starting Orvane..."], p.dump()
        # Without -interval or a settings file the cycles run on the default period.
        assert "Check interval: 30s (default)" in msgs and msgs[last] == "API address: :9876", p.dump()
        _, listening = p.wait_line(r"\[api\] Listening on ")
        assert listening.endswith("[api] Listening on http://0.0.0.0:9876/ (every interface; open "
                                  "http://localhost:9876/)"), listening
        settle(p, last)
        assert p.stop() == 0, p.dump()
        msgs = p.messages()
        assert not any(m.startswith(("On poor:", "On recover:")) for m in msgs), p.dump()
        assert "Orvane stopped" in msgs, p.dump()


@suite.test
def parsing_stops_at_first_non_option():
    # -no-gui after "extra" is ignored (so the display check runs), and so is -bogus.
    args = ["-interval", "0", *e2e.loopback_targets(), "extra", "-no-gui", "-bogus"]
    with e2e.Orvane(args, env=e2e.clean_env(home=home())) as p:
        last, _ = p.wait_line(r"API address: ")
        msgs = p.messages()
        assert "[mode] no display detected, switching to headless mode" in msgs, p.dump()
        assert "Check interval: 30s (default)" in msgs, p.dump()  # 0: the settings' period
        assert not p.lines("stderr"), p.dump()
        settle(p, last)
        assert p.stop() == 0, p.dump()


def write_settings(h, text):
    path = os.path.join(h, ".config", "orvane", "config.toml")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)
    return path


def get_config(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/api/config" % port, timeout=10) as r:
        return json.loads(r.read())


@suite.test
def check_interval_line_names_the_period_and_its_source():
    h = home()
    path = write_settings(h, "interval_seconds = 10\n")
    cases = [
        ([], "Check interval: 10s (settings file %s)" % path),
        (["-interval", "0"], "Check interval: 10s (settings file %s)" % path),
        (["-interval", "7s"], "Check interval: 7s"),
        (["-interval", "2s"], "Check interval: 5s"),  # raised to the minimum, with its own line
    ]
    for extra, want in cases:
        with e2e.Orvane(["-no-gui", "-addr", "127.0.0.1:%d" % e2e.free_port(), *e2e.loopback_targets(), *extra],
                        env=e2e.clean_env(home=h)) as p:
            last, _ = p.wait_line(r"API address: ")
            assert want in p.messages()[: last + 1], (want, p.dump())
            settle(p, last)
            assert p.stop() == 0, p.dump()


@suite.test
def a_bind_that_fails_ends_the_run_with_status_one():
    e2e.require_netns()
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        cases = [
            ("127.0.0.1:%d" % port, (),
             "[api] Server error: listen tcp 127.0.0.1:%d: bind: address already in use "
             "(another instance may be running)" % port),
        ]
        if os.geteuid() == 0:
            # A port below 1024 for a user without the right to it.
            cases.append(("127.0.0.1:80", e2e.as_user(), "[api] Server error: listen tcp 127.0.0.1:80: bind: "
                                                          "permission denied"))
        else:
            e2e.skip_part("needs root to run the program as another user on a port below 1024")
        for addr, prefix, line in cases:
            h = home()
            if prefix:
                os.chown(h, 65534, 65534)
            with e2e.Orvane(["-no-gui", "-addr", addr, *e2e.loopback_targets()], env=e2e.clean_env(home=h),
                            prefix=prefix) as p:
                assert p.wait(timeout=20) == 1, p.dump()
                msgs = p.messages()
                assert line in msgs, (line, p.dump())
                assert not any(m.startswith(("[api] Listening", "[scheduler]", "[quality]")) for m in msgs), p.dump()
                assert not os.path.exists(os.path.join(h, ".local/share/orvane/score_history.json"))


@suite.test
def a_second_instance_on_the_same_home_exits_and_writes_nothing():
    e2e.require_netns()
    h = home()
    port = e2e.free_port()
    with e2e.Orvane(["-no-gui", "-addr", "127.0.0.1:%d" % port, *e2e.loopback_targets()],
                    env=e2e.clean_env(home=h)) as first:
        first.wait_line(r"\[quality\] ", timeout=30)
        data = os.path.join(h, ".local/share/orvane")
        lock = os.path.join(data, "orvane.lock")
        lock_before = os.stat(lock).st_mtime_ns
        logs = log_files(h)
        rc, out, err = e2e.run(["-no-gui", "-addr", "127.0.0.1:%d" % e2e.free_port(), *e2e.loopback_targets()],
                               env=e2e.clean_env(home=h))
        assert rc == 1, (rc, out, err)
        want = "[mode] another instance (pid %d) is running on %s; exiting" % (first.proc.pid, data)
        assert [e2e.TIMESTAMP_RE.sub("", l, count=1) for l in out + err] == [want], (out, err)
        assert log_files(h) == logs, (logs, log_files(h))
        # The lock file still names the first, untouched; the first runs on.
        with open(lock) as f:
            assert f.read() == "%d\n" % first.proc.pid
        assert os.stat(lock).st_mtime_ns == lock_before
        assert first.proc.poll() is None, first.dump()
        assert first.stop() == 0, first.dump()
    # Once the first has ended, the next start runs.
    with e2e.Orvane(["-no-gui", "-addr", "127.0.0.1:%d" % port, *e2e.loopback_targets()],
                    env=e2e.clean_env(home=h)) as again:
        last, _ = again.wait_line(r"\[api\] Listening on ")
        assert again.stop() == 0, again.dump()


@suite.test
def sighup_reloads_the_settings_file_or_keeps_the_current_ones():
    e2e.require_netns()
    h = home()
    path = write_settings(h, "interval_seconds = 3600\n")
    port = e2e.free_port()
    with e2e.Orvane(["-no-gui", "-addr", "127.0.0.1:%d" % port, *e2e.loopback_targets()],
                    env=e2e.clean_env(home=h)) as p:
        p.wait_line(r"\[quality\] ", timeout=30)
        assert get_config(port)["IntervalSeconds"] == 3600

        # A hand edit, then SIGHUP: the new period applies at once (a cycle runs now).
        write_settings(h, "interval_seconds = 10\n[checks]\nping = true\ndns = false\nhttp = true\n")
        mark = len(p.lines())
        p.send(signal.SIGHUP)
        p.wait_line(r"\[config\] reloaded %s; check interval 10s \(settings file " % re.escape(path), start=mark)
        p.wait_line(r"\[scheduler\] check complete: ping=true dns=false http=false", start=mark, timeout=30)
        cfg = get_config(port)
        assert cfg["IntervalSeconds"] == 10 and cfg["Checks"]["DNS"] is False, cfg

        # A file that cannot be used changes nothing, and says why.
        write_settings(h, "interval_seconds = [\n")
        mark = len(p.lines())
        p.send(signal.SIGHUP)
        _, line = p.wait_line(r"\[config\] not reloaded", start=mark)
        assert "keeping the current settings: toml: " in line, line
        assert get_config(port)["IntervalSeconds"] == 10

        os.remove(path)
        mark = len(p.lines())
        p.send(signal.SIGHUP)
        _, line = p.wait_line(r"\[config\] not reloaded", start=mark)
        assert path in line, line
        assert [m for m in p.messages()[mark:] if m.startswith("[config]")] == [line.split(" ", 2)[2]], p.dump()
        assert p.proc.poll() is None, p.dump()
        assert p.stop() == 0, p.dump()
        assert "Orvane stopped" in p.messages(), p.dump()


@suite.test
def sudo_with_display_becomes_root_parent():
    e2e.require_root()
    env = e2e.clean_env(home=home(), SUDO_USER="nobody", SUDO_UID="65534", SUDO_GID="65534", DISPLAY=":99")
    with e2e.Orvane(e2e.loopback_targets(), env=env) as p:
        _, line = p.wait_line(r"privilege-separation")
        # Written as is: no timestamp, and not into the log file.
        assert line == PRIVSEP, p.dump()
        msgs = p.messages()
        assert msgs.index(PRIVSEP) > msgs.index("API address: :9876"), p.dump()
        assert "[mode] no display detected, switching to headless mode" not in msgs, p.dump()
        with open(e2e.logged_file(p.lines()), encoding="utf-8") as f:
            logged = f.read()
        assert "privilege-separation" not in logged and "Starting Orvane..." in logged, logged
        # Stopped through the root parent, which ends its child (a session of its own
        # that killing this process group would leave holding the port), once it has
        # started the child: a signal before that ends it as the signal would.
        p.wait_line(r"\[root\] spawning tray child")
        assert p.stop() == 0, p.dump()


@suite.test
def sudo_with_no_gui_stays_headless_as_root():
    e2e.require_root()
    env = e2e.clean_env(home=home(), SUDO_USER="nobody", SUDO_UID="65534", SUDO_GID="65534", DISPLAY=":99")
    with e2e.Orvane(["-no-gui", *e2e.loopback_targets()], env=env) as p:
        last, _ = p.wait_line(r"API address: ")
        settle(p, last)
        assert p.stop() == 0, p.dump()
        assert not any("privilege-separation" in l for l in p.lines() + p.lines("stderr")), p.dump()
        assert "[mode] no display detected, switching to headless mode" not in p.messages(), p.dump()


if __name__ == "__main__":
    suite.run()
