# Sourced by the script tests: check NAME CONDITION counts a failure, and
# says which, when the condition (a shell expression) does not hold.
failures=0
check() {
  if ! eval "$2"; then
    echo "FAILED: $1" >&2
    failures=$((failures + 1))
  fi
}
