// The session store: the server's one PostgreSQL pool and the `sessions`
// history table that lives in it. Built once at start from ZORVA_PG and
// cloned into every user (application state, the hub's history hook, the
// administration routes, the maintenance task); clones share everything.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <cstdint>

#include <boost/asio/any_io_executor.hpp>

namespace zorva::rt {
class Clock;
}

namespace zorva::server {

class SessionHistory;

namespace pg {
class Pool;
}

// Settings of a store, every one injectable for tests.
struct StoreSettings {
  // Time source of cutoffs (Unix seconds). Null: the system clock.
  const rt::Clock* clock = nullptr;
  // Pause between two maintenance passes, counted from the end of a pass.
  std::chrono::milliseconds maintenance_period{std::chrono::hours(1)};
  // Whether the first successful connection starts the maintenance task.
  bool maintenance = true;
  // Rows per archive batch.
  std::int64_t archive_batch = 5000;
};

struct StoreShared;

class SessionStore {
 public:
  // History disabled: no pool.
  SessionStore() = default;
  explicit SessionStore(std::shared_ptr<StoreShared> shared) : s_(std::move(shared)) {}

  bool has_pool() const;
  // The pool, for the other services that keep tables in the same database;
  // null without one.
  std::shared_ptr<pg::Pool> pool() const;
  const std::shared_ptr<StoreShared>& shared() const { return s_; }

 private:
  std::shared_ptr<StoreShared> s_;
};

// Builds the store from the value of ZORVA_PG (either libpq form). No value:
// no pool, silently. A value libpq cannot parse: prints "zorva-signal: bad
// ZORVA_PG url: <parser message> (history disabled)" (never the value) and
// gives no pool. Otherwise a pool of 8 that connects on demand; `io` is the
// runtime whose reactor drives the connections.
SessionStore pg_config_from_url(const std::optional<std::string>& url, boost::asio::any_io_executor io,
                                StoreSettings settings = {});

// The hub's history hook over a store: every finished connection handed to it
// becomes one `sessions` row (nothing when the store has no pool).
std::shared_ptr<SessionHistory> store_history(SessionStore store);

}  // namespace zorva::server
