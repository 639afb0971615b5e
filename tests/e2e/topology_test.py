#!/usr/bin/env python3
"""Where a break lies, on a real small network: this script's namespace is the machine,
joined by a veth pair to a router namespace that forwards, itself joined by another
pair to an upstream namespace whose kernel answers the target's echoes and where the
DNS and HTTP peers listen. The machine's default route goes through the router.

    machine m0 10.77.1.2 --- 10.77.1.1 r0 [router] r1 10.77.2.1 --- 10.77.2.2 u0 upstream

Each case cuts one piece and reads the diagnosis from /metrics and the outage from
the outage routes. The namespaces are made here for the run and go with it: nothing
leaves them."""

import calendar
import csv
import ctypes
import io
import json
import math
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import orvane_e2e as e2e  # noqa: E402
from orvane_e2e import free_port  # noqa: E402
from fixtures import DnsResponder, HttpFixture  # noqa: E402

# Runs as root write their log files to /var/log/orvane: keep those private to the test.
e2e.private_mounts(["/var/log"])

suite = e2e.Suite()

GATEWAY = "10.77.1.1"
UPSTREAM = "10.77.2.2"
DNS_PORT = 53
HTTP_PORT = 80
# The period of the cases that follow the program's own loop; the others ask for each
# cycle through /api/check and give a period long enough that the loop adds none.
INTERVAL = 5
# The longest a cycle takes here: the DNS and HTTP checks give up after 3 s.
CYCLE_MAX = 4

_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000


