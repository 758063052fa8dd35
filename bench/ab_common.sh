# Shared by the A/B benchmarks (sourced, not run): their scratch folder in
# tmpfs (or below $ZORVA_BENCH_DIR, e.g. a folder on a real disk, where
# syncs cost what they cost there), removed with every process they started; the zorva_signal both
# builds meet through; the profile of one run; the interleaved rounds; and
# the median of a column of numbers.

# ab_args <script name> "$@": the command line "[--busy] <zorva A> <zorva B>
# [runs]" of an A/B benchmark; sets `zorva_a`, `zorva_b`, `runs` (3 by
# default) and `signal_bin` (ZORVA_BENCH_SIGNAL, else the zorva_signal
# beside A), and ZORVA_BENCH_BUSY=1 with --busy.
ab_args() {
  local usage="usage: $1 [--busy] <zorva A> <zorva B> [runs]"
  shift
  if [ "${1:-}" = --busy ]; then
    export ZORVA_BENCH_BUSY=1
    shift
  fi
  zorva_a=${1:?$usage}
  zorva_b=${2:?$usage}
  runs=${3:-3}
  signal_bin=${ZORVA_BENCH_SIGNAL:-$(dirname "$zorva_a")/zorva_signal}
}

# Sets `work` and `pids`; on exit ends what `pids` holds and removes `work`.
ab_scratch() {
  local base=${ZORVA_BENCH_DIR:-/dev/shm}
  [ -d "$base" ] || { echo "ZORVA_BENCH_DIR: $base is not a folder" >&2; exit 2; }
  work=$(mktemp -d "$base/zorva-ab.XXXXXX")
  pids=()
  trap ab_cleanup EXIT
  trap 'exit 130' INT TERM
}
ab_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# ab_perf_start <perf file or ""> <receiver wrapper pid> <sender wrapper pid>
# <delay>: after the delay, perf record of both programs (each wrapper's
# child) into the file, with ZORVA_BENCH_PERF_ARGS; sets `perf_pid` ("" when
# no file is given). ab_perf_stop ends that recording.
ab_perf_start() {
  perf_pid=""
  [ -n "$1" ] || return 0
  sleep "$4"
  local kids
  kids=$(pgrep -P "$2" | head -n1),$(pgrep -P "$3" | head -n1)
  # shellcheck disable=SC2086
  perf record -q ${ZORVA_BENCH_PERF_ARGS:--g -F 999} -o "$1" -p "$kids" >/dev/null 2>&1 &
  perf_pid=$!
}
ab_perf_stop() {
  [ -n "$perf_pid" ] || return 0
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
}

# ab_start_hub [program] [name]: starts the program ("$signal_bin" by
# default) on a free loopback port with the relays on and their rate
# unlimited; sets `signal_url`, `signal_pid` and `stun_url` (a random
# loopback port). `name` keeps the logs of a second hub apart.
ab_start_hub() {
  local bin=${1:-$signal_bin} name=${2:-signal}
  env ZORVA_RELAY_TCP_BYTES_PER_SEC=0 "$bin" -addr 127.0.0.1:0 -enable-relay -relay-bytes-per-sec 0 \
    -relay-tcp-addr 127.0.0.1:0 >"$work/$name.out" 2>"$work/$name.err" &
  signal_pid=$!
  pids+=("$signal_pid")
  local port="" _
  for _ in $(seq 1 300); do
    port=$(sed -n 's/.*zorva-signal listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$work/$name.err" \
      "$work/$name.out" 2>/dev/null | head -n1)
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "zorva_signal did not start" >&2; exit 1; }
  signal_url="ws://127.0.0.1:$port/ws"
  stun_url="stun:127.0.0.1:$(( 20000 + RANDOM % 40000 ))"
}

# ab_start_busy: with ZORVA_BENCH_BUSY=1, a CPU load beside every run, as
# transfer_bench.sh --busy makes it: stress-ng with one CPU worker per core
# (ZORVA_BENCH_BUSY_CPUS sets the count), ended with the script.
ab_start_busy() {
  [ "${ZORVA_BENCH_BUSY:-0}" != 0 ] || return 0
  command -v stress-ng >/dev/null 2>&1 || { echo "--busy needs stress-ng (install stress-ng)" >&2; exit 2; }
  stress-ng --cpu "${ZORVA_BENCH_BUSY_CPUS:-$(nproc)}" --cpu-load 100 --timeout 0 >"$work/busy.out" 2>&1 &
  pids+=("$!")
  echo "busy: stress-ng --cpu ${ZORVA_BENCH_BUSY_CPUS:-$(nproc)} beside every run" >&2
  # Let the load average see it before the first run.
  sleep 5
}

# ab_rounds <transport>: `runs` rounds of A and B through the script's
# `one <zorva> <transport> <tag> [perf file]`: every run's line on standard
# error, the good ones' results into $work/res-<transport>-<A|B>; the first B
# run is profiled into $perf_dir when it is set. Odd rounds run A first, even
# rounds B first: on a loaded machine the second run of a pair came out up to
# a tenth faster with the same binary in both places.
ab_rounds() {
  local tr=$1 k side bin pf res order
  : >"$work/res-$tr-A"; : >"$work/res-$tr-B"
  for k in $(seq 1 "$runs"); do
    order="A B"; [ $((k % 2)) = 0 ] && order="B A"
    for side in $order; do
      bin=$zorva_a; [ "$side" = B ] && bin=$zorva_b
      pf=""; [ -n "$perf_dir" ] && [ "$side" = B ] && [ "$k" = 1 ] && { mkdir -p "$perf_dir"; pf=$perf_dir/perf-$tr.data; }
      res=$(one "$bin" "$tr" "$tr-$side-$k" "$pf")
      echo "$tr $side run $k: $res (load $(cut -d' ' -f1 /proc/loadavg))" >&2
      case $res in fail*) ;; *) echo "$res" >>"$work/res-$tr-$side" ;; esac
    done
  done
}

# What the rest of the machine kept busy while a run lasted, in CPUs: the
# busy time /proc/stat counted between two marks of ab_busy_jiffies, less the
# run's own CPU seconds, per second of its wall. The load average counts the
# other sessions' runnable threads, but with autogroup scheduling a session
# takes CPUs from the run only while it is busy, and it is that share which
# makes one round of a row slower than the next.
ab_busy_jiffies() { awk '$1 == "cpu" { print $2 + $3 + $4 + $7 + $8 + $9; exit }' /proc/stat; }
ab_others_cpus() {  # ab_others_cpus <jiffies before> <after> <wall s> <own CPU s>
  awk -v a="$1" -v b="$2" -v t="$(getconf CLK_TCK)" -v w="$3" -v own="$4" \
    'BEGIN { o = w > 0 ? ((b - a) / t - own) / w : 0; printf "%.1f", o < 0 ? 0 : o }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One run `tag` over transport `tr` (https or quic): its code and transport
# flags into the caller's `code` and `flags`, and its folders under $work
# (out-<tag>, cfg-<tag>-r, cfg-<tag>-s) made empty.
ab_prepare_run() {
  local tr=$1 tag=$2
  code="ab-$tag-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  case $tr in
    https) flags=(--transport https) ;;
    quic) flags=(--transport quic --no-relay-fallback) ;;
  esac
  rm -rf "$work/out-$tag" "$work/cfg-$tag-r" "$work/cfg-$tag-s"
  mkdir -p "$work/out-$tag" "$work/cfg-$tag-r" "$work/cfg-$tag-s"
}
