# Sourced by run.sh and run_qub.sh: a build that says it is building, keeps
# its output in a log beside the build folder, and on failure shows that
# output (without ninja's progress lines) and stops the script.

# mipforge_build DIR WHAT [CMAKE_OPTION...] -- TARGET...
mipforge_build() {
  local dir=$1 what=$2 options=()
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  shift
  local log=$dir.log
  mkdir -p "$(dirname "$dir")"
  echo "Building $what in $dir (a first build takes a few minutes; output in $log)" >&2
  if ! { cmake -S . -B "$dir" -G Ninja "${options[@]}" &&
         cmake --build "$dir" -j "$(nproc)" --target "$@"; } > "$log" 2>&1; then
    grep -v -E '^\[[0-9]+/[0-9]+\] ' "$log" >&2 || true
    echo "$(basename "$0"): the build failed (its whole output is in $log)" >&2
    exit 1
  fi
}