def sh(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def made_in(pid, make):
    """make() called on a thread that joined the network namespace of process `pid`:
    the sockets it opens belong there, and serve there from any thread."""
    out = {}

    def run():
        try:
            fd = os.open("/proc/%d/ns/net" % pid, os.O_RDONLY)
            try:
                if _libc.setns(fd, _CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, "setns: %s" % os.strerror(err))
            finally:
                os.close(fd)
            out["value"] = make()
        except BaseException as e:  # handed to the caller
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


class Namespace:
    """An empty network namespace held by a process of its own, which ends with it."""

    def __init__(self):
        self.proc = subprocess.Popen(["unshare", "-n", "--", "sh", "-c", "echo ready; exec sleep infinity"],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        # Entered before unshare ran, the commands below would change this namespace.
        if self.proc.stdout.readline() != b"ready\n":
            self.proc.wait(10)
            e2e.skip("cannot make a network namespace (unshare -n)")
        self.pid = self.proc.pid
        self.run("ip", "link", "set", "lo", "up")

    def run(self, *argv):
        sh("nsenter", "-t", str(self.pid), "-n", "--", *argv)

    def sysctl(self, setting):
        self.run("sysctl", "-qw", setting)

    def close(self):
        self.proc.kill()
        self.proc.wait(10)
        self.proc.stdout.close()


class Topology:
    """The machine, router and upstream above, with the peers listening upstream.
    The pieces to cut: the first link (at the router's end, as a pulled cable, or this
    machine's interface taken down, which takes its routes with it), the router's
    upstream link, each peer, the router's answers to echoes addressed to itself."""

    def __init__(self, router_answers_echoes=True):
        e2e.require_root()
        e2e.require_netns()
        self._closers = []
        try:
            self._build(router_answers_echoes)
        except BaseException:
            self.close()
            raise

    def _build(self, router_answers_echoes):
        self.router = Namespace()
        self._closers.append(self.router.close)
        self.upstream = Namespace()
        self._closers.append(self.upstream.close)
        # Deleting one end of a pair deletes both, at once rather than when the
        # namespace holding the other end is cleaned up.
        sh("ip", "link", "add", "m0", "type", "veth", "peer", "name", "r0", "netns", str(self.router.pid))
        self._closers.append(lambda: sh("ip", "link", "del", "m0"))
        self.router.run("ip", "link", "add", "r1", "type", "veth", "peer", "name", "u0", "netns",
                        str(self.upstream.pid))
        self._closers.append(lambda: self.router.run("ip", "link", "del", "r1"))

        self.router.sysctl("net.ipv4.ip_forward=1")
        if not router_answers_echoes:
            self.router.sysctl("net.ipv4.icmp_echo_ignore_all=1")
        for ns, dev, addr in ((self.router, "r0", GATEWAY + "/24"), (self.router, "r1", "10.77.2.1/24"),
                              (self.upstream, "u0", UPSTREAM + "/24")):
            ns.run("ip", "addr", "add", addr, "dev", dev)
            ns.run("ip", "link", "set", dev, "up")
        self.upstream.run("ip", "route", "add", "default", "via", "10.77.2.1")
        sh("ip", "addr", "add", "10.77.1.2/24", "dev", "m0")
        self.link_up(True)

        self.dns = made_in(self.upstream.pid, lambda: DnsResponder(port=DNS_PORT, host=UPSTREAM))
        self._closers.append(self.dns.close)
        self.web = made_in(self.upstream.pid, lambda: HttpFixture(port=HTTP_PORT, host=UPSTREAM))
        self._closers.append(self.web.close)

    def targets(self):
        return ["-ping-target", UPSTREAM, "-dns-server", "%s:%d" % (UPSTREAM, DNS_PORT),
                "-dns-domain", "example.test", "-probe-url", self.web.url]

    def link_up(self, on):
        """This machine's interface up with its default route through the router, or down."""
        sh("ip", "link", "set", "m0", "up" if on else "down")
        if on:
            sh("ip", "route", "replace", "default", "via", GATEWAY)

    def router_link(self, dev, on):
        self.router.run("ip", "link", "set", dev, "up" if on else "down")

    def wait_path(self, bound=15):
        """Waits until a connection to the HTTP peer goes through again: a link that
        comes back drops what is sent before its carrier and neighbours are known."""
        def through():
            try:
                socket.create_connection((UPSTREAM, HTTP_PORT), timeout=0.5).close()
                return True
            except OSError:
                return False

        assert e2e.eventually(through, bool, bound=bound), \
            "no path to %s:%d %ss after the cut was undone" % (UPSTREAM, HTTP_PORT, bound)

    def close(self):
        while self._closers:
            try:
                self._closers.pop()()
            except (OSError, subprocess.SubprocessError):
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------- the program

def get_json(port, path):
    status, _, body = e2e.api_request(port, path)
    assert status == 200, (path, status, body)
    return json.loads(body)


def check_now(port):
    """Runs one cycle and returns once it is counted everywhere."""
    status, _, body = e2e.api_request(port, "/api/check", method="POST")
    assert status == 200, (status, body)


def metrics(port):
    out = {}
    for line in e2e.api_request(port, "/metrics")[2].splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


def diagnosis(port):
    """The latest cycle's diagnosis as /metrics gives it; None before the first."""
    lit = [k for k, v in metrics(port).items() if k.startswith("orvane_diagnosis{") and v == 1]
    assert len(lit) <= 1, lit
    return re.search(r'where="(\w+)"', lit[0]).group(1) if lit else None


def first_diagnosis(p, port):
    """The diagnosis of the run's first cycle, once it is counted (just after its line)."""
    p.wait_line(r"\[quality\] ")
    return e2e.eventually(lambda: diagnosis(port), lambda d: d is not None)


def start(home, topo, interval):
    port = free_port()
    args = ["-no-gui", "-addr", "127.0.0.1:%d" % port, "-interval", "%ds" % interval, *topo.targets()]
    p = e2e.Orvane(args, env=e2e.clean_env(home=home))
    return p, port


def epoch(text):
    """Seconds since the epoch of an RFC 3339 UTC text such as 2026-01-31T14:05:09Z."""
    return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))


def outages_file(home):
    with open(os.path.join(home, ".local", "share", "orvane", "outages.json")) as f:
        return json.load(f)


BAD = r"\[quality\] (Poor|Offline|OFFLINE)"
GOOD = r"\[quality\] (Excellent|Good|Fair) "


# ---------------------------------------------------------------- cases

