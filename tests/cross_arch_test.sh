#!/usr/bin/env bash
# quarnel for another architecture than this machine's (ARCH; arm64, or amd64 on an arm64 machine,
# when left out): built with that architecture's cross compiler and libraries, then run under
# qemu-user against a real Xvfb with that architecture's Mesa, where it must do exactly what the
# native build does in the same place: the version line of a driver that offers 4.6, the
# VersionUnavailable panic of one that does not, and the report of a missing display. An architecture
# of the other byte order than the X server's gets no GLX context from it at all: there both drivers
# must end in that refusal's report (other_byte_order_report in scripts/lib.sh), as on a remote
# display of a PC; and then, against an X server of its own byte order, started in a root of that
# architecture under qemu-user (own_byte_order_root below), and run with that root's libraries and
# driver, the same three cases must give exactly what the native build gives against the machine's
# server, as on a machine of that architecture. Then the
# package test, on a cross-built package. Says it is skipped, in one line, where the cross packages are not
# installed (scripts/install-deps test installs them for the default architecture where the archive
# has them, scripts/test-cross for any).
# Usage: cross_arch_test.sh BUILD_DIR [ARCH]   (BUILD_DIR: the native build, to compare with)
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
build=$(cd "$1" && pwd)

arch=${2:-$(cross_arch)}
gnu=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
cpu=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)
multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
missing=()
for p in $(cross_packages "$arch"); do installed "$p" || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIPPED: no cross-building for $arch here: ${missing[*]} not installed"
  exit 77
fi

scratch=$(mktemp -d)
root_dir=""
root_server=""
cleanup() {
  stop_x_server
  if [ -n "$root_server" ]; then as_root kill "$root_server" 2>/dev/null; fi
  if [ -n "$root_dir" ]; then
    as_root umount -l "$root_dir/proc" "$root_dir/dev" 2>/dev/null
    as_root rm -rf --one-file-system "$root_dir"
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
private_home "$scratch"

# As debhelper configures a cross build: the host's compiler, and its libraries in their multiarch
# places, Debian's alone: what sits in /usr/local (a GLFW built from source, say) is this machine's.
# program_build DIR [CMAKE ARG...]: builds the program alone in DIR so.
program_build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNEL_TESTS=OFF -DQUARNEL_BENCH=OFF \
    -DCMAKE_IGNORE_PREFIX_PATH=/usr/local "$@" >"$dir.log" 2>&1 && cmake --build "$dir" >>"$dir.log" 2>&1 ||
    fail "the build in $dir: $(cat "$dir.log")"
  grep -q -i warning "$dir.log" && fail "the build in $dir warned: $(cat "$dir.log")"
  return 0
}
cross_build=$scratch/build-$arch
program_build "$cross_build" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$cpu" -DCMAKE_CXX_COMPILER="$gnu-g++" \
  -DCMAKE_LIBRARY_ARCHITECTURE="$multiarch"
kind=$(file -b "$cross_build/quarnel")
echo "the $arch build: $kind, against GLFW $(build_glfw "$cross_build")"
# The native build to compare with is against Debian's GLFW too: where the one given was built against
# another, one more is made here.
read -r _ native_glfw < <(build_glfw "$build")
if [ -z "$(debian_package "$native_glfw")" ]; then
  echo "the native build is against GLFW $(build_glfw "$build"), not Debian's: comparing with one against Debian's"
  build=$scratch/build-native
  program_build "$build"
fi

skip_if_x_servers_blocked
start_xvfb "$scratch" || fail "Xvfb did not start"
# outcome NAME BINARY...: runs it on this display, keeping its standard output, its standard error
# without the trace (which names files and places of the build) and with no date, and its status.
# A run that passes 120 s is ended with status 124, its standard error (with the stacks of its
# processes) shown whole.
outcome() {
  local name=$1 status=0
  shift
  within 120 "$@" >"$scratch/$name.out" 2>"$scratch/$name.err" || status=$?
  echo "$status" >"$scratch/$name.status"
  [ "$status" -eq 124 ] && { echo "--- $name: past its time under $*:"; cat "$scratch/$name.err"; } >&2
  sed -i -e '/^$/,$d' -e 's|^[0-9/]* [0-9:]* ||' "$scratch/$name.err"
}
# NAME:STATUS:SAME:SETTINGS, the settings as env takes them; SAME says whether the native build's
# outcome is the one to have (else the refusal of the other byte order).
emulator=$(qemu_user "$arch")
same=yes
[ "$(byte_order "$arch")" = "$(byte_order "$(dpkg --print-architecture)")" ] || same=no
cases=("4.6 offered:0:$same:DISPLAY=$x_display MESA_GL_VERSION_OVERRIDE=4.6"
  "4.5 at most:2:$same:DISPLAY=$x_display MESA_GL_VERSION_OVERRIDE=4.5"
  "no display:2:yes:-u DISPLAY")
