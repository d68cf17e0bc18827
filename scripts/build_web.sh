#!/bin/sh
# Builds the engine as WebAssembly with Debian's emscripten, for `kilosynth
# web`: scripts/build_web.sh DIR. The program finds it in web/ beside itself,
# so DIR is BUILD/web for the native build in BUILD.
set -eu
dir="$1"
# Debian's emscripten runs on the system's Node.js, whose modules live here.
export NODE_PATH=/usr/share/nodejs
emcmake cmake -S "$(dirname "$0")/../src/web" -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" -j"$(nproc)"
