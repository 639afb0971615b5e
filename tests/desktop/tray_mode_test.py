#!/usr/bin/env python3
"""Tray mode as a desktop user runs it: a display is set, so the program puts its item
on the session bus and hands its main task to the tray. A small tray played by
$ORVANE_TRAY_PEER (tests/tray/tray_peer.cpp) registers the item, reads it and clicks
its menu, on a private session bus."""

import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tray_session as ts  # noqa: E402
from tray_session import e2e  # noqa: E402

# Runs as root write their log files to /var/log/orvane: keep those private to the test.
e2e.private_mounts(["/var/log"])
ts.private_session_bus()

suite = e2e.Suite()


@suite.test
def registers_follows_check_now_and_stops_on_sigterm():
    with ts.tray_mode() as run:
        p, tray = run.p, run.tray
        service = tray.ask("registered")
        assert re.fullmatch(r"registered org\.kde\.StatusNotifierItem-%d-\d+" % p.proc.pid, service), service
        labels = ts.eventually(tray.entries, lambda e: len(e) == 7)
        assert labels[0].startswith("Quality: ") and labels[1:] == [
            "Show Details", "Check Now", "Start on Login", "Notifications", "About", "Quit"], labels
        ts.quality_line(p)

        # The first cycle may have been published before the tray was ready, so the
        # tray shows a report for sure only from the cycle asked for here on.
        mark = len(p.lines())
        tray.click_until("Check Now", lambda: any("[quality] " in l for l in p.lines()[mark:]))
        _, level = ts.quality_line(p, start=mark)
        labels = ts.eventually(tray.entries, lambda e: e[0] == "Quality: " + level and e[2] == "Check Now")
        assert labels[0] == "Quality: " + level and labels[2] == "Check Now", (level, labels)
        tip = tray.tooltip()
        assert tip.startswith("Internet: " + level + "\nLatency: "), tip
        assert ts.get_json(run.port, "/api/quality")["Connected"] is True

        assert p.stop(signal.SIGTERM) == 0
        msgs = p.messages()
        assert msgs.index("Received shutdown signal") < msgs.index("Orvane stopped"), msgs
        assert not any(m.startswith("[tray]") for m in msgs), msgs
        # Loopback peers score at least Fair, so the run raised no alert.
        assert not os.path.exists(os.path.join(run.home, "notify-send.log"))


@suite.test
def quit_from_the_menu_ends_the_program_while_an_event_stream_is_open():
    with ts.tray_mode() as run:
        p, tray = run.p, run.tray
        tray.ask("registered")
        p.wait_line(r"\[api\] Listening on ")
        stream = e2e.connect(run.port)
        stream.settimeout(20)
        try:
            stream.sendall(b"GET /api/stream HTTP/1.1\r\nHost: x\r\n\r\n")
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = stream.recv(4096)
                assert chunk, head
                head += chunk
            assert head.startswith(b"HTTP/1.1 200"), head

            tray.click_until("Quit", lambda: p.proc.poll() is not None, bound=15)
            assert p.wait() == 0
            # Not the graceful stop of a signal, which waits for the stream's client.
            msgs = p.messages()
            assert "Orvane stopped" in msgs and "Received shutdown signal" not in msgs, msgs
            # The stream ends with the process.
            while stream.recv(4096):
                pass
        finally:
            stream.close()


@suite.test
def without_a_tray_the_program_logs_once_and_keeps_serving():
    cases = [
        ("a session bus without a watcher", {}, "[tray] no status-notifier watcher took the tray item"),
        ("no session bus at all", {"DBUS_SESSION_BUS_ADDRESS": None}, "[tray] no session bus"),
    ]
    for name, env, expected in cases:
        with ts.tray_mode(peer=False, **env) as run:
            p = run.p
            p.wait_line(r"\[tray\] ")
            ts.quality_line(p)
            report = ts.eventually(lambda: ts.get_json(run.port, "/api/quality"), lambda r: r["Connected"])
            assert report["Connected"] is True, (name, report)
            assert p.stop(signal.SIGTERM) == 0, name
            msgs = p.messages()
            tray_lines = [m for m in msgs if m.startswith("[tray]")]
            assert len(tray_lines) == 1 and tray_lines[0].startswith(expected), (name, tray_lines)
            assert msgs.index("Received shutdown signal") < msgs.index("Orvane stopped"), (name, msgs)


@suite.test
def losing_the_session_bus_ends_the_program_as_the_session_does():
    """The bus goes when the desktop session ends: the program ends with it, in one
    line and the normal stop, instead of running on with no icon."""
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                              stdout=subprocess.PIPE, text=True)
    try:
        address = daemon.stdout.readline().strip()
        assert address, "dbus-daemon gave no address"
        tray = ts.TrayPeer(env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address))
        try:
            with ts.tray_mode(peer=False, DBUS_SESSION_BUS_ADDRESS=address) as run:
                p = run.p
                tray.ask("registered")
                ts.quality_line(p)
                daemon.terminate()
                daemon.wait(10)
                assert p.wait(20) == 0, p.dump()
                msgs = p.messages()
                tray_lines = [m for m in msgs if m.startswith("[tray]")]
                assert len(tray_lines) == 1 and tray_lines[0].startswith("[tray] lost the session bus"), msgs
                assert msgs[-1] == "Orvane stopped", msgs
        finally:
            tray.close()
    finally:
        if daemon.poll() is None:
            daemon.kill()
        daemon.wait()


if __name__ == "__main__":
    suite.run(sys.argv[1:])  # names of tests to run; all when none are given
