#!/usr/bin/env bash
# Hashes what MipforgeCL writes for every ZELTC and ETC/EAC format at every
# quality on centre crops of Kodak pictures (one crop with an alpha gradient),
# with and without MIP maps. With two converters it hashes both and lists the
# outputs that differ (exit 1 if any).
#   bench/output_hashes.sh NEW_MipforgeCL               hashes, one line each
#   bench/output_hashes.sh OLD_MipforgeCL NEW_MipforgeCL  compares
# The search qualities (zeltcnormal, zeltchigh, zeltcbest) run on 128 x 128
# crops, the rest on 512 x 512 ones.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
data="${MIPFORGE_KODAK_DIR:-$root/data/kodak}"
[ $# -ge 1 ] || { echo "usage: $0 [OLD_MipforgeCL] NEW_MipforgeCL" >&2; exit 2; }
if [ ! -f "$data/kodim01.png" ]; then
  echo "No Kodak pictures in $data; nothing to hash."
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for side in 128 512; do
  for n in 01 05 13 23; do
    convert "$data/kodim$n.png" -gravity center -crop ${side}x$side+0+0 +repage "$work/k$n-$side.png"
  done
  convert "$work/k23-$side.png" \( -size ${side}x$side gradient:white-black \) -alpha off \
    -compose CopyOpacity -composite "$work/a23-$side.png"
done

zeltc=(ZELTC1_2 ZELTC1_4 ZELTC1_2_RGB ZELTC1_4_RGB ZELTC2_2 ZELTC2_4)
etc=(ETC1 ETC2_RGB ETC2_RGBA ETC2_RGB_A1 EAC_R11 EAC_RG11)

# hash_all CONVERTER: "format quality picture mip sha256" per output.
hash_all() {
  local cl=$1 f q p m side out
  for f in "${zeltc[@]}" "${etc[@]}"; do
    case "$f" in
      ZELTC*) qualities=(zeltcfast zeltcnormal zeltchigh zeltcbest) ;;
      *) qualities=(etcfast etcfastperceptual etcslow etcslowperceptual) ;;
    esac
    for q in "${qualities[@]}"; do
      case "$q" in zeltcnormal|zeltchigh|zeltcbest) side=128 ;; *) side=512 ;; esac
      for p in k01 k05 k13 k23 a23; do
        for m in 0 1; do
          # Slow cases: MIP chains only on the first picture.
          [ "$m" = 1 ] && [ "$side" = 128 ] && [ "$p" != k01 ] && continue
          out="$work/out.zel"
          rm -f "$out"
          if [ "$m" = 1 ]; then
            "$cl" -i "$work/$p-$side.png" -f "$f" -q "$q" -m -o "$out" -shh >/dev/null 2>&1 || true
          else
            "$cl" -i "$work/$p-$side.png" -f "$f" -q "$q" -o "$out" -shh >/dev/null 2>&1 || true
          fi
          if [ -f "$out" ]; then
            echo "$f $q $p-$side mip$m $(sha256sum <"$out" | cut -c1-64)"
          else
            echo "$f $q $p-$side mip$m no-output"
          fi
        done
      done
    done
  done
}

if [ $# -eq 1 ]; then
  hash_all "$1"
  exit 0
fi
hash_all "$1" >"$work/old.txt"
hash_all "$2" >"$work/new.txt"
total=$(wc -l <"$work/new.txt")
if diff "$work/old.txt" "$work/new.txt" >"$work/diff.txt"; then
  echo "$total outputs, all identical"
else
  cat "$work/diff.txt"
  echo "outputs differ ($total compared)"
  exit 1
fi
