// The decisions of ICE connect, apart from its waits: which servers the
// agent gets, how candidates are counted, which pairs are relayed, and the
// line written when no pair answered.
#pragma once

#include <zorva/core/result.hpp>
#include <zorva/nat/ice_agent.hpp>
#include <zorva/nat/ice_connect.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace zorva::nat::detail {

struct AgentPlan {
  IceAgentSettings settings;
  // One line (ending in a newline) for each TURN server left out:
  // "[turn] ignoring bad TURN url {url}: {parser text}".
  std::vector<std::string> notices;
};

// The agent's settings: the STUN server first, then each TURN server whose
// URL parses, with its username and credential; relay-only whenever TURN is
// forced; the two millisecond settings (texts as the environment holds them,
// null when unset) where they are set and not 0. Errors: "ice stun url:
// {parser text}", of class Signal and never tried again
// (`core::Retry::Never`), and the text of turn_refusal when TURN is forced
// and no TURN server is left, of class NoPath and never tried again.
Result<AgentPlan> agent_plan(const IceConnectParams& p, const char* disconnected_ms, const char* failed_ms);

// Adds one candidate of `kind` to its counter (peer-reflexive and any other
// kind count as prflx).
void count_candidate(CandidateCounts& counts, CandidateKind kind);

// Whether either end of the pair is a relayed (TURN) candidate.
bool is_relayed_pair(const SelectedPair& sel);

// Whether the pair's route is not known yet: its remote end is
// peer-reflexive, an address the peer's check came from that its signalling
// has not named, and this side's own end is not relayed (which would make
// the pair relayed whatever the other end is). That address may be one of
// the peer's relayed candidates still on its way through the hub.
bool route_kind_pending(const SelectedPair& sel);

// "[ice] no connectivity after {s.s}s — local {counts} | peer {counts}",
// with a note when this side had no host candidate (none when the relay is
// forced: then none is gathered), then one naming the TURN servers that gave
// no relayed address (" (TURN: {server}{why}; ...)"), and a newline.
std::string no_connectivity_line(std::chrono::duration<double> waited, const CandidateCounts& local,
                                 const CandidateCounts& peer, bool relay_only = false,
                                 const std::vector<TurnTrouble>& troubles = {});

// "{server}{why}" for each trouble, "; " between them (texts::kTurnNoAnswer...).
std::string troubles_text(const std::vector<TurnTrouble>& troubles);

// The end of a forced TURN relay that made no path: with `troubles` (none
// of its TURN servers gave a relayed address, and these said why) the failure
// "{kNoUsableTurnLead}{troubles_text}{advice of the first}", else
// kForcedTurnNoPath; class NoPath, never tried again. `end` is set to what
// on_forced_turn_end hears.
Unexpected<Error> forced_turn_failure(const std::vector<TurnTrouble>& troubles, ForcedTurnEnd& end);

}  // namespace zorva::nat::detail
