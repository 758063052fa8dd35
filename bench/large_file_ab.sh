#!/usr/bin/env bash
# Large-file A/B benchmark: one file of random bytes sent by two builds of
# zorva, interleaved, on loopback through a zorva_signal (one per build on the
# WebSocket relay path).
#
#     bash bench/large_file_ab.sh <zorva A> <zorva B> [runs]
#
# For each of `runs` rounds (default 3) and each transport, it runs A and B
# (A first in odd rounds, B first in even ones): `zorva recv` and `zorva send`
# of one file (tmpfs to tmpfs), checks the received file with b3sum (cmp
# without it), and prints one line per run and
# the medians: wall seconds of the whole command, decimal GB/s, CPU seconds
# (user+sys) per GiB of the sender and of the receiver, the largest resident
# memory (max RSS) of each, the load average, and how many CPUs the rest of
# the machine kept busy during each run (its last figure): a round whose
# others took CPUs is slower for both builds, load average or not.
#
# Settings (environment):
#   ZORVA_BENCH_SIGNAL=<path>   zorva_signal to rendezvous through (default:
#                               bin/zorva_signal next to zorva A)
#   ZORVA_BENCH_GIB=1           file size in GiB (whole MiB)
#   ZORVA_BENCH_AB_PATHS="https"  transports (https, quic, turn: QUIC over
#                               TURN through a coturn the script starts;
#                               wsrelay: QUIC over the hub's WebSocket relay,
#                               A's runs through A's zorva_signal and B's
#                               through B's; the relay's CPU has a column of
#                               its own and counts in the total)
#   ZORVA_BENCH_SIGNAL_B=<path> B's zorva_signal (default: bin/zorva_signal
#                               next to zorva B; the same file as A's means
#                               one hub for both)
#   ZORVA_BENCH_TURN_ARGS="..." more coturn options (e.g. --relay-threads=4,
#                               --user-quota=2)
#                               On the turn transport each run also reports the
#                               datagrams coturn's relay sockets dropped (their
#                               receive queues overflowing: coturn sizes them
#                               at 64 KiB), read from `ss` every second while
#                               the run lasts.
#   ZORVA_BENCH_A_ENV="K=V ..." more environment for A's runs (both ends),
#   ZORVA_BENCH_B_ENV="K=V ..." and for B's (e.g. ZORVA_TURN_LANES=4): one
#                               build against itself with other settings
#   ZORVA_BENCH_PERF=<dir>      also profile the first B run of each transport
#                               with perf record (both programs) into <dir>
#   ZORVA_BENCH_PERF_ARGS="..." perf record options (default: -g -F 999)
set -euo pipefail
# Everything runs on this machine: no NAT64 look-up (a DNS query) before dialling.
export ZORVA_NAT64_DISCOVERY="${ZORVA_NAT64_DISCOVERY:-off}"

zorva_a=${1:?usage: large_file_ab.sh <zorva A> <zorva B> [runs]}
zorva_b=${2:?usage: large_file_ab.sh <zorva A> <zorva B> [runs]}
runs=${3:-3}
signal_bin=${ZORVA_BENCH_SIGNAL:-$(dirname "$zorva_a")/zorva_signal}
signal_bin_b=${ZORVA_BENCH_SIGNAL_B:-$(dirname "$zorva_b")/zorva_signal}
gib=${ZORVA_BENCH_GIB:-1}
ab_paths=${ZORVA_BENCH_AB_PATHS:-https}
perf_dir=${ZORVA_BENCH_PERF:-}

bytes=$(awk -v g="$gib" 'BEGIN { printf "%.0f", g * 1073741824 }')
bytes=$(( bytes / 1048576 * 1048576 ))
[ "$bytes" -gt 0 ] || bytes=1048576
gib_exact=$(awk -v b="$bytes" 'BEGIN { printf "%.6f", b / 1073741824 }')

source "$(dirname "$0")/ab_common.sh"
ab_scratch

# AES-CTR keystream: incompressible and much faster than /dev/urandom.
head -c "$bytes" /dev/zero |
  openssl enc -aes-128-ctr -nosalt -pass "pass:$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')" \
    -pbkdf2 2>/dev/null >"$work/src.bin"
same_as_source() {
  if command -v b3sum >/dev/null 2>&1; then
    [ "$(b3sum --no-names "$1")" = "$(b3sum --no-names "$work/src.bin")" ]
  else
    cmp -s "$1" "$work/src.bin"
  fi
}

ab_start_hub
signal_url_a=$signal_url signal_pid_a=$signal_pid
signal_url_b=$signal_url signal_pid_b=$signal_pid
if [ "$(realpath "$signal_bin_b")" != "$(realpath "$signal_bin")" ]; then
  ab_start_hub "$signal_bin_b" signal-b
  signal_url_b=$signal_url signal_pid_b=$signal_pid
fi

