# Shared by the scripts and the shell tests (which may run with or without set -e): where the tree
# is, a quiet build that shows its log only when it fails, and the one way they start a private X server.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# For the shell tests: skip WHY ends a test as skipped, with one line and the status 77 that CTest reads
# as such; fail WHY ends it as failed.
skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# private_home DIR: gives everything started from here on a home of its own in DIR/home, and a cache
# directory in it. Mesa keeps its shader cache under XDG_CACHE_HOME, or else HOME/.cache, and says so on
# standard error where it cannot make it (a build daemon's HOME is a directory that does not exist): a
# test writes nothing into the home of whoever runs it, and a run's standard error is its own.
private_home() {
  mkdir -p "$1/home/.cache"
  export HOME=$1/home XDG_CACHE_HOME=$1/home/.cache
}

# installed PACKAGE: whether dpkg has it installed.
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# tree_files: the tree's files, tracked ones and new ones but nothing ignored, relative to the root and
# each ended by a NUL.
tree_files() {
  git -C "$root" ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
    if [ -e "$root/$f" ]; then printf '%s\0' "$f"; fi
  done
}

# copy_tree DIR: copies the tree's files (tree_files) into DIR, which must exist.
copy_tree() {
  tree_files | (cd "$root" && xargs -0 cp --parents -t "$1" --)
}

# root_access: defines as_root, which runs a command as root: as it is for root, through a sudo that asks
# no password for anybody else. Fails, defining nothing, where there is neither.
root_access() {
  if [ "$(id -u)" -eq 0 ]; then
    as_root() { "$@"; }
  elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    as_root() { sudo -n "$@"; }
  else
    return 1
  fi
}

# core_profile_offered [ENV...]: the highest OpenGL core profile that the driver offers on $DISPLAY by
# itself, as glxinfo -B tells it with ENV set; empty where it offers none.
core_profile_offered() {
  env "$@" glxinfo -B 2>/dev/null | sed -n 's/^ *Max core profile version: //p'
}
# at_least VERSION MINIMUM: whether VERSION (empty for none) is MINIMUM or later, in version order.
at_least() {
  [ "$(printf '%s\n' "${1:-0}" "$2" | sort -V | head -n 1)" = "$2" ]
}
# below_46 VERSION: whether VERSION (empty for none) is less than OpenGL 4.6, as llvmpipe's is up to
# Mesa 25 (4.5); Mesa 26's offers 4.6 itself.
below_46() {
  ! at_least "$1" 4.6
}

# A GLFW of the machine's own, built from source and installed in /usr/local, comes before Debian's:
# CMake and g++ look in /usr/local first, and ld.so.conf lists /usr/local/lib before the multiarch
# directories. What is built against it is the user's choice; the Debian package and its tests use
# Debian's libraries alone, as in a clean root.
# build_glfw BUILD_DIR: the version and the library file of the GLFW that the CMake build in BUILD_DIR
# found, on one line.
build_glfw() {
  local cache=$1/CMakeCache.txt
  echo "$(sed -n 's/^QUARNEL_GLFW_VERSION:INTERNAL=//p' "$cache") $(sed -n 's/^QUARNEL_GLFW_LIBRARY:INTERNAL=//p' "$cache")"
}
# glfw_loaded_by BINARY: the file of the GLFW library that BINARY loads, as ld.so finds it; nothing
# where it loads none.
glfw_loaded_by() {
  LD_TRACE_LOADED_OBJECTS=1 "$1" 2>/dev/null |
    sed -n 's/^[[:space:]]*libglfw\.so\.3 => \([^ ]*\) .*/\1/p' | head -n 1 | xargs -r readlink -f
}
# debian_package FILE: the Debian package that holds FILE (libglfw3:amd64, say); nothing where none does.
debian_package() {
  { dpkg-query -S "$(readlink -f "$1")" 2>/dev/null || true; } | sed -n '1s/: .*//p'
}
# debian_libraries: Debian's library directory of this machine's architecture, which put in
# LD_LIBRARY_PATH comes before /usr/local/lib.
debian_libraries() {
  echo "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)"
}

# build PRESET [TARGET...]: configures and builds with a CMake preset.
build() {
  local preset=$1
  shift
  local log
  log=$(mktemp)
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  # CMake reads the presets from the working directory.
  if ! (cd "$root" && cmake --preset "$preset" && cmake --build --preset "$preset" "${targets[@]}") >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "$(basename "$0"): the $preset build failed" >&2
    exit 1
  fi
  rm -f "$log"
}

# clang-tidy 16 is the first that reads libstdc++ 12's std::expected, which needs conditionally
# trivial special members.
clang_tidy_minimum=16
# clang_tidy: prints the newest clang-tidy on PATH of at least that version; fails when there is none.
clang_tidy() {
  local best= best_version=0 tool version
  while read -r tool; do
    version=$("$tool" --version 2>/dev/null | sed -n 's/.*LLVM version \([0-9]*\).*/\1/p')
    [ "${version:-0}" -gt "$best_version" ] && best=$tool best_version=$version
  done < <(compgen -c | grep -E '^clang-tidy(-[0-9]+)?$' | sort -u)
  [ "$best_version" -ge "$clang_tidy_minimum" ] && echo "$best"
}

