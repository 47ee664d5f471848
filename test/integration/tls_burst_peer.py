#!/usr/bin/env python3
"""A TLS client that sends several records in one write, for the engine suite.

Usage: tls_burst_peer.py PORT MODE
  kept       handshake, then four requests, each its own record, in one write
  handshake  the same four records in the write that ends the handshake (the client Finished)
  websocket  handshake, a WebSocket upgrade and its 101, then three text frames ("one", "two",
             "three"), each its own record, in one write
A server that reads ahead takes all the records in one read; those it has not decrypted yet
never make the socket readable again. Prints what came back: the answers up to the server's
close (the last request asks for it), or the payloads of the echoed frames, one a line. Exits
with 1 when the server stops answering for 10 s.
"""
import socket
import ssl
import sys

port, mode = int(sys.argv[1]), sys.argv[2]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["http/1.1"])
sock = socket.create_connection(("127.0.0.1", port), timeout=10)
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(incoming, outgoing)


def flush():
    data = outgoing.read()
    if data:
        sock.sendall(data)


def fill():
    """False once the server has closed."""
    try:
        data = sock.recv(65536)
    except socket.timeout:
        sys.stdout.write(got.decode("latin-1"))
        sys.exit("no answer for 10 s")
    if not data:
        return False
    incoming.write(data)
    return True


got = b""


def read_some():
    """Decrypted bytes appended to got; False at the server's close."""
    global got
    while True:
        try:
            data = tls.read(65536)
            got += data
            return len(data) > 0  # nothing: the server's close notice
        except ssl.SSLWantReadError:
            flush()
            if not fill():
                return False
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
            return False


while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        flush()
        fill()
if mode != "handshake":
    flush()

requests = [
    b"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
]
if mode == "websocket":
    tls.write(b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    flush()
    while b"\r\n\r\n" not in got:
        if not read_some():
            sys.exit("closed before the upgrade")
    if not got.startswith(b"HTTP/1.1 101"):
        sys.exit("no upgrade: %r" % got)
    got = got[got.index(b"\r\n\r\n") + 4:]
    words = [b"one", b"two", b"three"]
    # Masked text frames (mask 0), each written alone: a record each.
    requests = [b"\x81" + bytes([0x80 | len(w)]) + b"\x00\x00\x00\x00" + w for w in words]

for r in requests:
    tls.write(r)
flush()  # every record at once

if mode != "websocket":
    while read_some():
        pass
    sys.stdout.write(got.decode("latin-1"))
    sys.exit(0)

echoed = []
while len(echoed) < 3:
    # Server frames are unmasked and short here: two bytes of head, then the payload.
    while len(got) >= 2 and len(got) >= 2 + (got[1] & 0x7F):
        n = got[1] & 0x7F
        echoed.append(got[2:2 + n].decode("latin-1"))
        got = got[2 + n:]
    if len(echoed) < 3 and not read_some():
        break
print("\n".join(echoed))
sys.exit(0 if len(echoed) == 3 else 1)
