#!/usr/bin/env bash
# Builds and runs every test: a normal build (plus an installed copy used by a
# small consumer), an AddressSanitizer + UndefinedBehaviorSanitizer build, a
# ThreadSanitizer build for the threaded suites, and fixed-seed fuzz runs of
# the file readers and of the window server's request dispatch.
#
# usage: ./test.sh [STAGE...]
# With no stage every stage runs: normal, e2e in the normal build, install,
# asan, e2e in the sanitizer build, tsan, fuzz. The first that fails ends
# the run. A stage is one of
#   normal   the normal build and its tests
#   install  the normal build installed and built against
#   asan     the sanitizer build and its tests
#   tsan     the thread sanitizer build and its threaded suites
#   fuzz     the fuzz targets with a fixed seed
#   e2e      the window system end to end in the normal and the sanitizer
#            builds (each when it has been built)
set -euo pipefail
cd "$(dirname "$0")"

all_stages="normal install asan tsan fuzz e2e"
declare -A want=()
if [ $# -eq 0 ]; then
  for stage in $all_stages; do want[$stage]=1; done
else
  for stage in "$@"; do
    case " $all_stages " in
      *" $stage "*) want[$stage]=1 ;;
      *) echo "test.sh: unknown stage '$stage' (stages: $all_stages)" >&2; exit 2 ;;
    esac
  done
fi
wants() { [ -n "${want[$1]:-}" ]; }

. scripts/build_step.sh
jobs=$(mipforge_jobs) || exit 2

. scripts/deps.sh
mipforge_install_deps "${mipforge_test_packages[@]}"

# The window system end to end in one build, when the e2e stage is wanted and
# the build holds the window system.
e2e_ran=
e2e_in() {
  wants e2e && [ -x "$1/qub_server" ] || return 0
  e2e_ran=1
  echo "== window system end to end ($2 build)"
  shift 2
  "$@"
}

if wants normal; then
  echo "== normal build"
  cmake -S . -B build/normal -G Ninja -DMIPFORGE_WERROR=ON >/dev/null
  cmake --build build/normal -j "$jobs"
  (cd build/normal && ctest --output-on-failure -j "$jobs")
fi
e2e_in build/normal normal scripts/ws_e2e.sh build/normal

if wants install; then
  echo "== installed copy"
  # Builds the normal build first when this stage runs without it.
  wants normal || { cmake -S . -B build/normal -G Ninja -DMIPFORGE_WERROR=ON >/dev/null &&
                    cmake --build build/normal -j "$jobs"; }
  scripts/check_install.sh build/normal
fi

if wants asan; then
  echo "== sanitizer build"
  cmake -S . -B build/asan -G Ninja -DMIPFORGE_WERROR=ON -DMIPFORGE_SANITIZE=ON \
        -DMIPFORGE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build build/asan -j "$jobs"
  (cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j "$jobs")
fi
e2e_in build/asan sanitizer env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  scripts/ws_e2e.sh build/asan
if wants e2e && [ -z "$e2e_ran" ]; then
  echo "test.sh: e2e needs the normal or the sanitizer build (./test.sh normal e2e)" >&2
  exit 1
fi

if wants tsan; then
  echo "== thread sanitizer build"
  cmake -S . -B build/tsan -G Ninja -DMIPFORGE_WERROR=ON -DMIPFORGE_TSAN=ON \
        -DMIPFORGE_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/tsan -j "$jobs"
  # Two ctest runs, the second of which would replace the first's
  # LastTest.log: each run's log is kept as LastTest.NAME.log beside it.
  rm -f build/tsan/Testing/Temporary/LastTest.threads.log build/tsan/Testing/Temporary/LastTest.qub.log
  tsan_ctest() {
    local name=$1 status=0 logs=build/tsan/Testing/Temporary
    shift
    (cd build/tsan && TSAN_OPTIONS=halt_on_error=1 \
       ctest --output-on-failure -j "$jobs" --no-tests=ignore "$@") || status=$?
    if [ -f "$logs/LastTest.log" ]; then
      cp "$logs/LastTest.log" "$logs/LastTest.$name.log"
    fi
    return "$status"
  }
  tsan_ctest threads -R 'Threads\.'
  tsan_ctest qub -L 'qubcommon|qubpm'
fi

if wants fuzz; then
  echo "== fuzz runs"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DMIPFORGE_FUZZ=ON \
        -DMIPFORGE_TESTS=OFF -DMIPFORGE_BENCH=OFF >/dev/null
  cmake --build build/fuzz -j "$jobs"
  # The targets read from memory; the run counts give each about the time it
  # took when the readers went through temporary files. Each run also stops
  # after MIPFORGE_FUZZ_SECONDS (default 60): a run that comes upon pictures
  # small on disk but large once decoded (run-length BMPs at the size cap)
  # keeps mutating them, and picture_reader has taken half an hour for its
  # count on one machine where it takes a minute on another.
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
    echo "-- $name: $fuzz_runs runs, seed 1, at most ${MIPFORGE_FUZZ_SECONDS:-60} s"
    if ! "$f" -seed=1 -runs="$fuzz_runs" -max_total_time="${MIPFORGE_FUZZ_SECONDS:-60}" \
          -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
          "$work" "${seeds[@]}" >"$work.log" 2>&1; then
      tail -n 60 "$work.log"
      echo "fuzz target $name failed"
      exit 1
    fi
    tail -n 1 "$work.log"
    rm -rf "$work" "$work.log"
  done
fi

if [ $# -eq 0 ]; then
  echo "All tests passed."
else
  echo "Stages passed: $*"
fi
