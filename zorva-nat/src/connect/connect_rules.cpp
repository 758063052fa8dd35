/*
 * Turns the inputs and outcomes of an ICE connect into agent settings, errors and console text,
 * without waiting on anything or keeping state between calls. Before the checks, agent_plan builds
 * the agent's settings and uses turn_refusal to stop a forced relay that has no TURN server. While
 * they run, count_candidate fills the counters, and route_kind_pending tells the connect whether
 * to keep polling the selected pair. When they fail, the same counters and the agent's TURN
 * troubles go into no_connectivity_line and forced_turn_failure, which both word the troubles
 * through troubles_text.
 */
#include "connect/connect_rules.hpp"

#include <zorva/core/error_kind.hpp>
#include <zorva/nat/texts.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace zorva::nat {

// Nothing returned means that at least one server is usable, so a caller must read an empty result
// as success. The refusal keeps the URLs and reasons as a list beside the finished text.
std::optional<TurnRefusal> turn_refusal(const std::vector<IceServer>& servers) {
  TurnRefusal r;
  for (const auto& s : servers) {
    auto u = parse_ice_url(s.url);
    // One TURN URL that parses is enough: the refusals collected so far are dropped, and the
    // servers after it are not looked at.
    if (u && u->scheme == IceUrl::Scheme::Turn) return std::nullopt;
    r.refused.push_back({s.url, u ? std::string(texts::kNotTurnUrl) : u.error().text});
  }
  r.text = std::string(texts::kNoUsableTurnLead);
  // Nothing was refused and nothing returned early, so the list of servers was empty.
  if (r.refused.empty()) {
    r.text += std::string(texts::kNoTurnGiven) + std::string(texts::kNoTurnAdvice);
    return r;
  }
  for (std::size_t i = 0; i < r.refused.size(); ++i)
    r.text += (i ? "; " : "") + r.refused[i].url + " refused (" + r.refused[i].why + ")";
  r.text += texts::kTurnRefusedAdvice;
  return r;
}

Unexpected<Error> peer_gave_up_failure(signal::GaveUp why, bool peer_is_sender) {
  // The role named is the peer's, not this side's: ice_connect.cpp passes true when this side is
  // the listener.
  const std::string_view role = peer_is_sender ? "sender" : "receiver";
  const auto text = why == signal::GaveUp::TurnNoPath          ? texts::kPeerTurnNoPath
                    : why == signal::GaveUp::TransportMismatch ? texts::kPeerTransportMismatch
                                                               : texts::kPeerTurnUnusable;
  // The format string is chosen at run time, so fmt cannot check it while compiling; a new text
  // must take no more than these two string arguments.
  return core::fail_as(core::ErrorCode::NoPath, fmt::format(fmt::runtime(text), role, role), core::Retry::Never);
}

std::optional<ForcedTurnEnd> peer_gave_up_end(signal::GaveUp why) {
  // A transport mismatch is no end of a forced TURN relay, so the caller has nothing to pass to
  // on_forced_turn_end.
  if (why == signal::GaveUp::TransportMismatch) return std::nullopt;
  ForcedTurnEnd end;
  end.kind = why == signal::GaveUp::TurnNoPath ? ForcedTurnEnd::Kind::PeerNoPath : ForcedTurnEnd::Kind::PeerUnusable;
  return end;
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
      // A bad URL costs only its own server. If the forced relay is refused below, the plan and
      // its notices are dropped, and the error text carries the reasons instead.
      plan.notices.push_back("[turn] ignoring bad TURN url " + s.url + ": " + u.error().text + "\n");
      continue;
    }
    u->username = s.username;
    u->credential = s.credential;
    settings.urls.push_back(*u);
  }
  // Forced, the agent gathers relayed candidates alone, or nothing at all:
  // without a usable TURN server the settings are refused for good, of class
  // NoPath whatever the refused URLs read.
  if (p.force_turn) {
    // Judged on the servers given, not on settings.urls, which also holds the STUN server and any
    // STUN URL listed among them.
    if (auto refused = turn_refusal(p.ice_servers))
      return core::fail_as(core::ErrorCode::NoPath, std::move(refused->text), core::Retry::Never);
    settings.relay_only = true;
  }
  settings.relay_lanes = p.turn_lanes;
  // Text that is unset, not a plain number or 0 leaves the agent's own default in place.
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
  // A peer-reflexive remote with a local host candidate is pending; with a local relayed candidate
  // it is not, and the caller stops waiting at once.
  return sel.remote.kind == CandidateKind::PeerReflexive && !is_relayed_pair(sel);
}

