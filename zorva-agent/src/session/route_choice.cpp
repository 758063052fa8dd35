#include <zorva/agent/error_code.hpp>
#include <zorva/agent/route_choice.hpp>
#include <zorva/agent/session_texts.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>

namespace zorva::agent {
namespace {

std::vector<Phase> phases_of(std::initializer_list<Phase> l) { return std::vector<Phase>(l); }

std::string bracketed(const std::vector<IpAddress>& list) {
  std::string s = "[";
  for (std::size_t i = 0; i < list.size(); ++i) s += (i ? ", " : "") + list[i].to_string();
  return s + "]";
}

std::string entry_text(const SelectedInterface& e) {
  std::string name = e.name.empty() ? "?" : e.name;
  if (e.index) return e.address.to_string() + " [" + name + " if#" + std::to_string(*e.index) + "]";
  return e.address.to_string() + " [" + name + "]";
}

}  // namespace

std::string_view route_refusal_key(const RouteRefusal& r) {
  switch (r.kind) {
    case RouteRefusal::Kind::TurnOnlyInLan: return "status.turn_lan";
    case RouteRefusal::Kind::TurnOnlyOnHttps: return "status.turn_https";
    case RouteRefusal::Kind::TurnNoAnswer: return "status.turn_no_answer";
    case RouteRefusal::Kind::TurnCredentials: return "status.turn_credentials";
    case RouteRefusal::Kind::TurnNoPath: return "status.turn_no_path";
    case RouteRefusal::Kind::PeerTurnUnusable: return "status.peer_turn_none";
    case RouteRefusal::Kind::PeerTurnNoPath: return "status.peer_turn_no_path";
    case RouteRefusal::Kind::TransportMismatch: return "status.transport_mismatch";
    case RouteRefusal::Kind::PeerTransportMismatch: return "status.peer_transport_mismatch";
    case RouteRefusal::Kind::NoUsableTurn: break;
  }
  return r.refused_urls.empty() ? "status.turn_none" : "status.turn_refused";
}

Error route_refused(std::string text) {
  return core::error_as(ErrorCode::NoPath, std::move(text), core::Retry::Never);
}

std::string route_refusal_urls(const RouteRefusal& r) {
  std::string s;
  for (std::size_t i = 0; i < r.refused_urls.size(); ++i) s += (i ? ", " : "") + r.refused_urls[i];
  return s;
}

std::string_view phase_display_name(Phase p) {
  switch (p) {
    case Phase::Ice: return "UDP/ICE";
    case Phase::HttpsDirect: return "HTTPS direct";
    case Phase::HttpsRelay: return "the HTTPS rendezvous relay";
    case Phase::WsRelay: return "the WS relay";
  }
  return "";
}

std::string_view phase_rung_name(Phase p) { return rung_name(static_cast<std::uint8_t>(p)); }

std::optional<Phase> phase_from_rung_name(std::string_view name) {
  for (std::uint8_t i = 0; i < 4; ++i)
    if (rung_name(i) == name) return static_cast<Phase>(i);
  return std::nullopt;
}

std::uint8_t first_rung(const std::optional<PreviousPath>& prev) {
  if (!prev) return kNoRung;
  bool quic = prev->path_kind < 2;
  if (quic) return prev->relayed ? 3 : 0;
  return prev->relayed ? 2 : 1;
}

std::optional<std::chrono::milliseconds> auto_https_budget(const char* value) {
  constexpr std::chrono::milliseconds kDefault{8000};
  if (!value) return kDefault;
  std::string_view t = trim_ws(value);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return kDefault;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return kDefault;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return kDefault;
    v = v * 10 + d;
  }
  if (v == 0) return std::nullopt;
  // Durations beyond the representable range are as good as no limit.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max()))
    return std::chrono::milliseconds::max();
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(v));
}

