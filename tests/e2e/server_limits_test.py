#!/usr/bin/env python3
"""The HTTP interface against clients that take more than their share: more
connections than the usual limit of 1,024 open files, holding requests they never
finish (other clients are still answered, the checks still measure the network, and
no outage is reported), and settings bodies far over their size limit."""

import http.client
import json
import os
import resource
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import orvane_e2e as e2e  # noqa: E402
from orvane_e2e import free_port  # noqa: E402
from fixtures import DnsResponder, HttpFixture  # noqa: E402

# Runs as root write their log files to /var/log/orvane: keep those private to the test.
e2e.private_mounts(["/var/log"])

suite = e2e.Suite()

OPEN_FILES = 1024
HALF_SENT = 1100
# A client's wait for a reply while the half-sent connections are held: far above
# what an idle program needs on a busy machine, far below the 30 s a request head
# may take to arrive.
REPLY_BOUND = 5


def get(port, path, timeout=REPLY_BOUND):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.read().decode("utf-8", "replace")
    finally:
        conn.close()


def status_or_none(port):
    try:
        return get(port, "/api/quality")[0]
    except OSError:
        return None


def quality_lines(p, start=0):
    return [m for m in p.messages()[start:] if m.startswith("[quality] ")]


@suite.test
def connections_beyond_the_open_files_limit_stop_no_client_and_fake_no_outage():
    e2e.require_netns()
    if shutil.which("prlimit") is None:
        e2e.skip("prlimit is missing")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = HALF_SENT + 200
    if hard != resource.RLIM_INFINITY and hard < need:
        e2e.skip("this test needs %d open files for its own clients; the hard limit is %d" % (need, hard))
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))

    with tempfile.TemporaryDirectory() as home, DnsResponder() as dns, HttpFixture(status=204) as web:
        port = free_port()
        args = ["-no-gui", "-addr", "127.0.0.1:%d" % port, "-interval", "5s",
                *e2e.loopback_targets(dns_port=dns.port, http_port=web.port)]
        prefix = ["prlimit", "--nofile=%d:%d" % (OPEN_FILES, OPEN_FILES)]
        with e2e.Orvane(args, env=e2e.clean_env(home=home), prefix=prefix) as p:
            p.wait_line(r"\[quality\] \w+ \(\d+/100\)", timeout=30)
            assert e2e.eventually(lambda: status_or_none(port), lambda s: s == 200) == 200, p.dump()

            mark = len(p.messages())
            held = []
            try:
                for _ in range(HALF_SENT):
                    s = socket.create_connection(("127.0.0.1", port), timeout=10)
                    s.sendall(b"GET /api/quality HTTP/1.1\r\nHost: 127.0.0.1\r\n")  # no blank line: never ends
                    held.append(s)

                # Two whole cycles at least, with a request every half second meanwhile.
                problems = []
                deadline = time.monotonic() + 60
                while len(quality_lines(p, mark)) < 2 and time.monotonic() < deadline:
                    started = time.monotonic()
                    try:
                        status, body = get(port, "/api/quality")
                        if status != 200 or not json.loads(body)["Connected"]:
                            problems.append("GET /api/quality: %d %s" % (status, body[:200]))
                    except OSError as e:
                        problems.append("GET /api/quality: no reply after %.1fs (%r)" % (time.monotonic() - started, e))
                    time.sleep(0.5)
                fds = len(os.listdir("/proc/%d/fd" % p.proc.pid)) if p.proc.poll() is None else None
            finally:
                for s in held:
                    s.close()

            cycles = quality_lines(p, mark)
            assert len(cycles) >= 2, "fewer than two cycles scored\n" + p.dump()
            logged = p.messages()[mark:]
            bad = [m for m in logged if "OFFLINE" in m or "too many open files" in m or "local error" in m]
            assert not bad, "while the connections were held:\n" + "\n".join(bad) + "\n" + p.dump()
            assert not problems, "\n".join(problems[:20]) + "\n" + p.dump()
            assert fds is not None and fds < OPEN_FILES - 128, \
                "%s descriptors open: no room left for checks and files\n%s" % (fds, p.dump())
            assert get(port, "/api/quality")[0] == 200


# Bodies of about 200 KB: each is refused by its size alone, before it is parsed.
LARGE_BODIES = [
    ("nested arrays", '{"x":' + "[" * 100000 + "]" * 100000 + "}"),
    ("distinct unknown keys", "{" + ",".join('"k%d":1' % i for i in range(20000)) + "}"),
    ("one long string", '{"x":"' + "a" * 200000 + '"}'),
    ("spaces after a valid body", '{"Checks":{"Ping":true}}' + " " * 200000),
]


@suite.test
def settings_bodies_over_64_kib_are_refused_and_change_nothing():
    e2e.require_netns()
    with tempfile.TemporaryDirectory() as home, DnsResponder() as dns, HttpFixture(status=204) as web:
        port = free_port()
        args = ["-no-gui", "-addr", "127.0.0.1:%d" % port, "-interval", "1h",
                *e2e.loopback_targets(dns_port=dns.port, http_port=web.port)]
        with e2e.Orvane(args, env=e2e.clean_env(home=home)) as p:
            assert e2e.eventually(lambda: status_or_none(port), lambda s: s == 200) == 200, p.dump()
            before = get(port, "/api/config")[1]
            problems = []
            for what, body in LARGE_BODIES:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
                try:
                    conn.request("PUT", "/api/config", body=body.encode(), headers={"Content-Type": "application/json"})
                    r = conn.getresponse()
                    reply = r.read().decode()
                    if r.status != 413 or json.loads(reply) != {"error": "request body larger than 65536 bytes"}:
                        problems.append("%s (%d bytes): %d %r" % (what, len(body), r.status, reply[:200]))
                except OSError as e:
                    problems.append("%s: no reply (%r); program status %s" % (what, e, p.proc.poll()))
                finally:
                    conn.close()
            assert not problems, "\n".join(problems) + "\n" + p.dump()
            assert p.proc.poll() is None, p.dump()
            assert get(port, "/api/config")[1] == before


if __name__ == "__main__":
    suite.run(sys.argv[1:])
