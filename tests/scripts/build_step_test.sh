#!/usr/bin/env bash
# The build step of run.sh and run_qub.sh: it says that it builds when
# there is something to build (and only then), keeps quiet while the build
# goes well, and when a source does not compile it ends the script non-zero
# with the compiler's error on stderr. It builds
# with MIPFORGE_JOBS jobs (one per processor when unset), as do run.sh,
# run_qub.sh and test.sh, which all stop on a value that is not a positive
# whole number. run_qub.sh builds once, before it runs again in a network
# namespace of its own (telling Mesa the user's cache folder there, keeping
# one the user set), and once where no namespace can be made; it goes on
# without HOME, and when started by a relative path from another folder.
#
# usage: build_step_test.sh [errors|jobs|once]   (all without an argument)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
part=${1:-all}
work=$(mktemp -d "${TMPDIR:-/tmp}/build_step.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$here/checks.sh"

# A project of one program, whose source compiles or not, found by a glob
# that ninja checks on every build, as the project's own are.
project() {
  mkdir -p "$work/$1"
  cat > "$work/$1/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(step CXX)
file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
add_executable(step ${sources})
CMAKE
  printf '%s\n' "$2" > "$work/$1/step.cpp"
}
# Runs the build step in project $1 as a script would: status, stdout, stderr.
step() {
  (cd "$work/$1" && . "$here/../../scripts/build_step.sh" &&
     mipforge_build build/release "the step" -DCMAKE_BUILD_TYPE=Release -- step) \
    > "$work/$1.out" 2> "$work/$1.err"
}

if [ "$part" = all ] || [ "$part" = errors ]; then
  project good 'int main() { return 0; }'
  step good
  status=$?
  check "a build that goes well succeeds" '[ "$status" -eq 0 ]'
  check "it built the program" '[ -x "$work/good/build/release/step" ]'
  check "it says that it builds" 'grep -q "^Building the step in build/release" "$work/good.err"'
  check "nothing else is shown" '[ ! -s "$work/good.out" ] && [ "$(wc -l < "$work/good.err")" -eq 1 ]'
  cp "$work/good.err" "$work/good-first.err"
  # Again with nothing to build: not a word, as after a build that did the
  # work (run.sh -help on a built tree).
  step good
  status=$?
  check "a build with nothing to do succeeds" '[ "$status" -eq 0 ]'
  check "and says nothing" '[ ! -s "$work/good.out" ] && [ ! -s "$work/good.err" ]'
  cp "$work/good.err" "$work/good-again.err"
  # A changed source is work again, and so is a new one that the glob finds.
  touch "$work/good/step.cpp"
  step good
  check "a changed source: it says that it builds" \
    'grep -q "^Building the step in build/release" "$work/good.err" && [ "$(wc -l < "$work/good.err")" -eq 1 ]'
  printf 'int helper() { return 1; }\n' > "$work/good/helper.cpp"
  step good
  check "a new source: it says that it builds" \
    'grep -q "^Building the step in build/release" "$work/good.err" && [ "$(wc -l < "$work/good.err")" -eq 1 ]'

  project bad 'int main() { return undeclared_name; }'
  step bad
  status=$?
  check "a failed build ends the script non-zero" '[ "$status" -ne 0 ]'
  check "the compiler's error is shown" 'grep -q "undeclared_name" "$work/bad.err"'
  check "the failure is named" 'grep -q "the build failed" "$work/bad.err"'
  check "without the progress lines" '! grep -q -E "^\[[0-9]+/[0-9]+\] " "$work/bad.err"'

  [ "$failures" -eq 0 ] || {
    for f in good-first good-again good bad; do echo "--- $f:"; cat "$work/$f.err"; done
  } >&2
fi

if [ "$part" = all ] || [ "$part" = jobs ]; then
  # Copies of the three scripts, run with a cmake that writes down its
  # arguments and fails every build (so a script stops there) and a dpkg
  # that finds every package installed.
  tree=$work/tree
  mkdir -p "$tree" "$work/bin"
  cp "$root/run.sh" "$root/run_qub.sh" "$root/test.sh" "$tree/"
  cp -r "$root/scripts" "$tree/scripts"
  cat > "$work/bin/cmake" <<'FAKE'
#!/bin/sh
printf '%s\n' "$*" >> "$CMAKE_CALLS"
case " $* " in *" --build "*) exit 1 ;; esac
exit 0
FAKE
  printf '#!/bin/sh\nexit 0\n' > "$work/bin/dpkg"
  chmod +x "$work/bin/cmake" "$work/bin/dpkg"
  # script NAME JOBS: runs script NAME of $tree with MIPFORGE_JOBS=JOBS
  # ("unset": without it); its status in $status, its stderr in $work/err,
  # the -j of its build in $work/j.
  script() {
    local name=$1 jobs=$2 setting=(-u MIPFORGE_JOBS) args=()
    [ "$jobs" = unset ] || setting=(MIPFORGE_JOBS="$jobs")
    [ "$name" = test.sh ] && args=(normal)
    : > "$work/calls"
    env -u WS_IN_NETNS -u CI "${setting[@]}" PATH="$work/bin:$PATH" CMAKE_CALLS="$work/calls" \
      "$tree/$name" "${args[@]}" > "$work/out" 2> "$work/err" < /dev/null
    status=$?
    sed -n -E 's/^--build .* -j ([^ ]*).*/\1/p' "$work/calls" > "$work/j"
  }
  for name in run.sh run_qub.sh test.sh; do
    script "$name" 3
    check "$name builds with MIPFORGE_JOBS=3" '[ "$(cat "$work/j")" = 3 ]'
    script "$name" 012
    check "$name builds with MIPFORGE_JOBS=012 as 12" '[ "$(cat "$work/j")" = 12 ]'
    script "$name" unset
    check "$name builds with one job per processor when MIPFORGE_JOBS is unset" \
      '[ "$(cat "$work/j")" = "$(nproc)" ]'
    script "$name" ""
    check "$name builds with one job per processor when MIPFORGE_JOBS is empty" \
      '[ "$(cat "$work/j")" = "$(nproc)" ]'
    for bad in 0 -2 abc 1.5 " 4" 2x; do
      script "$name" "$bad"
      check "$name stops with status 2 on MIPFORGE_JOBS='$bad'" '[ "$status" -eq 2 ]'
      check "$name names MIPFORGE_JOBS and the value '$bad'" \
        'grep -q -F "$name: MIPFORGE_JOBS must be a positive whole number (the jobs to build with), not '"'$bad'"'" "$work/err"'
      check "$name runs no cmake on MIPFORGE_JOBS='$bad'" '[ ! -s "$work/calls" ]'
    done
  done
  [ "$failures" -eq 0 ] || { echo "--- last stderr:"; cat "$work/err"; } >&2
