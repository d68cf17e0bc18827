#!/bin/sh
# Fuzzing of everything that reads outside bytes, with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, in the build tree
# build-fuzz.
#
#   scripts/fuzz.sh check                     set up, build, replay every seed
#                                             corpus and fuzz each harness for
#                                             10 s (scripts/test.sh runs this)
#   scripts/fuzz.sh campaign NAME [SECONDS]   set up, build, and fuzz one
#                                             harness for SECONDS (default 3600)
#
# NAME is one of: container song_text midi bank compressed_sample
# sample_import player resolved. A campaign keeps what it finds in build-fuzz/campaign/NAME
# (its growing corpus) and build-fuzz/campaign/NAME-findings (crashing or
# hanging inputs, each reproduced by running the harness on the file) and
# its whole output in build-fuzz/campaign/NAME.log, whose last lines give the
# runs, the coverage and the corpus size.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
"$root/scripts/setup.sh"
CXX=clang++ "$root/scripts/build.sh" "$build" -DKS_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo

export ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
case "${1:-check}" in
  check)
    ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
    ;;
  campaign)
    name="$2"
    seconds="${3:-3600}"
    harness="$build/tests/fuzz/${name}_fuzz"
    [ -x "$harness" ] || { echo "fuzz.sh: no harness named $name" >&2; exit 2; }
    work="$build/campaign/$name"
    mkdir -p "$work" "$work-findings"
    export LSAN_OPTIONS="suppressions=$root/tests/leaks.supp:print_suppressions=0"
    status=0
    "$harness" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
      -artifact_prefix="$work-findings/" "$work" "$root/tests/fuzz/corpus/$name" >"$work.log" 2>&1 || status=$?
    tail -n 30 "$work.log"
    exit "$status"
    ;;
  *)
    echo "usage: scripts/fuzz.sh [check | campaign NAME [SECONDS]]" >&2
    exit 2
    ;;
esac
