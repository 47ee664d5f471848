#!/usr/bin/env bash
# Connections beyond the worker count: a 100-byte file over keep-alive and "Connection: close"
# at 256 connections, keep-alive at 16, and 10,000 idle keep-alive connections (held? how fast
# is a new client answered? resident memory per idle connection), for the static_server example
# with 50 workers and for nginx (one worker process per core, reuseport, access log off).
# Rounds interleave the servers so that drift on a shared machine hits them alike; the figures
# are medians over the rounds, with ratios to nginx from the same run.
# Usage: bash bench/event_stage.sh [SECONDS [ROUNDS [BEFORE_REV]]]
#   BEFORE_REV: also measure the library as of that git revision ("before" column).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
rounds=${2:-3}
before_rev=${3:-}
idle=10000
workers=50
bash scripts/setup.sh
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || need+=(nginx)
command -v curl >/dev/null || need+=(curl)
if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
# 10,000 clients and their server in one machine: the benchmark raises its own limit.
hard=$(ulimit -Hn)
if [ "$hard" = unlimited ] || [ "$hard" -gt 65536 ]; then hard=65536; fi
ulimit -n "$hard"

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF >/dev/null
cmake --build build-bench --target static_server -j8 >/dev/null
servers=(nginx after)
declare -A binary=([after]=build-bench/static_server)
if [ -n "$before_rev" ]; then
    # Kept between runs: the sources of that revision and their build.
    before=build-bench/before-$(git rev-parse --short "$before_rev")
    if [ ! -x "$before/build/static_server" ]; then
        mkdir -p "$before"
        git archive "$before_rev" | tar -x -C "$before"
        cmake -S "$before" -B "$before/build" -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF >/dev/null
        cmake --build "$before/build" --target static_server -j8 >/dev/null
    fi
    binary[before]=$before/build/static_server
    servers=(nginx before after)
fi

root=$work/root
mkdir -p "$root"
head -c 100 /dev/zero | tr '\0' 'x' >"$root/100.bin"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_nginx() {
    local port=$1 dir=$work/nginx
    mkdir -p "$dir/logs"
    cat >"$dir/nginx.conf" <<EOF
worker_processes auto;
worker_rlimit_nofile 65536;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 20000; }
http {
    access_log off;
    sendfile on;
    keepalive_requests 100000000;
    keepalive_timeout 300s;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server { listen 127.0.0.1:$port reuseport; root $root; }
}
EOF
    nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' 2>>"$dir/logs/stderr" &
    server_pid=$!
}

start_tavrin() {
    local which=$1 port=$2
    "${binary[$which]}" "$root" "127.0.0.1:$port" "$workers" >"$work/$which.out" 2>"$work/$which.err" &
    server_pid=$!
}

wait_port() {
    for _ in $(seq 100); do
        curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/100.bin" && return 0
        sleep 0.05
    done
    echo "server on port $1 did not come up" >&2
    return 1
}

# wrk's requests/s, and its p99 in ms.
run_wrk() { # port connections extra-args...
    local port=$1 conns=$2
    shift 2
    wrk -t4 -c"$conns" -d"${secs}s" --latency "$@" "http://127.0.0.1:$port/100.bin" 2>&1 |
        awk '/Requests\/sec/ {rps=$2} /^ +99%/ {v=$2; if (v ~ /us$/) {sub("us","",v); v/=1000}
             else if (v ~ /ms$/) {sub("ms","",v)} else if (v ~ /s$/) {sub("s","",v); v*=1000}
             p99=v} END {printf "%s %s\n", rps, p99}'
}

