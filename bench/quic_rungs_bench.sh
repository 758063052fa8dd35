#!/usr/bin/env bash
# The QUIC rungs on loopback, side by side in one run: `zorva send` ->
# `zorva recv` of one file of random bytes into tmpfs by QUIC direct (ICE with
# the direct upgrade), QUIC through a coturn started here, and QUIC over the
# hub's WebSocket relay (its rate limit off). Prints, per rung and run, the
# rate of the whole command, the CPU seconds (user+sys of both programs) per
# GiB and the receiver's "connected via" line, then the medians.
#
#     bash bench/quic_rungs_bench.sh
#
# Settings (environment):
#   ZORVA_BENCH_GIB=2          file size in GiB (decimals allowed)
#   ZORVA_BENCH_RUNS=3         runs per rung
#   ZORVA_BENCH_RUNGS="direct turn relay"
#   ZORVA_BENCH_BUILD=<dir>    folder holding bin/zorva and bin/zorva_signal
#                              (default: build-release in the source tree,
#                              built when it has a build tree)
#   ZORVA_BENCH_TMP=/dev/shm   where the files go
#   ZORVA_BENCH_TIMEOUT=<s>    longest time one transfer may take (default 600)
set -euo pipefail
# Everything runs on this machine: no NAT64 look-up (a DNS query) before dialling.
export ZORVA_NAT64_DISCOVERY="${ZORVA_NAT64_DISCOVERY:-off}"

src_root=$(cd "$(dirname "$0")/.." && pwd)
gib=${ZORVA_BENCH_GIB:-2}
runs=${ZORVA_BENCH_RUNS:-3}
rungs=${ZORVA_BENCH_RUNGS:-direct turn relay}
build=${ZORVA_BENCH_BUILD:-$src_root/build-release}
tmp_parent=${ZORVA_BENCH_TMP:-/dev/shm}
timeout_s=${ZORVA_BENCH_TIMEOUT:-600}

log() { printf '[rungs] %s\n' "$*" >&2; }
have() { command -v "$1" >/dev/null 2>&1; }

if [ -f "$build/build.ninja" ]; then
  ninja -C "$build" zorva zorva_signal >&2
fi
zorva=$build/bin/zorva
zorva_signal=$build/bin/zorva_signal
[ -x "$zorva" ] && [ -x "$zorva_signal" ] || { echo "quic_rungs_bench: no programs in $build/bin" >&2; exit 2; }

bytes=$(awk -v g="$gib" 'BEGIN { printf "%.0f", g * 1073741824 }')
bytes=$(( bytes / 1048576 * 1048576 ))
gib_exact=$(awk -v b="$bytes" 'BEGIN { printf "%.6f", b / 1073741824 }')

work=$(mktemp -d "$tmp_parent/zq_rungs.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "$work"/*.pid; do
    [ -f "$f" ] || continue
    p=$(cat "$f" 2>/dev/null || true)
    [ -n "$p" ] && kill "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# run_bg <name> cmd...: as transfer_bench.sh; pid, exit status and CPU time.
run_bg() {
  local name=$1; shift
  (
    trap - EXIT INT TERM
    "$@" >"$work/$name.out" 2>"$work/$name.err" &
    echo $! >"$work/$name.pid"
    rc=0
    wait $! || rc=$?
    echo "$rc" >"$work/$name.rc"
    times >"$work/$name.times"
    awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/)
      printf "%.3f\n", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$work/$name.times" >"$work/$name.cpu"
  ) &
  bg_pid=$!
  pids+=("$bg_pid")
}
cpu_of() { cat "$work/$1.cpu" 2>/dev/null || echo 0; }
free_udp_port() { echo $(( 20000 + RANDOM % 30000 )); }

log "writing a $gib_exact GiB file"
src=$work/src.bin
head -c "$bytes" /dev/zero |
  openssl enc -aes-128-ctr -nosalt -pass "pass:$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')" \
    -pbkdf2 2>/dev/null >"$src"
src_sum=$(b3sum --no-names "$src")

