#!/usr/bin/env bash
# Whether CI is set has one reading, mftest::InCI() in tests/common: no test
# or script elsewhere reads CI itself.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
found=$(grep -r -n -E 'getenv\(\s*"CI"\s*\)|environ(\.get)?\s*[[(]\s*["'\'']CI["'\'']|\$\{?CI\b' \
          --include='*.cpp' --include='*.h' --include='*.py' --include='*.sh' \
          tests scripts bench fuzz test.sh run.sh run_qub.sh |
        grep -v '^tests/common/')
if [ -n "$found" ]; then
  echo "FAILED: these read CI themselves; use mftest::InCI() (TestSupport.h):" >&2
  printf '%s\n' "$found" >&2
  exit 1
fi
