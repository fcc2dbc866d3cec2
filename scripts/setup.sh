#!/usr/bin/env bash
# Installs the system packages the build and the tests need, skipping
# whatever is already there, and makes the virtual environment .venv in the
# checkout with the Python packages in it. A distribution's own interpreter
# refuses installs into itself (externally managed), so everything Python
# runs from .venv/bin/python. PYTHON picks the interpreter that makes .venv;
# one made by another interpreter is made again.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(build-essential clang libclang-rt-14-dev cmake ninja-build libeigen3-dev
              libgtest-dev libgmock-dev libbenchmark-dev python3-dev python3-venv)
PIP_PACKAGES=(pytest numpy scikit-build-core cmake ninja)

source scripts/install_missing.sh
install_missing "${APT_PACKAGES[@]}"

PYTHON="${PYTHON:-python3}"
VENV_PYTHON=.venv/bin/python
identity='import sys; print(sys.base_prefix, sys.version)'
if [ ! -x "$VENV_PYTHON" ] || [ "$("$VENV_PYTHON" -c "$identity")" != "$("$PYTHON" -c "$identity")" ]; then
  rm -rf .venv
  "$PYTHON" -m venv .venv
fi
for pkg in "${PIP_PACKAGES[@]}"; do
  "$VENV_PYTHON" -m pip show "$pkg" >/dev/null 2>&1 || "$VENV_PYTHON" -m pip install -q "$pkg"
done
