#!/usr/bin/env bash
# Builds MipforgeCL (Release) and runs it with the given arguments. Without
# arguments it converts the sample picture to a MIP-mapped ZEL texture and a
# decompressed PNG under out/.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
cd "$root"
. scripts/deps.sh
. scripts/build_step.sh
mipforge_install_deps

mipforge_build build/release MipforgeCL -DCMAKE_BUILD_TYPE=Release \
  -DMIPFORGE_TESTS=OFF -DMIPFORGE_BENCH=OFF -- MipforgeCL
converter="$root/build/release/MipforgeCL"

if [ $# -gt 0 ]; then
  exec "$converter" "$@"
fi

mkdir -p out
texture=out/gradient.zel
picture=out/gradient.png
echo "\$ MipforgeCL -i samples/gradient.png -f r8g8b8a8 -m -o $texture -d $picture"
"$converter" -i samples/gradient.png -f r8g8b8a8 -m -o "$texture" -d "$picture"
echo "Wrote:"
ls -l "$texture" out/gradient.Out.png
