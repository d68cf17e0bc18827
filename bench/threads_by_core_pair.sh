#!/bin/bash
# kilosynth's render of MIDI files on one thread and on two, pinned to a pair
# of cores, beside the time that pair takes to hand a cache line back and
# forth (bench/core_round_trip): what each handover between the threads
# costs. Run by hand:
#
#   bench/threads_by_core_pair.sh [BUILD_DIR] [MIDI files...]
#
# The pairs are cores 0 and 1, 2 and 3 and so on. A virtual machine's cores
# can move between the host's from one minute to the next, so each row gives
# the round trip before and after its renders. Each time is the best of two.
set -eu
. "$(dirname "$0")/midi_bench_setup.sh"
trip="$build/bench/core_round_trip"

printf '| File | cores | round trip before, ns | 1 thread, wall s | 2 threads, wall s | speed-up | round trip after, ns |\n'
printf '|---|---|---|---|---|---|---|\n'
for mid in "${files[@]}"; do
  name="$(basename "$mid" .mid)"
  song="$work/$name.bin"
  "$kilosynth" compile "$mid" -o "$song" 2>/dev/null
  for ((a = 0; a + 1 < $(nproc --all); a += 2)); do
    b=$((a + 1))
    before=$("$trip" "$a" "$b" 2>/dev/null) || continue
    one=$(best_of 2 wall taskset -c "$a,$b" "$kilosynth" render "$song" --threads 1 -o "$work/$name.wav")
    two=$(best_of 2 wall taskset -c "$a,$b" "$kilosynth" render "$song" --threads 2 -o "$work/$name.wav")
    after=$("$trip" "$a" "$b")
    printf '| %s | %d, %d | %s | %.2f | %.2f | %.2f | %s |\n' "$name" "$a" "$b" "$before" "$one" "$two" \
      "$(awk -v o="$one" -v t="$two" 'BEGIN {print o / t}')" "$after"
  done
done
