# Sourced by run.sh, run_qub.sh and test.sh: how many jobs to build with, and
# (for run.sh and run_qub.sh) a build that says it is building when it has
# something to do, keeps its output in a log beside the build folder, and on
# failure shows that output (without ninja's progress lines) and stops the
# script.

# mipforge_jobs: MIPFORGE_JOBS, or one per processor when it is unset or
# empty. Anything but a positive whole number stops the script with status 2:
#   jobs=$(mipforge_jobs) || exit 2
mipforge_jobs() {
  local jobs=${MIPFORGE_JOBS:-$(nproc)}
  if ! [[ $jobs =~ ^[0-9]+$ && $jobs =~ [1-9] ]]; then
    echo "$(basename "$0"): MIPFORGE_JOBS must be a positive whole number (the jobs to build with), not '$jobs'" >&2
    exit 2
  fi
  echo "${jobs#"${jobs%%[1-9]*}"}"
}

# mipforge_build DIR WHAT [CMAKE_OPTION...] -- TARGET...
# Says that it builds only when there is something to do: before the first
# configuration of DIR, else as the build starts a step of its own (not
# ninja's check of the globbed folders or its re-run of cmake).
mipforge_build() {
  local dir=$1 what=$2 options=() jobs
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  shift
  jobs=$(mipforge_jobs) || exit 2
  local log=$dir.log
  local saying="Building $what in $dir (a first build takes a few minutes; output in $log)"
  mkdir -p "$(dirname "$dir")"
  if [ ! -f "$dir/build.ninja" ]; then
    echo "$saying" >&2
    saying=
  fi
  if ! { cmake -S . -B "$dir" -G Ninja "${options[@]}" > "$log" 2>&1 &&
         (set -o pipefail
          cmake --build "$dir" -j "$jobs" --target "$@" 2>&1 |
            mipforge_build_output "$saying" >> "$log"); }; then
    grep -v -E '^\[[0-9]+/[0-9]+\] ' "$log" >&2 || true
    echo "$(basename "$0"): the build failed (its whole output is in $log)" >&2
    exit 1
  fi
}

# mipforge_build_output SAYING: copies the build's output, and says SAYING on
# stderr (when not empty) at the first step that builds.
mipforge_build_output() {
  local saying=$1 line
  while IFS= read -r line; do
    printf '%s\n' "$line"
    if [ -n "$saying" ] && [[ $line =~ ^\[[0-9]+/[0-9]+\]\  ]] &&
       ! [[ $line =~ Re-checking\ globbed|Re-running\ CMake ]]; then
      echo "$saying" >&2
      saying=
    fi
  done
}
