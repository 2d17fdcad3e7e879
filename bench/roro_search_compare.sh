#!/usr/bin/env bash
# The search compressor of two builds side by side on a 512 x 512 Kodak crop,
# runs interleaved (old, new, old, new, ...):
#   - ZELTC-II 4 bpp zeltcbest on all cores: wall seconds, CPU seconds
#     (user + sys) and the speed-up of new over old;
#   - ZELTC-I 4 bpp zeltcnormal on all cores and on one core (taskset -c 0):
#     wall and CPU seconds and the all-cores speed-up over one core.
# Each line also says whether the two builds wrote the same bytes. The
# figures are medians of the repeats (wall) and of the CPU seconds.
#   bench/roro_search_compare.sh OLD_BUILD_DIR NEW_BUILD_DIR [REPEATS] [PICTURE]
# A build folder holds MipforgeCL; REPEATS defaults to 3, PICTURE to 1
# (kodimNN.png in MIPFORGE_KODAK_DIR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
data="${MIPFORGE_KODAK_DIR:-$root/data/kodak}"
[ $# -ge 2 ] || { echo "usage: $0 OLD_BUILD_DIR NEW_BUILD_DIR [REPEATS] [PICTURE]" >&2; exit 2; }
old="$1/MipforgeCL"
new="$2/MipforgeCL"
repeats="${3:-3}"
picture=$(printf '%02d' "${4:-1}")
for cl in "$old" "$new"; do
  [ -x "$cl" ] || { echo "no converter at $cl" >&2; exit 2; }
done
if [ ! -f "$data/kodim$picture.png" ]; then
  echo "No Kodak picture $data/kodim$picture.png; nothing to measure."
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
crop="$work/crop.png"
convert "$data/kodim$picture.png" -gravity center -crop 512x512+0+0 +repage "$crop"

# run NAME PREFIX... CONVERTER FORMAT QUALITY: appends "wall cpu" to NAME.txt
# and keeps the output as NAME.zel.
run() {
  local name=$1 format=$3 quality=$4
  local -a cmd
  read -r -a cmd <<<"$2"
  local t
  t=$( { TIMEFORMAT='%R %U %S'; time "${cmd[@]}" -i "$crop" -f "$format" -q "$quality" \
        -o "$work/$name.zel" -shh >/dev/null 2>&1; } 2>&1 | tail -1)
  awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }' <<<"$t" >>"$work/$name.txt"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
wall() { cut -d' ' -f1 <"$work/$1.txt" | median; }
cpu() { cut -d' ' -f2 <"$work/$1.txt" | median; }
same() { cmp -s "$work/$1.zel" "$work/$2.zel" && echo "same bytes" || echo "BYTES DIFFER"; }

for ((r = 0; r < repeats; ++r)); do
  run best_old "$old" ZELTC2_4 zeltcbest
  run best_new "$new" ZELTC2_4 zeltcbest
  run normal_old "$old" ZELTC1_4 zeltcnormal
  run normal_new "$new" ZELTC1_4 zeltcnormal
  run normal1_old "taskset -c 0 $old" ZELTC1_4 zeltcnormal
  run normal1_new "taskset -c 0 $new" ZELTC1_4 zeltcnormal
done

echo "kodim$picture 512x512, $repeats repeats, medians; old $old, new $new"
printf '%-34s %10s %10s %10s %10s %9s\n' "" "old wall" "new wall" "old cpu" "new cpu" "new/old"
printf '%-34s %10s %10s %10s %10s %8.2fx  %s\n' "ZELTC2_4 zeltcbest, all cores" "$(wall best_old)" \
  "$(wall best_new)" "$(cpu best_old)" "$(cpu best_new)" \
  "$(awk -v o="$(wall best_old)" -v n="$(wall best_new)" 'BEGIN { print o / n }')" "$(same best_old best_new)"
printf '%-34s %10s %10s %10s %10s %8.2fx  %s\n' "ZELTC1_4 zeltcnormal, all cores" "$(wall normal_old)" \
  "$(wall normal_new)" "$(cpu normal_old)" "$(cpu normal_new)" \
  "$(awk -v o="$(wall normal_old)" -v n="$(wall normal_new)" 'BEGIN { print o / n }')" "$(same normal_old normal_new)"
printf '%-34s %10s %10s %10s %10s %8.2fx  %s\n' "ZELTC1_4 zeltcnormal, one core" "$(wall normal1_old)" \
  "$(wall normal1_new)" "$(cpu normal1_old)" "$(cpu normal1_new)" \
  "$(awk -v o="$(wall normal1_old)" -v n="$(wall normal1_new)" 'BEGIN { print o / n }')" "$(same normal1_old normal1_new)"
printf '%-34s %10.2fx %9.2fx\n' "zeltcnormal all cores / one core" \
  "$(awk -v a="$(wall normal_old)" -v b="$(wall normal1_old)" 'BEGIN { print b / a }')" \
  "$(awk -v a="$(wall normal_new)" -v b="$(wall normal1_new)" 'BEGIN { print b / a }')"
