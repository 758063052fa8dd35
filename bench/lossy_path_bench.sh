#!/usr/bin/env bash
# A long, lossy path between two network namespaces, and zorva by QUIC direct
# and by HTTPS direct over it, side by side:
#
#     sudo bash bench/lossy_path_bench.sh
#
# Host A (sender, and the signalling hub) and host B (receiver) reach each
# other through a wire namespace in which the frames are delayed by
# vde_switch and wirefilter (Debian package vde2), half the round trip in each
# direction; each host drops a share of the packets it receives with an
# nftables rule (numgen random mod 100 < N drop). Each run sends one file of
# random bytes from tmpfs to tmpfs, checks it, and prints the rate of the
# whole command and the CPU seconds (both programs, user+sys) per GiB, and
# logs how much host A sent (retransmissions included) and what share of it
# the wire itself dropped before the loss rule (its delay processes, in user
# space, have a rate of their own), the drops the wire's links counted, and
# each program's CPU seconds; the medians close the output, one line per
# path (rate and CPU seconds per GiB, each the median of the runs):
#
#     lossy quic  median 31.2 MB/s, 14.40 CPU-s/GiB (3 runs)
#
# Each run's line also holds the largest resident memory of each program
# (max RSS) and the load average when it ended.
#
# The wire stands for a network, which does not slow down when the hosts are
# busy; its two processes (vde_switch and wirefilter) run in user space, and
# beside a CPU load at normal priority they waited for a CPU, dropped frames
# of their own (1-6 % of QUIC's bytes, on top of the loss rule) and delayed
# the rest, which the programs paid for in retransmissions and rate. So they
# run at a real-time priority (SCHED_FIFO 10): each frame is forwarded as
# soon as it is due, whatever else runs. A raised nice value (-20) was not
# enough: with session autogroups a task's nice value only ranks it within
# its own session. The programs keep their normal priority. What the wire
# still drops of a burst is mostly the datagram socket from vde_switch to
# wirefilter running full (its buffer holds about 90 frames): a tenth or more
# of HTTPS's bytes, under 1 % of QUIC's paced ones in most runs (up to 3 %).
#
# What the wire bills to the programs: as at a NIC, a host's frames end at
# its own link. The wire's side of each link is served by a kernel thread of
# its own (threaded NAPI, at the wire's scheduling), which forwards them
# through the bridge, cuts offloaded bursts into frames at the tap and wakes
# the wire's process; the sending program pays for its own stack and for
# handing each burst to that thread (one wake-up, as a NIC's doorbell). The
# veth did all of that in the sender's own softirq before: with QUIC's
# bursts (a dozen datagrams each) a seventh to a sixth of the sender's CPU,
# most of it the cutting at the tap, the bridge's netfilter hooks and waking
# the wire's process (on an idle CPU an inter-processor interrupt, costly in
# a virtual machine). A veth hands its peer's thread only a UDP socket's
# offloaded bursts, so TCP's (up to 64 KiB) still cross the bridge in the
# sending program's softirq, one pass per burst (1-2 % of the HTTPS
# sender's CPU); a link without segmentation offload would instead make the
# host cut TCP itself, which a NIC does not.
# Frames toward a host enter its stack in the wire process's write (as a
# NIC's interrupt, outside the receiving program). The bridges skip the
# netfilter hooks that a loaded br_netfilter module runs on every bridged
# frame of every namespace: no rule of the wire needs them (the loss rule
# and the counters are the hosts'). The wire's own CPU seconds (processes and
# threads) are logged with each run and left out of the CPU-s/GiB.
#
# Settings (environment):
#   ZORVA_LOSSY_RTT_MS=100     added round trip in ms
#   ZORVA_LOSSY_LOSS=1         percent of packets dropped on arrival, each way
#   ZORVA_LOSSY_MIB=256        file size in MiB
#   ZORVA_LOSSY_RUNS=3         runs per path
#   ZORVA_LOSSY_PATHS="quic https"  a path may name the QUIC controller of
#                              both hosts: "quic:cubic quic:bbr quic:bbr3 https"
#                              runs the three side by side, interleaved; the
#                              path "fec" is QUIC with forward error correction
#                              at the sender (ZORVA_FEC=1), "fec:cubic" with a
#                              controller named: "quic fec" sets them side by side
#   ZORVA_LOSSY_TIMEOUT=300    longest time one transfer may take, in s
#   ZORVA_LOSSY_BUILD=<dir>    folder holding bin/zorva and bin/zorva_signal
#                              (default build-release in the source tree,
#                              built when it has a build tree)
#   ZORVA_LOSSY_PREFIX=zq_lp   prefix of the namespaces, links and files made here
#   ZORVA_LOSSY_KEEP=1         keep the programs' logs (the folder is named at the end)
#   ZORVA_LOSSY_ENV="K=V ..."  extra environment of both programs (ZORVA_CC=bbr, ...)
#   ZORVA_LOSSY_FILES=N        send a folder of N files of 4 KiB (in 10 folders)
#                              instead of the one file; rates in files/s
#   ZORVA_LOSSY_B=<zorva>      a second zorva (B) run beside the first (A) in
#                              every run of every path (A first in odd runs,
#                              B first in even ones), with medians of each
#   ZORVA_LOSSY_WIRE_PRIO=fifo the wire's scheduling: fifo (SCHED_FIFO 10),
#                              nice (nice -20) or normal (as the programs)
#   ZORVA_LOSSY_WIRE_QUEUE=4096 frames each tap of the wire queues (the
#                              earlier wire: _PRIO=normal _QUEUE=500)
#   ZORVA_LOSSY_WIRE_FORWARD=wire  who runs the wire's forwarding of a host's
#                              frames: wire (its own threads, as above) or
#                              hosts (the sending program, with the bridges'
#                              netfilter hooks on: the wire before this)
# Needs root (namespaces), ip, nft, vde_switch, wirefilter, b3sum, openssl
# (and ethtool for the wire's own forwarding threads).
# Nothing leaves the namespaces: the programs ask a STUN address where
# nothing answers, and the hub runs on host A.
set -euo pipefail
# Everything runs on this machine: no NAT64 look-up (a DNS query) before dialling.
export ZORVA_NAT64_DISCOVERY="${ZORVA_NAT64_DISCOVERY:-off}"

