#!/usr/bin/env bash
# The demo from a fresh machine: installs what is missing, builds and installs
# the Python module, then runs the demo against the simulated board.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

PYTHON="${PYTHON:-python3}"
"$PYTHON" -m pip install -q .
"$PYTHON" examples/demo.py "$@"
