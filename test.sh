#!/usr/bin/env bash
# Builds and runs every test: a normal build (plus an installed copy used by a
# small consumer), an AddressSanitizer + UndefinedBehaviorSanitizer build, a
# ThreadSanitizer build for the threaded suites, and fixed-seed fuzz runs of
# the file readers.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
# Outside tools the tests compare with: ImageMagick and Pillow (pictures, DDS),
# stb_dxt (DXT benchmark), etc1tool (ETC1), Mesa's EGL/GL (ETC/EAC decoding),
# libETC1 (ETC benchmark), Eigen (eigenvector oracle); Mesa's EGL/GLES also
# render the window system's frames.
mipforge_install_deps imagemagick python3-pil pkgconf libstb-dev etc1tool \
  libegl1 libegl-mesa0 libgl1-mesa-dri android-libetc1 libeigen3-dev

jobs=${MIPFORGE_JOBS:-$(nproc)}

echo "== normal build"
cmake -S . -B build/normal -G Ninja -DMIPFORGE_WERROR=ON >/dev/null
cmake --build build/normal -j "$jobs"
(cd build/normal && ctest --output-on-failure -j "$jobs")
echo "== window system end to end (normal build)"
scripts/ws_e2e.sh build/normal

echo "== installed copy"
scripts/check_install.sh build/normal

echo "== sanitizer build"
cmake -S . -B build/asan -G Ninja -DMIPFORGE_WERROR=ON -DMIPFORGE_SANITIZE=ON \
      -DMIPFORGE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/asan -j "$jobs"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs")
echo "== window system end to end (sanitizer build)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 scripts/ws_e2e.sh build/asan

echo "== thread sanitizer build"
cmake -S . -B build/tsan -G Ninja -DMIPFORGE_WERROR=ON -DMIPFORGE_TSAN=ON \
      -DMIPFORGE_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/tsan -j "$jobs"
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1 \
   ctest --output-on-failure -j "$jobs" -R 'Threads\.' --no-tests=ignore &&
   ctest --output-on-failure -j "$jobs" -L qubcommon --no-tests=ignore)

echo "== fuzz runs"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DMIPFORGE_FUZZ=ON \
      -DMIPFORGE_TESTS=OFF -DMIPFORGE_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$jobs"
# The targets read from memory; the run counts give each about the time it
# took when the readers went through temporary files.
default_runs() {
  case "$1" in
    dds_reader) echo 100000 ;;
    ktx_reader) echo 130000 ;;
    picture_reader) echo 150000 ;;
    *) echo 60000 ;;
  esac
}
shopt -s nullglob
for f in build/fuzz/fuzz_*; do
  name=$(basename "$f")
  name=${name#fuzz_}
  fuzz_runs=${MIPFORGE_FUZZ_RUNS:-$(default_runs "$name")}
  work=$(mktemp -d)
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  echo "-- $name: $fuzz_runs runs, seed 1"
  if ! "$f" -seed=1 -runs="$fuzz_runs" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
        "$work" "${seeds[@]}" >"$work.log" 2>&1; then
    tail -n 60 "$work.log"
    echo "fuzz target $name failed"
    exit 1
  fi
  tail -n 1 "$work.log"
  rm -rf "$work" "$work.log"
done
echo "All tests passed."
