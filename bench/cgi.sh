#!/usr/bin/env bash
# The same small shell CGI script through Tavrin (bench/cgi_server.cpp, 16 workers, the default
# cgi_pattern runs *.cgi) and through lighttpd's mod_cgi, each on loopback with 16 connections
# from wrk; then through a Tavrin process that holds BALLAST_MB of resident memory (starting a
# program must not cost more in a large process). Prints the rates and their ratios, all
# measured in one run.
# Usage: bash bench/cgi.sh [SECONDS [BALLAST_MB]]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
ballast=${2:-2048}
bash scripts/setup.sh
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v lighttpd >/dev/null || need+=(lighttpd)
if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF >/dev/null
cmake --build build-bench --target cgi_server -j"$(nproc)" >/dev/null

work=$(mktemp -d)
tavrin_pid=""
big_pid=""
lighttpd_pid=""
cleanup() {
    [ -n "$tavrin_pid" ] && kill "$tavrin_pid" 2>/dev/null || true
    [ -n "$big_pid" ] && kill "$big_pid" 2>/dev/null || true
    [ -n "$lighttpd_pid" ] && kill "$lighttpd_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/root"
cat >"$work/root/hello.cgi" <<'EOF'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\nhello from a shell script\n'
EOF
chmod 755 "$work/root/hello.cgi"

# A free port for lighttpd, which cannot report the one it bound.
lport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/lighttpd.conf" <<EOF
server.document-root = "$work/root"
server.bind = "127.0.0.1"
server.port = $lport
server.modules = ("mod_cgi")
cgi.assign = (".cgi" => "")
server.errorlog = "$work/lighttpd.err"
server.max-keep-alive-requests = 1000
EOF

build-bench/cgi_server "$work/root" >"$work/ports.txt" 2>"$work/tavrin.err" &
tavrin_pid=$!
build-bench/cgi_server "$work/root" "$ballast" >"$work/big_ports.txt" 2>"$work/big.err" &
big_pid=$!
lighttpd -D -f "$work/lighttpd.conf" &
lighttpd_pid=$!
for _ in $(seq 300); do grep -q "listening on port" "$work/ports.txt" && break; sleep 0.1; done
for _ in $(seq 300); do grep -q "listening on port" "$work/big_ports.txt" && break; sleep 0.1; done
port=$(awk '/listening on port/ {print $4; exit}' "$work/ports.txt")
big_port=$(awk '/listening on port/ {print $4; exit}' "$work/big_ports.txt")
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$lport/hello.cgi" && break; sleep 0.1; done

for url in "http://127.0.0.1:$port/hello.cgi" "http://127.0.0.1:$big_port/hello.cgi" \
    "http://127.0.0.1:$lport/hello.cgi"; do
    [ "$(curl -s "$url")" = "hello from a shell script" ] || { echo "no CGI answer from $url" >&2; exit 1; }
done

rate() { # url -> requests per second
    wrk -t4 -c16 -d"${secs}s" "$1" | tee -a "$work/wrk.txt" | awk '/Requests\/sec/ {print $2}'
}
echo "== shell CGI script, 16 connections, ${secs}s each"
tavrin=$(rate "http://127.0.0.1:$port/hello.cgi")
lighttpd=$(rate "http://127.0.0.1:$lport/hello.cgi")
big=$(rate "http://127.0.0.1:$big_port/hello.cgi")
cat "$work/wrk.txt"
big_rss=$(awk '/VmRSS/ {print $2 / 1024 " MB"}' /proc/$big_pid/status)
echo "tavrin:   $tavrin requests/s"
echo "lighttpd: $lighttpd requests/s"
echo "tavrin with $big_rss resident: $big requests/s"
awk -v t="$tavrin" -v l="$lighttpd" -v b="$big" 'BEGIN {
    printf "ratio tavrin/lighttpd: %.2fx\n", t / l
    printf "ratio large/small tavrin process: %.2fx\n", b / t }'
