#!/usr/bin/env bash
# Builds the extension module with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the Python tests against it; any report
# fails the run.
#
# The interpreter itself is not instrumented, so the sanitizer runtime is
# loaded into it ahead of everything else with LD_PRELOAD. The shared ASan
# runtime also carries the UBSan handlers, so the module's undefined
# references to both resolve there. Leak detection stays off: the
# interpreter keeps its own allocations until exit on purpose, and the leak
# test in python/tests watches the module's references instead.
# PYTHONMALLOC=malloc sends Python's small objects through malloc, so ASan
# sees a use after free of an object the module released too early.
# pytest captures only sys.stdout and sys.stderr: a sanitizer report goes
# straight to descriptor 2 just before the abort, and a descriptor-level
# capture would take it down with the process.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

BUILD_DIR="${BUILD_DIR:-build/py-asan}"
VENV_PYTHON=.venv/bin/python

CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DZELK_BUILD_TESTS=OFF -DZELK_BUILD_PYTHON=ON -DZELK_SANITIZE=address,undefined \
    -DPython_EXECUTABLE="$PWD/$VENV_PYTHON"
cmake --build "$BUILD_DIR"

ASAN_RUNTIME="$(clang -print-file-name=libclang_rt.asan-x86_64.so)"
if [ ! -f "$ASAN_RUNTIME" ]; then
  echo "clang's shared ASan runtime not found (got '$ASAN_RUNTIME')" >&2
  exit 1
fi

PYTHONPATH="$BUILD_DIR/python" \
LD_PRELOAD="$ASAN_RUNTIME" \
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=1:strict_init_order=1" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
PYTHONMALLOC=malloc \
ZELK_SANITIZED=1 \
  "$VENV_PYTHON" -m pytest -q -p no:cacheprovider --capture=sys python/tests
