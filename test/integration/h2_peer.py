#!/usr/bin/env python3
"""A hostile HTTP/2 client for the http2 suite: speaks h2c with prior knowledge to a server on
127.0.0.1 and runs one attack, then reports what the server did, one word per observation:

  GOAWAY <code>   the server sent GOAWAY with that error code
  RST <code>      the server reset a stream with that code (first one only)
  STATUS <code>   a response head with that status (first one only)
  CLOSED          the server closed the connection
  TIMEOUT         nothing of the above within the time limit

The "request" mode sends one request made of the fields (and body) that the environment's
H2_PEER_REQUEST holds as JSON ({"method", "path", "fields": [[name, value], ...], "body"}) and
prints the first word it saw, a line break, and the answer's body.

Usage: h2_peer.py PORT ATTACK [SECONDS]. Every loop is bounded; the script ends by itself."""

import json
import os
import socket
import sys
import time

import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, HeadersFrame, PingFrame,
                              RstStreamFrame, SettingsFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def request_headers(port, path="/hello.txt", method="GET", extra=()):
    return [(":method", method), (":scheme", "http"), (":authority", "127.0.0.1:%d" % port),
            (":path", path)] + list(extra)


class Peer:
    def __init__(self, port, preface=True, settings=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.enc = hpack.Encoder()
        self.dec = hpack.Decoder()
        self.buf = b""
        self.seen = []
        self.body = b""
        self.track_end = False  # note END when a stream ends (the request mode)
        self.closed = False
        self.ack = preface
        if preface:
            self.sock.sendall(PREFACE + SettingsFrame(0, settings or {}).serialize())

    def send(self, *frames):
        try:
            self.sock.sendall(b"".join(f.serialize() for f in frames))
            return True
        except OSError:
            self.closed = True
            self.note("CLOSED")
            return False

    def headers_block(self, headers):
        return self.enc.encode(headers)

    def note(self, what):
        kind = what.split()[0]
        if kind in ("RST", "STATUS") and any(s.split()[0] == kind for s in self.seen):
            return
        if what not in self.seen:
            self.seen.append(what)

    def read_frames(self, seconds, until=("GOAWAY", "CLOSED")):
        """Reads and notes frames for at most `seconds`, acknowledging SETTINGS."""
        end = time.time() + seconds
        while time.time() < end and not self.closed:
            self.sock.settimeout(max(0.01, min(0.2, end - time.time())))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                data = b""
            if not data:
                self.closed = True
                self.note("CLOSED")
                break
            self.buf += data
            while len(self.buf) >= 9:
                frame, length = Frame.parse_frame_header(memoryview(self.buf[:9]))
                if len(self.buf) < 9 + length:
                    break
                frame.parse_body(memoryview(self.buf[9:9 + length]))
                self.buf = self.buf[9 + length:]
                self.on_frame(frame)
            if any(s.split()[0] in until for s in self.seen):
                break

    def on_frame(self, frame):
        name = type(frame).__name__
        if name == "GoAwayFrame":
            self.note("GOAWAY %d" % frame.error_code)
        elif name == "RstStreamFrame":
            self.note("RST %d" % frame.error_code)
        elif name == "DataFrame":
            self.body += frame.data
            if "END_STREAM" in frame.flags and self.track_end:
                self.note("END")
        elif name == "HeadersFrame":
            try:
                for k, v in self.dec.decode(frame.data):
                    k = k.decode() if isinstance(k, bytes) else k
                    v = v.decode() if isinstance(v, bytes) else v
                    if k == ":status":
                        self.note("STATUS %s" % v)
            except Exception:  # a broken block is the server's fault: report it
                self.note("BADHPACK")
            if "END_STREAM" in frame.flags and self.track_end:
                self.note("END")
        elif name == "SettingsFrame" and "ACK" not in frame.flags and self.ack:
            self.send(SettingsFrame(0, flags=["ACK"]))


def attack(port, name, seconds):
    if name == "no_preface":
        p = Peer(port, preface=False)
        p.read_frames(seconds)
        return p
    if name == "partial_preface":
        p = Peer(port, preface=False)
        p.sock.sendall(PREFACE[:18])
        p.read_frames(seconds)
        return p

    window = {4: 0} if name in ("never_read_window", "unread_listings") else None
    p = Peer(port, settings=window)
    if name == "sane":
        p.send(HeadersFrame(1, p.headers_block(request_headers(port)),
                            flags=["END_HEADERS", "END_STREAM"]))
        p.read_frames(seconds, until=("STATUS", "GOAWAY", "CLOSED"))
    elif name == "rapid_reset":
        # Open a stream and reset it at once, again and again (CVE-2023-44487).
        for i in range(5000):
            sid = 1 + 2 * i
            if not p.send(HeadersFrame(sid, p.headers_block(request_headers(port)),
                                       flags=["END_HEADERS", "END_STREAM"]),
                          RstStreamFrame(sid, error_code=8)):
                break
        p.read_frames(seconds)
    elif name == "continuation_flood":
        # A header block that never ends: CONTINUATION after CONTINUATION (CVE-2024-27316).
        p.send(HeadersFrame(1, p.headers_block(request_headers(port))))
        for i in range(20000):
            block = p.headers_block([("x-flood-%d" % (i % 50), "y" * 100)])
            if not p.send(ContinuationFrame(1, block)):
                break
        p.read_frames(seconds)
    elif name == "hpack_bomb":
        # One large field enters the dynamic table; the block then names it again and again,
        # a few bytes each on the wire, kilobytes each decoded.
        big = ("x-bomb", "b" * 4000)
        block = p.headers_block(request_headers(port) + [big])
        block += b"".join(p.headers_block([big]) for _ in range(200))
        p.send(HeadersFrame(1, block[:16000], flags=["END_HEADERS", "END_STREAM"])
               if len(block) <= 16000 else HeadersFrame(1, block[:16000]))
        rest = block[16000:]
        while rest:
            chunk, rest = rest[:16000], rest[16000:]
            p.send(ContinuationFrame(1, chunk, flags=[] if rest else ["END_HEADERS"]))
        p.read_frames(seconds, until=("STATUS", "GOAWAY", "CLOSED", "RST"))
    elif name == "oversized_headers":
        extra = [("x-big-%d" % i, "v" * 1000) for i in range(40)]
        block = p.headers_block(request_headers(port, extra=extra))
        first, rest = block[:16000], block[16000:]
        p.send(HeadersFrame(1, first, flags=["END_STREAM"] + ([] if rest else ["END_HEADERS"])))
        while rest:
            chunk, rest = rest[:16000], rest[16000:]
            p.send(ContinuationFrame(1, chunk, flags=[] if rest else ["END_HEADERS"]))
        p.read_frames(seconds, until=("STATUS", "GOAWAY", "CLOSED", "RST"))
    elif name == "settings_flood":
        for _ in range(5000):
            if not p.send(SettingsFrame(0, {3: 100})):
                break
        p.read_frames(seconds)
    elif name == "ping_flood":
        # Pings whose acknowledgements are never read.
        for i in range(20000):
            if not p.send(PingFrame(0, opaque_data=i.to_bytes(8, "big"))):
                break
        p.read_frames(seconds)
    elif name == "empty_data_flood":
        p.send(HeadersFrame(1, p.headers_block(request_headers(port, "/app/echo", "POST")),
                            flags=["END_HEADERS"]))
        for _ in range(5000):
            if not p.send(DataFrame(1, b"")):
                break
        p.read_frames(seconds)
    elif name == "never_read_window":
        # Stream windows of 0: the answer can never be sent. The server must give the
        # handler up after its time limit and reset the stream.
        p.send(HeadersFrame(1, p.headers_block(request_headers(port, "/big.bin")),
                            flags=["END_HEADERS", "END_STREAM"]))
        p.read_frames(seconds, until=("RST", "GOAWAY", "CLOSED"))
    elif name == "unread_listings":
        # Stream windows of 0 and sixty requests for a large directory listing: the answers
        # can never go out, and the server must not build them all.
        for i in range(60):
            p.send(HeadersFrame(1 + 2 * i, p.headers_block(request_headers(port, "/many/")),
                                flags=["END_HEADERS", "END_STREAM"]))
        p.read_frames(seconds, until=("GOAWAY", "CLOSED"))
    elif name == "password_appears":
        # A file twice, then the same file again on the same connection after a password file
        # appeared in its directory (written here, at the path H2_PEER_FILE names).
        path = "/pw/f.txt"
        seen = []
        for sid in (1, 3, 5):
            if sid == 5:
                with open(os.environ["H2_PEER_FILE"], "w") as f:
                    f.write("alice:h2test:0123456789abcdef0123456789abcdef\n")
            p.seen = []
            p.send(HeadersFrame(sid, p.headers_block(request_headers(port, path)),
                                flags=["END_HEADERS", "END_STREAM"]))
            p.read_frames(seconds, until=("STATUS", "GOAWAY", "CLOSED"))
            seen += (["THEN"] if seen else []) + p.seen
        p.seen = seen
    elif name == "request":
        spec = json.loads(os.environ["H2_PEER_REQUEST"])
        p.track_end = True
        body = spec.get("body", "").encode()
        fields = request_headers(port, spec.get("path", "/"), spec.get("method", "GET"),
                                 [tuple(f) for f in spec.get("fields", [])])
        p.send(HeadersFrame(1, p.headers_block(fields),
                            flags=["END_HEADERS"] + ([] if body else ["END_STREAM"])))
        if body:
            p.send(DataFrame(1, body, flags=["END_STREAM"]))
        p.read_frames(seconds, until=("END", "RST", "GOAWAY", "CLOSED"))
    elif name == "idle":
        p.read_frames(seconds)
    elif name == "stalled_body":
        # A request body announced and never sent.
        p.send(HeadersFrame(1, p.headers_block(request_headers(port, "/app/block", "POST")),
                            flags=["END_HEADERS"]))
        p.read_frames(seconds)
    else:
        raise SystemExit("unknown attack " + name)
    return p


def main():
    port, name = int(sys.argv[1]), sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
    p = attack(port, name, seconds)
    if name == "request":
        sys.stdout.write((p.seen[0] if p.seen else "TIMEOUT") + "\n")
        sys.stdout.flush()
        sys.stdout.buffer.write(p.body)
        return
    print(" ".join(p.seen) if p.seen else "TIMEOUT")


if __name__ == "__main__":
    main()
