#!/usr/bin/env bash
# quarnel for another architecture than this machine's (ARCH; arm64, or amd64 on an arm64 machine,
# when left out): built with that architecture's cross compiler and libraries, then run under
# qemu-user against a real Xvfb with that architecture's Mesa, where it must do exactly what the
# native build does in the same place: the version line of a driver that offers 4.6, the
# VersionUnavailable panic of one that does not, and the report of a missing display. An architecture
# of the other byte order than the X server's gets no GLX context from it at all: there both drivers
# must end in that refusal's report (other_byte_order_report in scripts/lib.sh). Then the package
# test, on a cross-built package. Says it is skipped, in one line, where the cross packages are not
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
cleanup() {
  stop_x_server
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
outcome() {
  local name=$1
  shift
  "$@" >"$scratch/$name.out" 2>"$scratch/$name.err"
  echo $? >"$scratch/$name.status"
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
done
stop_x_server

"$root/tests/package_test.sh" "$cross_build" "$arch"
