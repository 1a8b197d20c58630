#!/usr/bin/env bash
# Installs quarnel with cmake --install; builds its Debian packages with scripts/package; has lintian
# (pedantic tags included) and hardening-check look at them; shows from the debug information that
# every object of quarnel's own was compiled hardened as its architecture should be; and runs the unpacked binary: on a private Xvfb, and in a fatal stop whose
# trace must name functions with the main package alone and files and lines with the debug package
# too. With ARCH, another architecture than this machine's, BUILD_DIR is a cross build for it: the
# packages are cross-built (dpkg-buildpackage -a ARCH) and the binaries run under qemu-user.
# Usage: package_test.sh BUILD_DIR [ARCH]
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
build=$(cd "$1" && pwd)
native=$(dpkg-architecture -qDEB_BUILD_ARCH)
arch=${2:-$native}
cross=()
emulator=
if [ "$arch" != "$native" ]; then
  cross=(-a "$arch")
  emulator=$(qemu_user "$arch")
fi
scratch=$(mktemp -d)
cleanup() {
  stop_x_server
  rm -rf "$scratch"
}
trap cleanup EXIT
# run BINARY: runs it with Debian's libraries, as on a clean Debian system, also where a GLFW of this
# machine's own in /usr/local comes first for everything else; under qemu-user when it is another
# architecture's, whose libraries come from their multiarch places under / ($prefix, where set, is
# looked in first, as for the debug package).
run() {
  if [ -n "$emulator" ]; then
    "$emulator" -L "${prefix:-/}" "$@"
  else
    LD_LIBRARY_PATH=$(debian_libraries) "$@"
  fi
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
[ -x "$scratch/prefix/bin/quarnel" ] || fail "cmake --install put no bin/quarnel"
[ -f "$scratch/prefix/share/man/man1/quarnel.1.gz" ] || fail "cmake --install put no share/man/man1/quarnel.1.gz"
echo "cmake --install: bin/quarnel and share/man/man1/quarnel.1.gz"

# The packages as scripts/package builds them; that they are the same bytes under every variation of
# the build is reprotest_test.sh's to show. Natively, as a build daemon builds them, with the tests of
# the program, and the same bytes without them (buildd_test.sh); a cross build runs no test.
if [ -z "$emulator" ]; then
  "$root/tests/buildd_test.sh" "$scratch/first"
else
  "$root/scripts/package" "$scratch/first" "${cross[@]}" >/dev/null
fi
deb=$(ls "$scratch"/first/quarnel_*.deb)
dbgsym=$(ls "$scratch"/first/quarnel-dbgsym_*.deb)
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$(basename "$deb") is for $(dpkg-deb -f "$deb" Architecture), not $arch"
echo "scripts/package: $(basename "$deb") and $(basename "$dbgsym")"
# Rules-Requires-Root: no: dpkg-buildpackage runs the binary target as whoever builds, with no fakeroot.
grep -q -x ' debian/rules binary' "$scratch/first/build.log" ||
  fail "the package build ran the binary target through $(grep -o -m 1 '[^ ]* debian/rules binary' "$scratch/first/build.log")"

# lintian --pedantic on the binary packages and on the source package, as a sponsor runs it: no error,
# warning or pedantic tag, but three pedantic tags of testing's lintian on the source that Debian 12,
# which the package is built on too, requires the other way round: its debhelper has no stable compat
# level 14, its dpkg needs Rules-Requires-Root: no said, and its lintian (and 13's) asks for Priority.
# An override would not do: the older lintian calls an override of a tag it does not know an error.
mkdir -p "$scratch/source/quarnel"
copy_tree "$scratch/source/quarnel"
(cd "$scratch/source" && dpkg-source -b quarnel >/dev/null 2>&1) || fail "dpkg-source -b failed"
lintian_out=$(TMPDIR=$scratch lintian --pedantic --display-info "$scratch"/source/quarnel_*.dsc "$scratch"/first/quarnel_*.changes 2>&1 |
  { grep -v '^running with root privileges' || true; })
newer_only='^P: quarnel source: (package-uses-old-debhelper-compat-version 13|redundant-rules-requires-root-no-field|redundant-priority-optional-field)( |$)'
tags=$(grep -E '^[EWP]: ' <<<"$lintian_out" | grep -v -E "$newer_only" || true)
[ -z "$tags" ] || fail "lintian: $lintian_out"
echo "lintian $(dpkg-query -W -f '${Version}' lintian) --pedantic, source and binary packages: no error, warning or pedantic tag${lintian_out:+; $(tr '\n' ' ' <<<"$lintian_out")}"
depends=$(dpkg-deb -f "$deb" Depends)
echo "$(basename "$deb"): Depends: $depends"
for needed in libc6 libgl1 libglfw3 libstdc++6 libx11-6; do
  case ", $depends," in
    *", $needed "* | *", $needed,"*) ;;
    *) fail "Depends lacks $needed" ;;
  esac
