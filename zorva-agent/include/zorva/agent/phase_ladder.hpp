// The phase ladder: the peers try UDP/ICE, HTTPS direct, the HTTPS rendezvous
// relay and the WS relay in the plan's order until one connects. The sender
// leads (its own timers, each phase announced in its SAS commitment); the
// receiver follows the announcements, or walks on its own timers when the
// peer announces nothing. Every attempt is recorded as a rung outcome. A
// failure marked kPermanentFailure ends the ladder at once with its mark.
#pragma once

#include <zorva/agent/peer_link.hpp>
#include <zorva/agent/route_choice.hpp>
#include <zorva/agent/signal_session.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::agent {

// What the ladder hands a phase: the announcement sent with the phase's SAS
// commitment, and the peer's commitment when the ladder already has it.
struct PhaseSlot {
  std::optional<signal::SasPhase> announce;
  std::optional<std::array<std::uint8_t, 32>> peer_commit;
};

// Runs one phase on a joined room. The real runner dispatches to the QUIC
// and HTTPS phases; tests script it.
using PhaseRunner = std::function<rt::Awaitable<Result<PeerLink>>(Phase, JoinedRoom&, const RouteOptions&,
                                                                  const LadderPlan&, PhaseSlot, bool receiver)>;

struct LadderEnv {
  SignalJoiner join;
  PhaseRunner run;
  std::chrono::milliseconds pause{2000};          // between attempts
  std::chrono::milliseconds announce_wait{45000};  // follower's wait per round
  // Diagnostic lines (each ends in "\n"); standard error when empty.
  std::function<void(const std::string&)> log;
  // This side's certificate fingerprint: the follower names it to the peer
  // (a `fingerprint` envelope, which peers read and drop) while it waits for
  // the announcement, so that a hub handing it back is found at once. Empty:
  // nothing is sent.
  std::string own_fingerprint;
  // A refusal of this side's options in a room just joined, which ends the
  // ladder (a forced TURN relay with no usable TURN server:
  // turn_refusal_in). The follower asks before it waits for the
  // announcement, so that it does not wait for a leader that refused the
  // same, and tells the leader why (signal::GaveUp::TurnUnusable through the
  // hub). Empty: nothing is refused.
  std::function<std::optional<Error>(PeerSignal&, const RouteOptions&)> refuse;
  // A failure of this side's own settings that its UDP/ICE phase meets
  // before it sends anything (a STUN address that does not read): a
  // follower whose plan holds that phase ends with it once the hub has
  // paired it with the leader, before it waits for the leader's
  // announcement; the leader is told nothing (its own phase refuses the
  // same, or its walk goes on). Empty: nothing is refused.
  std::function<std::optional<Error>()> own_refusal;
};

struct LadderArgs {
  std::string code;
  RouteOptions opts;
  LadderPlan plan;
  std::uint8_t first_rung = kNoRung;
  bool receiver = false;
};

// The follower's hand-over to its own walk.
struct PreJoined {
  JoinedRoom room;
  std::vector<RungOutcome> rungs;
  std::array<std::uint8_t, 32> peer_commit{};
};

// The attempt order: the plan's phases with the first rung moved to the front
// (never the WS relay), unless `first_rung_env` is exactly "0" after trimming.
std::vector<Phase> ladder_order(const std::vector<Phase>& phases, std::uint8_t first_rung, const char* first_rung_env);

rt::Awaitable<Result<PeerLink>> run_phase_ladder(const LadderEnv& env, LadderArgs args);
rt::Awaitable<Result<PeerLink>> walk_ladder(const LadderEnv& env, LadderArgs args, bool leader,
                                            std::optional<PreJoined> pre);
// One phase, with the plan's HTTPS budget around phases 1 and 2 ("<display
// name> timed out" when it passes).
rt::Awaitable<Result<PeerLink>> run_phase(const LadderEnv& env, Phase phase, JoinedRoom& room,
                                          const RouteOptions& opts, const LadderPlan& plan, PhaseSlot slot,
                                          bool receiver);

}  // namespace zorva::agent
