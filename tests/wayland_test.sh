#!/usr/bin/env bash
# On a Wayland desktop quarnel still runs on X11, through Xwayland, with GLX: it connects to the X
# server and never to the compositor, and writes nothing of libwayland. The desktop is weston's headless
# back end, and Xwayland runs as its client, started here as every other X server of the tests is: with
# -displayfd, under the start lock. weston's own Xwayland module picks the display number by its lock
# files alone and then binds its socket or dies (weston 10 and 14 of a SIGSEGV): any socket that a dead
# server of another account or of root left at that number, which nobody else may remove, stops it.
# Usage: wayland_test.sh QUARNEL
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
quarnel=$1
scratch=$(mktemp -d)
chmod 700 "$scratch"
weston=
cleanup() {
  stop_x_server
  if [ -n "$weston" ]; then
    # weston stops its clients itself; whatever of its group is left goes after it.
    kill -TERM "$weston" 2>/dev/null
    wait "$weston" 2>/dev/null
    kill -KILL -- "-$weston" 2>/dev/null
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
private_home "$scratch"
fail() {
  echo "FAILED: $*" >&2
  for log in weston xwayland; do
    [ -s "$scratch/$log.log" ] && { echo "--- $log's log:" >&2; cat "$scratch/$log.log" >&2; }
  done
  exit 1
}
for tool in weston Xwayland strace; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps test installs it)"
done

skip_if_x_servers_blocked
export XDG_RUNTIME_DIR=$scratch
socket=quarnel-wayland
setsid weston --backend=headless-backend.so --socket="$socket" --idle-time=0 --log="$scratch/weston.log" \
  </dev/null >/dev/null 2>&1 &
weston=$!
for _ in $(seq 200); do
  [ -S "$scratch/$socket" ] && break
  kill -0 "$weston" 2>/dev/null || break
  sleep 0.05
done
[ -S "$scratch/$socket" ] || fail "weston did not open its Wayland socket"
# Rootful: without a window manager, Xwayland shows its root window as one toplevel of weston's. It
# tells its display number only once it is weston's client.
start_x_server "$scratch" xwayland env WAYLAND_DISPLAY="$socket" Xwayland 2>/dev/null ||
  fail "Xwayland did not start as weston's client"
display=$x_display

status=0
WAYLAND_DISPLAY=$socket DISPLAY=$display LIBGL_ALWAYS_SOFTWARE=1 MESA_GL_VERSION_OVERRIDE=4.6 \
  within 60 strace -f -qq -e trace=connect -o "$scratch/connects" "$quarnel" >"$scratch/out" 2>"$scratch/err" ||
  status=$?
if [ "$status" -eq 124 ]; then
  # What the servers were doing meanwhile: quarnel may have waited for Xwayland, and Xwayland for weston.
  # shellcheck disable=SC2046 # the tree's numbers, one word each
  stacks_of "as quarnel passed its time" "$x_pid" $(process_tree "$weston")
fi
[ "$status" -eq 0 ] || fail "quarnel exited with $status: $(cat "$scratch/err")"
grep -q -x 'OpenGL version: 4\.6 (Core Profile) Mesa .*' "$scratch/out" || fail "quarnel printed \"$(cat "$scratch/out")\""
[ -s "$scratch/err" ] && fail "quarnel wrote to standard error: $(cat "$scratch/err")"
number=${display#:}
grep -q -E "connect\([0-9]+, \{sa_family=AF_UNIX, sun_path=@?\"/tmp/\.X11-unix/X$number\"\}.*= 0$" "$scratch/connects" ||
  fail "quarnel never connected to Xwayland at $display: $(cat "$scratch/connects")"
grep -q -F "$scratch/$socket" "$scratch/connects" && fail "quarnel connected to the Wayland compositor"
echo "WAYLAND_DISPLAY=$socket, DISPLAY=$display (Xwayland): $(cat "$scratch/out"), on X11, nothing on standard error"
