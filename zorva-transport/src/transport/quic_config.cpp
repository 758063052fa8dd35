// Transport settings from the environment and the QUIC configurations.
#include <zorva/transport/quic_config.hpp>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <zorva/transport/quic_texts.hpp>

namespace zorva::transport {

namespace {

// Turns environment text, route MTUs and connection counts into QUIC transport settings, then
// joins such settings with TLS into shared, read-only client and server configurations. The
// environment parsers report no errors: null or unusable text falls back to a default. The route
// and budget helpers edit settings in place and use values already there as limits, so the
// settings must be filled before they run. The configuration builders obtain TLS first, and a
// missing cipher suite ends them before any configuration object is made.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// Offload stays on for null, blank text or " 0 "; any other text turns it off, including "false"
// and "00".
bool gso_from(const char* no_gso) {
  if (no_gso == nullptr) return true;
  auto t = trim(no_gso);
  return t.empty() || t == "0";
}

// Matching is case-sensitive after trimming: " bbr " selects Bbr, while "BBR" falls through to
// Cubic like any unknown name.
CongestionControl congestion_from(const char* cc) {
  if (cc == nullptr) return CongestionControl::Cubic;
  auto t = trim(cc);
  if (t == "bbr") return CongestionControl::Bbr;
  if (t == "bbr3") return CongestionControl::Bbr3;
  return CongestionControl::Cubic;
}

const char* congestion_name(CongestionControl cc) {
  switch (cc) {
    case CongestionControl::Bbr: return "bbr";
    case CongestionControl::Bbr3: return "bbr3";
    case CongestionControl::Cubic: break;
  }
  return "cubic";
}

const char* congestion_label(CongestionControl cc) {
  switch (cc) {
    case CongestionControl::Bbr: return "BBR";
    case CongestionControl::Bbr3: return "BBRv3";
    case CongestionControl::Cubic: break;
  }
  return "CUBIC";
}

std::uint16_t large_packet_for_route(std::size_t route_mtu) {
  constexpr std::size_t kHeaders = 40 + 8;  // IPv6 + UDP
  // The headers are added on top of the packet, so a route exactly 48 bytes above kLargePacket
  // still qualifies. The result 0 tells the fit functions to leave the settings alone.
  return route_mtu >= kLargePacket + kHeaders ? kLargePacket : 0;
}

void fit_route(QuicTransportSettings& s, std::size_t route_mtu) {
  const std::uint16_t packet = large_packet_for_route(route_mtu);
  if (packet == 0) return;
  s.fixed_packet_size = packet;
  s.burst_interval = kLargeRouteBurst;
}

void fit_turn_route(QuicTransportSettings& s, std::size_t route_mtu) {
  const std::uint16_t packet = large_packet_for_route(route_mtu);
  if (packet == 0) return;
  s.fixed_packet_size = packet;
  s.fixed_packet_ack_threshold = kTurnAckPackets;
  s.fixed_packet_ack_delay = kTurnAckDelay;
}

void fit_turn_lane(QuicTransportSettings& s, std::size_t route_mtu) {
  fit_turn_route(s, route_mtu);
  // A route that is too small leaves the size untouched, so a size set before this call still gets
  // the lane limits below.
  if (s.fixed_packet_size == 0) return;
  s.max_in_flight = static_cast<std::uint64_t>(kTurnQueuePackets) * s.fixed_packet_size;
  // Overrides the threshold fit_turn_route has just set, so it has to come after that call; the
  // delay set there is kept.
  s.fixed_packet_ack_threshold = kTurnLaneAckPackets;
  s.send_window = std::min(s.send_window, kTurnLaneSendWindow);
}

// Zero connections count as one. The floor applies before the cap, so a cap below
// kMinConnectionShare wins, and with many connections the floor can make the shares add up to more
// than the budget.
std::uint64_t link_share(std::uint64_t budget, std::size_t connections, std::uint64_t most) {
  const std::uint64_t share = budget / std::max<std::size_t>(connections, 1);
  return std::min(most, std::max(share, kMinConnectionShare));
}

void share_link_budget(QuicTransportSettings& s, std::size_t connections) {
  // Each window serves as its own cap, so sharing can lower a window but never raise it.
  s.receive_window = link_share(kLinkBufferBudget, connections, s.receive_window);
  s.send_window = link_share(kLinkBufferBudget, connections, s.send_window);
}

void share_subflow_budget(QuicTransportSettings& s, std::size_t connections) {
  share_link_budget(s, connections);
  // One connection is left out of the shared amount: 4 connections give 3 shares, and 1 gives
  // none. The test for zero keeps the unsigned subtraction from wrapping.
  s.link_shares =
      std::make_shared<LinkShares>(subflows_budget(connections, connections > 0 ? connections - 1 : 0));
}

std::uint64_t subflows_budget(std::size_t connections, std::size_t subflows) {
  const std::size_t n = std::max<std::size_t>(connections, 1);
  // Subflows beyond the connection count add nothing: 3 connections with 5 subflows yield 3
  // shares.
  return link_share(kLinkBufferBudget, n, kLinkBufferBudget) * std::min(subflows, n);
}

// The result grows as fewer are open but never drops below own. With own 10 and budget 90, 3 open
// give 30, while 30 open give 10.
std::uint64_t live_share(std::uint64_t own, std::uint64_t budget, std::size_t open) {
  const std::uint64_t part = budget / std::max<std::size_t>(open, 1);
  return std::max(own, part);
}

std::uint64_t carrying_share(std::uint64_t own, std::size_t carrying, std::uint64_t min_rtt_ns) {
  // Besides limiting the cut to short, nonzero round trips, this guards the division below against
  // a zero count.
  if (carrying == 0 || min_rtt_ns == 0 || min_rtt_ns >= kCarryingShortRtt) return own;
  const std::uint64_t part = std::max(kCarryingBudget / carrying, kMinConnectionShare);
  return std::min(own, part);
}

// Unparsable text and numbers above 65535 keep 1452, while other numbers are clamped: "900" gives
// 1200, "+1400" gives 1400, "65535" gives 9188, but "70000" gives 1452.
std::uint16_t mtu_ceiling_from(const char* value) {
  std::uint32_t v = 1452;
  if (value != nullptr) {
    std::string_view t = trim(value);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    bool ok = !t.empty();
    std::uint32_t acc = 0;
    for (char c : t) {
      // Checking acc before it is multiplied bounds it at 655359, so even a very long digit string
      // cannot overflow 32 bits.
      if (c < '0' || c > '9' || acc > 65535) {
        ok = false;
        break;
      }
      acc = acc * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // The last digit can push acc past 65535 with no further pass to catch it, hence this second
    // check.
    if (ok && acc <= 65535) v = acc;
  }
  if (v <= 1200) return 1200;
  if (v >= 9188) return 9188;
  return static_cast<std::uint16_t>(v);
}

std::uint64_t initial_window_for(CongestionControl cc) {
  switch (cc) {
    case CongestionControl::Bbr: return 240'000;
    case CongestionControl::Bbr3: return 38'400;
    case CongestionControl::Cubic: break;
  }
  return 12'000;
}

QuicTransportSettings congestion_from_env() {
  QuicTransportSettings s;
  s.segmentation_offload = gso_from(std::getenv("ZORVA_NO_GSO"));
  s.congestion = congestion_from(std::getenv("ZORVA_CC"));
  // Depends on the congestion choice, so it must follow the line that reads it.
  s.initial_window = initial_window_for(s.congestion);
  s.mtu_discovery = false;
  return s;
}

QuicTransportSettings quic_transport_config() {
  QuicTransportSettings s = congestion_from_env();
  s.mtu_upper_bound = mtu_ceiling_from(std::getenv("ZORVA_MTU_CEIL"));
  s.mtu_discovery = true;
  s.mtu_probe_interval = std::chrono::seconds(600);
  s.mtu_black_hole_cooldown = std::chrono::seconds(60);
  s.mtu_minimum_change = 20;
  return s;
}

Result<std::shared_ptr<const QuicClientConfig>> quic_client_config(const TlsIdentity& id,
                                                                   std::string_view peer_fp) {
  auto tls = ZORVA_TRY(tls_client_config(id, peer_fp));
  // QUIC protects its Initial packets with AES-128-GCM (RFC 9001 section 5.2).
  if (!tls->provider().has(CipherSuite::Aes128GcmSha256)) return fail(texts::kNoInitialSuite);
  auto c = std::make_shared<QuicClientConfig>();
  c->tls = std::move(tls);
  // The environment is read on each call, so a changed variable reaches only configurations built
  // later.
  c->transport = quic_transport_config();
  return std::shared_ptr<const QuicClientConfig>(std::move(c));
}

Result<std::shared_ptr<const QuicServerConfig>> quic_server_config(const TlsIdentity& id,
                                                                   std::string_view peer_fp) {
  auto tls = ZORVA_TRY(tls_server_config(id, peer_fp));
  if (!tls->provider().has(CipherSuite::Aes128GcmSha256)) return fail(texts::kNoInitialSuite);
  auto c = std::make_shared<QuicServerConfig>();
  c->tls = std::move(tls);
  c->transport = quic_transport_config();
  return std::shared_ptr<const QuicServerConfig>(std::move(c));
}

Result<std::shared_ptr<const QuicServerConfig>> quic_server_config_no_auth(
    const TlsIdentity& id, std::string_view alpn, const QuicTransportSettings& transport,
    std::size_t max_pending) {
  auto tls = ZORVA_TRY(tls_server_config_no_auth(id, alpn));
  if (!tls->provider().has(CipherSuite::Aes128GcmSha256)) return fail(texts::kNoInitialSuite);
  auto c = std::make_shared<QuicServerConfig>();
  c->tls = std::move(tls);
  // Takes the caller's settings as they are, so earlier route or budget adjustments survive; the
  // other builders read the environment instead.
  c->transport = transport;
  c->max_pending = max_pending;
  return std::shared_ptr<const QuicServerConfig>(std::move(c));
}

Result<std::shared_ptr<const QuicClientConfig>> quic_client_config_no_auth(std::string_view peer_fp,
                                                                           std::string_view alpn) {
  auto tls = ZORVA_TRY(tls_client_config_no_auth(peer_fp, alpn));
  if (!tls->provider().has(CipherSuite::Aes128GcmSha256)) return fail(texts::kNoInitialSuite);
  auto c = std::make_shared<QuicClientConfig>();
  c->tls = std::move(tls);
  c->transport = quic_transport_config();
  return std::shared_ptr<const QuicClientConfig>(std::move(c));
}

}  // namespace zorva::transport
