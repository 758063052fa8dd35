#!/usr/bin/env bash
# Rate-cap A/B benchmark: a folder of one large file among many small ones
# sent with `zorva send --bandwidth` to `zorva recv`, for two builds of zorva,
# interleaved, on loopback through one zorva_signal.
#
#     bash bench/capped_tree_ab.sh [--busy] <zorva A> <zorva B> [runs]
#
# The folder: a 20 MB file, a 3 MB file, $ZORVA_BENCH_CAP_SMALL files of
# 1-9 KB two folders deep (after the large files in the offer's order), a
# 0-byte file and an empty folder (random bytes, tmpfs). For each of `runs` rounds (default 3) and each transport (https,
# quic) it runs A and B (A first in odd rounds, B first in even ones),
# checks the received tree with
# diff -r, and prints one line per run and the medians: wall seconds, the
# rate (bytes of the folder over the wall) and its share of the cap, and the
# cap's own time for the folder. A run that has not ended after
# $ZORVA_BENCH_CAP_TIMEOUT seconds is ended (by its process ids) and shown
# as hung, with its receiver's last line.
#
# Settings (environment):
#   ZORVA_BENCH_SIGNAL=<path>     zorva_signal to rendezvous through (default:
#                                 zorva_signal next to zorva A)
#   ZORVA_BENCH_CAP=8             --bandwidth, in Mbit/s
#   ZORVA_BENCH_CAP_TIMEOUT=150   longest run, in seconds
#   ZORVA_BENCH_CAP_SMALL=30      small files in the folder (e.g. 1500: their
#                                 requests keep coming while a chunk of the
#                                 large file waits)
#   ZORVA_BENCH_DIR=<folder>      scratch below this folder instead of /dev/shm
#   ZORVA_BENCH_AB_PATHS="https quic"
#   ZORVA_BENCH_BUSY=1            (or --busy) every run beside a CPU load:
#                                 stress-ng with one CPU worker per core
set -euo pipefail
# Everything runs on this machine: no NAT64 look-up (a DNS query) before dialling.
export ZORVA_NAT64_DISCOVERY="${ZORVA_NAT64_DISCOVERY:-off}"

source "$(dirname "$0")/ab_common.sh"
ab_args capped_tree_ab.sh "$@"
cap=${ZORVA_BENCH_CAP:-8}
limit_s=${ZORVA_BENCH_CAP_TIMEOUT:-150}
small=${ZORVA_BENCH_CAP_SMALL:-30}
ab_paths=${ZORVA_BENCH_AB_PATHS:-https quic}
perf_dir=""

ab_scratch

# The small files come after the large ones in the offer's order, so that
# they are announced ahead, and ask the limit, while the large ones wait.
mkdir -p "$work/tree/small/a" "$work/tree/small/b" "$work/tree/empty"
head -c 20000000 /dev/urandom >"$work/tree/large.bin"
head -c 3000000 /dev/urandom >"$work/tree/medium.bin"
: >"$work/tree/zero.bin"
for i in $(seq 1 "$small"); do
  sub=a; [ $((i % 2)) = 0 ] && sub=b
  head -c $(( 1000 + (i * 277) % 8000 )) /dev/urandom >"$work/tree/small/$sub/note$i.txt"
done
tree_bytes=$(find "$work/tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
cap_bps=$(awk -v c="$cap" 'BEGIN { printf "%.0f", c * 1000000 / 8 }')

ab_start_hub
ab_start_busy

# one <zorva> <transport> <tag>: prints the wall seconds, or "fail <why>"
# ("fail: hung ..." with the receiver's last line).
one() {
  local bin=$1 tr=$2 tag=$3
  local out=$work/out-$tag code flags
  ab_prepare_run "$tr" "$tag"
  local t0 t1 r s
  t0=$(date +%s.%N)
  env ZORVA_CONFIG_ROOT="$work/cfg-$tag-r" ZORVA_ADVERTISE_IP=127.0.0.1 ZORVA_STUN_URL="$stun_url" \
    "$bin" --yes recv --signal "$signal_url" --code "$code" --out "$out" "${flags[@]}" \
    >"$work/$tag-r.out" 2>"$work/$tag-r.err" &
  r=$!
  env ZORVA_CONFIG_ROOT="$work/cfg-$tag-s" ZORVA_STUN_URL="$stun_url" \
    "$bin" --yes send --signal "$signal_url" --code "$code" --bandwidth "$cap" "${flags[@]}" "$work/tree" \
    >"$work/$tag-s.out" 2>"$work/$tag-s.err" &
  s=$!
  pids+=("$r" "$s")
  local end hung=""
  end=$(awk -v t="$t0" -v l="$limit_s" 'BEGIN { printf "%.0f", t + l }')
  while kill -0 "$r" 2>/dev/null || kill -0 "$s" 2>/dev/null; do
    if [ "$(date +%s)" -ge "$end" ]; then
      hung=1
      kill "$r" "$s" 2>/dev/null || true
      break
    fi
    sleep 0.2
  done
  local rc=0
  wait "$r" || rc=$?
  wait "$s" || rc=$?
  t1=$(date +%s.%N)
  if [ -n "$hung" ]; then
    echo "fail: hung after ${limit_s} s: $(tr '\r' '\n' <"$work/$tag-r.err" | grep -v '^ *$' | tail -n1 | cut -c1-120)"
    return
  fi
  if [ "$rc" != 0 ]; then echo "fail exit $rc: $(grep -m1 -i error "$work/$tag-s.err" "$work/$tag-r.err" | head -n1)"; return; fi
  if ! diff -r "$work/tree" "$out/tree" >/dev/null 2>&1; then echo "fail tree differs"; return; fi
  rm -rf "$out"
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f\n", b - a }'
}

echo "folder: $tree_bytes bytes in $(find "$work/tree" -type f | wc -l) files; cap $cap Mbit/s ($cap_bps B/s):" \
  "$(awk -v b="$tree_bytes" -v c="$cap_bps" 'BEGIN { printf "%.1f", b / c }') s at the cap" >&2
for tr in $ab_paths; do
  ab_rounds "$tr"
  for side in A B; do
    good=$(wc -l <"$work/res-$tr-$side")
    wall=$(awk '{ print $1 }' "$work/res-$tr-$side" | median)
    awk -v w="$wall" -v b="$tree_bytes" -v c="$cap_bps" -v tr="$tr" -v s="$side" -v k="$good" -v n="$runs" \
      'BEGIN { if (w == "n/a") { printf "%-5s %s: no run ended (of %d)\n", tr, s, n; exit }
               printf "%-5s %s: %.2f s  %.2f MB/s  %.0f%% of the cap  (median of %d ended of %d)\n",
                      tr, s, w, b / w / 1e6, 100 * b / w / c, k, n }'
  done
done
