#!/usr/bin/env bash
# Installs the library from a build tree into a temporary prefix, then builds and runs a small
# consumer: find_package(Tavrin) in a C-only project and in a C and C++ one, pkg-config with the
# C compiler, and add_subdirectory of the source tree from a C-only project.
# Usage: install_consumer.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -x "$work/prefix/bin/tavrin"
test -f "$work/prefix/include/tavrin.h"

for langs in "C" "C;CXX"; do
    dir="$work/pkg-${langs/;/-}"
    cmake -S "$src/test/consumer" -B "$dir" -DCMAKE_PREFIX_PATH="$work/prefix" \
        "-DCONSUMER_LANGUAGES=$langs" >/dev/null
    cmake --build "$dir" >/dev/null
    "$dir/consumer" | grep -q "consumer ok"
    echo "find_package ($langs): ok"
done

pc=$(find "$work/prefix" -name tavrin.pc -printf '%h')
# shellcheck disable=SC2046
cc -o "$work/pc_consumer" "$src/test/consumer/main.c" \
    $(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs tavrin)
"$work/pc_consumer" | grep -q "consumer ok"
echo "pkg-config: ok"

# This build proves the wiring (targets, languages, link interface), not the code: built without
# optimisation, it takes a third of the time.
cmake -S "$src/test/consumer" -B "$work/sub" -DTAVRIN_SOURCE="$src" -DCMAKE_BUILD_TYPE=None \
    >/dev/null
cmake --build "$work/sub" --target consumer -j4 >/dev/null
"$work/sub/consumer" | grep -q "consumer ok"
echo "add_subdirectory: ok"
