#!/usr/bin/env bash
# HTTP/2 benchmark of the tavrin program against nginx (http2 on) and h2o on loopback, over TLS
# with ALPN, with h2load (nghttp2-client): a 100-byte file at 16 connections x 10 streams and a
# 1 MiB file at 16 connections x 4 streams. The servers are interleaved within each round and
# every case is repeated; medians are reported with the ratios tavrin/nginx and tavrin/h2o.
# Then a page of 1 HTML and 50 small images is loaded from tavrin in headless Chromium (a fresh
# profile each time, the test certificate accepted by a flag) over h2 and over HTTP/1.1
# (--disable-http2: Chromium's 6 connections per host), interleaved; the load event's time
# (PerformanceNavigationTiming.loadEventStart) is compared. The report is printed and written
# to bench/results/.
# Usage: bash bench/http2.sh [SECONDS_PER_RUN [ROUNDS [PAGE_LOADS_PER_ROUND]]]
# Environment: SERVER_CPUS=0-3 LOAD_CPUS=4-7, the cores (taskset lists) of the servers (each
# runs a thread or process per server core) and of h2load and Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-3}
rounds=${2:-3}
page_loads=${3:-5}
threads=${H2LOAD_THREADS:-4}
# The servers and the clients (h2load, Chromium) run on separate cores.
server_cpus=${SERVER_CPUS:-0-3}
load_cpus=${LOAD_CPUS:-4-7}

bash scripts/setup.sh
need=()
for p in nginx h2o nghttp2-client chromium; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF >/dev/null
cmake --build build-bench --target tavrin_app -j8 >/dev/null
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
mkdir -p "$root" "$work/nginx"
chmod 755 "$work"
head -c 100 /dev/urandom >"$root/100b.bin"
head -c 1048576 /dev/urandom >"$root/1m.bin"
# The page: 50 PNG images of 32 x 32 random pixels (about 3 KiB each) and the HTML that shows
# them and notes the load event's time and the protocol in its body once the load is over.
mkdir -p "$root/page"
python3 - "$root/page" <<'EOF'
import random, struct, sys, zlib
def png(seed, w=32, h=32):
    r = random.Random(seed)
    raw = b"".join(b"\0" + bytes(r.randrange(256) for _ in range(w * 3)) for _ in range(h))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
for i in range(50):
    open(f"{sys.argv[1]}/img{i:02d}.png", "wb").write(png(i))
imgs = "".join(f'<img src="img{i:02d}.png" width="32" height="32">' for i in range(50))
open(f"{sys.argv[1]}/index.html", "w").write(
    "<!doctype html><html><head><title>page</title></head><body>" + imgs +
    "<script>addEventListener('load', () => setTimeout(() => {"
    "const t = performance.getEntriesByType('navigation')[0];"
    "document.body.dataset.load = t.loadEventStart.toFixed(1);"
    "document.body.dataset.proto = t.nextHopProtocol; }, 0));</script></body></html>")
EOF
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

cores=$(taskset -c "$server_cpus" nproc)
declare -A port
for s in tavrin nginx h2o; do port[$s]=$(free_port); done

taskset -c "$server_cpus" build-bench/tavrin -q -document_root "$root" -num_threads 50 -enable_keep_alive yes \
    -listening_ports "127.0.0.1:${port[tavrin]}s" -ssl_certificate "$cert" >"$work/tavrin.out" 2>&1 &
pids+=($!)

cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $cores;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 16384; }
http {
    access_log off;
    sendfile on;
    # h2load keeps its connections for the whole run: nginx would end each after 1,000 requests.
    keepalive_requests 1000000;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:${port[nginx]} ssl http2 reuseport;
        ssl_certificate $cert;
        ssl_certificate_key $cert;
        root $root;
    }
}
EOF
taskset -c "$server_cpus" nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)

cat >"$work/h2o.conf" <<EOF
num-threads: $cores
access-log: /dev/null
error-log: $work/h2o.err
user: nobody
listen:
  host: 127.0.0.1
  port: ${port[h2o]}
  ssl:
    certificate-file: $cert
    key-file: $cert
hosts:
  default:
    paths:
      /:
        file.dir: $root
EOF
taskset -c "$server_cpus" h2o -c "$work/h2o.conf" >"$work/h2o.out" 2>&1 &
pids+=($!)

for s in tavrin nginx h2o; do wait_port "${port[$s]}"; done

# One h2load run; appends "case server round req_per_s bytes_per_s failed" to the results.
results=$work/results.txt
: >"$results"
run_h2load() { # server case round
    local s=$1 c=$2 r=$3 path streams
    case $c in
    small) path=/100b.bin streams=10 ;;
    large) path=/1m.bin streams=4 ;;
    esac
    taskset -c "$load_cpus" h2load -D "$secs" -c 16 -m "$streams" -t "$threads" "https://127.0.0.1:${port[$s]}$path" \
        >"$work/h2load.out" 2>&1 || true
    python3 - "$work/h2load.out" "$c" "$s" "$r" <<'EOF' >>"$results"
