#!/usr/bin/env bash
# The main job: builds the library, the program build/tavrin and the self-test program, and runs
# the self-test in test/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target unit_test tavrin -j"$(nproc)" >/dev/null
cd test
# The file lock keeps a test run on the same machine off the fixed ports meanwhile.
exec flock /tmp/tavrin-fixed-ports.lock ../build/unit_test
