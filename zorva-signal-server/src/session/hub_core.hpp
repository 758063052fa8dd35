// The hub's state and the protocol core of one /ws connection: admission,
// the inbound budget, join and pairing, forwarding, the data relay with its
// fault injection, tag subscriptions, statistics and re-authentication.
// Nothing here touches a socket: the WebSocket shell (ws_shell.cpp) feeds
// inbound messages and ticks in and drains the connection's outgoing queue.
//
// A HubConnection is used by its own connection task only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <zorva/core/rt.hpp>
#include <zorva/server/app_state.hpp>
#include <zorva/server/hub.hpp>
#include <zorva/signal/envelope.hpp>

#include "session/join_throttle.hpp"
#include "session/out_queue.hpp"
#include "session/rooms.hpp"

namespace zorva::server {

class Hub {
 public:
  Hub(HubSettings s, std::shared_ptr<TagStore> t, std::shared_ptr<SessionHistory> h,
      const rt::Clock* c = nullptr)
      : settings(std::move(s)), tags(std::move(t)), history(std::move(h)),
        clock(c ? c : &rt::SystemClock::instance()) {}

  HubSettings settings;
  std::shared_ptr<TagStore> tags;  // null: the tag service is not configured
  std::shared_ptr<SessionHistory> history;
  const rt::Clock* clock;

  Rooms rooms;
  Farewells farewells;
  UserConns users;
  ConnTable per_addr;
  JoinThrottle throttle;
  LiveSessions live;
  std::atomic<std::uint64_t> next_session{0};
  std::atomic<std::uint64_t> chaos_seed{0};
};

// The proof of one admitted connection; gives both counts back when dropped.
class ConnSlot {
 public:
  ConnSlot(std::shared_ptr<Hub> hub, std::shared_ptr<AppState> app, IpAddr ip, bool counted)
      : hub_(std::move(hub)), app_(std::move(app)), ip_(ip), counted_(counted) {}
  ConnSlot(const ConnSlot&) = delete;
  ConnSlot& operator=(const ConnSlot&) = delete;
  ~ConnSlot();

 private:
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<AppState> app_;
  IpAddr ip_;
  bool counted_;
};

// Admits a connection from `ip` against the global and per-address limits;
// null when refused (the counts are then as before).
std::unique_ptr<ConnSlot> admit_connection(const std::shared_ptr<Hub>& hub,
                                           const std::shared_ptr<AppState>& app, const IpAddr& ip);

struct ConnUser {
  std::string sub;
  std::optional<std::string> username;
  std::string plan;  // parse_plan of the claim
};

struct ConnInfo {
  IpAddr ip;
  std::optional<std::string> country;
  std::optional<std::string> city;
  std::optional<ConnUser> user;
  std::optional<std::string> token;
};

enum class Step { Continue, End };

class HubConnection {
 public:
  HubConnection(std::shared_ptr<Hub> hub, std::shared_ptr<AppState> app, ConnInfo info, OutSender own);

  // Session number, live record, "connect" and, for a signed-in user, the
  // limits frame.
  void start();
  boost::asio::awaitable<Step> on_text(std::string text);
  boost::asio::awaitable<Step> on_binary(std::string bytes);
  // on_binary without suspending, for the reader to forward a relayed
  // message in place: false (`bytes` untouched) when it must go through
  // on_binary instead (the fault injector may hold it back).
  bool relay_binary_now(std::string& bytes);
  // The re-authentication clock.
  boost::asio::awaitable<Step> on_tick();
  // Leaves the room and the user registrations, removes the live record
  // (logging "disconnect", handing it to the history) and gives up the
  // connection's own queue handle.
  void finish();

  std::uint64_t session() const { return session_; }
  bool joined() const { return joined_code_.has_value(); }
  const OutSender& sender() const { return own_; }

 private:
  boost::asio::awaitable<Step> handle_join(signal::Envelope env);
  boost::asio::awaitable<bool> authorize_tag_room(const std::string& code, SignalRole role);
  bool check_client_version(const std::string& code, const std::string& app_version,
                            const std::string& platform);
  boost::asio::awaitable<void> handle_tag_sub();
  boost::asio::awaitable<void> relay(OutFrame frame, std::size_t size, bool envelope);
  bool relay_check(std::size_t size);
  boost::asio::awaitable<void> chaos_forward(OutFrame frame);
  void refuse(std::string_view code, std::string_view message);
  std::int64_t unix_now() const;

  std::shared_ptr<Hub> hub_;
  std::shared_ptr<AppState> app_;
  ConnInfo info_;
  OutSender own_;
  std::uint64_t session_ = 0;
  std::string plan_text_ = "unknown";

  std::optional<std::string> joined_code_;
  SignalRole joined_role_ = SignalRole::Sender;
  bool allow_fanout_ = false;
  bool version_advice_ = false;
  bool paired_ = false;

  double control_tokens_ = 32.0;
  rt::TimePoint control_refill_at_{};
  double relay_tokens_ = 0.0;
  rt::TimePoint relay_refill_at_{};
  bool relay_touched_ = false;
  ChaosRng chaos_rng_;
  rt::TimePoint started_at_{};
  rt::TimePoint auth_checked_at_{};
};

// The byte-rate bucket of relayed frames, as `relay_check` applies it.
struct RelayBucket {
  // Refill at `rate` bytes/s capped at one second of traffic, then take
  // `size`; false (tokens as refilled) when the frame does not fit.
  static bool take(double& tokens, rt::TimePoint& refill_at, rt::TimePoint now, std::int64_t rate,
                   std::size_t size);
};

// Copies of the relayed frame that the fault injector lets through and the
// delay for them (0 = at once). Advances `rng` as the injector does.
struct ChaosVerdict {
  int copies = 1;  // 0 = dropped
  std::uint64_t delay_ms = 0;
};
ChaosVerdict chaos_decide(ChaosRng& rng, double loss, double dup, std::uint64_t delay_ms);

}  // namespace zorva::server
