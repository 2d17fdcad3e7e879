#!/usr/bin/env bash
# The README's by-hand lines for the window system work as written: pasted
# as one block into bash from the top of the repository, they go into the
# folder run_qub.sh builds in, start both servers, run the test client, whose
# frames are composed and written, and stop both servers. They run on the
# build under test (seen in a scratch top folder under the README's folder
# name), with a private HOME and temporary folder, and in a network
# namespace of their own, as the remote framebuffer's socket is one for the
# whole machine (and, where it can be had, a process namespace, so that
# nothing they start outlives the test). Skips (a "Skipped: " line, status
# 77) where there is no such namespace, no Mesa EGL, or no window system in
# the build.
#
# usage: readme_window_test.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$here/checks.sh"
build=$(cd "$1" && pwd)
skip() {
  echo "Skipped: cannot run the README's by-hand window-system lines: $*"
  exit 77
}

# The indented lines of the paragraph that starts "By hand,".
block=$(awk '/^By hand, / { on = 1 }
             on && /^    / { sub(/^    /, ""); print; seen = 1; next }
             seen && NF { exit }' "$root/README.md")
if [ -z "$block" ]; then
  echo "FAILED: no indented lines after \"By hand,\" in README.md" >&2
  exit 1
fi
folder=$(sed -n 's/^cd //p' <<< "$block" | head -n 1)
made=$(sed -n "s/^build=\([^\"$]*\)$/\1/p" "$root/run_qub.sh")
check "the lines go into the folder run_qub.sh builds in, $made, not '$folder'" \
  '[ -n "$made" ] && [ "$folder" = "$made" ]'
[ "$failures" -eq 0 ] || exit 1

if [ -z "${README_WS_NAMESPACE:-}" ]; then
  for file in remotefb_server qub_server qub_test_gles2 libqub_wsegl.so libplatform_egl.so; do
    [ -e "$build/$file" ] || skip "no $file in $build"
  done
  libraries=$({ ldconfig -p || /sbin/ldconfig -p; } 2> /dev/null)
  for lib in libEGL.so.1 libEGL_mesa.so.0; do
    grep -q -E "^\s+${lib//./\\.} \(" <<< "$libraries" || skip "no $lib (Mesa's EGL) on this machine"
  done
  self=$here/$(basename "$0")
  if unshare -rnpf --mount-proc --kill-child true 2> /dev/null; then
    README_WS_NAMESPACE=process exec unshare -rnpf --mount-proc --kill-child "$self" "$@"
  elif unshare -rn true 2> /dev/null; then
    README_WS_NAMESPACE=network exec unshare -rn "$self" "$@"
  fi
  skip "no network namespace of its own can be made here (unshare -rn)"
fi

# The socket ends up in TMPDIR/tmp.XXXXXXXXXX/sock inside the work folder:
# under /tmp when that would pass the 107 bytes a socket address holds.
base=${TMPDIR:-/tmp}
case $base in /*) ;; *) base=$PWD/$base ;; esac
socket_tail=/readme_ws.XXXXXX/tmp/tmp.XXXXXXXXXX/sock
[ $((${#base} + ${#socket_tail})) -le 107 ] || base=/tmp
work=$(mktemp -d "$base/readme_ws.XXXXXX")
mark="QUB_TRANS_SOCKET=$work/tmp/"
# leftovers: the processes the lines started that still run (those with
# their socket path in their environment).
leftovers() {
  local dir pid
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [ "$pid" != $$ ] && [ "$pid" != "$BASHPID" ] || continue
    tr '\0' '\n' < "$dir/environ" 2> /dev/null | grep -q -F -e "$mark" && echo "$pid"
  done
}
cleanup() {
  local pid
  for pid in $(leftovers); do kill -KILL "$pid" 2> /dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/top/$(dirname "$folder")" "$work/home" "$work/tmp"
ln -s "$build" "$work/top/$folder"
(cd "$work/top" &&
  env -u QUB_TRANS_SOCKET -u QUB_TRANS_DEBUG -u QUB_WINDOW_BUFFERS -u QUB_USE_HW_SYNC \
    -u WSEGL_MODULE HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache" TMPDIR="$work/tmp" \
    timeout -k 5 240 bash -c "$block") > "$work/out" 2>&1 < /dev/null
status=$?

frames=$(find "$work/tmp" -path '*/frames/frame-*.png' | wc -l)
left=$(leftovers)
check "the lines ended within 240 s" '[ "$status" -ne 124 ] && [ "$status" -ne 137 ]'
check "the client reached the server" '! grep -q "Unable to connect" "$work/out"'
# The compositor's first frame, then one for each of the client's 100 (at
# least 90 of them, however slow the build).
check "the client's frames were composed and written ($frames)" '[ "$frames" -ge 91 ]'
check "the lines say how many frames and where" \
  'grep -q -E "^$frames frames in $work/tmp/[^ ]+/frames$" "$work/out"'
check "both servers are gone afterwards" '[ -z "$left" ]'
if [ "$failures" -gt 0 ]; then
  echo "--- in a $README_WS_NAMESPACE namespace, status $status; the lines:"
  printf '%s\n' "$block"
  echo "--- their output:"
  cat "$work/out"
  for pid in $left; do echo "--- still running: $(tr '\0' ' ' < "/proc/$pid/cmdline")"; done
  for log in "$work"/tmp/*/remotefb.log; do
    [ -f "$log" ] && { echo "--- $log:"; cat "$log"; }
  done
fi >&2
exit $((failures > 0))
