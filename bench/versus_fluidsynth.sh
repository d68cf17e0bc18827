#!/bin/bash
# kilosynth's render of MIDI files against FluidSynth's fast render of the
# same files, in CPU time (user + system), on one core. Run by hand:
#
#   bench/versus_fluidsynth.sh [BUILD_DIR] [MIDI files...]
#
# It installs FluidSynth and the TimGM6mb bank from Debian, builds kilosynth
# in BUILD_DIR (default build) and takes the files under tests/data/midi
# unless others are given. Each figure is the best of three runs; the
# compile step is timed apart from the render.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shift || true
files=("$@")
[ ${#files[@]} -gt 0 ] || files=("$root"/tests/data/midi/*.mid)

"$root/scripts/setup.sh"
if ! command -v fluidsynth >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends fluidsynth </dev/null
fi
"$root/scripts/build.sh" "$build" >/dev/null
bank=/usr/share/sounds/sf2/TimGM6mb.sf2
kilosynth="$build/kilosynth"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Best CPU seconds of three runs of a command, pinned to one core.
cpu_seconds() {
  local best="" t
  for _ in 1 2 3; do
    t=$( { TIMEFORMAT='%U %S'; time taskset -c 0 "$@" >/dev/null 2>&1; } 2>&1 | awk '{print $1 + $2}')
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN {exit !(a < b)}'; then best="$t"; fi
  done
  echo "$best"
}

printf '| File | Song length s | kilosynth compile s | kilosynth render s | FluidSynth s | render / FluidSynth |\n'
printf '|---|---|---|---|---|---|\n'
ratios=()
for mid in "${files[@]}"; do
  name="$(basename "$mid" .mid)"
  song="$work/$name.bin"
  compile=$(cpu_seconds "$kilosynth" compile "$mid" -o "$song")
  render=$(cpu_seconds "$kilosynth" render "$song" -o "$work/$name.wav")
  fluid=$(cpu_seconds fluidsynth -ni -q -F "$work/$name-fluid.wav" -r 44100 "$bank" "$mid")
  # The length of the render, from the WAV's data size (16-bit stereo).
  seconds=$(awk -v b="$(stat -c %s "$work/$name.wav")" 'BEGIN {printf "%.1f", (b - 44) / 4 / 44100}')
  ratio=$(awk -v k="$render" -v f="$fluid" 'BEGIN {printf "%.2f", k / f}')
  ratios+=("$ratio")
  printf '| %s | %s | %.2f | %.2f | %.2f | %s |\n' "$name" "$seconds" "$compile" "$render" "$fluid" "$ratio"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}')
printf '\nmedian render / FluidSynth: %s\n' "$median"
