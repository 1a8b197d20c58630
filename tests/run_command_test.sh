#!/usr/bin/env bash
# The README's run command on a machine without a usable display: it must say so in one line, run
# quarnel on a private Xvfb offering OpenGL 4.6, pass its status through and leave no server behind;
# built against a GLFW that is not Debian's, it names that one in a line before.
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
skip_if_x_servers_blocked
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
private_home "$scratch"

for display in unset ":$((5000 + RANDOM % 1000))"; do
  if [ "$display" = unset ]; then
    env -u DISPLAY "$root/scripts/run" >"$scratch/out" 2>"$scratch/err"
  else
    DISPLAY=$display "$root/scripts/run" >"$scratch/out" 2>"$scratch/err"
  fi
  status=$?
  [ "$status" -eq 0 ] || fail "DISPLAY $display: status $status: $(cat "$scratch/err")"
  grep -q -x 'OpenGL version: 4\.6 (Core Profile) .*' "$scratch/out" || fail "DISPLAY $display: printed $(cat "$scratch/out")"
  [ "$(wc -l <"$scratch/out")" -eq 1 ] || fail "DISPLAY $display: more than one line on standard output"
  # Built against a GLFW that is not Debian's (one in /usr/local, say), it says so first.
  read -r glfw_version glfw_library < <(build_glfw "$root/build-program")
  built=
  if [ -z "$(debian_package "$glfw_library")" ]; then
    built="run: built against GLFW $glfw_version of $glfw_library, which is not Debian's"
    [ "$(head -n 1 "$scratch/err")" = "$built" ] || fail "DISPLAY $display: standard error was $(cat "$scratch/err")"
    sed -i 1d "$scratch/err"
  fi
  [ "$(wc -l <"$scratch/err")" -eq 1 ] || fail "DISPLAY $display: standard error was $(cat "$scratch/err")"
  grep -q '^run: no usable DISPLAY; running on a private Xvfb at :[0-9]* ' "$scratch/err" ||
    fail "DISPLAY $display: standard error was $(cat "$scratch/err")"
  server=$(sed -n 's/^run: .* private Xvfb at \(:[0-9]*\) .*/\1/p' "$scratch/err")
  # A server left behind by the script has lost its parent; the other tests' servers have theirs.
  orphans=$(ps -o ppid=,args= -C Xvfb | awk '$1 == 1' | grep -c -- '-displayfd 8 ')
  [ "$orphans" -eq 0 ] || fail "the private Xvfb was left running"
  echo "DISPLAY $display: $(cat "$scratch/out"), on $server, stopped afterwards${built:+; first said \"$built\"}"
done
