#!/usr/bin/env bash
# The demo from a fresh machine: installs what is missing, builds the Python
# module and installs it into .venv, then runs the demo against the simulated
# board with that environment's interpreter.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

.venv/bin/python -m pip install -q .
.venv/bin/python examples/demo.py "$@"
