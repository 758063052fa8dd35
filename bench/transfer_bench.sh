#!/usr/bin/env bash
# Loopback transfer benchmark. From a fresh clone, one command:
#
#     bash bench/transfer_bench.sh [--busy]
#
# It builds the optimised programs if needed (build-release, as scripts/run.sh
# does), then measures on 127.0.0.1, in one run of $ZORVA_BENCH_PASSES passes
# (2 by default) through every row, so that the rows of one round run
# interleaved (A, B, A, B) and each pass's ratios compare rows that saw the
# same load:
#   - the network ceiling: iperf3, one TCP stream;
#   - the tmpfs write ceiling: dd of the transfer size into /dev/shm, the
#     median of three runs;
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
#     QUIC direct, and the same folder by rsync over that sshd, by rsync to an
#     rsync daemon the script starts (own configuration, a free port) and by
#     tar piped through ssh (files per second);
# checks every received file against the original (BLAKE3 or cmp) and prints a
# table per pass: GiB/s, wall seconds, CPU seconds (user+sys of every process
# on both ends, and of the relay or TURN server on relayed rows) per GiB, the
# ratio to that pass's network and disk ceilings, the load average when the
# row ended and the largest resident memory (max RSS) of each end; then the
# medians of all passes. At the end it runs bench/lossy_path_bench.sh with
# the same programs when that file exists (with --busy, beside the same
# load).
#
# --busy (or ZORVA_BENCH_BUSY=1) runs every row beside a CPU load of the
# script's own: stress-ng with one CPU worker per core (ZORVA_BENCH_BUSY_CPUS
# sets the count), started before the first row and ended after the last, as
# a user's laptop or a shared server often is.
#
# Settings (environment):
#   ZORVA_BENCH_GIB=2        file size in GiB (decimals allowed, e.g. 0.25)
#   ZORVA_BENCH_PASSES=2     passes through the rows (1..9)
#   ZORVA_BENCH_TMP=<dir>    the disk folder: the fsync ceiling and the
#                            to-disk row are measured there (default: $TMPDIR
#                            or /var/tmp); everything else runs in /dev/shm
#                            when it exists
#   ZORVA_BENCH_BUILD=<dir>  build folder holding bin/zorva and bin/zorva_signal
#                            (default: build-release in the source tree)
#   ZORVA_BENCH_JOBS=<n>     build jobs (default: nproc)
#   ZORVA_BENCH_PATHS="https quic turn tcprelay wsrelay disk scp files"
#                            which rows to run (files-https, files-quic,
#                            files-rsync, files-rsyncd, files-tar: one
#                            small-file row only; quic:<cc>, turn:<cc> and
#                            wsrelay:<cc> run that rung with ZORVA_CC=<cc>,
#                            e.g. "quic:cubic quic:bbr quic:bbr3" side by side)
#   ZORVA_BENCH_LOSSY=0      skip bench/lossy_path_bench.sh at the end
#   ZORVA_BENCH_FILES=4000   file count of the small-file rows (4 KiB each)
#   ZORVA_BENCH_TIMEOUT=<s>  longest time a transfer may take (default: 120 s
#                            plus 120 s per GiB)
#   ZORVA_BENCH_BUSY_CPUS=<n> stress-ng CPU workers of --busy (default: nproc)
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

busy=${ZORVA_BENCH_BUSY:-}
for arg in "$@"; do
  case $arg in
    --busy) busy=1 ;;
    *) echo "transfer_bench: unknown argument \"$arg\" (usage: transfer_bench.sh [--busy])" >&2; exit 2 ;;
  esac
done
[ "$busy" = 0 ] && busy=""

src_root=$(cd "$(dirname "$0")/.." && pwd)
gib=${ZORVA_BENCH_GIB:-2}
passes=${ZORVA_BENCH_PASSES:-2}
busy_cpus=${ZORVA_BENCH_BUSY_CPUS:-$(nproc)}
build=${ZORVA_BENCH_BUILD:-$src_root/build-release}
jobs=${ZORVA_BENCH_JOBS:-$(nproc)}
paths=${ZORVA_BENCH_PATHS:-https quic turn tcprelay wsrelay disk scp files}
file_count=${ZORVA_BENCH_FILES:-4000}
tmp_parent=${ZORVA_BENCH_TMP:-${TMPDIR:-/var/tmp}}

