#!/usr/bin/env bash
# Loopback transfer benchmark. From a fresh clone, one command:
#
#     bash bench/transfer_bench.sh
#
# It builds the optimised programs if needed (build-release, as scripts/run.sh
# does), then measures on 127.0.0.1, in one run:
#   - the network ceiling: iperf3, one TCP stream;
#   - the disk write ceiling: dd of the transfer size in 16 MiB blocks,
#     buffered, ending with fdatasync (conv=fdatasync: the time includes
#     getting the data onto the disk);
#   - zorva send -> zorva recv of one file of random bytes through a local
#     zorva_signal, by HTTPS direct and by QUIC direct;
#   - scp through an sshd the script starts itself (own host key, own user key,
#     own config, a free port; the system's sshd and ~/.ssh are not touched);
# checks every received file against the original (BLAKE3 or cmp) and prints a
# table: GiB/s, wall seconds, CPU seconds (user+sys of every process on both
# ends) per GiB, and the ratio to the network and to the disk ceiling.
#
# Settings (environment):
#   ZORVA_BENCH_GIB=4        file size in GiB (decimals allowed, e.g. 0.25)
#   ZORVA_BENCH_TMP=<dir>    where the temporary files go (default: $TMPDIR or
#                            /var/tmp); the disk ceiling is measured there
#                            (/dev/shm takes the disk out of the picture)
#   ZORVA_BENCH_BUILD=<dir>  build folder holding bin/zorva and bin/zorva_signal
#                            (default: build-release in the source tree)
#   ZORVA_BENCH_JOBS=<n>     build jobs (default: nproc)
#   ZORVA_BENCH_PATHS="https quic scp"  which transfers to run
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

src_root=$(cd "$(dirname "$0")/.." && pwd)
gib=${ZORVA_BENCH_GIB:-4}
build=${ZORVA_BENCH_BUILD:-$src_root/build-release}
jobs=${ZORVA_BENCH_JOBS:-$(nproc)}
paths=${ZORVA_BENCH_PATHS:-https quic scp}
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
  rm -rf "$work"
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
    [ "$(date +%s)" -ge "$deadline" ] && return 1
    n=$(( n + 1 ))
    if [ -n "$give_up" ] && [ $(( n % 10 )) = 0 ] && grep -qE "$give_up" "${give_up_files[@]}" 2>/dev/null; then
      return 2
    fi
    sleep 0.05
  done
  for p in "$@"; do wait "$p" 2>/dev/null || true; done
  return 0
}

kill_prog() {  # kill_prog <name>: ends the program a run_bg started
  local p
  p=$(cat "$work/$1.pid" 2>/dev/null || true)
  [ -n "$p" ] && kill "$p" 2>/dev/null || true
}

