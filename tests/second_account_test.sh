#!/usr/bin/env bash
# One machine, several accounts. After this account has run the README's run command, a second account,
# made for the test and without sudo, runs it from its own copy of the tree; then both run it at the
# same moment, round after round. Then, with what other accounts leave in /tmp (the sockets of the second
# account's and of root's killed X servers at the numbers a server tries first, a stale lock file, the
# start lock file of an older quarnel), every kind of X server this account's tests and benchmarks
# start still starts: the scripts', the C++ harness's, the benchmark helper's and Xwayland on weston.
# Making the account needs root or a sudo that asks no password; without either the test says it is
# skipped.
# Usage: second_account_test.sh BUILD_DIR
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
build=$(cd "$1" && pwd)

root_access || skip "no second account can be made here: not root, and no sudo that asks no password"
if [ "$(id -u)" -eq 0 ]; then
  as_other() { runuser -u "$other" -- "$@"; }
else
  as_other() { sudo -n -u "$other" -- "$@"; }
fi
command -v useradd >/dev/null || [ -x /usr/sbin/useradd ] || skip "no second account can be made here: no useradd"

skip_if_x_servers_blocked
me=$(id -un)
root_dead=()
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
  # So are root's dead servers' sockets, unless a server has taken the number since (root's servers
  # remove a dead one's socket): a live one is bound in the abstract namespace too.
  local n
  for n in "${root_dead[@]}"; do
    grep -q " @/tmp/.X11-unix/X$n\$" /proc/net/unix || as_root rm -f "/tmp/.X11-unix/X$n"
  done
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

# What other accounts leave behind on a shared machine: the start lock file of an older quarnel, mode
# 0644 (under fs.protected_regular=1 even root may not open it with O_CREAT), and before each kind of
# server, dead servers' sockets at the very numbers that server tries first.
[ -e /tmp/quarnel-xvfb-start.lock ] || as_other bash -c 'umask 022 && : >>/tmp/quarnel-xvfb-start.lock'
# Starts an Xvfb that picks its own number, prints its process id once the number is in the file $0.
start_doomed='Xvfb -displayfd 3 -noreset -nolisten tcp 3>"$0" </dev/null >/dev/null 2>&1 &
  for _ in $(seq 200); do [ -s "$0" ] && break; sleep 0.05; done; [ -s "$0" ] && echo $!'
# gone PID: waits until the process has ended, which frees its abstract socket.
gone() {
  local state
  for _ in $(seq 200); do
    state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)
    [ -z "$state" ] || [ "$state" = Z ] && return 0
    sleep 0.05
  done
  return 1
}
# leave_dead_servers: under the start lock, the other account and root each start an Xvfb and kill it
# with SIGKILL, which leaves its socket file, and neither this account nor the other one may remove
# the other's (the socket directory is sticky). The other account's gets the lowest free number, the
# first that the next server of this account tries, and leaves a stale lock file there too; root's
# gets the next one. Both run at once: a root server removes a dead server's socket and binds there.
leave_dead_servers() {
  x_start_lock
  local theirs roots n m
  rm -f "$scratch/root.display"
  as_other rm -f "$home/display"
  theirs=$(as_other bash -c "$start_doomed" "$home/display" 9<&-) || fail "the other account's Xvfb did not start"
  roots=$(as_root bash -c "$start_doomed" "$scratch/root.display" 9<&-) || fail "root's Xvfb did not start"
  as_other kill -KILL "$theirs"
  as_root kill -KILL "$roots"
  gone "$theirs" && gone "$roots" || fail "the killed servers did not end"
  n=$(as_other cat "$home/display")
  m=$(cat "$scratch/root.display")
  root_dead+=("$m")
  [ -e "/tmp/.X$n-lock" ] || as_other bash -c 'printf "%10d\n" "$1" >"/tmp/.X$2-lock"' _ "$theirs" "$n"
  x_start_unlock
  [ -S "/tmp/.X11-unix/X$n" ] && [ -S "/tmp/.X11-unix/X$m" ] || fail "the killed servers left no sockets at :$n and :$m"
  echo "left for $1: $other's dead server at :$n (socket and lock file), root's at :$m"
}

leave_dead_servers "scripts/run"
run_as me "$scratch/out" "$scratch/err"
check "$me, after the others' leftovers" $? "$scratch/out" "$scratch/err"
leave_dead_servers "the C++ harness"
"$build/tests/program_tests" --gtest_filter='RealDisplay.PrintsTheDriversCoreVersionWhateverTheArguments:LostServer.*' \
  >"$scratch/gtest" 2>&1 || fail "the C++ harness's servers: $(cat "$scratch/gtest")"
leave_dead_servers "the benchmark helper"
python3 "$root/bench/soak" "$build/quarnel" --runs 8 --jobs 4 >"$scratch/soak" 2>&1 ||
  fail "the benchmark helper's server: $(cat "$scratch/soak")"
leave_dead_servers "weston's Xwayland"
"$root/tests/wayland_test.sh" "$build/quarnel" >"$scratch/wayland" 2>&1 || fail "weston's Xwayland: $(cat "$scratch/wayland")"
echo "with those left: scripts/run, the C++ harness, the benchmark helper and weston's Xwayland all started their servers"
