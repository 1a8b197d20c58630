#!/usr/bin/env bash
# One machine, several accounts. After this account has run the README's run command, a second account,
# made for the test and without sudo, runs it from its own copy of the tree; then both run it at the
# same moment, round after round. Then, with what the second account leaves in /tmp (a killed X
# server's socket, the start lock file of an older quarnel), every kind of X server this account's
# tests and benchmarks start still starts: the scripts', the C++ harness's, the benchmark helper's and
# weston's Xwayland. Making the account needs root or a sudo that asks no password; without either
# the test says it is skipped.
# Usage: second_account_test.sh BUILD_DIR
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
build=$(cd "$1" && pwd)
skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

if [ "$(id -u)" -eq 0 ]; then
  as_root() { "$@"; }
  as_other() { runuser -u "$other" -- "$@"; }
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  as_root() { sudo -n "$@"; }
  as_other() { sudo -n -u "$other" -- "$@"; }
else
  skip "no second account can be made here: not root, and no sudo that asks no password"
fi
command -v useradd >/dev/null || [ -x /usr/sbin/useradd ] || skip "no second account can be made here: no useradd"

me=$(id -un)
other=quarnel-second-$$
scratch=$(mktemp -d)
cleanup() {
  # What still runs as the account, in this root only: in a chroot, another root's account (or the
  # machine's own) may have the same number.
  [ -n "${uid:-}" ] && as_root bash -c 'here=$(readlink /proc/$1/root)
    for p in /proc/[0-9]*; do
      [ "$(stat -c %u "$p" 2>/dev/null)" = "$2" ] && [ "$(readlink "$p/root")" = "$here" ] && kill -KILL "${p#/proc/}"
    done 2>/dev/null; true' _ $$ "$uid"
  # Whatever the account left in /tmp is this test's: its servers' sockets, the lock file it made.
  as_root find /tmp -xdev -depth -user "$other" -delete 2>/dev/null
  as_root userdel -r "$other" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
as_root /usr/sbin/useradd -m -s /bin/bash "$other" || skip "no second account can be made here: useradd failed"
home=$(getent passwd "$other" | cut -d: -f6)
uid=$(id -u "$other")

# run_as WHO OUT ERR: the README's run command, in a login's environment with no display: as this
# account from this tree, or as the other one from its own copy.
run_as() {
  if [ "$1" = me ]; then
    env -u DISPLAY "$root/scripts/run" >"$2" 2>"$3"
  else
    as_other env -i HOME="$home" USER="$other" LOGNAME="$other" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
      bash -c 'cd "$HOME/project" && scripts/run' >"$2" 2>"$3"
  fi
}
# check WHO STATUS OUT ERR: the run printed the 4.6 line, said it used a private Xvfb, and exited 0.
check() {
  [ "$2" -eq 0 ] || fail "$1: status $2: $(cat "$4")"
  grep -q -x 'OpenGL version: 4\.6 (Core Profile) .*' "$3" || fail "$1: printed \"$(cat "$3")\": $(cat "$4")"
  grep -q '^run: no usable DISPLAY; running on a private Xvfb at :[0-9]* ' "$4" || fail "$1: standard error was $(cat "$4")"
}

run_as me "$scratch/out" "$scratch/err"
check "$me, first" $? "$scratch/out" "$scratch/err"
echo "$me: $(cat "$scratch/out")"

# The other account's own copy of the tree (tracked files and new ones), which it builds itself.
as_other mkdir "$home/project" || fail "cannot make $home/project"
tree_files | tar -C "$root" --null -T - -cf - | as_other tar -C "$home/project" -xf - || fail "cannot copy the tree"
run_as other "$scratch/out" "$scratch/err"
check "$other, after $me" $? "$scratch/out" "$scratch/err"
echo "$other (no sudo), from its own copy: $(cat "$scratch/out")"

# Both accounts start their servers at the same moment.
for round in 1 2 3 4 5; do
  run_as me "$scratch/out.me" "$scratch/err.me" &
  mine=$!
  run_as other "$scratch/out.other" "$scratch/err.other" &
  theirs=$!
  wait "$mine"
  check "$me, round $round at the same moment" $? "$scratch/out.me" "$scratch/err.me"
  wait "$theirs"
  check "$other, round $round at the same moment" $? "$scratch/out.other" "$scratch/err.other"
done
echo "both accounts at the same moment, 5 rounds: the 4.6 line every time"

# What the other account leaves behind: the start lock file of an older quarnel, mode 0644 (under
# fs.protected_regular=1 even root may not open it with O_CREAT), and the socket of a server it killed.
[ -e /tmp/quarnel-xvfb-start.lock ] || as_other bash -c 'umask 022 && : >>/tmp/quarnel-xvfb-start.lock'
as_other bash -c 'Xvfb -displayfd 3 -noreset -nolisten tcp 3>"$0" >/dev/null 2>&1 & for _ in $(seq 200); do [ -s "$0" ] && break; sleep 0.05; done; kill -KILL $!' \
  "$home/display" || fail "the other account's Xvfb did not start"
killed=:$(as_other cat "$home/display")
left=$(as_root find /tmp -xdev -user "$other" 2>/dev/null | sort | tr '\n' ' ')
echo "left in /tmp by $other: $left(its server at $killed was killed)"

run_as me "$scratch/out" "$scratch/err"
check "$me, after the other's leftovers" $? "$scratch/out" "$scratch/err"
"$build/tests/program_tests" --gtest_filter='RealDisplay.PrintsTheDriversCoreVersionWhateverTheArguments:LostServer.*' \
  >"$scratch/gtest" 2>&1 || fail "the C++ harness's servers: $(cat "$scratch/gtest")"
python3 "$root/bench/soak" "$build/quarnel" --runs 8 --jobs 4 >"$scratch/soak" 2>&1 ||
  fail "the benchmark helper's server: $(cat "$scratch/soak")"
"$root/tests/wayland_test.sh" "$build/quarnel" >"$scratch/wayland" 2>&1 || fail "weston's Xwayland: $(cat "$scratch/wayland")"
echo "with those left: scripts/run, the C++ harness, the benchmark helper and weston's Xwayland all started their servers"