for each in "${cases[@]}"; do
  IFS=: read -r name status like_native rest <<<"$each"
  read -r -a settings <<<"$rest"
  start=$(date +%s%N)
  outcome native env "${settings[@]}" LIBGL_ALWAYS_SOFTWARE=1 LD_LIBRARY_PATH="$(debian_libraries)" "$build/quarnel"
  native_ms=$((($(date +%s%N) - start) / 1000000))
  start=$(date +%s%N)
  outcome cross env "${settings[@]}" LIBGL_ALWAYS_SOFTWARE=1 "$emulator" -L / "$cross_build/quarnel"
  cross_ms=$((($(date +%s%N) - start) / 1000000))
  if [ "$like_native" = no ]; then
    # The refusal, whatever the driver offers: the report alone, status 2, nothing on standard output.
    printf '' >"$scratch/native.out"
    echo "$other_byte_order_report" >"$scratch/native.err"
    echo 2 >"$scratch/native.status"
    status=2
    as="as a client of the other byte order"
  else
    as="as natively"
  fi
  for part in out err status; do
    cmp -s "$scratch/native.$part" "$scratch/cross.$part" ||
      fail "$name: the $arch build's standard ${part/status/exit status} differs: $(cat "$scratch/cross.$part"), $as $(cat "$scratch/native.$part")"
  done
  [ "$(cat "$scratch/cross.status")" = "$status" ] || fail "$name: status $(cat "$scratch/cross.status"): $(cat "$scratch/cross.err")"
  [ "$status" != 0 ] || grep -q '^OpenGL version: 4\.6 ' "$scratch/cross.out" || fail "$name: $(cat "$scratch/cross.out")"
  said=$(cat "$scratch/cross.out" "$scratch/cross.err" | tail -n 1)
  echo "$name: $as, status $(cat "$scratch/cross.status"), \"$said\" ($cross_ms ms under $emulator, $native_ms ms natively)"
  # The native build's outcome, kept for the server of the architecture's own byte order.
  if [ "$like_native" = no ]; then
    outcome native env "${settings[@]}" LIBGL_ALWAYS_SOFTWARE=1 LD_LIBRARY_PATH="$(debian_libraries)" "$build/quarnel"
  fi
  for part in out err status; do cp "$scratch/native.$part" "$scratch/native-$name.$part"; done
done
machine_display=$x_display
stop_x_server