# coturn for the turn transport (the TESTING.md recipe) on free ports.
turn_pid=""
turn_lo=""
turn_env=()
start_coturn() {
  command -v turnserver >/dev/null 2>&1 || { echo "turn: install coturn" >&2; exit 1; }
  local port=$(( 20000 + RANDOM % 20000 )) _
  turn_lo=$(( 40000 + RANDOM % 20000 ))
  local lo=$turn_lo
  # shellcheck disable=SC2086
  turnserver -n --listening-ip=127.0.0.1 --relay-ip=127.0.0.1 --listening-port="$port" \
    --min-port="$lo" --max-port=$(( lo + 99 )) --realm=zorva.test --fingerprint --lt-cred-mech \
    --user=zorva:zorva-bench-pass --allow-loopback-peers --cli-password=zorva-bench-cli --no-cli \
    --no-tls --no-dtls --no-tcp-relay --pidfile="$work/turn.pidfile" --userdb="$work/turn.db" \
    --log-file=stdout --simple-log ${ZORVA_BENCH_TURN_ARGS:-} >"$work/coturn.out" 2>&1 &
  turn_pid=$!
  pids+=("$turn_pid")
  for _ in $(seq 1 100); do
    grep -qiE 'listener opened|Total UDP servers' "$work/coturn.out" 2>/dev/null && break
    kill -0 "$turn_pid" 2>/dev/null || { echo "coturn did not start" >&2; exit 1; }
    sleep 0.05
  done
  sleep 0.3
  turn_env=(ZORVA_STUN_URL="stun:127.0.0.1:$port" ZORVA_TURN_URL="turn:127.0.0.1:$port"
    ZORVA_TURN_USER=zorva ZORVA_TURN_PASS=zorva-bench-pass)
}
case " $ab_paths " in *" turn "*) start_coturn ;; esac
# The datagrams coturn's relay sockets (its ports turn_lo..turn_lo+99) have
# dropped so far, as `ss` counts them per socket; a socket is gone once its
# allocation ends, so relay_drops_watch samples while a run lasts and keeps
# each socket's largest count.
relay_drops_now() {
  ss -u -a -m -n "sport >= :$turn_lo and sport <= :$(( turn_lo + 99 ))" 2>/dev/null |
    awk '/^UNCONN|^ESTAB/ { sock = $4 } /skmem:/ { if (match($0, /,d[0-9]+\)/)) print sock, substr($0, RSTART + 2, RLENGTH - 3) }'
}
relay_drops_watch() {  # relay_drops_watch <file> <pid>...: samples until every pid has ended
  local file=$1 p live; shift
  : >"$file"
  while :; do
    relay_drops_now >>"$file"
    live=""
    for p in "$@"; do kill -0 "$p" 2>/dev/null && live=1; done
    [ -n "$live" ] || break
    sleep 1
  done
}
relay_drops_total() {  # relay_drops_total <samples> <before>: the drops between the two, all sockets
  awk 'FILENAME == ARGV[1] { base[$1] = $2 + 0; next }
       { if ($2 + 0 > m[$1]) m[$1] = $2 + 0 }
       END { t = 0; for (s in m) if (m[s] > base[s]) t += m[s] - base[s]; print t }' "$2" "$1"
}
relay_cpu() {  # relay_cpu <pid>: user+sys seconds of the relay (coturn or a hub) so far
  [ -n "$1" ] || { echo 0; return; }
  awk -v t="$(getconf CLK_TCK)" '{ print ($14 + $15) / t }' "/proc/$1/stat"
}

