#!/usr/bin/env bash
# Loopback transfer benchmark. From a fresh clone, one command:
#
#     bash bench/transfer_bench.sh
#
# It builds the optimised programs if needed (build-release, as scripts/run.sh
# does), then measures on 127.0.0.1, in one run:
#   - the network ceiling: iperf3, one TCP stream;
#   - the tmpfs write ceiling: dd of the transfer size into /dev/shm;
#   - the disk write ceiling: dd of the transfer size in 16 MiB blocks into
#     $ZORVA_BENCH_TMP, ending with fdatasync (the time includes getting the
#     data onto the disk);
#   - zorva send -> zorva recv of one file of random bytes (tmpfs to tmpfs)
#     on every rung of the path ladder, through a zorva_signal the script
#     starts with both relays on and the relay rate unlimited: HTTPS direct,
#     QUIC direct, QUIC over TURN (through a coturn the script starts), the
#     TCP relay and the WebSocket relay; then HTTPS direct into the disk
#     folder (against the fsync ceiling);
#   - scp through an sshd the script starts itself (own host key, own user key,
#     own config, a free port; the system's sshd and ~/.ssh are not touched);
#   - a folder of 4,000 files of 4 KiB in 10 folders by HTTPS direct and by
#     QUIC direct (files per second);
# checks every received file against the original (BLAKE3 or cmp) and prints a
# table: GiB/s, wall seconds, CPU seconds (user+sys of every process on both
# ends, and of the relay or TURN server on relayed rows) per GiB, and the
# ratio to the network and to the disk ceiling. At the end it runs
# bench/lossy_path_bench.sh when that file exists.
#
# Settings (environment):
#   ZORVA_BENCH_GIB=2        file size in GiB (decimals allowed, e.g. 0.25)
#   ZORVA_BENCH_TMP=<dir>    the disk folder: the fsync ceiling and the
#                            to-disk row are measured there (default: $TMPDIR
#                            or /var/tmp); everything else runs in /dev/shm
#                            when it exists
#   ZORVA_BENCH_BUILD=<dir>  build folder holding bin/zorva and bin/zorva_signal
#                            (default: build-release in the source tree)
#   ZORVA_BENCH_JOBS=<n>     build jobs (default: nproc)
#   ZORVA_BENCH_PATHS="https quic turn tcprelay wsrelay disk scp files"
#                            which rows to run (files-https and files-quic:
#                            one small-file row only)
#   ZORVA_BENCH_LOSSY=0      skip bench/lossy_path_bench.sh at the end
#   ZORVA_BENCH_FILES=4000   file count of the small-file rows (4 KiB each)
#   ZORVA_BENCH_TIMEOUT=<s>  longest time a transfer may take (default: 120 s
#                            plus 120 s per GiB)
#   ZORVA_BENCH_PERF=1       afterwards, profile each zorva path that reaches
#                            less than half of the lower ceiling with
#                            `perf record --call-graph dwarf` (an extra run) and print its
#                            hottest functions; the profiles stay in
#                            $ZORVA_BENCH_TMP/zorva-bench-perf/
#                            (ZORVA_BENCH_PERF=all: every zorva path)
# A tool that is missing makes its row "n/a (install <package>)"; a zorva path
# that fails makes its row "n/a" with the first error line.
set -euo pipefail
# Everything runs on this machine: no NAT64 look-up (a DNS query) before dialling.
export ZORVA_NAT64_DISCOVERY="${ZORVA_NAT64_DISCOVERY:-off}"

src_root=$(cd "$(dirname "$0")/.." && pwd)
gib=${ZORVA_BENCH_GIB:-2}
build=${ZORVA_BENCH_BUILD:-$src_root/build-release}
jobs=${ZORVA_BENCH_JOBS:-$(nproc)}
paths=${ZORVA_BENCH_PATHS:-https quic turn tcprelay wsrelay disk scp files}
file_count=${ZORVA_BENCH_FILES:-4000}
tmp_parent=${ZORVA_BENCH_TMP:-${TMPDIR:-/var/tmp}}

if ! [[ $gib =~ ^[0-9]+(\.[0-9]+)?$ ]] || awk -v g="$gib" 'BEGIN { exit !(g <= 0) }'; then
  echo "transfer_bench: ZORVA_BENCH_GIB must be a positive number (got \"$gib\")" >&2
  exit 2
fi
bytes=$(awk -v g="$gib" 'BEGIN { printf "%.0f", g * 1073741824 }')  # %d overflows in mawk
bytes=$(( bytes / 1048576 * 1048576 ))  # whole MiB
[ "$bytes" -gt 0 ] || bytes=1048576
gib_exact=$(awk -v b="$bytes" 'BEGIN { printf "%.6f", b / 1073741824 }')
timeout_s=${ZORVA_BENCH_TIMEOUT:-$(awk -v g="$gib_exact" 'BEGIN { printf "%.0f", 120 + 120 * g }')}

