/*
 * Keeps the books of each account's stored bytes, objects and monthly traffic in PostgreSQL, and
 * moves or erases the rows that hang on an account. Functions given a CloudConfig draw their
 * connection through cloud_db, which sees the schema batch through first; those given a pg::Conn
 * run inside whatever transaction the caller has open. The two reservations record the plan, lock
 * the usage row, compare with the limits, charge and commit, so a refusal leaves no trace. Egress
 * is counted without a reservation: a change that finds the database away waits in
 * `pending_egress`, shared under its mutex with one detached writer that retries it.
 */
#include "cloud/cloud_store.hpp"

#include <limits>

#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <zorva/core/rt.hpp>
#include <zorva/server/cloud_texts.hpp>
#include <zorva/server/log.hpp>

namespace zorva::server::cloud {

namespace asio = boost::asio;
using pg::Param;

// Besides the text, this carries over whether the connection was lost; cloud_error_response
// answers such an error with the busy 503 instead of a 500.
CloudError db_error(std::string prefix, const pg::PgError& e) {
  CloudError out = CloudError::backend(std::move(prefix) + e.text);
  out.database_down = pg::connection_lost(e);
  return out;
}

namespace {

// The counters are BIGINT columns, which are signed, so an unsigned amount has to stay at or below
// this before it is bound as a parameter.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A plain cast would turn 2^63 into a negative number and a charge into a refund; here it becomes
// 2^63 - 1.
std::int64_t capped(std::uint64_t v) { return static_cast<std::int64_t>(std::min(v, kI64Max)); }

// a + b without overflow, capped at the largest signed 64-bit value.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return std::min(kI64Max, a > kI64Max - std::min(b, kI64Max) ? kI64Max : a + b); }

// Casting -1 directly would give 18446744073709551615 and put the account over any limit, so a
// negative figure reads as 0.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

CloudError pg_error(const pg::PgError& e) { return db_error("pg: ", e); }

// Rolls the open transaction back and gives `e`.
template <class T = void>
asio::awaitable<CloudResult<T>> abandon(pg::Conn& conn, CloudError e) {
  // The rollback comes before the return so that the row locks end with it; the caller is told of
  // `e`, the reason for giving up, not of how the rollback went.
  co_await conn.rollback();
  co_return unexpected(std::move(e));
}

// A row that exists changes its plan alone: $3 lands in `updated_at` just for a new row, whose
// bytes and objects start at their default of 0.
constexpr const char* kUpsertPlan =
    "INSERT INTO cloud_usage (user_sub, plan, updated_at) VALUES ($1, $2, $3) "
    "ON CONFLICT (user_sub) DO UPDATE SET plan = EXCLUDED.plan";

// Whether `add` more on top of `used` passes `limit` (0: no limit).
bool over_limit(std::uint64_t limit, std::uint64_t used, std::uint64_t add) {
  // Filling the limit exactly is allowed: with limit 100 and 60 used, 40 more passes and 41 is
  // refused. The limit is capped like the sum, so one above 2^63 - 1 is never passed.
  return limit != 0 && sat_add(used, add) > std::min(limit, kI64Max);
}

}  // namespace

// The batch runs again with each new process, so its statements must bear repetition. Tables,
// indexes and columns use IF NOT EXISTS. The UPDATE of `folder` touches values without a slash:
// "a" under the portal path "in" becomes "in/a", which the next run skips. It needs both tables,
// so it stays below their creation. The CHECK (... >= 0) constraints are why the subtractions in
// this file stop at 0.
const char* const kCloudSchemaBatch = R"SQL(
CREATE TABLE IF NOT EXISTS cloud_usage (
  user_sub TEXT PRIMARY KEY,
  plan TEXT NOT NULL DEFAULT 'free',
  bytes BIGINT NOT NULL DEFAULT 0 CHECK (bytes >= 0),
  objects BIGINT NOT NULL DEFAULT 0 CHECK (objects >= 0),
  updated_at BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS cloud_traffic (
  user_sub TEXT NOT NULL,
  ym TEXT NOT NULL,
  ingress BIGINT NOT NULL DEFAULT 0 CHECK (ingress >= 0),
  egress BIGINT NOT NULL DEFAULT 0 CHECK (egress >= 0),
  PRIMARY KEY (user_sub, ym)
);
CREATE TABLE IF NOT EXISTS cloud_shares (
  token TEXT PRIMARY KEY,
  owner_sub TEXT NOT NULL,
  path TEXT NOT NULL,
  is_dir BOOLEAN NOT NULL DEFAULT FALSE,
  pass_salt BYTEA,
  pass_hash BYTEA,
  expires_at BIGINT,
  max_downloads BIGINT,
  downloads BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL,
  revoked BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE INDEX IF NOT EXISTS idx_cloud_shares_owner ON cloud_shares (owner_sub);
ALTER TABLE cloud_shares ADD COLUMN IF NOT EXISTS name TEXT;
ALTER TABLE cloud_shares ADD COLUMN IF NOT EXISTS message TEXT;
ALTER TABLE cloud_traffic ADD COLUMN IF NOT EXISTS portal_ingress BIGINT NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS cloud_portals (
  token TEXT PRIMARY KEY,
  owner_sub TEXT NOT NULL,
  name TEXT NOT NULL,
  message TEXT NOT NULL DEFAULT '',
  dest_path TEXT NOT NULL,
  require_email BOOLEAN NOT NULL DEFAULT TRUE,
  pass_salt BYTEA,
  pass_hash BYTEA,
  max_package_bytes BIGINT NOT NULL,
  max_daily_bytes BIGINT NOT NULL,
  day_bytes BIGINT NOT NULL DEFAULT 0,
  day_start BIGINT NOT NULL DEFAULT 0,
  notify_emails TEXT NOT NULL DEFAULT '',
  expires_at BIGINT,
  enabled BOOLEAN NOT NULL DEFAULT TRUE,
  revoked BOOLEAN NOT NULL DEFAULT FALSE,
  created_at BIGINT NOT NULL,
  packages INTEGER NOT NULL DEFAULT 0,
  bytes BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_cloud_portals_owner ON cloud_portals (owner_sub);
CREATE TABLE IF NOT EXISTS cloud_packages (
  id TEXT PRIMARY KEY,
  portal_token TEXT NOT NULL,
  owner_sub TEXT NOT NULL,
  grant_token TEXT NOT NULL,
  grant_expires_at BIGINT NOT NULL,
  sender_name TEXT,
  sender_email TEXT,
  package_name TEXT,
  message TEXT,
  tag TEXT,
  folder TEXT,
  status TEXT NOT NULL DEFAULT 'uploading',
  error TEXT,
  files INTEGER NOT NULL DEFAULT 0,
  bytes BIGINT NOT NULL DEFAULT 0,
  declared_files INTEGER NOT NULL,
  declared_bytes BIGINT NOT NULL,
  created_at BIGINT NOT NULL,
  completed_at BIGINT,
  client_ip TEXT
);
CREATE INDEX IF NOT EXISTS idx_cloud_packages_owner ON cloud_packages (owner_sub);
CREATE INDEX IF NOT EXISTS idx_cloud_packages_portal ON cloud_packages (portal_token);
UPDATE cloud_packages AS p SET folder = c.dest_path || '/' || p.folder
  FROM cloud_portals AS c
  WHERE p.folder IS NOT NULL AND strpos(p.folder, '/') = 0 AND c.token = p.portal_token;
CREATE TABLE IF NOT EXISTS cloud_package_files (
  package_id TEXT NOT NULL,
  path TEXT NOT NULL,
  size BIGINT NOT NULL,
  uploaded_at BIGINT,
  PRIMARY KEY (package_id, path)
);
CREATE TABLE IF NOT EXISTS cloud_branding (
  user_sub TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  logo_mime TEXT,
  logo_bytes INTEGER,
  updated_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS cloud_sends (
  id TEXT PRIMARY KEY,
  owner_sub TEXT NOT NULL,
  name TEXT,
  message TEXT,
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  completed_at BIGINT,
  share_token TEXT,
  purged_at BIGINT
);
CREATE INDEX IF NOT EXISTS idx_cloud_sends_owner ON cloud_sends (owner_sub);
CREATE INDEX IF NOT EXISTS idx_cloud_sends_expires ON cloud_sends (expires_at);
)SQL";

// Hands out a pooled connection once the schema batch has gone through. The first caller runs the
// batch on its own connection; callers that arrive meanwhile wait, holding theirs. A failed batch
// is not remembered as done: its caller gets the error, and a waiter or the next caller tries
// again.
asio::awaitable<CloudResult<pg::Conn>> cloud_db(CloudConfig& c) {
  auto conn = co_await c.pool->acquire();
  // cloud_error_response recognises the prefix "pg pool: " and answers with the busy 503, so the
  // text must not change on one side alone.
  if (!conn) co_return unexpected(CloudError::backend("pg pool: " + conn.error().text));
  // Being woken does not mean the schema is there, since the batch may have failed; the state is
  // therefore read afresh after each wait.
  for (;;) {
    bool run = false;
    {
      // The lock ends with this block, before any co_await: a coroutine may resume on another
      // thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lk(c.schema_m);
      if (c.schema_done) break;
      // Claims the batch for this caller: the shared flag holds the others back, while the local
      // `run` remembers who made the claim.
      if (!c.schema_running) c.schema_running = run = true;
    }
    if (run) {
      // Its destructor ends the claim on each way out: success, the error return, an exception, or
      // the coroutine being destroyed while suspended. Without it `schema_running` could stay true
      // and the waiters would wait for ever.
      struct Running {
        CloudConfig& c;
        bool ok = false;
        ~Running() {
          // Declared before the lock, so it is destroyed after the mutex has been released.
          rt::detail::WaitList::Woken woken;
          std::lock_guard lk(c.schema_m);
          c.schema_running = false;
          c.schema_done = c.schema_done || ok;
          c.schema_waiters.notify_all(woken);
        }
      } running{c};
      auto r = co_await conn->batch(kCloudSchemaBatch);
      if (!r) co_return unexpected(db_error("cloud schema: ", r.error()));
      // Must be set before the scope ends, as the destructor reads it to decide between done and
      // try again.
      running.ok = true;
      break;
    }
    // The second half of the condition lets a waiter through after a failed batch; it then finds
    // the schema neither done nor running and takes the batch over.
    co_await c.schema_waiters.async_wait(
        c.schema_m, [&c] { return c.schema_done || !c.schema_running; }, std::nullopt, asio::use_awaitable);
  }
  co_return std::move(*conn);
}

// Stores the plan under its plan_name, the text that sync_plan_and_egress later reads back with
// parse_plan. It neither begins nor commits, so inside a reservation the plan is rolled back with
// the rest.
asio::awaitable<pg::PgResult<void>> record_plan(pg::Conn& conn, std::string sub, Plan plan, std::int64_t now) {
  const std::vector<Param> upsert = {Param::text(sub), Param::text(std::string(plan_name(plan))), Param::i64(now)};
  auto r = co_await conn.query(kUpsertPlan, upsert);
  if (!r) co_return unexpected(std::move(r).error());
  co_return pg::PgResult<void>{};
}

namespace {

// Opens the transaction of a reservation, records the plan in it and locks
// the account's usage row: the bytes it holds. A failure rolls back.
asio::awaitable<CloudResult<std::uint64_t>> begin_reservation(pg::Conn& conn, const std::string& sub, Plan plan,
                                                              std::int64_t now) {
  // When the transaction could not be opened there is nothing to roll back, so this return does
  // not go through abandon.
  if (auto b = co_await conn.begin(); !b) co_return unexpected(db_error("pg tx: ", b.error()));
  // Recording the plan first also makes sure that the account has a usage row; FOR UPDATE on a
  // missing row would lock nothing.
  if (auto r = co_await record_plan(conn, sub, plan, now); !r) {
    CloudError e = pg_error(r.error());
    co_return co_await abandon<std::uint64_t>(conn, std::move(e));
  }
  const std::vector<Param> who = {Param::text(sub)};
  // The lock lasts until commit or rollback, so reservations of one account take turns. With limit
  // 100 and 60 used, two requests of 30 cannot both pass: the second waits, reads 90 and is
  // refused.
  auto usage = co_await conn.query("SELECT bytes FROM cloud_usage WHERE user_sub = $1 FOR UPDATE", who);
  if (!usage) {
    CloudError e = pg_error(usage.error());
    co_return co_await abandon<std::uint64_t>(conn, std::move(e));
  }
  co_return usage->size() ? non_negative(usage->i64(0, 0).value_or(0)) : 0;
}

// Adds `bytes` and `objects` to the account's usage row inside the open
// transaction, each kept within 0 and the largest signed 64-bit value. A
// failure rolls back.
asio::awaitable<CloudStatus> charge_usage(pg::Conn& conn, const std::string& sub, std::int64_t bytes,
                                          std::int64_t objects, std::int64_t now) {
  const std::vector<Param> charge = {Param::text(sub), Param::i64(bytes), Param::i64(objects), Param::i64(now)};
  // The sum is made as numeric because adding two BIGINT values past their range is an error in
  // PostgreSQL; it is clamped before the cast back. Negative amounts are taken off. An UPDATE does
  // not create the row, so begin_reservation has to come first.
  if (auto r = co_await conn.query(
          "UPDATE cloud_usage SET "
          "bytes = GREATEST(0, LEAST(bytes::numeric + $2, 9223372036854775807))::bigint, "
          "objects = GREATEST(0, LEAST(objects::numeric + $3, 9223372036854775807))::bigint, updated_at = $4 "
          "WHERE user_sub = $1",
          charge);
      !r) {
    CloudError e = pg_error(r.error());
    co_return co_await abandon(conn, std::move(e));
  }
  co_return CloudStatus{};
}

}  // namespace

// Charges an upload's declared size to the stored bytes and to the month's ingress, both or
// neither. With 900 of 1000 stored and 450 of 500 received this month, a size of 80 fits the
// storage (980) but not the month (530), so the usage stays at 900. The usage row is locked before
// the traffic row; code that locks both in the other order could deadlock with this.
asio::awaitable<CloudStatus> reserve_ingress(CloudConfig& c, std::string sub, Plan plan, std::uint64_t size,
                                             CloudLimits limits, std::string month) {
  // Refused before a connection is taken; from here on capped(size) equals size.
  if (size > kI64Max) co_return unexpected(CloudError::bad_request("declared size is out of range"));
  auto conn = co_await cloud_db(c);
  if (!conn) co_return unexpected(conn.error());
  // Every early return rolls the transaction back, so nothing of it stays.
  const std::int64_t now = c.unix_now();
  auto bytes = co_await begin_reservation(*conn, sub, plan, now);
  if (!bytes) co_return unexpected(bytes.error());
  const std::vector<Param> month_row = {Param::text(sub), Param::text(month)};
  // Creates the month's row when it is missing, so that the next SELECT has a row to lock; counts
  // already there are kept.
  if (auto r = co_await conn->query("INSERT INTO cloud_traffic (user_sub, ym) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                                    month_row);
      !r) {
    CloudError e = pg_error(r.error());
    co_return co_await abandon(*conn, std::move(e));
  }
  auto traffic = co_await conn->query("SELECT ingress FROM cloud_traffic WHERE user_sub = $1 AND ym = $2 FOR UPDATE",
                                      month_row);
  if (!traffic) {
    CloudError e = pg_error(traffic.error());
    co_return co_await abandon(*conn, std::move(e));
  }
  std::uint64_t ingress = traffic->size() ? non_negative(traffic->i64(0, 0).value_or(0)) : 0;
  // Storage is compared before the month, so a request that breaks both limits is answered with
  // the quota error.
  if (over_limit(limits.storage, *bytes, size)) {
    CloudError e = CloudError::quota(*bytes, limits.storage);
    co_return co_await abandon(*conn, std::move(e));
  }
  if (over_limit(limits.ingress, ingress, size)) {
    CloudError e = CloudError::monthly("ingress", ingress, limits.ingress);
    co_return co_await abandon(*conn, std::move(e));
  }
  // Each reservation counts one object, the same one that refund_ingress takes off. On failure
  // charge_usage has already rolled back, so the status is passed on as it is.
  if (auto st = co_await charge_usage(*conn, sub, capped(size), 1, now); !st) co_return st;
  const std::vector<Param> add_month = {Param::text(sub), Param::text(month), Param::i64(capped(size))};
  if (auto r = co_await conn->query(
          "UPDATE cloud_traffic SET ingress = GREATEST(0, LEAST(ingress::numeric + $3, 9223372036854775807))::bigint "
          "WHERE user_sub = $1 AND ym = $2",
          add_month);
      !r) {
    CloudError e = pg_error(r.error());
    co_return co_await abandon(*conn, std::move(e));
  }
  // With the commit both row locks end and the next reservation of the account sees the new
  // figures.
  if (auto r = co_await conn->commit(); !r) co_return unexpected(pg_error(r.error()));
  co_return CloudStatus{};
}

// Gives back the reservation of an upload that did not complete: all its stored bytes and one
// object, but of the ingress just the part that never arrived. For 100 reserved and 30 received,
// bytes fall by 100 and ingress by 70; with 100 or more received, ingress stays. `month` must be
// the month that was charged, even when the refund comes after its end. Failures are discarded.
asio::awaitable<void> refund_ingress(CloudConfig& c, std::string sub, std::string month, std::uint64_t reserved,
                                     std::uint64_t received) {
  auto conn = co_await cloud_db(c);
  if (!conn) co_return;
  std::int64_t r = capped(reserved), got = capped(received);
  const std::vector<Param> usage = {Param::text(sub), Param::i64(r)};
  (void)co_await conn->query(
      "UPDATE cloud_usage SET bytes = GREATEST(0, bytes - $2), objects = GREATEST(0, objects - 1) WHERE user_sub = $1",
      usage);
  // The bytes that did arrive stay counted as this month's ingress.
  const std::vector<Param> traffic = {Param::text(sub), Param::text(month), Param::i64(got >= r ? 0 : r - got)};
  (void)co_await conn->query(
      "UPDATE cloud_traffic SET ingress = GREATEST(0, ingress - $3) WHERE user_sub = $1 AND ym = $2", traffic);
}

// Takes bytes and objects off the account and leaves the monthly traffic alone. The figures stop
// at 0, so 80 off 50 gives 0, and an account without a row gets none. Failures are discarded.
asio::awaitable<void> release_usage(CloudConfig& c, std::string sub, std::uint64_t bytes, std::uint64_t objects) {
  auto conn = co_await cloud_db(c);
  if (!conn) co_return;
  const std::vector<Param> p = {Param::text(sub), Param::i64(capped(bytes)), Param::i64(capped(objects)),
                                Param::i64(c.unix_now())};
  (void)co_await conn->query(
      "UPDATE cloud_usage SET bytes = GREATEST(0, bytes - $2), objects = GREATEST(0, objects - $3), "
      "updated_at = $4 WHERE user_sub = $1",
      p);
}

// Tells whether `bytes` more egress would fit the month. It reserves and counts nothing; counting
// is the work of change_egress. A given plan is recorded and used, otherwise the stored one
// decides.
asio::awaitable<CloudStatus> sync_plan_and_egress(CloudConfig& c, std::string sub, std::string month,
                                                  std::uint64_t bytes, std::optional<Plan> plan) {
  auto conn = co_await cloud_db(c);
  if (!conn) co_return unexpected(conn.error());
  // An account without a usage row is measured against the limits of the free plan.
  Plan p = Plan::Free;
  if (plan) {
    p = *plan;
    (void)co_await record_plan(*conn, sub, p, c.unix_now());
  } else {
    const std::vector<Param> who = {Param::text(sub)};
    auto r = co_await conn->query("SELECT plan FROM cloud_usage WHERE user_sub = $1", who);
    if (!r) co_return unexpected(pg_error(r.error()));
    if (r->size()) p = parse_plan(r->get(0, 0));
  }
  CloudLimits l = plan_limits(c, p);
  // 0 means no limit, so the traffic row need not be read.
  if (l.egress == 0) co_return CloudStatus{};
  const std::vector<Param> row = {Param::text(sub), Param::text(month)};
  auto r = co_await conn->query("SELECT egress FROM cloud_traffic WHERE user_sub = $1 AND ym = $2", row);
  if (!r) co_return unexpected(pg_error(r.error()));
  std::uint64_t egress = r->size() ? non_negative(r->i64(0, 0).value_or(0)) : 0;
  // Reaching the limit exactly passes: at 900 of 1000, 100 more bytes are allowed and 101 are
  // refused, with 900 reported as used.
  if (sat_add(egress, bytes) > std::min(l.egress, kI64Max))
    co_return unexpected(CloudError::monthly("egress", egress, l.egress));
  co_return CloudStatus{};
}

namespace {

// DatabaseAway asks the caller to keep the change and try later. Refused means that the statement
// itself failed; it is logged and not tried again.
enum class Applied { Done, DatabaseAway, Refused };

// One change of the month's egress: added (at most 2^63 - 1 in all), or
// taken off (never below 0; a missing row stays missing).
asio::awaitable<Applied> apply_egress(CloudConfig& c, const std::string& sub, const std::string& month,
                                      std::int64_t delta) {
  auto db = cloud_db(c);
  auto conn = co_await std::move(db);
  // Any failure of cloud_db counts as away, a failed schema batch included, so the change is kept.
  if (!conn) co_return Applied::DatabaseAway;
  // The smallest 64-bit value has no positive counterpart and negating it would overflow, so it
  // becomes the largest value instead.
  const std::int64_t magnitude = delta == std::numeric_limits<std::int64_t>::min()
                                     ? std::numeric_limits<std::int64_t>::max()
                                     : (delta < 0 ? -delta : delta);
  const std::vector<Param> p = {Param::text(sub), Param::text(month), Param::i64(magnitude)};
  // The sign picks the statement, and the magnitude is bound in both. A delta of 0 does not get
  // here: change_egress and the writer filter it out.
  const char* sql = delta > 0 ? "INSERT INTO cloud_traffic (user_sub, ym, egress) VALUES ($1, $2, $3) ON CONFLICT "
                                "(user_sub, ym) DO UPDATE SET egress = LEAST(cloud_traffic.egress::numeric + "
                                "EXCLUDED.egress, 9223372036854775807)::bigint"
                              : "UPDATE cloud_traffic SET egress = GREATEST(0, egress - $3) WHERE user_sub = $1 AND "
                                "ym = $2";
  auto op = conn->query(sql, p);
  auto r = co_await std::move(op);
  if (r) co_return Applied::Done;
  if (pg::connection_lost(r.error())) co_return Applied::DatabaseAway;
  log_event(Level::Warn, texts::kLogTarget, {{"event", texts::kEvCloudError}, {"reason", "egress: " + r.error().text}});
  co_return Applied::Refused;
}

// The room left is tested before adding because signed overflow is undefined in C++. With `a` 5
// below the maximum and `b` 10, the test holds and the maximum is returned.
std::int64_t sum_capped(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

// Writes what waits, one (account, month) at a time; while the database is
// away, waits and tries again, each wait twice the last up to the longest.
// Ends when nothing waits (or the configuration is gone).
asio::awaitable<void> flush_pending_egress(std::weak_ptr<CloudConfig> weak) {
  std::chrono::milliseconds wait{0};
  for (;;) {
    // The pause comes before the configuration is locked, so a waiting writer does not keep it
    // alive. With the default settings the pauses are 1, 2, 4, 8, 16 and then 30 seconds.
    if (wait.count() > 0) {
      auto pause = rt::sleep_for(wait);
      co_await std::move(pause);
    }
    auto c = weak.lock();
    if (!c) co_return;
    PendingEgress& pending = c->pending_egress;
    std::pair<std::string, std::string> key;
    std::int64_t delta = 0;
    {
      // Finding the table empty and clearing `flushing` happen under one lock. A change added by
      // keep_egress is thus either seen here or finds the flag cleared and starts a new writer;
      // none is left lying.
      std::lock_guard lock(pending.m);
      if (pending.bytes.empty()) {
        pending.flushing = false;
        co_return;
      }
      auto first = pending.bytes.begin();
      key = first->first;
      delta = first->second;
      // The entry leaves the table before the write, since the mutex cannot be held across it;
      // changes that come in meanwhile gather in a new entry.
      pending.bytes.erase(first);
    }
    Applied applied = Applied::Done;
    // Changes that cancelled out, such as +500 and -500, need no statement and count as done.
    if (delta != 0) {
      auto op = apply_egress(*c, key.first, key.second, delta);
      applied = co_await std::move(op);
    }
    // A refused change is dropped like a written one, so it cannot hold up the entries behind it.
    if (applied != Applied::DatabaseAway) {
      wait = std::chrono::milliseconds(0);
      continue;
    }
    {
      std::lock_guard lock(pending.m);
      // Adds to what came in during the attempt instead of replacing it: 300 put back beside a new
      // 200 gives 500.
      auto& kept = pending.bytes[key];
      kept = sum_capped(kept, delta);
    }
    wait = wait.count() == 0 ? c->settings.egress_retry : std::min(wait * 2, c->settings.egress_retry_max);
  }
}

// Keeps `delta` for the account's month and starts the writer unless it
// runs. A configuration that no shared owner holds has no runtime to wait
// on: the change is dropped there.
void keep_egress(CloudConfig& c, std::string sub, std::string month, std::int64_t delta) {
  auto owner = c.weak_from_this().lock();
  if (!owner || !c.io) return;
  bool start = false;
  {
    std::lock_guard lock(c.pending_egress.m);
    auto& kept = c.pending_egress.bytes[{std::move(sub), std::move(month)}];
    kept = sum_capped(kept, delta);
    // exchange returns the old value, so of several concurrent callers one sees false and starts
    // the writer. The warning below is therefore logged once per writer, not once per change.
    start = !std::exchange(c.pending_egress.flushing, true);
  }
  if (!start) return;
  log_event(Level::Warn, texts::kLogTarget,
            {{"event", texts::kEvCloudError}, {"reason", std::string(texts::kEgressWaits)}});
  // The shared owner becomes a weak pointer in the call, so the detached writer does not prolong
  // the configuration's life between passes.
  rt::spawn(c.io, flush_pending_egress(owner)).detach();
}

}  // namespace

asio::awaitable<void> change_egress(CloudConfig& c, std::string sub, std::string month, std::int64_t delta) {
  if (delta == 0) co_return;
  // `sub` and `month` go in by reference and live in this coroutine's frame; they may be moved
  // away only after the await, when keep_egress needs them.
  auto op = apply_egress(c, sub, month, delta);
  const Applied applied = co_await std::move(op);
  if (applied == Applied::DatabaseAway) keep_egress(c, std::move(sub), std::move(month), delta);
}

asio::awaitable<void> add_egress(CloudConfig& c, std::string sub, std::string month, std::uint64_t bytes) {
  // Without the cap a count of 2^63 or more would turn negative and be taken off.
  auto op = change_egress(c, std::move(sub), std::move(month), capped(bytes));
  co_await std::move(op);
}

void add_egress_task(std::string sub, std::string month, std::shared_ptr<CloudConfig> c, std::uint64_t bytes) {
  // Copied first because `c` is moved within the next statement, where the order of evaluating the
  // arguments is not fixed.
  auto ex = c->io;
  // The lambda captures nothing and gets its values as parameters, which are kept in the
  // coroutine's frame. Captures would live in the temporary lambda, gone before the detached work
  // ends. The shared pointer in the frame keeps the configuration alive until then.
  rt::spawn(ex, [](std::shared_ptr<CloudConfig> c, std::string sub, std::string month,
                   std::uint64_t bytes) -> asio::awaitable<void> {
    co_await add_egress(*c, std::move(sub), std::move(month), bytes);
  }(std::move(c), std::move(sub), std::move(month), bytes))
      .detach();
}

// ------------------------------------------------------------------ file API

asio::awaitable<CloudResult<AccountFigures>> account_status(CloudConfig& c, std::string sub, Plan plan,
                                                            std::string month) {
  // Failing to get a connection is the one error reported; the plan is recorded after the reads,
  // and a failure there does not spoil the answer.
  auto conn = co_await cloud_db(c);
  if (!conn) co_return unexpected(conn.error());
  AccountFigures f;
  // Figures that cannot be read count as 0: the status is still worth
  // answering.
  const std::vector<Param> who = {Param::text(sub)};
  if (auto r = co_await conn->query("SELECT bytes, objects FROM cloud_usage WHERE user_sub = $1", who); r && r->size()) {
    f.bytes = non_negative(r->i64(0, 0).value_or(0));
    f.objects = non_negative(r->i64(0, 1).value_or(0));
  }
  const std::vector<Param> row = {Param::text(sub), Param::text(month)};
  if (auto r = co_await conn->query("SELECT ingress, egress FROM cloud_traffic WHERE user_sub = $1 AND ym = $2", row);
      r && r->size()) {
    f.ingress = non_negative(r->i64(0, 0).value_or(0));
    f.egress = non_negative(r->i64(0, 1).value_or(0));
  }
  (void)co_await record_plan(*conn, sub, plan, c.unix_now());
  co_return f;
}

// Like reserve_ingress but without the monthly traffic, and with signed amounts: a negative
// `bytes` is compared with the limit as 0 and charged as given.
asio::awaitable<CloudStatus> reserve_storage(CloudConfig& c, std::string sub, Plan plan, std::int64_t bytes,
                                             std::int64_t objects, CloudLimits limits) {
  auto conn = co_await cloud_db(c);
  if (!conn) co_return unexpected(conn.error());
  const std::int64_t now = c.unix_now();
  auto used = co_await begin_reservation(*conn, sub, plan, now);
  if (!used) co_return unexpected(used.error());
  if (over_limit(limits.storage, *used, non_negative(bytes))) {
    CloudError e = CloudError::quota(*used, limits.storage);
    co_return co_await abandon(*conn, std::move(e));
  }
  if (auto st = co_await charge_usage(*conn, sub, bytes, objects, now); !st) co_return st;
  if (auto r = co_await conn->commit(); !r) co_return unexpected(pg_error(r.error()));
  co_return CloudStatus{};
}

// Adds without looking at any limit. An account without a row gets one, with the column's default
// plan 'free'.
asio::awaitable<void> add_usage(CloudConfig& c, std::string sub, std::uint64_t bytes, std::uint64_t objects) {
  auto conn = co_await cloud_db(c);
  if (!conn) co_return;
  const std::vector<Param> p = {Param::text(sub), Param::i64(capped(bytes)), Param::i64(capped(objects)),
                                Param::i64(c.unix_now())};
  (void)co_await conn->query(
      "INSERT INTO cloud_usage (user_sub, bytes, objects, updated_at) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (user_sub) DO UPDATE SET "
      "bytes = LEAST(cloud_usage.bytes::numeric + EXCLUDED.bytes, 9223372036854775807)::bigint, "
      "objects = LEAST(cloud_usage.objects::numeric + EXCLUDED.objects, 9223372036854775807)::bigint, "
      "updated_at = EXCLUDED.updated_at",
      p);
}

// Follows a move in shares, portals and packages within one transaction, so they never disagree on
// the path. From "a/b" to "c", "a/b/x.txt" keeps "/x.txt" and becomes "c/x.txt", and "a/b" itself
// becomes "c"; "a/bc" stays, because its first four characters are not "a/b/". Comparing with
// left() instead of LIKE keeps "%" and "_" in names from acting as wildcards.
asio::awaitable<CloudStatus> rewrite_path_references(CloudConfig& c, std::string sub, std::string from,
                                                     std::string to) {
  auto conn = co_await cloud_db(c);
  if (!conn) co_return unexpected(conn.error());
  auto failed = [](const pg::PgError& e) { return CloudError::backend("path rewrite: " + e.text); };
  if (auto b = co_await conn->begin(); !b) co_return unexpected(failed(b.error()));
  // $1 the old path, $2 the new one: a value equal to $1, or below "$1/",
  // keeps its rest after the new prefix.
  static constexpr const char* kRewrites[] = {
      "UPDATE cloud_shares SET path = $2::text || substr(path, length($1::text) + 1) "
      "WHERE owner_sub = $3 AND NOT revoked AND (path = $1::text OR left(path, length($1::text) + 1) = $1::text || '/')",
      "UPDATE cloud_portals SET dest_path = $2::text || substr(dest_path, length($1::text) + 1) "
      "WHERE owner_sub = $3 AND NOT revoked AND "
      "(dest_path = $1::text OR left(dest_path, length($1::text) + 1) = $1::text || '/')",
      "UPDATE cloud_packages SET folder = $2::text || substr(folder, length($1::text) + 1) "
      "WHERE owner_sub = $3 AND folder IS NOT NULL AND "
      "(folder = $1::text OR left(folder, length($1::text) + 1) = $1::text || '/')",
  };
  // The three statements share this list, so their placeholders must keep the same meaning.
  const std::vector<Param> p = {Param::text(from), Param::text(to), Param::text(sub)};
  for (const char* sql : kRewrites)
    if (auto r = co_await conn->query(sql, p); !r) {
      CloudError e = failed(r.error());
      co_return co_await abandon(*conn, std::move(e));
    }
  if (auto r = co_await conn->commit(); !r) co_return unexpected(failed(r.error()));
  co_return CloudStatus{};
}

// Goes by the counters, not by the object store; either one above 0 is enough, and an account
// without a row holds nothing.
asio::awaitable<pg::PgResult<bool>> holds_stored_objects(pg::Conn& conn, std::string sub) {
  const std::vector<Param> params = {Param::text(sub)};
  auto op = conn.query("SELECT 1 FROM cloud_usage WHERE user_sub = $1 AND (objects > 0 OR bytes > 0)", params);
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  co_return r->size() > 0;
}

// Returns the number of rows deleted over all tables. cloud_package_files has no owner column and
// its rows are found through cloud_packages, hence the order. No transaction is opened here: to
// have all or nothing, the caller must open one.
asio::awaitable<pg::PgResult<std::uint64_t>> erase_user_rows(pg::Conn& conn, std::string sub) {
  // Package files before their packages.
  static constexpr const char* kStatements[] = {
      "DELETE FROM cloud_usage WHERE user_sub = $1",
      "DELETE FROM cloud_traffic WHERE user_sub = $1",
      "DELETE FROM cloud_shares WHERE owner_sub = $1",
      "DELETE FROM cloud_package_files WHERE package_id IN (SELECT id FROM cloud_packages WHERE owner_sub = $1)",
      "DELETE FROM cloud_packages WHERE owner_sub = $1",
      "DELETE FROM cloud_portals WHERE owner_sub = $1",
      "DELETE FROM cloud_branding WHERE user_sub = $1",
      "DELETE FROM cloud_sends WHERE owner_sub = $1",
  };
  const std::vector<Param> params = {Param::text(sub)};
  std::uint64_t total = 0;
  for (const char* sql : kStatements) {
    auto op = conn.query(sql, params);
    auto r = co_await std::move(op);
    if (!r) co_return unexpected(std::move(r).error());
    total += r->affected();
  }
  co_return total;
}

namespace {

// The month is tested in the join, not in a WHERE, so accounts without traffic that month stay in
// the list with 0. Shares are counted per owner before joining, which keeps one row per account.
// usage_rows reads the columns by position.
const std::string kUsageAll =
    "SELECT u.user_sub, u.plan, u.bytes, u.objects, COALESCE(t.ingress, 0), COALESCE(t.egress, 0), "
    "COALESCE(sh.n, 0) FROM cloud_usage u LEFT JOIN cloud_traffic t ON t.user_sub = u.user_sub AND t.ym = $1 "
    "LEFT JOIN (SELECT owner_sub, COUNT(*) AS n FROM cloud_shares WHERE NOT revoked GROUP BY owner_sub) sh ON "
    "sh.owner_sub = u.user_sub";
// Built from kUsageAll at start-up, so it must stay below it, and kUsageAll must not gain a WHERE
// of its own.
const std::string kUsageOne = kUsageAll + " WHERE u.user_sub = $2";

}  // namespace

asio::awaitable<pg::PgResult<std::vector<UsageRow>>> usage_rows(pg::Conn& conn, std::string month,
                                                                std::optional<std::string> sub) {
  std::vector<Param> params = {Param::text(month)};
  // The second parameter exists just for kUsageOne; the number bound has to match the placeholders
  // of the chosen text.
  if (sub) params.push_back(Param::text(*sub));
  auto op = conn.query(sub ? kUsageOne : kUsageAll, params);
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  std::vector<UsageRow> out;
  for (int i = 0; i < r->size(); ++i) {
    // A NULL or negative figure is reported as 0.
    auto count = [&](int col) { return non_negative(r->i64(i, col).value_or(0)); };
    out.push_back(UsageRow{std::string(r->get(i, 0)), std::string(r->get(i, 1)), count(2), count(3), count(4),
                           count(5), count(6)});
  }
  co_return out;
}

}  // namespace zorva::server::cloud
