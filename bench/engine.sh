#!/usr/bin/env bash
# The engine benchmark: the library (bench/engine_server.cpp) against nginx, h2o, libmicrohttpd
# and cpp-httplib in ONE interleaved run. Every server is pinned to the same cores, wrk to
# others; each round runs every case against every server in turn and the report gives medians
# over the rounds: requests/s, p99, requests per server CPU-second (utime+stime from
# /proc/<pid>/stat around each run) and the library's ratio to each peer.
#
#   100 B file keep-alive at 16, 256, 1,024 connections; Connection: close at 16, 256; TLS
#   keep-alive at 16, 256; TLS handshakes (a new connection per request) at 16, by wrk (which
#   resumes sessions) and by 16 openssl s_time -new (full handshakes); 1 MiB keep-alive at 16
#   (tavrin 50 workers, nginx 4 worker processes, h2o 4 threads)
#   the 100 B keep-alive case through a begin_request callback that returns 0 (ratio to the
#   case without it)
#   a 13-byte URI handler answer, keep-alive, 16 and 256 connections (tavrin, libmicrohttpd
#   with epoll and its thread pool, cpp-httplib; 4 threads each)
#   1,000 slow-header, slow-body and slow-read clients while a normal client asks every 100 ms
#   (bench/slow_attack.cpp; tavrin with 50 workers, nginx)
#
# Usage:
#   bash bench/engine.sh [ROUNDS [SECONDS]]   full run (default 6 rounds of 5 s per case)
#   bash bench/engine.sh quick                smoke test: 1 round of 1 s per case, short attacks
#   bash bench/engine.sh syscalls [SECONDS]   system calls (strace -c -f) and context switches
#                                             (perf stat) per request, every server
#   bash bench/engine.sh profile [SECONDS]    perf record -g of tavrin: keep-alive 256, TLS 256,
#                                             handshakes 16; reports under bench/results/
# Environment:
#   TAVRIN_OPTS="name=value ..."  more options for the tavrin servers (event_loops=4 ...)
#   BEFORE_REV=<git revision>     also measure the library of that revision ("before" rows,
#                                 without TAVRIN_OPTS; BEFORE_OPTS gives it its own)
#   CASES="ka256 tls16 ..."       only these cases (ka16 ka256 ka1024 close16 close256 tls16
#                                 tls256 hs16 full16 1m16 begin16 begin256 app16 app256 header
#                                 body read)
#   SERVER_CPUS=0-3 WRK_CPUS=4-7  the cores (taskset lists) of the servers and of wrk
#   TAVRIN_THREADS=50 APP_THREADS=4 ATTACK_CONNS=1000 ATTACK_SECS=10 PROBE=/hello
# Never a CTest test: it runs for minutes and needs the machine to itself.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=run
case ${1:-} in
quick | syscalls | profile)
    mode=$1
    shift
    ;;
esac
if [ "$mode" = quick ]; then
    rounds=1
    secs=1
    attack_secs=${ATTACK_SECS:-3}
else
    rounds=${1:-6}
    secs=${2:-5}
    attack_secs=${ATTACK_SECS:-10}
    if [ "$mode" != run ]; then
        rounds=1
        secs=${1:-5}
    fi
fi
server_cpus=${SERVER_CPUS:-0-3}
wrk_cpus=${WRK_CPUS:-4-7}
tavrin_threads=${TAVRIN_THREADS:-50}
app_threads=${APP_THREADS:-4}
attack_conns=${ATTACK_CONNS:-1000}
# The attacks' probe: a URI handler, which needs one of tavrin's workers (PROBE=/100b.bin asks
# for the static file instead).
probe_path=${PROBE:-/hello}
all_cases="ka16 ka256 ka1024 close16 close256 tls16 tls256 hs16 full16 1m16 begin16 begin256 app16
app256 header body read"
if [ "$mode" = syscalls ]; then all_cases="ka256 tls256 hs16 app256"; fi
if [ "$mode" = profile ]; then all_cases="ka256 tls256 hs16"; fi
cases=${CASES:-$all_cases}

need=()
for p in wrk nginx h2o libmicrohttpd-dev libcpp-httplib-dev linux-perf strace openssl curl \
    pkg-config cmake g++ libssl-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF >/dev/null