log() { printf '[bench] %s\n' "$*" >&2; }
now() { date +%s.%N; }
have() { command -v "$1" >/dev/null 2>&1; }

# ---------------------------------------------------------------- build
build_programs() {
  if [ -x "$build/bin/zorva" ] && [ -x "$build/bin/zorva_signal" ] && [ ! -f "$build/build.ninja" ]; then
    return 0  # prebuilt programs without a build tree
  fi
  if [ ! -f "$build/build.ninja" ]; then
    bash "$src_root/scripts/setup.sh" >&2
    cmake -S "$src_root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVA_TESTS=OFF -DZORVA_BENCH=OFF \
      -DZORVA_ONLY= >&2
  fi
  log "building zorva and zorva_signal in $build"
  ninja -C "$build" -j"$jobs" zorva zorva_signal >&2
}
build_programs
zorva=$build/bin/zorva
zorva_signal=$build/bin/zorva_signal

# ---------------------------------------------------------------- clean-up
mkdir -p "$tmp_parent"
work=$(mktemp -d "$tmp_parent/zorva-bench.XXXXXX")
# Sources and received files of the network rows live in tmpfs, so that the
# disk stays out of those rows.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then shm=$(mktemp -d /dev/shm/zorva-bench.XXXXXX); else shm=$work; fi
pids=()             # every process started here (by pid)
made_run_sshd=""    # set when this script created /run/sshd
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "$work"/*.pid; do
    [ -f "$f" ] || continue
    p=$(cat "$f" 2>/dev/null || true)
    [ -n "$p" ] && kill "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "$made_run_sshd" ] && rmdir /run/sshd 2>/dev/null || true
  rm -rf "$work" "$shm"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Runs "$@" in the background under a wrapper shell that records the program's
# pid in <name>.pid, and, when the program ends, its exit status in <name>.rc
# and its CPU time (user+sys, taken from the reaped child's rusage) in
# <name>.cpu. Standard output and error go to <name>.out / <name>.err.
# The wrapper's pid is left in $bg_pid.
run_bg() {
  local name=$1; shift
  (
    trap - EXIT INT TERM
    "$@" >"$work/$name.out" 2>"$work/$name.err" &
    echo $! >"$work/$name.pid"
    rc=0
    wait $! || rc=$?
    echo "$rc" >"$work/$name.rc"
    # `times` must run in this shell itself (a pipe would fork a fresh one).
    times >"$work/$name.times"
    awk 'NR == 2 {
      split($1, u, /[ms]/); split($2, s, /[ms]/)
      printf "%.3f\n", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$work/$name.times" >"$work/$name.cpu"
  ) &
  bg_pid=$!
  pids+=("$bg_pid")
}

# Waits for the wrapper shells given until all have ended or $1 seconds have
# passed (returns 1 then). With $give_up set (an extended regular expression),
# also returns 2 as soon as a line of any $give_up_files matches it.
give_up=""
give_up_files=()
wait_all() {
  local limit=$1; shift
  local deadline p alive n=0
  deadline=$(awk -v n="$(now)" -v l="$limit" 'BEGIN { printf "%.0f", n + l }')
  while :; do
    alive=0
    for p in "$@"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    [ "$EPOCHSECONDS" -ge "$deadline" ] && return 1
    n=$(( n + 1 ))
    if [ -n "$give_up" ] && [ $(( n % 50 )) = 0 ] && grep -qE "$give_up" "${give_up_files[@]}" 2>/dev/null; then
      return 2
    fi
    # The wall time of a row ends here: a coarse poll would add to it.
    sleep 0.01
  done
  for p in "$@"; do wait "$p" 2>/dev/null || true; done
  return 0
}

kill_prog() {  # kill_prog <name>: ends the program a run_bg started
  local p
  p=$(cat "$work/$1.pid" 2>/dev/null || true)
  [ -n "$p" ] && kill "$p" 2>/dev/null || true
}

free_port() {  # a TCP port on 127.0.0.1 that no socket uses
  # Below the kernel's ephemeral range, where outgoing connections take
  # their local ports (a port one of them holds cannot be listened on).
  local p lo
  lo=$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$lo" -gt 21000 ] || lo=60000
  for _ in $(seq 1 200); do
    p=$(( 20000 + RANDOM % (lo - 20000) ))
    if [ -z "$(ss -Htan "sport = :$p" 2>/dev/null)" ] && ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"; return 0
    fi
  done
  echo "transfer_bench: no free port found" >&2
  return 1
}

wait_port() {  # wait_port <port> <seconds>
  for _ in $(seq 1 $(( $2 * 20 ))); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

cpu_of() { cat "$work/$1.cpu" 2>/dev/null || echo 0; }

# ---------------------------------------------------------------- results
rows=()  # "label|GiB/s|wall|cpu-per-GiB|note"
add_row() { rows+=("$1|$2|$3|$4|${5:-}"); }
rate_of() { awk -v b="$1" -v t="$2" 'BEGIN { if (t > 0) printf "%.3f", b / 1073741824 / t; else print "0" }'; }

net_rate=""
disk_rate=""

# ---------------------------------------------------------------- source file
checksum() {
  if have b3sum; then b3sum --no-names "$1"; else sha256sum "$1" | cut -d' ' -f1; fi
}
make_source() {
  log "writing a ${gib_exact} GiB file of random bytes"
  mkdir -p "$shm/src"
  src=$shm/src/zorva-bench.bin
  if have openssl; then
    # AES-CTR keystream: incompressible and much faster than /dev/urandom.
    head -c "$bytes" /dev/zero |
      openssl enc -aes-128-ctr -nosalt -pass "pass:$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')" \
        -pbkdf2 2>/dev/null >"$src"
  else
    head -c "$bytes" /dev/urandom >"$src"
  fi
  src_sum=$(checksum "$src")
}

verify() {  # verify <received file>: 0 when equal to the source
  [ -f "$1" ] || return 1
  [ "$(stat -c %s "$1")" = "$bytes" ] || return 1
  if have b3sum; then [ "$(checksum "$1")" = "$src_sum" ]; else cmp -s "$src" "$1"; fi
}

# ---------------------------------------------------------------- ceilings
bench_iperf() {
  local label="iperf3 TCP, 1 stream"
  if ! have iperf3; then add_row "$label" n/a - - "n/a (install iperf3)"; return; fi
  local port; port=$(free_port)
  # One-off server (-1): a probe connection would use it up, so wait for its
  # banner instead.
  run_bg iperf_s iperf3 -s -1 --forceflush -B 127.0.0.1 -p "$port"
  local srv=$bg_pid
  local up=""
  for _ in $(seq 1 200); do
    grep -q 'Server listening' "$work/iperf_s.out" 2>/dev/null && { up=1; break; }
    kill -0 "$srv" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$up" ]; then
    add_row "$label" n/a - - "n/a (iperf3 server did not start: $(head -n1 "$work/iperf_s.err"))"
    kill_prog iperf_s; return
  fi
  log "iperf3: 10 s single TCP stream on 127.0.0.1:$port"
  run_bg iperf_c iperf3 -c 127.0.0.1 -p "$port" -t 10 -O 1 -f m
  wait_all 60 "$bg_pid" "$srv" || { kill_prog iperf_c; kill_prog iperf_s; }
  local mbits
  mbits=$(awk '/receiver/ { for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") v = $(i - 1) } END { print v }' \
    "$work/iperf_c.out")
  if [ -z "$mbits" ]; then
    add_row "$label" n/a - - "n/a ($(head -n1 "$work/iperf_c.err"))"; return
  fi
  net_rate=$(awk -v m="$mbits" 'BEGIN { printf "%.3f", m * 1e6 / 8 / 1073741824 }')
  local cpu; cpu=$(awk -v a="$(cpu_of iperf_c)" -v b="$(cpu_of iperf_s)" -v r="$net_rate" \
    'BEGIN { printf "%.2f", (a + b) / (r * 11) }')  # 1 s warm-up + 10 s measured
  add_row "$label" "$net_rate" "10.00" "$cpu" "network ceiling"
}

# dd_ceiling <label> <folder> <dd conv option or ""> <note>: sets dd_rate.
dd_ceiling() {
  local label=$1 dir=$2 conv=$3 note=$4
  local out=$dir/zorva-bench-dd.bin count=$(( bytes / 16777216 )) bs=16777216
  if [ "$count" -lt 1 ]; then count=$(( bytes / 1048576 )); bs=1048576; fi
  log "dd: writing $count blocks of $(( bs / 1048576 )) MiB to $dir${conv:+, then $conv}"
  local t0 t1
  t0=$(now)
  run_bg dd dd if=/dev/zero of="$out" bs="$bs" count="$count" ${conv:+conv=$conv}
  wait_all "$timeout_s" "$bg_pid" || kill_prog dd
  t1=$(now)
  rm -f "$out"
  dd_rate=""
  if [ "$(cat "$work/dd.rc" 2>/dev/null || echo 1)" != 0 ]; then
    add_row "$label" n/a - - "n/a ($(grep -v records "$work/dd.err" | head -n1))"; return
  fi
  local written=$(( count * bs ))
  local wall; wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  dd_rate=$(rate_of "$written" "$wall")
  local cpu; cpu=$(awk -v c="$(cpu_of dd)" -v b="$written" 'BEGIN { printf "%.2f", c / (b / 1073741824) }')
  add_row "$label" "$dd_rate" "$wall" "$cpu" "$note"
}

tmpfs_rate=""
bench_tmpfs() {
  if [ "$shm" = "$work" ]; then add_row "tmpfs write (dd)" n/a - - "n/a (no /dev/shm)"; return; fi
  dd_ceiling "tmpfs write (dd)" "$shm" "" "tmpfs write ceiling (/dev/shm)"
  tmpfs_rate=$dd_rate
}

bench_disk() {
  dd_ceiling "disk write (dd, fdatasync)" "$work" fdatasync "disk ceiling ($tmp_parent)"
  disk_rate=$dd_rate
}

# ---------------------------------------------------------------- zorva
signal_url=""
signal_pid=""
relay_tcp=""
# Nothing leaves the machine: the programs ask a loopback STUN address (no
# server answers there; direct paths on loopback need none) instead of the
# public default.
stun_url=${ZORVA_STUN_URL:-stun:127.0.0.1:$(( 20000 + RANDOM % 40000 ))}
start_signal() {
  # Both relays on, the relay rate unlimited (0), ports picked by the kernel.
  # The TCP relay takes its rate from its own variable, not from the flag.
  run_bg signal env ZORVA_RELAY_TCP_BYTES_PER_SEC=0 "$zorva_signal" -addr 127.0.0.1:0 -enable-relay \
    -relay-tcp-addr 127.0.0.1:0 -relay-bytes-per-sec 0
  local port=""
  for _ in $(seq 1 300); do
    port=$(sed -n 's/.*zorva-signal listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$work/signal.err" \
      "$work/signal.out" 2>/dev/null | head -n1)
    [ -n "$port" ] && break
    kill -0 "$bg_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$port" ]; then
    log "zorva_signal did not start: $(head -n3 "$work/signal.err" | tr '\n' ' ')"
    return 1
  fi
  signal_url="ws://127.0.0.1:$port/ws"
  signal_pid=$(cat "$work/signal.pid")
  # The programs find the TCP relay at the signal host's port 8443 unless
  # told otherwise; this one listens on a port of the kernel's choice.
  local rport
  rport=$(sed -n 's/.*TCP rendezvous relay listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' \
    "$work/signal.err" "$work/signal.out" 2>/dev/null | head -n1)
  [ -n "$rport" ] && relay_tcp="127.0.0.1:$rport"
  log "zorva_signal on $signal_url${relay_tcp:+, TCP relay on $relay_tcp}"
}

# CPU seconds (user+sys) a running process has used so far.
clk_tck=$(getconf CLK_TCK 2>/dev/null || echo 100)
proc_cpu() {
  [ -n "${1:-}" ] && [ -r "/proc/$1/stat" ] || { echo 0; return; }
  awk -v t="$clk_tck" '{ sub(/^.*\) /, ""); printf "%.3f\n", ($12 + $13) / t }' "/proc/$1/stat"
}

# coturn for the TURN row (TESTING.md recipe), on free ports.
turn_port=""
turn_pid=""
start_coturn() {
  have turnserver || return 1
  turn_port=$(free_port)
  local lo=$(( 40000 + RANDOM % 20000 ))
  run_bg coturn turnserver -n --listening-ip=127.0.0.1 --relay-ip=127.0.0.1 --listening-port="$turn_port" \
    --min-port="$lo" --max-port=$(( lo + 99 )) --realm=zorva.test --fingerprint --lt-cred-mech \
    --user=zorva:zorva-bench-pass --allow-loopback-peers --cli-password=zorva-bench-cli --no-cli \
    --no-tls --no-dtls --no-tcp-relay --pidfile="$work/turn.pidfile" --userdb="$work/turn.db" \
    --log-file=stdout --simple-log
  for _ in $(seq 1 100); do
    grep -qiE 'listener opened|Total UDP servers' "$work/coturn.out" 2>/dev/null && break
    kill -0 "$bg_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  turn_pid=$(cat "$work/coturn.pid")
  sleep 0.3
  log "coturn on 127.0.0.1:$turn_port"
}

first_error() {  # the first line that reads like an error in the given files
  local f line
  for f in "$@"; do
    line=$(grep -m1 -iE 'error|fail|not available|unsupported|timed out' "$f" 2>/dev/null || true)
    [ -n "$line" ] && { echo "$line"; return; }
  done
  for f in "$@"; do
    line=$(grep -m1 . "$f" 2>/dev/null || true)
    [ -n "$line" ] && { echo "$line"; return; }
  done
  echo "no output"
}

# zorva_transfer <tag> <source> <out dir>: one send/recv pair with the flags
# in xfer_flags (both sides) and the environment in xfer_env (both sides;
# the receiver also advertises 127.0.0.1 when xfer_advertise is set); sets
# xfer_wall, xfer_cpu (both programs, plus the processes in xfer_watch), and
# xfer_err (empty when both ended well; the caller verifies the files). With
# perf_out set, both programs are profiled into "$perf_out".
perf_out=""
xfer_flags=()
xfer_env=()
xfer_path=""
xfer_advertise=1
xfer_watch=""
zorva_transfer() {
  local tag=$1 source=$2 out=$3
  local code
  code="bench-$tag-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  rm -rf "$out"; mkdir -p "$out" "$work/cfg-$tag-recv" "$work/cfg-$tag-send"
  xfer_err=""
  local t0 t1 r s perf_pid="" w_pid watch0=0 watch1=0 adv=()
  [ -n "$xfer_advertise" ] && adv=(ZORVA_ADVERTISE_IP=127.0.0.1)
  for w_pid in $xfer_watch; do watch0=$(awk -v a="$watch0" -v b="$(proc_cpu "$w_pid")" 'BEGIN { print a + b }'); done
  t0=$(now)
  run_bg "$tag-recv" env ZORVA_CONFIG_ROOT="$work/cfg-$tag-recv" "${adv[@]}" ZORVA_STUN_URL="$stun_url" \
    "${xfer_env[@]}" "$zorva" --yes recv --signal "$signal_url" --code "$code" --out "$out" "${xfer_flags[@]}"
  r=$bg_pid
  run_bg "$tag-send" env ZORVA_CONFIG_ROOT="$work/cfg-$tag-send" ZORVA_STUN_URL="$stun_url" \
    "${xfer_env[@]}" "$zorva" --yes send --signal "$signal_url" --code "$code" "${xfer_flags[@]}" "$source"
  s=$bg_pid
  if [ -n "$perf_out" ]; then
    for _ in $(seq 1 100); do
      [ -s "$work/$tag-recv.pid" ] && [ -s "$work/$tag-send.pid" ] && break
      sleep 0.02
    done
    perf record -q --call-graph dwarf,16384 -F 199 -o "$perf_out" \
      -p "$(cat "$work/$tag-recv.pid"),$(cat "$work/$tag-send.pid")" >"$work/$tag-perf.log" 2>&1 &
    perf_pid=$!
    pids+=("$perf_pid")
  fi
  # A build without this transport retries until the peer wait runs out; stop
  # at its first word.
  give_up="not available in this build"
  give_up_files=("$work/$tag-send.err" "$work/$tag-recv.err" "$work/$tag-send.out" "$work/$tag-recv.out")
  local w=0
  wait_all "$timeout_s" "$r" "$s" || w=$?
  give_up=""
  if [ "$w" != 0 ]; then
    kill_prog "$tag-recv"; kill_prog "$tag-send"
    wait "$r" "$s" 2>/dev/null || true
    if [ "$w" = 2 ]; then
      xfer_err=$(grep -hE -m1 "not available in this build" "${give_up_files[@]}" 2>/dev/null | head -n1)
    else
      xfer_err="timed out after ${timeout_s} s"
    fi
  fi
  t1=$(now)
  for w_pid in $xfer_watch; do watch1=$(awk -v a="$watch1" -v b="$(proc_cpu "$w_pid")" 'BEGIN { print a + b }'); done
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
  fi
  xfer_wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  xfer_cpu_recv=$(cpu_of "$tag-recv")
  xfer_cpu_send=$(cpu_of "$tag-send")
  xfer_cpu=$(awk -v a="$xfer_cpu_recv" -v b="$xfer_cpu_send" -v w0="$watch0" -v w1="$watch1" \
    'BEGIN { printf "%.3f", a + b + (w1 - w0) }')
  if [ -z "$xfer_err" ]; then
    local rc_r rc_s
    rc_r=$(cat "$work/$tag-recv.rc" 2>/dev/null || echo 1)
    rc_s=$(cat "$work/$tag-send.rc" 2>/dev/null || echo 1)
    if [ "$rc_r" != 0 ] || [ "$rc_s" != 0 ]; then
      xfer_err="exit $rc_s/$rc_r: $(first_error "$work/$tag-send.err" "$work/$tag-recv.err" \
        "$work/$tag-send.out" "$work/$tag-recv.out")"
    elif [ -n "$xfer_path" ]; then
      # A fallback to another rung would measure that rung under this name.
      local side took
      for side in send recv; do
        if ! cat "$work/$tag-$side.out" "$work/$tag-$side.err" 2>/dev/null | tr '\r' '\n' |
          awk -v want="connected via $xfer_path" 'index($0, want) == 1 { f = 1 } END { exit !f }'; then
          took=$(cat "$work/$tag-$side.out" "$work/$tag-$side.err" 2>/dev/null | tr '\r' '\n' |
            grep -m1 '^connected via ' || echo "no path line")
          xfer_err="the $side side did not take this path ($took)"
          break
        fi
      done
    fi
  fi
}

# The rungs: flags, environment and what else is measured for each.
set_rung() {  # set_rung <rung>; returns 1 (with rung_skip set) when it cannot run here
  xfer_flags=(); xfer_env=(); xfer_advertise=1; xfer_watch=""; rung_skip=""; xfer_path=""
  case $1 in
    https | disk) xfer_flags=(--transport https); xfer_path="HTTPS (TCP)" ;;
    quic) xfer_flags=(--transport quic --no-relay-fallback); xfer_path="direct/ICE (QUIC)" ;;
    turn)
      if [ -z "$turn_pid" ]; then rung_skip="n/a (install coturn)"; return 1; fi
      xfer_flags=(--transport quic --force-turn --no-relay-fallback)
      xfer_env=(ZORVA_STUN_URL="stun:127.0.0.1:$turn_port" ZORVA_TURN_URL="turn:127.0.0.1:$turn_port"
        ZORVA_TURN_USER=zorva ZORVA_TURN_PASS=zorva-bench-pass)
      xfer_advertise=""; xfer_watch=$turn_pid; xfer_path="relay (QUIC)" ;;
    tcprelay)
      if [ -z "$relay_tcp" ]; then rung_skip="n/a (zorva_signal named no TCP relay port)"; return 1; fi
      xfer_flags=(--transport https --relay); xfer_env=(ZORVA_RELAY_TCP="$relay_tcp")
      xfer_advertise=""; xfer_watch=$signal_pid; xfer_path="HTTPS relay (TCP)" ;;
    wsrelay) xfer_flags=(--relay); xfer_advertise=""; xfer_watch=$signal_pid; xfer_path="relay (QUIC)" ;;
  esac
}

rung_label() {
  case $1 in
    https) echo "zorva https direct" ;;
    quic) echo "zorva quic direct" ;;
    turn) echo "zorva quic over TURN" ;;
    tcprelay) echo "zorva https TCP relay" ;;
    wsrelay) echo "zorva quic WebSocket relay" ;;
    disk) echo "zorva https direct -> disk" ;;
  esac
}

bench_zorva() {  # bench_zorva <rung>
  local rung=$1 label; label=$(rung_label "$1")
  if [ -z "$signal_url" ]; then add_row "$label" n/a - - "n/a (zorva_signal did not start)"; return; fi
  if ! set_rung "$rung"; then add_row "$label" n/a - - "$rung_skip"; return; fi
  local out=$shm/out-$rung note=verified
  if [ "$rung" = disk ]; then out=$work/out-disk; note="verified, received into $tmp_parent"; fi
  log "zorva: ${gib_exact} GiB, $label"
  zorva_transfer "$rung" "$src" "$out"
  if [ -z "$xfer_err" ] && ! verify "$out/$(basename "$src")"; then xfer_err="received file differs from the original"; fi
  rm -rf "$out"
  if [ -n "$xfer_err" ]; then
    log "$label: $xfer_err"
    add_row "$label" n/a "$xfer_wall" - "n/a ($xfer_err)"
    return
  fi
  # The sender reports how long hashing the offer took ("hashed 4.3 GB in 3.9s").
  local hashed
  hashed=$(cat "$work/$rung-send.out" "$work/$rung-send.err" 2>/dev/null | tr '\r' '\n' |
    sed -n 's/.*hashed .* in \([0-9.]*\)s.*/\1/p' | tail -n1)
  note="$note, CPU s/GiB send $(awk -v c="$xfer_cpu_send" -v g="$gib_exact" 'BEGIN { printf "%.2f", c / g }')"
  note="$note recv $(awk -v c="$xfer_cpu_recv" -v g="$gib_exact" 'BEGIN { printf "%.2f", c / g }')"
  [ -n "$xfer_watch" ] && note="$note, CPU includes the relay"
  add_row "$label" "$(rate_of "$bytes" "$xfer_wall")" "$xfer_wall" \
    "$(awk -v c="$xfer_cpu" -v g="$gib_exact" 'BEGIN { printf "%.2f", c / g }')" \
    "$note${hashed:+, sender hashed the file in $hashed s first}"
}

