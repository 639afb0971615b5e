#!/usr/bin/env python3
"""Outages end to end, on loopback: a cut of every check (the gateway given as
127.0.0.1 goes silent with the target) is one outage of every offline cycle, ended
by a log line, shown by the outage routes and counted in the uptime; stopped during
an outage, the program closes it at its last cycle when it starts again."""

import csv
import io
import json
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import orvane_e2e as e2e  # noqa: E402
from orvane_e2e import free_port  # noqa: E402
from fixtures import DnsResponder, HttpFixture  # noqa: E402

e2e.private_mounts(["/var/log"])

suite = e2e.Suite()


def start(home, dns, web):
    port = free_port()
    args = ["-no-gui", "-addr", "127.0.0.1:%d" % port, "-interval", "5s", "-gateway", "127.0.0.1",
            *e2e.loopback_targets(dns_port=dns.port, http_port=web.port)]
    return e2e.Orvane(args, env=e2e.clean_env(home=home)), port


def cut(dns, web, on):
    e2e.set_echo_ignored(on)
    dns.set(mode="silent" if on else "answer")
    web.set(status=503 if on else 204)


def outages_file(home):
    with open(os.path.join(home, ".local", "share", "orvane", "outages.json")) as f:
        return json.load(f)


@suite.test
def a_cut_is_one_outage_in_the_log_the_routes_and_the_uptime():
    e2e.require_netns()
    with tempfile.TemporaryDirectory() as home, DnsResponder() as dns, HttpFixture(status=204) as web:
        p, port = start(home, dns, web)
        with p:
            i, _ = p.wait_line(r"\[quality\] (Excellent|Good)")
            cut(dns, web, True)
            try:
                i, _ = p.wait_line(r"\[quality\] (Offline|OFFLINE)", start=i + 1)
                i, _ = p.wait_line(r"\[quality\] (Offline|OFFLINE)", start=i + 1)
            finally:
                cut(dns, web, False)
            end_index, line = p.wait_line(r"\[outage\] ", start=i + 1)
            m = re.search(r"\[outage\] (\d\d:\d\d:\d\d) to (\d\d:\d\d:\d\d) \((\S+)\), worst Offline, your network$", line)
            assert m, line

            status, headers, body = e2e.api_request(port, "/api/outages")
            assert status == 200 and headers["Content-Type"] == "application/json", (status, headers)
            outages = json.loads(body)
            assert len(outages) == 1, body
            o = outages[0]
            assert sorted(o) == ["cycles", "end", "lowest", "seconds", "start", "where", "worst"], o
            assert o["where"] == "local" and o["worst"] == "Offline" and o["lowest"] < 25, o
            assert o["end"] is not None and o["start"].endswith("Z") and o["end"].endswith("Z"), o
            # Every offline cycle counts, also those that are not published.
            offline = [l for l in p.lines()[:end_index] if re.search(r"\[quality\] (Offline|OFFLINE)", l)]
            assert o["cycles"] == len(offline) >= 2, (o, offline)
            fmt = "%Y-%m-%dT%H:%M:%SZ"
            span = time.mktime(time.strptime(o["end"], fmt)) - time.mktime(time.strptime(o["start"], fmt))
            assert o["seconds"] == span > 0, o

            status, headers, body = e2e.api_request(port, "/api/outages.csv?days=1")
            assert status == 200 and headers["Content-Type"] == "text/csv; charset=utf-8", headers
            assert headers["Content-Disposition"].startswith("attachment"), headers
            rows = list(csv.reader(io.StringIO(body)))
            assert rows[0] == ["start", "end", "seconds", "worst", "lowest", "where", "cycles"], rows
            assert rows[1] == [o["start"], o["end"], str(o["seconds"]), "Offline", json.dumps(o["lowest"]), "local",
                               str(o["cycles"])], rows

            status, _, body = e2e.api_request(port, "/api/outages?days=0")
            assert status == 400 and "error" in json.loads(body), (status, body)
        # The routes are read after the program stopped too: use the file for the uptime.
        assert outages_file(home) == outages


@suite.test
def uptime_counts_the_outage_and_a_restart_closes_an_open_one():
    e2e.require_netns()
    with tempfile.TemporaryDirectory() as home, DnsResponder() as dns, HttpFixture(status=204) as web:
        p, port = start(home, dns, web)
        with p:
            i, _ = p.wait_line(r"\[quality\] (Excellent|Good)")
            i, _ = p.wait_line(r"\[quality\] (Excellent|Good)", start=i + 1)
            cut(dns, web, True)
            try:
                i, _ = p.wait_line(r"\[quality\] (Offline|OFFLINE)", start=i + 1)
                i, _ = p.wait_line(r"\[quality\] (Offline|OFFLINE)", start=i + 1)
                up = json.loads(e2e.api_request(port, "/api/uptime")[2])
                assert sorted(up) == ["24h", "30d", "7d"], up
                day = up["24h"]
                assert day["outages"] == 1 and day["down"] >= 5 and day["monitored"] >= 10, up
                # The share of the time up, to four places: within half a ten-thousandth of it.
                up_share = (day["monitored"] - day["down"]) / day["monitored"]
                assert abs(day["available"] - up_share) <= 0.00005 + 1e-12, up
                assert abs(day["available"] * 10000 - round(day["available"] * 10000)) < 1e-6, up
                assert up["30d"] == day, up
                assert p.stop() == 0
            finally:
                cut(dns, web, False)
        open_outage = outages_file(home)[-1]
        assert open_outage["end"] is None, open_outage

        p, port = start(home, dns, web)
        with p:
            p.wait_line(r"\[quality\] (Excellent|Good)")
            closed = outages_file(home)
            assert len(closed) == 1, closed
            assert closed[0]["end"] is not None and closed[0]["seconds"] == open_outage["seconds"], closed
            assert json.loads(e2e.api_request(port, "/api/outages")[2]) == closed
            assert p.stop() == 0


if __name__ == "__main__":
    suite.run()
