#!/usr/bin/env bash
# The README's typical conversions run as written, from the top of the
# repository, on pictures the repository holds, and write what they name;
# the encoded formats it lists are named as the converter's own help names
# them. The lines run in a scratch folder that sees the repository's
# samples/ and data/, with a run.sh that runs the converter under test (so
# that nothing is built and nothing lands in the repository).
#
# usage: readme_conversions_test.sh MIPFORGECL
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
converter=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/readme_conversions.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$here/checks.sh"

# The indented lines under "Typical conversions", up to the next paragraph.
lines=$(awk '/^Typical conversions/ { on = 1; next }
             on && /^    / { sub(/^    /, ""); print; seen = 1; next }
             seen && NF { exit }' "$root/README.md")
# Each command, continuations joined, without comments.
commands=$(sed -e ':a' -e '/\\$/{N; s/\\\n */ /; ba' -e '}' <<< "$lines" | grep -v -E '^\s*(#|$)')
conversions=$(grep -c '^\./run\.sh ' <<< "$commands")
check "the README shows conversions" '[ "$conversions" -ge 5 ]'
check "each line is ./run.sh or the mkdir of its folder" \
  '! grep -v -E "^(\./run\.sh |mkdir -p )" <<< "$commands"'

top=$work/top
mkdir -p "$top"
ln -s "$root/samples" "$top/samples"
ln -s "$root/data" "$top/data"
printf '#!/bin/sh\nexec "%s" "$@"\n' "$converter" > "$top/run.sh"
chmod +x "$top/run.sh"
(cd "$top" && bash -euo pipefail -c "$lines") > "$work/out" 2>&1
status=$?
check "the lines run as written" '[ "$status" -eq 0 ]'

# What each conversion names: -o as written, -d with ".Out" before the
# extension (and ".Face_N" after it for a cube map).
while read -r -a words; do
  for ((i = 1; i + 1 < ${#words[@]}; i++)); do
    file=${words[i + 1]}
    case ${words[i]} in
      -o)
        check "it wrote $file" '[ -s "$top/$file" ]' ;;
      -d)
        check "it wrote the picture decoded to $file" \
          '(cd "$top" && compgen -G "${file%.*}.Out*.${file##*.}" > /dev/null)' ;;
    esac
  done
done < <(grep '^\./run\.sh ' <<< "$commands")
[ "$failures" -eq 0 ] || { echo "--- the lines:"; printf '%s\n' "$lines"; echo "--- output, status $status:"; cat "$work/out"; } >&2

# The encoded formats' -f names: those in backquotes in the README's
# paragraph, against the list of -help f.
before=$failures
listed=$("$converter" -help f | sed -n 's/^-Valid Formats: //p' | tr -d ' ' | tr ',' '\n')
readme=$(awk '/^Encoded formats/ { on = 1 } on && !NF { exit } on { print }' "$root/README.md" |
         grep -o -E '`[A-Z0-9_]+`' | tr -d '`')
check "the converter lists formats" '[ "$(wc -l <<< "$listed")" -ge 10 ]'
for name in $listed; do
  check "the README names $name" 'grep -q -x -F "$name" <<< "$readme"'
done
for name in $readme; do
  check "the converter knows the README's $name" 'grep -q -x -F "$name" <<< "$listed"'
done
[ "$failures" -eq "$before" ] || { echo "--- -help f lists:"; printf '%s\n' "$listed"; } >&2

exit $((failures > 0))
