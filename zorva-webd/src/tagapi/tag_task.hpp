// The tag background task of zorvad, the tag inbox it starts and stops, and
// the hosting of offers the inbox sees accepted.
//
// Coroutines on the daemon's runtime; the sign-in, seed and key reads run on
// the blocking pool. Console lines go to standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zorva/core/rt.hpp>
#include <zorva/agent/route_choice.hpp>
#include <zorva/signal/tag_event.hpp>

#include "main/state.hpp"

namespace zorva::webd {

struct TagTaskSettings {
  // The wait between passes when nobody wakes the task.
  std::chrono::milliseconds period{15000};
  // The inbox's reconnect delays by consecutive failures (the last repeats).
  std::vector<std::chrono::milliseconds> inbox_delays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                      std::chrono::seconds(5), std::chrono::seconds(15),
                                                      std::chrono::seconds(30)};
  // The offer-completion watcher: first look after one period, then every
  // period, giving up after `watch_limit`.
  std::chrono::milliseconds watch_period{2000};
  std::chrono::milliseconds watch_limit{std::chrono::hours(12)};
};

// The "profile" tag event: the profile's state changed (its key came, it was
// started over); pages read what hangs on it again.
void send_profile_event(const DaemonState& st);

// Started once at start-up; never returns. One pass at once, then after
// every wake-up or `period`.
rt::Awaitable<void> tag_background_task(DaemonState st, TagTaskSettings settings);

// One pass: follows the signed-in account, unlocks its profile key, fetches
// its tag state once, makes the identity seed ready and the key published,
// and starts or stops the inbox.
rt::Awaitable<void> tag_tick(DaemonState st, TagTaskSettings settings);

// Loads the identity seed (creating one when none is stored) into the
// process-wide cache and marks `identity_ready`; prints "[tag] identity key
// unavailable (<why>) — transfers verify via SAS only" when it cannot.
rt::Awaitable<void> ensure_identity_ready(DaemonState st);

// The inbox: a tag-event subscription on the hub, kept open with back-off,
// forwarding every event as a "Tag" event; ends when `generation` moves on
// from `start_generation`.
rt::Awaitable<void> tag_inbox_task(DaemonState st, std::string signal_url, std::uint64_t start_generation,
                                   TagTaskSettings settings);

// An "offerAccepted" event: when the offer is staged here, hosts its files in
// the event's room (expecting the recipient's tag there) and watches for the
// delivery; the new transfer id, or nothing when nothing was staged.
std::optional<std::string> host_accepted_offer(DaemonState st, const signal::TagEvent& event,
                                               const TagTaskSettings& settings, rt::Executor ex);

// POST <base>/offers/<id>/complete; a failure prints "[tag] offer_complete
// failed: <text>".
rt::Awaitable<void> offer_complete(DaemonState st, std::string offer_id);

// The session options of transfers started from tag offers: relay,
// no-fallback and force-TURN from the settings, TURN servers from the
// environment, a 600 s wait.
agent::RouteOptions tag_session_options();

}  // namespace zorva::webd
