#!/usr/bin/env python3
"""The headless program as a user runs it: cycles scored against loopback peers, the
quality-change commands, the HTTP interface alongside, and a clean stop."""

import json
import os
import re
import signal
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import orvane_e2e as e2e  # noqa: E402
from orvane_e2e import free_port, set_echo_ignored  # noqa: E402
from fixtures import DnsResponder, HttpFixture  # noqa: E402

# Runs as root write their log files to /var/log/orvane: keep those private to the test.
e2e.private_mounts(["/var/log"])

suite = e2e.Suite()


def closed_port():
    return free_port()


def get_json(port, path, method="GET"):
    e2e.connect(port).close()
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method)
    with urllib.request.urlopen(req, timeout=40) as r:
        return json.loads(r.read().decode())


def start(home, dns_port, http_port, *extra, env=None):
    e2e.require_netns()
    port = free_port()
    args = ["-no-gui", "-addr", "127.0.0.1:%d" % port, "-interval", "5s",
            *e2e.loopback_targets(dns_port=dns_port, http_port=http_port), *extra]
    return e2e.Orvane(args, env=env or e2e.clean_env(home=home)), port


def scheduler_lines(p, n, timeout_each=20):
    """Waits for `n` cycles and returns their [scheduler] and [quality] messages."""
    out, start = [], 0
    for _ in range(n):
        i, sched = p.wait_line(r"\[scheduler\] check complete", timeout=timeout_each, start=start)
        j, qual = p.wait_line(r"\[quality\] ", timeout=timeout_each, start=i)
        out.append((sched.split(" ", 2)[2], qual.split(" ", 2)[2]))
        start = max(i, j) + 1
    return out


@suite.test
def healthy_network_scores_every_cycle_and_stops_cleanly():
    with tempfile.TemporaryDirectory() as home, DnsResponder(delay_ms=2) as dns, HttpFixture(status=204) as web:
        p, port = start(home, dns.port, web.port)
        with p:
            cycles = scheduler_lines(p, 3)
            for sched, qual in cycles:
                assert sched == "[scheduler] check complete: ping=true dns=true http=true", sched
                # Loopback peers score Excellent; a heavily loaded machine may slow them to Good.
                assert re.match(r"\[quality\] (Excellent|Good) \(", qual), qual
            pings = [m for m in p.messages() if m.startswith("[ping] 127.0.0.1: latency=")]
            assert len(pings) >= 3 and all("sent=4 recv=4" in m for m in pings), pings

            report = get_json(port, "/api/quality")
            assert report["Connected"] is True and report["Level"] in ("Excellent", "Good"), report
            assert report["DNSTime"] > 0 and report["TTFB"] > 0, report
            # Entries are added on the report's own task, just after its "[quality]" line.
            history = e2e.eventually(lambda: get_json(port, "/api/history?hours=1"), lambda h: len(h) >= 3, bound=10)
            assert list(history[0]) == ["ts", "score", "level"], history

            assert p.stop(signal.SIGTERM) == 0
            msgs = p.messages()
            assert msgs.index("Received shutdown signal") < msgs.index("Orvane stopped"), msgs
        with open(os.path.join(home, ".local/share/orvane/score_history.json")) as f:
            assert len(json.load(f)) >= 3


@suite.test
def dns_and_http_failing_lower_the_score_but_stay_connected():
    with tempfile.TemporaryDirectory() as home, DnsResponder(mode="silent") as dns:
        p, port = start(home, dns.port, closed_port())
        with p:
            for sched, qual in scheduler_lines(p, 2):
                assert sched == "[scheduler] check complete: ping=true dns=false http=false", sched
                # Ping alone scores at most 100 * 75% of the weight, less 20% for two failures.
                assert "dns=0s ttfb=0s" in qual and not qual.startswith("[quality] OFFLINE"), qual
            assert p.stop(signal.SIGINT) == 0


@suite.test
def everything_failing_is_offline_each_cycle_and_the_first_is_reported():
    with tempfile.TemporaryDirectory() as home:
        poor_marker = os.path.join(home, "poor")
        set_echo_ignored(True)
        try:
            p, port = start(home, closed_port(), closed_port(), "-on-poor", "touch %s" % poor_marker)
            with p:
                # A run that starts offline reports it as any drop: an event, a history
                # entry and the on-poor command; the next offline cycle adds nothing.
                stream = e2e.connect(port)
                stream.sendall(b"GET /api/stream HTTP/1.1\r\nHost: x\r\n\r\n")
                for sched, qual in scheduler_lines(p, 2, timeout_each=30):
                    assert sched == "[scheduler] check complete: ping=true dns=false http=false", sched
                    assert qual == "[quality] OFFLINE", qual
                # Each failed check says why, once per cycle.
                msgs = p.messages()
                for reason in ("[scheduler] ping failed: no reply to 4 echo requests",
                               "[scheduler] dns failed: lookup example.test. on 127.0.0.1:",
                               '[scheduler] http failed: Get "http://127.0.0.1:'):
                    assert sum(m.startswith(reason) for m in msgs) >= 2, (reason, p.dump())
                p.wait_line(r'\[cmd\] "on-poor" succeeded in ', timeout=10)
                assert os.path.exists(poor_marker)
                events = b""
                stream.settimeout(10)
                while b"event: quality" not in events:
                    chunk = stream.recv(4096)
                    assert chunk, events
                    events += chunk
                assert b'"Connected":false' in events, events
                stream.close()
                report = get_json(port, "/api/quality")
                assert report["Connected"] is False and report["Level"] == "Offline", report
                history = get_json(port, "/api/history")
                assert [e["level"] for e in history] == ["Offline"], history
                assert p.stop() == 0
        finally:
            set_echo_ignored(False)


