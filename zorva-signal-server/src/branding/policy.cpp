/*
 * Guards branding changes: branding_gate settles who may make them, and daily_change_limit how
 * many a subject gets per UTC day. The counts sit in one table in memory, shared by all requests
 * under its mutex, so they start afresh with the process.
 */
#include "branding/policy.hpp"

#include <zorva/server/branding_texts.hpp>

#include "cloud/cloud_store.hpp"
#include "cloud/route_support.hpp"

namespace zorva::server::branding {

namespace asio = boost::asio;

std::optional<std::int64_t> DayCounts::take(const std::string& subject, std::int64_t unix_secs) {
  if (unix_secs < 0) unix_secs = 0;
  const std::int64_t today = unix_secs / 86400;
  std::lock_guard lock(m_);
  // Counts of other days no longer limit anyone and can go; today's entries must stay.
  if (by_subject_.size() >= kPruneAt) std::erase_if(by_subject_, [&](const auto& e) { return e.second.day != today; });
  Entry& e = by_subject_[subject];
  // The wait runs to the next UTC midnight: at 172700 seconds, 86300 into the day, it is 100.
  if (e.day == today && e.count >= kChangesPerDay) return 86400 - unix_secs % 86400;
  if (e.day != today) e = Entry{today, 0};
  ++e.count;
  return std::nullopt;
}

std::size_t DayCounts::size() const {
  std::lock_guard lock(m_);
  return by_subject_.size();
}

DayCounts& day_counts() {
  // Built on first use; C++ makes this initialisation thread-safe.
  static DayCounts table;
  return table;
}

asio::awaitable<std::variant<Gated, Response>> branding_gate(const std::shared_ptr<AppState>& s,
                                                              const HeaderMap& headers) {
  if (auto off = cloud::not_configured(*s)) co_return std::move(*off);
  auto who = co_await cloud::cloud_auth_account(s, headers);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  cloud::Account account = std::get<cloud::Account>(std::move(who));
  // Tested after sign-in, since the plan comes with the account.
  if (account.plan != cloud::Plan::Premium && account.plan != cloud::Plan::Max)
    co_return Response::json_error(403, texts::kPlanRequired);
  co_return Gated{s->cloud, std::move(account)};
}

std::optional<Response> daily_change_limit(const cloud::CloudConfig& c, const std::string& subject) {
  auto wait = day_counts().take(subject, c.unix_now());
  if (!wait) return std::nullopt;
  return Response::json_error(429, texts::kTooManyChanges).header("retry-after", std::to_string(*wait));
}

asio::awaitable<void> record_plan(const cloud::CloudConfig& c, pg::Conn& conn, std::string subject,
                                  cloud::Plan plan) {
  (void)co_await cloud::record_plan(conn, std::move(subject), plan, c.unix_now());
}

}  // namespace zorva::server::branding
