/*
 * Produces two kinds of user notice for a transfer: the stage that probably limited its speed, and
 * a suggestion to bond several network interfaces. note_bottleneck compares the average rate with
 * the rate of each pipeline stage, taken from a copy of the progress counters. The interface hint
 * passes a chain of checks and then claims a flag shared by the whole process, so it appears at
 * most once per run. Both measure only bytes moved in the current attempt, without resumed data.
 */
#include <zorva/agent/local_interfaces.hpp>
#include <zorva/agent/transfer_hints.hpp>
#include <zorva/agent/transfer_progress.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace zorva::agent {
namespace {

// Both limits must be exceeded, not just met, before a stage's rate is used; shorter or smaller
// samples say little about its speed.
constexpr std::uint64_t kStageMinNs = 50'000'000;
constexpr std::uint64_t kStageMinBytes = 8'388'608;

// One pipeline stage as the classification sees it.
struct Stage {
  bool measured = false;
  double rate = 0;
};

// The rate is in bytes per second: 100,000,000 bytes in 500,000,000 ns give 200,000,000. An
// unmeasured stage keeps rate 0, so measured has to be checked before the rate is compared.
Stage stage(std::uint64_t bytes, std::uint64_t ns) {
  Stage s;
  s.measured = ns > kStageMinNs && bytes > kStageMinBytes;
  if (s.measured) s.rate = static_cast<double>(bytes) / (static_cast<double>(ns) / 1e9);
  return s;
}

// Bytes outside A-Z pass through unchanged, so UTF-8 names stay intact and the locale has no
// effect.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::atomic<bool> g_adapter_hint_shown{false};

}  // namespace

std::string_view bottleneck_notice_label(Bottleneck b) {
  switch (b) {
    case Bottleneck::SenderCpuHash: return "sender CPU (hash)";
    case Bottleneck::SenderCpuCompress: return "sender CPU (compress)";
    case Bottleneck::SenderCpuBoth: return "sender CPU (hash/compress)";
    case Bottleneck::SourceDisk: return "source disk (read)";
    case Bottleneck::Network: return "network";
    case Bottleneck::ReceiverCpu: return "receiver CPU (verify)";
    case Bottleneck::DestDisk: return "destination disk (write)";
    case Bottleneck::ReceiverSide: return "receiver side (its disk/CPU)";
    case Bottleneck::SenderOrNetwork: return "network or the sender side";
    case Bottleneck::Unknown: break;
  }
  return "";
}

// Each counter is loaded on its own, so during a running transfer the values can come from
// slightly different moments.
StageCounters StageCounters::of(const TransferProgress& p) {
  StageCounters c;
  c.read_bytes = p.read_bytes.load();
  c.read_ns = p.read_ns.load();
  c.sender_cpu_ns = p.sender_cpu_ns.load();
  c.hash_ns = p.hash_ns.load();
  c.compress_ns = p.compress_ns.load();
  c.compress_bytes = p.compress_bytes.load();
  c.net_ns = p.net_ns.load();
  c.net_bytes = p.net_bytes.load();
  c.verify_ns = p.verify_ns.load();
  c.write_ns = p.write_ns.load();
  c.recv_bytes = p.recv_bytes.load();
  return c;
}

// A stage is blamed when it ran at no more than 1.3 times the overall rate while the others
// exceeded 2 times or were not measured. At 100 MB/s overall, reading at 120 and CPU at 250 with
// the network unmeasured means the source disk. With CPU at 180, which is neither near nor clear,
// the answer is Unknown.
Bottleneck classify_bottleneck_cli(const StageCounters& c, double rate, bool has_ceiling, double ceiling,
                                   bool sender) {
  // Written as a negation so that NaN is rejected too.
  if (!(rate > 1.0)) return Bottleneck::Unknown;
  auto near = [rate](const Stage& s) { return s.measured && s.rate <= 1.3 * rate; };
  auto clear = [rate](const Stage& s) { return !s.measured || s.rate > 2.0 * rate; };
  if (sender) {
    Stage read = stage(c.read_bytes, c.read_ns);
    Stage cpu = stage(c.read_bytes, c.sender_cpu_ns);
    Stage net = stage(c.net_bytes, c.net_ns);
    if (near(read) && clear(cpu) && clear(net)) return Bottleneck::SourceDisk;
    if (near(cpu) && clear(read) && clear(net)) {
      // Taking the larger total keeps either share from exceeding one. With 80 units compressing,
      // 10 hashing and 100 of CPU time, compression passes the 70 limit; with 120 of CPU time it
      // misses 84 and both are named.
      double total = std::max(static_cast<double>(c.sender_cpu_ns),
                              static_cast<double>(c.hash_ns) + static_cast<double>(c.compress_ns));
      if (static_cast<double>(c.compress_ns) > 0.7 * total) return Bottleneck::SenderCpuCompress;
      if (static_cast<double>(c.hash_ns) > 0.7 * total) return Bottleneck::SenderCpuHash;
      return Bottleneck::SenderCpuBoth;
    }
    if (near(net) && clear(read) && clear(cpu)) {
      // A receiver whose own ceiling is close to the achieved rate can make the network stage look
      // slow, so it is blamed first.
      if (has_ceiling && ceiling <= 1.3 * rate) return Bottleneck::ReceiverSide;
      return Bottleneck::Network;
    }
    return Bottleneck::Unknown;
  }
  Stage verify = stage(c.recv_bytes, c.verify_ns);
  Stage write = stage(c.recv_bytes, c.write_ns);
  if (near(write) && clear(verify)) return Bottleneck::DestDisk;
  if (near(verify) && clear(write)) return Bottleneck::ReceiverCpu;
  // At least one local stage must have been measured; without that there is no evidence that the
  // delay lies upstream.
  if (clear(write) && clear(verify) && (write.measured || verify.measured)) return Bottleneck::SenderOrNetwork;
  return Bottleneck::Unknown;
}

