// The branding policy shared by the three routes that change a user's
// branding (name, logo upload, logo removal): the plan gate, the daily
// change limit and the record of the caller's plan that the public pages
// read before they show branding.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <zorva/server/app_state.hpp>

#include "cloud/cloud.hpp"

namespace zorva::server::pg {
class Conn;
}

namespace zorva::server::branding {

inline constexpr std::uint32_t kChangesPerDay = 10;
// At this many entries a change first drops the entries of earlier days.
inline constexpr std::size_t kPruneAt = 50000;

// Branding changes per user and UTC day, in memory (a restart forgets
// them). The caller passes the time, in UNIX seconds (below 0 reads as 0).
// Any thread; the look-up, comparison and increment happen under one lock.
class DayCounts {
 public:
  // Counts one change of `subject` and returns nothing, or returns the
  // seconds until the next UTC midnight (1 to 86400) when the subject has
  // used its changes of the day; a refusal is not counted.
  std::optional<std::int64_t> take(const std::string& subject, std::int64_t unix_secs);
  std::size_t size() const;

 private:
  struct Entry {
    std::int64_t day = 0;
    std::uint32_t count = 0;
  };
  mutable std::mutex m_;
  std::map<std::string, Entry> by_subject_;
};

// The process-wide table of the routes.
DayCounts& day_counts();

struct Gated {
  std::shared_ptr<cloud::CloudConfig> cloud;
  cloud::Account account;
};
// In this order: 503 "cloud storage is not configured on this server"; the
// sign-in refusals (401, 503); 403 "branding requires Premium or Max" for
// the free and basic plans.
boost::asio::awaitable<std::variant<Gated, Response>> branding_gate(const std::shared_ptr<AppState>& s,
                                                                     const HeaderMap& headers);

// One change of `subject` counted at the configuration's time, or 429 {"error":
// "too many branding changes today; try again tomorrow"} with retry-after.
std::optional<Response> daily_change_limit(const cloud::CloudConfig& c, const std::string& subject);

// The caller's plan in cloud_usage; a failure is discarded.
boost::asio::awaitable<void> record_plan(const cloud::CloudConfig& c, pg::Conn& conn, std::string subject,
                                         cloud::Plan plan);

}  // namespace zorva::server::branding
