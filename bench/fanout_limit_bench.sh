#!/usr/bin/env bash
# The upload limit of a host that serves several receivers at once on one
# code, on loopback:
#
#     bash bench/fanout_limit_bench.sh
#
# A zorva_signal hub, the one-to-many host of the engine (bench/fanout_host:
# the lobby the desktop application and zorvad host with) offering one file
# of random bytes under a limit, and N `zorva recv` started together on the
# code. Each run prints every receiver's rate and the host's total (the
# bytes of all receivers over the time from the first start to the last
# end), in Mbit/s, beside the limit; the medians close the output:
#
#     fanout 2 receivers, limit 40 Mbit/s: total median 39.1 Mbit/s, each 19.4-19.8 (3 runs)
#
# The limit is the host's whole upload: the total stays at it whatever the
# number of receivers (each gets about its share).
#
# Settings (environment):
#   ZORVA_FANOUT_RECEIVERS=2   receivers per run
#   ZORVA_FANOUT_MBPS=40       the host's limit, Mbit/s
#   ZORVA_FANOUT_MIB=32        file size in MiB
#   ZORVA_FANOUT_RUNS=3        runs
#   ZORVA_FANOUT_TRANSPORT=https  the path (https or quic)
#   ZORVA_FANOUT_BUILD=<dir>   build folder with bin/zorva, bin/zorva_signal and
#                              bench/fanout_host (default build-release, built
#                              when it has a build tree; needs ZORVA_BENCH=ON)
#   ZORVA_FANOUT_HOST=<path>   another fanout_host (another build) in its place
set -euo pipefail
export ZORVA_NAT64_DISCOVERY=off

src_root=$(cd "$(dirname "$0")/.." && pwd)
receivers=${ZORVA_FANOUT_RECEIVERS:-2}
mbps=${ZORVA_FANOUT_MBPS:-40}
mib=${ZORVA_FANOUT_MIB:-32}
runs=${ZORVA_FANOUT_RUNS:-3}
transport=${ZORVA_FANOUT_TRANSPORT:-https}
build=${ZORVA_FANOUT_BUILD:-$src_root/build-release}
if ! [[ $receivers =~ ^[1-9][0-9]?$ && $mbps =~ ^[0-9]+$ && $mib =~ ^[1-9][0-9]*$ && $runs =~ ^[1-9]$ ]]; then
  echo "fanout_limit_bench: ZORVA_FANOUT_RECEIVERS, _MBPS, _MIB and _RUNS are whole numbers" >&2
  exit 2
fi
if [ -f "$build/build.ninja" ]; then ninja -C "$build" zorva zorva_signal fanout_host >&2; fi
host_bin=${ZORVA_FANOUT_HOST:-$build/bench/fanout_host}
for p in "$build/bin/zorva" "$build/bin/zorva_signal" "$host_bin"; do
  [ -x "$p" ] || { echo "fanout_limit_bench: no $p (ZORVA_BENCH=ON builds bench/fanout_host)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/dev/shm}/zorva-fanout.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
log() { printf '[fanout] %s\n' "$*" >&2; }

head -c "$((mib * 1048576))" /dev/urandom >"$work/payload.bin"
"$build/bin/zorva_signal" -addr 127.0.0.1:0 >"$work/hub.log" 2>&1 &
pids+=($!)
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*zorva-signal listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/hub.log" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "fanout_limit_bench: the hub did not start: $(head -c 400 "$work/hub.log")" >&2; exit 1; }
signal="ws://127.0.0.1:$port/ws"
# Nothing answers there: no STUN request leaves the machine.
common_env=(ZORVA_STUN_URL=stun:127.0.0.1:9 ZORVA_ADVERTISE_IP=127.0.0.1)

totals=() eaches=()
for run in $(seq 1 "$runs"); do
  code=$(head -c 20 /dev/urandom | base32 | tr -d '=' | head -c 30)
  env "${common_env[@]}" ZORVA_CONFIG_ROOT="$work/host-$run" "$host_bin" --signal "$signal" --code "$code" \
    --mbps "$mbps" --transport "$transport" "$work/payload.bin" >"$work/host-$run.out" 2>"$work/host-$run.err" &
  host=$!
  pids+=("$host")
  for _ in $(seq 1 300); do grep -q 'hosting' "$work/host-$run.out" 2>/dev/null && break; sleep 0.1; done
  start=$(date +%s.%N)
  rpids=()
  for r in $(seq 1 "$receivers"); do
    (
      trap - EXIT INT TERM
      env "${common_env[@]}" ZORVA_CONFIG_ROOT="$work/r$run-$r" HOME="$work/r$run-$r" "$build/bin/zorva" recv --yes \
        --no-usage-stats --signal "$signal" --code "$code" --transport "$transport" --wait 60 \
        --out "$work/out$run-$r" >"$work/r$run-$r.log" 2>&1
      echo $? >"$work/r$run-$r.rc"
      date +%s.%N >"$work/r$run-$r.end"
    ) &
    rpids+=($!)
  done
  for p in "${rpids[@]}"; do wait "$p" || true; done
  kill "$host" 2>/dev/null || true
  wait "$host" 2>/dev/null || true
  line="run $run:"
  last=$start ok=1 each=()
  for r in $(seq 1 "$receivers"); do
    if [ "$(cat "$work/r$run-$r.rc")" != 0 ] || ! cmp -s "$work/payload.bin" "$work/out$run-$r/payload.bin"; then
      ok=0
      log "receiver $r of run $run failed: $(tail -3 "$work/r$run-$r.log" | tr '\n' ' ')"
      continue
    fi
    end=$(cat "$work/r$run-$r.end")
    rate=$(awk -v b="$((mib * 1048576))" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", b * 8 / (e - s) / 1e6 }')
    each+=("$rate")
    line+=" receiver $r $rate Mbit/s,"
    last=$(awk -v a="$last" -v b="$end" 'BEGIN { print (b > a ? b : a) }')
  done
  if [ "$ok" = 1 ]; then
    total=$(awk -v b="$((mib * 1048576 * receivers))" -v s="$start" -v e="$last" 'BEGIN { printf "%.1f", b * 8 / (e - s) / 1e6 }')
    totals+=("$total")
    eaches+=("${each[@]}")
    echo "$line total $total Mbit/s (limit $mbps Mbit/s, load $(cut -d' ' -f1 /proc/loadavg))"
  fi
done
[ "${#totals[@]}" -gt 0 ] || { echo "fanout_limit_bench: no run completed" >&2; exit 1; }
median=$(printf '%s\n' "${totals[@]}" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
lo=$(printf '%s\n' "${eaches[@]}" | sort -g | head -1)
hi=$(printf '%s\n' "${eaches[@]}" | sort -g | tail -1)
echo "fanout $receivers receivers, limit $mbps Mbit/s ($transport): total median $median Mbit/s, each $lo-$hi (${#totals[@]} runs)"
