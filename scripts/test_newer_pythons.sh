#!/usr/bin/env bash
# Builds and tests the project on CPython 3.13 and 3.14, which need a newer C
# library than this system has: in a Debian unstable root file system made
# with debootstrap (as root) and entered with chroot. Inside, on a copy of
# the source: the native tests under ctest; for each interpreter a virtual
# environment, `pip install .` and the whole Python suite; then the module's
# sources compiled (not linked, not run) as for a free-threaded interpreter
# against both interpreters' headers, since no free-threaded build of either
# is packaged.
#
# The root file system lives in NEWER_PYTHONS_ROOT (default
# /var/tmp/zelk-sid-root), outside the checkout, and is reused once it is
# finished; one left half-made is made again. Runs on one root take turns,
# by a lock on the file beside it named as it is with .lock added. What the
# script runs on this system (debootstrap and the like) is installed when
# missing. CMAKE_BUILD_PARALLEL_LEVEL (default: the number of processors)
# caps build and test parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHONS=(python3.13 python3.14)
JOBS="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# The parts below run inside the root file system, on the copy in the
# current directory, each to its end: one failure does not hide the others.
BUILD=/root/zelk-build

native_tests() {
  echo "== native tests (gcc $(c++ -dumpversion), cmake $(cmake --version | sed -n '1s/.* //p')," \
       "Eigen $(dpkg-query -W -f='${Version}' libeigen3-dev))"
  local log="$BUILD/native.log"
  { cmake -S . -B "$BUILD/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DZELK_BUILD_TESTS=ON -DZELK_BUILD_BENCHMARKS=ON &&
      cmake --build "$BUILD/native" -j "$JOBS"; } >"$log" 2>&1 || { tail -n 60 "$log"; return 1; }
  # Every test that starts and passes is two lines of its own; keep the rest.
  ctest --test-dir "$BUILD/native" --output-on-failure -j "$JOBS" >"$BUILD/ctest.log" 2>&1
  local status=$?
  grep -v -E '^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed)|^$' "$BUILD/ctest.log"
  return "$status"
}

python_suite() {
  local python="$1" venv="$BUILD/venv-$1"
  echo "== $python ($("$python" -c 'import sys; print(sys.version.split()[0])'))"
  "$python" -m venv "$venv" &&
    "$venv/bin/python" -m pip install -q pytest numpy &&
    "$venv/bin/python" -m pip install -q . &&
    (cd python/tests && "$venv/bin/python" -m pytest -q -p no:cacheprovider)
}

# The free-threaded paths: every python/src file compiled with the project's
# own flags (warnings as errors) and Py_GIL_DISABLED defined, as a
# free-threaded interpreter's pyconfig.h would.
free_threaded_compile() {
  local python="$1" dir="$BUILD/free-threaded-$1" objects
  echo "== $python headers with Py_GIL_DISABLED=1: compile only"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_BUILD_TESTS=OFF \
        -DZELK_BUILD_PYTHON=ON -DPython_EXECUTABLE="$(command -v "$python")" \
        -DCMAKE_CXX_FLAGS=-DPy_GIL_DISABLED=1 >"$dir.log" 2>&1 || { cat "$dir.log"; return 1; }
  mapfile -t objects < <(ninja -C "$dir" -t targets all |
                         sed -n 's|^\(python/CMakeFiles/zelk_client\.dir/src/[^:]*\.o\):.*|\1|p')
  if [ "${#objects[@]}" -ne "$(ls python/src/*.cpp | wc -l)" ]; then
    echo "expected one object per python/src/*.cpp, found ${#objects[@]}"
    return 1
  fi
  ninja -C "$dir" -j "$JOBS" "${objects[@]}" >>"$dir.log" 2>&1 || { cat "$dir.log"; return 1; }
  echo "compiled ${#objects[@]} files, no error"
}

