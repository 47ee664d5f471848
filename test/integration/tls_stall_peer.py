#!/usr/bin/env python3
"""A TLS client that stops inside a record, for the engine suite.

Usage: tls_stall_peer.py PORT MODE
  fresh      handshake, then half of the first request's record
  kept       handshake, one whole request and its answer, then half of the next request's record
  websocket  handshake, a WebSocket upgrade and its 101, then half of a text frame's record
Prints "stalled" once the half record is sent, then holds the connection for 15 s (the test
kills it sooner).
"""
import socket
import ssl
import sys
import time

port, mode = int(sys.argv[1]), sys.argv[2]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
sock = socket.create_connection(("127.0.0.1", port), timeout=10)
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(incoming, outgoing)


def flush():
    data = outgoing.read()
    if data:
        sock.sendall(data)


def fill():
    data = sock.recv(65536)
    if not data:
        sys.exit("server closed")
    incoming.write(data)


def read_until(marker):
    got = b""
    while marker not in got:
        try:
            got += tls.read(65536)
        except ssl.SSLWantReadError:
            flush()
            fill()
    return got


while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        flush()
        fill()
flush()

request = b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
if mode == "kept":
    tls.write(request)
    flush()
    read_until(b"Hello")
elif mode == "websocket":
    tls.write(b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    flush()
    got = read_until(b"\r\n\r\n")
    if not got.startswith(b"HTTP/1.1 101"):
        sys.exit("no upgrade: %r" % got)
    # A masked text frame "hello" (mask 0): one record, of which half goes out.
    request = b"\x81\x85\x00\x00\x00\x00hello"
tls.write(request)
record = outgoing.read()
sock.sendall(record[: len(record) // 2])
print("stalled", flush=True)
time.sleep(15)
