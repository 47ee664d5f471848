#!/usr/bin/env bash
# WebSocket benchmark, all on loopback: 1 KiB text echoes per second over 1 and 16 connections
# against the websocket_echo example and a 10-line echo server on node's `ws` package, measured
# in the same run (the ratio is the figure), then 10,000 idle WebSockets held by the example
# with 50 workers: memory per WebSocket, a new HTTP client's answer time, and every idle one
# still echoing.
# Usage: bash bench/websocket.sh [SECONDS] [IDLE_COUNT]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
idle_count=${2:-10000}
bash scripts/setup.sh
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nodejs npm >/dev/null
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target websocket_echo -j"$(nproc)" >/dev/null
g++ -O2 -std=c++17 -pthread bench/ws_load.cpp -o build/ws_load

nodedir=build/bench-node
if [ ! -d "$nodedir/node_modules/ws" ]; then
    mkdir -p "$nodedir"
    npm install --prefix "$nodedir" --no-audit --no-fund --silent ws >/dev/null
fi
cat >"$nodedir/echo.js" <<'EOF'
// The peer: an echo server on node's ws package.
const { WebSocketServer } = require('ws');
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false }, () => {
  console.log('listening on port ' + wss.address().port);
});
wss.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
});
EOF

tmp=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT

wait_port() { # file -> port
    for _ in $(seq 100); do
        grep -q "listening on port" "$1" 2>/dev/null && break
        sleep 0.1
    done
    awk '/listening on port/ {print $4; exit}' "$1"
}

build/websocket_echo 127.0.0.1:0 50 >"$tmp/tavrin.out" 2>"$tmp/tavrin.err" &
pids+=($!)
node "$nodedir/echo.js" >"$tmp/node.out" 2>&1 &
pids+=($!)
tport=$(wait_port "$tmp/tavrin.out")
nport=$(wait_port "$tmp/node.out")

echo "== 1 KiB text echoes per second (each connection waits for its echo), ${secs}s each"
printf "%-12s %12s %12s %8s\n" connections tavrin node-ws ratio
for c in 1 16; do
    t=$(build/ws_load echo "$tport" "$c" "$secs" 1024 | awk '/echoes/ {print $2}')
    n=$(build/ws_load echo "$nport" "$c" "$secs" 1024 | awk '/echoes/ {print $2}')
    printf "%-12s %12s %12s %8s\n" "$c" "$t" "$n" "$(awk -v a="$t" -v b="$n" 'BEGIN {printf "%.2f", a / b}')"
done
kill "${pids[@]}" 2>/dev/null || true
pids=()

echo "== ${idle_count} idle WebSockets, 50 workers"
ulimit -n "$(ulimit -Hn)"
build/websocket_echo 127.0.0.1:0 50 >"$tmp/idle_server.out" 2>"$tmp/idle_server.err" &
spid=$!
pids+=($spid)
iport=$(wait_port "$tmp/idle_server.out")
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
rss_before=$(rss "$spid")
mkfifo "$tmp/go"
build/ws_load idle "$iport" "$idle_count" <"$tmp/go" >"$tmp/idle.out" 2>&1 &
lpid=$!
exec 3>"$tmp/go"
for _ in $(seq 1200); do
    grep -q '^ready' "$tmp/idle.out" && break
    kill -0 "$lpid" 2>/dev/null || break
    sleep 0.1
done
rss_held=$(rss "$spid")
echo go >&3
exec 3>&-
status=0
wait "$lpid" || status=$?
grep -v '^ready' "$tmp/idle.out"
held=$(awk '/open idle WebSockets/ {print $4}' "$tmp/idle.out")
echo "server RSS: ${rss_before} KiB before, ${rss_held} KiB with ${held:-0} open"
if [ "${held:-0}" -gt 0 ]; then
    awk -v a="$rss_before" -v b="$rss_held" -v n="$held" \
        'BEGIN {printf "memory per idle WebSocket: %.1f KiB\n", (b - a) / n}'
fi
exit $status
