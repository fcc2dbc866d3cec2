#!/usr/bin/env bash
# Soak run (not part of the test command): builds the extension module and
# drives one client on a simulated board at the board's full rate for
# SOAK_SECONDS (default 600), with a request every second and a recorded log
# replayed in a loop. Fails on a lost record, an unanswered request, a queued
# error or resident memory growth; see scripts/soak.py.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

BUILD_DIR="${BUILD_DIR:-build/soak}"
VENV_PYTHON=.venv/bin/python
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZELK_BUILD_TESTS=OFF -DZELK_BUILD_PYTHON=ON -DPython_EXECUTABLE="$PWD/$VENV_PYTHON"
cmake --build "$BUILD_DIR"

PYTHONPATH="$BUILD_DIR/python" SOAK_SECONDS="${SOAK_SECONDS:-600}" "$VENV_PYTHON" scripts/soak.py
