#!/usr/bin/env bash
# The README's command for running a fuzz target by hand leaves the seed
# corpus as it is: libFuzzer writes what it finds into the first folder it
# is given, so that one is a scratch folder and the seeds come after it.
# The command is checked as written, as is test.sh's fuzz stage; with a
# fuzz build (build/fuzz) the command is also run for a few hundred inputs,
# else the test skips (a "Skipped: " line and status 77) after the checks.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
fail() {
  echo "FAILED: $1" >&2
  failures=$((failures + 1))
}

# The indented lines under "Fuzz targets (clang)", continuations joined, less
# the two that configure and build.
lines=$(awk '/^Fuzz targets \(clang\)/ { on = 1; next }
             on && /^    / { sub(/^    /, ""); print; seen = 1; next }
             seen && NF { exit }' "$root/README.md" |
        sed -e ':a' -e '/\\$/{N; s/\\\n */ /; ba' -e '}' |
        grep -v -E '^(CC=[^ ]* CXX=[^ ]* )?cmake ')
run=$(grep -E '^build/fuzz/fuzz_[a-z_]+ ' <<< "$lines")
if [ -z "$run" ] || [ "$(wc -l <<< "$run")" -ne 1 ]; then
  echo "FAILED: no single build/fuzz/fuzz_* line under \"Fuzz targets (clang)\" in README.md:" >&2
  printf '%s\n' "$lines" >&2
  exit 1
fi

# The folders it names, in order: the first is not in fuzz/ and is made by a
# line before, the seed corpus of the target comes later.
read -r -a words <<< "$run"
target=${words[0]}
name=${target#build/fuzz/fuzz_}
folders=()
for w in "${words[@]:1}"; do
  [[ $w == -* ]] || folders+=("${w%/}")
done
if [ ${#folders[@]} -lt 2 ]; then
  fail "the command names a scratch folder and then the seeds: ${folders[*]:-no folder}"
else
  case ${folders[0]} in
    fuzz/* | ./fuzz/*) fail "the first folder, where libFuzzer writes, is ${folders[0]}, under fuzz/" ;;
  esac
  grep -q -x -F "mkdir -p ${folders[0]}" <<< "$lines" ||
    fail "a line before the command makes ${folders[0]} (mkdir -p ${folders[0]})"
  seeds=0
  for f in "${folders[@]:1}"; do
    [ "$f" = "fuzz/corpus/$name" ] && seeds=1
  done
  [ "$seeds" -eq 1 ] || fail "fuzz/corpus/$name comes after the first folder"
fi
[ "$failures" -eq 0 ] || echo "--- the command: $run" >&2

# test.sh's fuzz stage, in a copy of the scripts, with a cmake that does
# nothing, a dpkg that finds every package installed and a target that
# writes down its arguments: the seeds come after a folder outside fuzz/.
work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz_command.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/tree/build/fuzz" "$work/tree/fuzz/corpus/$name"
cp "$root/test.sh" "$work/tree/"
cp -r "$root/scripts" "$work/tree/scripts"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/cmake"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/dpkg"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "$FUZZ_ARGS"\n' > "$work/tree/$target"
chmod +x "$work/bin/cmake" "$work/bin/dpkg" "$work/tree/$target"
if ! env -u MIPFORGE_JOBS PATH="$work/bin:$PATH" FUZZ_ARGS="$work/args" "$work/tree/test.sh" fuzz \
       > "$work/test.log" 2>&1 < /dev/null; then
  cat "$work/test.log" >&2
  fail "test.sh fuzz ran"
fi
first=$(grep -v -m 1 -e '^-' "$work/args" 2>/dev/null)
case $first in
  "" | fuzz/* | ./fuzz/* | "$work/tree/fuzz/"*) fail "test.sh gives the target a first folder outside fuzz/, not '$first'" ;;
esac
grep -q -x -F "fuzz/corpus/$name" "$work/args" 2>/dev/null ||
  fail "test.sh gives the target its seeds, fuzz/corpus/$name"
[ "$failures" -eq 0 ] || exit 1

# ctest takes this line for a skip (the exit status alone would leave
# "Test Passed." in LastTest.log); it is printed on no other path.
if [ ! -x "$root/$target" ]; then
  echo "Skipped: no $target to run the README's command with (build it as the README says);" \
    "its text and test.sh's fuzz stage were checked"
  exit 77
fi

# The lines as written, with a run count, from the top of the tree; the
# seed corpus must not change.
snapshot() { (cd "$root/fuzz/corpus" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum); }
before=$(snapshot)
out=$work/run.log
if ! (cd "$root" && bash -euo pipefail -c "${lines/"$run"/"$run -runs=500 -seed=1"}") > "$out" 2>&1; then
  tail -n 30 "$out" >&2
  fail "the README's lines ran"
fi
after=$(snapshot)
if [ "$before" != "$after" ]; then
  fail "the seed corpus is left as it was"
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") | head -n 20 >&2
fi
exit $((failures > 0))
