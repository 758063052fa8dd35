// The busy rule of the storage API: a reply outside 2xx that carries
// "x-zorva-busy" asks the client to wait and send the same request again
// within a time window. Pure functions; the two settings are read from the
// environment at each call.
#pragma once

#include <zorva/cloud/client.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zorva::cloud {

// True for a reply outside 2xx whose headers hold "x-zorva-busy".
bool is_busy_reply(long status, const Headers& headers);

// The server's wait hint: the body's non-negative integer "retryAfterMs"
// wins; else "retry-after" as whole seconds (trimmed, optional "+"; a date
// gives none); else none.
std::optional<std::chrono::milliseconds> parse_retry_after(const Headers& headers, std::string_view body);

// The wait before the next attempt: max(attempt × 250 ms, hint) (attempt 0
// counts as 1), capped at 5 s, then lengthened by `jitter_percent` percent.
std::chrono::milliseconds busy_backoff(std::uint32_t attempt, std::optional<std::chrono::milliseconds> hint,
                                       std::uint64_t jitter_percent);

// ZORVA_CLOUD_BUSY_RETRY_SECS as whole seconds; 120 when unset or malformed.
std::uint64_t busy_retry_budget();

// ZORVA_INFLIGHT_BUDGET_MB × 1 MiB (saturating); none when unset or
// malformed.
std::optional<std::uint64_t> inflight_budget_mb();

// An unsigned decimal, trimmed of white space, an optional leading "+":
// the rule of the settings and headers above.
std::optional<std::uint64_t> parse_unsigned_text(std::string_view text);

}  // namespace zorva::cloud
