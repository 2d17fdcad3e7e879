#!/usr/bin/env bash
# The package step of run.sh, run_qub.sh and test.sh (scripts/deps.sh), run
# with a dpkg that finds some packages missing. Not root and without sudo it
# names every package that any of the three scripts would install and is
# missing, and the command to install them as root, and stops with status
# 2, each package once; with sudo it installs what the script needs through
# sudo; as root it runs apt-get itself. run.sh, run_qub.sh and test.sh each
# install their own packages. The README's one command installs them all.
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

# A package that two lists hold (Mesa's EGL and GL drivers: the window
# system's and the tests') is named once, in the list and in the command.
script=test.sh wants=libegl-mesa0 missing="libegl-mesa0|libgl1-mesa-dri" install 1000
check "each missing package is named once" \
  'grep -q -x -F "test.sh: these packages are missing: libegl-mesa0 libgl1-mesa-dri" "$work/err"'
check "and once in the command" \
  'grep -q -E -e "--no-install-recommends libegl-mesa0 libgl1-mesa-dri$" "$work/err"'
[ "$failures" -eq 0 ] || { echo "--- a package of two lists, status $status:"; cat "$work/err"; } >&2

# Each script installs its own packages: copies of the three run as root
# with stubs for dpkg (finding $missing missing), id, apt-get (writing its
# arguments to $work/calls) and cmake (failing, so that the script stops
# once the packages are in).
tree=$work/tree
mkdir -p "$tree" "$work/stubs"
cp "$here/../../run.sh" "$here/../../run_qub.sh" "$here/../../test.sh" "$tree/"
cp -r "$here/../../scripts" "$tree/scripts"
printf '#!/bin/sh\nexit 1\n' > "$work/stubs/cmake"
printf '#!/bin/sh\necho 0\n' > "$work/stubs/id"
printf '#!/bin/sh\necho "apt-get $*" >> "%s"\n' "$work/calls" > "$work/stubs/apt-get"
# run_script NAME [ARGS...]: runs the copy of NAME; the packages apt-get was
# asked to install in $installed, one a line.
run_script() {
  printf '#!/bin/sh\ncase "$2" in %s) exit 1 ;; esac\nexit 0\n' "$missing" > "$work/stubs/dpkg"
  chmod +x "$work/stubs/"*
  : > "$work/calls"
  env -u WS_IN_NETNS -u CI MIPFORGE_JOBS=1 PATH="$work/stubs:$PATH" "$tree/$@" \
    > "$work/out" 2> "$work/err" < /dev/null
  installed=$(sed -n 's/^apt-get install .*--no-install-recommends //p' "$work/calls" | tr ' ' '\n')
}
before=$failures
missing="libegl-mesa0|libgl1-mesa-dri" run_script run_qub.sh
check "run_qub.sh installs the window system's packages" \
  '[ "$installed" = "libegl-mesa0
libgl1-mesa-dri" ]'
missing="libstb-dev|etc1tool" run_script test.sh normal
check "test.sh installs the packages of its tests" \
  '[ "$installed" = "libstb-dev
etc1tool" ]'
missing="libgtest-dev|libegl-mesa0" run_script run.sh
check "run.sh installs the build's packages and no other" '[ "$installed" = libgtest-dev ]'
[ "$failures" -eq "$before" ] || { echo "--- last script:"; cat "$work/out" "$work/err" "$work/calls"; } >&2

# The README's command installs every package of the three scripts.
readme=$(awk '/^ *apt-get update && apt-get install/ { on = 1 } on { print } on && !/\\$/ { on = 0 }' \
  "$here/../../README.md" | sed 's/.*--no-install-recommends//; s/\\$//' | tr '\n' ' ')
. "$deps"
for p in "${mipforge_build_packages[@]}" "${mipforge_window_packages[@]}" \
  "${mipforge_test_packages[@]}"; do
  check "the README's command installs $p" 'case " $readme " in *" $p "*) true ;; *) false ;; esac'
done

exit $((failures > 0))
