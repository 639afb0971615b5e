#!/usr/bin/env python3
"""The HTTP interface when it is pushed: request bodies nested without end, bursts of
blocking requests under a process limit, and saves held up by a disk that is slow to
sync. In each, the program must keep running and keep answering."""

import asyncio
import collections
import contextlib
import http.client
import json
import os
import re
import shutil
import socket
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

WEIGHTS = {"Latency": 30, "Jitter": 15, "PacketLoss": 30, "DNS": 10, "TTFB": 15}
CHECKS = {"Ping": True, "DNS": True, "HTTP": True}


def settings_body(weights=None, **extra):
    """A PUT /api/config body with every check on and `weights`, plus `extra` members
    given as raw JSON text (so that they can be nested beyond what json.dumps allows).
    No IntervalSeconds: a changed period would restart the scheduler and add a cycle."""
    members = ['"Checks":%s' % json.dumps(CHECKS), '"Weights":%s' % json.dumps(weights or WEIGHTS)]
    members += ['"%s":%s' % (k, v) for k, v in extra.items()]
    return "{%s}" % ",".join(members)


Reply = collections.namedtuple("Reply", "status headers body")


def call(port, method, path, body=None, timeout=20):
    """One request on a connection of its own; its reply."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body=body.encode() if isinstance(body, str) else body, headers=headers)
        r = conn.getresponse()
        data = r.read()
        return Reply(r.status, {k.lower(): v for k, v in r.getheaders()}, data.decode("utf-8", "replace"))
    finally:
        conn.close()


def raw_request(method, path, body=b""):
    """The bytes of one request that asks the server to close the connection after
    its reply, so that a reply is read to the end of the stream."""
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" % (method, path)
    if body:
        head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
    return head.encode() + b"\r\n" + body


def parse_reply(data):
    """(status, lower-cased headers) of the reply in `data`, or None when `data` does
    not hold a whole status line and header."""
    head, sep, _ = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    m = re.match(r"HTTP/1\.[01] (\d{3})", lines[0]) if sep else None
    if not m:
        return None
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return int(m.group(1)), headers


def send_only(port, method, path, body=b""):
    """Sends a request and returns its socket without reading the reply; keep the
    socket open for as long as the request should stay wanted."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(raw_request(method, path, body))
    return s


def read_reply(sock, timeout):
    sock.settimeout(timeout)
    data = b""
    with contextlib.suppress(socket.timeout, OSError):
        while True:
            part = sock.recv(65536)
            if not part:
                break
            data += part
    return parse_reply(data)


@contextlib.contextmanager
def running(home, env=None, prefix=(), extra=()):
    """The program headless against loopback peers, with a free port on 127.0.0.1 and
    the options `extra`; yields (process, port) once the port answers. The period is an
    hour, so that cycles come from the test alone (the start-up cycle aside)."""
    e2e.require_netns()
    with DnsResponder() as dns, HttpFixture(status=204) as web:
        port = free_port()
        args = ["-no-gui", "-addr", "127.0.0.1:%d" % port, "-interval", "1h",
                *e2e.loopback_targets(dns_port=dns.port, http_port=web.port), *extra]
        with e2e.Orvane(args, env=e2e.clean_env(home=home, **(env or {})), prefix=prefix) as p:
            p.wait_line(r"\[api\] Listening on ")
            assert e2e.api_request(port, "/api/quality")[0] == 200, "no answer\n" + p.dump()
            yield p, port


def assert_still_serving(p, port):
    assert p.proc.poll() is None, "the program ended with status %s\n%s" % (p.proc.returncode, p.dump())
    r = call(port, "GET", "/api/quality")
    assert r.status == 200 and json.loads(r.body)["Level"], r


# ---------------------------------------------------------------- nested bodies

NESTED_ERROR = {"error": "invalid json: nested deeper than 32 levels"}