# The architecture the cross tests build for: arm64, or amd64 on an arm64 machine.
cross_arch() {
  if [ "$(dpkg --print-architecture)" = arm64 ]; then echo amd64; else echo arm64; fi
}
# qemu_user ARCH: qemu-user's own name for the emulator of the Debian architecture ARCH, which is not
# always qemu- and the GNU CPU name: i686 is qemu-i386, powerpc64le qemu-ppc64le, 32-bit arm qemu-arm.
qemu_user() {
  local cpu
  cpu=$(dpkg-architecture -a"$1" -qDEB_HOST_GNU_CPU 2>/dev/null)
  case $cpu in
    i?86) echo qemu-i386 ;;
    powerpc64le) echo qemu-ppc64le ;;
    powerpc64) echo qemu-ppc64 ;;
    powerpc) echo qemu-ppc ;;
    arm*) echo qemu-arm ;;
    *) echo "qemu-$cpu" ;;
  esac
}
# byte_order ARCH: big or little, as dpkg-architecture says of ARCH.
byte_order() {
  # dpkg-architecture comes with dpkg-dev, which the first installation may be about to install: the
  # Debian ports of the other byte order are few.
  dpkg-architecture -a"$1" -qDEB_HOST_ARCH_ENDIAN 2>/dev/null && return 0
  case $1 in
    s390x | powerpc | ppc64 | sparc64 | hppa | m68k) echo big ;;
    *) echo little ;;
  esac
}
# What an X server of the other byte order answers the client's request for a GLX context with: it
# refuses it, so that the context of a driver with 4.6 and without it alike cannot be made.
other_byte_order_report='panic: VersionUnavailable: GLX: Failed to create context: BadRequest (invalid request code or no such operation)'

# cross_packages ARCH: what cross-building quarnel and its package for ARCH and running it there under
# qemu-user needs: the cross compiler, the build dependencies of ARCH that `apt-get build-dep -a ARCH ./`
# installs beside the native ones, ARCH's Mesa, and qemu-user.
cross_packages() {
  local arch=$1
  echo "crossbuild-essential-$arch qemu-user binutils-for-host:$arch libgl-dev:$arch libglx-dev:$arch" \
    "libglfw3-dev:$arch libx11-dev:$arch libx11-xcb-dev:$arch libgl1-mesa-dri:$arch libglx-mesa0:$arch"
  # An architecture of the other byte order also gets a root of its own, with an X server of its byte
  # order: made with debootstrap, its programs run by the static emulator through binfmt_misc.
  [ "$(byte_order "$arch")" = "$(byte_order "$(dpkg --print-architecture)")" ] || echo "debootstrap qemu-user-static"
}
# cross_conflicts ARCH: where apt cannot install ARCH's cross packages beside this machine's, the
# packages it names as not installable, each with this machine's installed version and ARCH's one:
# Multi-Arch: same packages must have the same version on every architecture (as when security updates
# gave this machine a newer libc6 than ARCH's part of the archive has). Prints nothing where they can be
# installed, and fails where apt says another thing.
cross_conflicts() {
  local arch=$1 said names name native theirs
  said=$(apt-get install -s --no-install-recommends $(cross_packages "$arch") 2>&1) && return 0
  names=$(sed -n "s/.*Depends: \([^ :]*\):$arch .* but it is not installable.*/\1/p" <<<"$said" | sort -u)
  [ -n "$names" ] || { echo "$said" | tail -n 5; return 1; }
  for name in $names; do
    native=$(dpkg-query -W -f '${Version}' "$name:$(dpkg --print-architecture)" 2>/dev/null) || native=none
    theirs=$(apt-cache policy "$name:$arch" 2>/dev/null | sed -n 's/^  Candidate: //p')
    [ "$native" != "${theirs:-none}" ] && echo "$name $native installed, $arch's ${theirs:-none}"
  done | paste -s -d ';' | sed 's/;/; /g'
}

# X servers that pick a display number at the same moment can spoil each other's sockets: one that
# gives up on a number unlinks the socket file of the one that keeps it. Every server that quarnel's
# scripts, tests and benchmarks start picks its number holding an flock on X's own socket directory.
# flock needs only a descriptor open for reading, which every account has on that directory (mode
# 1777), so no account ever has to open a file that another one created: fs.protected_regular, which
# refuses that, has nothing to refuse. The directory is made as the X server itself makes it when it is
# not there yet. A lock that stays held for 30 s (a stuck process, perhaps another account's) is given
# up on: it only narrows a race, and must not stop anybody.
# x_start_lock takes it on descriptor 9; x_start_unlock lets it go.
x_start_lock() {
  [ -d /tmp/.X11-unix ] || mkdir -m 1777 /tmp/.X11-unix 2>/dev/null || true
  { exec 9</tmp/.X11-unix && flock -w 30 9; } 2>/dev/null || true
}
x_start_unlock() {
  exec 9<&-
}

