#!/usr/bin/env python3
"""What one client may cost the HTTP interface, for two builds side by side: the
current build and a reference (an earlier commit), each run as a headless program on
loopback with closed or fixture peers, the same steps in the same run.

  streams   resident memory with a command log of two 64 KiB records and 1,500 event
            streams whose clients never read, and once they have gone
  commands  /api/quality latency while other clients fetch /api/commands without pause
  puts      check cycles started while settings PUTs switch the interval between 5 and
            6 s for 10 s, beside cycles started by POST /api/check for 10 s
  history   peak memory of a start that loads a 16 MiB history, of each shape

Run by bench/control_bounds.sh, which puts it in a private network namespace."""

import http.client
import json
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from fixtures import HttpFixture  # noqa: E402

HOST = "127.0.0.1"


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Program:
    """One build, run headless in a home of its own, its output collected."""

    def __init__(self, binary, port, home, probe_url, on_poor="", on_recover="", weights="ttfb = 1"):
        self.port = port
        os.makedirs(os.path.join(home, ".config", "orvane"), exist_ok=True)
        with open(os.path.join(home, ".config", "orvane", "config.toml"), "w") as f:
            f.write("interval_seconds = 3600\n[weights]\nlatency = 0\njitter = 0\npacket_loss = 0\n"
                    "dns = 0\n%s\n" % weights)
        env = dict(os.environ, HOME=home)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        args = [binary, "-no-gui", "-addr", "%s:%d" % (HOST, port), "-ping-target", HOST,
                "-dns-server", "%s:9" % HOST, "-dns-domain", "example.test", "-probe-url", probe_url]
        if on_poor:
            args += ["-on-poor", on_poor]
        if on_recover:
            args += ["-on-recover", on_recover]
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, errors="replace", start_new_session=True)
        self.lines = []
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_line(r"\[api\] Listening on ")
        self.wait_ready()

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def count(self, pattern):
        with self._lock:
            return sum(1 for line in self.lines if re.search(pattern, line))

    def wait_line(self, pattern, n=1, bound=30):
        until = time.time() + bound
        while self.count(pattern) < n:
            if time.time() > until or self.proc.poll() is not None:
                raise RuntimeError("no line %r" % pattern)
            time.sleep(0.02)

    def wait_ready(self, bound=10):
        until = time.time() + bound
        while time.time() < until:
            try:
                self.get("/api/quality")
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("not serving")

    def request(self, method, path, body=None):
        c = http.client.HTTPConnection(HOST, self.port, timeout=60)
        c.request(method, path, body=body, headers={"Host": "%s:%d" % (HOST, self.port)})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    def get(self, path):
        return self.request("GET", path)

    def rss(self):
        return status_kib(self.proc.pid, "VmRSS")

    def hwm(self):
        return status_kib(self.proc.pid, "VmHWM")

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()


def both(fn, builds, *args):
    """fn(name, binary, port, *args) for each build at the same time; their results."""
    results = {}
    threads = []
    for i, (name, binary) in enumerate(builds):
        def run(name=name, binary=binary, port=19900 + 10 * i):
            results[name] = fn(name, binary, port, *args)
        t = threading.Thread(target=run)
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    return results


# ---------------------------------------------------------------- streams

RECORD = "head -c 70000 /dev/zero | tr '\\\\0' x"


def command_log(binary, port, home):
    """A program whose log holds two records of 64 KiB: on-poor, then on-recover."""
    web = HttpFixture(delay_ms=10_000)  # past the 3 s timeout: the first cycle is Offline
    p = Program(binary, port, home, web.url, on_poor=RECORD, on_recover=RECORD)
    p.wait_line(r"\[cmd\].*on-poor", bound=60)
    web.set(delay_ms=0)
    p.request("POST", "/api/check")
    until = time.time() + 30
    while time.time() < until:
        if len(json.loads(p.get("/api/commands")[1])) >= 2:
            break
        time.sleep(0.1)
    return p, web