# (what, body, accepted). Levels count every array and object, the outer object
# included. Accepted bodies carry their own weights, so that the reply shows they
# were applied; rejected ones carry other weights, which must not be applied.
NESTING = [
    # The deepest that fit in the 64 KiB a settings body may hold.
    ("30,000 arrays under an unknown key",
     '{"x":' + "[" * 30000 + "]" * 30000 + "}", False),
    ("10,000 objects", '{"a":' * 10000 + "1" + "}" * 10000, False),
    ("30 arrays under an unknown key (31 levels)",
     settings_body(dict(WEIGHTS, Latency=31), x="[" * 30 + "]" * 30), True),
    ("31 objects under an unknown key (32 levels)",
     settings_body(dict(WEIGHTS, Latency=32), x='{"a":' * 31 + "1" + "}" * 31), True),
    ("32 arrays under an unknown key (33 levels)",
     settings_body(dict(WEIGHTS, Latency=99), x="[" * 32 + "]" * 32), False),
]


@suite.test
def settings_bodies_nested_too_deep_are_refused_and_the_rest_still_apply():
    with tempfile.TemporaryDirectory() as home, running(home) as (p, port):
        problems = []
        applied = WEIGHTS  # the settings a fresh start runs with
        for what, body, accepted in NESTING:
            try:
                r = call(port, "PUT", "/api/config", body, timeout=30)
            except OSError as e:
                problems.append("%s: no reply (%r); program status %s" % (what, e, p.proc.poll()))
                if p.proc.poll() is not None:
                    break
                continue
            if accepted:
                applied = json.loads(body)["Weights"]
                if r.status != 200 or json.loads(r.body or "{}").get("Weights") != applied:
                    problems.append("%s: want 200 with the sent weights, got %d %r" % (what, r.status, r.body[:200]))
            else:
                try:
                    error = json.loads(r.body)
                except ValueError:
                    error = r.body[:200]
                if r.status != 400 or error != NESTED_ERROR:
                    problems.append("%s: want 400 %s, got %d %r" % (what, NESTED_ERROR, r.status, error))
            if p.proc.poll() is None:
                # A refused body changes nothing; an accepted one is what GET shows.
                shown = json.loads(call(port, "GET", "/api/config").body)["Weights"]
                if shown != applied:
                    problems.append("%s: settings now %s, want %s" % (what, shown, applied))
        assert not problems, "\n".join(problems) + "\n" + p.dump()
        assert_still_serving(p, port)


# ---------------------------------------------------------------- bursts under a process limit

# A user id that nothing else runs as: the process limit counts every task of the
# real user id, and root is not held to it at all.
BURST_UID = 4242
# Far below one task per request of a burst, far above what a fixed pool needs.
NPROC = 64
BURST = 150
CONFIG_PUT = settings_body()

BURSTS = [
    ("check cycles", [("POST", "/api/check", b"")] * BURST),
    ("settings saves", [("PUT", "/api/config", CONFIG_PUT.encode())] * BURST),
    ("checks, saves and history reads mixed",
     [[("POST", "/api/check", b""), ("PUT", "/api/config", CONFIG_PUT.encode()),
       ("GET", "/api/history?hours=1", b"")][i % 3] for i in range(BURST)]),
]


def require_process_limit_tools():
    e2e.require_root()
    for tool in ("prlimit", "setpriv"):
        if shutil.which(tool) is None:
            e2e.skip("%s is missing" % tool)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError):
            with open("/proc/%s/status" % pid) as f:
                uids = next(l for l in f if l.startswith("Uid:")).split()[1:]
            if str(BURST_UID) in uids:
                e2e.skip("uid %d already runs process %s; its tasks would count against the limit" % (BURST_UID, pid))


def fire(port, requests, timeout):
    """Opens one connection per request, then sends them all at once and reads every
    reply; returns, in order, (status, headers) or the text of what went wrong."""

    async def connect():
        try:
            return await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
        except (OSError, asyncio.TimeoutError) as e:
            return "connect: %r" % e

    async def exchange(conn, request):
        if isinstance(conn, str):
            return conn
        reader, writer = conn
        try:
            writer.write(raw_request(*request))
            await writer.drain()
            data = await asyncio.wait_for(reader.read(), timeout)
            return parse_reply(data) or "no reply (%d bytes)" % len(data)
        except (OSError, asyncio.TimeoutError) as e:
            return "exchange: %r" % e
        finally:
            writer.close()

    async def burst():
        conns = await asyncio.gather(*(connect() for _ in requests))
        return await asyncio.gather(*(exchange(c, r) for c, r in zip(conns, requests)))

    return asyncio.run(burst())