def undo(topo, step):
    """What undoes a cut: `step`, then the wait until the path carries again."""
    def restore():
        step()
        topo.wait_path()
    return restore


def first_link_at_router(topo):
    topo.router_link("r0", False)
    return undo(topo, lambda: topo.router_link("r0", True))


def first_link_here(topo):
    topo.link_up(False)
    return undo(topo, lambda: topo.link_up(True))


def router_upstream_link(topo):
    topo.router_link("r1", False)
    return undo(topo, lambda: topo.router_link("r1", True))


def dns_peer(topo):
    topo.dns.close()


def http_peer(topo):
    topo.web.close()


# (cut, the diagnosis during it, whether it is an outage: the level falls to Poor or
# Offline). The cuts that are outages return what undoes them.
CUTS = [
    (first_link_at_router, "local", True),
    (first_link_here, "local", True),
    (router_upstream_link, "upstream", True),
    (dns_peer, "dns", False),
    (http_peer, "http", False),
]


@suite.test
def each_cut_is_diagnosed_where_it_lies():
    for cut, where, outage in CUTS:
        with tempfile.TemporaryDirectory() as home, Topology() as topo:
            p, port = start(home, topo, 3600)
            with p:
                assert first_diagnosis(p, port) == "none", (cut.__name__, p.dump())
                restore = cut(topo)
                check_now(port)
                assert diagnosis(port) == where, (cut.__name__, metrics(port), p.dump())
                if outage:
                    restore()
                    check_now(port)
                    assert diagnosis(port) == "none", (cut.__name__, metrics(port), p.dump())
                    o = get_json(port, "/api/outages")
                    assert len(o) == 1 and o[0]["where"] == where and o[0]["cycles"] == 1, (cut.__name__, o)
                    assert o[0]["worst"] == "Offline" and o[0]["end"] is not None, (cut.__name__, o)
                else:
                    assert get_json(port, "/api/outages") == [], cut.__name__
                assert p.stop() == 0


@suite.test
def a_router_that_ignores_echoes_is_left_out_and_an_outage_past_it_is_unknown():
    with tempfile.TemporaryDirectory() as home, Topology(router_answers_echoes=False) as topo:
        p, port = start(home, topo, 3600)
        with p:
            assert first_diagnosis(p, port) == "none", p.dump()
            p.wait_line(r"\[gateway\] %s has not answered an echo while the target did: .*left out" % re.escape(GATEWAY))
            restore = router_upstream_link(topo)
            check_now(port)
            check_now(port)
            assert diagnosis(port) == "unknown", (metrics(port), p.dump())
            restore()
            check_now(port)
            o = get_json(port, "/api/outages")
            assert len(o) == 1 and o[0]["where"] == "unknown" and o[0]["cycles"] == 2, o
            left_out = [l for l in p.lines() if "[gateway]" in l]
            assert len(left_out) == 1, left_out
            assert p.stop() == 0


