#!/usr/bin/env bash
# The whole test suite from a fresh machine: installs what is missing, builds
# the native libraries, tests and benchmarks, runs the native tests, then
# builds the Python package, installs it into .venv and runs its tests there.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

BUILD_DIR="${BUILD_DIR:-build/test}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZELK_BUILD_TESTS=ON -DZELK_BUILD_BENCHMARKS=ON -DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS
cmake --build "$BUILD_DIR"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"

if compgen -G "python/tests/test_*.py" >/dev/null; then
  VENV_PYTHON="$PWD/.venv/bin/python"
  "$VENV_PYTHON" -m pip install -q .
  (cd python/tests && "$VENV_PYTHON" -m pytest -q)
fi