# ---------------------------------------------------------------- small files
make_small_tree() {
  [ -d "$shm/small/tree" ] && return 0
  log "writing $file_count files of 4 KiB in 10 folders"
  mkdir -p "$shm/small/tree"
  local d i per=$(( (file_count + 9) / 10 )) n=0
  for d in $(seq 0 9); do
    mkdir -p "$shm/small/tree/d$d"
    for i in $(seq 1 "$per"); do
      [ "$n" -ge "$file_count" ] && break
      n=$(( n + 1 ))
      echo "$d/$i"
    done
  done | awk -v root="$shm/small/tree" 'BEGIN { srand(1) }
    { split($0, p, "/"); f = root "/d" p[1] "/f" p[2] ".bin"; print f }' |
    while read -r f; do head -c 4096 /dev/urandom >"$f"; done
  small_bytes=$(( file_count * 4096 ))
}

bench_small() {  # bench_small <rung>
  local rung=$1 label; label="$(rung_label "$1"), $file_count files"
  if [ -z "$signal_url" ]; then add_row "$label" n/a - - "n/a (zorva_signal did not start)"; return; fi
  set_rung "$rung" || { add_row "$label" n/a - - "$rung_skip"; return; }
  make_small_tree
  local out=$shm/out-small-$rung
  log "zorva: $file_count files of 4 KiB, $label"
  zorva_transfer "small-$rung" "$shm/small/tree" "$out"
  if [ -z "$xfer_err" ] && ! diff -r "$shm/small/tree" "$out/tree" >/dev/null 2>&1; then
    xfer_err="received tree differs from the original"
  fi
  rm -rf "$out"
  if [ -n "$xfer_err" ]; then
    add_row "$label" n/a "$xfer_wall" - "n/a ($xfer_err)"; return
  fi
  local per_s; per_s=$(awk -v n="$file_count" -v t="$xfer_wall" 'BEGIN { printf "%.0f", n / t }')
  add_row "$label" "$(rate_of "$small_bytes" "$xfer_wall")" "$xfer_wall" \
    "$(awk -v c="$xfer_cpu" -v b="$small_bytes" 'BEGIN { printf "%.1f", c / (b / 1073741824) }')" \
    "verified, $per_s files/s (whole command)"
}

