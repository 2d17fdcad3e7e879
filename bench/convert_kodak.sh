#!/usr/bin/env bash
# Converts the 24 Kodak pictures with MipforgeCL (resize to 1024x1024 with the
# cubic filter, full MIP chain, KTX output) and reports pictures/s and
# Mpixels/s of input. Usage: bench/convert_kodak.sh [path/to/MipforgeCL]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
data="${MIPFORGE_KODAK_DIR:-$root/data/kodak}"
converter="${1:-}"
if [ -z "$converter" ]; then
  # run.sh builds the Release converter; its help run is discarded.
  "$root/run.sh" -help >/dev/null
  converter="$root/build/release/MipforgeCL"
fi
shopt -s nullglob
pictures=("$data"/kodim*.png)
if [ ${#pictures[@]} -eq 0 ]; then
  echo "No Kodak pictures in $data; nothing to measure."
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Input pixels, from each PNG's header (width and height at bytes 16-23).
pixels=0
for p in "${pictures[@]}"; do
  read -r w h < <(od -An -tu1 -j16 -N8 "$p" |
    awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  pixels=$((pixels + w * h))
done

start=$(date +%s.%N)
for p in "${pictures[@]}"; do
  "$converter" -i "$p" -f r8g8b8a8 -r 1024,1024 -rfilter cubic -m -o "$work/x.ktx" -shh
done
end=$(date +%s.%N)
awk -v n=${#pictures[@]} -v px="$pixels" -v s="$start" -v e="$end" 'BEGIN {
  t = e - s
  printf "%d pictures, %.1f Mpixels in %.2f s: %.2f pictures/s, %.2f Mpixels/s\n", n, px / 1e6, t, n / t, px / 1e6 / t
}'
