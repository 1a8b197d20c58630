#!/usr/bin/env bash
# The package's own tests (debian/tests), as ci.debian.net runs them: autopkgtest installs the .deb that
# scripts/package builds, with the tests' dependencies, and runs each test on the installed quarnel, as
# this account. The virt server is null, this machine itself: installing needs root, or a sudo that asks
# no password; elsewhere the test says it is skipped. The package is purged afterwards, so an installed
# quarnel of another build is never replaced: the test says it is skipped where there is one.
# Usage: autopkgtest_test.sh
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh"

root_access || skip "autopkgtest installs the package: not root, and no sudo that asks no password"
command -v autopkgtest >/dev/null || skip "autopkgtest is not installed (scripts/install-deps test installs it)"
installed quarnel && skip "quarnel $(dpkg-query -W -f '${Version}' quarnel) is installed here already, which autopkgtest would replace"
skip_if_x_servers_blocked

scratch=$(mktemp -d)
chmod 755 "$scratch"
cleanup() {
  installed quarnel && as_root dpkg --purge quarnel >/dev/null 2>&1
  rm -rf "$scratch"
}
trap cleanup EXIT

"$root/scripts/package" "$scratch/packages" --nocheck >/dev/null || fail "scripts/package failed"
deb=$(ls "$scratch"/packages/quarnel_*.deb)
# The tests run from a copy of the source tree, as the account that runs this test (autopkgtest runs
# them as root only for needs-root, which none has).
mkdir "$scratch/source"
copy_tree "$scratch/source"
user=()
[ "$(id -u)" -eq 0 ] || user=(--user "$(id -un)")
status=0
# With Debian's libraries, as on ci.debian.net, also where a GLFW of this machine's own in /usr/local
# comes first for everything else.
as_root env -u DISPLAY autopkgtest "${user[@]}" --env=LD_LIBRARY_PATH="$(debian_libraries)" \
  --summary-file="$scratch/summary" "$deb" "$scratch/source/" -- null \
  >"$scratch/log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "autopkgtest exited with $status: $(cat "$scratch/log")"
summary=$(cat "$scratch/summary")
grep -v -q -E '^[^ ]+ +PASS$' <<<"$summary" && fail "not every test passed: $summary"
for t in version-line no-display-and-man-page; do
  grep -q -E "^$t +PASS$" <<<"$summary" || fail "$t did not pass: $summary"
done
echo "autopkgtest $(dpkg-query -W -f '${Version}' autopkgtest) on $(basename "$deb"), virt server null:" \
  "$(tr -s ' ' <<<"$summary" | tr '\n' ',' | sed 's/,$//; s/,/, /g')"
# What each test said it checked.
sed -n '/: \[-*$/,/-*\]$/p' "$scratch/log" | grep -v -E '^autopkgtest \[' | sed 's/^/  /'
