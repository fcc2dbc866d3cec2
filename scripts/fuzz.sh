#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (the whole tree instrumented, under
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs every target at
# the same time for FUZZ_SECONDS (default 30), each on a copy of its seed
# corpus in the build directory. Any crash, failed check, sanitizer report,
# leak or slow input fails the run; the input is kept in the artifacts
# directory. FUZZ_TARGETS narrows the set; extra arguments go to every
# target as libFuzzer flags.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

FUZZ_SECONDS="${FUZZ_SECONDS:-30}"
FUZZ_TARGETS="${FUZZ_TARGETS:-data_parser framed_packet device_response telemetry_payload log_parser ellipsoid_fit}"
BUILD_DIR="${FUZZ_BUILD_DIR:-build/fuzz}"

CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELK_BUILD_FUZZERS=ON -DZELK_BUILD_TESTS=OFF -DZELK_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target zelk_fuzzers

run_dir="$BUILD_DIR/fuzz-run"
rm -rf "$run_dir"
mkdir -p "$run_dir/artifacts"

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

declare -A pids
for target in $FUZZ_TARGETS; do
  cp -r "fuzz/corpus/$target" "$run_dir/corpus-$target"
  "$BUILD_DIR/fuzz/fuzz_$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$run_dir/artifacts/$target-" "$@" "$run_dir/corpus-$target" \
      >"$run_dir/$target.log" 2>&1 &
  pids[$target]=$!
done

failed=0
for target in $FUZZ_TARGETS; do
  status=0
  wait "${pids[$target]}" || status=$?
  runs=$(grep -h 'stat::number_of_executed_units' "$run_dir/$target.log" | awk '{s += $2} END {print s + 0}')
  if [ "$status" -ne 0 ] || compgen -G "$run_dir/artifacts/$target-*" >/dev/null; then
    echo "fuzz_$target: FAILED (exit $status) after $runs runs; log $run_dir/$target.log"
    tail -n 40 "$run_dir/$target.log"
    failed=1
  else
    echo "fuzz_$target: $runs runs in ${FUZZ_SECONDS}s, no finding"
  fi
done
exit "$failed"