src_root=$(cd "$(dirname "$0")/.." && pwd)
rtt=${ZORVA_LOSSY_RTT_MS:-100}
loss=${ZORVA_LOSSY_LOSS:-1}
mib=${ZORVA_LOSSY_MIB:-256}
runs=${ZORVA_LOSSY_RUNS:-3}
paths=${ZORVA_LOSSY_PATHS:-quic https}
timeout_s=${ZORVA_LOSSY_TIMEOUT:-300}
build=${ZORVA_LOSSY_BUILD:-$src_root/build-release}
pfx=${ZORVA_LOSSY_PREFIX:-zq_lp}
files=${ZORVA_LOSSY_FILES:-}
zorva_b=${ZORVA_LOSSY_B:-}
wire_prio=${ZORVA_LOSSY_WIRE_PRIO:-fifo}
wire_queue=${ZORVA_LOSSY_WIRE_QUEUE:-4096}
wire_forward=${ZORVA_LOSSY_WIRE_FORWARD:-wire}

log() { printf '[lossy] %s\n' "$*" >&2; }
need() { command -v "$1" >/dev/null 2>&1 || { echo "lossy_path_bench: $1 not found${2:+ (install $2)}" >&2; exit 2; }; }
[ "$(id -u)" = 0 ] || { echo "lossy_path_bench: needs root for network namespaces" >&2; exit 2; }
need ip iproute2; need nft nftables; need vde_switch vde2; need wirefilter vde2; need b3sum b3sum; need openssl openssl
# wire_run starts a process at the wire's scheduling, wire_set gives it to a
# running one (by pid).
case $wire_prio in
  fifo) wire_run=(chrt -f 10) wire_set=(chrt -f -p 10) ;;
  nice) wire_run=(nice -n -20) wire_set=(renice -n -20 -p) ;;
  normal) wire_run=() wire_set=() ;;
  *) echo "lossy_path_bench: ZORVA_LOSSY_WIRE_PRIO is fifo, nice or normal" >&2; exit 2 ;;
esac
case $wire_forward in
  wire) need ethtool ethtool ;;
  hosts) ;;
  *) echo "lossy_path_bench: ZORVA_LOSSY_WIRE_FORWARD is wire or hosts" >&2; exit 2 ;;
