#!/bin/sh
# Sets everything up, builds kilosynth (and its engine as WebAssembly), renders
# its embedded song to kilosynth-song.wav and writes it as a page to
# kilosynth-page/.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build"
"$root/scripts/build_web.sh" "$root/build/web"
"$root/build/kilosynth" info
"$root/build/kilosynth" render -o "$root/kilosynth-song.wav"
echo "wrote $root/kilosynth-song.wav"
"$root/build/kilosynth" web -o "$root/kilosynth-page"
echo "wrote $root/kilosynth-page: open its index.html in a browser"