import re, sys
out = open(sys.argv[1]).read()
m = re.search(r"finished in [\d.]+s, ([\d.]+) req/s, ([\d.]+)(B|KB|MB|GB)/s", out)
rps, bps = (float(m.group(1)), float(m.group(2)) * {"B": 1, "KB": 1e3, "MB": 1e6, "GB": 1e9}[m.group(3)]) if m else (0.0, 0.0)
f = re.search(r"requests: \d+ total, \d+ started, \d+ done, \d+ succeeded, (\d+) failed, (\d+) errored", out)
failed = int(f.group(1)) + int(f.group(2)) if f else -1
print(*sys.argv[2:], f"{rps:.1f}", f"{bps:.0f}", failed)
EOF
}

# One page load in a fresh headless Chromium; appends "page proto round ms" to the results.
run_page() { # proto (h2 or http/1.1) round
    local flags=() profile
    [ "$1" = http/1.1 ] && flags+=(--disable-http2)
    profile=$(mktemp -d "$work/chromium.XXXXXX")
    timeout 60 taskset -c "$load_cpus" chromium --headless --no-sandbox --disable-gpu --ignore-certificate-errors \
        --user-data-dir="$profile" "${flags[@]}" --dump-dom \
        "https://127.0.0.1:${port[tavrin]}/page/index.html" 2>/dev/null |
        python3 -c '
import re, sys
m = re.search(r"data-load=\"([\d.]+)\" data-proto=\"([^\"]*)\"", sys.stdin.read())
if m and m.group(2) == sys.argv[1]:
    print("page", sys.argv[1], sys.argv[2], m.group(1))' "$1" "$2" >>"$results" || true
    rm -rf "$profile"
}

echo "HTTP/2 benchmark: ${secs}s per run, $rounds rounds, h2load -c16 -t$threads, $cores cores"
# The figures hold only for a quiet machine: the load average before and after goes with them.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for r in $(seq "$rounds"); do
    for c in small large; do
        for s in tavrin nginx h2o; do run_h2load "$s" "$c" "$r"; done
    done
    for _ in $(seq "$page_loads"); do
        for proto in h2 http/1.1; do run_page "$proto" "$r"; done
    done
    echo "round $r done (load average $(cut -d' ' -f1-3 /proc/loadavg))"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

mkdir -p bench/results
stamp=$(date -u +%Y-%m-%d-%H%M)
report=bench/results/http2-$stamp.md
python3 - "$results" "$cores" "$secs" "$rounds" "$(nginx -v 2>&1 | sed 's/.*\///')" \
    "$(h2o -v 2>&1 | head -1 | awk '{print $3}')" "$stamp" "$load_before" "$load_after" <<'EOF' | tee "$report"
import statistics, sys
from collections import defaultdict
path, cores, secs, rounds, nginx_v, h2o_v, stamp, load_before, load_after = sys.argv[1:]
rows = defaultdict(list)
pages = defaultdict(list)
for line in open(path):
    if line.startswith("page "):
        _, proto, r, ms = line.split()
        pages[proto].append(float(ms))
        continue
    c, s, r, rps, bps, failed = line.split()
    rows[(c, s)].append((float(rps), float(bps), int(failed)))
names = {"small": "100 B file, 16 connections x 10 streams",
         "large": "1 MiB file, 16 connections x 4 streams"}
print(f"# HTTP/2 benchmark, {stamp} UTC\n")
print(f"h2load over TLS (ALPN h2) on loopback, {cores} cores, {secs} s per run, {rounds} rounds "
      f"interleaved; medians. nginx {nginx_v} (http2 on), h2o {h2o_v}. Load average "
      f"{load_before} before, {load_after} after.\n")
print("| case | tavrin req/s | nginx req/s | h2o req/s | tavrin/nginx | tavrin/h2o | failed (t/n/h) |")
print("|---|---|---|---|---|---|---|")
for c in ("small", "large"):
    med = {s: statistics.median(x[0] for x in rows[(c, s)]) if rows[(c, s)] else 0.0
           for s in ("tavrin", "nginx", "h2o")}
    fails = "/".join(str(sum(x[2] for x in rows[(c, s)])) for s in ("tavrin", "nginx", "h2o"))
    ratio = lambda a, b: f"{a / b:.2f}" if b else "-"
    print(f"| {names[c]} | {med['tavrin']:.0f} | {med['nginx']:.0f} | {med['h2o']:.0f} | "
          f"{ratio(med['tavrin'], med['nginx'])} | {ratio(med['tavrin'], med['h2o'])} | {fails} |")
if pages:
    h2 = statistics.median(pages["h2"]) if pages["h2"] else 0.0
    h1 = statistics.median(pages["http/1.1"]) if pages["http/1.1"] else 0.0
    print("\nPage of 1 HTML + 50 images (about 3 KiB each) from tavrin in headless Chromium over "
          "TLS, a fresh profile per load; load event time, median of "
          f"{len(pages['h2'])} (h2) and {len(pages['http/1.1'])} (HTTP/1.1) loads.\n")
    print("| protocol | load ms (median) | min | max |")
    print("|---|---|---|---|")
    for proto, label in (("h2", "h2"), ("http/1.1", "HTTP/1.1, 6 connections")):
        v = pages[proto]
        if v:
            print(f"| {label} | {statistics.median(v):.1f} | {min(v):.1f} | {max(v):.1f} |")
    if h1:
        print(f"\nh2 / HTTP/1.1 load time: {h2 / h1:.2f} (goal <= 1.0)")
EOF
