#!/usr/bin/env bash
# The whole test suite: the release build (self-test, unit and integration suites), then the
# same suites under AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded suites under
# ThreadSanitizer, then a few seconds of each libFuzzer harness. Each tree builds with Ninja.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
# Most suites spend much of their time waiting on sockets and timers, so two tests per core keep
# the cores busy; eight at most, the share of a machine that several checkouts test on at once.
# The fuzz harnesses run flat out for a fixed time each: one per core.
test_jobs=$((jobs * 2 < 8 ? jobs * 2 : 8))
# The suites compile in batches of files (a unity build): on few cores, a few big batches take
# the least time in all; on many, more and smaller ones keep every core busy.
unity_batch=$((jobs <= 2 ? 32 : jobs <= 4 ? 16 : 8))

build_and_test() { # dir, extra cmake args, target to build ("" for all), ctest jobs, ctest args...
    local dir=$1 args=$2 target=$3 ctest_jobs=$4
    shift 4
    echo "== $dir"
    # A tree made by another compiler or generator starts afresh (CMake keeps both in its cache).
    local compiler
    compiler=$(command -v "${CXX:-c++}")
    if [ -f "$dir/CMakeCache.txt" ] &&
        ! { grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$compiler" "$dir/CMakeCache.txt" &&
            grep -qx "CMAKE_GENERATOR:INTERNAL=Ninja" "$dir/CMakeCache.txt"; }; then
        rm -rf "$dir"
    fi
    case "$args" in
    *-DTAVRIN_TESTS=OFF*) ;;
    *) args="-DTAVRIN_UNITY_BATCH=$unity_batch $args" ;;
    esac
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_STACK_MEASURE=ON \
        $args >/dev/null
    cmake --build "$dir" -j"$jobs" ${target:+--target "$target"} >/dev/null
    # One test run at a time per machine: several checkouts testing side by side would otherwise
    # load it far past its cores, and the suites' time limits would fail for want of CPU.
    flock /tmp/tavrin-ctest.lock ctest --test-dir "$dir" -j"$ctest_jobs" --output-on-failure "$@"
}

build_and_test build-release "" "" "$test_jobs"
# The tree checks (label lint) look at sources, not at the build: once is enough. The sanitizer
# trees leave out the benchmarks, which they never run. The ASan tree builds with clang, as the
# fuzz tree does: clang compiles code instrumented for ASan and UBSan twice as fast as GCC, and
# the release and TSan trees keep GCC's view of the code and its warnings. (Under clang's
# ThreadSanitizer the suites run three times slower than under GCC's.)
CC=clang CXX=clang++ build_and_test build-asan \
    "-DTAVRIN_SANITIZE=address,undefined -DTAVRIN_BENCH=OFF" "" "$test_jobs" -LE lint
# The threaded suites carry the label tsan (see the test loop of CMakeLists.txt); the tree builds
# only those.
build_and_test build-tsan "-DTAVRIN_SANITIZE=thread -DTAVRIN_BENCH=OFF -DTAVRIN_TEST_SET=tsan" "" \
    "$test_jobs" -L tsan
# The harnesses only: no suites, examples or program in this tree.
CC=clang CXX=clang++ build_and_test build-fuzz "-DTAVRIN_FUZZ=ON -DTAVRIN_SANITIZE=address,undefined \
    -DTAVRIN_TESTS=OFF -DTAVRIN_EXAMPLES=OFF -DTAVRIN_BENCH=OFF \
    -DTAVRIN_FUZZ_SECONDS=${TAVRIN_FUZZ_SECONDS:-4}" fuzz_harnesses "$jobs" -L fuzz