free_port() {  # a TCP port on 127.0.0.1 nobody listens on
  local p
  for _ in $(seq 1 200); do
    p=$(( 20000 + RANDOM % 40000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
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
  mkdir -p "$work/src"
  src=$work/src/zorva-bench.bin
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

bench_disk() {
  local label="disk write (dd, fdatasync)"
  local out=$work/disk.bin count=$(( bytes / 16777216 )) bs=16777216
  if [ "$count" -lt 1 ]; then count=$(( bytes / 1048576 )); bs=1048576; fi
  log "dd: writing $count blocks of $(( bs / 1048576 )) MiB to $work, then fdatasync"
  local t0 t1
  t0=$(now)
  run_bg dd dd if=/dev/zero of="$out" bs="$bs" count="$count" conv=fdatasync
  wait_all "$timeout_s" "$bg_pid" || kill_prog dd
  t1=$(now)
  rm -f "$out"
  if [ "$(cat "$work/dd.rc" 2>/dev/null || echo 1)" != 0 ]; then
    add_row "$label" n/a - - "n/a ($(grep -v records "$work/dd.err" | head -n1))"; return
  fi
  local written=$(( count * bs ))
  local wall; wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  disk_rate=$(rate_of "$written" "$wall")
  local cpu; cpu=$(awk -v c="$(cpu_of dd)" -v b="$written" 'BEGIN { printf "%.2f", c / (b / 1073741824) }')
  add_row "$label" "$disk_rate" "$wall" "$cpu" "disk ceiling ($tmp_parent)"
}

# ---------------------------------------------------------------- zorva
signal_url=""
# Nothing leaves the machine: the programs ask a loopback STUN address (no
# server answers there; direct paths on loopback need none) instead of the
# public default.
stun_url=${ZORVA_STUN_URL:-stun:127.0.0.1:$(( 20000 + RANDOM % 40000 ))}
start_signal() {
  run_bg signal "$zorva_signal" -addr 127.0.0.1:0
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
  log "zorva_signal on $signal_url"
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

# zorva_transfer <transport> <tag>: one send/recv pair; sets xfer_wall,
# xfer_cpu, xfer_err (empty on success). With perf_out set, both programs
# are profiled into "$perf_out".
perf_out=""
zorva_transfer() {
  local transport=$1 tag=$2
  local code
  code="bench-$transport-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  local out=$work/out-$tag
  rm -rf "$out"; mkdir -p "$out" "$work/cfg-$tag-recv" "$work/cfg-$tag-send"
  xfer_err=""
  local t0 t1 r s perf_pid=""
  t0=$(now)
  run_bg "$tag-recv" env ZORVA_CONFIG_ROOT="$work/cfg-$tag-recv" ZORVA_ADVERTISE_IP=127.0.0.1 \
    ZORVA_STUN_URL="$stun_url" \
    "$zorva" --yes recv --signal "$signal_url" --code "$code" --out "$out" --transport "$transport"
  r=$bg_pid
  run_bg "$tag-send" env ZORVA_CONFIG_ROOT="$work/cfg-$tag-send" ZORVA_STUN_URL="$stun_url" \
    "$zorva" --yes send --signal "$signal_url" --code "$code" --transport "$transport" "$src"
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
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
  fi
  xfer_wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  xfer_cpu=$(awk -v a="$(cpu_of "$tag-recv")" -v b="$(cpu_of "$tag-send")" 'BEGIN { printf "%.3f", a + b }')
  if [ -z "$xfer_err" ]; then
    local rc_r rc_s
    rc_r=$(cat "$work/$tag-recv.rc" 2>/dev/null || echo 1)
    rc_s=$(cat "$work/$tag-send.rc" 2>/dev/null || echo 1)
    if [ "$rc_r" != 0 ] || [ "$rc_s" != 0 ]; then
      xfer_err="exit $rc_s/$rc_r: $(first_error "$work/$tag-send.err" "$work/$tag-recv.err" \
        "$work/$tag-send.out" "$work/$tag-recv.out")"
    elif ! verify "$out/$(basename "$src")"; then
      xfer_err="received file differs from the original"
    fi
  fi
  rm -rf "$out"
}

bench_zorva() {  # bench_zorva <transport>
  local transport=$1 label="zorva $1 direct"
  if [ -z "$signal_url" ]; then add_row "$label" n/a - - "n/a (zorva_signal did not start)"; return; fi
  log "zorva: ${gib_exact} GiB by $transport direct"
  zorva_transfer "$transport" "$transport"
  if [ -n "$xfer_err" ]; then
    log "zorva $transport: $xfer_err"
    add_row "$label" n/a "$xfer_wall" - "n/a ($xfer_err)"
    return
  fi
  # The sender reports how long hashing the offer took ("hashed 4.3 GB in 3.9s").
  local hashed
  hashed=$(cat "$work/$transport-send.out" "$work/$transport-send.err" 2>/dev/null | tr '\r' '\n' |
    sed -n 's/.*hashed .* in \([0-9.]*\)s.*/\1/p' | tail -n1)
  add_row "$label" "$(rate_of "$bytes" "$xfer_wall")" "$xfer_wall" \
    "$(awk -v c="$xfer_cpu" -v g="$gib_exact" 'BEGIN { printf "%.2f", c / g }')" \
    "verified${hashed:+, sender hashed the file in $hashed s first}"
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
  local out=$work/out-scp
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
print_table() {
  local fmt="%-28s %8s %8s %10s %8s %8s  %s\n"
  echo
  echo "Loopback transfer benchmark: ${gib_exact} GiB file, $(nproc) CPUs, load $(cut -d" " -f1-3 /proc/loadavg), $(uname -r), $(date -u +%Y-%m-%dT%H:%MZ)"
  # shellcheck disable=SC2059
  printf "$fmt" path GiB/s "wall s" "CPU s/GiB" "x net" "x disk" note
  local row label rate wall cpu note rn rd
  for row in "${rows[@]}"; do
    IFS='|' read -r label rate wall cpu note <<<"$row"
    rn=-; rd=-
    if [[ $rate =~ ^[0-9.]+$ ]]; then
      [ -n "$net_rate" ] && rn=$(awk -v a="$rate" -v b="$net_rate" 'BEGIN { printf "%.2f", a / b }')
      [ -n "$disk_rate" ] && rd=$(awk -v a="$rate" -v b="$disk_rate" 'BEGIN { printf "%.2f", a / b }')
    fi
    # shellcheck disable=SC2059
    printf "$fmt" "$label" "$rate" "$wall" "$cpu" "$rn" "$rd" "$note"
  done
  echo "GiB/s counts the whole command (zorva: meeting, hashing and transfer; scp: login and copy)."
  echo "CPU s/GiB is user+sys of both ends (zorva send+recv; scp+ssh and sshd with its children)."
}

profile_slow_paths() {
  local mode=${ZORVA_BENCH_PERF:-0}
  [ "$mode" = 1 ] || [ "$mode" = all ] || return 0
  if ! have perf; then echo "perf: n/a (install linux-perf)"; return 0; fi
  local ceiling
  ceiling=$(awk -v a="${net_rate:-0}" -v b="${disk_rate:-0}" \
    'BEGIN { c = a; if (b > 0 && (c == 0 || b < c)) c = b; print c }')
  local keep=$tmp_parent/zorva-bench-perf
  mkdir -p "$keep"
  local row label rate t
  for row in "${rows[@]}"; do
    IFS='|' read -r label rate _ <<<"$row"
    [[ $label == zorva* ]] || continue
    [[ $rate =~ ^[0-9.]+$ ]] || continue
    [ "$mode" = all ] || awk -v r="$rate" -v c="$ceiling" 'BEGIN { exit !(r < c / 2) }' || continue
    t=${label#zorva }; t=${t% direct}
    perf_out=$keep/perf-$t.data
    log "perf: profiling zorva $t ($rate GiB/s; lower ceiling $ceiling GiB/s)"
    zorva_transfer "$t" "perf-$t"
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
bench_disk
start_signal || true
for p in $paths; do
  case $p in
    https | quic) bench_zorva "$p" ;;
    scp) bench_scp ;;
    *) log "unknown path \"$p\" in ZORVA_BENCH_PATHS (https, quic, scp)" ;;
  esac
done
print_table
profile_slow_paths