cmake --build build-bench --target engine_server slow_attack -j8 >/dev/null
mkdir -p build-bench/peers
cc -O2 -o build-bench/peers/mhd_peer bench/peers/mhd_peer.c -lmicrohttpd -lpthread
# shellcheck disable=SC2046
c++ -O2 -std=c++17 -o build-bench/peers/httplib_peer bench/peers/httplib_peer.cpp \
    $(pkg-config --cflags --libs cpp-httplib) -lpthread
declare -A binary=([tavrin]=build-bench/engine_server)
tavrins=(tavrin)
if [ -n "${BEFORE_REV:-}" ]; then
    # The sources of that revision with today's bench program, kept between runs.
    before=build-bench/before-$(git rev-parse --short "$BEFORE_REV")
    if [ ! -d "$before/build" ]; then
        mkdir -p "$before"
        git archive "$BEFORE_REV" | tar -x -C "$before"
        cmake -S "$before" -B "$before/build" -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF \
            >/dev/null
    fi
    cp -p bench/engine_server.cpp "$before/bench/"
    # A revision older than the bench program finds it only when CMake looks at bench/ again.
    cmake "$before/build" >/dev/null
    cmake --build "$before/build" --target engine_server -j8 >/dev/null
    binary[before]=$before/build/engine_server
    tavrins=(tavrin before)
fi

# 1,024 connections, 1,000 attackers and the probes need more than the usual 1,024.
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
pids=()
cleanup() {
    local p left
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for _ in $(seq 50); do
        left=0
        for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && left=1; done
        [ "$left" = 0 ] && break
        sleep 0.1
    done
    # A server still there after 5 s (a stop that waits on a client) goes with its children.
    for p in "${pids[@]}"; do
        if kill -0 "$p" 2>/dev/null; then
            echo "$p did not stop in 5 s: killed" >&2
            kill -9 $(pgrep -P "$p") "$p" 2>/dev/null || true
        fi
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
# The peers' workers may run as an unprivileged user: they must read the files.
chmod 755 "$work"
root=$work/root
mkdir -p "$root"
head -c 100 /dev/zero | tr '\0' 'x' >"$root/100b.bin"
head -c 1048576 /dev/urandom >"$root/1m.bin"
chmod -R a+rX "$root"
cert=$PWD/resources/ssl_cert.pem
# wrk takes a -H header only in the form "Name: value" (with the space) and drops any other
# silently, and the arguments here are split at spaces: the close cases set it from a script.
echo 'wrk.headers["Connection"] = "close"' >"$work/close.lua"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
    for _ in $(seq 200); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "port $1 did not open" >&2
    return 1
}

# Servers: name -> pid, plain port, TLS port. taskset replaces itself with the server, so the
# pid is the server's own.
declare -A pid http tls
start() { # name command...
    local name=$1
    shift
    taskset -c "$server_cpus" "$@" >"$work/$name.out" 2>"$work/$name.err" &
    pid[$name]=$!
    pids+=("$!")
}

for t in "${tavrins[@]}"; do
    topts=${TAVRIN_OPTS:-}
    [ "$t" = before ] && topts=${BEFORE_OPTS:-}
    http[$t]=$(free_port)
    tls[$t]=$(free_port)
    TAVRIN_OPTS=$topts start "$t" "${binary[$t]}" static "$root" \
        "127.0.0.1:${http[$t]},127.0.0.1:${tls[$t]}s" "$tavrin_threads" "$cert"
    http[$t-begin0]=$(free_port)
    TAVRIN_OPTS=$topts start "$t-begin0" "${binary[$t]}" begin0 "$root" \
        "127.0.0.1:${http[$t-begin0]}" "$tavrin_threads"
    http[$t-app]=$(free_port)
    TAVRIN_OPTS=$topts start "$t-app" "${binary[$t]}" handler "$root" \
        "127.0.0.1:${http[$t-app]}" "$app_threads"
    http[$t-attack]=$(free_port)
    TAVRIN_OPTS=$topts start "$t-attack" "${binary[$t]}" attack "$root" \
        "127.0.0.1:${http[$t-attack]}" "$tavrin_threads"
done

