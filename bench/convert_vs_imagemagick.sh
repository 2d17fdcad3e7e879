#!/usr/bin/env bash
# Runs two conversions with MipforgeCL and with ImageMagick's convert and
# prints the wall-time and peak-memory ratios (MipforgeCL / ImageMagick):
#  1. the 24 Kodak pictures, resized to 1024x1024 (cubic / Catrom) with a full
#     MIP chain, written as uncompressed DDS;
#  2. a generated 8192x8192 PNG resized to 4096x4096 (linear / Triangle) with
#     a full MIP chain, written as uncompressed DDS.
# Usage: bench/convert_vs_imagemagick.sh [path/to/MipforgeCL]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
data="${MIPFORGE_KODAK_DIR:-$root/data/kodak}"
converter="${1:-}"
if [ -z "$converter" ]; then
  # run.sh builds the Release converter; its help run is discarded.
  "$root/run.sh" -help >/dev/null
  converter="$root/build/release/MipforgeCL"
fi
# ImageMagick's own convert, not a stand-in earlier in PATH.
magick=/usr/bin/convert
[ -x "$magick" ] || magick="$(command -v convert || true)"
if [ -z "$magick" ] || ! "$magick" -version 2>/dev/null | grep -q ImageMagick; then
  echo "ImageMagick's convert is not installed; nothing to compare."
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs the commands in file $1 (one a line, shell-quoted) one after another;
# prints "seconds peak-KiB": the total wall time and the peak resident memory
# of the largest single process.
measure() {
  /usr/bin/python3 - "$1" <<'PY'
import resource, shlex, subprocess, sys, time
commands = [shlex.split(line) for line in open(sys.argv[1]) if line.strip()]
start = time.monotonic()
for command in commands:
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
elapsed = time.monotonic() - start
print("%.3f %d" % (elapsed, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
PY
}

report() {
  local name=$1 ours=$2 theirs=$3
  read -r t1 m1 <<<"$ours"
  read -r t2 m2 <<<"$theirs"
  awk -v n="$name" -v t1="$t1" -v m1="$m1" -v t2="$t2" -v m2="$m2" 'BEGIN {
    printf "%s\n  MipforgeCL:  %8.2f s  %8.1f MiB\n  ImageMagick: %8.2f s  %8.1f MiB\n", n, t1, m1 / 1024, t2, m2 / 1024
    printf "  ratio: wall time %.3f, peak memory %.3f\n", t1 / t2, m1 / m2
  }'
}

q() { printf '%q' "$1"; }

# ---- job 1: Kodak ---------------------------------------------------------------
shopt -s nullglob
pictures=("$data"/kodim*.png)
if [ ${#pictures[@]} -eq 0 ]; then
  echo "No Kodak pictures in $data; job 1 skipped."
else
  : >"$work/ours1"
  : >"$work/theirs1"
  for p in "${pictures[@]}"; do
    echo "$(q "$converter") -i $(q "$p") -f r8g8b8a8 -r 1024,1024 -rfilter cubic -m -o $(q "$work/x.dds") -shh" >>"$work/ours1"
    echo "$(q "$magick") $(q "$p") -filter Catrom -resize 1024x1024! -define dds:compression=none -define dds:mipmaps=10 $(q "$work/x.dds")" >>"$work/theirs1"
  done
  ours=$(measure "$work/ours1")
  theirs=$(measure "$work/theirs1")
  report "Job 1: ${#pictures[@]} Kodak pictures, -r 1024,1024 -rfilter cubic -m, DDS" "$ours" "$theirs"
fi

# ---- job 2: one large picture -----------------------------------------------------
big="$work/big.png"
# Colour ramps and smooth noise, so that the file is neither tiny nor
# incompressible (made with Pillow: ImageMagick's default policy refuses to
# build a picture this large in memory).
/usr/bin/python3 - "$big" <<'PY'
import sys
from PIL import Image
side = 8192
ramp = bytes(range(256)) * (side // 256)
r = Image.frombytes("L", (side, 1), ramp).resize((side, side))
g = r.transpose(Image.Transpose.ROTATE_90)
b = Image.effect_noise((side // 8, side // 8), 64).resize((side, side), Image.Resampling.BILINEAR)
a = Image.linear_gradient("L").resize((side, side))
Image.merge("RGBA", (r, g, b, a)).save(sys.argv[1], compress_level=3)
PY
echo "$(q "$converter") -i $(q "$big") -f r8g8b8a8 -r 4096,4096 -m -o $(q "$work/y.dds") -shh" >"$work/ours2"
echo "$(q "$magick") $(q "$big") -filter Triangle -resize 4096x4096! -define dds:compression=none -define dds:mipmaps=12 $(q "$work/y.dds")" >"$work/theirs2"
ours=$(measure "$work/ours2")
theirs=$(measure "$work/theirs2")
report "Job 2: 8192x8192 PNG, -r 4096,4096 -m, DDS" "$ours" "$theirs"