esac
if ! [[ $rtt =~ ^[0-9]+$ && $loss =~ ^[0-9]+$ && $mib =~ ^[0-9]+$ && $runs =~ ^[0-9]+$ && $wire_queue =~ ^[0-9]+$ ]] ||
  [ "$mib" -lt 1 ]; then
  echo "lossy_path_bench: ZORVA_LOSSY_RTT_MS, _LOSS, _MIB, _RUNS and _WIRE_QUEUE are whole numbers" >&2
  exit 2
fi

if [ -f "$build/build.ninja" ]; then ninja -C "$build" zorva zorva_signal >&2; fi
zorva=$build/bin/zorva
zorva_signal=$build/bin/zorva_signal
[ -x "$zorva" ] && [ -x "$zorva_signal" ] || { echo "lossy_path_bench: no programs in $build/bin" >&2; exit 2; }

na=${pfx}a nb=${pfx}b nw=${pfx}w
ip_a=10.99.0.1 ip_b=10.99.0.2
work=$(mktemp -d "${TMPDIR:-/dev/shm}/${pfx}.XXXXXX")
pgroups=()  # process groups started here (setsid), ended by their id
napi_pids=()  # the wire's forwarding threads (kernel threads, ended with their links)

cleanup() {
  local g
  for g in "${pgroups[@]}"; do kill -- "-$g" 2>/dev/null || true; done
  for f in "$work"/*.pid; do
    [ -f "$f" ] || continue
    kill "$(cat "$f")" 2>/dev/null || true
  done
  for n in "$na" "$nb" "$nw"; do ip netns del "$n" 2>/dev/null || true; done
  if [ -n "${ZORVA_LOSSY_KEEP:-}" ]; then echo "lossy_path_bench: logs kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_ns() { local n=$1; shift; ip netns exec "$n" "$@"; }

# ---------------------------------------------------------------- the path
log "namespaces $na, $nb and the wire $nw: ${rtt} ms round trip, ${loss}% loss each way, the wire's scheduling: $wire_prio, its forwarding: $wire_forward"
for n in "$na" "$nb" "$nw"; do ip netns del "$n" 2>/dev/null || true; ip netns add "$n"; in_ns "$n" ip link set lo up; done
ip link add "${pfx}a0" netns "$na" type veth peer name "${pfx}a1" netns "$nw"
ip link add "${pfx}b0" netns "$nb" type veth peer name "${pfx}b1" netns "$nw"
in_ns "$na" ip addr add "$ip_a/24" dev "${pfx}a0"
in_ns "$nb" ip addr add "$ip_b/24" dev "${pfx}b0"
in_ns "$na" ip link set "${pfx}a0" up
in_ns "$nb" ip link set "${pfx}b0" up
# In the wire: bridge A with host A's link and tap A, bridge B with host B's
# link and tap B; the vde hub on tap A and wirefilter between it and tap B
# carry (and delay) every frame between the two bridges.
in_ns "$nw" ip tuntap add dev "${pfx}tA" mode tap
in_ns "$nw" ip tuntap add dev "${pfx}tB" mode tap
for s in A B; do
  lc=$(echo "$s" | tr AB ab)
  in_ns "$nw" ip link add "${pfx}br$s" type bridge
  in_ns "$nw" ip link set "${pfx}${lc}1" master "${pfx}br$s"
  in_ns "$nw" ip link set "${pfx}t$s" master "${pfx}br$s"
  for d in "${pfx}br$s" "${pfx}${lc}1" "${pfx}t$s"; do in_ns "$nw" ip link set "$d" up; done
done
# Frames wait in each tap's queue until the wire's process reads them; the
# default queue (500 frames) dropped the ends of HTTPS's bursts.
for s in A B; do in_ns "$nw" ip link set "${pfx}t$s" txqueuelen "$wire_queue"; done
if [ "$wire_forward" = wire ]; then
  # A host's frames end at its link, as at a NIC: the wire's side of each
  # link hands them to a thread of its own (threaded NAPI, which needs the
  # veth's NAPI, on with GRO), which forwards them through the bridge, cuts
  # offloaded bursts into frames at the tap and wakes the wire's process.
  # Without it all of that ran in the sending program's own softirq, and
  # waking the wire's process on an idle CPU (an inter-processor interrupt,
  # costly in a virtual machine) was billed to the sender.
  napi_before=$(ps -eo pid=,comm= | awk '$2 ~ /^napi\// { print $1 }')
  for s in a b; do
    in_ns "$nw" ethtool -K "${pfx}${s}1" gro on rx-udp-gro-forwarding on
    in_ns "$nw" sh -c "echo 1 >/sys/class/net/${pfx}${s}1/threaded"
  done
  # The threads keep the wire's scheduling (ZORVA_LOSSY_WIRE_PRIO), as its
  # processes do. A thread's name is "napi/<link>-<id>", cut to 15 characters.
  for p in $(ps -eo pid=,comm= | awk -v a="napi/${pfx}a1-" -v b="napi/${pfx}b1-" -v old="$napi_before" '
      function ours(c, l) { return index(c, l) == 1 || (length(c) == 15 && index(l, c) == 1) }
      BEGIN { n = split(old, o, /[ \n]+/); for (i = 1; i <= n; ++i) seen[o[i]] = 1 }
      !($1 in seen) && (ours($2, a) || ours($2, b)) { print $1 }'); do
    napi_pids+=("$p")
    [ ${#wire_set[@]} = 0 ] || "${wire_set[@]}" "$p" >/dev/null
  done
  # No rule of the wire filters bridged frames (the loss and the counters are
  # the hosts' own), so the bridges skip the netfilter hooks that a loaded
  # br_netfilter module runs on every frame of every namespace by default.
  for f in iptables ip6tables arptables; do
    in_ns "$nw" sh -c "[ ! -e /proc/sys/net/bridge/bridge-nf-call-$f ] || echo 0 >/proc/sys/net/bridge/bridge-nf-call-$f"
  done
fi
vde_dir=$work/vde
mkdir -p "$vde_dir"
# The wire's processes (and the children they fork) keep the scheduling
# they start with (ZORVA_LOSSY_WIRE_PRIO); the programs start without it.
in_ns "$nw" "${wire_run[@]}" vde_switch --daemon --hub --tap "${pfx}tA" --sock "$vde_dir/sw" --pidfile "$work/vde.pid" \
  </dev/null >"$work/vde.log" 2>&1
for _ in $(seq 1 100); do [ -S "$vde_dir/sw/ctl" ] && break; sleep 0.05; done
# wirefilter is fed through a pipe that never ends (its console), in a
# process group of its own.
in_ns "$nw" setsid sh -c "echo \$\$ >'$work/wirefilter.pgid'; sleep infinity | ${wire_run[*]} wirefilter -v '$vde_dir/sw:tap://${pfx}tB' -d $(( rtt / 2 ))" \
  </dev/null >"$work/wirefilter.log" 2>&1 &
for _ in $(seq 1 100); do [ -s "$work/wirefilter.pgid" ] && break; sleep 0.05; done
pgroups+=("$(cat "$work/wirefilter.pgid")")
wire_procs=("$(cat "$work/vde.pid" 2>/dev/null)" $(pgrep -g "$(cat "$work/wirefilter.pgid")" -x wirefilter || true))
# Loss on arrival, after the wire has cut offloaded bursts back into packets.
for n in "$na" "$nb"; do
  in_ns "$n" nft -f - <<EOF
table inet ${pfx}loss {
  chain in {
    type filter hook input priority 0; policy accept;
    meta l4proto { tcp, udp } numgen random mod 100 < $loss drop
  }
}
EOF
done
# Counters of what host A sends and of what reaches host B before its loss
# rule (priority -10 runs first): the difference is what the wire itself
# dropped, its delay processes' queues overflowing when the senders outrun
# them (the wire runs in user space: its rate falls when the machine is busy).
for c in "$na output oifname ${pfx}a0" "$nb input iifname ${pfx}b0"; do
  read -r n hook dir link <<<"$c"
  in_ns "$n" nft -f - <<EOF
table inet ${pfx}count {
  chain c {
    type filter hook $hook priority -10; policy accept;
    $dir "$link" meta l4proto udp counter
    $dir "$link" meta l4proto tcp counter
  }
}
EOF
done
# ---------------------------------------------------------------- the file and the hub
src=$work/src.bin
bytes=$(( mib * 1048576 ))
head -c "$bytes" /dev/zero |
  openssl enc -aes-128-ctr -nosalt -pass "pass:$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')" -pbkdf2 \
    2>/dev/null >"$src"
src_sum=$(b3sum --no-names "$src")
if [ -n "$files" ]; then
  # The folder of small files, sent in place of the one file.
  src=$work/tree
  per=$(( (files + 9) / 10 )) n=0
  for d in $(seq 0 9); do
    mkdir -p "$src/d$d"
    for i in $(seq 1 "$per"); do
      [ "$n" -ge "$files" ] && break
      n=$(( n + 1 ))
      head -c 4096 /dev/urandom >"$src/d$d/f$i.bin"
    done
  done
fi

port=$(( 20000 + RANDOM % 30000 ))
# Started directly (not through the in_ns function, whose background subshell
# would be the recorded pid and leave the hub running when killed).
ip netns exec "$na" "$zorva_signal" -addr "$ip_a:$port" >"$work/signal.log" 2>&1 &
echo $! >"$work/signal.pid"
for _ in $(seq 1 100); do grep -q "listening on" "$work/signal.log" 2>/dev/null && break; sleep 0.05; done
signal_url="ws://$ip_a:$port/ws"
# The path works once host B reaches the hub; a TCP connect takes one round trip.
measured=""
for _ in $(seq 1 50); do
  t0=$(date +%s%N)
  if in_ns "$nb" bash -c "exec 3<>/dev/tcp/$ip_a/$port" 2>/dev/null; then
    measured=$(( ($(date +%s%N) - t0) / 1000000 ))
    break
  fi
  sleep 0.2
done
if [ -z "$measured" ]; then
  echo "lossy_path_bench: host B does not reach host A ($(head -c 300 "$work/wirefilter.log" "$work/vde.log" | tr '\n' ' '))" >&2
  exit 1
fi
log "round trip of a TCP connect: ${measured} ms"
stun="stun:$ip_a:9"  # nothing answers there: no traffic leaves the namespaces

# run_prog <name> <ns> cmd...: in the background, pid, user+sys CPU seconds
# and the largest resident memory (KiB, GNU time's %M) in files.
run_prog() {
  local name=$1 ns=$2; shift 2
  (
    trap - EXIT INT TERM
    ip netns exec "$ns" /usr/bin/time -f '%M' -o "$work/$name.rss" "$@" >"$work/$name.out" 2>"$work/$name.err" &
    echo $! >"$work/$name.pid"
    rc=0
    wait $! || rc=$?
    echo "$rc" >"$work/$name.rc"
    times >"$work/$name.times"
    awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/)
      printf "%.3f\n", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$work/$name.times" >"$work/$name.cpu"
  ) &
  bg=$!
}

# udp_drops <ns>: datagrams the namespace's sockets dropped for want of
# receive-buffer room so far (on top of the loss the path makes).
udp_drops() {
  in_ns "$1" awk '$1 == "Udp:" && $6 ~ /^[0-9]+$/ { print $6 }' /proc/net/snmp
}

# wire_drops: the per-link drop counters of the wire namespace and of the
# hosts' links into it so far, one "link:tx|rx N" word each (a tap's
# transmit drops are frames its reader, the wire's user-space process, did
# not take in time; a host link's, frames the wire's side of it had no room
# for).
# The pattern ($1) is expanded inside the namespace, which has a /sys of its own.
link_drops='for d in /sys/class/net/$1/statistics; do
    l=${d%/statistics}; l=${l##*/}
    echo "$l:tx $(cat $d/tx_dropped) $l:rx $(cat $d/rx_dropped)"
  done'
