#!/usr/bin/env bash
# Static-file benchmark of the tavrin program against nginx and lighttpd on loopback, over one
# document root: a 100-byte file with keep-alive and with "Connection: close", a 16 KiB and a
# 1 MiB file, and the 100-byte file over TLS, each at 1, 16, 48 and 256 connections. The servers
# are interleaved within each round and every case is repeated; medians are reported with the
# ratios tavrin/nginx and tavrin/lighttpd, tavrin's resident memory idle and under load, and the
# self-test's wall time. The report is printed and written to bench/results/.
# Usage: bash bench/run.sh [SECONDS_PER_RUN [ROUNDS]]   (CONNS="1 16" CASES="small_ka" to narrow)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-3}
rounds=${2:-3}
conns=${CONNS:-"1 16 48 256"}
cases=${CASES:-"small_ka small_close 16k 1m tls_ka"}
threads=${WRK_THREADS:-4}

bash scripts/setup.sh
need=()
for p in wrk nginx lighttpd lighttpd-mod-openssl; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF >/dev/null
cmake --build build-bench --target tavrin_app unit_test -j"$(nproc)" >/dev/null

# 256 connections per server and the peers' own descriptors need more than the usual 1,024.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

root=$work/root
mkdir -p "$root" "$work/nginx" "$work/lighttpd"
# The peers' workers run as an unprivileged user: they must be able to read the files.
chmod 755 "$work"
head -c 100 /dev/urandom >"$root/100b.bin"
head -c 16384 /dev/urandom >"$root/16k.bin"
head -c 1048576 /dev/urandom >"$root/1m.bin"
chmod -R a+rX "$root"
cert=$PWD/resources/ssl_cert.pem

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "port $1 did not open" >&2
    return 1
}

cores=$(nproc)
declare -A http tls
for s in tavrin nginx lighttpd; do
    http[$s]=$(free_port)
    tls[$s]=$(free_port)
done

build-bench/tavrin -q -document_root "$root" -num_threads 50 -enable_keep_alive yes \
    -listening_ports "127.0.0.1:${http[tavrin]},127.0.0.1:${tls[tavrin]}s" \
    -ssl_certificate "$cert" >"$work/tavrin.out" 2>&1 &
tavrin_pid=$!
pids+=("$tavrin_pid")

cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $cores;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 16384; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:${http[nginx]} reuseport;
        listen 127.0.0.1:${tls[nginx]} ssl reuseport;
        ssl_certificate $cert;
        ssl_certificate_key $cert;
        root $root;
    }
}
EOF
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)

cat >"$work/lighttpd/lighttpd.conf" <<EOF
server.modules = ("mod_openssl")
server.document-root = "$root"
server.bind = "127.0.0.1"
server.port = ${http[lighttpd]}
server.pid-file = "$work/lighttpd/lighttpd.pid"
server.errorlog = "$work/lighttpd/error.log"
server.max-keep-alive-requests = 1000000
server.max-fds = 16384
\$SERVER["socket"] == "127.0.0.1:${tls[lighttpd]}" {
    ssl.engine = "enable"
    ssl.pemfile = "$cert"
}
EOF
lighttpd -D -f "$work/lighttpd/lighttpd.conf" &
pids+=($!)

for s in tavrin nginx lighttpd; do
    wait_port "${http[$s]}"
    wait_port "${tls[$s]}"
done

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
rss_idle=$(rss_kb "$tavrin_pid")
rss_load=0

url_for() { # server case
    case $2 in
    small_ka | small_close) echo "http://127.0.0.1:${http[$1]}/100b.bin" ;;
    16k) echo "http://127.0.0.1:${http[$1]}/16k.bin" ;;
    1m) echo "http://127.0.0.1:${http[$1]}/1m.bin" ;;
    tls_ka) echo "https://127.0.0.1:${tls[$1]}/100b.bin" ;;
    esac
}

