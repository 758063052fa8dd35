#include <zorva/agent/diagnostics_ledger.hpp>
#include <zorva/agent/https_session.hpp>
#include <zorva/agent/lan_connect.hpp>
#include <zorva/agent/peer_refusal.hpp>
#include <zorva/agent/quic_session.hpp>
#include <zorva/agent/session.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/agent/signal_session.hpp>
#include <zorva/core/blake3.hpp>
#include <zorva/core/console_lines.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace zorva::agent {

namespace {

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

rt::Awaitable<Result<PeerLink>> run_path(RouteRequest& req, const RouteDecision& d) {
  switch (d.kind) {
    case RouteDecision::Kind::Lan: {
      const auto wait = req.opts.wait_timeout.value_or(std::chrono::milliseconds(kLanDefaultTimeout));
      co_return co_await lan_connect(wait, req.code, req.identity, req.receiver);
    }
    case RouteDecision::Kind::QuicOnce: {
      // The receiver reads the sender's announcement first: a sender whose
      // paths this transport cannot take is told so (the forced plan).
      if (req.receiver) break;
      const SignalJoiner join = hub_joiner(req.signal_url, std::move(req.hub_dial));
      auto joined = co_await join_and_await_peer(join, req.code, req.opts, req.receiver);
      if (!joined) co_return unexpected(std::move(joined).error());
      RouteOptions opts = req.opts;
      opts.force_relay = d.ws_relay;
      QuicPhaseSettings settings;
      settings.signal_url = req.signal_url;
      // Its one phase announced, so that a receiver whose transport allows
      // no such path ends at once and tells this side.
      const std::string rung(phase_rung_name(d.plan.phases.front()));
      PhaseSlot slot;
      slot.announce = signal::SasPhase{rung, 1, {rung}};
      co_return co_await quic_once(*joined, opts, req.identity, req.receiver, std::move(settings), std::move(slot));
    }
    case RouteDecision::Kind::Ladder:
      break;
  }
  LadderEnv env;
  // A forced transport's commitment comes at once; the QUIC phase waits no
  // longer for it.
  if (d.plan.forced) env.announce_wait = std::chrono::seconds(15);
  env.join = hub_joiner(req.signal_url, std::move(req.hub_dial));
  QuicPhaseSettings quic_settings;
  quic_settings.signal_url = req.signal_url;
  env.run = https_phase_runner(req.signal_url, req.identity, quic_phase_runner(req.identity, std::move(quic_settings)));
  if (req.identity) env.own_fingerprint = req.identity->fingerprint;
  env.refuse = turn_refusal_in;
  env.own_refusal = [url = req.signal_url] { return stun_refusal(url); };
  LadderArgs args;
  args.code = req.code;
  args.opts = req.opts;
  args.plan = d.plan;
  args.first_rung = first_rung(req.previous);
  args.receiver = req.receiver;
  co_return co_await run_phase_ladder(env, std::move(args));
}

}  // namespace

Status check_reconnect_fingerprint(const std::optional<std::string>& confirmed, const std::string& got) {
  if (!confirmed || *confirmed == got) return {};
  return core::fail_as(ErrorCode::FingerprintChanged,
                       fmt::format("peer fingerprint changed on reconnect (expected {}, got {}) — aborting for safety",
                                   *confirmed, got));
}

bool is_reconnect_fingerprint_change(const Error& e) {
  return e.code == core::kind_code(ErrorCode::FingerprintChanged);
}

rt::Awaitable<Result<PeerLink>> choose_route(RouteRequest req) {
  auto decision = decide_route(req.opts, req.receiver, std::getenv("ZORVA_AUTO_HTTPS_BUDGET_MS"),
                               [](const std::vector<IpAddress>& want) { return select_interfaces(want); });
  if (!decision) co_return unexpected(std::move(decision).error());
  for (const auto& line : decision->notices) core::console_write(stderr, line.c_str());
  auto link = co_await run_path(req, *decision);
  if (!link) co_return link;
  if (auto same = check_reconnect_fingerprint(req.confirmed_fingerprint, link->peer_fingerprint); !same) {
    // The new peer is told why, so that it ends too instead of dialling
    // this side again for its whole reconnect budget.
    Refusal refusal = fingerprint_refusal(req.receiver);
    co_await refuse_link(*link, req.receiver, std::move(refusal));
    co_return unexpected(std::move(same).error());
  }
  if (diagnostics_enabled()) {
    link->network = network_fingerprint();
    record_connect_row(make_connect_row(*link, unix_now(), link->network));
  }
  co_return link;
}

}  // namespace zorva::agent
