#!/usr/bin/env bash
# The same small shell CGI script through Tavrin (the static_server example, whose default
# cgi_pattern runs *.cgi) and through lighttpd's mod_cgi, each on loopback with 16 connections
# from wrk; prints both rates and their ratio, measured in one run.
# Usage: bash bench/cgi.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
bash scripts/setup.sh
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v lighttpd >/dev/null || need+=(lighttpd)
if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF >/dev/null
cmake --build build-bench --target static_server -j"$(nproc)" >/dev/null

work=$(mktemp -d)
tavrin_pid=""
lighttpd_pid=""
cleanup() {
    [ -n "$tavrin_pid" ] && kill "$tavrin_pid" 2>/dev/null || true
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

build-bench/static_server "$work/root" 127.0.0.1:0 16 >"$work/ports.txt" 2>"$work/tavrin.err" &
tavrin_pid=$!
lighttpd -D -f "$work/lighttpd.conf" &
lighttpd_pid=$!
for _ in $(seq 50); do grep -q "listening on port" "$work/ports.txt" && break; sleep 0.1; done
port=$(awk '/listening on port/ {print $4; exit}' "$work/ports.txt")
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$lport/hello.cgi" && break; sleep 0.1; done

for url in "http://127.0.0.1:$port/hello.cgi" "http://127.0.0.1:$lport/hello.cgi"; do
    [ "$(curl -s "$url")" = "hello from a shell script" ] || { echo "no CGI answer from $url" >&2; exit 1; }
done

rate() { # url -> requests per second
    wrk -t4 -c16 -d"${secs}s" "$1" | tee -a "$work/wrk.txt" | awk '/Requests\/sec/ {print $2}'
}
echo "== shell CGI script, 16 connections, ${secs}s each"
tavrin=$(rate "http://127.0.0.1:$port/hello.cgi")
lighttpd=$(rate "http://127.0.0.1:$lport/hello.cgi")
cat "$work/wrk.txt"
echo "tavrin:   $tavrin requests/s"
echo "lighttpd: $lighttpd requests/s"
awk -v t="$tavrin" -v l="$lighttpd" 'BEGIN { printf "ratio tavrin/lighttpd: %.2fx\n", t / l }'
