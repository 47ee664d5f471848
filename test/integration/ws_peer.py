#!/usr/bin/env python3
"""A python3-websockets peer for the WebSocket integration tests.

client URL  echoes text and binary messages of the sizes below through an echo server, sends a
            ping and closes; prints one line per check and exits 0 when all passed.
server      serves on 127.0.0.1 (a free port, printed as "listening on port N"): greets each
            client with the text "hello", then echoes every message. The library requires
            clients to mask their frames, so an unmasked frame ends the connection with 1002.
            Exits after the first connection has ended, printing how it closed.
"""
import asyncio
import ssl
import sys

import websockets

SIZES = [0, 1, 125, 126, 65535, 65536, 1 << 20]
WAIT = 5  # seconds for any one answer


def pattern(n):
    return "".join(chr(ord("a") + i % 26) for i in range(n))


async def run_client(url):
    context = None
    if url.startswith("wss:"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    failures = 0
    # Every wait is bounded, so that an echo that never comes fails the check within seconds
    # (a frame whose length is misread waits for bytes that never come).
    async with websockets.connect(
        url, ssl=context, max_size=None, compression=None, open_timeout=WAIT, close_timeout=2
    ) as ws:
        for n in SIZES:
            text = pattern(n)
            for message in (text, text.encode()):
                await ws.send(message)
                kind = "text" if isinstance(message, str) else "binary"
                try:
                    echo = await asyncio.wait_for(ws.recv(), WAIT)
                except asyncio.TimeoutError:
                    # The stream is out of step from here on: nothing later can pass.
                    print(f"FAIL {kind} {n}: no echo within {WAIT} s", flush=True)
                    return 1
                ok = echo == message
                failures += not ok
                print(f"{'ok' if ok else 'FAIL'} {kind} {n}", flush=True)
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, WAIT)
        print("ok ping", flush=True)
        await ws.close(1000, "done")
        ok = ws.close_code == 1000
        failures += not ok
        print(f"{'ok' if ok else 'FAIL'} close {ws.close_code}", flush=True)
    return 1 if failures else 0


async def run_server():
    done = asyncio.get_running_loop().create_future()

    async def handler(ws, path=None):
        try:
            await ws.send("hello")
            async for message in ws:
                await ws.send(message)
        except websockets.ConnectionClosed:
            pass
        finally:
            if not done.done():
                done.set_result((ws.close_code, ws.close_reason))

    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"listening on port {port}", flush=True)
        code, reason = await asyncio.wait_for(done, 2 * WAIT)
        print(f"closed {code} {reason}", flush=True)
    return 0


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "client":
        return asyncio.run(run_client(sys.argv[2]))
    if len(sys.argv) >= 2 and sys.argv[1] == "server":
        return asyncio.run(run_server())
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