# own_byte_order_root: a root of $arch's own, with its Xvfb, Mesa and the libraries quarnel needs, in
# $root_dir, its /proc and /dev mounted; its programs run under qemu-user through binfmt_misc, with
# the emulator opened when it is registered (flag F), so that it runs inside the root. Made with
# debootstrap from this machine's archive and release, once: kept as a tarball under
# /var/tmp/quarnel-roots, which a machine that keeps it reuses. Fails, saying why in `why`, where
# binfmt_misc cannot be registered or the root cannot be made.
own_byte_order_root() {
  root_access || { why="neither root nor a sudo that asks no password, which debootstrap and chroot need"; return 1; }
  local qemu binfmt=/proc/sys/fs/binfmt_misc suite mirror cache tarball
  qemu=$(qemu_user "$arch")
  qemu=${qemu#qemu-}
  if [ ! -e "$binfmt/register" ]; then
    as_root mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null ||
      { why="binfmt_misc cannot be mounted here"; return 1; }
  fi
  if [ ! -e "$binfmt/qemu-$qemu" ]; then
    [ -f "/usr/lib/binfmt.d/qemu-$qemu.conf" ] || { why="qemu-user-static has no /usr/lib/binfmt.d/qemu-$qemu.conf"; return 1; }
    as_root sh -c "cat /usr/lib/binfmt.d/qemu-$qemu.conf >$binfmt/register" 2>/dev/null ||
      { why="binfmt_misc refuses the registration of qemu-$qemu here"; return 1; }
  fi
  grep -q '^enabled' "$binfmt/qemu-$qemu" && grep -q '^flags:.*F' "$binfmt/qemu-$qemu" ||
    { why="qemu-$qemu is registered with binfmt_misc, but not enabled with the flag F that a root needs"; return 1; }
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$suite" ] || { why="/etc/os-release names no release"; return 1; }
  mirror=$(grep -h -E '^(URIs:|deb )' /etc/apt/sources.list.d/* /etc/apt/sources.list 2>/dev/null |
    sed -E 's/^URIs: *//; s/^deb +(\[[^]]*\] +)?//' | awk '{print $1}' | grep -v security | head -n 1)
  cache=/var/tmp/quarnel-roots
  tarball=$cache/$suite-$arch.tar
  root_dir=$(mktemp -d /var/tmp/quarnel-root.XXXXXX)
  if [ ! -f "$tarball" ]; then
    local script=()
    [ -e "/usr/share/debootstrap/scripts/$suite" ] || script=(/usr/share/debootstrap/scripts/sid)
    echo "own byte order: making a Debian $suite root for $arch once, into $tarball" >&2
    as_root debootstrap --foreign --arch="$arch" --variant=minbase \
      --include=xvfb,libgl1-mesa-dri,libglx-mesa0,libgl1,libglfw3,libx11-6 "$suite" "$root_dir" "$mirror" "${script[@]}" \
      >"$scratch/debootstrap.log" 2>&1 &&
      as_root chroot "$root_dir" /debootstrap/debootstrap --second-stage >>"$scratch/debootstrap.log" 2>&1 &&
      as_root mkdir -p "$cache" && as_root tar -C "$root_dir" -cf "$tarball.part" . && as_root mv "$tarball.part" "$tarball" ||
      { why="the root could not be made: $(tail -n 5 "$scratch/debootstrap.log" | tr '\n' ' ')"; return 1; }
  else
    as_root tar -C "$root_dir" -xf "$tarball" || { why="$tarball cannot be unpacked"; return 1; }
  fi
  # Its / as any root's, which the runs as the invoking user read through: mktemp made it for root alone.
  as_root chmod 755 "$root_dir" && as_root mount -t proc proc "$root_dir/proc" && as_root mount --bind /dev "$root_dir/dev" ||
    { why="the root's /proc and /dev cannot be mounted"; return 1; }
}

if [ "$same" = no ]; then
  why=""
  if own_byte_order_root; then
    # The server of the root's own, on a display number it picks, its socket in the root's /tmp and in
    # the abstract namespace that the root shares with the machine.
    as_root sh -c "echo \$\$ >'$scratch/root.pid'; exec chroot '$root_dir' /usr/bin/Xvfb -displayfd 3 -nolisten tcp \
      -noreset 3>'$scratch/root.display' >'$scratch/root-xvfb.log' 2>&1" &
    for _ in $(seq 600); do [ -s "$scratch/root.display" ] && break; sleep 0.1; done
    root_server=$(cat "$scratch/root.pid" 2>/dev/null)
    [ -s "$scratch/root.display" ] || fail "the $arch root's Xvfb did not start: $(cat "$scratch/root-xvfb.log")"
    root_display=:$(head -n 1 "$scratch/root.display")
    for each in "${cases[@]}"; do
      IFS=: read -r name status _ rest <<<"$each"
      read -r -a settings <<<"${rest//$machine_display/$root_display}"
      start=$(date +%s%N)
      # As the user who runs the test, with the root's own libraries and driver (qemu-user takes every
      # file from the root that the root has): no sudo stands between the run and its streams.
      outcome root env -i "${settings[@]}" PATH=/usr/bin:/bin HOME="$HOME" LIBGL_ALWAYS_SOFTWARE=1 \
        "$emulator" -L "$root_dir" "$cross_build/quarnel"
      root_ms=$((($(date +%s%N) - start) / 1000000))
      for part in out err status; do
        cmp -s "$scratch/native-$name.$part" "$scratch/root.$part" ||
          fail "$name: against the $arch server, the $arch build's standard ${part/status/exit status} differs: $(cat "$scratch/root.$part"), natively $(cat "$scratch/native-$name.$part"); its standard error: $(cat "$scratch/root.err"); status $(cat "$scratch/root.status"); the server's log: $(cat "$scratch/root-xvfb.log")"
      done
      [ "$(cat "$scratch/root.status")" = "$status" ] || fail "$name: against the $arch server, status $(cat "$scratch/root.status")"
      said=$(cat "$scratch/root.out" "$scratch/root.err" | tail -n 1)
      echo "$name, against a server of its own byte order: as natively, status $status, \"$said\" ($root_ms ms in the $arch root)"
    done
  else
    echo "against a server of its own byte order: SKIPPED: $why"
  fi
fi

"$root/tests/package_test.sh" "$cross_build" "$arch"
