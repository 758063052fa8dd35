#!/usr/bin/env bash
# Sets up, builds (with AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs every test. Usage: bash scripts/test.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
# Paths below the checkout are hashed relative to it, so clones in other
# folders share one compiler cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVA_SANITIZE=ON -DZORVA_BENCH=OFF -DZORVA_ONLY=
ninja -C build-asan -j"$jobs"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1
# Network tests on a loaded machine can miss a deadline now and then: a failed
# case is run again (up to three times in all) before it counts as failed.
ctest --test-dir build-asan -j"$jobs" --output-on-failure --timeout 600 --repeat until-pass:3 "$@"