http[nginx]=$(free_port)
tls[nginx]=$(free_port)
sink=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 4;
worker_rlimit_nofile 20000;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 8000; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000000;
    keepalive_timeout 300s;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:${http[nginx]} reuseport;
        listen 127.0.0.1:${tls[nginx]} ssl reuseport;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_certificate $cert;
        ssl_certificate_key $cert;
        root $root;
        # A body reader for the slow-body attack: nginx reads the whole body before it passes
        # the request on.
        location = /echo { proxy_pass http://127.0.0.1:$sink; }
        location = /hello { return 200 "Hello, world!"; }
    }
    server { listen 127.0.0.1:$sink; location / { return 200 "ok"; } }
}
EOF
start nginx nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;'

http[h2o]=$(free_port)
tls[h2o]=$(free_port)
mkdir -p "$work/h2o"
cat >"$work/h2o/h2o.conf" <<EOF
num-threads: 4
max-connections: 20000
user: root
pid-file: $work/h2o/h2o.pid
error-log: $work/h2o/error.log
listen:
  host: 127.0.0.1
  port: ${http[h2o]}
listen:
  host: 127.0.0.1
  port: ${tls[h2o]}
  ssl:
    certificate-file: $cert
    key-file: $cert
hosts:
  default:
    paths:
      /:
        file.dir: $root
EOF
start h2o h2o -c "$work/h2o/h2o.conf"

http[mhd]=$(free_port)
start mhd build-bench/peers/mhd_peer "${http[mhd]}" "$app_threads"
http[httplib]=$(free_port)
start httplib build-bench/peers/httplib_peer "${http[httplib]}" "$app_threads"

for s in "${!http[@]}"; do wait_port "${http[$s]}"; done
for s in "${!tls[@]}"; do wait_port "${tls[$s]}"; done

# What each TLS server negotiates with OpenSSL's defaults (wrk uses the same library).
for s in "${tavrins[@]}" nginx h2o; do
    echo "$s: $(openssl s_client -connect "127.0.0.1:${tls[$s]}" </dev/null 2>/dev/null |
        awk '/^New, / {print $2, $5; exit}')" >>"$work/tls.txt"
done

# CPU clock ticks (user + system) of a server and its child processes (nginx's workers).
cpu_ticks() {
    local total=0 p
    for p in $1 $(pgrep -P "$1" || true); do
        total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
    done
    echo "$total"
}
server_pids() { # name: the process and its children, comma-separated
    local list=$1 p
    for p in $(pgrep -P "$1" || true); do list=$list,$p; done
    echo "$list"
}

# Which servers a case runs against, the server process measured, and wrk's arguments.
servers_of() {
    case $1 in
    ka* | close* | tls* | hs* | full* | 1m*) echo "${tavrins[*]} nginx h2o" ;;
    begin*) for t in "${tavrins[@]}"; do printf '%s %s-begin0 ' "$t" "$t"; done ;;
    app*) for t in "${tavrins[@]}"; do printf '%s-app ' "$t"; done; echo mhd httplib ;;
    header | body | read) for t in "${tavrins[@]}"; do printf '%s-attack ' "$t"; done; echo nginx ;;
    esac
}
conns_of() { echo "${1##*[a-z]}"; }
wrk_args() { # case server
    local c=$1 s=$2 n
    n=$(conns_of "$c")
    local t=4
    [ "$n" -lt 4 ] && t=$n
    echo "-t$t -c$n"
    case $c in
    ka* | begin*) echo "http://127.0.0.1:${http[$s]}/100b.bin" ;;
    close*) echo "-s $work/close.lua http://127.0.0.1:${http[$s]}/100b.bin" ;;
    tls*) echo "https://127.0.0.1:${tls[$s]}/100b.bin" ;;
    hs*) echo "-s $work/close.lua https://127.0.0.1:${tls[$s]}/100b.bin" ;;
    1m*) echo "http://127.0.0.1:${http[$s]}/1m.bin" ;;
    app*) echo "http://127.0.0.1:${http[$s]}/hello" ;;
    esac
}

