# Sourced by the scripts that install system packages.
#
# install_missing [APT-OPTION...] PACKAGE...: installs with apt-get the
# packages that dpkg does not list as installed, and nothing when all are.
# Options (words beginning with -) go to apt-get install. apt's lock is
# waited for, since a run beside this one may be installing too.
install_missing() {
  local options=() missing=() word
  for word in "$@"; do
    if [[ "$word" == -* ]]; then
      options+=("$word")
    elif ! dpkg-query -W -f='${Status}' "$word" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$word")
    fi
  done
  ((${#missing[@]})) || return 0
  echo "== installing on this system: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    "${options[@]}" "${missing[@]}"
}
