#!/usr/bin/env bash
# End-to-end check of the window system: remotefb_server, qub_server with its
# compositor and qub_test_gles2, all from BUILD_DIR, on a private HOME and
# socket path. The composed frames that the remote framebuffer server dumps
# are checked by their pixels.
#
# usage: scripts/ws_e2e.sh BUILD_DIR
set -u

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
BUILD_DIR=$(cd "$1" && pwd)
SCRIPT_DIR=$(cd "$(dirname "$0")" && pwd)
. "$SCRIPT_DIR/ws_start.sh"

ws_enter_netns "$SCRIPT_DIR/$(basename "$0")" "$BUILD_DIR"
if [ -z "${WS_IN_NETNS:-}" ]; then
    echo "ws_e2e: no private network namespace; sharing the machine's" >&2
fi

PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
for tool in remotefb_server qub_server qub_test_gles2; do
    if [ ! -x "$BUILD_DIR/$tool" ]; then
        echo "ws_e2e: $BUILD_DIR/$tool is missing" >&2
        exit 1
    fi
done

# The private folder goes under TMPDIR when it is set, else under /tmp; under
# /tmp too when the server's socket in it would be longer than the 107 bytes
# a socket address holds.
base=${TMPDIR:-/tmp}
case $base in /*) ;; *) base=$PWD/$base ;; esac
socket_tail=/ws_e2e.XXXXXX/home/sock
[ $((${#base} + ${#socket_tail})) -le 107 ] || base=/tmp
WORK=$(mktemp -d "$base/ws_e2e.XXXXXX")
HOME_DIR=$WORK/home
FRAMES=$WORK/frames
CLIENT_DIR=$WORK/client
mkdir -p "$HOME_DIR" "$FRAMES" "$CLIENT_DIR"
for shader in qub_test_gles2_main.vert qub_test_gles2_main.frag \
    qub_test_gles2_pp.vert qub_test_gles2_pp.frag; do
    cp "$BUILD_DIR/$shader" "$CLIENT_DIR/" || exit 1
done
ws_private_home "$HOME_DIR"
unset QUB_TRANS_DEBUG QUB_WINDOW_BUFFERS QUB_USE_HW_SYNC WSEGL_MODULE

RESULT_FRAME=$BUILD_DIR/ws_e2e_composed.png
CLIENT_PID=

cleanup() {
    ws_stop_process "$CLIENT_PID"
    CLIENT_PID=
    ws_stop_servers
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
    echo "ws_e2e: FAIL: $*" >&2
    if [ "$(frame_count)" -gt 0 ]; then
        rm -rf "$BUILD_DIR/ws_e2e_failed_frames"
        cp -r "$FRAMES" "$BUILD_DIR/ws_e2e_failed_frames" &&
            echo "ws_e2e: the frames are kept in $BUILD_DIR/ws_e2e_failed_frames" >&2
    fi
    for log in "$WORK"/*.log; do
        [ -f "$log" ] || continue
        echo "---- $(basename "$log") (last lines)" >&2
        tail -n 30 "$log" >&2
    done
    exit 1
}

frame_count() { find "$FRAMES" -maxdepth 1 -name 'frame-*.png' | wc -l; }
has_frames() { [ "$(frame_count)" -ge "$1" ]; }

ws_start_remotefb "$BUILD_DIR" "$FRAMES" "$WORK/remotefb.log" 300 ||
    fail "remotefb_server did not start"
ws_start_server "$BUILD_DIR" "$WORK/qub_server.log" 300 || fail "qub_server did not start"
# The compositor shows its first frame before any client (a minute in a
# sanitizer build on a busy machine; the wait is a net for a hang).
ws_wait_for 120 has_frames 1 || fail "no composed frame before the client"

CLIENT_FRAMES=100
(cd "$CLIENT_DIR" &&
    exec timeout -k 5 240 "$BUILD_DIR/qub_test_gles2" -size 320x240 "$CLIENT_FRAMES") \
    > "$WORK/qub_test_gles2.log" 2>&1 &
CLIENT_PID=$!
wait "$CLIENT_PID"
CLIENT_STATUS=$?
CLIENT_PID=
echo "ws_e2e: qub_test_gles2 ended with status $CLIENT_STATUS (not judged: frames are)"

# Let the compositor finish: the frame count stays the same for a second.
last=-1
for _ in $(seq 100); do
    now=$(frame_count)
    [ "$now" -eq "$last" ] && break
    last=$now
    sleep 1
done
ws_stop_servers

for log in qub_test_gles2 qub_server remotefb; do
    if grep -qE 'Sanitizer|runtime error' "$WORK/$log.log"; then
        fail "sanitizer report in $log"
    fi
done

# Each swap's BLIT waits for the frame being composed and asks for the next,
# so the client's frames are composed one by one (the first frame dumped is
# the compositor's own): at least 90% of them, however slow the build.
composed=$(($(frame_count) - 1))
[ "$composed" -ge $((CLIENT_FRAMES * 9 / 10)) ] ||
    fail "$composed frames composed for the client's $CLIENT_FRAMES"

"$PYTHON" - "$FRAMES" "$RESULT_FRAME" << 'PYEOF' || fail "composed frames are wrong"
import os, shutil, sys
from PIL import Image, ImageChops

frames_dir, result = sys.argv[1], sys.argv[2]
names = sorted(n for n in os.listdir(frames_dir) if n.startswith("frame-") and n.endswith(".png"))
if len(names) < 3:
    sys.exit("only %d frames" % len(names))

WIN = (10, 10, 330, 250)  # the window's rectangle: x0, y0, x1, y1 (exclusive)
# The compositor's own marks: the frame-rate indicator in the bottom-left
# corner, the pointer (found in the first frame), and the window's labels
# (frame rate, buffer index) written along its top edge.
CORNER = (0, 360, 160, 480)
LABELS = (WIN[0], 0, WIN[2], WIN[1])

def load(name):
    im = Image.open(os.path.join(frames_dir, name)).convert("RGB")
    if im.size != (640, 480):
        sys.exit("%s is %dx%d, not 640x480" % ((name,) + im.size))
    return im

def mask(band, test):
    return band.point(lambda v: 255 if test(v) else 0).convert("1")

def blank(im, box):
    im.paste(grey, box)

first = load(names[0])
grey = first.getpixel((639, 0))
if grey[0] != grey[1] or grey[1] != grey[2]:
    sys.exit("the background %s is not grey" % (grey,))
background = Image.new("RGB", (640, 480), grey)
rest = first.copy()
blank(rest, CORNER)
pointer = ImageChops.difference(rest, background).getbbox()
if pointer is None or pointer[2] - pointer[0] > 40 or pointer[3] - pointer[1] > 40:
    sys.exit("the first frame holds more than the pointer and the indicator: %s" % (pointer,))

def inspect(name):
    """Checks that only the window's rectangle differs from the background
    (besides the compositor's marks) and counts the cube's pixels in it."""
    im = load(name)
    outside = im.copy()
    for box in (CORNER, pointer, LABELS, WIN):
        blank(outside, box)
    stray = ImageChops.difference(outside, background).getbbox()
    if stray is not None:
        sys.exit("%s differs from the background outside the window: %s" % (name, stray))
    inside = im.crop(WIN)
    if ImageChops.difference(inside, background.crop(WIN)).getbbox() is None:
        return im, 0, 0
    r, g, b = inside.split()
    white = ImageChops.logical_and(ImageChops.logical_and(
        mask(r, lambda v: v > 200), mask(g, lambda v: v > 200)), mask(b, lambda v: v > 200))
    red = ImageChops.logical_and(ImageChops.logical_and(
        mask(r, lambda v: v > 100), mask(g, lambda v: v < 40)), mask(b, lambda v: v < 40))
    return im, white.histogram()[-1], red.histogram()[-1]

with_cube = []
for name in names[1:]:
    im, white, red = inspect(name)
    if white > 500 and red > 30:
        with_cube.append((name, im))
if len(with_cube) < 2:
    sys.exit("the cube shows in %d frames of %d" % (len(with_cube), len(names)))
early, late = with_cube[0], with_cube[-1]
# Below the labels, so that only the window's content is compared.
content = (WIN[0], WIN[1] + 10, WIN[2], WIN[3])
moved = ImageChops.difference(early[1].crop(content), late[1].crop(content)).convert("L")
diff = mask(moved, lambda v: v > 0).histogram()[-1]
if diff < 200:
    sys.exit("the cube did not move between %s and %s (%d pixels differ)" % (early[0], late[0], diff))
shutil.copyfile(os.path.join(frames_dir, late[0]), result)
print("ws_e2e: %d frames, the cube in %d of them; %s and %s differ in %d pixels"
      % (len(names), len(with_cube), early[0], late[0], diff))
PYEOF

echo "ws_e2e: PASS; a composed frame of the test client is at $RESULT_FRAME"
exit 0