wire_drops() {
  {
    in_ns "$nw" sh -c "$link_drops" sh '*'
    in_ns "$na" sh -c "$link_drops" sh "${pfx}a0"
    in_ns "$nb" sh -c "$link_drops" sh "${pfx}b0"
  } | tr ' ' '\n' | paste - -
}

# wire_cpu: CPU seconds (user+sys) the wire has used so far: its two
# processes, then its forwarding threads (0 when it has none).
# cpu_of <pid>...: their CPU seconds (user+sys) so far; pids gone count 0.
cpu_of() {
  local p
  for p in "$@"; do [ -z "$p" ] || cat "/proc/$p/stat" 2>/dev/null; done |
    awk -v t="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); s += $12 + $13 } END { printf "%.2f", s / t }'
}
wire_cpu() { echo "$(cpu_of "${wire_procs[@]}") $(cpu_of "${napi_pids[@]:-}")"; }

# data_bytes <ns>: payload bytes counted there so far. A counter counts IP
# packets, an offloaded burst on the sending side as one packet with one
# header, so the headers (IPv4 and UDP, 28 bytes; IPv4 and TCP with
# timestamps, 52) come off per counted packet.
data_bytes() {
  in_ns "$1" nft list table inet "${pfx}count" |
    awk '/counter packets/ { for (i = 1; i < NF; ++i) { if ($i == "packets") p = $(i + 1); if ($i == "bytes") b = $(i + 1) }
           s += b - p * ($0 ~ /udp/ ? 28 : 52) } END { printf "%.0f\n", s }'
}

