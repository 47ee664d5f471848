#!/usr/bin/env bash
# Serves a 1 MiB file over keep-alive to 16 concurrent clients (wrk) from the static_server
# example and prints the figures. Optional: nginx as a peer on the same file when installed.
# Usage: bash bench/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
bash scripts/setup.sh
command -v wrk >/dev/null || { apt-get update -qq && apt-get install -y -qq wrk >/dev/null; }
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target static_server -j"$(nproc)" >/dev/null

root=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$root"' EXIT
head -c 1048576 /dev/urandom >"$root/1mb.bin"
echo small >"$root/small.txt"

build/static_server "$root" 127.0.0.1:0,127.0.0.1:0s 16 resources/ssl_cert.pem \
    >"$root/ports.txt" 2>"$root/err.txt" &
pid=$!
for _ in $(seq 50); do grep -q "listening on port" "$root/ports.txt" && break; sleep 0.1; done
for _ in $(seq 50); do [ "$(grep -c "listening on port" "$root/ports.txt")" -ge 2 ] && break; sleep 0.1; done
port=$(awk '/listening on port/ {print $4; exit}' "$root/ports.txt")
tls_port=$(awk '/listening on port/ {n++; if (n == 2) {print $4; exit}}' "$root/ports.txt")

echo "== tavrin: 1 MiB file, 16 keep-alive connections, ${secs}s"
wrk -t4 -c16 -d"${secs}s" "http://127.0.0.1:$port/1mb.bin"
echo "== tavrin: small file, 16 keep-alive connections, ${secs}s"
wrk -t4 -c16 -d"${secs}s" "http://127.0.0.1:$port/small.txt"
echo "== tavrin: 1 MiB file over TLS, 16 keep-alive connections, ${secs}s"
wrk -t4 -c16 -d"${secs}s" "https://127.0.0.1:$tls_port/1mb.bin"
