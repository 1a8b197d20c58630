#!/usr/bin/env bash
# Builds quarnel's Debian packages as Debian's build daemons build them (scripts/package --as-buildd:
# unprivileged, also when run as root, with a HOME that cannot be made, no display), with the tests of
# the program, which must all pass; nothing the build started may be left running. A second build
# without the tests (the nocheck profile and option) must give the same bytes. Leaves the packages and
# both builds' logs in OUT_DIR and OUT_DIR/nocheck.
# Usage: buildd_test.sh OUT_DIR
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
[ $# -eq 1 ] || { echo "usage: buildd_test.sh OUT_DIR" >&2; exit 2; }
out=$1
# Every process the build starts inherits QUARNEL_PACKAGE_BUILD, by which those left running are found.
mark=$(mktemp -u quarnel-build.XXXXXX)
QUARNEL_PACKAGE_BUILD=$mark "$root/scripts/package" "$out" --as-buildd >/dev/null
left=$(grep -l -s -a -F -x "QUARNEL_PACKAGE_BUILD=$mark" --null-data /proc/[0-9]*/environ | cut -d/ -f3 | paste -s -d, || true)
[ -z "$left" ] || fail "the package build left processes running: $(ps -o pid=,user=,args= -p "$left" 2>/dev/null)"
ran=$(grep -E '^[0-9]+% tests passed, 0 tests failed out of [0-9]+$' "$out/build.log") ||
  fail "the package build ran no tests, or not all passed: $(grep -E 'tests (passed|failed)|\*\*\*Failed|Failed  ' "$out/build.log")"
[[ $ran == 100%* ]] || fail "the package build: $ran"
skipped=$(grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*Skipped' "$out/build.log" | sed -E 's/.*Test +#[0-9]+: ([^ ]+).*/\1/' | paste -s -d, || true)
"$root/scripts/package" "$out/nocheck" --nocheck --as-buildd >/dev/null
grep -q -E 'tests passed' "$out/nocheck/build.log" && fail "the nocheck build ran tests"
for each in "$out"/quarnel_*.deb "$out"/quarnel-dbgsym_*.deb; do
  cmp -s "$each" "$out/nocheck/$(basename "$each")" || fail "$(basename "$each") differs when built with nocheck"
done
. /etc/os-release
echo "the package build on ${PRETTY_NAME:-this system} as $( [ "$(id -u)" -eq 0 ] && echo nobody || id -un), with no display and HOME=/nonexistent: $ran${skipped:+ (skipped: $skipped)}, nothing left running; with nocheck: no tests, and the same bytes"