# One wrk run: appends "round case server rps p99_ms requests errors cpu_s" to the results.
results=$work/results.txt
: >"$results"
run_wrk() { # round case server
    local r=$1 c=$2 s=$3 before after
    # shellcheck disable=SC2046
    set -- $(wrk_args "$c" "$s")
    before=$(cpu_ticks "${pid[$s]}")
    taskset -c "$wrk_cpus" wrk -d"${secs}s" --latency "$@" >"$work/wrk.out" 2>&1 || true
    after=$(cpu_ticks "${pid[$s]}")
    python3 - "$work/wrk.out" "$r" "$c" "$s" "$(((after - before)))" "$(getconf CLK_TCK)" \
        <<'EOF' >>"$results"
import re, sys
out = open(sys.argv[1]).read()
r, c, s, ticks, hz = sys.argv[2:]
def num(pat):
    m = re.search(pat, out)
    if not m:
        return 0.0
    v = float(m.group(1))
    unit = m.group(2) if m.lastindex and m.lastindex >= 2 else ""
    return v * {"": 1, "us": 1e-3, "ms": 1, "s": 1e3, "m": 6e4}.get(unit, 1)
rps = num(r"Requests/sec:\s+([\d.]+)")
p99 = num(r"99%\s+([\d.]+)(us|ms|s|m)\b")
reqs = int(num(r"(\d+) requests in"))
errs = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
errs += int(m.group(1)) if m else 0
print(r, c, s, f"{rps:.1f}", f"{p99:.3f}", reqs, errs, f"{int(ticks) / int(hz):.2f}")
EOF
}

# Full TLS handshakes: wrk's reconnects resume their TLS session (SSL_clear keeps it), so this
# case runs CONNECTIONS openssl s_time -new clients instead, each a new session per request
# (HTTP/1.0, one GET of the 100 B file). Same result line as run_wrk; no latencies.
run_stime() { # round case server
    local r=$1 c=$2 s=$3 n before after i total=0 clients=()
    n=$(conns_of "$c")
    before=$(cpu_ticks "${pid[$s]}")
    for i in $(seq "$n"); do
        taskset -c "$wrk_cpus" openssl s_time -new -connect "127.0.0.1:${tls[$s]}" \
            -www /100b.bin -time "$secs" >"$work/stime.$i" 2>&1 &
        clients+=($!)
    done
    wait "${clients[@]}" 2>/dev/null || true
    after=$(cpu_ticks "${pid[$s]}")
    for i in $(seq "$n"); do
        total=$((total + $(awk '/connections in [0-9.]+ real seconds/ {print $1}' \
            "$work/stime.$i" | tail -1 || echo 0)))
    done
    awk -v r="$r" -v c="$c" -v s="$s" -v t="$total" -v secs="$secs" -v ticks=$((after - before)) \
        -v hz="$(getconf CLK_TCK)" \
        'BEGIN {printf "%s %s %s %.1f 0.000 %d 0 %.2f\n", r, c, s, t / secs, t, ticks / hz}' \
        >>"$results"
}

# One attack: appends "round case server probes answered p50 p99 max open reconnects".
attacks=$work/attacks.txt
: >"$attacks"
run_attack() { # round kind server
    local r=$1 k=$2 s=$3
    echo "$r $s $(taskset -c "$wrk_cpus" build-bench/slow_attack "$k" "${http[$s]}" \
        "$attack_conns" "$attack_secs" "$probe_path")" >>"$attacks"
    # Let the server see the attackers' closes before the next case.
    sleep 2
}

wrk_requests() { awk '/requests in/ {print $1}' "$work/wrk.out"; }