// Clamped at zero because the unsigned difference would wrap if resumed bytes exceeded done bytes.
std::uint64_t attempt_moved_bytes(const TransferProgress& p) {
  std::uint64_t done = p.done_bytes.load();
  std::uint64_t held = p.resumed_bytes.load();
  return done > held ? done - held : 0;
}

// Time in excluded_ns is taken off before averaging: 12 s with 2 s excluded counts as 10 s. Short
// or small attempts return Unknown and add no notice.
Bottleneck note_bottleneck(TransferProgress& p, double elapsed_secs, bool sender, std::uint64_t excluded_ns) {
  double effective = elapsed_secs - static_cast<double>(excluded_ns) / 1e9;
  std::uint64_t moved = attempt_moved_bytes(p);
  if (!(effective >= kHintMinSeconds) || moved < kHintMinBytes) return Bottleneck::Unknown;
  double rate = static_cast<double>(moved) / effective;
  std::uint64_t ceiling = p.receiver_write_bps.load();
  Bottleneck kind =
      classify_bottleneck_cli(StageCounters::of(p), rate, ceiling != 0, static_cast<double>(ceiling), sender);
  if (kind == Bottleneck::Unknown) return kind;
  p.add_notices({fmt::format("likely bottleneck: {} — this transfer averaged {:.0f} MB/s",
                             bottleneck_notice_label(kind), rate / 1'000'000.0)});
  return kind;
}

// A link with a role qualifies whatever its path. Otherwise path kinds are compared by value, so
// their numeric order matters, and a missing transport counts as one subflow.
bool adapter_hint_wanted(const PeerLink& link) {
  if (link.multiconnect) return false;
  if (link.role) return true;
  if (link.path_kind >= kPathHttps) return false;
  std::size_t subflows = link.transport ? link.transport->subflow_count() : 1;
  return subflows < 3;
}

// Only "0" turns the hint off; an unset variable or any other text leaves it on.
bool nic_hint_off(const std::optional<std::string>& value) {
  return value && trim_ws(*value) == "0";
}

bool is_tunnel_adapter(std::string_view name) {
  const std::string lower = ascii_lower(name);
  static constexpr std::string_view kContains[] = {"tailscale", "wireguard", "wintun",  "nordlynx",
                                                   "zerotier",  "openvpn",   "vpn",     "warp",
                                                   "hamachi",   "virtualbox", "parallels"};
  // These short words are matched only at the start, since they could occur inside unrelated
  // names: "wg0" is a tunnel, "mywg" is not.
  static constexpr std::string_view kLeading[] = {"tun", "tap", "utun", "wg", "zt", "ppp", "ipsec", "bridge"};
  for (auto w : kContains)
    if (lower.find(w) != std::string::npos) return true;
  for (auto w : kLeading)
    if (std::string_view(lower).starts_with(w)) return true;
  return false;
}

std::optional<std::string> adapter_hint_notice(const std::vector<InterfaceAddress>& interfaces) {
  std::vector<std::string> names;
  for (const auto& e : list_interfaces_from(interfaces)) {
    if (!e.usable || e.virtual_ || is_tunnel_adapter(e.name)) continue;
    // A name that is listed twice counts once, so repeated entries for one adapter cannot pass for
    // two interfaces.
    if (std::find(names.begin(), names.end(), e.name) == names.end()) names.push_back(e.name);
  }
  if (names.size() < 2) return std::nullopt;
  std::string count = names.size() == 2 ? "Two" : std::to_string(names.size());
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
  return fmt::format(
      "{} network interfaces detected ({}) — Multiconnect can bond them for more bandwidth "
      "(Settings › Multiconnect).",
      count, joined);
}

// The interfaces are listed only after the cheaper checks have passed. The flag is set only once a
// notice exists, so a machine with one adapter can still get the hint later.
void note_adapter_hint_with(TransferProgress& p, bool wanted, bool direct, const std::optional<std::string>& env,
                            const std::function<std::vector<InterfaceAddress>()>& list,
                            std::atomic<bool>& shown) {
  if (!wanted || !direct) return;
  if (attempt_moved_bytes(p) < kHintMinBytes) return;
  if (nic_hint_off(env)) return;
  if (shown.load()) return;
  auto notice = adapter_hint_notice(list());
  if (!notice) return;
  // Two transfers may both pass the earlier load; the exchange lets just one of them add the
  // notice.
  if (shown.exchange(true)) return;
  p.add_notices({std::move(*notice)});
}

void note_adapter_hint(TransferProgress& p, bool wanted, bool direct) {
  // A failed enumeration becomes an empty list, which yields no notice and leaves the flag unset.
  note_adapter_hint_with(p, wanted, direct, env_trimmed("ZORVA_NIC_HINT"),
                         [] { return enumerate_interfaces().value_or(std::vector<InterfaceAddress>{}); },
                         g_adapter_hint_shown);
}

}  // namespace zorva::agent
