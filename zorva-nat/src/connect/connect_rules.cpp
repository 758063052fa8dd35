#include "connect/connect_rules.hpp"

#include <zorva/core/error_kind.hpp>
#include <zorva/nat/texts.hpp>

#include <cstdio>

namespace zorva::nat {

std::optional<TurnRefusal> turn_refusal(const std::vector<IceServer>& servers) {
  TurnRefusal r;
  for (const auto& s : servers) {
    auto u = parse_ice_url(s.url);
    if (u && u->scheme == IceUrl::Scheme::Turn) return std::nullopt;
    r.refused.push_back({s.url, u ? std::string(texts::kNotTurnUrl) : u.error().text});
  }
  r.text = std::string(texts::kNoUsableTurnLead);
  if (r.refused.empty()) {
    r.text += std::string(texts::kNoTurnGiven) + std::string(texts::kNoTurnAdvice);
    return r;
  }
  for (std::size_t i = 0; i < r.refused.size(); ++i)
    r.text += (i ? "; " : "") + r.refused[i].url + " refused (" + r.refused[i].why + ")";
  r.text += texts::kTurnRefusedAdvice;
  return r;
}

Unexpected<Error> reflecting_hub_failure(std::string_view prefix) {
  return core::fail_as(core::ErrorCode::Unknown, std::string(prefix) + std::string(texts::kReflectingHub),
                       core::Retry::Never);
}

}  // namespace zorva::nat

namespace zorva::nat::detail {

Result<AgentPlan> agent_plan(const IceConnectParams& p, const char* disconnected_ms, const char* failed_ms) {
  auto stun = parse_ice_url(p.stun_url);
  // A STUN address no attempt can use is refused as the signalling address
  // is: a failure of the signalling settings, never tried again.
  if (!stun)
    return core::fail_as(core::ErrorCode::Signal, "ice stun url: " + stun.error().text, core::Retry::Never);
  AgentPlan plan;
  auto& settings = plan.settings;
  settings.urls.push_back(*stun);
  for (const auto& s : p.ice_servers) {
    auto u = parse_ice_url(s.url);
    if (!u) {
      plan.notices.push_back("[turn] ignoring bad TURN url " + s.url + ": " + u.error().text + "\n");
      continue;
    }
    u->username = s.username;
    u->credential = s.credential;
    settings.urls.push_back(*u);
  }
  // Forced, the agent gathers relayed candidates alone, or nothing at all:
  // without a usable TURN server the settings are refused for good, of class
  // Unknown whatever the refused URLs read.
  if (p.force_turn) {
    if (auto refused = turn_refusal(p.ice_servers))
      return core::fail_as(core::ErrorCode::Unknown, std::move(refused->text), core::Retry::Never);
    settings.relay_only = true;
  }
  settings.relay_lanes = p.turn_lanes;
  if (auto v = parse_env_ms(disconnected_ms); v && *v != 0) settings.disconnected_timeout = std::chrono::milliseconds(*v);
  if (auto v = parse_env_ms(failed_ms); v && *v != 0) settings.failed_timeout = std::chrono::milliseconds(*v);
  settings.interface_ips = p.interface_ips;
  return plan;
}

void count_candidate(CandidateCounts& counts, CandidateKind kind) {
  switch (kind) {
    case CandidateKind::Host: counts.host++; break;
    case CandidateKind::ServerReflexive: counts.srflx++; break;
    case CandidateKind::Relayed: counts.relay++; break;
    default: counts.prflx++; break;
  }
}

bool is_relayed_pair(const SelectedPair& sel) {
  return sel.local.kind == CandidateKind::Relayed || sel.remote.kind == CandidateKind::Relayed;
}

bool route_kind_pending(const SelectedPair& sel) {
  return sel.remote.kind == CandidateKind::PeerReflexive && !is_relayed_pair(sel);
}

std::string no_connectivity_line(std::chrono::duration<double> waited, const CandidateCounts& local,
                                 const CandidateCounts& peer) {
  char secs_text[32];
  std::snprintf(secs_text, sizeof secs_text, "%.1f", waited.count());
  std::string line = "[ice] no connectivity after " + std::string(secs_text) + "s \xE2\x80\x94 local " +
                     local.to_text() + " | peer " + peer.to_text();
  if (local.host.load() == 0)
    line += " (no local HOST candidates: interface enumeration returned none, so even a same-LAN peer had nothing to pair with)";
  line += "\n";
  return line;
}

}  // namespace zorva::nat::detail
