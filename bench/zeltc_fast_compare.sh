#!/usr/bin/env bash
# Fast ZELTC-I compressor of an older build beside this one, interleaved in
# one run so that both see the same machine load: Mpx/s of the old
# benchmark (one thread) and of the new one at 1 and 8 threads, per rate and
# round, then the median of each with the ratios to the old one. Rates are
# wall-clock (what a user waits), beside the rate per CPU second of the
# calling thread, which a loaded machine disturbs less.
#   bench/zeltc_fast_compare.sh OLD_bench_zeltc_fast NEW_bench_zeltc_fast [ROUNDS]
# MIPFORGE_KODAK_DIR names the folder of the Kodak pictures when the
# benchmarks' built-in one is not there.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 OLD_bench_zeltc_fast NEW_bench_zeltc_fast [ROUNDS]" >&2; exit 2; }
old=$1 new=$2 rounds=${3:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run BENCH FILTER: "name wall-Mpx/s cpu-Mpx/s psnr" lines of the compressor
# benchmarks (csv: name, iterations, real_time, cpu_time, unit, bytes/s, items/s, ...).
run() {
  "$1" --benchmark_filter="$2" --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_ZELTCCompressFast/ {
      name = $1; gsub(/"/, "", name); sub(/^BM_ZELTCCompressFast/, "", name)
      printf "%s %.2f %.2f %s\n", name, $7 * $4 / $3 / 1e6, $7 / 1e6, $NF }'
}

for ((r = 1; r <= rounds; r++)); do
  for rate in 4bpp 2bpp; do
    run "$old" "BM_ZELTCCompressFast$rate\$" | sed "s/^/old /" >>"$work/all"
    run "$new" "BM_ZELTCCompressFast$rate/threads:1\$" | sed "s/^/new /" >>"$work/all"
    run "$new" "BM_ZELTCCompressFast$rate/threads:8\$" | sed "s/^/new /" >>"$work/all"
  done
  echo "round $r:"
  tail -n 6 "$work/all" | sed 's/^/  /'
done

# median COLUMN WHO NAME: the median of a column over the rounds.
median() {
  awk -v w="$2" -v n="$3" -v c="$1" '$1 == w && $2 == n { print $c }' "$work/all" | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] }'
}

echo "medians over $rounds rounds, ratios to the old build:"
echo "  build  benchmark            wall Mpx/s  (ratio)   cpu Mpx/s  (ratio)   PSNR dB"
for rate in 4bpp 2bpp; do
  wall0=$(median 3 old "$rate") cpu0=$(median 4 old "$rate")
  for who in "old $rate" "new $rate/threads:1" "new $rate/threads:8"; do
    set -- $who
    wall=$(median 3 "$1" "$2") cpu=$(median 4 "$1" "$2") psnr=$(median 5 "$1" "$2")
    awk -v b="$1" -v n="$2" -v w="$wall" -v w0="$wall0" -v c="$cpu" -v c0="$cpu0" -v p="$psnr" 'BEGIN {
      printf "  %-6s %-20s %10.2f  (x%5.2f)  %10.2f  (x%5.2f)   %.2f\n", b, n, w, w / w0, c, c / c0, p }'
  done
done