std::string no_connectivity_line(std::chrono::duration<double> waited, const CandidateCounts& local,
                                 const CandidateCounts& peer, bool relay_only,
                                 const std::vector<TurnTrouble>& troubles) {
  char secs_text[32];
  std::snprintf(secs_text, sizeof secs_text, "%.1f", waited.count());
  std::string line = "[ice] no connectivity after " + std::string(secs_text) + "s \xE2\x80\x94 local " +
                     local.to_text() + " | peer " + peer.to_text();
  if (local.host.load() == 0 && !relay_only)
    line += " (no local HOST candidates: interface enumeration returned none, so even a same-LAN peer had nothing to pair with)";
  if (!troubles.empty()) line += " (TURN: " + troubles_text(troubles) + ")";
  line += "\n";
  return line;
}

std::string troubles_text(const std::vector<TurnTrouble>& troubles) {
  std::string out;
  for (const auto& t : troubles) {
    // Testing the output rather than an index works because each entry adds at least its reason
    // text.
    if (!out.empty()) out += "; ";
    out += t.server;
    switch (t.kind) {
      case TurnTrouble::Kind::NoAnswer: out += texts::kTurnNoAnswer; break;
      case TurnTrouble::Kind::CredentialsRefused: out += texts::kTurnCredentialsRefused; break;
      case TurnTrouble::Kind::Refused: out += texts::kTurnAllocationRefused; break;
      case TurnTrouble::Kind::Unusable: out += texts::kTurnUnusable; break;
    }
    if (!t.detail.empty()) out += " (" + t.detail + ")";
  }
  return out;
}

Unexpected<Error> forced_turn_failure(const std::vector<TurnTrouble>& troubles, ForcedTurnEnd& end) {
  // Reset first, so that nothing from an earlier use of the caller's object remains.
  end = ForcedTurnEnd{};
  if (troubles.empty()) {
    end.kind = ForcedTurnEnd::Kind::NoPath;
    return core::fail_as(core::ErrorCode::NoPath, std::string(texts::kForcedTurnNoPath), core::Retry::Never);
  }
  // Refused credentials are what the user can mend: they lead when any
  // server refused them.
  const auto refused = [](const TurnTrouble& t) { return t.kind == TurnTrouble::Kind::CredentialsRefused; };
  const bool credentials = std::any_of(troubles.begin(), troubles.end(), refused);
  // True for an empty list too, which is why that case has returned above.
  const bool silent = std::all_of(troubles.begin(), troubles.end(),
                                  [](const TurnTrouble& t) { return t.kind == TurnTrouble::Kind::NoAnswer; });
  // With A silent and B refusing the credentials, the kind is CredentialsRefused, and end.servers
  // holds only B, while the error text still names both. With A silent and B refusing the
  // allocation, neither test holds: the kind is Unusable and both servers are listed.
  end.kind = credentials ? ForcedTurnEnd::Kind::CredentialsRefused
             : silent    ? ForcedTurnEnd::Kind::NoAnswer
                         : ForcedTurnEnd::Kind::Unusable;
  for (const auto& t : troubles)
    if (!credentials || refused(t)) end.servers.push_back(t.server);
  // Chosen by the same two tests as end.kind, so that the advice in the text and the kind reported
  // agree; change them together.
  const std::string_view advice = credentials ? texts::kTurnCredentialsAdvice
                                  : silent    ? texts::kTurnNoAnswerAdvice
                                              : texts::kTurnServerAdvice;
  return core::fail_as(core::ErrorCode::NoPath,
                       std::string(texts::kNoUsableTurnLead) + troubles_text(troubles) + std::string(advice),
                       core::Retry::Never);
}

}  // namespace zorva::nat::detail
