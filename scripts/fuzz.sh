#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (every library instrumented,
# AddressSanitizer and UndefinedBehaviorSanitizer on) and runs each for a
# bounded time, starting from its seeds in fuzz/corpus/<name>/. Prints one line
# per target: executions, corpus size and the crash files written, if any.
# Usage: bash scripts/fuzz.sh [seconds-per-target] [target...]
#        bash scripts/fuzz.sh --check   (CI: every source of the fuzz build
#        compiled by clang in syntax-only mode, a few minutes; nothing runs)
#   ZORVA_FUZZ_JOBS   build jobs (default: the processor count)
#   ZORVA_FUZZ_TMP    scratch folder of the targets that write files (default:
#                     build-fuzz/fuzz/run/tmp; a tmpfs such as /dev/shm/x makes
#                     the journal and sealed-file targets several times faster)
# Exit status 1 when any target found a crash or an invariant failure.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-60}"
shift || true
bash scripts/setup.sh
jobs="${ZORVA_FUZZ_JOBS:-$(nproc)}"
build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZORVA_FUZZ=ON -DZORVA_TESTS=OFF -DZORVA_BENCH=OFF -DZORVA_ONLY=
if [ "$secs" = "--check" ]; then
  # The sources the build generates (embedded files) first, then every
  # translation unit through clang's front end.
  mapfile -t generated < <(ninja -C "$build" -t targets all | awk -F: '/_embed\// { print $1 }')
  [ ${#generated[@]} -eq 0 ] || ninja -C "$build" -j"$jobs" "${generated[@]}"
  exec python3 scripts/syntax_check.py "$build" "$jobs"
fi
ninja -C "$build" -j"$jobs" fuzz_all

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < "$build/fuzz/targets.txt"
fi
work="$build/fuzz/run"
# Targets that read and write files do it below here.
export TMPDIR="${ZORVA_FUZZ_TMP:-$PWD/$work/tmp}"
mkdir -p "$TMPDIR"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
printf '%-16s %12s %8s  %s\n' target executions corpus findings
for t in "${targets[@]}"; do
  [ -n "$t" ] || continue
  corpus="$work/corpus/$t"
  crashes="$work/crashes/$t"
  # The corpus grows from run to run; crash files are this run's findings.
  rm -rf "$crashes"
  mkdir -p "$corpus" "$crashes"
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
  log="$work/$t.log"
  set +e
  "$build/fuzz/fuzz_$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "${seeds[@]}" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  units=$(find "$corpus" -type f | wc -l)
  found=$(find "$crashes" -type f | wc -l)
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
    status=1
    printf '%-16s %12s %8s  %s (see %s)\n' "$t" "$execs" "$units" "$found crash file(s), exit $rc" "$log"
  else
    printf '%-16s %12s %8s  %s\n' "$t" "$execs" "$units" "none"
  fi
done
exit $status