# one <zorva> <transport> <tag> [perf file]: prints "wall send-cpu recv-cpu relay-cpu send-rss recv-rss
# relay-drops others" (RSS in MiB; the relay is coturn or the side's hub; relay-drops are coturn's, "-" on
# the other transports; others: the CPUs the rest of the machine kept busy meanwhile, ab_others_cpus)
# or "fail <why>".
one() {
  local bin=$1 tr=$2 tag=$3 perf_file=${4:-}
  local out=$work/out-$tag code flags side_env=()
  local send_env=(ZORVA_STUN_URL="$stun_url") recv_env=(ZORVA_ADVERTISE_IP=127.0.0.1 ZORVA_STUN_URL="$stun_url")
  case $tag in
    *-A-*) read -r -a side_env <<<"${ZORVA_BENCH_A_ENV:-}" ;;
    *-B-*) read -r -a side_env <<<"${ZORVA_BENCH_B_ENV:-}" ;;
  esac
  local signal=$signal_url_a relay_pid=""
  case $tag in *-B-*) signal=$signal_url_b ;; esac
  code="ab-$tag-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  case $tr in
    https) flags=(--transport https) ;;
    quic) flags=(--transport quic --no-relay-fallback) ;;
    turn) flags=(--transport quic --force-turn --no-relay-fallback); send_env=("${turn_env[@]}"); recv_env=("${turn_env[@]}")
      relay_pid=$turn_pid ;;
    wsrelay) flags=(--relay); recv_env=(ZORVA_STUN_URL="$stun_url")
      relay_pid=$signal_pid_a; case $tag in *-B-*) relay_pid=$signal_pid_b ;; esac ;;
  esac
  rm -rf "$out" "$work/cfg-$tag-r" "$work/cfg-$tag-s"; mkdir -p "$out" "$work/cfg-$tag-r" "$work/cfg-$tag-s"
  local t0 t1 r s perf_pid="" relay0 relay1 j0 j1
  [ "$tr" = turn ] && relay_drops_now >"$work/$tag.drops0"
  relay0=$(relay_cpu "$relay_pid")
  j0=$(ab_busy_jiffies)
  t0=$(date +%s.%N)
  /usr/bin/time -f '%U %S %M' -o "$work/$tag-r.time" env ZORVA_CONFIG_ROOT="$work/cfg-$tag-r" \
    "${recv_env[@]}" "${side_env[@]}" \
    "$bin" --yes recv --signal "$signal" --code "$code" --out "$out" "${flags[@]}" \
    >"$work/$tag-r.out" 2>"$work/$tag-r.err" &
  r=$!
  /usr/bin/time -f '%U %S %M' -o "$work/$tag-s.time" env ZORVA_CONFIG_ROOT="$work/cfg-$tag-s" \
    "${send_env[@]}" "${side_env[@]}" \
    "$bin" --yes send --signal "$signal" --code "$code" "${flags[@]}" "$work/src.bin" \
    >"$work/$tag-s.out" 2>"$work/$tag-s.err" &
  s=$!
  local drops_pid=""
  if [ "$tr" = turn ] && command -v ss >/dev/null 2>&1; then
    relay_drops_watch "$work/$tag.drops" "$r" "$s" &
    drops_pid=$!
  fi
  ab_perf_start "$perf_file" "$r" "$s" 0.2
  local rc=0
  wait "$r" || rc=$?
  wait "$s" || rc=$?
  t1=$(date +%s.%N)
  j1=$(ab_busy_jiffies)
  relay1=$(relay_cpu "$relay_pid")
  local drops=-
  if [ -n "$drops_pid" ]; then
    wait "$drops_pid" 2>/dev/null || true
    drops=$(relay_drops_total "$work/$tag.drops" "$work/$tag.drops0")
  fi
  ab_perf_stop
  if [ "$rc" != 0 ]; then echo "fail exit $rc: $(grep -m1 -i error "$work/$tag-s.err" "$work/$tag-r.err" | head -n1)"; return; fi
  if ! same_as_source "$out/src.bin"; then echo "fail received file differs"; return; fi
  rm -rf "$out"
  local res
  res=$(awk -v a="$t0" -v b="$t1" -v r="$(tail -n1 "$work/$tag-r.time")" -v s="$(tail -n1 "$work/$tag-s.time")" \
    -v t="$(awk -v x="$relay0" -v y="$relay1" 'BEGIN { print y - x }')" -v d="$drops" \
    'BEGIN { split(r, x, " "); split(s, y, " ")
             printf "%.3f %.3f %.3f %.3f %.0f %.0f %s\n", b - a, y[1] + y[2], x[1] + x[2], t, y[3] / 1024, x[3] / 1024, d }')
  set -- $res
  echo "$res $(ab_others_cpus "$j0" "$j1" "$1" "$(awk -v s="$2" -v r="$3" -v t="$4" 'BEGIN { print s + r + t }')")"
}


for tr in $ab_paths; do
  ab_rounds "$tr"
  for side in A B; do
    wall=$(awk '{ print $1 }' "$work/res-$tr-$side" | median)
    cs=$(awk '{ print $2 }' "$work/res-$tr-$side" | median)
    cr=$(awk '{ print $3 }' "$work/res-$tr-$side" | median)
    ct=$(awk '{ print $2 + $3 + $4 }' "$work/res-$tr-$side" | median)
    cx=$(awk '{ print $4 + 0 }' "$work/res-$tr-$side" | median)
    ms=$(awk '{ print $5 + 0 }' "$work/res-$tr-$side" | sort -n | tail -n1)
    mr=$(awk '{ print $6 + 0 }' "$work/res-$tr-$side" | sort -n | tail -n1)
    dx=$(awk '{ print $7 + 0 }' "$work/res-$tr-$side" | median)
    ox=$(awk '{ print $8 + 0 }' "$work/res-$tr-$side" | median)
    awk -v b="$bytes" -v g="$gib_exact" -v w="$wall" -v cs="$cs" -v cr="$cr" -v ct="$ct" -v cx="$cx" -v tr="$tr" -v s="$side" \
      -v k="$(wc -l <"$work/res-$tr-$side")" -v ms="$ms" -v mr="$mr" -v dx="$dx" -v ox="$ox" \
      'BEGIN { if (w == "n/a") { printf "%-5s %s: no good run\n", tr, s; exit }
               printf "%-5s %s: %.3f GB/s  CPU-s per GiB send %.2f recv %.2f", tr, s, b / w / 1e9, cs / g, cr / g
               if (tr == "turn") printf " coturn %.2f (its relay sockets dropped %d datagrams)", cx / g, dx
               if (tr == "wsrelay") printf " hub %.2f", cx / g
               printf " total %.2f  max RSS send %d recv %d MiB  (median of %d; wall %.2f s; others busy %.1f CPUs)\n", ct / g, ms, mr, k, w, ox }'
  done
done
