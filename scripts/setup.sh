#!/usr/bin/env bash
# Installs what building and testing Tavrin needs on a fresh Debian machine; quick when all of it
# is already there.
set -euo pipefail

packages=(cmake make ninja-build g++ libgtest-dev libgmock-dev libssl-dev libssl3 openssl curl python3 sslscan
    apache2-utils)
# The tree checks of scripts/check.sh.
packages+=(clang-format clang-tidy binutils util-linux)
# The WebDAV tests run litmus, the WebDAV test suite.
packages+=(litmus)
# CGI tests run a shell script, a Perl script and a PHP page through php-cgi.
packages+=(perl php-cgi)
# The fuzz harnesses build with clang and link its libFuzzer runtime.
packages+=(clang libclang-rt-14-dev)
# The peer of the WebSocket tests.
packages+=(python3-websockets)
# The balancers in front of two instances in the balancer tests.
packages+=(haproxy nginx libnginx-mod-stream)
# HTTP/2: the library loaded at run time, and the peers of its tests (curl has it already).
packages+=(libnghttp2-14 nghttp2-client python3-h2)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