def served_or_refused(outcome):
    """200, or 503 with a Retry-After of whole seconds or an HTTP date."""
    if isinstance(outcome, str):
        return False
    status, headers = outcome
    retry = headers.get("retry-after", "")
    return status == 200 or (status == 503 and bool(re.fullmatch(r"\d+|\w{3}, \d{2} \w{3} \d{4} [\d:]{8} GMT", retry)))


def summary(outcomes):
    count = collections.Counter(o if isinstance(o, str) else
                                "%d%s" % (o[0], " Retry-After=%s" % o[1]["retry-after"] if "retry-after" in o[1] else "")
                                for o in outcomes)
    return ", ".join("%s x%d" % kv for kv in count.most_common())


@suite.test
def bursts_of_blocking_requests_under_a_process_limit_are_served_or_refused():
    require_process_limit_tools()
    prefix = ["prlimit", "--nproc=%d" % NPROC, *e2e.as_user(BURST_UID, BURST_UID)]
    problems = []
    for what, requests in BURSTS:
        home = tempfile.mkdtemp(prefix="orvane-burst-")
        try:
            os.chown(home, BURST_UID, BURST_UID)
            with running(home, prefix=prefix) as (p, port):
                outcomes = fire(port, requests, timeout=120)
                bad = [o for o in outcomes if not served_or_refused(o)]
                served = sum(1 for o in outcomes if not isinstance(o, str) and o[0] == 200)
                if bad or served == 0:
                    problems.append("%s: %d of %d replies not 200 or 503 with Retry-After, %d served (%s)"
                                    % (what, len(bad), len(outcomes), served, summary(outcomes)))
                if p.proc.poll() is not None:
                    problems.append("%s: the program ended with status %s\n%s" % (what, p.proc.returncode, p.dump()))
                    continue
                # Once the burst is over, every route it used is served again at once.
                for method, path, body in sorted(set(requests)):
                    r = call(port, method, path, body or None, timeout=60)
                    if r.status != 200:
                        problems.append("%s: %s %s after the burst: %d %r" % (what, method, path, r.status, r.body))
                assert_still_serving(p, port)
        finally:
            shutil.rmtree(home, ignore_errors=True)
    assert not problems, "\n".join(problems)


# ---------------------------------------------------------------- saves on a slow disk

# How long a reply or a report may take to come while a save is held in fsync: far
# above what an idle program needs on a busy machine. The held fsync ends only when
# the test lets it go, so whatever comes before that did not wait for it.
REPLY_BOUND = 20


class FsyncLog:
    """The lines that the slow-sync shim appends: ("start", path) and ("end", None)."""

    def __init__(self, path):
        self.path = path

    def events(self):
        try:
            with open(self.path) as f:
                text = f.read()
        except FileNotFoundError:
            return []
        out = []
        for line in text.splitlines(keepends=True):
            if not line.endswith("\n"):
                break  # still being written
            if line.startswith("fsync start "):
                out.append(("start", line[len("fsync start "):-1]))
            elif line == "fsync end\n":
                out.append(("end", None))
        return out

    def wait_start(self, under, after, timeout=30):
        """Waits for an fsync of a path below directory `under` among the events from
        index `after` on; returns its index."""
        def find():
            return next((i for i, (kind, path) in enumerate(self.events()[after:], after)
                         if kind == "start" and (path + "/").startswith(under.rstrip("/") + "/")), None)

        found = e2e.eventually(find, lambda i: i is not None, bound=timeout)
        assert found is not None, "no fsync below %s within %ss: %s" % (under, timeout, self.events()[after:])
        return found

    def ended_after(self, index):
        return any(kind == "end" for kind, _ in self.events()[index + 1:])

    def wait_quiet(self, under, timeout=60):
        """Waits until at least one fsync below `under` has been seen and none is
        pending; returns the number of events."""
        def quiet(ev):
            starts = [i for i, (kind, path) in enumerate(ev) if kind == "start"]
            return (any((ev[i][1] + "/").startswith(under + "/") for i in starts)
                    and len(starts) == sum(kind == "end" for kind, _ in ev))

        ev = e2e.eventually(self.events, quiet, bound=timeout)
        assert quiet(ev), "fsyncs below %s did not settle within %ss: %s" % (under, timeout, ev)
        return len(ev)


