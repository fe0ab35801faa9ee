#!/usr/bin/env bash
# Builds the libFuzzer programs of fuzz/ with clang (ASan + UBSan) and runs each for a while on
# a working copy of its seed corpus. Reports executions and findings per target; a finding (a
# crash, a failed check, a sanitizer report, a time-out) leaves its input in
# build/fuzz/findings/<target>/ and makes the script fail. A finding becomes a seed of its
# target's corpus (fuzz/corpus/<target>/, named by the fault) once the fault is mended.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target...]   (default: every target)
#
# ZV_JOBS limits the parallel compile jobs and the targets run at once (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh fuzz

seconds=${1:-60}
[ $# -gt 0 ] && shift
jobs=${ZV_JOBS:-4}
build=build/fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZV_FUZZ=ON -DZV_SANITIZE=address >/dev/null
cmake --build "$build" -j "$jobs" --target zv_fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One target: a working corpus (the seeds plus what earlier runs found), its own findings folder.
run_target() {
    local t=$1
    local work="$build/fuzz-work/$t" findings="$build/findings/$t"
    mkdir -p "$work" "$findings"
    cp -n fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2560 \
        -print_final_stats=1 -artifact_prefix="$findings/" "$work" >"$build/fuzz-work/$t.log" 2>&1 || true
}

mkdir -p "$build/fuzz-work"
running=0
for t in "${targets[@]}"; do
    if [ ! -x "$build/fuzz/fuzz_$t" ]; then
        echo "no fuzz target $t" >&2
        exit 2
    fi
    rm -rf "$build/findings/$t"
    run_target "$t" 2>/dev/null &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait

failed=0
printf '%-16s %14s %10s %9s\n' target executions "exec/s" findings
for t in "${targets[@]}"; do
    log="$build/fuzz-work/$t.log"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    # Slow units are reported by libFuzzer but are no findings; a unit over -timeout is.
    found=$(find "$build/findings/$t" -type f ! -name 'slow-unit-*' | wc -l)
    # A run that ended without its final statistics stopped on a finding too.
    if [ -z "$runs" ] && [ "$found" -eq 0 ]; then found=1; fi
    printf '%-16s %14s %10s %9s\n' "$t" "${runs:--}" "${rate:--}" "$found"
    if [ "$found" -gt 0 ]; then
        failed=1
        echo "  see $log and $build/findings/$t/" >&2
    fi
done
exit "$failed"
