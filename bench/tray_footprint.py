"""What the tray costs: the program in tray mode (registered with a tray on a private
session bus, redrawing its ring and tooltip for every report) beside the same program
headless, in one run against the same loopback peers. Prints CPU time per cycle
(the run time of every thread, in nanoseconds, from /proc/PID/task/*/schedstat) and memory (VmRSS, and Pss and Private_Dirty from
/proc/PID/smaps_rollup), with the tray's figures over the headless ones.

Run through bench/tray_footprint.sh, which gives it a private network namespace and a
private /var/log. Cycles are driven with POST /api/check, one at a time, alternating
between the two programs (in turn first and second in a round) so that both see the same
conditions.

    ORVANE_BIN=build/orvane ORVANE_TRAY_PEER=build/tests/tray_peer python3 bench/tray_footprint.py [CYCLES] [changing]

With "changing", the HTTP peer's delay steps through 0, 120, 240 and 360 ms from one
round to the next, so that every report has another score: the tray then redraws its
ring and announces the icon, the tooltip and the score line each cycle (the worst case),
where steady peers leave the ring as it was.
"""

import contextlib
import json
import os
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))

import tray_session as ts  # noqa: E402
from tray_session import e2e  # noqa: E402
from fixtures import DnsResponder, HttpFixture  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """The process's CPU time so far: utime + stime, in clock ticks (10 ms), which over a
    run of half a second is a 2% step."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def thread_cpu_seconds(pid):
    """The CPU time of each of the process's threads, by thread id, to the nanosecond.
    A thread that ended is missing from it, so it is summed only across a stretch in
    which the threads stayed the same."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        with contextlib.suppress(FileNotFoundError):
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                out[tid] = int(f.read().split()[0]) / 1e9
    return out


def cpu_used(pid, before, after):
    """CPU seconds between two readings ((threads, total) from read_cpu), and where
    they came from."""
    if before[0].keys() == after[0].keys():
        return sum(after[0].values()) - sum(before[0].values()), "schedstat"
    return after[1] - before[1], "stat"


def read_cpu(pid):
    return thread_cpu_seconds(pid), cpu_seconds(pid)


def memory_kb(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                out["rss"] = int(line.split()[1])
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("Pss", "Private_Dirty"):
                out[key] = int(line.split()[1])
    return out


def check(port):
    req = urllib.request.Request("http://127.0.0.1:%d/api/check" % port, method="POST")
    with urllib.request.urlopen(req, timeout=60) as r:
        assert r.status == 200, r.status


def report_score(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/api/quality" % port, timeout=60) as r:
        return round(json.loads(r.read())["Score"], 1)


def main():
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    changing = len(sys.argv) > 2 and sys.argv[2] == "changing"
    delays = [0, 120, 240, 360] if changing else [0]
    e2e.require_netns()
    ts.private_session_bus()
    with contextlib.ExitStack() as stack:
        dns = stack.enter_context(DnsResponder())
        web = stack.enter_context(HttpFixture(status=204))
        run = stack.enter_context(ts.tray_mode(peer=True, interval="1h", peers=(dns, web)))
        run.tray.ask("registered")
        home = stack.enter_context(tempfile.TemporaryDirectory())
        port = ts.free_port()
        headless = stack.enter_context(e2e.Orvane(
            ["-no-gui", "-addr", "127.0.0.1:%d" % port, "-interval", "1h",
             *e2e.loopback_targets(dns_port=dns.port, http_port=web.port)],
            env=e2e.clean_env(home=home)))
        for p in (run.p, headless):
            p.wait_line(r"\[quality\] ", timeout=30)

        progs = {"headless": (headless.proc.pid, port), "tray": (run.p.proc.pid, run.port)}
        # Warm up: the first cycles allocate what later ones reuse. The scores the tray
        # was given in these rounds show whether it had to redraw.
        scores = []
        for i in range(20):
            web.set(delay_ms=delays[i % len(delays)])
            for _, (_, prog_port) in progs.items():
                check(prog_port)
            scores.append(report_score(run.port))
        start = {name: read_cpu(pid) for name, (pid, _) in progs.items()}
        t0 = time.monotonic()
        # The order alternates from one round to the next, so that neither program
        # always runs just after the other.
        ports = [prog_port for (_, prog_port) in progs.values()]
        for i in range(cycles):
            web.set(delay_ms=delays[i % len(delays)])
            for prog_port in ports if i % 2 == 0 else reversed(ports):
                check(prog_port)
        wall = time.monotonic() - t0
        used = {name: cpu_used(pid, start[name], read_cpu(pid)) for name, (pid, _) in progs.items()}
        cpu = {name: seconds / cycles * 1000 for name, (seconds, _) in used.items()}
        mem = {name: memory_kb(pid) for name, (pid, _) in progs.items()}

    print("tray mode beside headless, %d cycles each after 20 to warm up (%.0f s), %s peers" % (
        cycles, wall, "changing" if changing else "steady"))
    print("tray's scores in the warm-up rounds: %s" % scores[-8:])
    print("%-9s %14s %10s %9s %17s  %s" % ("mode", "CPU ms/cycle", "RSS kB", "Pss kB", "Private_Dirty kB", "CPU from"))
    for name in ("headless", "tray"):
        m = mem[name]
        print("%-9s %14.3f %10d %9d %17d  %s" % (name, cpu[name], m["rss"], m["Pss"], m["Private_Dirty"],
                                               used[name][1]))
    h, t = mem["headless"], mem["tray"]
    print("tray/headless: CPU per cycle %.3f, RSS %.2f (+%d kB), Pss %.2f (+%d kB), Private_Dirty %.2f (+%d kB)" % (
        cpu["tray"] / cpu["headless"] if cpu["headless"] else float("nan"),
        t["rss"] / h["rss"], t["rss"] - h["rss"], t["Pss"] / h["Pss"], t["Pss"] - h["Pss"],
        t["Private_Dirty"] / h["Private_Dirty"], t["Private_Dirty"] - h["Private_Dirty"]))


if __name__ == "__main__":
    main()