Result<RouteDecision> decide_route(const RouteOptions& opts, bool receiver, const char* budget_env,
                                   const InterfaceSelector& select) {
  RouteDecision d;
  if (opts.lan && opts.force_turn) {
    if (opts.on_refusal) opts.on_refusal(RouteRefusal{RouteRefusal::Kind::TurnOnlyInLan, {}});
    return unexpected(route_refused(std::string(texts::kTurnOnlyInLan)));
  }
  if (opts.lan) {
    d.kind = RouteDecision::Kind::Lan;
    return d;
  }
  TransportMode mode = opts.transport;
  if (opts.multiconnect && mode == TransportMode::Auto) {
    d.notices.emplace_back(texts::kAutoMulticonnectNotice);
    mode = TransportMode::Quic;
  }
  if (mode == TransportMode::Quic || (mode == TransportMode::Auto && opts.force_relay)) {
    d.kind = RouteDecision::Kind::QuicOnce;
    d.ws_relay = opts.force_relay;
    d.plan.phases = phases_of({d.ws_relay ? Phase::WsRelay : Phase::Ice});
    d.plan.label = "quic";
    d.plan.forced = true;
    return d;
  }
  d.kind = RouteDecision::Kind::Ladder;
  if (mode == TransportMode::Auto) {
    if (opts.force_turn)
      d.plan.phases = phases_of({Phase::Ice});
    else if (opts.no_fallback)
      d.plan.phases = phases_of({Phase::Ice, Phase::HttpsDirect});
    else
      d.plan.phases = phases_of({Phase::Ice, Phase::HttpsDirect, Phase::HttpsRelay, Phase::WsRelay});
    d.plan.label = "auto";
    d.plan.https_budget = auto_https_budget(budget_env);
    return d;
  }
  // HTTPS (TCP) forced.
  if (opts.force_turn) {
    if (opts.on_refusal) opts.on_refusal(RouteRefusal{RouteRefusal::Kind::TurnOnlyOnHttps, {}});
    return unexpected(route_refused(std::string(texts::kTurnOnlyOnHttps)));
  }
  if (!receiver && opts.multiconnect) {
    auto usable = select(opts.interfaces);
    if (!opts.interfaces.empty() && usable.empty())
      return fail("multiconnect: none of the requested interfaces " + bracketed(opts.interfaces) +
                  " are usable local addresses right now — run `zorva interfaces` to see what's available");
    if (usable.size() >= 2) {
      std::string line = "[multiconnect] bonding " + std::to_string(usable.size()) + " interfaces: ";
      for (std::size_t i = 0; i < usable.size(); ++i) line += (i ? ", " : "") + entry_text(usable[i]);
      d.notices.push_back(line + "\n");
    } else {
      d.notices.push_back("[multiconnect] only " + std::to_string(usable.size()) +
                          " usable interface(s) resolved — bonding needs ≥2 separate links to help; "
                          "continuing on the available one(s)\n");
    }
    d.plan.interfaces = std::move(usable);
  }
  if (opts.force_relay)
    d.plan.phases = phases_of({Phase::HttpsRelay, Phase::WsRelay});
  else if (opts.no_fallback)
    d.plan.phases = phases_of({Phase::HttpsDirect});
  else
    d.plan.phases = phases_of({Phase::HttpsDirect, Phase::HttpsRelay, Phase::WsRelay});
  d.plan.label = "https";
  d.plan.https_budget = std::chrono::milliseconds(5000);
  return d;
}

std::string transport_label(const PeerLink& link) {
  if (link.relayed) {
    if (link.path_kind >= 2) return "https-relay";
    return link.turn ? "quic-turn" : "ws-relay";
  }
  std::string s = link.path_kind < 2 ? "quic-direct" : "https-direct";
  if (link.path_family == kFamilyV6) s += "-v6";
  return s;
}

ConnectRow make_connect_row(const PeerLink& link, std::uint64_t now_secs, std::string net) {
  ConnectRow r;
  r.ts = now_secs;
  r.role = link.role ? "receiver" : "sender";
  r.transport = transport_label(link);
  r.relayed = link.relayed;
  r.turn = link.turn;
  r.multiconnect = link.multiconnect;
  std::size_t n = link.transport ? link.transport->subflow_count() : 1;
  r.subflows = static_cast<std::uint32_t>(std::clamp<std::size_t>(n, 1, std::numeric_limits<std::uint32_t>::max()));
  r.rungs = link.rungs;
  r.net = std::move(net);
  return r;
}

// The diagnostics buffer and recording switch live with the ledger
// (ledger/row_buffer.cpp).

}  // namespace zorva::agent
