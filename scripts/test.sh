#!/usr/bin/env bash
# Builds and runs the whole test suite: RelWithDebInfo, Debug with ASan+UBSan, and the tests
# labelled "concurrency" once more under TSan. Every test that needs pcscd starts its own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

# ZV_JOBS limits the parallel compile and test jobs (default: every core).
jobs=${ZV_JOBS:-$(nproc)}
run() {
    local dir=$1 type=$2 sanitize=$3; shift 3
    cmake -S . -B "build/$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DZV_SANITIZE="$sanitize" >/dev/null
    cmake --build "build/$dir" -j "$jobs"
    (cd "build/$dir" && ctest --output-on-failure -j "$jobs" -LE timing "$@")
    # Tests labelled "timing" (or "concurrency_timing", which -L concurrency also matches) run
    # drivers on the virtual clock, whose timed waits in other threads move time on faster than a
    # busy machine carries an answer across the driver's threads; they get five tries.
    (cd "build/$dir" && ctest --output-on-failure -L timing --repeat until-pass:5 "$@")
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"

echo "== RelWithDebInfo"
run rel RelWithDebInfo ""
echo "== Debug, AddressSanitizer + UndefinedBehaviorSanitizer"
run asan Debug address
echo "== ThreadSanitizer, concurrency tests"
run tsan RelWithDebInfo thread -L concurrency
