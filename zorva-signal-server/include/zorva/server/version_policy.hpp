// The client version policy: which releases may use the hub and what advice
// every client receives. Parsed from ZORVA_VERSION_POLICY and the
// administration API.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/core/result.hpp>

namespace zorva::server {

// A setting that may differ by platform: one text for all, or one per key of
// "windows", "linux", "macos", "android", "ios", "other" and "*" (fallback).
struct PerPlatform {
  std::optional<std::string> single;
  std::map<std::string, std::string> by_platform;  // ascending byte order
  friend bool operator==(const PerPlatform&, const PerPlatform&) = default;
};

struct VersionPolicy {
  std::optional<PerPlatform> min_app;
  std::optional<PerPlatform> grace_until;
  std::vector<std::string> blocked_apps;
  bool reject_unversioned = false;
  std::string latest_app;
  std::string update_url;
  std::string notice;
  std::vector<std::string> disabled_caps;
  friend bool operator==(const VersionPolicy&, const VersionPolicy&) = default;
};

struct AppVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const AppVersion&, const AppVersion&) = default;
};

// Parses and validates a policy document. Errors begin "ZORVA_VERSION_POLICY: ",
// for example "ZORVA_VERSION_POLICY: bad JSON: unknown field `foo`, expected
// one of ... at line 1 column 6" or "ZORVA_VERSION_POLICY: minApp is not a
// version: \"x\"".
Result<VersionPolicy> parse_version_policy(std::string_view text);

// The eight member names the policy knows.
bool is_policy_member(std::string_view name);

// The policy as JSON text, members in their fixed order with empty ones left
// out (rejectUnversioned always written); compact, or indented by two spaces.
std::string version_policy_json(const VersionPolicy& p, bool pretty);

std::optional<std::string> per_platform_get(const PerPlatform& s, std::string_view platform);
std::optional<AppVersion> parse_app_version(std::string_view text);
// Seconds since the Unix epoch of an RFC 3339 timestamp (or a plain date).
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// Why the hub refuses a client: "blocked", "belowFloor", "unversioned".
enum class RefusalKind { Blocked, BelowFloor, Unversioned };
const char* refusal_name(RefusalKind k);

struct VersionVerdict {
  enum class Kind { Admit, Advise, Refuse };
  Kind kind = Kind::Admit;
  RefusalKind refusal = RefusalKind::Blocked;  // when refused
  std::string floor;                           // the platform's minApp text, for belowFloor
};

// The verdict on a joining client's reported version and platform under
// `policy` at `now` (Unix seconds): blocked by exact text first, then
// unversioned, then below the platform's floor once its grace has passed
// (at the deadline itself only advised).
VersionVerdict judge_client_version(const VersionPolicy& policy, std::string_view app_version,
                                    std::string_view platform, std::int64_t now);

}  // namespace zorva::server
