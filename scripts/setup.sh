#!/bin/sh
# Installs the Debian packages kilosynth needs to build and test, skipping
# those already present. Runs as root on Debian 12.
set -eu

PACKAGES="cmake g++ ninja-build pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev
libsndfile1-dev libcli11-dev libyaml-cpp-dev liblzma-dev libzstd-dev
libespeak-ng-dev espeak-ng-data libsoxr-dev timgm6mb-soundfont
libsdl2-dev libx11-dev libcairo2-dev fonts-dejavu-core clang libclang-rt-14-dev pulseaudio pulseaudio-utils xvfb xfonts-base xdotool x11-utils
jackd2 libjack-jackd2-dev librtmidi-dev lv2-dev liblilv-dev lilv-utils sordi
emscripten chromium"

missing=""
# Node.js and npm: Debian's, unless the machine has them already.
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  echo "setup: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing </dev/null
fi

# The browser tests drive Chromium with puppeteer-core from the npm registry,
# at the versions package-lock.json names.
web_tests="$(cd "$(dirname "$0")/../tests/web" && pwd)"
if [ ! -d "$web_tests/node_modules/puppeteer-core" ]; then
  echo "setup: installing the browser test tools (npm ci)"
  (cd "$web_tests" && npm ci --no-audit --no-fund </dev/null)
fi
