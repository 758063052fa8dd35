/*
 * Tells whether a reply means a busy server, works out how long to wait before the next try, and
 * reads two numeric settings from the environment. The Retry-After header and both settings go
 * through the same strict number reader, so text it rejects simply counts as no value. Nothing
 * here keeps state: the caller counts the attempts and supplies the jitter.
 */
#include <zorva/cloud/busy.hpp>
#include <zorva/cloud/texts.hpp>

#include "client/frame.hpp"

#include <algorithm>
#include <limits>

namespace zorva::cloud {

namespace {

// Header values are read only when every byte is visible ASCII or a tab.
bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned_text(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps: 18446744073709551615 is still read, while
    // 18446744073709551616 gives nothing.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The name is compared exactly, so header names must arrive in lower case. A 2xx reply is not busy
// even with the header.
bool is_busy_reply(long status, const Headers& headers) {
  if (status >= 200 && status <= 299) return false;
  return std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "x-zorva-busy"; });
}

std::optional<std::chrono::milliseconds> parse_retry_after(const Headers& headers, std::string_view body) {
  std::optional<std::chrono::milliseconds> header_hint;
  for (const auto& [k, v] : headers) {
    if (k != "retry-after") continue;
    // The bound keeps seconds * 1000 within int64. A date instead of a number leaves no hint.
    if (visible_ascii(v))
      if (auto secs = parse_unsigned_text(v); secs && *secs <= static_cast<std::uint64_t>(INT64_MAX / 1000))
        header_hint = std::chrono::milliseconds(static_cast<std::int64_t>(*secs) * 1000);
    break;
  }
  // A usable body value wins over the header: "retry-after: 2" with retryAfterMs 1500 gives 1500
  // ms.
  if (auto doc = json::parse(body); doc && doc->is_object()) {
    auto it = doc->find("retryAfterMs");
    if (it != doc->end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      return std::chrono::milliseconds(static_cast<std::int64_t>(it->get<std::uint64_t>()));
  }
  return header_hint;
}

// Attempt 3 without a hint gives 750 ms. The cap comes before the jitter, so a hint of 60000 with
// jitter 20 gives 6000.
std::chrono::milliseconds busy_backoff(std::uint32_t attempt, std::optional<std::chrono::milliseconds> hint,
                                       std::uint64_t jitter_percent) {
  const std::uint64_t a = attempt == 0 ? 1 : attempt;
  std::uint64_t m = a * 250;
  if (hint && hint->count() > 0) m = std::max<std::uint64_t>(m, static_cast<std::uint64_t>(hint->count()));
  m = std::min<std::uint64_t>(m, 5000);
  m += jitter_percent * m / 100;
  return std::chrono::milliseconds(static_cast<std::int64_t>(m));
}

std::uint64_t busy_retry_budget() {
  auto v = env_text(texts::kBusyRetryVariable);
  if (!v) return 120;
  return parse_unsigned_text(*v).value_or(120);
}

std::optional<std::uint64_t> inflight_budget_mb() {
  auto v = env_text(texts::kInflightBudgetVariable);
  if (!v) return std::nullopt;
  auto mb = parse_unsigned_text(*v);
  if (!mb) return std::nullopt;
  // From 2^44 on, the shift would lose high bits, so the result saturates.
  if (*mb >= (1ull << 44)) return std::numeric_limits<std::uint64_t>::max();
  return *mb << 20;
}

}  // namespace zorva::cloud
