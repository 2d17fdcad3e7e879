#!/usr/bin/env bash
# test.sh's thread sanitizer stage runs ctest twice, and each run replaces
# the build's LastTest.log: both runs' logs are kept, as
# LastTest.threads.log and LastTest.qub.log beside it, also when the second
# run fails. A copy of the scripts runs with a cmake that only makes the
# build folder, a dpkg that finds every package installed and a ctest that
# writes its arguments into LastTest.log.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tsan_logs.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$here/checks.sh"

tree=$work/tree
mkdir -p "$tree" "$work/bin"
cp "$root/test.sh" "$tree/"
cp -r "$root/scripts" "$tree/scripts"
cat > "$work/bin/cmake" <<'FAKE'
#!/bin/sh
# Configuring makes the build folder.
while [ $# -gt 0 ]; do
  [ "$1" = -B ] && mkdir -p "$2"
  shift
done
exit 0
FAKE
printf '#!/bin/sh\nexit 0\n' > "$work/bin/dpkg"
cat > "$work/bin/ctest" <<'FAKE'
#!/bin/sh
mkdir -p Testing/Temporary
printf 'ctest %s\n' "$*" > Testing/Temporary/LastTest.log
case " $* " in *" $CTEST_FAILS "*) exit 8 ;; esac
exit 0
FAKE
chmod +x "$work/bin/"*
logs=$tree/build/tsan/Testing/Temporary

# run FAILING: test.sh tsan, with the ctest run whose arguments hold the word
# FAILING failing; its status in $status.
run() {
  env -u CI MIPFORGE_JOBS=2 PATH="$work/bin:$PATH" CTEST_FAILS="$1" \
    "$tree/test.sh" tsan > "$work/out" 2>&1 < /dev/null
  status=$?
}

run none
check "the stage passes" '[ "$status" -eq 0 ]'
check "the run of the threaded suites keeps its log" \
  'grep -s -q -F -e "-R Threads\." "$logs/LastTest.threads.log"'
check "the run of the window system's labels keeps its log" \
  'grep -s -q -F -e "-L qubcommon|qubpm" "$logs/LastTest.qub.log"'
[ "$failures" -eq 0 ] || { echo "--- test.sh tsan, status $status:"; cat "$work/out"; ls -l "$logs"; } >&2

before=$failures
rm -rf "$tree/build"
run -L
check "a failed second run fails the stage" '[ "$status" -ne 0 ]'
check "the first run's log is kept" 'grep -s -q -F -e "-R Threads\." "$logs/LastTest.threads.log"'
check "and the failed run's" 'grep -s -q -F -e "-L qubcommon|qubpm" "$logs/LastTest.qub.log"'
[ "$failures" -eq "$before" ] || { echo "--- test.sh tsan, status $status:"; cat "$work/out"; ls -l "$logs"; } >&2

exit $((failures > 0))