# System calls and context switches per request of one server on one case.
per_request() { # case server
    local c=$1 s=$2 list
    list=$(server_pids "${pid[$s]}")
    # shellcheck disable=SC2046
    set -- $(wrk_args "$c" "$s")
    local cs=""
    if perf stat -x, -e context-switches,cpu-migrations -p "$list" -o "$work/perf.txt" \
        -- taskset -c "$wrk_cpus" wrk -d"${secs}s" "$@" >"$work/wrk.out" 2>&1; then
        local n
        n=$(wrk_requests)
        cs=$(awk -F, -v n="$n" '$3 == "context-switches" {c=$1} $3 == "cpu-migrations" {m=$1}
             END {printf "%.3f context switches, %.3f migrations", c / n, m / n}' "$work/perf.txt")
    else
        # No perf here: the kernel's own counts of every thread of the processes.
        local v0 v1 n
        v0=$(for p in ${list//,/ }; do cat /proc/"$p"/task/*/status; done 2>/dev/null |
            awk '/ctxt_switches/ {t += $2} END {print t}')
        taskset -c "$wrk_cpus" wrk -d"${secs}s" "$@" >"$work/wrk.out" 2>&1 || true
        v1=$(for p in ${list//,/ }; do cat /proc/"$p"/task/*/status; done 2>/dev/null |
            awk '/ctxt_switches/ {t += $2} END {print t}')
        n=$(wrk_requests)
        cs=$(awk -v a="$v0" -v b="$v1" -v n="$n" \
            'BEGIN {printf "%.3f context switches (/proc)", (b - a) / n}')
    fi
    # strace slows the server down: its request count is taken from its own run.
    local args=()
    for p in ${list//,/ }; do args+=(-p "$p"); done
    strace -c -f -S calls -o "$work/strace.txt" "${args[@]}" 2>/dev/null &
    local spid=$!
    sleep 1
    taskset -c "$wrk_cpus" wrk -d"${secs}s" "$@" >"$work/wrk.out" 2>&1 || true
    kill -INT "$spid" 2>/dev/null || true
    wait "$spid" 2>/dev/null || true
    local n
    n=$(wrk_requests)
    printf '| %s | %s | %s | %s |' "$c" "$s" "$cs" \
        "$(awk -v n="$n" '$NF == "total" {printf "%.2f", $4 / n}' "$work/strace.txt")"
    awk -v n="$n" 'NR > 2 && $NF != "total" && $1 !~ /^-/ && $4 + 0 > 0 {
        printf " %s %.2f", $NF, $4 / n; if (++k == 8) exit }' "$work/strace.txt"
    echo " |"
}

stamp=$(date -u +%Y-%m-%d-%H%M)
mkdir -p bench/results
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

if [ "$mode" = syscalls ]; then
    echo "# Per request, ${secs}s wrk runs, $stamp UTC (load average $load_before)"
    echo
    echo "| case | server | perf stat per request | system calls per request (strace -c -f), the most frequent |"
    echo "|---|---|---|---|"
    for c in $cases; do
        for s in $(servers_of "$c"); do per_request "$c" "$s"; done
    done
    exit 0
fi

if [ "$mode" = profile ]; then
    for c in $cases; do
        for t in "${tavrins[@]}"; do
            list=$(server_pids "${pid[$t]}")
            # shellcheck disable=SC2046
            set -- $(wrk_args "$c" "$t")
            perf record -g -o "$work/perf.data" -p "$list" -- \
                taskset -c "$wrk_cpus" wrk -d"${secs}s" "$@" >/dev/null 2>&1 || true
            out=bench/results/profile-$stamp-$t-$c.txt
            # head ends the pipes early: their exit status is not the report's.
            { perf report -i "$work/perf.data" --no-children --sort dso,symbol --stdio \
                2>/dev/null | grep -v '^$' | head -400 >"$out"; } || true
            echo "## $t, $c (${secs}s)"
            { perf report -i "$work/perf.data" --no-children --sort dso --stdio -g none \
                2>/dev/null | grep -E '^ +[0-9]' | head -6; } || true
            echo "-- symbols:"
            { perf report -i "$work/perf.data" --no-children --sort symbol --stdio -g none \
                2>/dev/null | grep -E '^ +[0-9]' | head -25; } || true
            echo "($t, $c: call graphs in $out)"
        done
    done
    exit 0
fi

echo "engine benchmark: $rounds rounds, ${secs}s per run, servers on cores $server_cpus, wrk on" \
    "$wrk_cpus; cases: $(echo $cases)" >&2
for r in $(seq "$rounds"); do
    for c in $cases; do
        for s in $(servers_of "$c"); do
            case $c in
            header | body | read) run_attack "$r" "$c" "$s" ;;
            full*) run_stime "$r" "$c" "$s" ;;
            *) run_wrk "$r" "$c" "$s" ;;
            esac
        done
    done
    echo "round $r of $rounds done ($(date -u +%H:%M:%S), load average $(cut -d" " -f1-3 /proc/loadavg))" >&2
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