inside() {
  rm -rf "$BUILD"
  mkdir -p "$BUILD"
  local failed=() python
  native_tests || failed+=("native tests")
  for python in "${PYTHONS[@]}"; do
    python_suite "$python" || failed+=("$python suite")
  done
  for python in "${PYTHONS[@]}"; do
    free_threaded_compile "$python" || failed+=("$python free-threaded compile")
  done
  if ((${#failed[@]})); then
    printf 'FAILED:'; printf ' [%s]' "${failed[@]}"; echo
    return 1
  fi
}

if [ "${1:-}" = "--inside" ]; then
  inside
  exit
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "$0 needs root (debootstrap, mount, chroot)" >&2
  exit 1
fi

# What this script runs out here, outside the root file system, that a
# minimal Debian may lack: debootstrap, with gpgv and the archive keyring it
# checks the archive's signatures with; flock, findmnt and mountpoint; mount
# and umount; git and tar for the copy of the tree.
HOST_PACKAGES=(debootstrap gpgv debian-archive-keyring util-linux mount git tar)
source scripts/install_missing.sh
install_missing --no-install-recommends "${HOST_PACKAGES[@]}"

# Without the trailing slash, so that the files beside it are not inside it.
ROOT="${NEWER_PYTHONS_ROOT:-/var/tmp/zelk-sid-root}"
ROOT="${ROOT%/}"
APT_PACKAGES=(build-essential cmake ninja-build libeigen3-dev libgtest-dev libgmock-dev
              libbenchmark-dev ca-certificates)
for python in "${PYTHONS[@]}"; do APT_PACKAGES+=("$python-dev" "$python-venv"); done
READY="$ROOT/.zelk-ready"

# On a signal the trap runs once the chroot's own process has ended, while
# the compilers or tests it started may still be closing their files: a busy
# mount is tried again for a while before it counts as a failure.
mounted=()
lock_waiter=""
unmount_all() {
  local status=0 i try
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    for try in 1 2 3 4 5 6 7 8 9 10; do
      umount "${mounted[i]}" 2>/dev/null && break
      sleep 1
    done
    if mountpoint -q "${mounted[i]}"; then
      echo "could not unmount ${mounted[i]}" >&2
      status=1
    fi
  done
  mounted=()
  return "$status"
}
on_exit() {
  local status=$?
  [ -z "$lock_waiter" ] || kill "$lock_waiter" 2>/dev/null || true
  unmount_all || status=1
  exit "$status"
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mount_in_root() {
  local target="$ROOT/$1"
  shift
  mount "$@" "$target"
  mounted+=("$target")
}

# The host's main Debian archive (not its security or updates suites). Read
# by the shell itself: awk is not essential.
host_mirror() {
  local uri release
  while read -r uri release; do
    if [[ "$release" != *-* ]]; then
      echo "$uri"
      return
    fi
  done < <(apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages')
}

make_root() {
  if findmnt -rn -o TARGET | grep -q -F "$ROOT/"; then
    echo "something is still mounted under $ROOT; unmount it first" >&2
    return 1
  fi
  rm -rf --one-file-system "$ROOT"
  local mirror
  mirror="$(host_mirror)"
  if [ -z "$mirror" ]; then
    echo "no Debian archive found in the host's apt sources" >&2
    return 1
  fi
  echo "== making a Debian unstable root file system in $ROOT from $mirror"
  debootstrap --variant=minbase sid "$ROOT" "$mirror" >"$ROOT.debootstrap.log" 2>&1 ||
    { tail -n 40 "$ROOT.debootstrap.log"; return 1; }
}

# A frozen mirror's Release files can be past their Valid-Until date: apt in
# the root file system checks dates as the host's does.
copy_host_config() {
  cp --remove-destination /etc/resolv.conf "$ROOT/etc/resolv.conf"
  apt-config dump --no-empty --format '%f "%v";%n' Acquire::Check-Valid-Until Acquire::Check-Date \
    >"$ROOT/etc/apt/apt.conf.d/99host-date-checks"
}

in_root() {
  chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}

# Two runs on one root would remake it, or unmount it, under each other. The
# lock sits beside the root, which may be deleted and made again, and is held
# until this shell exits, after the EXIT trap has unmounted; what the run
# started inherits it, so the root counts as busy while any of that lives.
# The wait runs in the background so that a signal ends it at once; the lock
# it takes belongs to the open file, which it shares with this shell.
mkdir -p "$(dirname "$ROOT")"
exec {lock_fd}>>"$ROOT.lock"
if ! flock -n "$lock_fd"; then
  echo "== waiting for another run using $ROOT"
  flock "$lock_fd" &
  lock_waiter=$!
  wait "$lock_waiter"
  lock_waiter=""
fi

if [ ! -f "$READY" ]; then
  make_root
fi
copy_host_config
mount_in_root proc -t proc proc
mount_in_root sys -t sysfs sys
mount_in_root dev --bind /dev
mount_in_root dev/pts --bind /dev/pts

# The mark records the packages, so a changed list is installed on the next
# run.
if [ "$(cat "$READY" 2>/dev/null)" != "${APT_PACKAGES[*]}" ]; then
  rm -f "$READY"
  in_root apt-get update -qq
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${APT_PACKAGES[@]}" >"$ROOT.apt.log" 2>&1 || { tail -n 40 "$ROOT.apt.log"; exit 1; }
  echo "${APT_PACKAGES[*]}" >"$READY"
fi
# The host's extra certificate authorities: pip verifies its connections,
# and the host's network may pass them through a proxy that it trusts.
if compgen -G "/usr/local/share/ca-certificates/*" >/dev/null; then
  cp -r /usr/local/share/ca-certificates/. "$ROOT/usr/local/share/ca-certificates/"
fi
in_root update-ca-certificates >"$ROOT.ca.log" 2>&1 || { cat "$ROOT.ca.log"; exit 1; }

# A fresh copy of the working tree (tracked and unignored files), so nothing
# the root file system writes lands in the checkout.
rm -rf "$ROOT/root/zelk"
mkdir -p "$ROOT/root/zelk"
git ls-files -z --cached --others --exclude-standard |
  tar --null --files-from=- --ignore-failed-read -cf - | tar -xf - -C "$ROOT/root/zelk"

in_root CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" bash /root/zelk/scripts/test_newer_pythons.sh --inside
