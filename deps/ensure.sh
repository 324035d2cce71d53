#!/bin/sh
# Makes sure the Debian packages of the given groups (deps/debian-packages.txt)
# are installed: installs what is missing when it may (root, or sudo without a
# password), otherwise stops with the one apt-get line to run.
#
#   deps/ensure.sh GROUP...
#
# QZLIB_DEPS=auto (default) install when possible; =check never install, only
# report (exit 1 when something is missing); =off skip the check (non-Debian
# machines, hand-built toolchains). QZLIB_DEPS_LIST names another list file.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
list=${QZLIB_DEPS_LIST:-$here/debian-packages.txt}
mode=${QZLIB_DEPS:-auto}

case $mode in
  off) exit 0 ;;
  auto|check) ;;
  *) echo "qzlib: QZLIB_DEPS must be auto, check or off (not '$mode')" >&2; exit 2 ;;
esac
if [ $# -eq 0 ]; then
  echo "usage: deps/ensure.sh GROUP..." >&2
  exit 2
fi
if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "qzlib: not a Debian system, package check skipped (see $list)" >&2
  exit 0
fi

installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

# The wanted lines: group and package, comments and blank lines dropped.
missing=""
wanted=$(sed -e 's/#.*//' "$list" | awk 'NF >= 2 { print $1, $2 }')
for group in "$@"; do
  if ! printf '%s\n' "$wanted" | awk -v g="$group" '$1 == g { found = 1 } END { exit !found }'; then
    echo "qzlib: no package group '$group' in $list" >&2
    exit 2
  fi
  for choice in $(printf '%s\n' "$wanted" | awk -v g="$group" '$1 == g { print $2 }'); do
    ok=no
    for alternative in $(printf '%s' "$choice" | tr '|' ' '); do
      if installed "$alternative"; then ok=yes; break; fi
    done
    if [ $ok = no ]; then
      first=${choice%%|*}
      case " $missing " in *" $first "*) ;; *) missing="${missing:+$missing }$first" ;; esac
    fi
  done
done
[ -z "$missing" ] && exit 0

sudo=""
can_install=no
if [ "$mode" = auto ]; then
  if [ "$(id -u)" -eq 0 ]; then
    can_install=yes
  elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    sudo="sudo -n"
    can_install=yes
  fi
fi
if [ $can_install = no ]; then
  echo "qzlib: missing Debian packages ($*). Install them with:" >&2
  echo "  sudo apt-get install -y $missing" >&2
  exit 1
fi

echo "qzlib: installing $missing"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# shellcheck disable=SC2086  # one word per package
$sudo apt-get install -y -qq --no-install-recommends $missing