@suite.test
def a_cut_of_known_length_is_one_outage_of_that_length_in_the_routes_the_csv_and_the_uptime():
    with tempfile.TemporaryDirectory() as home, Topology() as topo:
        began = time.time()
        p, port = start(home, topo, INTERVAL)
        with p:
            i, _ = p.wait_line(GOOD)
            cut_at = time.time()
            restore = router_upstream_link(topo)
            try:
                i, _ = p.wait_line(BAD, start=i + 1)
                i, _ = p.wait_line(BAD, start=i + 1)
            finally:
                restore_at = time.time()
                restore()
                back_at = time.time()
            end_index, line = p.wait_line(r"\[outage\] ", start=i + 1, timeout=INTERVAL + CYCLE_MAX + 10)
            assert line.endswith(", worst Offline, your provider"), line
            queried = time.time()

            outages = get_json(port, "/api/outages")
            assert len(outages) == 1, outages
            o = outages[0]
            assert o["where"] == "upstream" and o["worst"] == "Offline", o
            # Every cycle of the cut counts, with the loop's own period between them.
            bad = [l for l in p.lines()[:end_index] if re.search(BAD, l)]
            assert o["cycles"] == len(bad) >= 2, (o, bad)
            # The outage begins with the first cycle that ends after the cut and ends
            # with the first that ends after the path is back: each at most a period
            # and a cycle late.
            start_s, end_s = epoch(o["start"]), epoch(o["end"])
            assert math.floor(cut_at) <= start_s <= cut_at + INTERVAL + CYCLE_MAX, (cut_at, o)
            assert math.floor(restore_at) <= end_s <= back_at + INTERVAL + CYCLE_MAX, (restore_at, back_at, o)
            assert o["seconds"] == end_s - start_s, o
            cut_length = back_at - cut_at
            assert abs(o["seconds"] - cut_length) <= INTERVAL + CYCLE_MAX + 1, (cut_length, o)

            m = metrics(port)
            assert m['orvane_outages_total{where="upstream"}'] == 1, m
            assert m["orvane_outage_seconds_total"] == o["seconds"], m
            assert m['orvane_diagnosis{where="none"}'] == 1, m

            status, headers, body = e2e.api_request(port, "/api/outages.csv?days=1")
            assert status == 200 and headers["Content-Disposition"].startswith("attachment"), headers
            rows = list(csv.reader(io.StringIO(body)))
            assert rows == [["start", "end", "seconds", "worst", "lowest", "where", "cycles"],
                            [o["start"], o["end"], str(o["seconds"]), "Offline", json.dumps(o["lowest"]),
                             "upstream", str(o["cycles"])]], rows

            up = get_json(port, "/api/uptime")
            day = up["24h"]
            assert up["7d"] == day and up["30d"] == day, up
            assert day["outages"] == 1 and day["down"] == o["seconds"], up
            # Monitored: from the first cycle, before the cut, to the latest, one
            # stretch with no long gap.
            assert end_s - math.floor(cut_at) <= day["monitored"] <= queried - began + 1, (up, o)
            # The share of the time up, to four places: within half a ten-thousandth of it.
            up_share = (day["monitored"] - day["down"]) / day["monitored"]
            assert abs(day["available"] - up_share) <= 0.00005 + 1e-12, up
            assert abs(day["available"] * 10000 - round(day["available"] * 10000)) < 1e-6, up
            assert p.stop() == 0


@suite.test
def a_restart_during_a_cut_closes_the_open_outage_at_its_last_cycle_and_starts_another():
    with tempfile.TemporaryDirectory() as home, Topology() as topo:
        p, port = start(home, topo, 3600)
        with p:
            p.wait_line(GOOD)
            restore = first_link_at_router(topo)
            check_now(port)
            check_now(port)
            assert diagnosis(port) == "local"
            assert p.stop() == 0
        stopped_at = time.time()
        (was_open,) = outages_file(home)
        assert was_open["end"] is None and was_open["cycles"] == 2 and was_open["where"] == "local", (was_open, p.dump())

        p, port = start(home, topo, 3600)
        with p:
            p.wait_line(BAD)
            outages = e2e.eventually(lambda: get_json(port, "/api/outages"), lambda o: len(o) == 2)
            new, old = outages
            last_cycle = epoch(was_open["start"]) + was_open["seconds"]
            assert old["end"] is not None and epoch(old["end"]) == last_cycle, (old, was_open)
            assert {k: v for k, v in old.items() if k != "end"} == {k: v for k, v in was_open.items() if k != "end"}
            assert new["end"] is None and epoch(new["start"]) >= math.floor(stopped_at), (new, stopped_at)
            assert new["where"] == "local" and new["cycles"] == 1, new

            restore()
            check_now(port)
            new, old2 = get_json(port, "/api/outages")
            assert old2 == old and new["end"] is not None, (new, old2, p.dump())
            rows = list(csv.reader(io.StringIO(e2e.api_request(port, "/api/outages.csv")[2])))
            assert [r[1] for r in rows[1:]] == [new["end"], old["end"]], rows
            assert get_json(port, "/api/uptime")["24h"]["outages"] == 2
            assert p.stop() == 0
        assert outages_file(home) == [old, new]


if __name__ == "__main__":
    suite.run()
