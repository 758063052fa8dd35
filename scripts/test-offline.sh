#!/usr/bin/env bash
# Runs the CTest suite inside a fresh network namespace whose only way out is
# a sink: loopback, plus a veth pair (both ends inside, connected to nothing)
# that holds the default routes (IPv4 and IPv6), so that a TCP or UDP packet
# bound off the machine is routed, counted by nftables and dropped instead of
# failing unseen. DNS queries are counted even on loopback. Passes only when
# CTest passes and nothing tried to leave; prints the addresses and ports that
# were tried. (The kernel's own IPv6 neighbour and router messages on the
# sink are dropped uncounted.)
#
# Usage (as root): bash scripts/test-offline.sh [build dir] [ctest arguments...]
# The build dir defaults to build-asan (bash scripts/test.sh builds it).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan}
[ $# -gt 0 ] && shift
if [ "$(id -u)" != 0 ]; then echo "test-offline: needs root (network namespaces, nftables)" >&2; exit 2; fi
for tool in ip nft ctest; do
  command -v "$tool" >/dev/null || { echo "test-offline: $tool is missing" >&2; exit 2; }
done
[ -d "$build" ] || { echo "test-offline: no build at $build" >&2; exit 2; }

ns=zy_offline_$$
cleanup() {
  # Whatever the suite left running in the namespace was started by it.
  for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT
ip netns add "$ns"
in_ns() { ip netns exec "$ns" "$@"; }
in_ns ip link set lo up
in_ns ip link add zy_sink type veth peer name zy_sink1
in_ns ip link set zy_sink up
in_ns ip link set zy_sink1 up
in_ns ip addr add 198.51.100.1/32 dev zy_sink
in_ns ip route add default dev zy_sink
in_ns ip -6 addr add 2001:db8::1/128 dev zy_sink nodad
in_ns ip -6 route add default dev zy_sink
in_ns nft -f - <<'NFT'
table inet zy_offline {
  counter left {}
  counter dns {}
  set tried4 { type ipv4_addr . inet_service; flags dynamic; size 4096; }
  set tried6 { type ipv6_addr . inet_service; flags dynamic; size 4096; }
  chain out {
    type filter hook output priority 0;
    meta l4proto { tcp, udp } th dport 53 counter name dns
    oifname "lo" accept
    meta nfproto ipv4 meta l4proto { tcp, udp } add @tried4 { ip daddr . th dport }
    meta nfproto ipv6 meta l4proto { tcp, udp } add @tried6 { ip6 daddr . th dport }
    meta l4proto { tcp, udp } counter name left drop
    drop
  }
}
NFT

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
status=0
in_ns ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 600 --repeat until-pass:3 "$@" || status=$?

echo "== packets the suite tried to send off the machine (nft, namespace $ns)"
in_ns nft list counter inet zy_offline left
in_ns nft list counter inet zy_offline dns
in_ns nft list set inet zy_offline tried4
in_ns nft list set inet zy_offline tried6
packets() { in_ns nft list counter inet zy_offline "$1" | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
left=$(packets left)
dns=$(packets dns)
if [ "${left:-0}" != 0 ] || [ "${dns:-0}" != 0 ]; then
  echo "test-offline: $left packet(s) headed off the machine, $dns DNS quer(y/ies)" >&2
  [ "$status" = 0 ] && status=1
else
  echo "test-offline: nothing tried to leave the machine"
fi
exit "$status"
