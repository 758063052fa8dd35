#include <zorva/agent/error_code.hpp>
#include <zorva/agent/phase_ladder.hpp>
#include <zorva/agent/quic_session.hpp>
#include <zorva/agent/route_choice.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/core/console_lines.hpp>
#include <zorva/core/json.hpp>
#include <zorva/nat/ice_connect.hpp>
#include <zorva/signal/client.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace zorva::agent {
namespace {

namespace asio = boost::asio;

void emit(const LadderEnv& env, const std::string& line) {
  if (env.log) {
    env.log(line);
    return;
  }
  core::console_write(stderr, line);
}

std::string disp(Phase p) { return std::string(phase_display_name(p)); }

std::uint8_t index_of(Phase p) { return static_cast<std::uint8_t>(p); }

rt::Awaitable<Result<PeerLink>> run_runner(const LadderEnv* env, Phase phase, JoinedRoom* room,
                                           const RouteOptions* opts, const LadderPlan* plan, PhaseSlot slot,
                                           bool receiver) {
  co_return co_await env->run(phase, *room, *opts, *plan, std::move(slot), receiver);
}

constexpr std::size_t kMaxHeldBack = 256;

// Whether no rung can do better after `e`: it is marked so that no attempt
// mends it (a hub address or setting refused for good), or its class ends
// the ladder (a peer or hub that wants another version, a refusal of this
// side): every rung would end the same way.
bool ends_walk(const Error& e) { return marked_never_again(e) || ends_ladder(error_class(e)); }

std::vector<std::string> rung_names(const std::vector<Phase>& phases) {
  std::vector<std::string> out;
  for (Phase p : phases) out.emplace_back(phase_rung_name(p));
  return out;
}

bool allows(const std::vector<Phase>& plan, Phase p) { return std::find(plan.begin(), plan.end(), p) != plan.end(); }

// Whether a phase of the leader's plan (its rung names) is one `plan`
// allows.
bool shares_a_phase(const std::vector<std::string>& leader_plan, const std::vector<Phase>& plan) {
  return std::any_of(leader_plan.begin(), leader_plan.end(), [&](const std::string& name) {
    const auto p = phase_from_rung_name(name);
    return p && allows(plan, *p);
  });
}

// "UDP/ICE, HTTPS direct": the phases' display names (a rung name this
// build does not know as it is).
std::string phase_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    const auto p = phase_from_rung_name(n);
    out += (out.empty() ? "" : ", ") + (p ? disp(*p) : n);
  }
  return out;
}

// The follower's end when the leader's plan and its own share no phase.
std::string no_shared_phase_text(const std::string& label, const std::vector<std::string>& leader_plan,
                                 const std::vector<Phase>& plan) {
  return label + ": none of the paths the sender's transport setting allows (" + phase_list(leader_plan) +
         ") is one this side's allows (" + phase_list(rung_names(plan)) +
         ") \xE2\x80\x94 set the same transport (auto, QUIC or HTTPS) and relay options on both sides";
}

// More rounds a follower may spend on phases of a leader whose plan shares
// one with its own, beyond its usual 2N + 1.
constexpr std::size_t kMaxRoundsForPlan = 8;

}  // namespace

std::vector<Phase> ladder_order(const std::vector<Phase>& phases, std::uint8_t first_rung, const char* first_rung_env) {
  std::vector<Phase> order = phases;
  if (first_rung >= kNoRung) return order;
  if (first_rung_env && trim_ws(first_rung_env) == "0") return order;
  auto k = static_cast<std::size_t>(std::count_if(order.begin(), order.end(), [](Phase p) { return p != Phase::WsRelay; }));
  auto end = order.begin() + static_cast<std::ptrdiff_t>(std::min(k, order.size()));
  auto it = std::find(order.begin(), end, static_cast<Phase>(first_rung));
  if (it != end) std::rotate(order.begin(), it, it + 1);
  return order;
}

