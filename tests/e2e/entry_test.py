#!/usr/bin/env python3
"""Start-up of the program: help and bad options, the start-up lines, the run mode."""

import os
import re
import tempfile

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


@suite.test
def help_requests_print_usage_and_exit_zero():
    for flag in ("-h", "-help", "--help"):
        rc, out, err = e2e.run([flag], env=e2e.clean_env(home=home()))
        assert rc == 0, (flag, rc, err)
        assert err and err[0] == "Usage of orvane:", (flag, err)
        usage = "\n".join(err)
        for name in OPTION_NAMES:
            assert "  %s" % name in usage, (flag, name, usage)
        assert '(default ":9876")' in usage and "(default 5s)" in usage, usage
        # Only the file-logging line reaches standard output; nothing starts.
        assert [e2e.TIMESTAMP_RE.sub("", l) for l in out] == ["[log] logging to file: " + e2e.logged_file(out)], out


@suite.test
def bad_options_exit_two_with_error_then_usage():
    cases = [
        (["-x"], "flag provided but not defined: -x"),
        (["-no-gui", "--verbose"], "flag provided but not defined: -verbose"),
        (["-interval", "5"], 'invalid value "5" for flag -interval: missing unit in duration "5"'),
        (["-interval=soon"], 'invalid value "soon" for flag -interval: invalid duration "soon"'),
        (["-no-gui=maybe"], 'invalid boolean value "maybe" for -no-gui: parse error'),
        (["--addr"], "flag needs an argument: -addr"),
    ]
    for args, line in cases:
        rc, out, err = e2e.run(args, env=e2e.clean_env(home=home()))
        assert rc == 2, (args, rc, err)
        assert err[:2] == [line, "Usage of orvane:"], (args, err)
        assert not any("Starting Orvane" in l for l in out + err), (args, out)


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
        assert "Check interval: 5s" in msgs and msgs[last] == "API address: :9876", p.dump()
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
        assert "Check interval: 0s" in msgs, p.dump()
        assert not p.lines("stderr"), p.dump()
        settle(p, last)
        assert p.stop() == 0, p.dump()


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