fi

if [ "$part" = all ] || [ "$part" = once ]; then
  # A copy of run_qub.sh with a cmake whose builds succeed, an unshare that
  # either runs the script again in place (noting that it did) or fails, as
  # where no namespace can be made, and a mktemp that fails once the build
  # step is behind (inside the namespace where there is one), which ends the
  # script right there.
  tree=$work/once
  mkdir -p "$tree" "$work/once-bin"
  cp "$root/run_qub.sh" "$tree/"
  cp -r "$root/scripts" "$tree/scripts"
  cat > "$work/once-bin/cmake" <<'FAKE'
#!/bin/sh
printf '%s\n' "$*" >> "$CMAKE_CALLS"
exit 0
FAKE
  cat > "$work/once-bin/unshare" <<'FAKE'
#!/bin/sh
[ -n "$NO_NAMESPACE" ] && exit 1
[ "$1" = -rn ] && shift
[ "$1" = true ] || echo "entered ${XDG_CACHE_HOME:-}" >> "$UNSHARE_CALLS"
exec "$@"
FAKE
  cat > "$work/once-bin/mktemp" <<'FAKE'
#!/bin/sh
[ -n "${WS_IN_NETNS:-}" ] || [ -n "$NO_NAMESPACE" ] && { echo reached >> "$MKTEMP_CALLS"; exit 1; }
exec /usr/bin/mktemp "$@"
FAKE
  printf '#!/bin/sh\nexit 0\n' > "$work/once-bin/dpkg"
  chmod +x "$work/once-bin/"*
  # run_once NO_NAMESPACE: runs the copy; "1" for an unshare that fails.
  # With $cache set, the user's XDG_CACHE_HOME is that; with $homeless set,
  # HOME is unset; with $relative set, the script is started by a relative
  # path from the folder above the copy.
  run_once() {
    local unset=(-u WS_IN_NETNS -u CI -u XDG_CACHE_HOME) set=(HOME="$work/home")
    [ -z "${cache:-}" ] || set+=(XDG_CACHE_HOME="$cache")
    [ -z "${homeless:-}" ] || { unset+=(-u HOME); set=("${set[@]:1}"); }
    local script=$tree/run_qub.sh
    [ -z "${relative:-}" ] || script=./$(basename "$tree")/run_qub.sh
    : > "$work/once-calls"
    : > "$work/once-entered"
    : > "$work/once-reached"
    (cd "$work" && env "${unset[@]}" "${set[@]}" MIPFORGE_JOBS=1 \
      PATH="$work/once-bin:$PATH" NO_NAMESPACE="$1" \
      CMAKE_CALLS="$work/once-calls" UNSHARE_CALLS="$work/once-entered" \
      MKTEMP_CALLS="$work/once-reached" \
      timeout 120 "$script" > "$work/once-out" 2> "$work/once-err" < /dev/null)
  }
  # once_failed BEFORE: the output of the last run when checks failed since.
  once_failed() {
    [ "$failures" -eq "$1" ] ||
      { echo "--- cmake:"; cat "$work/once-calls"; echo "--- stderr:"; cat "$work/once-err"; } >&2
  }
  run_once ""
  check "run_qub.sh ran again in its namespace" '[ "$(wc -l < "$work/once-entered")" -eq 1 ]'
  # Root there, Mesa would look for root's home for its shader cache.
  check "with the user's own cache folder" \
    '[ "$(cat "$work/once-entered")" = "entered $work/home/.cache" ]'
  check "run_qub.sh built once" '[ "$(grep -c -e "--build" "$work/once-calls")" -eq 1 ]'
  [ "$failures" -eq 0 ] || { echo "--- cmake:"; cat "$work/once-calls"; echo "--- stderr:"; cat "$work/once-err"; } >&2
  before=$failures
  run_once 1
  check "without a namespace run_qub.sh runs in place" '[ ! -s "$work/once-entered" ]'
  check "without a namespace run_qub.sh built once" \
    '[ "$(grep -c -e "--build" "$work/once-calls")" -eq 1 ]'
  once_failed "$before"

  # A cache folder of the user's own is the one Mesa is told.
  before=$failures
  cache=$work/own-cache run_once ""
  check "the user's own cache folder is kept" \
    '[ "$(cat "$work/once-entered")" = "entered $work/own-cache" ]'
  once_failed "$before"

  # Without HOME (as under some service managers) it goes on: the servers
  # get a HOME of their own anyway.
  for no_namespace in "" 1; do
    before=$failures
    homeless=1 run_once "$no_namespace"
    check "without HOME run_qub.sh goes past the namespace step (namespace '$no_namespace')" \
      '[ -s "$work/once-reached" ]'
    check "without HOME nothing is unbound (namespace '$no_namespace')" \
      '! grep -q "unbound variable" "$work/once-err"'
    once_failed "$before"
  done

  # Started by a relative path from elsewhere, it finds itself again.
  before=$failures
  relative=1 run_once ""
  check "started by a relative path, run_qub.sh runs again in its namespace" \
    '[ "$(wc -l < "$work/once-entered")" -eq 1 ] && [ -s "$work/once-reached" ]'
  once_failed "$before"
fi

exit $((failures > 0))