class EventStream:
    """An open /api/stream, read on its own thread; `frames` lists (arrival time on
    the monotonic clock, event name, decoded data) as they come."""

    def __init__(self, port):
        self.frames = []
        self._cond = threading.Condition()
        self._sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self._sock.sendall(b"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        text = ""
        self._sock.settimeout(None)
        with contextlib.suppress(OSError):
            while True:
                part = self._sock.recv(65536)
                if not part:
                    break
                text += part.decode("utf-8", "replace")
                # One frame per chunk: chunk sizes sit between frames, never inside one.
                while True:
                    m = re.search(r"event: (\w+)\ndata: ([^\n]*)\n\n", text)
                    if not m:
                        break
                    text = text[m.end():]
                    with self._cond:
                        self.frames.append((time.monotonic(), m.group(1), json.loads(m.group(2))))
                        self._cond.notify_all()

    def wait_for(self, pred, timeout):
        """The first frame for which pred(event, data) holds, or None after `timeout`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for f in self.frames:
                    if pred(f[1], f[2]):
                        return f
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def close(self):
        with contextlib.suppress(OSError):
            self._sock.shutdown(socket.SHUT_RDWR)
        self._sock.close()
        self._thread.join(5)


def require_shim():
    shim = os.environ.get("ORVANE_FSYNC_SHIM", "")
    if not os.path.isfile(shim):
        e2e.skip("ORVANE_FSYNC_SHIM does not name the built slow_fsync library: %r" % shim)
    return shim


@contextlib.contextmanager
def on_slow_disk(home):
    """The program with every fsync held until the test lets it go, from the end of
    the start-up cycle's history save on; yields (process, port, fsync log, history
    directory, release), where release() lets the held syncs end."""
    shim = require_shim()
    log = FsyncLog(os.path.join(home, "fsync.log"))
    hold = os.path.join(home, "fsync.hold")
    env = {"LD_PRELOAD": shim, "ORVANE_TEST_FSYNC_HOLD": hold, "ORVANE_TEST_FSYNC_LOG": log.path}
    data_dir = os.path.join(os.path.realpath(home), ".local", "share", "orvane")

    def release():
        with contextlib.suppress(FileNotFoundError):
            os.unlink(hold)

    with running(home, env=env) as (p, port):
        p.wait_line(r"\[quality\] ")
        log.wait_quiet(data_dir)
        open(hold, "w").close()
        try:
            yield p, port, log, data_dir, release
        finally:
            release()


def reads(port, paths):
    """Each path read in turn: (path, status), or (path, what went wrong)."""
    out = []
    for path in paths:
        try:
            out.append((path, call(port, "GET", path, timeout=REPLY_BOUND).status))
        except OSError as e:
            out.append((path, repr(e)))
    return out


def assert_served_while_held(answers, log, held_at, what):
    assert all(status == 200 for _, status in answers), \
        "while %s waited in fsync, not every read answered 200: %s" % (what, answers)
    assert not log.ended_after(held_at), "the held fsync ended before the reads were done: %s" % log.events()


@suite.test
def history_save_stuck_in_fsync_holds_up_no_reader():
    with tempfile.TemporaryDirectory() as home, on_slow_disk(home) as (p, port, log, data_dir, release):
        stream = EventStream(port)
        pending = None
        try:
            first = stream.wait_for(lambda ev, data: ev == "quality", 10)
            assert first, "no initial frame on the event stream\n" + p.dump()
            mark = len(log.events())
            pending = send_only(port, "POST", "/api/check")
            held_at = log.wait_start(data_dir, mark)
            answers = reads(port, ["/api/quality", "/api/history?hours=1", "/api/config"])
            assert_served_while_held(answers, log, held_at, "a history save")

            fresh = stream.wait_for(lambda ev, data: ev == "quality" and data["Timestamp"] != first[2]["Timestamp"],
                                    REPLY_BOUND)
            assert fresh, "the stream got no new report while the save was held\n" + p.dump()
            assert not log.ended_after(held_at), "the new report came only after the save: %s" % log.events()
            release()
            reply = read_reply(pending, timeout=REPLY_BOUND)
            assert reply and reply[0] == 200, reply
            assert_still_serving(p, port)
        finally:
            stream.close()
            if pending:
                pending.close()


@suite.test
def settings_save_stuck_in_fsync_holds_up_no_reader():
    with tempfile.TemporaryDirectory() as home, on_slow_disk(home) as (p, port, log, _, release):
        config_dir = os.path.join(os.path.realpath(home), ".config", "orvane")
        sent = dict(WEIGHTS, Latency=35)
        mark = len(log.events())
        pending = send_only(port, "PUT", "/api/config", settings_body(sent).encode())
        try:
            held_at = log.wait_start(config_dir, mark)
            answers = reads(port, ["/api/config", "/api/quality"])
            assert_served_while_held(answers, log, held_at, "a settings save")

            # Once let go, the save itself completes and answers with what it stored.
            release()
            reply = read_reply(pending, timeout=REPLY_BOUND)
            assert reply and reply[0] == 200, reply
            with open(os.path.join(config_dir, "config.toml")) as f:
                assert "latency = 35" in f.read()
            assert json.loads(call(port, "GET", "/api/config").body)["Weights"] == sent
            assert_still_serving(p, port)
        finally:
            pending.close()



# ---------------------------------------------------------------- control

def call_as(port, method, path, host, body=None):
    """One request whose Host (and Origin, as a page on that name would send) is `host`."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        conn.request(method, path, body=body, headers={"Host": host, "Origin": "http://" + host})
        r = conn.getresponse()
        return r.status, r.read().decode("utf-8", "replace")
    finally:
        conn.close()


