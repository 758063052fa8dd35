#include "ratelimit/ip_rate_limiter.hpp"

#include <sodium.h>

#include <cmath>

#include <zorva/server/log.hpp>
#include <zorva/server/texts.hpp>

#include "session/hub_util.hpp"

namespace zorva::server {

namespace {

constexpr double kHour = 3600.0;

bool byte_kind(BudgetKind k) { return k == BudgetKind::portal_upload_bytes; }

// A per-process random key for the table's hash, so that nobody can choose
// addresses that all land in one bucket of it.
const unsigned char* hash_key() {
  static const auto key = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    if (sodium_init() >= 0) randombytes_buf(k.data(), k.size());
    return k;
  }();
  return key.data();
}

}  // namespace

std::size_t IpRateLimiter::KeyHash::operator()(const Key& k) const {
  unsigned char in[18];
  in[0] = static_cast<unsigned char>(k.kind);
  in[1] = k.ip.v6 ? 1 : 0;
  std::memcpy(in + 2, k.ip.bytes.data(), 16);
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, in, sizeof in, hash_key());
  std::size_t h;
  std::memcpy(&h, out, sizeof h);
  return h;
}

IpRateLimiter::IpRateLimiter(IpBudgets budgets, const rt::Clock* clock)
    : budgets_(budgets), clock_(clock ? clock : &rt::SystemClock::instance()) {}

std::size_t IpRateLimiter::size() const {
  std::lock_guard lk(m_);
  return entries_.size();
}

bool IpRateLimiter::prunable(BudgetKind kind, const Entry& e, rt::TimePoint now, std::int64_t today) const {
  const double limit = static_cast<double>(budgets_.limits[static_cast<std::size_t>(kind)]);
  if (byte_kind(kind)) return e.day != today || e.used == 0;
  double elapsed = now > e.refilled_at ? std::chrono::duration<double>(now - e.refilled_at).count() : 0.0;
  return e.tokens + elapsed * (limit / kHour) >= limit;
}

void IpRateLimiter::prune(rt::TimePoint now, std::int64_t today) {
  std::erase_if(entries_, [&](const auto& kv) { return prunable(kv.first.kind, kv.second, now, today); });
}

BudgetCheck IpRateLimiter::check(BudgetKind kind, const IpAddr& ip, std::uint64_t cost) {
  const std::uint64_t limit = budgets_.limits[static_cast<std::size_t>(kind)];
  if (limit == 0) return {};
  const rt::TimePoint now = clock_->now();
  const std::int64_t unix_ms = clock_->unix_ms();
  const std::int64_t unix_s = unix_ms < 0 ? 0 : unix_ms / 1000;
  const std::int64_t today = unix_s / 86400;

  std::lock_guard lk(m_);
  if ((calls_++ & 0xFFF) == 0xFFF) prune(now, today);
  const Key key{kind, limit_key(ip)};
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= budgets_.max_entries) {
      prune(now, today);
      if (entries_.size() >= budgets_.max_entries) {
        auto oldest = entries_.begin();
        for (auto j = entries_.begin(); j != entries_.end(); ++j)
          if (j->second.last_used < oldest->second.last_used) oldest = j;
        if (oldest != entries_.end()) entries_.erase(oldest);
      }
    }
    Entry fresh;
    fresh.tokens = static_cast<double>(limit);
    fresh.refilled_at = now;
    fresh.day = today;
    it = entries_.emplace(key, fresh).first;
  }
  Entry& e = it->second;
  e.last_used = now;
  if (byte_kind(kind)) {
    if (e.day != today) {
      e.day = today;
      e.used = 0;
    }
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(e.used, cost, &sum) || sum > limit)
      return {true, static_cast<std::uint64_t>(86400 - unix_s % 86400)};
    e.used = sum;
    return {};
  }
  const double rate = static_cast<double>(limit) / kHour;
  const double elapsed = now > e.refilled_at ? std::chrono::duration<double>(now - e.refilled_at).count() : 0.0;
  e.tokens = std::min(static_cast<double>(limit), e.tokens + elapsed * rate);
  e.refilled_at = now;
  if (e.tokens >= static_cast<double>(cost)) {
    e.tokens -= static_cast<double>(cost);
    return {};
  }
  double wait = std::ceil((static_cast<double>(cost) - e.tokens) / rate);
  return {true, static_cast<std::uint64_t>(std::clamp(wait, 1.0, kHour))};
}

IpAddr client_rate_key(const AppState& s, const IpAddr& peer, const HeaderMap& headers) {
  IpAddr key = resolve_client_ip(peer, headers, s.config.trust_proxy, s.config.trusted_proxies);
  bool behind_proxy = false;
  for (const auto& n : s.config.trusted_proxies)
    if (n.matches(key)) behind_proxy = true;
  if (behind_proxy) {
    static std::mutex m;
    static std::optional<rt::TimePoint> last;
    const rt::Clock& c = s.rate_limiter ? s.rate_limiter->clock() : rt::SystemClock::instance();
    const auto now = c.now();
    bool log = false;
    {
      std::lock_guard lk(m);
      if (!last || now - *last >= std::chrono::seconds(60)) {
        last = now;
        log = true;
      }
    }
    if (log)
      log_event(Level::Warn, texts::kRateLimitLogTarget,
                {{"message", texts::kRateKeyIsProxy},
                 {"event", "rate_key_is_proxy"},
                 {"ip", key.to_string()}});
  }
  return key;
}

Response too_many_requests_reply(std::uint64_t retry_after) {
  return Response::json_error(429, texts::kTooManyRequests)
      .header("retry-after", std::to_string(retry_after));
}

}  // namespace zorva::server
