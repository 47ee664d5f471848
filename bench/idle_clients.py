#!/usr/bin/env python3
"""Opens COUNT keep-alive connections to 127.0.0.1:PORT, sends one request on each and reads its
answer, then keeps every connection open and idle until standard input closes.
Prints "answered N of COUNT in S s" once the answers are in (or after the wait runs out).
Usage: idle_clients.py PORT COUNT PATH [WAIT_SECONDS]"""
import selectors
import socket
import sys
import time

port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
wait = float(sys.argv[4]) if len(sys.argv) > 4 else 60.0
request = ("GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % path).encode()
sel = selectors.DefaultSelector()
socks = []
t0 = time.time()
for _ in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    socks.append(s)
    sel.register(s, selectors.EVENT_WRITE, {"sent": False, "data": b"", "done": False})
answered = 0
deadline = time.time() + wait
while answered < count and time.time() < deadline:
    for key, ev in sel.select(timeout=0.5):
        s, st = key.fileobj, key.data
        if not st["sent"] and ev & selectors.EVENT_WRITE:
            try:
                s.send(request)
            except OSError:
                sel.unregister(s)
                continue
            st["sent"] = True
            sel.modify(s, selectors.EVENT_READ, st)
        elif ev & selectors.EVENT_READ:
            try:
                chunk = s.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                sel.unregister(s)
                continue
            st["data"] += chunk
            head, sep, body = st["data"].partition(b"\r\n\r\n")
            if sep:
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                if len(body) >= length:
                    answered += 1
                    sel.unregister(s)
                    st["done"] = True
print("answered %d of %d in %.1f s" % (answered, count, time.time() - t0), flush=True)
sys.stdin.read()
for s in socks:
    s.close()
