#!/bin/sh
# Sets everything up, builds kilosynth and renders its embedded song to
# kilosynth-song.wav.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build"
"$root/build/kilosynth" info
"$root/build/kilosynth" render -o "$root/kilosynth-song.wav"
echo "wrote $root/kilosynth-song.wav"
