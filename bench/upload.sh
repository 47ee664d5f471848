#!/usr/bin/env bash
# A 100 MB multipart upload (curl -F, stored by hs_upload) against the same 100 MB sent as a
# plain request body (stored with 8192-byte reads, as PUT does), on one server over loopback;
# and the server's peak RSS after a 10 MB and after a 100 MB upload, each in a fresh process.
# Usage: bash bench/upload.sh [REPEATS]
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${1:-5}
bash scripts/setup.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF >/dev/null
cmake --build build-bench --target tavrin -j8 >/dev/null
g++ -std=c++17 -O2 -Iinclude bench/upload_server.cpp build-bench/libtavrin.a -lpthread -ldl \
    -o build-bench/upload_server

work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
head -c 10000000 /dev/urandom >"$work/10mb.bin"
head -c 100000000 /dev/urandom >"$work/100mb.bin"
mkdir "$work/in"

start_server() {
    rm -f "$work/fifo" && mkfifo "$work/fifo"
    build-bench/upload_server "$work/in" <"$work/fifo" >"$work/port.txt" &
    pid=$!
    exec 3>"$work/fifo" # the server runs until this closes
    for _ in $(seq 100); do grep -q "listening on port" "$work/port.txt" && break; sleep 0.05; done
    port=$(awk '/listening on port/ {print $4; exit}' "$work/port.txt")
}
stop_server() {
    exec 3>&-
    wait "$pid" 2>/dev/null || true
    pid=
}
peak_kb() { awk '/VmHWM/ {print $2}' "/proc/$pid/status"; }

# Expect: 100-continue is switched off so that both runs start sending at once. The stored
# file is removed before each run, so that neither pays for dropping the previous one.
upload() {
    rm -f "$work/in/100mb.bin"
    curl -s -o /dev/null -w '%{time_total}\n' -H 'Expect:' -F "f=@$1" "http://127.0.0.1:$port/upload"
}
# The same multipart body, made beforehand and sent as it is (no curl -F on the client side).
prebuilt() {
    rm -f "$work/in/100mb.bin"
    curl -s -o /dev/null -w '%{time_total}\n' -H 'Expect:' --data-binary "@$work/body.bin" \
        -H 'Content-Type: multipart/form-data; boundary=XyZb0undary' "http://127.0.0.1:$port/upload"
}
plain() {
    rm -f "$work/in/plain.bin"
    curl -s -o /dev/null -w '%{time_total}\n' -H 'Expect:' --data-binary "@$1" \
        -H 'Content-Type: application/octet-stream' "http://127.0.0.1:$port/plain"
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

{
    printf -- '--XyZb0undary\r\nContent-Disposition: form-data; name="f"; filename="100mb.bin"\r\n'
    printf 'Content-Type: application/octet-stream\r\n\r\n'
    cat "$work/100mb.bin"
    printf -- '\r\n--XyZb0undary--\r\n'
} >"$work/body.bin"

start_server
upload "$work/100mb.bin" >/dev/null # warm the page cache
cmp -s "$work/100mb.bin" "$work/in/100mb.bin" || { echo "stored upload differs"; exit 1; }
# Runs alternate, so that load from elsewhere on the machine falls on all three alike.
: >"$work/t_up" >"$work/t_pre" >"$work/t_plain"
c_up=0 c_pre=0 c_plain=0
for _ in $(seq "$reps"); do
    c=$(cpu_ticks); upload "$work/100mb.bin" >>"$work/t_up"; c_up=$((c_up + $(cpu_ticks) - c))
    c=$(cpu_ticks); prebuilt >>"$work/t_pre"; c_pre=$((c_pre + $(cpu_ticks) - c))
    c=$(cpu_ticks); plain "$work/100mb.bin" >>"$work/t_plain"; c_plain=$((c_plain + $(cpu_ticks) - c))
done
t_up=$(median <"$work/t_up") t_pre=$(median <"$work/t_pre") t_plain=$(median <"$work/t_plain")
stop_server

start_server
base_kb=$(peak_kb)
upload "$work/10mb.bin" >/dev/null
rss10=$(peak_kb)
stop_server
start_server
upload "$work/100mb.bin" >/dev/null
rss100=$(peak_kb)
stop_server

awk -v u="$t_up" -v q="$t_pre" -v p="$t_plain" -v cu="$c_up" -v cq="$c_pre" -v cp="$c_plain" \
    -v n="$reps" -v b="$base_kb" -v r10="$rss10" -v r100="$rss100" 'BEGIN {
    printf "median of %d runs, 100 MB each; server CPU in clock ticks over all runs\n", n
    printf "multipart, curl -F:        %.3f s (%4.0f MB/s), server CPU %d\n", u, 100 / u, cu
    printf "multipart, prebuilt body:  %.3f s (%4.0f MB/s), server CPU %d\n", q, 100 / q, cq
    printf "plain body:                %.3f s (%4.0f MB/s), server CPU %d\n", p, 100 / p, cp
    printf "throughput ratio to plain: curl -F %.2f, prebuilt %.2f\n", p / u, p / q
    printf "server CPU ratio plain/multipart (prebuilt): %.2f\n", cp / cq
    printf "server peak RSS: idle %d KB, after a 10 MB upload %d KB, after a 100 MB upload %d KB\n", b, r10, r100
}'