# SIGTERM, and SIGKILL after 5 s: an older static_server may take the signal on a thread that
# is not waiting for it.
stop_server() {
    kill "$1" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

rss_kib() { # pid: resident set of the process and its children (nginx's workers)
    local total=0 p
    for p in $1 $(pgrep -P "$1" || true); do
        total=$((total + $(awk '/VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
    done
    echo "$total"
}

# 10,000 idle keep-alive connections: how many got their answer, how fast a new client is
# answered meanwhile (median of 5, ms), and resident memory per idle connection (KiB).
run_idle() { # port pid
    local port=$1 pid=$2 fifo=$work/idle.in
    for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$port/100.bin"; done
    local base
    base=$(rss_kib "$pid")
    rm -f "$fifo"
    mkfifo "$fifo"
    python3 bench/idle_clients.py "$port" "$idle" /100.bin 20 <"$fifo" >"$work/idle.out" &
    local ipid=$!
    exec 9>"$fifo"
    for _ in $(seq 400); do grep -q answered "$work/idle.out" 2>/dev/null && break; sleep 0.1; done
    local answered
    answered=$(awk '{print $2}' "$work/idle.out")
    sleep 0.5
    local rss
    rss=$(rss_kib "$pid")
    local times=()
    for _ in 1 2 3 4 5; do
        times+=("$(curl -s -o /dev/null --max-time 5 -w '%{time_total}' \
            "http://127.0.0.1:$port/100.bin" || echo 5)")
    done
    exec 9>&-
    wait "$ipid" 2>/dev/null || true
    local new_ms
    new_ms=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[3]*1000}')
    local per_conn
    per_conn=$(awk -v a="$base" -v b="$rss" -v n="$answered" \
        'BEGIN {if (n > 0) printf "%.1f", (b - a) / n; else print "-"}')
    echo "$answered $new_ms $per_conn"
}

results=$work/results.txt
: >"$results"
for round in $(seq "$rounds"); do
    for s in "${servers[@]}"; do
        port=$(free_port)
        if [ "$s" = nginx ]; then start_nginx "$port"; else start_tavrin "$s" "$port"; fi
        pids+=("$server_pid")
        wait_port "$port"
        echo "round $round: $s" >&2
        echo "$round $s ka256 $(run_wrk "$port" 256)" >>"$results"
        echo "$round $s close256 $(run_wrk "$port" 256 -H 'Connection: close')" >>"$results"
        echo "$round $s ka16 $(run_wrk "$port" 16)" >>"$results"
        echo "$round $s idle $(run_idle "$port" "$server_pid")" >>"$results"
        stop_server "$server_pid"
        sleep 1
    done
done

echo
echo "# $(date -u +%Y-%m-%d), $(nproc) cores, ${secs}s wrk runs (4 threads), $rounds interleaved rounds, medians"
python3 - "$results" "${servers[@]}" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
servers = sys.argv[2:]
def med(server, case, col):
    vals = []
    for r in rows:
        if r[1] == server and r[2] == case and len(r) > 3 + col and r[3 + col] not in ("-", ""):
            vals.append(float(r[3 + col]))
    return statistics.median(vals) if vals else None
def fmt(v, digits=0):
    return "-" if v is None else f"{v:,.{digits}f}"
print("| case | " + " | ".join(servers) + " | " +
      " | ".join(f"{s}/nginx" for s in servers if s != "nginx") + " |")
print("|---" * (1 + len(servers) + len(servers) - 1) + "|")
for case, label in (("ka256", "keep-alive, 256 conns, req/s"),
                    ("close256", "Connection: close, 256 conns, req/s"),
                    ("ka16", "keep-alive, 16 conns, req/s")):
    vals = {s: med(s, case, 0) for s in servers}
    ratios = [fmt(vals[s] / vals["nginx"], 2) if vals[s] and vals["nginx"] else "-"
              for s in servers if s != "nginx"]
    print(f"| {label} | " + " | ".join(fmt(vals[s]) for s in servers) + " | " + " | ".join(ratios) + " |")
    p99 = {s: med(s, case, 1) for s in servers}
    print(f"| {case} p99 latency, ms | " + " | ".join(fmt(p99[s], 1) for s in servers) + " |" +
          " |" * (len(servers) - 1))
for col, label, digits in ((0, "idle connections answered (of 10,000)", 0),
                           (1, "new client beside them, ms (median of 5)", 1),
                           (2, "resident memory per idle connection, KiB", 1)):
    vals = {s: med(s, "idle", col) for s in servers}
    print(f"| {label} | " + " | ".join(fmt(vals[s], digits) for s in servers) + " |" +
          " |" * (len(servers) - 1))
EOF
