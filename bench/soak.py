#!/usr/bin/env python3
"""The soak run of bench/soak.sh: python3 soak.py SECONDS STREAMS, inside netns-run,
with the program under test in $ORVANE_BIN. Only the standard library and wrk."""

import http.client
import json
import math
import os
import re
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tomllib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "e2e"), os.path.join(HERE, "..", "tests", "support")]
import orvane_e2e as e2e  # noqa: E402
from fixtures import DnsResponder, HttpFixture  # noqa: E402

PEER_PERIOD = 40      # seconds between a peer failure and its recovery, and back
PUT_PERIOD = 0.25     # seconds between settings PUTs
STORM_PERIOD = 20     # seconds between bursts of immediate checks
STORM_SIZE = 16       # simultaneous POST /api/check per burst
WRK_CONNECTIONS = 32  # per route

# Log lines that mean the program itself went wrong (the peers' failures are expected
# and show up as check errors, which are not counted here).
SEVERE = re.compile(r"Error serving|Server error|runtime error|Sanitizer|terminate called|bad_alloc|"
                    r"too many open files|save failed|cannot start|panic", re.IGNORECASE)

STATUS_LUA = """
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) statuses = {} end
function response(status, headers, body) statuses[status] = (statuses[status] or 0) + 1 end
function done(summary, latency, requests)
  local all = {}
  for _, t in ipairs(threads) do
    for k, v in pairs(t:get("statuses")) do all[k] = (all[k] or 0) + v end
  end
  for k, v in pairs(all) do io.write(string.format("status %d %d\\n", k, v)) end
end
"""


class Errors:
    def __init__(self):
        self._lock = threading.Lock()
        self.items = {}

    def add(self, what):
        with self._lock:
            self.items[what] = self.items.get(what, 0) + 1

    def total(self):
        with self._lock:
            return sum(self.items.values())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sample(pid):
    """(resident kB, open descriptors, threads) of process `pid`."""
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, len(os.listdir("/proc/%d/fd" % pid)), threads


def request(port, method, path, body=None, timeout=40):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers={"Content-Type": "application/json"} if body else {})
        res = conn.getresponse()
        return res.status, res.read()
    finally:
        conn.close()