# x_servers_blocked: names the one leftover that still stops every X server of this account: an X socket
# directory that is not a directory, or that (for all but root, whose server mends it) is not sticky
# and writable for everybody, as a directory made by hand with the default mode is. Prints nothing and
# fails when there is none.
x_servers_blocked() {
  local dir=/tmp/.X11-unix
  if [ -L "$dir" ] || { [ -e "$dir" ] && [ ! -d "$dir" ]; }; then
    echo "$dir is a $(stat -c '%F of %U' "$dir"), not a directory: no X server can make its socket there"
  elif [ -d "$dir" ] && [ "$(id -u)" -ne 0 ] && { [ ! -k "$dir" ] || [ ! -w "$dir" ]; }; then
    echo "$dir has mode $(stat -c '%a and owner %U' "$dir"), not 1777: no X server of $(id -un) can make its socket there"
  else
    return 1
  fi
}
# skip_if_x_servers_blocked: for a test that is about to start an X server: one SKIPPED: line naming that
# leftover and status 77, where there is one.
skip_if_x_servers_blocked() {
  local why
  why=$(x_servers_blocked) || return 0
  skip "$why"
}

# start_x_server DIR NAME PROGRAM [ARG...]: starts an X server (Xvfb, Xwayland, …) on a display number
# it picks itself, with its log in DIR/NAME.log, and sets x_pid and x_display. Returns 1, with the log on
# standard error, when it did not start.
# With -displayfd a server takes the lowest number it can bind both its sockets at, and moves on past any
# it cannot: another account's or root's socket that a dead server left (the sticky directory keeps it
# there), a number another server holds, also one in another root on this machine (abstract sockets
# are shared). It never looks at /tmp/.X*-lock files, so a stale one stops nothing either.
start_x_server() {
  local dir=$1 name=$2
  shift 2
  x_start_lock
  # Without -noreset the server resets each time its last client goes, and refuses clients meanwhile.
  "$@" -displayfd 8 -noreset -nolisten tcp 8>"$dir/$name.display" >"$dir/$name.log" 2>&1 9<&- &
  x_pid=$!
  for _ in $(seq 400); do
    [ -s "$dir/$name.display" ] && break
    kill -0 "$x_pid" 2>/dev/null || break
    sleep 0.05
  done
  x_start_unlock
  if [ ! -s "$dir/$name.display" ]; then
    kill "$x_pid" 2>/dev/null || true
    wait "$x_pid" 2>/dev/null || true
    x_pid=
    cat "$dir/$name.log" >&2
    return 1
  fi
  x_display=:$(head -n 1 "$dir/$name.display")
}

# start_xvfb DIR [ARG...]: start_x_server with Xvfb, its log in DIR/xvfb.log.
start_xvfb() {
  local dir=$1
  shift
  start_x_server "$dir" xvfb Xvfb -screen 0 1280x1024x24 "$@"
}

# stop_x_server: stops the server start_x_server started, if it still runs.
stop_x_server() {
  [ -n "${x_pid:-}" ] || return 0
  kill "$x_pid" 2>/dev/null || true
  wait "$x_pid" 2>/dev/null || true
  x_pid=
}

# The process `pid` and all its descendants, one a line, parents first.
process_tree() {
  local pid=$1 child
  echo "$pid"
  for child in $(pgrep -P "$pid" 2>/dev/null); do process_tree "$child"; done
}

# stacks_of WHY PID...: the stacks of every thread of each process that still runs, on standard
# error (gdb in batch mode), each under a line that names it and WHY.
stacks_of() {
  local why=$1 each
  shift
  for each in "$@"; do
    kill -0 "$each" 2>/dev/null || continue
    echo "--- $why: $(tr '\0' ' ' <"/proc/$each/cmdline" 2>/dev/null)(pid $each); the stacks of its threads:" >&2
    if command -v gdb >/dev/null; then
      timeout 60 gdb -batch -nx -p "$each" -ex 'thread apply all bt' </dev/null >&2 2>&1
    else
      echo "(gdb is not installed: scripts/install-deps test installs it)" >&2
    fi
  done
}

# within SECONDS COMMAND...: runs COMMAND; where it still runs after SECONDS, writes on standard error
# the stacks of every thread of each of its processes (gdb's, where gdb is installed), so that a hang
# seen once can be explained from the log, then ends them all and returns 124, as timeout(1) does. A
# tracer among them (strace) is ended first: gdb cannot attach to what another process traces, and a
# tracer's end lets go of it.
within() {
  local seconds=$1
  shift
  "$@" &
  local pid=$! tenths=0 tree each
  while kill -0 "$pid" 2>/dev/null && [ "$tenths" -lt $((seconds * 10)) ]; do
    sleep 0.1
    tenths=$((tenths + 1))
  done
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    return
  fi
  tree=$(process_tree "$pid")
  for each in $tree; do
    case $(cat "/proc/$each/comm" 2>/dev/null) in strace | ltrace) kill -KILL "$each" 2>/dev/null ;; esac
  done
  # shellcheck disable=SC2086 # the tree's numbers, one word each
  stacks_of "past its time" $tree
  for each in $tree; do kill -KILL "$each" 2>/dev/null; done
  wait "$pid" 2>/dev/null
  return 124
}
