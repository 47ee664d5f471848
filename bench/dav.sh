#!/usr/bin/env bash
# Directory listings and PUT, as ratios to peers measured in the same run:
# - a listing of a directory of 10,000 entries: the tavrin program's successful requests/s
#   against nginx's autoindex and lighttpd's mod_dirlisting, at 1 and 4 connections (4 workers
#   each), the servers interleaved in every round, medians of the rounds;
# - a PUT of a 100 MB file (curl --digest -T) against a GET of the same bytes from tavrin;
# - tavrin's peak resident memory before and after PROPFINDs and listings of the 10,000 entries
#   (measured first, before anything else raises it).
# Usage: bash bench/dav.sh [SECONDS_PER_RUN [ROUNDS]]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-4}
rounds=${2:-3}

bash scripts/setup.sh
need=()
for p in wrk nginx lighttpd; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
export PATH="$PATH:/usr/sbin"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF >/dev/null
cmake --build build-bench --target tavrin_app -j8 >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The peers' workers run as an unprivileged user: they must be able to read the tree.
chmod 755 "$work"
root=$work/root
mkdir -p "$root/d" "$root/up" "$work/nginx" "$work/lighttpd"
(cd "$root/d" && seq -f 'file-%05g.txt' 10000 | xargs touch)
head -c 100000000 /dev/urandom >"$root/big.bin"
chmod -R a+rX "$root"
build-bench/tavrin -A "$work/passwords" example.com bench secret >/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "port $1 did not open" >&2
    return 1
}
declare -A port
for s in tavrin nginx lighttpd; do port[$s]=$(free_port); done

build-bench/tavrin -q -document_root "$root" -num_threads 4 -enable_keep_alive yes \
    -listening_ports "127.0.0.1:${port[tavrin]}" -put_delete_auth_file "$work/passwords" \
    >"$work/tavrin.out" 2>&1 &
tavrin_pid=$!
pids+=("$tavrin_pid")

cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server { listen 127.0.0.1:${port[nginx]}; root $root; location / { autoindex on; } }
}
EOF
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)

cat >"$work/lighttpd/lighttpd.conf" <<EOF
server.modules = ("mod_dirlisting")
server.document-root = "$root"
server.bind = "127.0.0.1"
server.port = ${port[lighttpd]}
server.pid-file = "$work/lighttpd/lighttpd.pid"
server.errorlog = "$work/lighttpd/error.log"
dir-listing.activate = "enable"
EOF
lighttpd -D -f "$work/lighttpd/lighttpd.conf" &
pids+=($!)
for s in tavrin nginx lighttpd; do wait_port "${port[$s]}"; done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "n/a" }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "== tavrin memory (peak resident set)"
hwm() { awk '/VmHWM/ {print $2}' "/proc/$tavrin_pid/status"; }
before=$(hwm)
for _ in 1 2 3; do
    curl -s -o /dev/null -X PROPFIND -H 'Depth: 1' "http://127.0.0.1:${port[tavrin]}/d/"
done
after_propfind=$(hwm)
for _ in 1 2 3; do curl -s -o /dev/null "http://127.0.0.1:${port[tavrin]}/d/"; done
after_listing=$(hwm)
echo "peak RSS: ${before} kB at start, ${after_propfind} kB after 3 PROPFINDs of 10,000" \
    "entries, ${after_listing} kB after 3 listings of them"

# Successful requests/s of one wrk run (answers other than 2xx do not count).
ok_rate() { # url connections
    wrk -t"$2" -c"$2" -d"${secs}s" "$1" | awk '
        /requests in/ { total = $1; d = $4; sub(/s,?$/, "", d) }
        /Non-2xx/ { bad = $5 }
        END { printf "%.1f", (total - bad) / d }'
}

echo "== listing of 10,000 entries: successful requests/s, median of $rounds rounds of ${secs}s"
for conns in 1 4; do
    declare -A runs=([tavrin]="" [nginx]="" [lighttpd]="")
    for _ in $(seq "$rounds"); do
        for s in tavrin nginx lighttpd; do
            runs[$s]+=" $(ok_rate "http://127.0.0.1:${port[$s]}/d/" "$conns")"
        done
    done
    tv=$(echo "${runs[tavrin]}" | median)
    ng=$(echo "${runs[nginx]}" | median)
    lt=$(echo "${runs[lighttpd]}" | median)
    echo "$conns connection(s): tavrin $tv, nginx $ng, lighttpd $lt;" \
        "tavrin/nginx $(ratio "$tv" "$ng"), tavrin/lighttpd $(ratio "$tv" "$lt")"
done
echo "(lighttpd answers 503 while it is already listing the same directory: with 4" \
    "connections only its successful answers count)"

echo "== PUT of 100 MB through digest auth against GET of the same bytes, median of $rounds"
puts=""
gets=""
for _ in $(seq "$rounds"); do
    rm -f "$root/up/big.bin"
    puts+=" $(curl -s -o /dev/null -w '%{speed_upload}' --digest -u bench:secret \
        -T "$root/big.bin" "http://127.0.0.1:${port[tavrin]}/up/big.bin")"
    gets+=" $(curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:${port[tavrin]}/big.bin")"
done
cmp -s "$root/big.bin" "$root/up/big.bin" || echo "PUT stored different bytes!"
put=$(echo "$puts" | median)
get=$(echo "$gets" | median)
echo "PUT $(awk -v b="$put" 'BEGIN { printf "%.0f MB/s", b / 1e6 }')," \
    "GET $(awk -v b="$get" 'BEGIN { printf "%.0f MB/s", b / 1e6 }'); PUT/GET $(ratio "$put" "$get")"