results=()
transfer() {  # transfer <path> <run> [side]
  local path=$1 i=$2 side=${3:-} tag="${1//:/_}-$2${3:+-$3}" zorva=$zorva
  # A path "quic:bbr3" is QUIC with ZORVA_CC=bbr3 on both hosts; "fec" is
  # QUIC with ZORVA_FEC=1 at the sender.
  local transport=${path%%:*} cc_env="" fec_env=""
  [[ $path == *:* ]] && cc_env="ZORVA_CC=${path#*:}"
  if [ "$transport" = fec ]; then transport=quic fec_env="ZORVA_FEC=1"; fi
  [ "$side" = B ] && zorva=$zorva_b
  local code="${pfx}-bench-0123456789-$tag-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  local out=$work/out-$tag
  mkdir -p "$out" "$work/cfg-$tag-r" "$work/cfg-$tag-s"
  rm -f "$work/$tag-recv.pid" "$work/$tag-send.pid"
  local t0 t1 r s drops_a drops_b
  drops_a=$(udp_drops "$na") drops_b=$(udp_drops "$nb")
  local sent_a got_b wire0 wire_cpu0
  sent_a=$(data_bytes "$na") got_b=$(data_bytes "$nb") wire0=$(wire_drops) wire_cpu0=$(wire_cpu)
  t0=$(date +%s.%N)
  run_prog "$tag-recv" "$nb" env ${ZORVA_LOSSY_ENV:-} $cc_env ZORVA_CONFIG_ROOT="$work/cfg-$tag-r" ZORVA_ADVERTISE_IP="$ip_b" \
    ZORVA_STUN_URL="$stun" "$zorva" --yes recv --signal "$signal_url" --code "$code" --out "$out" \
    --transport "$transport" --no-relay-fallback
  r=$bg
  run_prog "$tag-send" "$na" env ${ZORVA_LOSSY_ENV:-} $cc_env $fec_env ZORVA_CONFIG_ROOT="$work/cfg-$tag-s" ZORVA_ADVERTISE_IP="$ip_a" \
    ZORVA_STUN_URL="$stun" "$zorva" --yes send --signal "$signal_url" --code "$code" --transport "$transport" \
    --no-relay-fallback "$src"
  s=$bg
  local deadline=$(( $(date +%s) + timeout_s )) timed_out=""
  while kill -0 "$r" 2>/dev/null || kill -0 "$s" 2>/dev/null; do
    if [ "$(date +%s)" -ge "$deadline" ]; then
      timed_out=1
      # The program is the child of GNU time, whose pid the file holds.
      for p in "$work/$tag-recv.pid" "$work/$tag-send.pid"; do
        [ -f "$p" ] || continue
        kill $(pgrep -P "$(cat "$p")") "$(cat "$p")" 2>/dev/null || true
      done
      break
    fi
    sleep 0.1
  done
  wait "$r" "$s" 2>/dev/null || true
  t1=$(date +%s.%N)
  local wall rate cpu ok=verified
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  cpu=$(awk -v a="$(cat "$work/$tag-recv.cpu" 2>/dev/null || echo 0)" -v b="$(cat "$work/$tag-send.cpu" 2>/dev/null || echo 0)" \
    -v m="$mib" 'BEGIN { printf "%.2f", (a + b) / (m / 1024) }')
  if [ -n "$timed_out" ]; then
    ok="timed out after $timeout_s s"
  elif [ -n "$files" ] && ! diff -r "$src" "$out/tree" >/dev/null 2>&1; then
    ok="FAILED: $(grep -hm1 -iE 'error|fail' "$work/$tag-recv.err" "$work/$tag-send.err" 2>/dev/null | head -n1)"
  elif [ -z "$files" ] && { [ ! -f "$out/src.bin" ] || [ "$(b3sum --no-names "$out/src.bin")" != "$src_sum" ]; }; then
    ok="FAILED: $(grep -hm1 -iE 'error|fail' "$work/$tag-recv.err" "$work/$tag-send.err" 2>/dev/null | head -n1)"
  fi
  # Forward error correction that gave the path up said so on both ends.
  if [ -n "$fec_env" ] && grep -q "goes on over streams" "$work/$tag-send.err" 2>/dev/null; then
    ok="$ok (fell back to streams)"
  fi
  local unit="MB/s"
  if [ -n "$files" ]; then
    unit="files/s"
    rate=$(awk -v n="$files" -v t="$wall" 'BEGIN { printf "%.1f", n / t }')
  else
    rate=$(awk -v b="$bytes" -v t="$wall" 'BEGIN { printf "%.1f", b / 1e6 / t }')
  fi
  local rss_s rss_r
  rss_s=$(awk 'END { printf "%d", $1 / 1024 }' "$work/$tag-send.rss" 2>/dev/null || echo '?')
  rss_r=$(awk 'END { printf "%d", $1 / 1024 }' "$work/$tag-recv.rss" 2>/dev/null || echo '?')
  printf 'lossy %-9s run %d: %7s %s  %7s s  %7s CPU-s/GiB  max RSS send %s recv %s MiB  %s  (load %s)\n' "$path${side:+ $side}" "$i" "$rate" "$unit" \
    "$wall" "$cpu" "$rss_s" "$rss_r" "$ok" "$(cut -d' ' -f1 /proc/loadavg)"
  log "$path run $i: UDP receive-buffer drops: sender $(( $(udp_drops "$na") - drops_a )), receiver $(( $(udp_drops "$nb") - drops_b ))"
  log "$path run $i: $(awk -v a="$(( $(data_bytes "$na") - sent_a ))" -v b="$(( $(data_bytes "$nb") - got_b ))" -v f="$bytes" -v l="$loss" 'BEGIN {
    if (a <= 0) { print "no data counted on the wire"; exit }
    printf "host A sent %.2f x the file; the wire dropped %.1f %% of it (the %s %% loss comes after)", a / f, (a - b) * 100 / a, l }')"
  log "$path run $i: the wire's links dropped: $(join -a 2 <(sort <<<"$wire0") <(wire_drops | sort) |
    awk '{ d = $NF - (NF == 3 ? $2 : 0); if (d > 0) { printf "%s%s %d", sep, $1, d; sep = ", " } } END { if (!sep) printf "none" }')"
  log "$path run $i: CPU seconds: sender $(cat "$work/$tag-send.cpu" 2>/dev/null || echo '?'), receiver $(cat "$work/$tag-recv.cpu" 2>/dev/null || echo '?')$(
    wire_cpu | awk -v c="$wire_cpu0" '{ split(c, o, " "); printf "; the wire: its processes %.2f, its forwarding threads %.2f", $1 - o[1], $2 - o[2] }')"
  [[ $ok == verified* ]] && results+=("$path${side:+-$side} $rate $cpu")
  rm -rf "$out"
}

