#!/usr/bin/env bash
# The package step of run.sh, run_qub.sh and test.sh (scripts/deps.sh), run
# with a dpkg that finds some packages missing. Not root and without sudo it
# names every package that any of the three scripts would install and is
# missing, and the command to install them as root, and stops with status
# 2; with sudo it installs what the script needs through sudo; as root it
# runs apt-get itself. The README's one command installs them all.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deps=$(cd "$here/../.." && pwd)/scripts/deps.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$here/checks.sh"

# install UID [sudo]: runs the step as test.sh would, with a PATH of stubs
# only: dpkg, id -u printing UID, apt-get and (with "sudo") sudo, the last
# two writing their arguments to $work/calls. Status in $status, output in
# $work/out and $work/err.
install() {
  local bin=$work/bin
  rm -rf "$bin"
  mkdir -p "$bin"
  printf '#!/bin/sh\ncase "$2" in %s) exit 1 ;; esac\nexit 0\n' "${missing:-libgtest-dev|libstb-dev}" \
    > "$bin/dpkg"
  printf '#!/bin/sh\necho %s\n' "$1" > "$bin/id"
  printf '#!/bin/sh\necho "apt-get $*" >> "%s"\n' "$work/calls" > "$bin/apt-get"
  [ "${2:-}" = sudo ] &&
    printf '#!/bin/sh\necho "sudo $*" >> "%s"\n' "$work/calls" > "$bin/sudo"
  chmod +x "$bin"/*
  : > "$work/calls"
  PATH="$bin" "$BASH" -c '. "$1" && mipforge_install_deps ${2:+"$2"} && echo "went on"' \
    "${script:-test.sh}" "$deps" "${wants-libstb-dev}" > "$work/out" 2> "$work/err" < /dev/null
  status=$?
}

install 1000
check "without sudo it stops with status 2" '[ "$status" -eq 2 ]'
check "it names the missing packages" \
  'grep -q -F "test.sh: these packages are missing: libgtest-dev libstb-dev" "$work/err"'
check "it gives the command to run as root" \
  'grep -q -F "apt-get update && apt-get install -y --no-install-recommends libgtest-dev libstb-dev" "$work/err"'
check "it installs nothing and the script goes no further" \
  '[ ! -s "$work/calls" ] && ! grep -q "went on" "$work/out"'
[ "$failures" -eq 0 ] || { echo "--- without sudo, status $status:"; cat "$work/out" "$work/err"; } >&2

install 1000 sudo
check "with sudo it goes on" '[ "$status" -eq 0 ] && grep -q "went on" "$work/out"'
check "it installs the missing packages through sudo" \
  '[ "$(cat "$work/calls")" = "sudo apt-get update -qq
sudo apt-get install -y -qq --no-install-recommends libgtest-dev libstb-dev" ]'

install 0
check "as root it goes on" '[ "$status" -eq 0 ] && grep -q "went on" "$work/out"'
check "it runs apt-get itself" \
  '[ "$(cat "$work/calls")" = "apt-get update -qq
apt-get install -y -qq --no-install-recommends libgtest-dev libstb-dev" ]'
[ "$failures" -eq 0 ] || { echo "--- last run, status $status:"; cat "$work/out" "$work/err" "$work/calls"; } >&2

# run.sh's step, its own packages and one that only test.sh needs missing:
# it names both.
script=run.sh wants= missing="libgtest-dev|android-libetc1" install 1000
check "it names what the other scripts need too" \
  'grep -q -F "run.sh: these packages are missing: libgtest-dev android-libetc1" "$work/err"'
check "with the command for all of them" \
  'grep -q -F "apt-get install -y --no-install-recommends libgtest-dev android-libetc1" "$work/err"'
[ "$failures" -eq 0 ] || { echo "--- run.sh's step, status $status:"; cat "$work/out" "$work/err"; } >&2

# The README's command installs every package of the three scripts.
readme=$(awk '/^ *apt-get update && apt-get install/ { on = 1 } on { print } on && !/\\$/ { on = 0 }' \
  "$here/../../README.md" | sed 's/.*--no-install-recommends//; s/\\$//' | tr '\n' ' ')
. "$deps"
for p in "${mipforge_build_packages[@]}" "${mipforge_window_packages[@]}" \
  "${mipforge_test_packages[@]}"; do
  check "the README's command installs $p" 'case " $readme " in *" $p "*) true ;; *) false ;; esac'
done

exit $((failures > 0))
