// The signalling hub behind GET /ws: rooms by transfer code, pairing,
// forwarding, the WebSocket data relay, tag events for signed-in users and
// the live session registry; and the TCP rendezvous relay beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <zorva/server/app_state.hpp>
#include <zorva/server/live_sessions.hpp>
#include <zorva/server/server.hpp>
#include <zorva/server/tag_store.hpp>

namespace zorva::signal {
struct TagEvent;
}

namespace zorva::server {

// Deadlines and sizes of the hub; every one is a setting so tests can shorten it.
struct HubSettings {
  // A client that sends nothing (not even a ping) for this long is closed.
  // Clients ping every 25 s.
  std::chrono::milliseconds idle_timeout{75000};
  // Longest wait for a connection's writer at its end.
  std::chrono::milliseconds writer_wait{2000};
  // Longest wait for the client's answer to the hub's close before the
  // socket is shut.
  std::chrono::milliseconds close_wait{2000};
  // Re-authentication clock (only with required sign-in).
  std::chrono::milliseconds auth_tick{60000};
  std::chrono::seconds session_limit{43200};
  std::chrono::seconds revalidate_after{900};
  // A connection's outgoing queue: frames and the bytes they hold. Frames
  // beyond either bound are dropped, so a client that does not read pins at
  // most this much.
  std::size_t queue_capacity = 256;
  std::size_t queue_bytes = 4u << 20;
  // Shown as updateUrl when the version policy names none; empty leaves it out.
  std::string default_update_url;

  // Defaults, with ZORVA_HUB_IDLE_TIMEOUT_MS, ZORVA_HUB_AUTH_TICK_MS and
  // ZORVA_UPDATE_URL applied when set.
  static HubSettings from_env();
};

// Where a finished connection's record goes (the session history).
class SessionHistory {
 public:
  virtual ~SessionHistory() = default;
  // Started as a task of its own; nobody waits for it or reads its outcome.
  virtual boost::asio::awaitable<void> insert(LiveSession record, std::int64_t disconnected_at) = 0;
};

class Hub;

std::shared_ptr<Hub> make_hub(HubSettings settings, std::shared_ptr<TagStore> tags = nullptr,
                              std::shared_ptr<SessionHistory> history = nullptr);
// The /ws side of the router for this hub.
std::shared_ptr<WsUpgradeHandler> hub_upgrade_handler(std::shared_ptr<Hub> hub);

// Tag events for the tag service's routes: every live registered connection
// of `user` gets the event; whether `user` has any.
boost::asio::awaitable<void> push_to_user(Hub& hub, std::string user, const signal::TagEvent& event);
boost::asio::awaitable<bool> is_user_online(Hub& hub, std::string user);

// Ends the tag-event registration of every live connection of `user` (an
// erased account).
void forget_user_events(Hub& hub, const std::string& user);

LiveSessions& live_sessions(Hub& hub);

// The program's hooks: the hub on /ws and the TCP rendezvous relay.
SignalHooks hub_signal_hooks(std::shared_ptr<Hub> hub);

}  // namespace zorva::server