# ---------------------------------------------------------------- scp
bench_scp() {
  local label="scp (loopback sshd)"
  local sshd_bin
  sshd_bin=$(command -v sshd || { [ -x /usr/sbin/sshd ] && echo /usr/sbin/sshd; } || true)
  if [ -z "$sshd_bin" ]; then add_row "$label" n/a - - "n/a (install openssh-server)"; return; fi
  if ! have scp || ! have ssh-keygen; then add_row "$label" n/a - - "n/a (install openssh-client)"; return; fi
  # sshd started by root insists on its privilege-separation directory.
  if [ "$(id -u)" = 0 ] && [ ! -d /run/sshd ]; then
    if mkdir -m 0755 /run/sshd 2>/dev/null; then made_run_sshd=1; fi
  fi
  local d=$work/ssh
  mkdir -p "$d" && chmod 700 "$d"
  ssh-keygen -q -t ed25519 -N '' -f "$d/host_key" >/dev/null
  ssh-keygen -q -t ed25519 -N '' -f "$d/user_key" >/dev/null
  cp "$d/user_key.pub" "$d/authorized_keys"
  local port; port=$(free_port)
  local sftp
  sftp=$(for p in /usr/lib/openssh/sftp-server /usr/libexec/openssh/sftp-server /usr/libexec/sftp-server; do
    [ -x "$p" ] && { echo "$p"; break; }; done)
  cat >"$d/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $d/host_key
PidFile $d/sshd.pidfile
AuthorizedKeysFile $d/authorized_keys
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
AllowUsers $(id -un)
Subsystem sftp ${sftp:-internal-sftp}
LogLevel ERROR
EOF
  run_bg sshd "$sshd_bin" -f "$d/sshd_config" -D -e
  local sshd_wrap=$bg_pid
  if ! wait_port "$port" 10; then
    add_row "$label" n/a - - "n/a (sshd did not start: $(head -n1 "$work/sshd.err"))"
    kill_prog sshd; return
  fi
  local out=$shm/out-scp
  mkdir -p "$out"
  log "scp: ${gib_exact} GiB to 127.0.0.1:$port"
  local t0 t1
  t0=$(now)
  # -v only to learn the negotiated cipher (its debug lines go to scp.err).
  run_bg scp scp -v -B -F /dev/null -P "$port" -i "$d/user_key" -o IdentitiesOnly=yes \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile="$d/known_hosts" \
    "$src" "$(id -un)@127.0.0.1:$out/"
  local scp_wrap=$bg_pid
  wait_all "$timeout_s" "$scp_wrap" || kill_prog scp
  t1=$(now)
  # Let sshd reap its session processes so their CPU time reaches its rusage.
  local sp
  sp=$(cat "$work/sshd.pid")
  for _ in $(seq 1 100); do
    [ -z "$(pgrep -P "$sp" 2>/dev/null)" ] && break
    sleep 0.05
  done
  kill_prog sshd
  wait_all 10 "$sshd_wrap" || true
  local wall; wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  local cipher
  cipher=$(sed -n 's/.*kex: client->server cipher: \([^ ]*\).*/\1/p' "$work/scp.err" | head -n1)
  grep -v '^debug' "$work/scp.err" >"$work/scp-errors.txt" || true
  if [ "$(cat "$work/scp.rc" 2>/dev/null || echo 1)" != 0 ]; then
    add_row "$label" n/a "$wall" - "n/a ($(first_error "$work/scp-errors.txt" "$work/sshd.err"))"
  elif ! verify "$out/$(basename "$src")"; then
    add_row "$label" n/a "$wall" - "n/a (received file differs from the original)"
  else
    local cpu; cpu=$(awk -v a="$(cpu_of scp)" -v b="$(cpu_of sshd)" -v g="$gib_exact" \
      'BEGIN { printf "%.2f", (a + b) / g }')
    add_row "$label" "$(rate_of "$bytes" "$wall")" "$wall" "$cpu" "verified, cipher ${cipher:-default}"
  fi
  rm -rf "$out"
}

