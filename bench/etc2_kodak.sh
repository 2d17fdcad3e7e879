#!/usr/bin/env bash
# ETC2 RGB quality on the Kodak pictures: mean RGB PSNR at -q etcfast over all
# 24, and fast against exhaustive qualities on 128x128 crops of a few of them.
# PSNR comes from ImageMagick's compare on the converter's decompressed output.
# Usage: bench/etc2_kodak.sh [path/to/MipforgeCL]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
data="${MIPFORGE_KODAK_DIR:-$root/data/kodak}"
converter="${1:-}"
if [ -z "$converter" ]; then
  "$root/run.sh" -help >/dev/null
  converter="$root/build/release/MipforgeCL"
fi
if ! command -v compare >/dev/null || ! command -v convert >/dev/null; then
  echo "ImageMagick (compare, convert) is needed; nothing measured."
  exit 0
fi
shopt -s nullglob
pictures=("$data"/kodim*.png)
if [ ${#pictures[@]} -eq 0 ]; then
  echo "No Kodak pictures in $data; nothing to measure."
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# PSNR of the RGB channels of picture $1 after encoding as ETC2 RGB at quality $2.
psnr() {
  rm -f "$work"/d*.png
  "$converter" -i "$1" -f ETC2_RGB -q "$2" -o "$work/x.ktx" -d "$work/d.png" -shh
  local decoded=("$work"/d*.png)
  compare -channel RGB -metric PSNR "$1" "${decoded[0]}" null: 2>&1 || true
}

total=0
for p in "${pictures[@]}"; do
  value=$(psnr "$p" etcfast)
  printf '%s %s dB\n' "$(basename "$p")" "$value"
  total=$(awk -v a="$total" -v b="$value" 'BEGIN { print a + b }')
done
awk -v t="$total" -v n=${#pictures[@]} 'BEGIN { printf "ETC2 RGB etcfast: mean RGB PSNR %.2f dB over %d pictures\n", t / n, n }'

for name in kodim03 kodim13 kodim23; do
  [ -f "$data/$name.png" ] || continue
  convert "$data/$name.png" -crop 128x128+192+128 +repage "$work/$name-crop.png"
  line="$name 128x128 crop:"
  for q in etcfast etcfastperceptual etcslow etcslowperceptual; do
    line="$line $q $(psnr "$work/$name-crop.png" $q) dB;"
  done
  echo "$line"
done