rt::Awaitable<Result<PeerLink>> run_phase(const LadderEnv& env, Phase phase, JoinedRoom& room,
                                          const RouteOptions& opts, const LadderPlan& plan, PhaseSlot slot,
                                          bool receiver) {
  bool https = phase == Phase::HttpsDirect || phase == Phase::HttpsRelay;
  if (!https || !plan.https_budget) {
    co_return co_await run_runner(&env, phase, &room, &opts, &plan, std::move(slot), receiver);
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(*plan.https_budget);
  // Both operands bound to names first: temporaries inside a co_await
  // expression are not safe with this compiler.
  auto work = run_runner(&env, phase, &room, &opts, &plan, std::move(slot), receiver);
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto raced = co_await (std::move(work) || std::move(expiry));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return fail(disp(phase) + " timed out");
}

rt::Awaitable<Result<PeerLink>> walk_ladder(const LadderEnv& env, LadderArgs args, bool leader,
                                            std::optional<PreJoined> pre) {
  const std::string& label = args.plan.label;
  // The last rung's failure: a join's with its code, a rung's own text alone.
  Error last(label + ": no fallback path connected");
  std::vector<Phase> order = args.plan.phases;
  if (leader && args.first_rung != kNoRung) {
    order = ladder_order(args.plan.phases, args.first_rung, std::getenv("ZORVA_RECONNECT_FIRST_RUNG"));
    if (!order.empty() && !args.plan.phases.empty() && order.front() != args.plan.phases.front())
      emit(env, "[" + label + "] reconnecting: trying " + disp(order.front()) +
                    " first (the path the last connection was on)\n");
  }
  std::vector<RungOutcome> rungs;
  if (pre) rungs = std::move(pre->rungs);
  for (std::size_t i = 0; i < order.size(); ++i) {
    Phase phase = order[i];
    if (i > 0) co_await rt::sleep_for(env.pause);
    auto started = rt::SteadyClock::now();
    std::optional<JoinedRoom> room;
    std::optional<std::array<std::uint8_t, 32>> peer_commit;
    Error error;
    bool joined_error = false;
    if (i == 0 && pre) {
      room.emplace(std::move(pre->room));
      peer_commit = pre->peer_commit;
    } else {
      // From the second rung on, this side's session of the rung before may
      // still hold the room at the hub.
      RouteOptions join_opts = args.opts;
      if (i > 0) join_opts.rejoin = true;
      auto j = co_await join_and_await_peer(env.join, args.code, join_opts, args.receiver);
      if (j) room.emplace(std::move(j).value());
      else {
        error = std::move(j).error();
        joined_error = true;
      }
    }
    if (room) {
      PhaseSlot slot;
      if (leader)
        slot.announce =
            signal::SasPhase{std::string(phase_rung_name(phase)), static_cast<std::uint32_t>(i + 1), rung_names(order)};
      slot.peer_commit = peer_commit;
      auto link = co_await run_phase(env, phase, *room, args.opts, args.plan, std::move(slot), args.receiver);
      if (link) {
        push_rung_outcome(rungs, rung_outcome(index_of(phase), started, std::nullopt));
        PeerLink out = std::move(link).value();
        out.rungs = std::move(rungs);
        co_return out;
      }
      error = std::move(link).error();
    }
    if (ends_walk(error)) co_return unexpected(std::move(error));
    room.reset();
    // The peer ended the transfer (its farewell proven), or the hub answers
    // this side itself: no rung reaches the peer.
    if (joined_error && error.code == kPeerHasFinished) co_return unexpected(std::move(error));
    // The whole room wait passed without the peer: the next rung would only
    // wait in the same room again (a rung per wait would hold the user for
    // a multiple of the wait the run names).
    if (joined_error && error.code == kPeerNeverCame) co_return unexpected(std::move(error));
    push_rung_outcome(rungs, rung_outcome(index_of(phase), started, error));
    if (!joined_error) {
      if (i + 1 < order.size())
        emit(env, "[" + label + "] " + disp(phase) + " did not connect (" + error.text + "); trying " +
                      disp(order[i + 1]) + "…\n");
      else
        emit(env, "[" + label + "] " + disp(phase) + " did not connect (" + error.text + ")\n");
    }
    last = joined_error ? std::move(error) : Error(std::move(error.text));
  }
  co_return unexpected(std::move(last));
}

rt::Awaitable<Result<PeerLink>> run_phase_ladder(const LadderEnv& env, LadderArgs args) {
  if (!args.receiver) co_return co_await walk_ladder(env, std::move(args), true, std::nullopt);
  const std::string label = args.plan.label;
  const bool forced = args.plan.forced;
  std::string last_error = label + ": the peer never announced which transport phase it was attempting";
  std::vector<RungOutcome> rungs;
  std::size_t rounds = 2 * args.plan.phases.size() + 1;
  std::size_t rounds_for_plan = 0;
  // The leader's epochs announced so far, all of them phases this side's
  // plan lacks: once the leader starts its walk again (a new commitment
  // with an epoch not above the last) or the rounds are spent, every phase
  // it tries has been seen. A leader that names its plan says at once
  // whether any phase of it is one this side may take.
  std::uint32_t mismatched_epoch = 0;
  // The commitment of the last phase refused: the leader sends it again
  // every second while it waits in that phase, which is no new phase.
  std::optional<std::array<std::uint8_t, 32>> refused_commit;
  // The room wait bounds the wait for an announcement too: a leader in the
  // room that announces nothing this side can take is no nearer than one
  // that never came. The bound runs from the first round that waits for
  // one and starts again after each announcement.
  const auto& quiet_bound = args.opts.wait_timeout;
  std::optional<rt::TimePoint> heard_by;
  for (std::size_t round = 0; round < rounds; ++round) {
    auto j = co_await join_and_await_peer(env.join, args.code, args.opts, args.receiver);
    if (!j) co_return unexpected(std::move(j).error());
    JoinedRoom room = std::move(j).value();
    if (env.refuse)
      if (auto refused = env.refuse(*room.session, args.opts)) {
        co_await tell_peer_gave_up(*room.session, signal::GaveUp::TurnUnusable);
        co_return unexpected(std::move(*refused));
      }
    // (Once paired: the leader's own phase meets the same.)
    if (round == 0 && env.own_refusal && allows(args.plan.phases, Phase::Ice))
      if (auto refused = env.own_refusal()) co_return unexpected(std::move(*refused));

    // Wait for the leader's commitment; keep what else arrives for the phase.
    std::optional<signal::ev::SasCommit> commit;
    std::deque<signal::SignalEvent> kept;
    auto deadline = rt::SteadyClock::now() + env.announce_wait;
    if (quiet_bound && !heard_by) heard_by = rt::SteadyClock::now() + *quiet_bound;
    if (heard_by) deadline = std::min(deadline, *heard_by);
    bool hub_closed = false;
    bool reflected = false;
    std::optional<signal::GaveUp> gave_up;
    if (auto* client = room.session->client(); client && !env.own_fingerprint.empty()) {
      json::Value fp = json::Value::object();
      fp["fingerprint"] = env.own_fingerprint;
      (void)signal::signal_send(*client, signal::EnvelopeKind::Fingerprint, std::move(fp));
    }
    while (!commit && !reflected && !gave_up) {
      auto ev = co_await room.session->recv_until(deadline);
      hub_closed = ev.status == rt::RecvStatus::Closed;
      if (ev.status != rt::RecvStatus::Ok) break;
      if (auto why = signal::peer_gave_up(*ev.value)) {
        gave_up = why;
      } else if (auto* f = std::get_if<signal::ev::Fingerprint>(&*ev.value)) {
        reflected = !env.own_fingerprint.empty() && f->fingerprint == env.own_fingerprint;
      } else if (auto* c = std::get_if<signal::ev::SasCommit>(&*ev.value)) {
        if (refused_commit && c->commit == *refused_commit) continue;
        commit = std::move(*c);
      } else if (std::holds_alternative<signal::ev::PeerJoined>(*ev.value) ||
                 std::holds_alternative<signal::ev::Bye>(*ev.value)) {
        continue;
      } else if (kept.size() < kMaxHeldBack) {
        kept.push_back(std::move(*ev.value));
      }
    }
    auto& held = room.session->held_back();
    for (auto& e : kept) held.push_back(std::move(e));

    if (reflected)
      co_return nat::reflecting_hub_failure(label + ": ");
    // The leader gave the transfer up (its forced TURN relay has no path):
    // it is gone for good.
    if (gave_up) co_return unexpected(peer_gave_up_error(*gave_up, args.opts.on_refusal, args.receiver));
    // A hub that ends the connection is left to the caller's back-off: a
    // new round at once would dial it again and again without a pause.
    if (!commit && hub_closed)
      co_return fail(label + ": signal closed before the peer announced its transport phase");
    // The QUIC phase itself waits this long for the commitment, then gives
    // its failure to the caller's back-off.
    if (!commit && forced) co_return fail("connect: timed out waiting for the peer's SAS commit");
    if (!commit) {
      // What the leader tried meanwhile is not known.
      mismatched_epoch = 0;
      refused_commit.reset();
      last_error = label + ": timed out waiting for the peer to announce its transport phase";
      if (heard_by && rt::SteadyClock::now() >= *heard_by) co_return fail(last_error);
      continue;
    }
    heard_by.reset();
    if (!commit->phase && forced) {
      // A sender of an older build, which announces nothing on a forced
      // transport: this side's one phase, on this session.
      PhaseSlot slot;
      slot.peer_commit = commit->commit;
      co_return co_await run_phase(env, args.plan.phases.front(), room, args.opts, args.plan, std::move(slot), true);
    }
    if (!commit->phase) {
      emit(env, "[" + label +
                    "] the peer announces no transport phase (older build, or its transport is forced) — walking the "
                    "ladder on our own timers\n");
      PreJoined pre{std::move(room), std::move(rungs), commit->commit};
      args.first_rung = kNoRung;
      co_return co_await walk_ladder(env, std::move(args), false, std::move(pre));
    }
    const auto phase = phase_from_rung_name(commit->phase->phase);
    const auto& allowed = args.plan.phases;
    if (!phase || !allows(allowed, *phase)) {
      last_error = label +
                   (phase ? ": the peer is attempting a transport phase this side is not configured for ("
                          : ": the peer is attempting a transport phase this build does not know (") +
                   commit->phase->phase + ")";
      emit(env, "[" + label + "] " + last_error + "\n");
      const auto& leader_plan = commit->phase->plan;
      const bool plan_said = !leader_plan.empty();
      const std::uint32_t epoch = commit->phase->epoch;
      const bool walked_again = phase && mismatched_epoch != 0 && epoch != 0 && epoch <= mismatched_epoch;
      if (phase) mismatched_epoch = epoch;
      refused_commit = commit->commit;
      // No phase the leader walks is one this side may take: the leader is
      // told, through the hub, so that it ends as well instead of walking
      // its ladder for ever.
      const bool none_shared = plan_said && !shares_a_phase(leader_plan, allowed);
      if (none_shared || (!plan_said && phase && (walked_again || round + 1 == rounds))) {
        if (none_shared) last_error = no_shared_phase_text(label, leader_plan, allowed);
        co_await tell_peer_gave_up(*room.session, signal::GaveUp::TransportMismatch);
        if (args.opts.on_refusal) args.opts.on_refusal(RouteRefusal{RouteRefusal::Kind::TransportMismatch, {}});
        co_return unexpected(route_refused(last_error));
      }
      // A phase of the leader's plan is one this side may take: waiting for
      // it spends no round of this side's own.
      if (plan_said && rounds_for_plan < kMaxRoundsForPlan) {
        ++rounds_for_plan;
        ++rounds;
      }
      continue;
    }
    mismatched_epoch = 0;
    refused_commit.reset();
    auto started = rt::SteadyClock::now();
    PhaseSlot slot;
    slot.peer_commit = commit->commit;
    auto link = co_await run_phase(env, *phase, room, args.opts, args.plan, std::move(slot), true);
    // (A forced transport walks no ladder: its link records no rungs.)
    if (link && forced) co_return link;
    if (link) {
      push_rung_outcome(rungs, rung_outcome(index_of(*phase), started, std::nullopt));
      PeerLink out = std::move(link).value();
      out.rungs = std::move(rungs);
      co_return out;
    }
    Error error = std::move(link).error();
    // A forced transport's one phase goes back to the caller as it failed.
    if (forced || ends_walk(error)) co_return unexpected(std::move(error));
    push_rung_outcome(rungs, rung_outcome(index_of(*phase), started, error));
    emit(env, "[" + label + "] " + disp(*phase) + " did not connect (" + error.text +
                  "); waiting for the peer's next phase…\n");
    last_error = std::move(error.text);
    if (*phase == Phase::WsRelay) co_return fail(last_error);
    room = JoinedRoom{};
    co_await rt::sleep_for(env.pause);
  }
  co_return fail(last_error);
}

}  // namespace zorva::agent
