#!/bin/bash
# kilosynth's render of MIDI files against FluidSynth's fast render of the
# same files, in CPU time (user + system) on one core; then kilosynth's
# render and compile on every core, in wall time. Run by hand:
#
#   bench/versus_fluidsynth.sh [BUILD_DIR] [MIDI files...]
#
# It installs FluidSynth and the TimGM6mb bank from Debian, builds kilosynth
# in BUILD_DIR (default build) and takes the files under tests/data/midi
# unless others are given. Each figure is the best of three runs.
set -eu
. "$(dirname "$0")/midi_bench_setup.sh"
if ! command -v fluidsynth >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends fluidsynth </dev/null
fi
bank=/usr/share/sounds/sf2/TimGM6mb.sf2

printf '| File | Song s | kilosynth render, 1 core CPU s | FluidSynth, 1 core CPU s | kilosynth / FluidSynth '
printf '| render, %d cores, wall s | compile, wall s | compile / render |\n' "$(nproc)"
printf '|---|---|---|---|---|---|---|---|\n'
ratios=()
compiles=()
for mid in "${files[@]}"; do
  name="$(basename "$mid" .mid)"
  song="$work/$name.bin"
  "$kilosynth" compile "$mid" -o "$song" 2>/dev/null
  single=$(best_of 3 cpu "$kilosynth" render "$song" --threads 1 -o "$work/$name.wav")
  fluid=$(best_of 3 cpu fluidsynth -ni -q -F "$work/$name-fluid.wav" -r 44100 "$bank" "$mid")
  render=$(best_of 3 wall "$kilosynth" render "$song" -o "$work/$name.wav")
  compile=$(best_of 3 wall "$kilosynth" compile "$mid" -o "$song")
  # The length of the render, from the WAV's data size (16-bit stereo).
  seconds=$(awk -v b="$(stat -c %s "$work/$name.wav")" 'BEGIN {printf "%.1f", (b - 44) / 4 / 44100}')
  ratio=$(awk -v k="$single" -v f="$fluid" 'BEGIN {printf "%.2f", k / f}')
  compileRatio=$(awk -v c="$compile" -v r="$render" 'BEGIN {printf "%.2f", c / r}')
  ratios+=("$ratio")
  compiles+=("$compileRatio")
  printf '| %s | %s | %.2f | %.2f | %s | %.2f | %.2f | %s |\n' "$name" "$seconds" "$single" "$fluid" "$ratio" \
    "$render" "$compile" "$compileRatio"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
printf '\nmedian kilosynth / FluidSynth on one core: %s; median compile / render: %s\n' \
  "$(median "${ratios[@]}")" "$(median "${compiles[@]}")"
