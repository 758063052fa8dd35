// The one shared state of the server, built once by build_router and shared by
// reference counting with every handler and task. Fields are never reassigned
// after construction: what changes, changes under the field's own lock,
// counter or write-once cell.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <zorva/core/result.hpp>
#include <zorva/server/geo.hpp>
#include <zorva/server/http.hpp>
#include <zorva/server/server_config.hpp>
#include <zorva/server/session_store.hpp>

namespace zorva::server {

struct AppState;
class Hub;
class IpRateLimiter;
namespace cloud {
struct CloudConfig;
}
class LiveSessions;
namespace tag {
class TagService;
}
namespace speedtest {
class SpeedtestLimits;
}

// The verified claims of a bearer token.
struct Claims {
  std::string sub;
  std::string preferred_username;
  std::string plan;
};

// Checks a bearer token against the identity provider (issuer, audience,
// key set). The error is the validator's reason (it follows "invalid token: ").
class TokenValidator {
 public:
  virtual ~TokenValidator() = default;
  virtual boost::asio::awaitable<Result<Claims>> validate(std::string token) = 0;
};

// Sign-in settings read from the environment at start.
struct AuthSettings {
  bool required = false;
  std::string issuer;
  std::string jwks_url;
  std::optional<std::string> audience;
  // The identity provider's key set and the token check (built at start).
  std::shared_ptr<TokenValidator> validator;
};

// The outcome of reading the sign-in settings: the settings and the banner
// line, or the fatal text that stops the start (status 1).
struct AuthRead {
  AuthSettings settings;
  std::string banner;
  std::optional<std::string> fatal;
};
AuthRead read_auth_settings();

// The seven per-address budgets of the public storage routes.
enum class BudgetKind {
  portal_package, portal_meta, share_meta, share_dl, share_zip, logo, portal_upload_bytes
};
inline constexpr std::size_t kBudgetKinds = 7;
struct IpBudgets {
  std::array<std::uint64_t, kBudgetKinds> limits{};
  std::size_t max_entries = 50000;
};
// Reads the ZORVA_RATE_ limits (and ZORVA_PORTAL_IP_DAILY_BYTES).
IpBudgets read_ip_budgets();
// "zorva-signal: public-endpoint IP budgets (...): portal_package=30 ...".
std::string ip_budgets_banner(const IpBudgets& b);

// Advertised address and certificate fingerprint of an optional listener.
struct PlaneInfo {
  std::string addr;
  std::string cert_sha256;
};

// A value set at most once; readers see nothing until then.
template <class T>
class WriteOnce {
 public:
  // False (and `v` dropped) when a value is already set.
  bool set(T v) {
    std::lock_guard lk(m_);
    if (value_) return false;
    value_ = std::move(v);
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lk(m_);
    return value_;
  }

 private:
  mutable std::mutex m_;
  std::optional<T> value_;
};

// The WebSocket side of GET /ws, supplied by the signalling hub. Called after
// the request was checked to be a WebSocket upgrade; takes the connection over
// through `req.upgrade` (an Http1UpgradeSlot, <zorva/server/upgrade_slot.hpp>) and
// answers a Response with `upgraded` set, or refuses with an ordinary Response.
class WsUpgradeHandler {
 public:
  virtual ~WsUpgradeHandler() = default;
  virtual boost::asio::awaitable<Response> upgrade(std::shared_ptr<AppState> state, Request& req) = 0;
};

struct AppState {
  ServerConfig config;
  std::shared_ptr<const GeoReader> geo;  // null without a GeoIP database
  bool history_enabled = false;          // the session store has a database pool
  // The session store; its pool (when present) is the process's only
  // PostgreSQL pool, cloned to the services that keep tables beside it.
  SessionStore store;
  bool cloud_enabled = false;            // cloud storage configured
  // The cloud storage engine's state (null when cloud storage is off).
  std::shared_ptr<cloud::CloudConfig> cloud;
  bool tag_enabled = false;              // tag service present
  // The tag service: present exactly when the store has a pool, sharing it.
  std::shared_ptr<tag::TagService> tag;
  std::optional<std::string> admin_token;
  std::optional<std::string> forget_token;
  std::optional<std::string> usage_token;
  std::optional<VersionPolicy> version_policy;

  mutable std::shared_mutex policy_override_mutex;
  std::optional<VersionPolicy> version_policy_override;

  std::atomic<std::uint64_t> conn_count{0};
  std::atomic<std::uint64_t> unknown_drops{0};
  std::mutex version_rejects_mutex;
  std::map<std::string, std::uint64_t> version_rejects;

  AuthSettings auth;
  IpBudgets ip_budgets;
  // The per-address budgets of the public endpoints.
  std::shared_ptr<IpRateLimiter> rate_limiter;
  // The hub's registry of open connections (null without a hub).
  std::shared_ptr<LiveSessions> live_sessions;
  // The signalling hub (null without one).
  std::shared_ptr<Hub> hub;
  WriteOnce<PlaneInfo> quic_info;
  WriteOnce<PlaneInfo> speedtest_tcp_info;
  // The per-address stream counts and daily budget of all speed-test planes.
  std::shared_ptr<speedtest::SpeedtestLimits> speedtest;

  std::shared_ptr<WsUpgradeHandler> ws;  // null until the hub is built in
};

// The override when set, else the start-time policy, else none.
std::optional<VersionPolicy> effective_version_policy(const AppState& s);

// The sign-in gate of the signed-in services: the verified claims, or the
// refusal to answer (503 `needs_auth` without required sign-in, 503 without
// a token validator in this build, 401 "missing bearer token", "invalid
// token: <reason>" or "token has no subject"; JSON {"error": ...}).
boost::asio::awaitable<std::variant<Claims, Response>> signed_in_gate(const std::shared_ptr<AppState>& s,
                                                                      const HeaderMap& headers,
                                                                      std::string_view needs_auth);

// The gate of the storage routes and /geo (signed_in_gate with the cloud
// storage's 503 text).
struct Caller {
  std::string sub;
  std::string plan;
};
boost::asio::awaitable<std::variant<Caller, Response>> cloud_auth(const std::shared_ptr<AppState>& s,
                                                                  const HeaderMap& headers);

// What build_router is given besides the configuration.
struct RouterHooks {
  std::shared_ptr<WsUpgradeHandler> ws;
  std::shared_ptr<TokenValidator> validator;
  // The runtime on which the optional listeners serve; without it they are
  // not started.
  std::optional<boost::asio::any_io_executor> executor;
  // Called once with the built state, before any route is served (the hub
  // takes its history hook from the state's store here).
  std::function<void(const std::shared_ptr<AppState>&)> on_state;
};

struct BuiltRouter {
  std::shared_ptr<AppState> state;
  std::shared_ptr<Router> router;
};

// Builds the state (printing its start lines), makes the identity, and
// registers every route. May end the process with status 1 for fatal sign-in
// settings. Runs on the runtime.
BuiltRouter build_router(ServerConfig config, RouterHooks hooks = {});
// The two halves of build_router, for a start that has work to do between
// them: the state and the routes (nothing runs yet), then the optional
// listeners and the janitor.
BuiltRouter build_router_idle(ServerConfig config, const RouterHooks& hooks);
void start_router_tasks(const BuiltRouter& built, const RouterHooks& hooks);

}  // namespace zorva::server
