#!/usr/bin/env bash
# Installs quarnel with cmake --install, and builds its Debian package with CPack, unpacks it into a
# scratch root with dpkg -x and runs the unpacked binary on a private Xvfb.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
xvfb=
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
[ -x "$scratch/prefix/bin/quarnel" ] || fail "cmake --install put no bin/quarnel"
[ -f "$scratch/prefix/share/man/man1/quarnel.1.gz" ] || fail "cmake --install put no share/man/man1/quarnel.1.gz"
echo "cmake --install: bin/quarnel and share/man/man1/quarnel.1.gz"

(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/quarnel_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "$(basename "$deb"): Depends: $depends"
for needed in libc6 libglfw3 libglx0 libstdc++6; do
  case ", $depends," in
    *", $needed "* | *", $needed,"*) ;;
    *) fail "Depends lacks $needed" ;;
  esac
done
contents=$(dpkg-deb -c "$deb")
grep -q ' ./usr/bin/quarnel$' <<<"$contents" || fail "the package has no /usr/bin/quarnel"
grep -q ' ./usr/share/man/man1/quarnel.1.gz$' <<<"$contents" || fail "the package has no man page"
if grep -v -E ' \./usr/(bin/quarnel|share/man/man1/quarnel\.1\.gz)?$| \./(usr/(bin|share|share/man|share/man/man1)/)?$' <<<"$contents"; then
  fail "the package holds more than the program and its man page"
fi

dpkg -x "$deb" "$scratch/root"
man --warnings=w -E UTF-8 -l "$scratch/root/usr/share/man/man1/quarnel.1.gz" >/dev/null 2>"$scratch/man.err"
[ -s "$scratch/man.err" ] && fail "the installed man page renders with warnings: $(cat "$scratch/man.err")"

# Started under the lock the other tests take, so that X servers never pick their display numbers at once.
exec 6>>/tmp/quarnel-xvfb-start.lock
flock 6
Xvfb -displayfd 5 -nolisten tcp -screen 0 1280x1024x24 5>"$scratch/display" >/dev/null 2>&1 6>&- &
xvfb=$!
for _ in $(seq 200); do [ -s "$scratch/display" ] && break; sleep 0.05; done
flock -u 6
display=:$(head -n 1 "$scratch/display")
export DISPLAY=$display LIBGL_ALWAYS_SOFTWARE=1 MESA_GL_VERSION_OVERRIDE=4.6
expected="OpenGL version: $(glxinfo -B | sed -n 's/^OpenGL core profile version string: //p')"
status=0
out=$("$scratch/root/usr/bin/quarnel" 2>"$scratch/err") || status=$?
[ "$status" -eq 0 ] || fail "the unpacked quarnel exited with $status: $(cat "$scratch/err")"
[ "$out" = "$expected" ] || fail "the unpacked quarnel printed \"$out\", not \"$expected\""
[ -s "$scratch/err" ] && fail "the unpacked quarnel wrote to standard error: $(cat "$scratch/err")"
echo "dpkg -x, then the unpacked binary on $display: $out"
