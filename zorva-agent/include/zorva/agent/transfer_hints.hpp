// End-of-transfer notices of the command-line program: the stage that most
// likely limited a transfer, with its average rate, and (once per process)
// that several usable network interfaces could be bonded by multiconnect.
// Both go into the transfer's progress record, where the meter prints them.
//
// Callable from any thread; the "shown once" flag is one atomic exchange.
#pragma once

#include <zorva/agent/peer_link.hpp>
#include <zorva/agent/session_env.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::agent {

class TransferProgress;

// The stage that limited a transfer. The numbers are stable (the diagnostics
// rows and the notices key on them); 4 is never produced.
enum class Bottleneck : std::uint8_t {
  SenderCpuHash = 0,
  SenderCpuCompress = 1,
  SenderCpuBoth = 2,
  SourceDisk = 3,
  Network = 5,
  ReceiverCpu = 6,
  DestDisk = 7,
  ReceiverSide = 8,
  SenderOrNetwork = 9,
  Unknown = 10,
};

// The label of the notice ("sender CPU (hash)", "network", ...); empty for Unknown.
std::string_view bottleneck_notice_label(Bottleneck b);

// A transfer must have moved this much in the attempt for either notice.
inline constexpr std::uint64_t kHintMinBytes = 67'108'864;
// ... and lasted this long (effective seconds) for the bottleneck notice.
inline constexpr double kHintMinSeconds = 5.0;

// The eleven per-stage counters of the progress record.
struct StageCounters {
  std::uint64_t read_bytes = 0, read_ns = 0;
  std::uint64_t sender_cpu_ns = 0, hash_ns = 0, compress_ns = 0, compress_bytes = 0;
  std::uint64_t net_ns = 0, net_bytes = 0;
  std::uint64_t verify_ns = 0, write_ns = 0, recv_bytes = 0;

  static StageCounters of(const TransferProgress& p);
};

// Which stage limited a transfer that averaged `rate` bytes per second. A
// stage counts when it spent more than 50 ms on more than 8 MiB; it is near
// the rate at <= 1.3 x rate and clear when unmeasured or above 2 x rate. On
// the sender the stages are read, CPU (hash + compress) and network, the
// network one turning into ReceiverSide when the receiver's reported ceiling
// is near the rate; on the receiver they are write and verify, both clear
// meaning SenderOrNetwork. Unknown when no single stage stands out or
// rate <= 1. The caller applies the 64 MiB gate.
Bottleneck classify_bottleneck_cli(const StageCounters& c, double rate, bool has_ceiling, double ceiling,
                                   bool sender);

// Bytes moved in the current attempt: done minus what the receiver already held.
std::uint64_t attempt_moved_bytes(const TransferProgress& p);

// Adds "likely bottleneck: {label} — this transfer averaged {N} MB/s" to the
// record when the attempt moved at least 64 MiB in at least 5 effective
// seconds (`elapsed_secs` minus `excluded_ns`, the paused or idle time) and
// the classification names a stage. Returns the stage (Unknown otherwise).
Bottleneck note_bottleneck(TransferProgress& p, double elapsed_secs, bool sender, std::uint64_t excluded_ns = 0);

// Whether the link could gain from multiconnect: not for a bonded link;
// always for the receiving side; for the sender not on HTTPS, and only while
// the connection has fewer than 3 subflows.
bool adapter_hint_wanted(const PeerLink& link);

// Adds, once per process, "{Two|N} network interfaces detected ({names}) —
// Multiconnect can bond them for more bandwidth (Settings › Multiconnect)."
// when `wanted` and `direct` hold, the attempt moved at least 64 MiB,
// ZORVA_NIC_HINT is not "0" and at least two physical, usable, non-VPN
// interfaces exist.
void note_adapter_hint(TransferProgress& p, bool wanted, bool direct);

// The pure parts of note_adapter_hint.
// ZORVA_NIC_HINT's value switches the notice off only when it trims to "0".
bool nic_hint_off(const std::optional<std::string>& value);
// Names that never count: VPN and tunnel adapters (by contained or leading words).
bool is_tunnel_adapter(std::string_view name);
// The notice for an enumeration, or nothing when fewer than two names qualify.
std::optional<std::string> adapter_hint_notice(const std::vector<InterfaceAddress>& interfaces);
// The whole decision with its inputs given; `list` is asked only when the
// other tests pass; `shown` is the once-only flag.
void note_adapter_hint_with(TransferProgress& p, bool wanted, bool direct, const std::optional<std::string>& env,
                            const std::function<std::vector<InterfaceAddress>()>& list,
                            std::atomic<bool>& shown);

}  // namespace zorva::agent
