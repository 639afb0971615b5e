#!/usr/bin/env python3
"""Network peers for end-to-end and browser tests, on 127.0.0.1 unless told otherwise
(a test that builds namespaces of its own may bind them to an address there).

As a module:

    from fixtures import DnsResponder, HttpFixture
    with DnsResponder(delay_ms=5) as dns, HttpFixture(status=204) as web:
        ... dns.port, web.port, dns.set(mode="silent"), web.set(status=503) ...

As a command (prints one line "PORT <n>" when ready, runs until killed):

    python3 fixtures.py port     (a port held for a program that takes its port as an
                                  option: see HeldPort)
    python3 fixtures.py dns  [--host A] [--port N] [--delay-ms MS] [--silent | --servfail]
                             [--answer 127.0.0.9] [--control FILE]
    python3 fixtures.py http [--host A] [--port N] [--status 204] [--delay-ms MS] [--control FILE]

With --control FILE the settings are re-read from FILE before each query/request when
the file exists; it holds "key=value" words separated by blanks or lines, e.g.
"mode=silent delay_ms=50" (dns: mode=answer|silent|servfail, delay_ms, answer) or
"status=503 delay_ms=10" (http: status, delay_ms). A missing file keeps the settings.
Only stdlib; Python 3.9 or newer.
"""

import argparse
import http.server
import signal
import socket
import socketserver
import struct
import sys
import threading
import time

LOOPBACK = "127.0.0.1"

DNS_MODES = ("answer", "silent", "servfail")


def _read_control(path):
    """Returns the key=value words of a control file, or {} when it does not exist."""
    if not path:
        return {}
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return {}
    out = {}
    for word in text.split():
        if "=" in word:
            k, v = word.split("=", 1)
            out[k.strip()] = v.strip()
    return out


class _Settings:
    """Settings shared between the test thread and the serving threads."""

    def __init__(self, control=None, **values):
        self._lock = threading.Lock()
        self._values = dict(values)
        self._control = control

    def set(self, **values):
        with self._lock:
            for k, v in values.items():
                if k not in self._values:
                    raise KeyError(k)
                self._values[k] = v

    def snapshot(self, convert):
        ctl = _read_control(self._control)
        if ctl:
            with self._lock:
                for k, v in ctl.items():
                    if k in self._values:
                        try:
                            self._values[k] = convert[k](v)
                        except (KeyError, ValueError):
                            pass
        with self._lock:
            return dict(self._values)


# ---------------------------------------------------------------- DNS over UDP

def _parse_question(msg):
    """Returns (id, flags, qname_end, qtype, qclass) of a query, or None if malformed."""
    if len(msg) < 12:
        return None
    qid, flags, qdcount = struct.unpack("!HHH", msg[:6])
    if flags & 0x8000 or qdcount < 1:
        return None
    i = 12
    while True:
        if i >= len(msg):
            return None
        n = msg[i]
        if n == 0:
            i += 1
            break
        if n & 0xC0:
            return None
        i += 1 + n
    if i + 4 > len(msg):
        return None
    qtype, qclass = struct.unpack("!HH", msg[i:i + 4])
    return qid, flags, i + 4, qtype, qclass


def _qname_text(msg, end):
    labels, i = [], 12
    while msg[i] != 0:
        n = msg[i]
        labels.append(msg[i + 1:i + 1 + n].decode("ascii", "replace"))
        i += 1 + n
    return ".".join(labels) + "."


def build_dns_reply(query, mode, answer):
    """The reply to `query` (bytes) in `mode`; None when there is nothing to answer."""
    q = _parse_question(query)
    if q is None or mode == "silent":
        return None
    qid, qflags, qend, qtype, qclass = q
    rcode = 2 if mode == "servfail" else 0
    # QR, opcode and RD copied, AA and RA set.
    flags = 0x8000 | (qflags & 0x7800) | 0x0400 | (qflags & 0x0100) | 0x0080 | rcode
    answers = b""
    if rcode == 0 and qtype == 1 and qclass == 1:
        answers = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(answer)
    header = struct.pack("!HHHHHH", qid, flags, 1, 1 if answers else 0, 0, 0)
    return header + query[12:qend] + answers


class DnsResponder:
    """A UDP DNS server on `host` (127.0.0.1) answering A queries with a fixed address after a
    delay, or staying silent, or answering SERVFAIL. `queries` lists the names asked
    (with their trailing dot), in arrival order."""

    _convert = {"mode": str, "delay_ms": float, "answer": str}

    def __init__(self, port=0, delay_ms=0.0, mode="answer", answer="127.0.0.9", control=None, host=LOOPBACK):
        if mode not in DNS_MODES:
            raise ValueError("mode must be one of %s" % (DNS_MODES,))
        self._settings = _Settings(control, mode=mode, delay_ms=float(delay_ms), answer=answer)
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind((host, port))
        self.port = self._sock.getsockname()[1]
        self.queries = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def set(self, **values):
        """Changes mode, delay_ms or answer for the queries that arrive from now on."""
        if "mode" in values and values["mode"] not in DNS_MODES:
            raise ValueError("mode must be one of %s" % (DNS_MODES,))
        self._settings.set(**values)

    def _serve(self):
        self._sock.settimeout(0.2)
        while not self._stop.is_set():
            try:
                msg, peer = self._sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            s = self._settings.snapshot(self._convert)
            q = _parse_question(msg)
            if q is not None:
                self.queries.append(_qname_text(msg, q[2]))
            reply = build_dns_reply(msg, s["mode"], s["answer"])
            if reply is None:
                continue
            if s["delay_ms"] > 0:
                t = threading.Timer(s["delay_ms"] / 1000.0, self._send, (reply, peer))
                t.daemon = True
                t.start()
            else:
                self._send(reply, peer)

    def _send(self, reply, peer):
        try:
            self._sock.sendto(reply, peer)
        except OSError:
            pass

    def close(self):
        self._stop.set()
        self._thread.join(1.0)
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------- HTTP