report=bench/results/engine-$stamp.md
versions="nginx $(nginx -v 2>&1 | sed 's/.*\///') with 4 worker processes; h2o"
versions+=" $(h2o --version | awk 'NR == 1 {print $3}') with 4 threads; libmicrohttpd"
versions+=" $(dpkg-query -W -f='${Version}' libmicrohttpd-dev) (epoll, a pool of $app_threads);"
versions+=" cpp-httplib $(dpkg-query -W -f='${Version}' libcpp-httplib-dev) (a pool of $app_threads)"
{
    echo "# Engine benchmark, $stamp UTC"
    echo
    echo "$(nproc) cores; servers on cores $server_cpus, wrk $(wrk -v 2>&1 | awk 'NR == 1 {print $2}')"\
        "(4 threads) on cores $wrk_cpus; $rounds interleaved rounds of $secs s per case, medians."\
        "Load average before $load_before, after $load_after."
    echo "tavrin: bench/engine_server, $tavrin_threads workers ($app_threads for the URI handler),"\
        "keep-alive on, TAVRIN_OPTS='${TAVRIN_OPTS:-}'${BEFORE_REV:+; before: $BEFORE_REV}. $versions."
    echo "TLS: $(paste -sd';' "$work/tls.txt" | sed 's/;/; /g')."
    echo
    python3 - "$results" "$attacks" "$attack_conns" "$attack_secs" "$probe_path" <<'EOF'
import statistics, sys
from collections import defaultdict
results, attacks, attack_conns, attack_secs, probe = sys.argv[1:]
names = {"ka": "100 B keep-alive", "close": "100 B Connection: close", "tls": "TLS keep-alive",
         "hs": "TLS handshakes (wrk: resumed)", "full": "TLS full handshakes (s_time -new)",
         "1m": "1 MiB keep-alive",
         "begin": "100 B keep-alive, begin_request 0", "app": "13 B URI handler"}
rows = defaultdict(list)
order = []
for line in open(results):
    r, c, s, rps, p99, reqs, errs, cpu = line.split()
    if (c, s) not in rows:
        order.append((c, s))
    rows[(c, s)].append((float(rps), float(p99), int(reqs), int(errs), float(cpu)))
def med(c, s):
    v = rows[(c, s)]
    percpu = [x[2] / x[4] for x in v if x[4] > 0]
    return (statistics.median(x[0] for x in v), statistics.median(x[1] for x in v),
            statistics.median(percpu) if percpu else 0.0, sum(x[3] for x in v))
def label(c):
    k = c.rstrip("0123456789")
    return f"{names.get(k, k)}, {c[len(k):]}"
if rows:
    print("| case | server | req/s | p99 ms | req per CPU-s | errors | tavrin / it | tavrin / it per CPU-s |")
    print("|---|---|---|---|---|---|---|---|")
    for c in dict.fromkeys(c for c, _ in order):
        servers = [s for cc, s in order if cc == c]
        base = ("tavrin-begin0" if c.startswith("begin")
                else next(s for s in servers if s.startswith("tavrin")))
        m0 = med(c, base)
        for s in servers:
            m = med(c, s)
            ratio = ratio_cpu = ""
            if s != base and m[0] > 0:
                ratio = f"{m0[0] / m[0]:.2f}"
                ratio_cpu = f"{m0[2] / m[2]:.2f}" if m[2] > 0 else ""
            print(f"| {label(c)} | {s} | {m[0]:,.0f} | {m[1]:.2f} | {m[2]:,.0f} | {m[3]} "
                  f"| {ratio} | {ratio_cpu} |")
    if any(c.startswith("begin") for c, _ in order):
        print("\nbegin_request rows: \"tavrin / it\" is the case with the callback over the same"
              " server without it.")
att = defaultdict(list)
for line in open(attacks):
    r, s, k, probes, answered, p50, p99, mx, open_, rec = line.split()
    att[(k, s)].append((int(answered) / max(1, int(probes)), float(p99), float(mx), int(open_),
                        int(rec)))
if att:
    print(f"\n| attack ({attack_conns} clients, {attack_secs} s) | server | probes answered "
          "| p99 ms | max ms | attackers open at the end | reconnects |")
    print("|---|---|---|---|---|---|---|")
    for (k, s), v in att.items():
        ms = lambda i: (f"{statistics.median(x[i] for x in v):.1f}"
                        if statistics.median(x[0] for x in v) > 0 else "-")
        print(f"| slow {k} | {s} | {100 * statistics.median(x[0] for x in v):.1f} % "
              f"| {ms(1)} | {ms(2)} "
              f"| {statistics.median(x[3] for x in v):.0f} | {statistics.median(x[4] for x in v):.0f} |")
    print(f"\nA probe is a new connection asking for {probe} every 100 ms; answered means a"
          " complete 200 within 3 s; p99 and max are over the answered probes.")
EOF
} | tee "$report"
echo "written to $report" >&2
