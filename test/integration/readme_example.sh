#!/usr/bin/env bash
# The embedding example of README.md compiles as printed: takes the first C block of its
# "Embedding" section as embed.c and runs the first build command after it ("    cc ...") word
# for word, in a directory where include/ and build/ lead to the source and build trees.
# Usage: readme_example.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
section=$(awk '/^## /{on = ($0 == "## Embedding")} on' "$src/README.md")
printf '%s\n' "$section" | awk '/^```c$/{n++; on = (n == 1); next} /^```$/{on = 0} on' \
    >"$work/embed.c"
command=$(printf '%s\n' "$section" | sed -n 's/^    \(cc .*\)$/\1/p' | head -n 1)
test -s "$work/embed.c" || { echo "no C block in the Embedding section"; exit 1; }
test -n "$command" || { echo "no build command in the Embedding section"; exit 1; }
ln -s "$src/include" "$work/include"
ln -s "$build" "$work/build"
echo "$command"
(cd "$work" && eval "$command")
test -x "$work/embed"
echo "readme example: ok"