# ---------------------------------------------------------------- report
# The lower of the network and the tmpfs write ceiling.
lower_ceiling() {
  awk -v a="${net_rate:-0}" -v b="${tmpfs_rate:-0}" 'BEGIN { c = a; if (b > 0 && (c == 0 || b < c)) c = b; print c }'
}

print_table() {
  local fmt="%-36s %8s %8s %10s %8s %8s  %s\n"
  local ceiling; ceiling=$(lower_ceiling)
  echo
  echo "Loopback transfer benchmark: ${gib_exact} GiB file, $(nproc) CPUs, load $(cut -d" " -f1-3 /proc/loadavg), $(uname -r), $(date -u +%Y-%m-%dT%H:%MZ)"
  # shellcheck disable=SC2059
  printf "$fmt" path GiB/s "wall s" "CPU s/GiB" "x ceil" "x disk" note
  local row label rate wall cpu note rn rd
  for row in "${rows[@]}"; do
    IFS='|' read -r label rate wall cpu note <<<"$row"
    rn=-; rd=-
    if [[ $rate =~ ^[0-9.]+$ ]]; then
      awk -v c="$ceiling" 'BEGIN { exit !(c > 0) }' && rn=$(awk -v a="$rate" -v b="$ceiling" 'BEGIN { printf "%.2f", a / b }')
      [ -n "$disk_rate" ] && rd=$(awk -v a="$rate" -v b="$disk_rate" 'BEGIN { printf "%.2f", a / b }')
    fi
    # shellcheck disable=SC2059
    printf "$fmt" "$label" "$rate" "$wall" "$cpu" "$rn" "$rd" "$note"
  done
  echo "x ceil: against the lower of iperf3 and the tmpfs write; x disk: against the fsync disk write."
  echo "GiB/s counts the whole command (zorva: meeting, hashing and transfer; scp: login and copy)."
  echo "CPU s/GiB is user+sys of both ends (zorva send+recv, plus the relay or TURN server on relayed rows;"
  echo "scp+ssh and sshd with its children)."
}

