# Sourced by the MIDI file benchmarks, with their arguments
# [BUILD_DIR] [MIDI files...]: sets everything up, builds kilosynth in
# BUILD_DIR (default build) and gives root, build, kilosynth, files (the
# files under tests/data/midi unless others are given) and work, a scratch
# folder removed on exit; and best_of.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
shift || true
files=("$@")
[ ${#files[@]} -gt 0 ] || files=("$root"/tests/data/midi/*.mid)

"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$build" >/dev/null
kilosynth="$build/kilosynth"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The best of RUNS runs of a command: CPU seconds pinned to core 0 (cpu), or
# wall seconds (wall):   best_of RUNS cpu|wall COMMAND...
best_of() {
  local runs="$1" what="$2" best="" t
  shift 2
  for _ in $(seq "$runs"); do
    if [ "$what" = cpu ]; then
      t=$( { TIMEFORMAT='%U %S'; time taskset -c 0 "$@" >/dev/null 2>&1; } 2>&1 | awk '{print $1 + $2}')
    else
      t=$( { TIMEFORMAT='%R'; time "$@" >/dev/null 2>&1; } 2>&1)
    fi
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN {exit !(a < b)}'; then best="$t"; fi
  done
  echo "$best"
}
