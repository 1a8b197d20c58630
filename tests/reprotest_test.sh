#!/usr/bin/env bash
# The package builds reproducibly: reprotest builds it twice from a copy of the tree, the second time
# under every variation of its defaults (build path, time, time zone, locale, umask, file order, home,
# environment, kernel, ASLR, CPU count, exec path, domain and host, user and group), and the .debs must
# be the same bytes. A variation is left out only where this machine cannot make it, and the test says
# which and why.
# Usage: reprotest_test.sh
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
command -v reprotest >/dev/null || skip "reprotest is not installed (scripts/install-deps test installs it)"

# reprotest runs what needs root through sudo, also for root, with arguments of its own: 0.7.23
# (Debian 12) passes -h localhost, which sudo 1.9.13 refuses but for listing privileges.
sudo=()
reprotest_sudo=$(/usr/bin/python3 -c 'import reprotest.build as b; print(" ".join(b.SUDO[1:]))' 2>/dev/null)
if command -v sudo >/dev/null && root_access; then
  # shellcheck disable=SC2086 # its arguments, one word each
  if sudo -n $reprotest_sudo true 2>/dev/null; then
    sudo=(sudo -n)
  else
    no_sudo="reprotest $(dpkg-query -W -f '${Version}' reprotest) runs sudo $reprotest_sudo, which this sudo refuses"
  fi
fi
scratch=$(mktemp -d)
chmod 755 "$scratch"
builder=
cleanup() {
  [ -n "$builder" ] && sudo -n /usr/sbin/userdel "$builder" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

vary=()
left_out=()
# Another host and domain name, in a UTS namespace: through sudo, or else in a user namespace of the
# account's own, which the kernel refuses inside a chroot.
if [ ${#sudo[@]} -gt 0 ]; then
  vary+=(--vary=domain_host.use_sudo=1)
elif ! unshare -r --uts true 2>/dev/null; then
  vary+=(--vary=-domain_host)
  left_out+=("domain_host: ${no_sudo:-no sudo}, and no user namespace here (inside a chroot, or switched off)")
fi
# Another user and group: the second build runs through sudo as an account made for the test.
if [ ${#sudo[@]} -gt 0 ] && [ -x /usr/sbin/useradd ]; then
  builder=quarnel-build-$$
  sudo -n /usr/sbin/useradd -M -U -s /usr/sbin/nologin "$builder" 2>/dev/null || builder=
fi
if [ -n "$builder" ]; then
  vary+=(--vary=user_group.available+="$builder:$builder")
else
  vary+=(--vary=-user_group)
  left_out+=("user_group: ${no_sudo:-no second account to build as (that needs root or a sudo that asks no password)}")
fi
# Another file order: disorderfs, a FUSE file system that this account mounts with fusermount.
fuse=
if ! command -v disorderfs >/dev/null; then
  fuse="disorderfs is not installed"
elif [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ]; then
  fuse="this account may not use /dev/fuse"
elif [ ! -e /etc/mtab ]; then
  fuse="fusermount needs /etc/mtab, which is missing (as in a fresh chroot)"
fi
if [ -n "$fuse" ]; then
  vary+=(--vary=-fileordering)
  left_out+=("fileordering: no FUSE here: $fuse")
fi

# The tree as scripts/package copies it, with the time of the last commit as the build's date.
mkdir "$scratch/quarnel"
copy_tree "$scratch/quarnel"
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
export SOURCE_DATE_EPOCH
status=0
# reprotest's own way for a Debian tree (dpkg-buildpackage --no-sign -b, then ../*.*deb compared), with
# a .buildinfo and .changes file of each build account's own: the first build's, left beside the .debs,
# would stand in the way of a second build by another account (the parent directory is sticky). Without
# the tests of the program, which the package test runs in the build, and whose servers and timings
# the variations of time and user would upset for nothing: the bytes are the same with or without them.
# shellcheck disable=SC2016 # expanded by the build's shell
build='DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -Pnocheck --no-sign -b --buildinfo-file="../quarnel.$(id -u).buildinfo" --changes-file="../quarnel.$(id -u).changes"'
(cd "$scratch/quarnel" && TMPDIR=$scratch reprotest "${vary[@]}" --store-dir="$scratch/artifacts" -c "$build" . '../*.*deb' -- null) \
  >"$scratch/log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "reprotest exited with $status: $(tail -n 60 "$scratch/log")"
grep -q -x 'Reproduction successful' "$scratch/log" || fail "reprotest said: $(tail -n 30 "$scratch/log")"
grep -q 'IGNORING' "$scratch/log" && fail "reprotest left a variation out: $(grep IGNORING "$scratch/log")"
debs=$(grep -E '^[0-9a-f]{64}  .*\.deb$' "$scratch/log" | sed 's|  .*/|  |')
[ "$(wc -l <<<"$debs")" -eq 2 ] || fail "reprotest compared: $debs"
echo "reprotest $(dpkg-query -W -f '${Version}' reprotest), its default variations${left_out:+ but those below}: the same bytes"
sed 's/^/  /' <<<"$debs"
for why in "${left_out[@]}"; do echo "  left out: $why"; done