profile_slow_paths() {
  local mode=${ZORVA_BENCH_PERF:-0}
  [ "$mode" = 1 ] || [ "$mode" = all ] || return 0
  if ! have perf; then echo "perf: n/a (install linux-perf)"; return 0; fi
  local ceiling; ceiling=$(lower_ceiling)
  local keep=$tmp_parent/zorva-bench-perf
  mkdir -p "$keep"
  local row label rate t
  for row in "${rows[@]}"; do
    IFS='|' read -r label rate _ <<<"$row"
    case $label in
      "zorva https direct") t=https ;;
      "zorva quic direct") t=quic ;;
      *) continue ;;
    esac
    [[ $rate =~ ^[0-9.]+$ ]] || continue
    [ "$mode" = all ] || awk -v r="$rate" -v c="$ceiling" 'BEGIN { exit !(r < c / 2) }' || continue
    set_rung "$t"
    perf_out=$keep/perf-$t.data
    log "perf: profiling zorva $t ($rate GiB/s; lower ceiling $ceiling GiB/s)"
    zorva_transfer "perf-$t" "$src" "$shm/out-perf"
    rm -rf "$shm/out-perf"
    perf_out_done=$perf_out
    perf_out=""
    echo
    echo "Hottest functions, zorva $t direct (perf record; ${xfer_wall} s${xfer_err:+, $xfer_err}):"
    local role pid
    for role in send recv; do
      pid=$(cat "$work/perf-$t-$role.pid" 2>/dev/null || true)
      [ -n "$pid" ] || continue
      echo "  zorva $role (share of all samples of both):"
      perf report -i "$perf_out_done" --pid="$pid" --stdio --no-children -g none --sort dso,symbol \
        --percent-limit 1.5 2>/dev/null | grep -vE '^#|^$' | sed 's/[ -]*$//' | cut -c1-130 | head -n 15 || true
    done
    echo "(profile kept in $perf_out_done; see it with: perf report -i $perf_out_done)"
  done
}

# ---------------------------------------------------------------- run
make_source
bench_iperf
bench_tmpfs
bench_disk
start_signal || true
case " $paths " in *" turn "*) start_coturn || log "coturn not available: the TURN row is skipped" ;; esac
for p in $paths; do
  case $p in
    https | quic | turn | tcprelay | wsrelay | disk) bench_zorva "$p" ;;
    scp) bench_scp ;;
    files) bench_small https; bench_small quic ;;
    files-https) bench_small https ;;
    files-quic) bench_small quic ;;
    *) log "unknown path \"$p\" in ZORVA_BENCH_PATHS (https quic turn tcprelay wsrelay disk scp files files-https files-quic)" ;;
  esac
done
print_table
profile_slow_paths
if [ "${ZORVA_BENCH_LOSSY:-1}" != 0 ] && [ -f "$src_root/bench/lossy_path_bench.sh" ]; then
  echo
  echo "Lossy path (bench/lossy_path_bench.sh):"
  bash "$src_root/bench/lossy_path_bench.sh" || echo "lossy_path_bench.sh ended with status $?"
fi
