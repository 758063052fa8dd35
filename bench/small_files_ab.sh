#!/usr/bin/env bash
# Small-file A/B benchmark: the 4,000-file row of transfer_bench.sh for two
# builds of zorva, interleaved, on loopback through one zorva_signal.
#
#     bash bench/small_files_ab.sh [--busy] <zorva A> <zorva B> [runs]
#
# For each of `runs` rounds (default 3) and each transport (https, quic), it
# runs A and B (A first in odd rounds, B first in even ones): `zorva recv` and `zorva send` of a folder of
# $ZORVA_BENCH_FILES files of 4 KiB in 10 folders (tmpfs, or the folder
# ZORVA_BENCH_DIR names), checks the received tree with diff -r, and prints
# one line per run and the medians:
# files per second (whole command), CPU seconds (user+sys of both programs)
# per 1,000 files and the largest resident memory (max RSS) of each.
#
# Settings (environment):
#   ZORVA_BENCH_SIGNAL=<path>   zorva_signal to rendezvous through (default:
#                               bin/zorva_signal next to zorva A)
#   ZORVA_BENCH_FILES=4000      file count
#   ZORVA_BENCH_DIR=<folder>    scratch (offer, received trees, configuration)
#                               below this folder instead of /dev/shm: on a
#                               real disk the receiver's syncs cost what they
#                               cost there (default: /dev/shm)
#   ZORVA_BENCH_AB_PATHS="https quic"
#   ZORVA_BENCH_BUSY=1          (or --busy) every run beside a CPU load: stress-ng
#                               with one CPU worker per core, as transfer_bench.sh
#                               --busy (ZORVA_BENCH_BUSY_CPUS sets the count)
#   ZORVA_BENCH_PERF=<dir>      also profile the first B run of each transport
#                               with perf record -g (both programs) into <dir>
#   ZORVA_BENCH_PERF_ARGS="..." perf record options (default: -g -F 999)
#   ZORVA_BENCH_SWITCHES=1      also count context switches and CPU migrations
#                               of both programs (perf stat), per file
#   ZORVA_BENCH_EVENTS=<event>  with ZORVA_BENCH_SWITCHES, one more perf event
#                               counted per file (e.g. a uprobe on __cxa_throw)
#   ZORVA_BENCH_PHASES=1        also split each run's wall into its start (first
#                               program started -> first file saved), its files
#                               (first -> last file saved) and its end (last
#                               file saved -> both programs exited), read from
#                               the received files' change times (the rename
#                               that saves a file sets it), and print their
#                               medians
set -euo pipefail
# Everything runs on this machine: no NAT64 look-up (a DNS query) before dialling.
export ZORVA_NAT64_DISCOVERY="${ZORVA_NAT64_DISCOVERY:-off}"

source "$(dirname "$0")/ab_common.sh"
ab_args small_files_ab.sh "$@"
file_count=${ZORVA_BENCH_FILES:-4000}
ab_paths=${ZORVA_BENCH_AB_PATHS:-https quic}
perf_dir=${ZORVA_BENCH_PERF:-}
switches=${ZORVA_BENCH_SWITCHES:-}
phases=${ZORVA_BENCH_PHASES:-}

ab_scratch

# The tree: file_count files of 4 KiB of random bytes in folders d0..d9.
per=$(( (file_count + 9) / 10 )); n=0
for d in $(seq 0 9); do
  mkdir -p "$work/tree/d$d"
  for i in $(seq 1 "$per"); do
    [ "$n" -ge "$file_count" ] && break
    n=$(( n + 1 ))
    head -c 4096 /dev/urandom >"$work/tree/d$d/f$i.bin"
  done
done

ab_start_hub
ab_start_busy