done
contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -v '/$')
expected='./usr/bin/quarnel
./usr/share/doc/quarnel/changelog.gz
./usr/share/doc/quarnel/copyright
./usr/share/man/man1/quarnel.1.gz'
[ "$contents" = "$expected" ] || fail "the package holds $contents"

dpkg -x "$deb" "$scratch/main"
dpkg -x "$dbgsym" "$scratch/debug"
binary=$scratch/main/usr/bin/quarnel
man --warnings=w -E UTF-8 -l "$scratch/main/usr/share/man/man1/quarnel.1.gz" >/dev/null 2>"$scratch/man.err"
[ -s "$scratch/man.err" ] && fail "the installed man page renders with warnings: $(cat "$scratch/man.err")"

# The binary: stripped, with its functions' names kept in .gnu_debugdata, and hardened.
# Read whole first: with pipefail, a grep -q that stops early fails readelf's pipe now and then.
sections=$(readelf -S "$binary")
grep -q ' \.symtab ' <<<"$sections" && fail "the installed binary has a symbol table"
grep -q ' \.debug_info ' <<<"$sections" && fail "the installed binary has debug information"
grep -q ' \.gnu_debugdata ' <<<"$sections" || fail "the installed binary has no .gnu_debugdata"
hardening=$(hardening-check "$binary" 2>/dev/null || true)
for line in "Position Independent Executable: yes" "Stack protected: yes" "Read-only relocations: yes" \
  "Immediate binding: yes"; do
  grep -q -F "$line" <<<"$hardening" || fail "hardening-check: $hardening"
done
echo "hardening-check:$(sed 1d <<<"$hardening" | tr '\n\t' ' ' | tr -s ' ')"

# What hardening-check cannot see in the binary, the compiler recorded for every object of quarnel's
# own (DW_AT_producer), in the package and in the CMake build alike. Branch protection is each
# architecture's own, and the package says which architecture it is for.
hardened=(-fstack-protector-strong -fstack-clash-protection)
case $arch in
  amd64 | i386) hardened+=(-fcf-protection) ;;
  arm64) hardened+=(-mbranch-protection=standard) ;;
esac
own='^(\./)?(main\.cpp|windowing/.*\.cpp|support/.*\.cpp|gl/.*\.cpp)$'
check_switches() {
  local what=$1 file=$2 count=0
  while IFS=$'\t' read -r name producer; do
    [[ $name =~ $own ]] || continue
    count=$((count + 1))
    for flag in "${hardened[@]}" -fPI; do
      [[ $producer == *" $flag"* ]] || fail "$what: $name was compiled without $flag: $producer"
    done
  done < <(readelf --debug-dump=info "$file" 2>/dev/null | awk '
    /DW_TAG_compile_unit/ { unit = 1; producer = ""; next }
    unit && /DW_AT_producer/ { sub(/.*\): /, ""); producer = $0; next }
    unit && /DW_AT_name/ { sub(/.*\): /, ""); print $0 "\t" producer; unit = 0 }')
  [ "$count" -ge 9 ] || fail "$what: only $count of quarnel's own objects in the debug information"
  echo "$what ($arch): all $count objects of quarnel's own compiled with ${hardened[*]} -fPIE/-fPIC"
}
check_switches "quarnel-dbgsym" "$(find "$scratch/debug/usr/lib/debug" -name '*.debug')"
check_switches "the CMake build" "$build/quarnel"
# A -D switch is not recorded there: the package build's log has each compiler command.
compiles=$(grep -E ' -c [^ ]*/(main|windowing/[a-z_]+|support/[a-z_]+|gl/[a-z_]+)\.cpp$' "$scratch/first/build.log")
[ "$(wc -l <<<"$compiles")" -ge 9 ] || fail "the package build's log shows $(wc -l <<<"$compiles") compiler commands"
grep -v -q -e '-D_FORTIFY_SOURCE=[23] ' <<<"$compiles" && fail "compiled without _FORTIFY_SOURCE: $(grep -v -e '-D_FORTIFY_SOURCE=[23] ' <<<"$compiles")"
echo "the package build's log: all $(wc -l <<<"$compiles") compiler commands of quarnel's own with -D_FORTIFY_SOURCE"

