// The daemon's sending side of a transfer started from the page: one
// receiver after another under the same code, through the engine's route
// choice and host session, with the shared progress record turned into
// events every tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zorva/agent/host_session.hpp>
#include <zorva/agent/reconnect.hpp>
#include <zorva/agent/route_choice.hpp>
#include <zorva/core/rt.hpp>

#include "events/session_registry.hpp"
#include "events/ws_event.hpp"
#include "join/sas_prompt.hpp"

namespace zorva::agent {
class HostedFiles;
class TransferProgress;
struct PeerLink;
}  // namespace zorva::agent

namespace zorva::webd {

struct HostTaskArgs {
  std::string transfer_id;
  std::string signal_url;
  std::string code;  // "t#..." is a tag-offer rendezvous
  agent::RouteOptions opts;
  std::uint64_t bandwidth_limit = 0;  // bytes per second, 0 = none
  std::shared_ptr<SessionRegistry> registry;
  // The page's SAS prompts: one this session asked for is taken down when
  // its receiver goes away unanswered (none: it waits out its time).
  std::shared_ptr<PendingSas> pending_sas;
  std::shared_ptr<agent::HostedFiles> hosted;
  // Where this host's receivers found forward error correction stuck:
  // shared by every receiver and link of the host.
  std::shared_ptr<agent::StalledPaths> stalled_paths = std::make_shared<agent::StalledPaths>();
  std::uint8_t codec = 0;  // 0 none, 1 zstd, 2 lz4
  std::uint8_t level = 1;  // 0 fast, 1 default, 2 max
  // The wait after a failed route: the join's back-off (1 s growing to 20 s;
  // attempts and time are not limited).
  agent::ReconnectPolicy retry{std::chrono::milliseconds(1000), std::chrono::milliseconds(20000),
                               std::chrono::seconds(0), 0};
  std::chrono::milliseconds tick{250};
};

// Runs until cancelled; ends by itself only when no certificate can be made
// (after an "error" event "identity: <text>"). Publishes "connecting",
// "error", "hosting" (with the SAS and route word, then progress ticks) and
// "notices" events under the transfer id with role "sender".
rt::Awaitable<void> host_session_task(HostTaskArgs args);

// "https-relay" or "https" on the HTTPS transport, else "relay" or "ice".
std::string route_word(const agent::PeerLink& link);

// One receiver's security-code question through the engine's gate; when
// its link ends while the page's prompt waits, the prompt is withdrawn with
// the reason (no hub or prompts: the gate alone).
// `gone_key`, when given, receives the catalogue key of that reason.
rt::Awaitable<bool> confirm_receiver_sas(agent::SasConfirmRequest q, std::shared_ptr<transport::PeerConn> conn,
                                         std::shared_ptr<SessionRegistry> hub, std::shared_ptr<PendingSas> pending,
                                         std::shared_ptr<std::string> gone_key = nullptr);

// Why a receiver's link ended while the host's prompt waited, from the
// link's close reason (none on the HTTPS transport): its refusal of the
// code, or that it left.
std::string receiver_gone_reason(const std::optional<std::string>& close_reason);

// The tick steps of one cycle: the rate, per-path rates and the event a tick
// publishes. Pure: fed with the counters and the time.
struct TickInput {
  std::int64_t total_chunks = 0;
  std::int64_t done_chunks = 0;
  std::int64_t total_bytes = 0;
  std::int64_t transfer_bytes = 0;
  // Bytes that moved over the link (what the receiver held already, and
  // counts as done when its file starts, never moved): the rate's count.
  std::uint64_t moved_bytes = 0;
  std::string file_name;
  std::vector<std::pair<std::string, std::uint64_t>> paths;  // bytes moved per path, the route's order
  bool relay_limited = false;
  bool peer_can_speedtest = false;
  StageCounters stages;
};

class HostTicker {
 public:
  explicit HostTicker(rt::TimePoint cycle_start) : start_(cycle_start), moved_(kPageRateMinSpan) {}
  // Updates the cycle's event and returns the copy to publish, or nothing
  // while no transfer is active (one zeroed "hosting" event when one ends).
  // The rate is that of the moved bytes (MovedRate over kPageRateMinSpan),
  // not a number (written as null) until it is known.
  std::optional<ProgressEvent> tick(ProgressEvent& event, const TickInput& in, rt::TimePoint now);

 private:
  rt::TimePoint start_;
  MovedRate moved_;
  bool active_ = false;
  std::map<std::string, std::pair<std::uint64_t, rt::TimePoint>> per_path_;
};

}  // namespace zorva::webd
