#!/usr/bin/env bash
# Fast ZELTC-I compressor of an older build beside this one, interleaved in
# one run so that both see the same machine load: Mpx/s of the old
# benchmark (one thread) and of the new one at 1 and 8 threads, per rate and
# round, then the median of each with the ratios to the old one.
#   bench/zeltc_fast_compare.sh OLD_bench_zeltc_fast NEW_bench_zeltc_fast [ROUNDS]
# MIPFORGE_KODAK_DIR names the folder of the Kodak pictures when the
# benchmarks' built-in one is not there.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 OLD_bench_zeltc_fast NEW_bench_zeltc_fast [ROUNDS]" >&2; exit 2; }
old=$1 new=$2 rounds=${3:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run BENCH FILTER: "name Mpx/s psnr" lines of the compressor benchmarks.
run() {
  "$1" --benchmark_filter="$2" --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_ZELTCCompressFast/ {
      name = $1; gsub(/"/, "", name); sub(/^BM_ZELTCCompressFast/, "", name)
      printf "%s %.2f %s\n", name, $9 / 1e6, $NF }'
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

echo "median Mpx/s over $rounds rounds (PSNR dB), ratio to old:"
for rate in 4bpp 2bpp; do
  base=""
  for who in "old $rate" "new $rate/threads:1" "new $rate/threads:8"; do
    set -- $who
    line=$(awk -v w="$1" -v n="$2" '$1 == w && $2 == n { print $3, $4 }' "$work/all" | sort -n |
      awk '{ v[NR] = $1; p = $2 } END { printf "%.2f %s", v[int((NR + 1) / 2)], p }')
    mpx=${line% *} psnr=${line#* }
    [ -z "$base" ] && base=$mpx
    printf '  %-6s %-20s %8s Mpx/s  %6.2f dB  x%.2f\n' "$1" "$2" "$mpx" "$psnr" "$(echo "$mpx / $base" | bc -l)"
  done
done