# One wrk run; appends "case conns server round rps bytes_per_s p99_ms errors" to results.
results=$work/results.txt
: >"$results"
run_wrk() { # server case conns round
    local s=$1 c=$2 n=$3 r=$4 t=$threads extra=()
    [ "$n" -lt "$t" ] && t=$n
    [ "$c" = small_close ] && extra=(-H "Connection: close")
    wrk -t"$t" -c"$n" -d"${secs}s" --latency "${extra[@]}" "$(url_for "$s" "$c")" \
        >"$work/wrk.out" 2>&1 || true
    if [ "$s" = tavrin ]; then
        local now
        now=$(rss_kb "$tavrin_pid")
        [ "$now" -gt "$rss_load" ] && rss_load=$now
    fi
    python3 - "$work/wrk.out" "$c" "$n" "$s" "$r" <<'EOF' >>"$results"
import re, sys
out = open(sys.argv[1]).read()
def num(pat, scale=None):
    m = re.search(pat, out)
    if not m:
        return 0.0
    v = float(m.group(1))
    unit = m.group(2) if m.lastindex and m.lastindex >= 2 else ""
    mult = {"": 1, "B": 1, "KB": 1e3, "MB": 1e6, "GB": 1e9, "us": 1e-3, "ms": 1, "s": 1e3, "m": 6e4}
    return v * mult.get(unit, 1)
rps = num(r"Requests/sec:\s+([\d.]+)")
bps = num(r"Transfer/sec:\s+([\d.]+)(B|KB|MB|GB)")
p99 = num(r"99%\s+([\d.]+)(us|ms|s|m)\b")
errs = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
errs += int(non2xx.group(1)) if non2xx else 0
print(*sys.argv[2:], f"{rps:.1f}", f"{bps:.0f}", f"{p99:.3f}", errs)
EOF
}

echo "tavrin benchmark: ${secs}s per run, $rounds rounds, wrk -t$threads, $cores cores"
for r in $(seq "$rounds"); do
    for c in $cases; do
        for n in $conns; do
            for s in tavrin nginx lighttpd; do
                run_wrk "$s" "$c" "$n" "$r"
            done
        done
    done
    echo "round $r done"
done

TIMEFORMAT=%R
selftest_secs=$( { time (cd test && ../build-bench/unit_test >/dev/null 2>&1); } 2>&1 | tail -1)

mkdir -p bench/results
stamp=$(date -u +%Y-%m-%d-%H%M)
report=bench/results/$stamp.md
python3 - "$results" "$rss_idle" "$rss_load" "$selftest_secs" "$cores" "$secs" "$rounds" \
    "$(nginx -v 2>&1 | sed 's/.*\///')" "$(lighttpd -v 2>&1 | head -1 | sed 's/ (.*//;s/.*\///')" \
    "$(wrk -v 2>&1 | head -1 | awk '{print $2}')" "$threads" "$stamp" <<'EOF' | tee "$report"
import statistics, sys
from collections import defaultdict
path, rss_idle, rss_load, selftest, cores, secs, rounds, nginx_v, lighttpd_v, wrk_v, threads, stamp = sys.argv[1:]
rows = defaultdict(list)
for line in open(path):
    c, n, s, r, rps, bps, p99, errs = line.split()
    rows[(c, int(n), s)].append((float(rps), float(bps), float(p99), int(errs)))
names = {"small_ka": "100 B keep-alive", "small_close": "100 B Connection: close",
         "16k": "16 KiB keep-alive", "1m": "1 MiB keep-alive", "tls_ka": "100 B TLS keep-alive"}
print(f"# Static-file benchmark, {stamp} UTC\n")
print(f"{cores} cores; {secs} s per run, {rounds} rounds interleaved, medians; wrk {wrk_v} with up to "
      f"{threads} threads; nginx {nginx_v} ({cores} workers, reuseport, sendfile, access log off); "
      f"lighttpd {lighttpd_v} (as packaged, mod_openssl for TLS, access log off); tavrin with 50 "
      "workers, keep-alive on, no logs.\n")
print("| case | conns | server | req/s | MB/s | p99 ms | errors | / nginx | / lighttpd |")
print("|---|---|---|---|---|---|---|---|---|")
order = [k for k in names if any(key[0] == k for key in rows)]
for c in order:
    for n in sorted({k[1] for k in rows if k[0] == c}):
        med = {}
        for s in ("tavrin", "nginx", "lighttpd"):
            v = rows.get((c, n, s))
            if v:
                med[s] = (statistics.median(x[0] for x in v), statistics.median(x[1] for x in v),
                          statistics.median(x[2] for x in v), sum(x[3] for x in v))
        for s, (rps, bps, p99, errs) in med.items():
            ratio = lambda peer: (f"{rps / med[peer][0]:.2f}x" if s == "tavrin" and peer in med
                                  and med[peer][0] > 0 else "")
            print(f"| {names[c]} | {n} | {s} | {rps:,.0f} | {bps / 1e6:,.1f} | {p99:.2f} | {errs} "
                  f"| {ratio('nginx')} | {ratio('lighttpd')} |")
print(f"\ntavrin resident memory: {int(rss_idle) / 1024:.1f} MB idle, "
      f"{int(rss_load) / 1024:.1f} MB at most under load.")
print(f"Self-test wall time: {selftest} s.")
EOF
echo "written to $report"
