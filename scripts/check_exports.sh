#!/usr/bin/env bash
# Checks the shared library's dynamic symbols: every library symbol that the
# given archives or objects use is exported, the public functions listed
# below are, and no internal helper is.
# Usage: check_exports.sh libMipforgeLib.so libMipforgeLibStatic.a user.a...
set -euo pipefail
shared=$1
static=$2
shift 2

exported=$(mktemp)
defined=$(mktemp)
used=$(mktemp)
functions=$(mktemp)
relocated=$(mktemp)
trap 'rm -f "$exported" "$defined" "$used" "$functions" "$relocated"' EXIT

nm -D --defined-only "$shared" | awk '{print $3}' | sort -u >"$exported"
nm --defined-only "$static" 2>/dev/null | awk 'NF==3 && $2 ~ /[TWVDBR]/ {print $3}' | sort -u >"$defined"
for user in "$@"; do
  nm -u "$user" 2>/dev/null | awk '{print $NF}'
done | sort -u >"$used"

status=0
missing=$(comm -12 "$used" "$defined" | comm -23 - "$exported")
if [ -n "$missing" ]; then
  echo "used but not exported:"
  echo "$missing" | c++filt
  status=1
fi

demangled=$(c++filt <"$exported")
# Helpers without an installed header and the tests' seams stay inside the
# library.
forbidden=$(echo "$demangled" |
  grep -E 'CodecEntryPoints|CompressTextureEntry|detail::|^[^(]*std::|::private|saveThroughTempFile|makeEmpty|^ZELTParallelFor\(|^ZELTReplaceFile\(|^ZELTReadHeaderV3\(|^ZELTWriteHeaderV3\(' ||
  true)
if [ -n "$forbidden" ]; then
  echo "internal symbols exported:"
  echo "$forbidden"
  status=1
fi
# The public knobs and codecs an installed user calls.
for name in ZELTSetThreadCount ZELTGetThreadCount ZELTReplaceFileByPath zeltexture::DXTCompress zeltexture::DXTDecompress; do
  if ! grep -q "^$name(" <<<"$demangled"; then
    echo "public function not exported: $name"
    status=1
  fi
done
# The library's calls and function addresses bind to its own functions: no
# dynamic relocation names a function it defines, so a program's function of
# the same name replaces none of them.
readelf --dyn-syms -W "$shared" | awk '$7 != "UND" && ($4 == "FUNC" || $4 == "IFUNC") {print $8}' |
  sed 's/@.*//' | sort -u >"$functions"
readelf -r -W "$shared" | awk 'NF >= 5 && $1 ~ /^[0-9a-f]+$/ {print $5}' | sed 's/@.*//' | sort -u >"$relocated"
interposable=$(comm -12 "$functions" "$relocated")
if [ -n "$interposable" ]; then
  echo "calls of the library's own functions that a program can replace:"
  echo "$interposable" | c++filt
  status=1
fi
echo "$(wc -l <"$exported") exported symbols"
exit $status