class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self):
        fx = self.server.fixture
        s = fx._settings.snapshot(fx._convert)
        fx.requests.append((self.command, self.path))
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        if s["delay_ms"] > 0:
            time.sleep(s["delay_ms"] / 1000.0)
        status = int(s["status"])
        self.send_response(status)
        if 300 <= status < 400:
            self.send_header("Location", "/redirected")
        body = b"" if status in (204, 304) or status < 200 else b"fixture\n"
        if status not in (204, 304) and status >= 200:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body)

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_OPTIONS = do_PATCH = _answer

    def log_message(self, *args):
        pass


class _ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, *args):
        # Accepted connections, so that closing the server also ends the kept-alive
        # ones: a stopped peer must not go on answering a client's pooled connection.
        self.connections = set()
        self.connections_lock = threading.Lock()
        super().__init__(*args)

    def get_request(self):
        conn, addr = super().get_request()
        with self.connections_lock:
            self.connections.add(conn)
        return conn, addr

    def shutdown_request(self, request):
        with self.connections_lock:
            self.connections.discard(request)
        super().shutdown_request(request)

    def drop_connections(self):
        with self.connections_lock:
            conns, self.connections = self.connections, set()
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class HttpFixture:
    """An HTTP/1.1 server on `host` (127.0.0.1) answering any path and method with `status`
    (default 204) after `delay_ms`. `requests` lists (method, path) in arrival order."""

    _convert = {"status": int, "delay_ms": float}

    def __init__(self, port=0, status=204, delay_ms=0.0, control=None, host=LOOPBACK):
        self._settings = _Settings(control, status=int(status), delay_ms=float(delay_ms))
        self.requests = []
        self.host = host
        self._server = _ThreadingServer((host, port), _Handler)
        self._server.fixture = self
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()

    @property
    def url(self):
        return "http://%s:%d/generate_204" % (self.host, self.port)

    def set(self, **values):
        """Changes status or delay_ms for the requests that arrive from now on."""
        self._settings.set(**values)

    def close(self):
        """Stops listening and ends the connections still open."""
        self._server.shutdown()
        self._server.server_close()
        self._server.drop_connections()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------- a held port

class HeldPort:
    """A port on `host` (127.0.0.1) held for the object's life, so that no other socket
    of this namespace is given it meanwhile: a TCP socket bound there without listening
    (a connection is refused, until a server that binds with SO_REUSEADDR, as this
    program and most servers do, listens there, which it still may), and a UDP socket
    bound there and connected elsewhere (other senders' datagrams are refused). For a
    program that takes its listening port as an option and refuses port 0, and for a
    target that refuses."""

    def __init__(self, host=LOOPBACK):
        while True:
            tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            tcp.bind((host, 0))
            port = tcp.getsockname()[1]
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                udp.bind((host, port))
                udp.connect((host, 9))  # sends nothing; only datagrams from there would be taken
            except OSError:  # that UDP port is in use: try another
                tcp.close()
                udp.close()
                continue
            self.port = port
            self._socks = (tcp, udp)
            return

    def close(self):
        for s in self._socks:
            s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------- command line

def main(argv=None):
    p = argparse.ArgumentParser(description="DNS and HTTP peers for tests, on loopback by default.")
    sub = p.add_subparsers(dest="kind", required=True)
    d = sub.add_parser("dns", help="UDP DNS responder")
    d.add_argument("--host", default=LOOPBACK, help="address to listen on")
    d.add_argument("--port", type=int, default=0)
    d.add_argument("--delay-ms", type=float, default=0.0)
    g = d.add_mutually_exclusive_group()
    g.add_argument("--silent", action="store_true", help="never answer")
    g.add_argument("--servfail", action="store_true", help="answer SERVFAIL")
    d.add_argument("--answer", default="127.0.0.9", help="address in A answers")
    d.add_argument("--control", help="file re-read before each query")
    h = sub.add_parser("http", help="HTTP server")
    h.add_argument("--host", default=LOOPBACK, help="address to listen on")
    h.add_argument("--port", type=int, default=0)
    h.add_argument("--status", type=int, default=204)
    h.add_argument("--delay-ms", type=float, default=0.0)
    h.add_argument("--control", help="file re-read before each request")
    sub.add_parser("port", help="a loopback port held for a program that takes its port as an option")
    a = p.parse_args(argv)

    if a.kind == "port":
        fx = HeldPort()
    elif a.kind == "dns":
        mode = "silent" if a.silent else "servfail" if a.servfail else "answer"
        fx = DnsResponder(a.port, a.delay_ms, mode, a.answer, a.control, a.host)
    else:
        fx = HttpFixture(a.port, a.status, a.delay_ms, a.control, a.host)

    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: done.set())
    print("PORT %d" % fx.port, flush=True)
    while not done.wait(1.0):
        pass
    fx.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
