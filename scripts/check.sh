#!/usr/bin/env bash
# Tree checks that CI runs as CTest tests (label "lint", release build only):
#   check.sh symbols <libtavrin.a>  the library exports no strong symbol outside hs_*, tavrin::
#                                   and std:: (an embedder's own names never collide with ours)
#   check.sh includes               src/text and src/http include nothing above them
#   check.sh format                 every C/C++ file is as .clang-format writes it
#   check.sh tidy <build dir>       .clang-tidy finds nothing in the library sources
set -euo pipefail
cd "$(dirname "$0")/.."

sources() { # the C/C++ files of the tree that are ours
    find src include test examples apps bench -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) \
        -not -path '*/corpus/*' 2>/dev/null | sort
}

case "${1:-}" in
symbols)
    lib=${2:?library path}
    # Defined, global, not weak (W/V: inline functions, templates, which the linker merges).
    bad=$(nm -g --defined-only -C "$lib" | awk 'NF >= 3 && $2 !~ /^[WVwvu]$/ {
              sub(/^[0-9a-f]+ [A-Za-z] /, ""); print }' |
          grep -Ev '^((typeinfo( name)?|vtable|VTT|construction vtable|guard variable|TLS (init|wrapper) function) for )?(hs_|tavrin::|std::)' |
          grep -Ev '^__(odr_)?asan' || true)  # ODR markers of sanitizer builds
    if [ -n "$bad" ]; then
        echo "Symbols outside hs_*, tavrin:: and std:: in $lib:"
        echo "$bad"
        exit 1
    fi
    ;;
includes)
    # text <- http <- engine <- handlers: a file of the two bottom tiers may include its own
    # folder, the tiers below it and the bottom headers (internal.h, error_log.h, tavrin.h).
    status=0
    for tier in text http; do
        allowed="src/text/ src/internal.h src/error_log.h include/tavrin.h"
        [ "$tier" = http ] && allowed="src/http/ $allowed"
        for f in src/$tier/*; do
            while IFS= read -r inc; do
                dir=$(dirname "$f")
                target=$(realpath -m --relative-to=. "$dir/$inc")
                [ -e "$target" ] || target=$(realpath -m --relative-to=. "src/$inc")
                [ -e "$target" ] || target="include/$inc"
                ok=0
                for a in $allowed; do
                    case "$target" in "$a"*) ok=1 ;; esac
                done
                if [ $ok -eq 0 ]; then
                    echo "$f includes $inc ($target), which lies above src/$tier"
                    status=1
                fi
            done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f")
        done
    done
    exit $status
    ;;
format)
    sources | xargs clang-format --dry-run --Werror
    ;;
tidy)
    build=${2:?build directory with compile_commands.json}
    files=$(find src -name '*.cpp' | sort)
    out=$(clang-tidy -p "$build" --quiet $files 2>/dev/null || true)
    if echo "$out" | grep -q "warning:\|error:"; then
        echo "$out"
        exit 1
    fi
    ;;
*)
    echo "usage: $0 symbols <lib> | includes | format | tidy <build dir>" >&2
    exit 2
    ;;
esac
