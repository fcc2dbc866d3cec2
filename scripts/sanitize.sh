#!/usr/bin/env bash
# Builds the native tests with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, then under ThreadSanitizer, and runs them;
# any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

run() {
  local name="$1" sanitizers="$2"
  local dir="build/$name"
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DZELK_BUILD_TESTS=ON -DZELK_SANITIZE="$sanitizers" \
      -DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS
  cmake --build "$dir"
  # ThreadSanitizer needs a low-entropy address layout on newer kernels.
  setarch "$(uname -m)" -R ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
}

run asan-ubsan address,undefined
run tsan thread
