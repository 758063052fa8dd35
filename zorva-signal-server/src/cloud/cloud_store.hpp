// The cloud service's database side: the schema of the eight cloud_ tables,
// pooled connections with the schema in place, and the usage accounting. All
// SQL of the service is in cloud_store.cpp; every value is bound.
//
// Counters are never negative: every subtraction is floored at 0 in the
// statement itself, and sizes above the largest signed 64-bit value are
// capped (or refused by reserve_ingress) before they reach the database.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/cloud.hpp"
#include "store/pg.hpp"

namespace zorva::server::cloud {

extern const char* const kCloudSchemaBatch;

// A Backend error of `prefix` and the database's text, marked database_down
// when the database was lost (pg::connection_lost).
CloudError db_error(std::string prefix, const pg::PgError& e);

// A pooled connection with the schema made (once per process; concurrent
// first callers wait for one batch). Errors: Backend "pg pool: <error>",
// "cloud schema: <error>".
boost::asio::awaitable<CloudResult<pg::Conn>> cloud_db(CloudConfig& c);

// Check-and-reserve of one upload in one transaction that locks the usage
// row, then the month row (SELECT ... FOR UPDATE), so concurrent reservations
// of one account are checked against their sum.
boost::asio::awaitable<CloudStatus> reserve_ingress(CloudConfig& c, std::string sub, Plan plan, std::uint64_t size,
                                                    CloudLimits limits, std::string month);
// Gives a reservation back: `reserved` bytes and one object off the usage,
// `reserved - received` off the month's ingress. Failures are ignored.
boost::asio::awaitable<void> refund_ingress(CloudConfig& c, std::string sub, std::string month,
                                            std::uint64_t reserved, std::uint64_t received);
boost::asio::awaitable<void> release_usage(CloudConfig& c, std::string sub, std::uint64_t bytes,
                                           std::uint64_t objects);
// Records a given plan (or reads the stored one) and refuses when the month's
// egress plus `bytes` would pass the plan's egress limit.
boost::asio::awaitable<CloudStatus> sync_plan_and_egress(CloudConfig& c, std::string sub, std::string month,
                                                         std::uint64_t bytes, std::optional<Plan> plan);
// Counts `bytes` on the account's egress of `month`; change_egress also
// corrects an earlier count (a negative `delta` gives bytes back, the
// month's egress never below 0). When the database cannot take the change
// (unreachable, or gone during the statement), it is kept in memory and
// written by one task on the configuration's runtime, tried again with
// back-off (settings' egress_retry, doubling up to egress_retry_max) for as
// long as the process runs: a download that ends while the database is away
// is counted once it is back. Other failures are logged and dropped.
boost::asio::awaitable<void> add_egress(CloudConfig& c, std::string sub, std::string month, std::uint64_t bytes);
boost::asio::awaitable<void> change_egress(CloudConfig& c, std::string sub, std::string month, std::int64_t delta);
// add_egress in a detached task on the configuration's runtime.
void add_egress_task(std::string sub, std::string month, std::shared_ptr<CloudConfig> c, std::uint64_t bytes);

// Records the account's plan (the usage row made when missing; an existing
// row keeps its figures and updated_at).
boost::asio::awaitable<pg::PgResult<void>> record_plan(pg::Conn& conn, std::string sub, Plan plan, std::int64_t now);

// ------------------------------------------------------------------ file API

// An account's stored figures and the month's traffic (negative values as 0).
struct AccountFigures {
  std::uint64_t bytes = 0;
  std::uint64_t objects = 0;
  std::uint64_t ingress = 0;
  std::uint64_t egress = 0;
};
// The figures as stored (0 where a row is missing or a read fails), then the
// token's plan recorded for the account (a failure of that is ignored). The
// only error: no connection ("pg pool: ...", "cloud schema: ...").
boost::asio::awaitable<CloudResult<AccountFigures>> account_status(CloudConfig& c, std::string sub, Plan plan,
                                                                   std::string month);
// Check-and-charge of a server-side copy in one transaction that locks the
// usage row: the plan recorded, QuotaExceeded {stored bytes, limit} when the
// storage limit (0: none) would be passed, else `bytes` and `objects` added.
// Errors: Backend "pg tx: ...", "pg: ...". Ingress and egress are untouched.
boost::asio::awaitable<CloudStatus> reserve_storage(CloudConfig& c, std::string sub, Plan plan, std::int64_t bytes,
                                                    std::int64_t objects, CloudLimits limits);
// Adds to the usage without a quota check (an object that a failed move left
// at two keys); the row is made when missing. Failures are ignored.
boost::asio::awaitable<void> add_usage(CloudConfig& c, std::string sub, std::uint64_t bytes, std::uint64_t objects);
// After a move of `from` to `to` (cleaned user paths): the paths of the
// account's live shares, live portals and packages that equal `from` or lie
// below it now name the same place below `to`. One transaction: all three
// tables change or none. Error: Backend "path rewrite: <database error>", or
// the connection's.
boost::asio::awaitable<CloudStatus> rewrite_path_references(CloudConfig& c, std::string sub, std::string from,
                                                            std::string to);

// Whether the account's usage row counts stored objects or bytes (no row:
// false). Error: the database's.
boost::asio::awaitable<pg::PgResult<bool>> holds_stored_objects(pg::Conn& conn, std::string sub);

// ---- administration

// Deletes the account's rows of every cloud table (usage, traffic, shares,
// package files, packages, portals, branding, sends, in that order); the
// rows deleted. Stops at the first failing statement.
boost::asio::awaitable<pg::PgResult<std::uint64_t>> erase_user_rows(pg::Conn& conn, std::string sub);

// One account's cloud accounting for the month `ym` (counts never below 0;
// traffic and shares 0 without rows).
struct UsageRow {
  std::string sub;
  std::string plan;
  std::uint64_t bytes = 0;
  std::uint64_t objects = 0;
  std::uint64_t ingress = 0;
  std::uint64_t egress = 0;
  std::uint64_t shares = 0;  // not revoked
};
// Every account with a usage row, or only `sub`'s.
boost::asio::awaitable<pg::PgResult<std::vector<UsageRow>>> usage_rows(pg::Conn& conn, std::string month,
                                                                       std::optional<std::string> sub);

}  // namespace zorva::server::cloud