# one <zorva> <transport> <tag> [perf file]: prints "wall cpu switches migrations events send-rss recv-rss"
# (RSS in MiB), with ZORVA_BENCH_PHASES also "start files end" (seconds), and last the receiver's own
# CPU seconds, or "fail <why>".
one() {
  local bin=$1 tr=$2 tag=$3 perf_file=${4:-}
  local out=$work/out-$tag code flags
  ab_prepare_run "$tr" "$tag"
  local t0 t1 r s perf_pid="" stat_r=() stat_s=()
  if [ -n "$switches" ]; then
    stat_r=(perf stat -x, -e "context-switches,cpu-migrations${ZORVA_BENCH_EVENTS:+,$ZORVA_BENCH_EVENTS}" -o "$work/$tag-r.stat")
    stat_s=(perf stat -x, -e "context-switches,cpu-migrations${ZORVA_BENCH_EVENTS:+,$ZORVA_BENCH_EVENTS}" -o "$work/$tag-s.stat")
  fi
  t0=$(date +%s.%N)
  /usr/bin/time -f '%U %S %M' -o "$work/$tag-r.time" "${stat_r[@]}" env ZORVA_CONFIG_ROOT="$work/cfg-$tag-r" \
    ZORVA_ADVERTISE_IP=127.0.0.1 ZORVA_STUN_URL="$stun_url" \
    "$bin" --yes recv --signal "$signal_url" --code "$code" --out "$out" "${flags[@]}" \
    >"$work/$tag-r.out" 2>"$work/$tag-r.err" &
  r=$!
  /usr/bin/time -f '%U %S %M' -o "$work/$tag-s.time" "${stat_s[@]}" env ZORVA_CONFIG_ROOT="$work/cfg-$tag-s" \
    ZORVA_STUN_URL="$stun_url" \
    "$bin" --yes send --signal "$signal_url" --code "$code" "${flags[@]}" "$work/tree" \
    >"$work/$tag-s.out" 2>"$work/$tag-s.err" &
  s=$!
  ab_perf_start "$perf_file" "$r" "$s" 0.3
  local rc=0
  wait "$r" || rc=$?
  wait "$s" || rc=$?
  t1=$(date +%s.%N)
  ab_perf_stop
  if [ "$rc" != 0 ]; then echo "fail exit $rc: $(grep -m1 -i error "$work/$tag-s.err" "$work/$tag-r.err" | head -n1)"; return; fi
  if ! diff -r "$work/tree" "$out/tree" >/dev/null 2>&1; then echo "fail tree differs"; return; fi
  local ph=""
  [ -n "$phases" ] && ph=$(find "$out/tree" -type f -printf '%C@\n' | sort -n | awk -v a="$t0" -v b="$t1" '
    NR == 1 { f = $1 } { l = $1 } END { printf " %.3f %.3f %.3f", f - a, l - f, b - l }')
  rm -rf "$out"
  local sw="0 0 0"
  [ -n "$switches" ] && sw=$(cat "$work/$tag-r.stat" "$work/$tag-s.stat" | awk -F, '
    $3 == "context-switches" { c += $1 } $3 == "cpu-migrations" { m += $1 }
    $3 != "context-switches" && $3 != "cpu-migrations" && $1 ~ /^[0-9]+$/ { e += $1 } END { printf "%d %d %d", c, m, e }')
  awk -v a="$t0" -v b="$t1" -v r="$(tail -n1 "$work/$tag-r.time")" -v s="$(tail -n1 "$work/$tag-s.time")" -v sw="$sw" -v ph="$ph" \
    'BEGIN { split(r, x, " "); split(s, y, " ")
             printf "%.3f %.3f %s %.0f %.0f%s %.3f\n", b - a, x[1] + x[2] + y[1] + y[2], sw, y[3] / 1024, x[3] / 1024, ph, x[1] + x[2] }'
}


for tr in $ab_paths; do
  ab_rounds "$tr"
  for side in A B; do
    wall=$(awk '{ print $1 }' "$work/res-$tr-$side" | median)
    cpu=$(awk '{ print $2 }' "$work/res-$tr-$side" | median)
    csw=$(awk '{ print $3 }' "$work/res-$tr-$side" | median)
    evs=$(awk '{ print $5 }' "$work/res-$tr-$side" | median)
    ms=$(awk '{ print $6 + 0 }' "$work/res-$tr-$side" | sort -n | tail -n1)
    mr=$(awk '{ print $7 + 0 }' "$work/res-$tr-$side" | sort -n | tail -n1)
    awk -v n="$file_count" -v w="$wall" -v c="$cpu" -v cs="$csw" -v ev="$evs" -v evn="${ZORVA_BENCH_EVENTS:-}" -v sw="$switches" -v tr="$tr" -v s="$side" -v k="$(wc -l <"$work/res-$tr-$side")" \
      -v ms="$ms" -v mr="$mr" \
      'BEGIN { if (w == "n/a") { printf "%-5s %s: no good run\n", tr, s; exit }
               printf "%-5s %s: %5.0f files/s  %.2f CPU-s per 1,000 files  max RSS send %d recv %d MiB  (median of %d; wall %.2f s, cpu %.2f s)\n",
                      tr, s, n / w, c / (n / 1000), ms, mr, k, w, c
               if (sw != "") printf "      context switches per file: %.1f\n", cs / n
               if (sw != "" && evn != "") printf "      %s per file: %.2f\n", evn, ev / n }'
    echo "      receiver alone: $(awk '{ print $NF }' "$work/res-$tr-$side" | median | awk -v n="$file_count" '{ printf "%.3f", $1 / (n / 1000) }') CPU-s per 1,000 files (median)"
    if [ -n "$phases" ]; then
      echo "      start $(awk '{ print $8 }' "$work/res-$tr-$side" | median) s, files $(awk '{ print $9 }' "$work/res-$tr-$side" | median) s, end $(awk '{ print $10 }' "$work/res-$tr-$side" | median) s (medians)"
    fi
  done
done
