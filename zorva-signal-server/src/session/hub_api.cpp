#include <zorva/server/hub.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <zorva/server/env.hpp>
#include <zorva/server/relay_tcp.hpp>
#include <zorva/server/session_store.hpp>
#include <zorva/signal/tag_event.hpp>

#include "lib/listener_impl.hpp"
#include "session/hub_core.hpp"
#include "session/ws_shell.hpp"
#include "tag/hub_store.hpp"

namespace zorva::server {

namespace asio = boost::asio;

namespace {
std::optional<std::uint64_t> env_number(const char* name) {
  auto v = env_trimmed(name);
  if (!v) return std::nullopt;
  auto n = parse_unsigned(*v);
  if (!n) return std::nullopt;
  return *n;
}
}  // namespace

HubSettings HubSettings::from_env() {
  HubSettings s;
  if (auto ms = env_number("ZORVA_HUB_IDLE_TIMEOUT_MS"); ms && *ms > 0)
    s.idle_timeout = std::chrono::milliseconds(*ms);
  if (auto ms = env_number("ZORVA_HUB_AUTH_TICK_MS"); ms && *ms > 0) s.auth_tick = std::chrono::milliseconds(*ms);
  if (auto url = env_trimmed("ZORVA_UPDATE_URL")) s.default_update_url = *url;
  return s;
}

std::shared_ptr<Hub> make_hub(HubSettings settings, std::shared_ptr<TagStore> tags,
                              std::shared_ptr<SessionHistory> history) {
  return std::make_shared<Hub>(std::move(settings), std::move(tags), std::move(history));
}

std::shared_ptr<WsUpgradeHandler> hub_upgrade_handler(std::shared_ptr<Hub> hub) {
  return make_ws_upgrade(std::move(hub));
}

asio::awaitable<void> push_to_user(Hub& hub, std::string user, const signal::TagEvent& event) {
  std::string frame;
  try {
    frame = signal::envelope_to_json(signal::tag_event_envelope(event));
  } catch (const std::exception&) {
    co_return;
  }
  hub.users.push(user, frame);
}

asio::awaitable<bool> is_user_online(Hub& hub, std::string user) { co_return hub.users.online(user); }

LiveSessions& live_sessions(Hub& hub) { return hub.live; }

namespace {

// The tag service's events to the hub's connections. Holds the hub weakly:
// the hub holds the service through its tag store.
class HubNotifier final : public tag::TagNotifier {
 public:
  explicit HubNotifier(std::weak_ptr<Hub> hub) : hub_(std::move(hub)) {}
  asio::awaitable<void> push(std::string user, signal::TagEvent event) override {
    if (auto h = hub_.lock()) co_await push_to_user(*h, std::move(user), event);
  }
  asio::awaitable<bool> online(std::string user) override {
    auto h = hub_.lock();
    if (!h) co_return false;
    co_return co_await is_user_online(*h, std::move(user));
  }

 private:
  std::weak_ptr<Hub> hub_;
};

}  // namespace

SignalHooks hub_signal_hooks(std::shared_ptr<Hub> hub) {
  SignalHooks h;
  h.router.ws = hub_upgrade_handler(hub);
  // Finished connections go to the state's session store unless the hub was
  // made with a history of its own.
  h.router.on_state = [hub](const std::shared_ptr<AppState>& s) {
    if (!hub->history) hub->history = store_history(s->store);
    s->live_sessions = std::shared_ptr<LiveSessions>(hub, &hub->live);
    s->hub = hub;
    // With the tag service, its tables back the hub's replays and tag rooms
    // (unless the hub was made with a store of its own), and its events go
    // to the hub's connections.
    if (s->tag) {
      if (!hub->tags) hub->tags = tag::pg_tag_store(s->tag);
      s->tag->set_notifier(std::make_shared<HubNotifier>(hub));
    }
  };
  h.tcp_relay = [](Listener l) {
    auto ex = l.impl().acceptor.get_executor();
    asio::co_spawn(ex, run_relay(std::move(l), RelaySettings::from_env()), asio::detached);
  };
  return h;
}

}  // namespace zorva::server