class Streams:
    """`n` open event streams, read continuously on one thread; counts the quality
    events each gets and the streams the server ended."""

    def __init__(self, port, n, errors):
        self.errors = errors
        self.sel = selectors.DefaultSelector()
        self.events = {}
        self.closed = 0
        self.stop = threading.Event()
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(b"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ)
            self.events[s.fileno()] = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            for key, _ in self.sel.select(0.5):
                s = key.fileobj
                try:
                    data = s.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.closed += 1
                    self.errors.add("event stream ended by the server")
                    self.sel.unregister(s)
                    s.close()
                    continue
                self.events[s.fileno()] += data.count(b"event: quality")

    def close(self):
        self.stop.set()
        self.thread.join(5)
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()


def wrk(port, path, seconds, tmp, out):
    script = os.path.join(tmp, "status.lua")
    with open(script, "w") as f:
        f.write(STATUS_LUA)
    proc = subprocess.run(["wrk", "-t1", "-c%d" % WRK_CONNECTIONS, "-d%ds" % seconds, "--timeout", "10s", "-s", script,
                           "http://127.0.0.1:%d%s" % (port, path)], capture_output=True, text=True)
    out[path] = proc.stdout + proc.stderr


def parse_wrk(text):
    statuses = {int(a): int(b) for a, b in re.findall(r"^status (\d+) (\d+)$", text, re.M)}
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    socket_errors = sum(map(int, m.groups())) if m else 0
    rate = re.search(r"Requests/sec:\s+([\d.]+)", text)
    return statuses, socket_errors, float(rate.group(1)) if rate else 0.0


def main():
    seconds, n_streams = int(sys.argv[1]), int(sys.argv[2])
    e2e.private_mounts(["/var/log", "/tmp"])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    tmp = tempfile.mkdtemp()
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    errors = Errors()

    dns, web = DnsResponder(), HttpFixture(status=204)
    port = free_port()
    args = ["-no-gui", "-addr", "127.0.0.1:%d" % port, "-interval", "5s",
            *e2e.loopback_targets(dns.port, web.port), "-on-poor", "echo poor", "-on-recover", "echo recovered"]
    with e2e.Orvane(args, env=e2e.clean_env(home=home)) as prog:
        prog.wait_line(r"Listening on http://")
        pid = prog.proc.pid
        idle = sample(pid)

        streams = Streams(port, n_streams, errors)
        stop = threading.Event()
        good_bodies = [json.dumps({"IntervalSeconds": 5, "Checks": {"Ping": True, "DNS": True, "HTTP": True},
                                   "Weights": {"Latency": 30 + i, "Jitter": 15, "PacketLoss": 30, "DNS": 10, "TTFB": 15}})
                       for i in range(3)]
        last_saved = {}
        puts = {"ok": 0, "busy": 0, "refused": 0}

        def put_loop():
            i = 0
            while not stop.wait(PUT_PERIOD):
                i += 1
                bad = i % 10 == 0
                body = "{" if bad else good_bodies[i % len(good_bodies)]
                try:
                    status, _ = request(port, "PUT", "/api/config", body)
                except OSError as e:
                    errors.add("PUT failed: %s" % type(e).__name__)
                    continue
                if status == 503:
                    puts["busy"] += 1
                elif bad and status == 400:
                    puts["refused"] += 1
                elif not bad and status == 200:
                    puts["ok"] += 1
                    last_saved["body"] = body
                else:
                    errors.add("PUT answered %d" % status)

        storms = {"ok": 0, "busy": 0}

        def one_check():
            try:
                status, _ = request(port, "POST", "/api/check")
            except OSError as e:
                errors.add("check failed: %s" % type(e).__name__)
                return
            if status in (200, 503):
                storms["ok" if status == 200 else "busy"] += 1
            else:
                errors.add("check answered %d" % status)

        def storm_loop():
            while not stop.wait(STORM_PERIOD):
                burst = [threading.Thread(target=one_check) for _ in range(STORM_SIZE)]
                for t in burst:
                    t.start()
                for t in burst:
                    t.join()

        flips = [0]

        def peer_loop():
            down = False
            while not stop.wait(PEER_PERIOD):
                down = not down
                flips[0] += 1
                dns.set(mode="silent" if down else "answer")
                web.set(status=503 if down else 204)
                subprocess.run(["sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=%d" % down], check=False)

        samples = []

        def sample_loop():
            while not stop.wait(5):
                try:
                    samples.append(sample(pid))
                except OSError:
                    errors.add("program gone")
                    return

        wrk_out = {}
        workers = [threading.Thread(target=f) for f in (put_loop, storm_loop, peer_loop, sample_loop)]
        workers += [threading.Thread(target=wrk, args=(port, p, seconds, tmp, wrk_out))
                    for p in ("/api/quality", "/api/history?hours=1")]
        t0 = time.monotonic()
        for t in workers:
            t.start()
        time.sleep(min(30, seconds / 4))
        start = sample(pid)
        while time.monotonic() - t0 < seconds:
            time.sleep(1)
        end = sample(pid)
        stop.set()
        for t in workers:
            t.join()
        subprocess.run(["sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=0"], check=False)
        counts = sorted(streams.events.values())
        streams.close()
        time.sleep(5)
        settled = sample(pid)
        rc = prog.stop(timeout=30)
        lines = prog.lines("stdout") + prog.lines("stderr")

    severe = [l for l in lines if SEVERE.search(l)]
    if rc != 0:
        errors.add("exit status %d after SIGTERM" % rc)
    for l in severe:
        errors.add("log: " + e2e.TIMESTAMP_RE.sub("", l, count=1)[:120])

    # The files, read back as the next start would read them.
    hist_path = os.path.join(home, ".local", "share", "orvane", "score_history.json")
    cfg_path = os.path.join(home, ".config", "orvane", "config.toml")
    history_entries = -1
    try:
        with open(hist_path) as f:
            entries = json.load(f)
        ok = isinstance(entries, list) and all(
            isinstance(e, dict) and isinstance(e.get("ts"), str) and isinstance(e.get("level"), str) and
            isinstance(e.get("score"), (int, float)) and math.isfinite(e["score"]) for e in entries)
        history_entries = len(entries) if ok else -1
    except (OSError, ValueError) as e:
        errors.add("history file: %s" % e)
    if history_entries < 0:
        errors.add("history file not a list of entries")
    if os.path.exists(hist_path + ".bad"):
        errors.add("history file set aside as .bad")
    settings_match = False
    try:
        with open(cfg_path, "rb") as f:
            cfg = tomllib.load(f)
        want = json.loads(last_saved.get("body", "{}"))
        settings_match = bool(want) and cfg["interval_seconds"] == want["IntervalSeconds"] and \
            cfg["weights"]["latency"] == want["Weights"]["Latency"] and all(cfg["checks"].values())
    except (OSError, ValueError, KeyError, tomllib.TOMLDecodeError) as e:
        errors.add("settings file: %s" % e)
    if not settings_match:
        errors.add("settings file differs from the last saved PUT")

    print("soak: %d s at the 5 s interval, %d event streams, peers failed and recovered %d times"
          % (seconds, n_streams, flips[0]))
    for path, text in sorted(wrk_out.items()):
        statuses, sock_err, rate = parse_wrk(text)
        bad = {k: v for k, v in statuses.items() if k not in (200, 503)}
        print("wrk %-22s %9.0f req/s  statuses %s  socket errors %d" % (path, rate, dict(sorted(statuses.items())), sock_err))
        if bad or sock_err or not statuses:
            errors.add("wrk %s: statuses %s, socket errors %d" % (path, bad, sock_err))
    print("PUT /api/config: %(ok)d saved, %(refused)d refused as invalid (expected), %(busy)d busy" % puts)
    print("POST /api/check storms: %(ok)d answered, %(busy)d busy" % storms)
    print("event streams: %d ended by the server; quality events per stream min %d, max %d"
          % (streams.closed, counts[0] if counts else 0, counts[-1] if counts else 0))
    if counts and counts[0] < seconds // 5 // 2:
        errors.add("a stream got %d quality events in %d s" % (counts[0], seconds))
    print("resident memory kB: idle %d, start %d, end %d, max %d, after the load %d"
          % (idle[0], start[0], end[0], max(s[0] for s in samples) if samples else end[0], settled[0]))
    print("open descriptors:   idle %d, start %d, end %d, max %d, after the load %d"
          % (idle[1], start[1], end[1], max(s[1] for s in samples) if samples else end[1], settled[1]))
    print("threads:            idle %d, start %d, end %d, after the load %d" % (idle[2], start[2], end[2], settled[2]))
    print("history file: %s (%d entries); settings file: %s"
          % ("intact" if history_entries >= 0 else "BROKEN", history_entries,
             "intact, equal to the last saved PUT" if settings_match else "BROKEN"))
    print("exit status after SIGTERM: %d" % rc)
    print("errors: %d" % errors.total())
    for what, n in sorted(errors.items.items()):
        print("  %5d  %s" % (n, what))
    dns.close()
    web.close()
    return 1 if errors.total() else 0


if __name__ == "__main__":
    sys.exit(main())
