#!/usr/bin/env bash
# A script test that skips is reported by ctest as skipped, with its reason
# in LastTest.log and not "Test Passed.", and one that fails still fails.
# A copy of FuzzCommand.SeedCorpusIsLeftAlone (in a tree without a fuzz
# build, so that it skips) runs under the registration the build gave it, in
# a folder of its own: the build's own LastTest.log is left as it is.
#
# usage: skip_report_test.sh TESTS_BUILD_DIR CTEST   (the build's tests/ folder, ctest)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$here/checks.sh"
name=FuzzCommand.SeedCorpusIsLeftAlone
ctest=$2
registered=$(grep -F "set_tests_properties($name " "$1/CTestTestfile.cmake")
if [ -z "$registered" ]; then
  echo "FAILED: $1/CTestTestfile.cmake does not register $name" >&2
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/skip_report.XXXXXX")
trap 'rm -rf "$work"' EXIT

tree=$work/tree
mkdir -p "$tree/tests/scripts" "$work/run"
cp "$root/README.md" "$root/test.sh" "$tree/"
cp -r "$root/scripts" "$tree/scripts"
cp "$here/fuzz_command_test.sh" "$tree/tests/scripts/"
printf 'add_test(%s "%s")\n%s\n' "$name" "$tree/tests/scripts/fuzz_command_test.sh" "$registered" \
  > "$work/run/CTestTestfile.cmake"
log=$work/run/Testing/Temporary/LastTest.log
# The test's entry in LastTest.log, from its "Testing:" line to its end.
entry() { sed -n "/Testing: $name\$/,/\"$name\" end time/p" "$log"; }

(cd "$work/run" && "$ctest") > "$work/out" 2>&1
status=$?
check "ctest ends well when the test skips" '[ "$status" -eq 0 ]'
check "ctest calls it skipped" 'grep -q -F "$name (Skipped)" "$work/out"'
check "LastTest.log gives the reason" 'entry | grep -q "^Skipped: no build/fuzz/fuzz_"'
check "and does not say it passed" '! entry | grep -q "^Test Passed\."'
[ "$failures" -eq 0 ] || { echo "--- ctest, status $status:"; cat "$work/out"; echo "--- LastTest.log:"; entry; } >&2

# Without the README's fuzz command the test fails, and is not taken for a skip.
before=$failures
sed -i '/^    build\/fuzz\/fuzz_/d' "$tree/README.md"
(cd "$work/run" && "$ctest") > "$work/out" 2>&1
status=$?
check "a failure of the test is a failure" '[ "$status" -ne 0 ] && grep -q -F "***Failed" "$work/out"'
[ "$failures" -eq "$before" ] || { echo "--- ctest, status $status:"; cat "$work/out"; } >&2

exit $((failures > 0))
