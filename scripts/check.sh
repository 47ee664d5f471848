#!/usr/bin/env bash
# Tree checks that CI runs as CTest tests (label "lint", release build only):
#   check.sh symbols <libtavrin.a>  the library exports no strong symbol outside hs_*, tavrin::
#                                   and std:: (an embedder's own names never collide with ours)
#   check.sh includes               every tier of src/ includes only the tiers below it
#   check.sh format                 every C/C++ file is as .clang-format writes it
#   check.sh tidy <build dir>       .clang-tidy finds nothing in the library sources
#   check.sh suites                 every suite file keeps its names in a namespace named after
#                                   it (the suites are compiled in batches of files)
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
    # Includes point down the tiers: text <- http <- engine <- http2 <- client <- websocket <-
    # handlers (the WebSocket client is built on the HTTP client; the dispatcher calls the
    # WebSocket server; the engine reaches HTTP/2 through the hooks hs_start sets). A file may include its own folder, the tiers below it and the bottom headers
    # (internal.h, error_log.h, tavrin.h). The one upward call is the worker's into the
    # handlers (engine/worker.cpp -> handlers/handlers.h); src/tavrin.cpp, the front door that
    # wires the tiers together, sits above them all.
    tiers="text http engine http2 client websocket handlers"
    bottom="src/internal.h src/error_log.h include/tavrin.h"
    status=0
    below=""
    for tier in $tiers; do
        allowed="src/$tier/ $below $bottom"
        below="$below src/$tier/"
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
                [ "$f" = src/engine/worker.cpp ] && [ "$target" = src/handlers/handlers.h ] && ok=1
                if [ $ok -eq 0 ]; then
                    echo "$f includes $inc ($target), which lies above src/$tier"
                    status=1
                fi
            done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f")
        done
    done
    # Every folder of src/ has its tier: a new one must be placed before it is checked.
    for d in src/*/; do
        case " $tiers " in *" $(basename "$d") "*) ;; *)
            echo "src/$(basename "$d") has no tier in scripts/check.sh includes"
            status=1 ;;
        esac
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
suites)
    # Files compiled as one share a global namespace and an anonymous one: without a namespace
    # of its own, a helper of one file could clash with, or quietly overload, one of another.
    status=0
    for f in test/unit/*.cpp test/integration/*.cpp; do
        stem=$(basename "$f" .cpp)
        open="namespace $stem {"
        if ! grep -qx "$open" "$f" || [ "$(tail -n 1 "$f")" != "} // namespace $stem" ]; then
            echo "$f: the code after the includes must be inside $open ... }"
            status=1
        elif sed -n "1,/^$open\$/p" "$f" | grep -vx "#.*\|//.*\|\|$open" | grep -q .; then
            echo "$f: code before $open"
            status=1
        fi
    done
    exit $status
    ;;
*)
    echo "usage: $0 symbols <lib> | includes | format | tidy <build dir> | suites" >&2
    exit 2
    ;;
esac