run_bg signal "$zorva_signal" -addr 127.0.0.1:0 -enable-relay -relay-bytes-per-sec 0
for _ in $(seq 1 300); do
  port=$(sed -n 's/.*zorva-signal listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$work/signal.err" \
    "$work/signal.out" 2>/dev/null | head -n1)
  [ -n "${port:-}" ] && break
  sleep 0.05
done
signal_url="ws://127.0.0.1:$port/ws"

turn_port=""
if [[ " $rungs " == *" turn "* ]] && have turnserver; then
  turn_port=$(free_udp_port)
  lo=$(( 40000 + (turn_port % 200) * 100 ))
  run_bg coturn turnserver -n --listening-ip=127.0.0.1 --relay-ip=127.0.0.1 --listening-port="$turn_port" \
    --min-port=$lo --max-port=$(( lo + 99 )) --realm=zorva.test --fingerprint --lt-cred-mech \
    --user=zorva:zorva-test-pass --allow-loopback-peers --cli-password=zorva-test-cli --no-cli \
    --no-tls --no-dtls --no-tcp-relay --pidfile="$work/turn.pidfile" --log-file=stdout --simple-log \
    --userdb="$work/turn.db"
  sleep 1
fi
stun_url="stun:127.0.0.1:${turn_port:-$(free_udp_port)}"

results=()  # "rung rate cpu"
transfer() {  # transfer <rung> <run>
  local rung=$1 i=$2 tag="$1-$2" flags=() env=()
  case $rung in
    direct) flags=(--transport quic --no-relay-fallback); env=(ZORVA_ADVERTISE_IP=127.0.0.1) ;;
    turn) flags=(--transport quic --force-turn --no-relay-fallback)
          env=(ZORVA_TURN_URL="turn:127.0.0.1:$turn_port" ZORVA_TURN_USER=zorva ZORVA_TURN_PASS=zorva-test-pass) ;;
    relay) flags=(--relay) ;;
  esac
  local code="zq-$tag-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  local out=$work/out-$tag
  mkdir -p "$out" "$work/cfg-$tag-r" "$work/cfg-$tag-s"
  local t0 t1
  t0=$(date +%s.%N)
  run_bg "$tag-recv" env "${env[@]}" ZORVA_CONFIG_ROOT="$work/cfg-$tag-r" ZORVA_STUN_URL="$stun_url" \
    "$zorva" --yes recv --signal "$signal_url" --code "$code" --out "$out" "${flags[@]}"
  local r=$bg_pid
  run_bg "$tag-send" env "${env[@]}" ZORVA_CONFIG_ROOT="$work/cfg-$tag-s" ZORVA_STUN_URL="$stun_url" \
    "$zorva" --yes send --signal "$signal_url" --code "$code" "${flags[@]}" "$src"
  local s=$bg_pid
  local deadline=$(( $(date +%s) + timeout_s ))
  while kill -0 "$r" 2>/dev/null || kill -0 "$s" 2>/dev/null; do
    if [ "$(date +%s)" -ge "$deadline" ]; then
      kill "$(cat "$work/$tag-recv.pid")" "$(cat "$work/$tag-send.pid")" 2>/dev/null || true
      break
    fi
    sleep 0.05
  done
  wait "$r" "$s" 2>/dev/null || true
  t1=$(date +%s.%N)
  local wall rate cpu via ok=verified
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  cpu=$(awk -v a="$(cpu_of "$tag-recv")" -v b="$(cpu_of "$tag-send")" -v g="$gib_exact" \
    'BEGIN { printf "%.2f", (a + b) / g }')
  if [ ! -f "$out/src.bin" ] || [ "$(b3sum --no-names "$out/src.bin")" != "$src_sum" ]; then
    ok="FAILED ($(grep -hm1 -iE 'error|fail' "$work/$tag-recv.err" "$work/$tag-send.err" 2>/dev/null | head -n1))"
  fi
  rate=$(awk -v b="$bytes" -v t="$wall" 'BEGIN { printf "%.1f", b / 1e6 / t }')
  via=$(cat "$work/$tag-recv.out" "$work/$tag-recv.err" | tr '\r' '\n' | grep -m1 'connected via' || true)
  printf '%-7s run %d: %8s MB/s  %6s s  %6s CPU-s/GiB  %s  [%s]\n' "$rung" "$i" "$rate" "$wall" "$cpu" "$ok" "$via"
  [ "$ok" = verified ] && results+=("$rung $rate $cpu")
  rm -rf "$out"
}

for i in $(seq 1 "$runs"); do
  for rung in $rungs; do
    if [ "$rung" = turn ] && [ -z "$turn_port" ]; then continue; fi
    transfer "$rung" "$i"
  done
done

echo "medians ($gib_exact GiB, $runs runs):"
for rung in $rungs; do
  printf '%s\n' "${results[@]}" | awk -v r="$rung" '$1 == r { print $2, $3 }' | sort -n |
    awk -v r="$rung" '{ a[NR] = $1; c[NR] = $2 } END {
      if (NR == 0) { printf "%-7s n/a\n", r; exit }
      m = int((NR + 1) / 2); printf "%-7s %8.1f MB/s  %6.2f CPU-s/GiB\n", r, a[m], c[m] }'
done