# The runs below get a home of the test's own.
private_home "$scratch"
skip_if_x_servers_blocked
start_xvfb "$scratch" || fail "Xvfb did not start"
display=$x_display
export DISPLAY=$display LIBGL_ALWAYS_SOFTWARE=1

# A fatal stop: made by the fake GLFW at the first hint, whatever GLFW the build found; for another
# architecture, for which the fake is not built, by a real driver without 4.6 at window creation.
# stop BINARY [LIBRARY]: its standard error, with LIBRARY preloaded too (on this architecture).
if [ -z "$emulator" ]; then
  stop() {
    LD_PRELOAD=${2:+$2:}$build/tests/libfake_glfw.so QUARNEL_FAKE_GLFW='hint 0x10001 The GLFW library is not initialized' \
      run "$1" 2>&1 >/dev/null || true
  }
  step='windowHint(GLFW_RESIZABLE'
else
  stop() { MESA_GL_VERSION_OVERRIDE=4.5 run "$1" 2>&1 >/dev/null || true; }
  step='windowing::createWindow('
fi
step_line=$(grep -n -F "$step" "$root/main.cpp" | cut -d: -f1)
trace=$(stop "$binary")
alone=$trace
grep -q -E '^ ?[0-9]+# \(anonymous namespace\)::run\(\) in ' <<<"$trace" || fail "main package alone: no function names: $trace"
grep -q ' at main\.cpp:' <<<"$trace" && fail "main package alone: files and lines without the debug package: $trace"
echo "main package alone: the trace names functions ($(grep -c '# ' <<<"$trace") frames)"

# libbacktrace looks for the debug file under /usr/lib/debug/.build-id; a small preloaded library
# sends it to the unpacked debug package instead (a mount namespace would need privileges, and does
# not work inside a chroot). qemu-user looks in its prefix first by itself.
if [ -z "$emulator" ]; then
  trace=$(QUARNEL_DEBUG_ROOT=$scratch/debug stop "$binary" "$build/tests/libdebug_root.so")
else
  trace=$(prefix=$scratch/debug stop "$binary")
fi
grep -q -E "^ ?[0-9]+# \(anonymous namespace\)::run\(\) at main\.cpp:$step_line$" <<<"$trace" ||
  fail "with the debug package: no frame of (anonymous namespace)::run() at main.cpp:$step_line: $trace"
# Every frame named as well as without it: each name of the main package's trace, in its order, among
# the names with the debug package, which adds the frames of inlined calls.
names() { sed -n -E 's/^ ?[0-9]+# (.*) (at|in) [^ ]+$/\1/p' | grep -v -x -F '??'; }
python3 -c 'import sys
alone, debug = (open(f).read().split("\n") for f in sys.argv[1:3])
left = iter(debug)
sys.exit(0 if all(name in left for name in alone) else 1)' <(names <<<"$alone") <(names <<<"$trace") ||
  fail "with the debug package, a frame is named less well than without it: $alone
against: $trace"
echo "with the debug package: the trace names files and lines, down to main.cpp:$step_line, and every frame as well as without it"

export MESA_GL_VERSION_OVERRIDE=4.6
status=0
out=$(run "$binary" 2>"$scratch/err") || status=$?
if [ "$(byte_order "$arch")" != "$(byte_order "$native")" ]; then
  # A client of the other byte order than the X server's gets no GLX context from it.
  [ "$status" -eq 2 ] && [ -z "$out" ] && [ "$(sed -n 1p "$scratch/err")" = "$other_byte_order_report" ] ||
    fail "the unpacked quarnel of the other byte order exited with $status: $out$(cat "$scratch/err")"
  out=$(sed -n 1p "$scratch/err")
else
  expected="OpenGL version: $(glxinfo -B | sed -n 's/^OpenGL core profile version string: //p')"
  [ "$status" -eq 0 ] || fail "the unpacked quarnel exited with $status: $(cat "$scratch/err")"
  [ "$out" = "$expected" ] || fail "the unpacked quarnel printed \"$out\", not \"$expected\""
  [ -s "$scratch/err" ] && fail "the unpacked quarnel wrote to standard error: $(cat "$scratch/err")"
fi
echo "dpkg -x, then the unpacked binary${emulator:+ under $emulator} on $display: $out"