rows=()
for i in $(seq 1 "$runs"); do
  for path in $paths; do
    if [ -n "$zorva_b" ]; then
      # Even runs put B first, so that neither build always runs second.
      sides="A B"
      [ $(( i % 2 )) = 1 ] || sides="B A"
      for side in $sides; do transfer "$path" "$i" "$side"; done
    else
      transfer "$path" "$i"
    fi
  done
done
for path in $paths; do
  if [ -n "$zorva_b" ]; then rows+=("$path-A" "$path-B"); else rows+=("$path"); fi
done

what="${mib} MiB"
unit="MB/s"
[ -n "$files" ] && what="$files files of 4 KiB" && unit="files/s"
echo "lossy path: ${rtt} ms added round trip (a TCP connect took ${measured} ms), ${loss}% loss each way, $what"
for row in "${rows[@]}"; do
  cpu_median=$(printf '%s\n' "${results[@]:-}" | awk -v p="$row" '$1 == p { print $3 }' | sort -n |
    awk '{ a[NR] = $1 } END { if (NR > 0) printf "%.2f", a[int((NR + 1) / 2)] }')
  printf '%s\n' "${results[@]:-}" | awk -v p="$row" '$1 == p { print $2 }' | sort -n |
    awk -v p="$row" -v u="$unit" -v c="$cpu_median" '{ a[NR] = $1 } END {
      if (NR == 0) { printf "lossy %-9s median n/a\n", p; exit }
      printf "lossy %-9s median %.1f %s, %s CPU-s/GiB (%d runs)\n", p, a[int((NR + 1) / 2)], u, c, NR }'
done
