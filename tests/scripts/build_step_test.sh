#!/usr/bin/env bash
# The build step of run.sh and run_qub.sh: it says that it builds, keeps
# quiet while the build goes well, and when a source does not compile it
# ends the script non-zero with the compiler's error on stderr.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/build_step.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
check() {
  if ! eval "$2"; then
    echo "FAILED: $1" >&2
    failures=$((failures + 1))
  fi
}

# A project of one program, whose source compiles or not.
project() {
  mkdir -p "$work/$1"
  cat > "$work/$1/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(step CXX)
add_executable(step step.cpp)
CMAKE
  printf '%s\n' "$2" > "$work/$1/step.cpp"
}
# Runs the build step in project $1 as a script would: status, stdout, stderr.
step() {
  (cd "$work/$1" && . "$here/../../scripts/build_step.sh" &&
     mipforge_build build/release "the step" -DCMAKE_BUILD_TYPE=Release -- step) \
    > "$work/$1.out" 2> "$work/$1.err"
}

project good 'int main() { return 0; }'
step good
status=$?
check "a build that goes well succeeds" '[ "$status" -eq 0 ]'
check "it built the program" '[ -x "$work/good/build/release/step" ]'
check "it says that it builds" 'grep -q "^Building the step in build/release" "$work/good.err"'
check "nothing else is shown" '[ ! -s "$work/good.out" ] && [ "$(wc -l < "$work/good.err")" -eq 1 ]'

project bad 'int main() { return undeclared_name; }'
step bad
status=$?
check "a failed build ends the script non-zero" '[ "$status" -ne 0 ]'
check "the compiler's error is shown" 'grep -q "undeclared_name" "$work/bad.err"'
check "the failure is named" 'grep -q "the build failed" "$work/bad.err"'
check "without the progress lines" '! grep -q -E "^\[[0-9]+/[0-9]+\] " "$work/bad.err"'

[ "$failures" -eq 0 ] || { echo "--- good:"; cat "$work/good.err"; echo "--- bad:"; cat "$work/bad.err"; } >&2
exit $((failures > 0))
