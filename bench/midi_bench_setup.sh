# Sourced by the MIDI file benchmarks, with their arguments
# [BUILD_DIR] [MIDI files...]: sets everything up, builds kilosynth in
# BUILD_DIR (default build) and gives root, build, kilosynth, files (the
# files under tests/data/midi unless others are given) and work, a scratch
# folder removed on exit.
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