if ! [[ $gib =~ ^[0-9]+(\.[0-9]+)?$ ]] || awk -v g="$gib" 'BEGIN { exit !(g <= 0) }'; then
  echo "transfer_bench: ZORVA_BENCH_GIB must be a positive number (got \"$gib\")" >&2
  exit 2
fi
if ! [[ $passes =~ ^[1-9]$ ]]; then
  echo "transfer_bench: ZORVA_BENCH_PASSES must be 1..9 (got \"$passes\")" >&2
  exit 2
fi
if ! [[ $busy_cpus =~ ^[1-9][0-9]*$ ]]; then
  echo "transfer_bench: ZORVA_BENCH_BUSY_CPUS must be a positive number (got \"$busy_cpus\")" >&2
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
# With bg_rss set (run_bg_rss), the program runs under GNU time, which
# leaves its largest resident memory (KiB) in <name>.rss; <name>.pid then
# still names the program itself. The wrapper's pid is left in $bg_pid.
bg_rss=""
run_bg() {
  local name=$1; shift
  local rss=$bg_rss
  bg_rss=""
  (
    trap - EXIT INT TERM
    if [ -n "$rss" ]; then
      /usr/bin/time -f '%M' -o "$work/$name.rss" "$@" >"$work/$name.out" 2>"$work/$name.err" &
      tp=$!
      # The program is GNU time's one child: its pid is what a kill or a
      # profile must name.
      kid=""
      for _ in $(seq 1 200); do
        kid=$(pgrep -P "$tp" 2>/dev/null | head -n1 || true)
        [ -n "$kid" ] && break
        kill -0 "$tp" 2>/dev/null || break
        sleep 0.005
      done
      echo "${kid:-$tp}" >"$work/$name.pid"
      rc=0
      wait "$tp" || rc=$?
    else
      "$@" >"$work/$name.out" 2>"$work/$name.err" &
      echo $! >"$work/$name.pid"
      rc=0
      wait $! || rc=$?
    fi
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
run_bg_rss() { bg_rss=1; run_bg "$@"; }
# The largest resident memory of a program run_bg_rss started, in MiB ("-"
# when unknown).
rss_of() {
  awk '/^[0-9]+$/ { k = $1 } END { if (k == "") print "-"; else printf "%.0f", k / 1024 }' "$work/$1.rss" 2>/dev/null || echo -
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
# One line per row and pass: "pass|label|GiB/s|wall|cpu-per-GiB|note|load|rss",
# where load is the one-minute load average when the row ended and rss the
# largest resident memory of each end in MiB ("send/recv", or one figure, or
# "-"). row_rss is taken (and cleared) by the next add_row.
pass=1
rows=()
row_rss="-"
load_now() { cut -d' ' -f1 /proc/loadavg; }
add_row() {
  rows+=("$pass|$1|$2|$3|$4|${5:-}|$(load_now)|$row_rss")
  row_rss="-"
}
rate_of() { awk -v b="$1" -v t="$2" 'BEGIN { if (t > 0) printf "%.3f", b / 1073741824 / t; else print "0" }'; }

# The ceilings of the pass being run (net_rate, tmpfs_rate, disk_rate), and
# of every pass (net_of, tmpfs_of, disk_of, by pass).
net_rate=""
disk_rate=""
declare -A net_of=() tmpfs_of=() disk_of=()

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

# dd_ceiling <label> <folder> <dd conv option or ""> <note> [runs]: sets
# dd_rate. With several runs the row is the run of the median wall time: one
# dd of a couple of seconds varies by a tenth from run to run here, and a
# ceiling taken from one sample moved every ratio of its pass with it.
dd_ceiling() {
  local label=$1 dir=$2 conv=$3 note=$4 runs=${5:-1}
  local out=$dir/zorva-bench-dd.bin count=$(( bytes / 16777216 )) bs=16777216
  if [ "$count" -lt 1 ]; then count=$(( bytes / 1048576 )); bs=1048576; fi
  local written=$(( count * bs ))
  local samples=() r
  dd_rate=""
  for r in $(seq 1 "$runs"); do
    log "dd: writing $count blocks of $(( bs / 1048576 )) MiB to $dir${conv:+, then $conv} (run $r of $runs)"
    local t0 t1
    t0=$(now)
    run_bg dd dd if=/dev/zero of="$out" bs="$bs" count="$count" ${conv:+conv=$conv}
    wait_all "$timeout_s" "$bg_pid" || kill_prog dd
    t1=$(now)
    rm -f "$out"
    if [ "$(cat "$work/dd.rc" 2>/dev/null || echo 1)" != 0 ]; then
      add_row "$label" n/a - - "n/a ($(grep -v records "$work/dd.err" | head -n1))"; return
    fi
    # "wall cpu-per-GiB" of this run
    samples+=("$(awk -v a="$t0" -v b="$t1" -v c="$(cpu_of dd)" -v w="$written" \
      'BEGIN { printf "%.4f %.2f", b - a, c / (w / 1073741824) }')")
  done
  local mid wall cpu
  mid=$(printf '%s\n' "${samples[@]}" | sort -n | awk -v n="${#samples[@]}" 'NR == int((n + 1) / 2)')
  wall=$(awk -v w="${mid%% *}" 'BEGIN { printf "%.2f", w }')
  cpu=${mid##* }
  dd_rate=$(rate_of "$written" "${mid%% *}")
  [ "$runs" -gt 1 ] && note="$note, median of $runs runs"
  add_row "$label" "$dd_rate" "$wall" "$cpu" "$note"
}

tmpfs_rate=""
bench_tmpfs() {
  if [ "$shm" = "$work" ]; then add_row "tmpfs write (dd)" n/a - - "n/a (no /dev/shm)"; return; fi
  dd_ceiling "tmpfs write (dd)" "$shm" "" "tmpfs write ceiling (/dev/shm)" 3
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
# xfer_wall, xfer_cpu (both programs, plus the processes in xfer_watch),
# xfer_rss (max RSS in MiB, "send/recv") and xfer_err (empty when both ended
# well; the caller verifies the files). With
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
  rm -f "$work/$tag-send".* "$work/$tag-recv".*
  code="bench-$tag-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  rm -rf "$out" "$work/cfg-$tag-recv" "$work/cfg-$tag-send"
  mkdir -p "$out" "$work/cfg-$tag-recv" "$work/cfg-$tag-send"
  xfer_err=""
  local t0 t1 r s perf_pid="" w_pid watch0=0 watch1=0 adv=()
  [ -n "$xfer_advertise" ] && adv=(ZORVA_ADVERTISE_IP=127.0.0.1)
  for w_pid in $xfer_watch; do watch0=$(awk -v a="$watch0" -v b="$(proc_cpu "$w_pid")" 'BEGIN { print a + b }'); done
  t0=$(now)
  run_bg_rss "$tag-recv" env ZORVA_CONFIG_ROOT="$work/cfg-$tag-recv" "${adv[@]}" ZORVA_STUN_URL="$stun_url" \
    "${xfer_env[@]}" "$zorva" --yes recv --signal "$signal_url" --code "$code" --out "$out" "${xfer_flags[@]}"
  r=$bg_pid
  run_bg_rss "$tag-send" env ZORVA_CONFIG_ROOT="$work/cfg-$tag-send" ZORVA_STUN_URL="$stun_url" \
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
  xfer_rss="$(rss_of "$tag-send")/$(rss_of "$tag-recv")"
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

bench_zorva() {  # bench_zorva <rung>[:<controller>]
  # "quic:bbr3": the QUIC rung with ZORVA_CC=bbr3 on both ends.
  local rung=${1//:/_} base=${1%%:*} cc="" label
  [[ $1 == *:* ]] && cc=${1#*:}
  label=$(rung_label "$base")${cc:+ ($cc)}
  if [ -z "$signal_url" ]; then add_row "$label" n/a - - "n/a (zorva_signal did not start)"; return; fi
  if ! set_rung "$base"; then add_row "$label" n/a - - "$rung_skip"; return; fi
  [ -n "$cc" ] && xfer_env+=(ZORVA_CC="$cc")
  local out=$shm/out-$rung note=verified
  if [ "$base" = disk ]; then out=$work/out-disk; note="verified, received into $tmp_parent"; fi
  log "zorva: ${gib_exact} GiB, $label"
  zorva_transfer "$rung" "$src" "$out"
  if [ -z "$xfer_err" ] && ! verify "$out/$(basename "$src")"; then xfer_err="received file differs from the original"; fi
  rm -rf "$out"
  row_rss=$xfer_rss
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
  row_rss=$xfer_rss
  if [ -n "$xfer_err" ]; then
    add_row "$label" n/a "$xfer_wall" - "n/a ($xfer_err)"; return
  fi
  local per_s; per_s=$(awk -v n="$file_count" -v t="$xfer_wall" 'BEGIN { printf "%.0f", n / t }')
  add_row "$label" "$(rate_of "$small_bytes" "$xfer_wall")" "$xfer_wall" \
    "$(awk -v c="$xfer_cpu" -v b="$small_bytes" 'BEGIN { printf "%.1f", c / (b / 1073741824) }')" \
    "verified, $per_s files/s (whole command)"
}

# ---------------------------------------------------------------- ssh rows
# start_sshd <name>: an sshd of the script's own (own host key, user key and
# configuration, a free port on 127.0.0.1; the system's sshd and ~/.ssh are
# not touched) under run_bg_rss <name>; sets ssh_cmd (the client's options),
# ssh_port and sshd_wrap, or sshd_err when it cannot start.
ssh_dir=""
ssh_cmd=()
ssh_port=""
sshd_wrap=""
sshd_err=""
start_sshd() {
  local name=$1 sshd_bin
  sshd_err=""
  sshd_bin=$(command -v sshd || { [ -x /usr/sbin/sshd ] && echo /usr/sbin/sshd; } || true)
  if [ -z "$sshd_bin" ]; then sshd_err="n/a (install openssh-server)"; return 1; fi
  if ! have ssh || ! have ssh-keygen; then sshd_err="n/a (install openssh-client)"; return 1; fi
  # sshd started by root insists on its privilege-separation directory.
  if [ "$(id -u)" = 0 ] && [ ! -d /run/sshd ]; then
    if mkdir -m 0755 /run/sshd 2>/dev/null; then made_run_sshd=1; fi
  fi
  local d=$work/ssh
  if [ -z "$ssh_dir" ]; then
    mkdir -p "$d" && chmod 700 "$d"
    ssh-keygen -q -t ed25519 -N '' -f "$d/host_key" >/dev/null
    ssh-keygen -q -t ed25519 -N '' -f "$d/user_key" >/dev/null
    cp "$d/user_key.pub" "$d/authorized_keys"
    ssh_dir=$d
  fi
  ssh_port=$(free_port)
  local sftp
  sftp=$(for p in /usr/lib/openssh/sftp-server /usr/libexec/openssh/sftp-server /usr/libexec/sftp-server; do
    [ -x "$p" ] && { echo "$p"; break; }; done)
  cat >"$d/sshd_config" <<EOF
Port $ssh_port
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
  run_bg_rss "$name" "$sshd_bin" -f "$d/sshd_config" -D -e
  sshd_wrap=$bg_pid
  ssh_cmd=(-F /dev/null -p "$ssh_port" -i "$d/user_key" -o IdentitiesOnly=yes -o StrictHostKeyChecking=no
    -o UserKnownHostsFile="$d/known_hosts" -o LogLevel=ERROR)
  if ! wait_port "$ssh_port" 10; then
    sshd_err="n/a (sshd did not start: $(head -n1 "$work/$name.err"))"
    kill_prog "$name"
    return 1
  fi
}

# stop_sshd <name>: lets sshd reap its session processes (so that their CPU
# time and memory reach its rusage), then ends it.
stop_sshd() {
  local sp
  sp=$(cat "$work/$1.pid")
  for _ in $(seq 1 100); do
    [ -z "$(pgrep -P "$sp" 2>/dev/null)" ] && break
    sleep 0.05
  done
  kill_prog "$1"
  wait_all 10 "$sshd_wrap" || true
}

bench_scp() {
  local label="scp (loopback sshd)"
  if ! have scp; then add_row "$label" n/a - - "n/a (install openssh-client)"; return; fi
  if ! start_sshd sshd; then add_row "$label" n/a - - "$sshd_err"; return; fi
  local out=$shm/out-scp
  mkdir -p "$out"
  log "scp: ${gib_exact} GiB to 127.0.0.1:$ssh_port"
  local t0 t1
  t0=$(now)
  # -v only to learn the negotiated cipher (its debug lines go to scp.err).
  run_bg_rss scp scp -v -B -F /dev/null -P "$ssh_port" -i "$ssh_dir/user_key" -o IdentitiesOnly=yes \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile="$ssh_dir/known_hosts" \
    "$src" "$(id -un)@127.0.0.1:$out/"
  local scp_wrap=$bg_pid
  wait_all "$timeout_s" "$scp_wrap" || kill_prog scp
  t1=$(now)
  stop_sshd sshd
  local wall; wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  local cipher
  cipher=$(sed -n 's/.*kex: client->server cipher: \([^ ]*\).*/\1/p' "$work/scp.err" | head -n1)
  grep -v '^debug' "$work/scp.err" >"$work/scp-errors.txt" || true
  row_rss="$(rss_of scp)/$(rss_of sshd)"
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

# The small-file folder by the usual tools, for comparison with zorva's
# small-file rows: rsync over ssh, rsync to an rsync daemon, tar through
# ssh. Each row counts the whole command (login included) and the CPU of
# both ends.
small_row() {  # small_row <label> <wall> <cpu s> <rc> <out dir> <error files...>
  local label=$1 wall=$2 cpu=$3 rc=$4 out=$5; shift 5
  if [ "$rc" != 0 ]; then
    add_row "$label" n/a "$wall" - "n/a ($(first_error "$@"))"
  elif ! diff -r "$shm/small/tree" "$out/tree" >/dev/null 2>&1; then
    add_row "$label" n/a "$wall" - "n/a (received tree differs from the original)"
  else
    local per_s; per_s=$(awk -v n="$file_count" -v t="$wall" 'BEGIN { printf "%.0f", n / t }')
    add_row "$label" "$(rate_of "$small_bytes" "$wall")" "$wall" \
      "$(awk -v c="$cpu" -v b="$small_bytes" 'BEGIN { printf "%.1f", c / (b / 1073741824) }')" \
      "verified, $per_s files/s (whole command)"
  fi
  rm -rf "$out"
}

bench_small_ssh() {  # bench_small_ssh rsync|tar
  local tool=$1 label
  case $tool in
    rsync) label="rsync -a over ssh, $file_count files" ;;
    tar) label="tar piped through ssh, $file_count files" ;;
  esac
  if ! have "$tool"; then add_row "$label" n/a - - "n/a (install $tool)"; return; fi
  make_small_tree
  if ! start_sshd "sshd-$tool"; then add_row "$label" n/a - - "$sshd_err"; return; fi
  local out=$shm/out-small-$tool user; user=$(id -un)
  rm -rf "$out"; mkdir -p "$out"
  log "$label"
  local t0 t1
  t0=$(now)
  if [ "$tool" = rsync ]; then
    run_bg_rss "small-$tool" rsync -a -e "ssh ${ssh_cmd[*]}" "$shm/small/tree" "$user@127.0.0.1:$out/"
  else
    # The receiving tar runs in sshd's session: its CPU and memory count there.
    run_bg_rss "small-$tool" bash -c 'tar -C "$1" -cf - tree | ssh "${@:4}" "$2@127.0.0.1" "tar -C $3 -xf -"' \
      tar "$shm/small" "$user" "$out" "${ssh_cmd[@]}"
  fi
  local w=$bg_pid
  wait_all "$timeout_s" "$w" || kill_prog "small-$tool"
  t1=$(now)
  stop_sshd "sshd-$tool"
  local wall cpu
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  cpu=$(awk -v a="$(cpu_of "small-$tool")" -v b="$(cpu_of "sshd-$tool")" 'BEGIN { printf "%.3f", a + b }')
  row_rss="$(rss_of "small-$tool")/$(rss_of "sshd-$tool")"
  small_row "$label" "$wall" "$cpu" "$(cat "$work/small-$tool.rc" 2>/dev/null || echo 1)" "$out" \
    "$work/small-$tool.err" "$work/sshd-$tool.err"
}

bench_small_rsyncd() {
  local label="rsync -a to rsyncd, $file_count files"
  if ! have rsync; then add_row "$label" n/a - - "n/a (install rsync)"; return; fi
  make_small_tree
  local out=$shm/out-small-rsyncd port; port=$(free_port)
  rm -rf "$out"; mkdir -p "$out"
  cat >"$work/rsyncd.conf" <<EOF
pid file = $work/rsyncd.pidfile
use chroot = no
address = 127.0.0.1
[bench]
  path = $out
  read only = no
  uid = $(id -u)
  gid = $(id -g)
EOF
  rm -f "$work/rsyncd.pidfile"
  run_bg_rss rsyncd rsync --daemon --no-detach --config="$work/rsyncd.conf" --port="$port"
  local dwrap=$bg_pid
  if ! wait_port "$port" 10; then
    add_row "$label" n/a - - "n/a (rsync daemon did not start: $(head -n1 "$work/rsyncd.err"))"
    kill_prog rsyncd; return
  fi
  log "$label"
  local t0 t1
  t0=$(now)
  run_bg_rss small-rsyncd rsync -a "$shm/small/tree" "rsync://127.0.0.1:$port/bench/"
  local w=$bg_pid
  wait_all "$timeout_s" "$w" || kill_prog small-rsyncd
  t1=$(now)
  # The daemon serves each connection in a child process: let it be reaped.
  local dp; dp=$(cat "$work/rsyncd.pid")
  for _ in $(seq 1 100); do
    [ -z "$(pgrep -P "$dp" 2>/dev/null)" ] && break
    sleep 0.05
  done
  kill_prog rsyncd
  wait_all 10 "$dwrap" || true
  local wall cpu
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  cpu=$(awk -v a="$(cpu_of small-rsyncd)" -v b="$(cpu_of rsyncd)" 'BEGIN { printf "%.3f", a + b }')
  row_rss="$(rss_of small-rsyncd)/$(rss_of rsyncd)"
  small_row "$label" "$wall" "$cpu" "$(cat "$work/small-rsyncd.rc" 2>/dev/null || echo 1)" "$out" \
    "$work/small-rsyncd.err" "$work/rsyncd.err"
}

# ---------------------------------------------------------------- report
# The lower of the network and the tmpfs write ceiling of pass $1 (the pass
# being run when not given).
lower_ceiling() {
  local n=${net_rate:-0} t=${tmpfs_rate:-0}
  if [ -n "${1:-}" ]; then n=${net_of[$1]:-0}; t=${tmpfs_of[$1]:-0}; fi
  awk -v a="$n" -v b="$t" 'BEGIN { c = a; if (b > 0 && (c == 0 || b < c)) c = b; print c }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# fmt_num <decimals>: a number read on standard input with that many decimals ("-" for anything else).
fmt_num() { awk -v d="$1" '{ if ($1 ~ /^[0-9.]+$/) printf "%." d "f\n", $1; else print "-" }'; }

ratio() {  # ratio <rate> <ceiling>: "-" unless both are numbers and the ceiling is above 0
  if [[ $1 =~ ^[0-9.]+$ ]] && [[ ${2:-} =~ ^[0-9.]+$ ]] && awk -v c="$2" 'BEGIN { exit !(c > 0) }'; then
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
  else
    echo -
  fi
}

row_fmt="%-38s %8s %8s %10s %7s %7s %6s %11s  %s\n"
table_head() {
  # shellcheck disable=SC2059
  printf "$row_fmt" path GiB/s "wall s" "CPU s/GiB" "x ceil" "x disk" load "RSS MiB" note
}

print_table() {
  echo
  local busy_note=""
  [ -n "$busy" ] && busy_note=", busy: stress-ng --cpu $busy_cpus"
  echo "Loopback transfer benchmark: ${gib_exact} GiB file, $(nproc) CPUs, $passes pass(es)$busy_note," \
    "load at the end $(cut -d" " -f1-3 /proc/loadavg), $(uname -r), $(date -u +%Y-%m-%dT%H:%MZ)"
  local p row rp label rate wall cpu note load rss
  for p in $(seq 1 "$passes"); do
    echo
    echo "Pass $p of $passes (ceiling: $(lower_ceiling "$p") GiB/s):"
    table_head
    for row in "${rows[@]}"; do
      IFS='|' read -r rp label rate wall cpu note load rss <<<"$row"
      [ "$rp" = "$p" ] || continue
      # shellcheck disable=SC2059
      printf "$row_fmt" "$label" "$rate" "$wall" "$cpu" "$(ratio "$rate" "$(lower_ceiling "$p")")" \
        "$(ratio "$rate" "${disk_of[$p]:-}")" "$load" "$rss" "$note"
    done
  done
  if [ "$passes" -gt 1 ]; then
    # Medians per row over the passes (rate, wall, CPU and each ratio on its
    # own), with the range of the load the row saw and its largest memory.
    echo
    echo "Medians of the $passes passes (each ratio the median of the passes' own ratios):"
    table_head
    local labels=() l seen
    for row in "${rows[@]}"; do
      IFS='|' read -r rp label _ <<<"$row"
      seen=""
      for l in "${labels[@]}"; do [ "$l" = "$label" ] && seen=1; done
      [ -n "$seen" ] || labels+=("$label")
    done
    for l in "${labels[@]}"; do
      local rates=() walls=() cpus=() rns=() rds=() loads=() rss_s=() rss_r=() last_note=""
      for row in "${rows[@]}"; do
        IFS='|' read -r rp label rate wall cpu note load rss <<<"$row"
        [ "$label" = "$l" ] || continue
        last_note=$note
        loads+=("$load")
        [[ $rate =~ ^[0-9.]+$ ]] || continue
        rates+=("$rate"); walls+=("$wall"); cpus+=("$cpu")
        rns+=("$(ratio "$rate" "$(lower_ceiling "$rp")")")
        rds+=("$(ratio "$rate" "${disk_of[$rp]:-}")")
        rss_s+=("${rss%%/*}"); rss_r+=("${rss##*/}")
      done
      local load_range; load_range=$(printf '%s\n' "${loads[@]}" | sort -n | awk 'NR == 1 { a = $1 } { b = $1 } END { if (a == b) print a; else print a "-" b }')
      if [ ${#rates[@]} -eq 0 ]; then
        # shellcheck disable=SC2059
        printf "$row_fmt" "$l" n/a - - - - "$load_range" - "$last_note"
        continue
      fi
      local med_rss="-" mx
      if [[ ${rss_s[0]} =~ ^[0-9]+$ ]]; then
        mx=$(printf '%s\n' "${rss_s[@]}" | sort -n | tail -n1)
        med_rss=$mx
        if [ "${rss_r[0]}" != "${rss_s[0]}" ] || [[ $rss == */* ]]; then
          med_rss="$mx/$(printf '%s\n' "${rss_r[@]}" | sort -n | tail -n1)"
        fi
      fi
      # shellcheck disable=SC2059
      printf "$row_fmt" "$l" "$(printf '%s\n' "${rates[@]}" | median | fmt_num 3)" \
        "$(printf '%s\n' "${walls[@]}" | median | fmt_num 2)" "$(printf '%s\n' "${cpus[@]}" | median | fmt_num 2)" \
        "$(printf '%s\n' "${rns[@]}" | grep -v '^-$' | median | fmt_num 2)" \
        "$(printf '%s\n' "${rds[@]}" | grep -v '^-$' | median | fmt_num 2)" "$load_range" "$med_rss" \
        "${#rates[@]} good run(s)"
    done
  fi
  echo
  echo "x ceil: against the lower of iperf3 and the tmpfs write of the same pass; x disk: against the fsync disk"
  echo "write of the same pass. GiB/s counts the whole command (zorva: meeting, hashing and transfer; scp, rsync"
  echo "and tar: login and copy). CPU s/GiB is user+sys of both ends (zorva send+recv, plus the relay or TURN"
  echo "server on relayed rows; the client and the server with its children for scp, rsync and tar). load: the"
  echo "one-minute load average when the row ended. RSS MiB: the largest resident memory of each end, sender/"
  echo "receiver (scp, rsync, tar: client/server), the largest of the passes in the medians."
}

profile_slow_paths() {
  local mode=${ZORVA_BENCH_PERF:-0}
  [ "$mode" = 1 ] || [ "$mode" = all ] || return 0
  if ! have perf; then echo "perf: n/a (install linux-perf)"; return 0; fi
  local keep=$tmp_parent/zorva-bench-perf
  mkdir -p "$keep"
  local row rp label rate t ceiling
  for row in "${rows[@]}"; do
    IFS='|' read -r rp label rate _ <<<"$row"
    [ "$rp" = 1 ] || continue
    ceiling=$(lower_ceiling "$rp")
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
# --busy: a CPU load of the script's own beside every row.
busy_pid=""
start_busy() {
  [ -n "$busy" ] || return 0
  if ! have stress-ng; then
    echo "transfer_bench: --busy needs stress-ng (install stress-ng)" >&2
    exit 2
  fi
  log "busy: stress-ng --cpu $busy_cpus beside every row"
  run_bg busy stress-ng --cpu "$busy_cpus" --cpu-load 100 --timeout 0
  busy_pid=$bg_pid
  # Let the load average see it before the first row.
  sleep 5
}

make_source
start_signal || true
case " $paths " in *" turn "*) start_coturn || log "coturn not available: the TURN row is skipped" ;; esac
start_busy
for pass in $(seq 1 "$passes"); do
  log "pass $pass of $passes"
  net_rate=""; tmpfs_rate=""; disk_rate=""
  bench_iperf
  bench_tmpfs
  bench_disk
  net_of[$pass]=$net_rate; tmpfs_of[$pass]=$tmpfs_rate; disk_of[$pass]=$disk_rate
  for p in $paths; do
    case $p in
      https | quic | turn | tcprelay | wsrelay | disk) bench_zorva "$p" ;;
      quic:* | turn:* | wsrelay:*) bench_zorva "$p" ;;
      scp) bench_scp ;;
      files) bench_small https; bench_small quic; bench_small_ssh rsync; bench_small_rsyncd; bench_small_ssh tar ;;
      files-https) bench_small https ;;
      files-quic) bench_small quic ;;
      files-rsync) bench_small_ssh rsync ;;
      files-rsyncd) bench_small_rsyncd ;;
      files-tar) bench_small_ssh tar ;;
      *) log "unknown path \"$p\" in ZORVA_BENCH_PATHS (https quic turn tcprelay wsrelay disk scp files files-https files-quic files-rsync files-rsyncd files-tar)" ;;
    esac
  done
done
print_table
profile_slow_paths
# The lossy path is a row of its own: with --busy it runs beside the same load.
if [ "${ZORVA_BENCH_LOSSY:-1}" != 0 ] && [ -f "$src_root/bench/lossy_path_bench.sh" ]; then
  echo
  echo "Lossy path (bench/lossy_path_bench.sh${busy:+, beside the same stress-ng}):"
  ZORVA_LOSSY_BUILD="${ZORVA_LOSSY_BUILD:-$build}" bash "$src_root/bench/lossy_path_bench.sh" ||
    echo "lossy_path_bench.sh ended with status $?"
fi
if [ -n "$busy_pid" ]; then kill_prog busy; wait_all 10 "$busy_pid" || true; fi