@suite.test
def a_page_on_another_name_reads_but_cannot_control():
    """A page on a name that re-resolves to 127.0.0.1 names itself in Host and Origin,
    which agree: it may read the report, and nothing of control."""
    with tempfile.TemporaryDirectory() as home, running(home) as (p, port):
        before = call(port, "GET", "/api/config").body
        evil = "attacker.example:%d" % port
        misdirected = {"error": "the Host header does not name this server"}
        for method, path, body in (("PUT", "/api/config", '{"Checks":{"Ping":false},"IntervalSeconds":86400}'),
                                   ("POST", "/api/check", None), ("GET", "/api/commands", None)):
            status, reply = call_as(port, method, path, evil, body)
            assert status == 421 and json.loads(reply) == misdirected, (method, path, status, reply)
        status, reply = call_as(port, "GET", "/api/quality", evil)
        assert status == 200 and json.loads(reply)["Level"], (status, reply)
        assert call(port, "GET", "/api/config").body == before
        # The page's own requests by address or localhost still control.
        status, _ = call_as(port, "POST", "/api/check", "localhost:%d" % port)
        assert status == 200, status
        assert_still_serving(p, port)


@suite.test
def settings_puts_in_a_burst_start_no_more_cycles_than_the_shortest_period():
    """A burst of PUTs that switch the period between 5 and 6 s starts at most one
    cycle (none sooner than 5 s after the last began), and never two at once."""
    with tempfile.TemporaryDirectory() as home, running(home) as (p, port):
        p.wait_line(r"\[scheduler\] check complete")
        start = len(p.messages())
        for puts in range(30):
            r = call(port, "PUT", "/api/config", settings_body(IntervalSeconds=str(5 + puts % 2)))
            assert r.status == 200, r
        # The merged cycle comes within 5 s of the last one; then the period is 5 or 6 s.
        p.wait_line(r"\[scheduler\] check complete", start=start, timeout=10)
        cycles = sum(1 for m in p.messages()[start:] if "[scheduler] check complete" in m)
        assert cycles == 1, cycles
        assert_still_serving(p, port)

if __name__ == "__main__":
    suite.run(sys.argv[1:])  # names of tests to run; all when none are given
