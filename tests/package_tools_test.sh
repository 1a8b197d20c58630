#!/usr/bin/env bash
# scripts/package on a machine that lacks what packaging needs: one line on standard error that names
# what is missing and the command that installs it, status 1, and nothing built. The machine is this
# one with dpkg-buildpackage, dh and git taken off the PATH.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
for tool in /usr/bin/* /bin/*; do
  name=$(basename "$tool")
  case $name in dpkg-buildpackage | dh | git) continue ;; esac
  [ -e "$scratch/bin/$name" ] || [ -L "$scratch/bin/$name" ] || ln -s "$tool" "$scratch/bin/$name"
done
status=0
PATH=$scratch/bin "$root/scripts/package" "$scratch/out" >"$scratch/out.log" 2>"$scratch/err.log" || status=$?
expected="package: dpkg-buildpackage dh git not installed: scripts/install-deps test installs what packaging needs"
[ "$status" -eq 1 ] || { echo "FAILED: status $status, not 1: $(cat "$scratch/err.log")"; exit 1; }
[ "$(cat "$scratch/err.log")" = "$expected" ] || { echo "FAILED: standard error was: $(cat "$scratch/err.log")"; exit 1; }
[ ! -e "$scratch/out" ] || { echo "FAILED: it made $scratch/out"; exit 1; }
echo "without dpkg-buildpackage, dh and git: \"$expected\", status 1"
