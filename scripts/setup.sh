#!/usr/bin/env bash
# Installs the system and Python packages the build and the tests need,
# skipping whatever is already there.
set -euo pipefail

APT_PACKAGES=(build-essential clang libclang-rt-14-dev cmake ninja-build libeigen3-dev
              libgtest-dev libgmock-dev libbenchmark-dev python3-dev)
PIP_PACKAGES=(pytest numpy scikit-build-core cmake ninja)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

PYTHON="${PYTHON:-python3}"
for pkg in "${PIP_PACKAGES[@]}"; do
  "$PYTHON" -m pip show "$pkg" >/dev/null 2>&1 || "$PYTHON" -m pip install -q "$pkg"
done