@suite.test
def hooks_run_on_a_drop_and_on_the_recovery():
    with tempfile.TemporaryDirectory() as home, DnsResponder() as dns, HttpFixture(status=204) as web:
        poor_marker = os.path.join(home, "poor")
        recover_marker = os.path.join(home, "recovered")
        set_echo_ignored(True)
        try:
            # Without ping replies only DNS and TTFB score, less the penalty: 22.5, Poor.
            p, port = start(home, dns.port, web.port,
                            "-on-poor", "echo dropped; echo warn >&2; touch %s; exit 3" % poor_marker,
                            "-on-recover", "touch %s" % recover_marker)
            with p:
                p.wait_line(r'\[cmd\] running "on-poor": echo dropped', timeout=30)
                p.wait_line(r'\[cmd\] "on-poor" failed after \d+m?s: exit status 3', timeout=30)
                assert os.path.exists(poor_marker)
                set_echo_ignored(False)
                p.wait_line(r'\[cmd\] running "on-recover": touch ', timeout=30)
                p.wait_line(r'\[cmd\] "on-recover" succeeded in ', timeout=30)
                assert os.path.exists(recover_marker)

                # A record reaches the history just after its "[cmd]" outcome line.
                records = e2e.eventually(lambda: get_json(port, "/api/commands"), lambda r: len(r) >= 2, bound=10)
                assert [r["label"] for r in records] == ["on-poor", "on-recover"], records
                poor, recover = records
                assert poor["id"] == 1 and poor["success"] is False and poor["error"] == "exit status 3", poor
                assert "dropped\n" in poor["output"] and "warn\n" in poor["output"], poor
                assert recover["id"] == 2 and recover["success"] is True and "error" not in recover, recover
                # Poor, or Offline with a connected report when a busy machine slows the peers.
                levels = [e["level"] for e in get_json(port, "/api/history")]
                assert levels[0] in ("Poor", "Offline"), levels
                assert p.stop() == 0
        finally:
            set_echo_ignored(False)


@suite.test
def interval_option_sets_the_period_and_settings_can_change_it():
    with tempfile.TemporaryDirectory() as home, DnsResponder() as dns, HttpFixture(status=204) as web:
        port = free_port()
        args = ["-no-gui", "-addr", "127.0.0.1:%d" % port, "-interval", "7s",
                *e2e.loopback_targets(dns_port=dns.port, http_port=web.port)]
        with e2e.Orvane(args, env=e2e.clean_env(home=home)) as p:
            p.wait_line(r"\[quality\] ")
            assert get_json(port, "/api/config")["IntervalSeconds"] == 7
            # About 7 s from the end of one cycle to the next: not the 5 s shortest
            # period, and the wait gives up before the 30 s default would end.
            first = time.monotonic()
            i, _ = p.wait_line(r"\[quality\] ", start=len(p.lines()), timeout=25)
            assert time.monotonic() - first > 5
            # The option did not write the settings file.
            toml = os.path.join(home, ".config/orvane/config.toml")
            assert not os.path.exists(toml)

            # A saved interval takes over at once: the restart runs a cycle as soon as the
            # shortest period since the last one has passed (5 s).
            body = json.dumps({"IntervalSeconds": 60, "Checks": {"Ping": True, "DNS": True, "HTTP": True},
                               "Weights": {"Latency": 30, "Jitter": 15, "PacketLoss": 30, "DNS": 10, "TTFB": 15}})
            mark = len(p.lines())
            req = urllib.request.Request("http://127.0.0.1:%d/api/config" % port, data=body.encode(),
                                         method="PUT", headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(req, timeout=10) as r:
                assert json.loads(r.read())["IntervalSeconds"] == 60
            p.wait_line(r"\[quality\] ", start=mark, timeout=12)
            with open(toml) as f:
                assert "interval_seconds = 60\n" in f.read()
            assert p.stop() == 0


@suite.test
def without_a_home_the_run_uses_default_settings():
    with DnsResponder() as dns, HttpFixture(status=204) as web:
        p, port = start(None, dns.port, web.port, env=e2e.clean_env(HOME=""))
        with p:
            p.wait_line(r"\[config\] failed to create config manager, using defaults: ")
            sched, qual = scheduler_lines(p, 1)[0]
            assert sched == "[scheduler] check complete: ping=true dns=true http=true", sched
            assert get_json(port, "/api/history") == []
            assert p.stop() == 0


@suite.test
def second_signal_during_shutdown_changes_nothing():
    with tempfile.TemporaryDirectory() as home, DnsResponder() as dns, HttpFixture(status=204) as web:
        p, port = start(home, dns.port, web.port)
        with p:
            p.wait_line(r"\[api\] Listening on ")
            # An open event stream keeps the graceful stop waiting for its deadline.
            stream = e2e.connect(port)
            stream.sendall(b"GET /api/stream HTTP/1.1\r\nHost: x\r\n\r\n")
            stream.recv(4096)
            p.send(signal.SIGINT)
            p.wait_line(r"Received shutdown signal")
            p.send(signal.SIGINT)
            p.send(signal.SIGTERM)
            assert p.wait(timeout=15) == 0
            msgs = p.messages()
            assert msgs.count("Received shutdown signal") == 1 and msgs.count("Orvane stopped") == 1, msgs
            stream.close()


if __name__ == "__main__":
    suite.run(sys.argv[1:])  # names of tests to run; all when none are given
