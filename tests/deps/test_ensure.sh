#!/bin/sh
# deps/ensure.sh against a fake dpkg-query, id, sudo and apt-get on PATH: what
# it installs, when it only prints the apt-get line, and what it exits with.
#   test_ensure.sh <path of deps/ensure.sh>
set -u
ensure=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir -p "$bin"

# Installed packages: the words of $FAKE_INSTALLED. Calls land in $work/calls.
cat > "$bin/dpkg-query" <<'F'
#!/bin/sh
pkg=$(eval echo \${$#})
case " $FAKE_INSTALLED " in *" $pkg "*) printf 'install ok installed' ;; *) exit 1 ;; esac
F
cat > "$bin/id" <<'F'
#!/bin/sh
echo "$FAKE_UID"
F
cat > "$bin/sudo" <<'F'
#!/bin/sh
[ "$FAKE_SUDO" = yes ] || exit 1
echo "sudo $*" >> "$FAKE_CALLS"
[ "$1" = -n ] && shift
[ "$1" = true ] && exit 0
exec "$@"
F
cat > "$bin/apt-get" <<'F'
#!/bin/sh
echo "apt-get $*" >> "$FAKE_CALLS"
F
chmod +x "$bin"/*

cat > "$work/list.txt" <<'F'
# comment line
build  cmake            # why: a comment
build  g++
tools  libpng-dev
test   libgtest-dev
test   libturbojpeg0-dev|libjpeg62-turbo-dev
F

failures=0
# case: name | groups | installed | uid | sudo | mode | exit | output must contain | calls must contain
run_case() {
  name=$1 groups=$2 inst=$3 uid=$4 sudo=$5 mode=$6 want_rc=$7 want_out=$8 want_calls=$9
  calls=$work/calls.$name
  : > "$calls"
  out=$(PATH="$bin:$PATH" FAKE_INSTALLED="$inst" FAKE_UID=$uid FAKE_SUDO=$sudo FAKE_CALLS=$calls \
        QZLIB_DEPS=$mode QZLIB_DEPS_LIST=$work/list.txt sh "$ensure" $groups 2>&1)
  rc=$?
  got_calls=$(cat "$calls")
  problem=""
  [ "$rc" = "$want_rc" ] || problem="exit $rc, want $want_rc"
  case "$out" in *"$want_out"*) ;; *) problem="$problem; output lacks '$want_out'" ;; esac
  if [ -z "$want_calls" ]; then
    [ -z "$got_calls" ] || problem="$problem; unexpected calls"
  else
    case "$got_calls" in *"$want_calls"*) ;; *) problem="$problem; calls lack '$want_calls'" ;; esac
  fi
  if [ -n "$problem" ]; then
    failures=$((failures + 1))
    printf 'FAIL %s: %s\n--- output\n%s\n--- calls\n%s\n' "$name" "$problem" "$out" "$got_calls"
  else
    echo "ok   $name"
  fi
}

all="cmake g++ libpng-dev libgtest-dev libjpeg62-turbo-dev"
run_case all_there      "build tools test" "$all"        0    no  auto  0 ""  ""
run_case root_installs  "build tools"      "cmake"       0    no  auto  0 "installing g++ libpng-dev" \
  "apt-get install -y -qq --no-install-recommends g++ libpng-dev"
run_case alternative    "test"             ""            0    no  auto  0 "" \
  "install -y -qq --no-install-recommends libgtest-dev libturbojpeg0-dev"
run_case second_alt_ok  "test"             "libgtest-dev libjpeg62-turbo-dev" 0 no auto 0 "" ""
run_case sudo_installs  "build"            ""            1000 yes auto  0 "" \
  "sudo -n apt-get install -y -qq --no-install-recommends cmake g++"
run_case no_permission  "build tools"      "g++"         1000 no  auto  1 "  sudo apt-get install -y cmake libpng-dev" ""
run_case check_only     "build"            "cmake"       0    no  check 1 "  sudo apt-get install -y g++" ""
run_case demo_groups    "build tools"      ""            0    no  check 1 "apt-get install -y cmake g++ libpng-dev" ""
run_case off            "build"            ""            0    no  off   0 "" ""
run_case unknown_group  "build nosuch"     "$all"        0    no  auto  2 "no package group 'nosuch'" ""

# The real list: the groups the Makefile and CI ask for exist, and make demo's
# groups stay free of what only the tests need.
real=$(dirname "$ensure")/debian-packages.txt
for groups in "build tools" "build tools test" "build tools test ci"; do
  out=$(PATH="$bin:$PATH" FAKE_INSTALLED="" FAKE_UID=0 FAKE_SUDO=no FAKE_CALLS=/dev/null \
        QZLIB_DEPS=check QZLIB_DEPS_LIST=$real sh "$ensure" $groups 2>&1)
  case "$out" in *"apt-get install -y "*) echo "ok   real list: $groups" ;;
    *) failures=$((failures + 1)); echo "FAIL real list: $groups: $out" ;; esac
  if [ "$groups" = "build tools" ]; then
    case "$out" in *gtest*|*gmock*|*benchmark*|*valgrind*|*clang*)
      failures=$((failures + 1)); echo "FAIL make demo would install test packages: $out" ;; esac
  fi
done

[ $failures -eq 0 ] && echo "all cases passed" && exit 0
echo "$failures case(s) failed"
exit 1
