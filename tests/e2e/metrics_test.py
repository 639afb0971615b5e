#!/usr/bin/env python3
"""/metrics as a monitoring system sees it: promtool accepts the exposition, and a real
Prometheus server, started here in the private namespace, scrapes the program every
second and answers queries on its score and on a failure counter that moves when a
peer goes away."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import orvane_e2e as e2e  # noqa: E402
from orvane_e2e import free_port  # noqa: E402
from fixtures import DnsResponder, HttpFixture  # noqa: E402

# Runs as root write their log files to /var/log/orvane: keep those private to the test.
e2e.private_mounts(["/var/log"])

suite = e2e.Suite()


def samples(text):
    """{"name{labels}": float} of every sample line."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


def start(home, dns_port, http_port):
    e2e.require_netns()
    port = free_port()
    args = ["-no-gui", "-addr", "127.0.0.1:%d" % port, "-interval", "5s",
            *e2e.loopback_targets(dns_port=dns_port, http_port=http_port)]
    return e2e.Orvane(args, env=e2e.clean_env(home=home)), port


@suite.test
def exposition_passes_promtool_and_follows_the_cycles():
    promtool = shutil.which("promtool")
    if not promtool:
        e2e.skip("promtool not installed (Debian package prometheus)")
    with tempfile.TemporaryDirectory() as home, DnsResponder(delay_ms=2) as dns, HttpFixture(status=204) as web:
        p, port = start(home, dns.port, web.port)
        with p:
            p.wait_line(r"\[quality\] ")
            # Each cycle is counted just after its report: wait for the counter.
            status, headers, body = e2e.eventually(
                lambda: e2e.api_request(port, "/metrics"), lambda r: samples(r[2])["orvane_check_cycles_total"] >= 1)
            assert status == 200
            assert headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8", headers
            assert "Access-Control-Allow-Origin" not in headers, headers

            check = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, text=True)
            assert check.returncode == 0 and not (check.stdout + check.stderr).strip(), check

            s = samples(body)
            cycles = s["orvane_check_cycles_total"]
            report = json.loads(e2e.api_request(port, "/api/quality")[2])
            assert s['orvane_quality_level{level="%s"}' % report["Level"]] == 1, (report, body)
            assert sum(v for k, v in s.items() if k.startswith("orvane_quality_level{")) == 1, body
            assert s["orvane_connected"] == 1 and s["orvane_latency_seconds"] > 0, body
            for check_name in ("ping", "dns", "http"):
                assert s['orvane_checks_total{check="%s"}' % check_name] == cycles, body
                assert s['orvane_check_failures_total{check="%s"}' % check_name] == 0, body
            # Four echoes a cycle, every one answered on loopback.
            assert s["orvane_ping_rtt_seconds_count"] == 4 * cycles, body
            assert s['orvane_ping_rtt_seconds_bucket{le="+Inf"}'] == 4 * cycles, body
            for name in ("process_resident_memory_bytes", "process_cpu_seconds_total", "process_open_fds",
                         "process_max_fds", "process_start_time_seconds"):
                assert s[name] > 0, (name, body)
            assert abs(s["process_start_time_seconds"] - time.time()) < 120, body

            # A scrape runs no check: the cycle counter moves only with the interval.
            before = samples(e2e.api_request(port, "/metrics")[2])["orvane_check_cycles_total"]
            for _ in range(20):
                e2e.api_request(port, "/metrics")
            assert samples(e2e.api_request(port, "/metrics")[2])["orvane_check_cycles_total"] <= before + 1
            assert p.stop() == 0


@suite.test
def total_outage_is_full_loss_with_failed_checks_and_no_durations():
    promtool = shutil.which("promtool")
    if not promtool:
        e2e.skip("promtool not installed (Debian package prometheus)")
    with tempfile.TemporaryDirectory() as home:
        e2e.set_echo_ignored(True)
        try:
            p, port = start(home, free_port(), free_port())
            with p:
                p.wait_line(r"\[quality\] OFFLINE", timeout=30)
                _, _, body = e2e.eventually(
                    lambda: e2e.api_request(port, "/metrics"), lambda r: samples(r[2])["orvane_check_cycles_total"] >= 1)
                check = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, text=True)
                assert check.returncode == 0 and not (check.stdout + check.stderr).strip(), check
                s = samples(body)
                assert s["orvane_connected"] == 0 and s["orvane_packet_loss_ratio"] == 1, body
                for check_name in ("ping", "dns", "http"):
                    assert s['orvane_check_success{check="%s"}' % check_name] == 0, body
                for name in ("orvane_latency_seconds", "orvane_jitter_seconds", "orvane_dns_seconds",
                             "orvane_ttfb_seconds"):
                    assert name not in s, (name, body)
                assert p.stop() == 0
        finally:
            e2e.set_echo_ignored(False)


def prom_query(prom_port, query):
    """The instant vector of `query` through Prometheus's HTTP API, as {labels: value}."""
    url = "http://127.0.0.1:%d/api/v1/query?%s" % (prom_port, urllib.parse.urlencode({"query": query}))
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            reply = json.load(r)
    except (urllib.error.URLError, ConnectionError):
        return {}
    assert reply["status"] == "success", reply
    return {json.dumps(v["metric"], sort_keys=True): float(v["value"][1]) for v in reply["data"]["result"]}


@suite.test
def prometheus_scrapes_score_and_a_failure_counter_that_moves():
    prometheus = shutil.which("prometheus")
    if not prometheus:
        e2e.skip("prometheus not installed (Debian package prometheus)")
    with tempfile.TemporaryDirectory() as home, HttpFixture(status=204) as web:
        dns = DnsResponder(delay_ms=2)
        p, port = start(home, dns.port, web.port)
        prom_port = free_port()
        with open(os.path.join(home, "prometheus.yml"), "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: orvane\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % port)
        prom = e2e.Orvane(["--config.file=" + os.path.join(home, "prometheus.yml"),
                           "--storage.tsdb.path=" + os.path.join(home, "tsdb"),
                           "--web.listen-address=127.0.0.1:%d" % prom_port],
                          binary_path=prometheus, env=e2e.clean_env(home=home))
        try:
            with p, prom:
                p.wait_line(r"\[quality\] ")
                up = e2e.eventually(lambda: prom_query(prom_port, 'up{job="orvane"}'),
                                    lambda r: list(r.values()) == [1.0], bound=30)
                assert list(up.values()) == [1.0], (up, prom.dump())
                score = e2e.eventually(lambda: prom_query(prom_port, "orvane_quality_score"),
                                       lambda r: r and list(r.values())[0] > 0, bound=15)
                report = json.loads(e2e.api_request(port, "/api/quality")[2])
                assert list(score.values())[0] > 0 and report["Score"] > 0, (score, report)

                failures = 'orvane_check_failures_total{check="dns"}'
                assert list(prom_query(prom_port, failures).values()) == [0.0]
                # The DNS server goes away; the next cycle (asked for at once) fails its
                # DNS check, and the next scrape carries the count.
                dns.close()
                e2e.api_request(port, "/api/check", method="POST")
                moved = e2e.eventually(lambda: prom_query(prom_port, failures),
                                       lambda r: r and list(r.values())[0] >= 1, bound=15)
                assert list(moved.values())[0] >= 1, (moved, prom.dump())
                assert list(prom_query(prom_port, 'orvane_check_failures_total{check="http"}').values()) == [0.0]
                assert p.stop() == 0
        finally:
            dns.close()


suite.run()
