#!/bin/sh
# Sets everything up, builds kilosynth twice (optimised, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test in both,
# then builds the fuzz harnesses, replays their corpora and fuzzes each
# harness for a few seconds.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"

"$root/scripts/build.sh" "$root/build"
"$root/scripts/build_web.sh" "$root/build/web"
# The player tests play through a real sound server and open a real window.
. "$root/scripts/test_services.sh"
ctest --test-dir "$root/build" --output-on-failure -j"$(nproc)"

"$root/scripts/build.sh" "$root/build-sanitize" -DKS_SANITIZE=ON -DKS_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_WEB_BUILD="$root/build/web"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS="suppressions=$root/tests/leaks.supp:print_suppressions=0" ctest --test-dir "$root/build-sanitize" --output-on-failure -j"$(nproc)"

"$root/scripts/fuzz.sh" check
echo "all tests passed"
