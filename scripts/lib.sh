# Shared by scripts/run and scripts/test: where the tree is, and a quiet build that shows its log
# only when it fails.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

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