def streams(name, binary, port, n):
    with tempfile.TemporaryDirectory() as home:
        p, web = command_log(binary, port, home)
        try:
            records = len(json.loads(p.get("/api/commands")[1]))
            before = p.rss()
            socks = []
            for _ in range(n):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
                s.connect((HOST, port))
                s.sendall(b"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                socks.append(s)
            time.sleep(3)
            held = p.rss()
            for s in socks:
                s.close()
            time.sleep(3)
            after = p.rss()
            return {"records": records, "before": before, "held": held, "after": after, "peak": p.hwm()}
        finally:
            p.stop()
            web.close()


# ---------------------------------------------------------------- commands

def hammered(name, binary, port, clients, seconds):
    with tempfile.TemporaryDirectory() as home:
        p, web = command_log(binary, port, home)
        try:
            stop = time.time() + seconds
            fetched = [0]

            def hammer():
                c = http.client.HTTPConnection(HOST, port, timeout=60)
                while time.time() < stop:
                    c.request("GET", "/api/commands", headers={"Host": HOST})
                    c.getresponse().read()
                    fetched[0] += 1
                c.close()

            threads = [threading.Thread(target=hammer) for _ in range(clients)]
            for t in threads:
                t.start()
            waits = []
            while time.time() < stop:
                t0 = time.perf_counter()
                p.get("/api/quality")
                waits.append(time.perf_counter() - t0)
                time.sleep(0.05)
            for t in threads:
                t.join()
            waits.sort()
            return {"commands": fetched[0], "quality_median_ms": 1000 * waits[len(waits) // 2],
                    "quality_max_ms": 1000 * waits[-1]}
        finally:
            p.stop()
            web.close()


# ---------------------------------------------------------------- puts

def storm(name, binary, port, kind, seconds):
    with tempfile.TemporaryDirectory() as home:
        web = HttpFixture()
        p = Program(binary, port, home, web.url)
        try:
            p.wait_line(r"\[scheduler\] check complete")
            start = p.count(r"\[scheduler\] check complete")
            stop = time.time() + seconds
            i = 0
            while time.time() < stop:
                if kind == "put":
                    p.request("PUT", "/api/config", json.dumps({"IntervalSeconds": 5 + i % 2, "Checks": {
                        "Ping": True, "DNS": True, "HTTP": True}, "Weights": {"TTFB": 1}}))
                else:
                    p.request("POST", "/api/check")
                i += 1
            time.sleep(2)
            return {"requests": i, "cycles": p.count(r"\[scheduler\] check complete") - start,
                    "threads": status_kib(p.proc.pid, "Threads")}
        finally:
            p.stop()
            web.close()


# ---------------------------------------------------------------- history

SHAPES = {
    "empty objects": lambda size: "[" + ",".join(["{}"] * ((size - 2) // 3)) + "]",
    "one long score": lambda size: '[{"ts":"2025-03-01T10:15:30Z","score":0.' + "1" * (size - 64) + ',"level":"Good"}]',
}


def history(name, binary, port, shape, size):
    with tempfile.TemporaryDirectory() as home:
        web = HttpFixture()
        data = os.path.join(home, ".local", "share", "orvane")
        os.makedirs(data)
        if shape:
            with open(os.path.join(data, "score_history.json"), "w") as f:
                f.write(SHAPES[shape](size))
        p = Program(binary, port, home, web.url)
        try:
            return {"peak": p.hwm()}
        finally:
            p.stop()
            web.close()


def main():
    current, reference = sys.argv[1], sys.argv[2]
    only = sys.argv[3:] or ["streams", "commands", "puts", "history"]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    builds = [("current", current), ("reference", reference)]
    print("%-34s %14s %14s" % ("", "current", "reference"))

    def row(label, results, key, fmt="%14d"):
        print(("%-34s " + fmt + " " + fmt) % (label, results["current"][key], results["reference"][key]))

    if "streams" in only:
        r = both(streams, builds, 1500)
        row("command records", r, "records")
        row("RSS before streams, KiB", r, "before")
        row("RSS, 1,500 stalled streams, KiB", r, "held")
        row("RSS once they closed, KiB", r, "after")
        row("peak RSS, KiB", r, "peak")
    if "commands" in only:
        r = both(hammered, builds, 8, 10)
        row("/api/commands fetched in 10 s", r, "commands")
        row("/api/quality median, ms", r, "quality_median_ms", "%14.1f")
        row("/api/quality slowest, ms", r, "quality_max_ms", "%14.1f")
    if "puts" in only:
        for kind in ("put", "check"):
            r = both(storm, builds, kind, 10)
            label = "PUT storm" if kind == "put" else "POST /api/check storm"
            row(label + ": requests", r, "requests")
            row(label + ": cycles", r, "cycles")
            row(label + ": threads after", r, "threads")
    if "history" in only:
        base = both(history, builds, "", 0)
        row("peak RSS, no history file, KiB", base, "peak")
        size = 16 << 20
        for shape in SHAPES:
            # One at a time: the file is large, and so may the load be.
            r = {name: history(name, binary, 19950, shape, size) for name, binary in builds}
            row("peak RSS, 16 MiB of %s, KiB" % shape, r, "peak")
            for name in r:
                r[name]["growth"] = (r[name]["peak"] - base[name]["peak"]) * 1024 / size
            row("  its growth / the file's size", r, "growth", "%14.2f")


if __name__ == "__main__":
    main()
