/*
 * Reads a client version policy from JSON, writes it back as JSON and judges a client's reported
 * version against it. Parsing runs in two stages: a strict read that fixes member names and value
 * types, then checks that minApp, graceUntil and blockedApps hold usable versions, times and
 * platform keys. The policy keeps these values as text, and judging parses them again on each
 * call. The second stage and the judging share the same version and time parsers, so what passes
 * at load is understood later.
 */
#include <zorva/server/version_policy.hpp>

#include <zorva/core/civil_date.hpp>

#include <array>
#include <cctype>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <zorva/core/json.hpp>

#include <zorva/server/env.hpp>

namespace zorva::server {

namespace {

using Json = nlohmann::json;

// Serves both the membership test and the list in the unknown-field error. A name added here also
// needs its own branch in read_policy, since the last branch there would store it in notice.
constexpr std::array<const char*, 8> kMembers = {"minApp",    "graceUntil", "blockedApps",
                                                 "rejectUnversioned", "latestApp", "updateUrl",
                                                 "notice",    "disabledCaps"};
// Keys allowed in a per-platform map. "*" is the fallback that per_platform_get tries when the
// client's platform has no entry.
constexpr std::array<const char*, 7> kPlatforms = {"windows", "linux", "macos", "android",
                                                   "ios",     "other", "*"};

std::string quoted(const std::string& s) { return json::quote(s); }

PerPlatform read_per_platform(json::Reader& r) {
  // An untagged enum: the value is read whole, then matched against a string
  // and a map of strings.
  Json v = r.read_value();
  // "1.4" fills single, while {"windows":"1.4"} fills by_platform. An empty object is accepted too
  // and then gives no value for any platform.
  PerPlatform p;
  if (v.is_string()) {
    p.single = v.get<std::string>();
    return p;
  }
  if (v.is_object()) {
    bool all = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!it.value().is_string()) {
        // One non-string value spoils the whole map. The entries copied so far are dropped because
        // control falls through to the failure below.
        all = false;
        break;
      }
      p.by_platform[it.key()] = it.value().get<std::string>();
    }
    if (all) return p;
  }
  r.fail("data did not match any variant of untagged enum PerPlatform");
}

std::vector<std::string> read_strings(json::Reader& r) {
  std::vector<std::string> out;
  r.read_seq([&](json::Reader& e) { out.push_back(e.read_string()); });
  return out;
}

// Reads the document into the record; the error is the JSON reader's text
// (with its line and column).
Result<VersionPolicy> read_policy(std::string_view text) {
  return json::read_text<VersionPolicy>(text, [](json::Reader& r) {
    VersionPolicy p;
    std::vector<std::string> seen;
    r.read_map(
        [&](std::string key, json::Reader& v) {
          if (!is_policy_member(key)) {
            std::string list;
            for (const char* m : kMembers) list += std::string(list.empty() ? "" : ", ") + "`" + m + "`";
            v.fail("unknown field `" + key + "`, expected one of " + list);
          }
          // The name is recorded before its value is read, so a member given first as null and
          // then again still counts as a duplicate.
          if (std::find(seen.begin(), seen.end(), key) != seen.end()) v.fail("duplicate field `" + key + "`");
          seen.push_back(key);
          if (key == "minApp" || key == "graceUntil") {
            // Null leaves the optional unset, the same as leaving the member out. Only minApp and
            // graceUntil have this branch.
            if (v.read_null()) return;
            (key == "minApp" ? p.min_app : p.grace_until) = read_per_platform(v);
          } else if (key == "blockedApps" || key == "disabledCaps") {
            (key == "blockedApps" ? p.blocked_apps : p.disabled_caps) = read_strings(v);
          } else if (key == "rejectUnversioned") {
            p.reject_unversioned = v.read_bool();
          } else {
            (key == "latestApp" ? p.latest_app : key == "updateUrl" ? p.update_url : p.notice) = v.read_string();
          }
        },
        "struct VersionPolicy");
    return p;
  });
}

// Runs the test on the single value or on each map value, and checks the map's keys against
// kPlatforms. The first problem ends the check, so the error names one value: {"win":"1.2"} fails
// on the key "win" before "1.2" is tested.
template <class Test>
Status validate_per_platform(const PerPlatform& s, const char* member, const char* kind, Test test) {
  const std::string prefix = "ZORVA_VERSION_POLICY: ";
  if (s.single) {
    if (!test(*s.single))
      return fail(prefix + member + " is not " + kind + ": " + quoted(*s.single));
    return {};
  }
  for (const auto& [key, value] : s.by_platform) {
    bool known = false;
    for (const char* k : kPlatforms) known = known || key == k;
    if (!known)
      return fail(prefix + member + " has unknown platform key " + quoted(key) +
                  " (known: windows/linux/macos/android/ios/other/*)");
    if (!test(value))
      return fail(prefix + member + " for " + quoted(key) + " is not " + kind + ": " + quoted(value));
  }
  return {};
}

}  // namespace

bool is_policy_member(std::string_view name) {
  for (const char* m : kMembers)
    if (name == m) return true;
  return false;
}

Result<VersionPolicy> parse_version_policy(std::string_view text) {
  auto p = read_policy(text);
  if (!p) return fail("ZORVA_VERSION_POLICY: bad JSON: " + p.error().text);
  if (p->min_app) {
    auto st = validate_per_platform(*p->min_app, "minApp", "a version",
                                    [](const std::string& v) { return parse_app_version(v).has_value(); });
    if (!st) return unexpected(st.error());
  }
  if (p->grace_until) {
    auto st = validate_per_platform(*p->grace_until, "graceUntil", "RFC 3339",
                                    [](const std::string& v) { return parse_rfc3339(v).has_value(); });
    if (!st) return unexpected(st.error());
  }
  // Entries must parse as versions, yet judge_client_version compares them as plain text. An entry
  // "1.4.0" therefore does not block a client that reports "1.4".
  for (const auto& e : p->blocked_apps)
    if (!parse_app_version(e))
      return fail("ZORVA_VERSION_POLICY: blockedApps entry is not a version: " + quoted(e));
  return p;
}

// Members appear in the order they are assigned here. Unset or empty ones are left out, while
// rejectUnversioned is written even when false.
std::string version_policy_json(const VersionPolicy& p, bool pretty) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto per = [](const PerPlatform& s) {
    if (s.single) return nlohmann::ordered_json(*s.single);
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [k, v] : s.by_platform) o[k] = v;
    return o;
  };
  if (p.min_app) j["minApp"] = per(*p.min_app);
  if (p.grace_until) j["graceUntil"] = per(*p.grace_until);
  if (!p.blocked_apps.empty()) j["blockedApps"] = p.blocked_apps;
  j["rejectUnversioned"] = p.reject_unversioned;
  if (!p.latest_app.empty()) j["latestApp"] = p.latest_app;
  if (!p.update_url.empty()) j["updateUrl"] = p.update_url;
  if (!p.notice.empty()) j["notice"] = p.notice;
  if (!p.disabled_caps.empty()) j["disabledCaps"] = p.disabled_caps;
  // An indent of -1 gives one compact line. The replace handler substitutes invalid UTF-8 in the
  // policy's texts, where the default handler would throw.
  return j.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A single value applies to all platforms. Otherwise the exact platform wins over "*": with
// {"windows":"2.0","*":"1.5"}, "windows" gets "2.0" and "linux" gets "1.5".
std::optional<std::string> per_platform_get(const PerPlatform& s, std::string_view platform) {
  if (s.single) return s.single;
  if (auto it = s.by_platform.find(std::string(platform)); it != s.by_platform.end()) return it->second;
  if (auto it = s.by_platform.find("*"); it != s.by_platform.end()) return it->second;
  return std::nullopt;
}

namespace {

std::optional<std::uint64_t> digits_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a next digit 5
    // still fits and gives the maximum, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Checks neither length nor overflow: empty input gives 0. Callers pass slices of two or four
// characters, which always fit an int.
std::optional<int> fixed_digits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::optional<AppVersion> parse_app_version(std::string_view text) {
  std::string_view s = trim_unicode(text);
  // Cuts off any pre-release or build suffix, so "1.4.2-beta+7" is read as 1.4.2 and compares
  // equal to the plain release.
  s = s.substr(0, s.find_first_of("-+"));
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (true) {
    std::size_t j = s.find('.', i);
    parts.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  // Major and minor are required, so "7" is refused. "1.4" leaves patch at its default, "1.4."
  // fails on the empty third part, and anything after a third dot is ignored.
  if (parts.size() < 2) return std::nullopt;
  AppVersion v;
  auto major = digits_u64(parts[0]), minor = digits_u64(parts[1]);
  if (!major || !minor) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  if (parts.size() >= 3) {
    auto patch = digits_u64(parts[2]);
    if (!patch) return std::nullopt;
    v.patch = *patch;
  }
  return v;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  std::string_view s = trim_unicode(text);
  // The length test must come first, because it makes the fixed positions below valid to read.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto year = fixed_digits(s.substr(0, 4));
  auto month = fixed_digits(s.substr(5, 2));
  auto day = fixed_digits(s.substr(8, 2));
  // The month range has to be settled before it indexes kDays.
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (*year % 400 == 0) || (*year % 4 == 0 && *year % 100 != 0);
  int mdays = kDays[*month - 1] + (*month == 2 && leap ? 1 : 0);
  if (*day > mdays) return std::nullopt;
  std::int64_t days = core::days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // A bare date means midnight UTC at the start of that day.
  if (s.size() == 10) return days * 86400;
  char t = s[10];
  if (t != 'T' && t != 't' && t != ' ') return std::nullopt;
  std::string_view rest = s.substr(11);
  // Nine characters are the eight of "hh:mm:ss" plus at least one of zone, so a time without a
  // zone is refused.
  if (rest.size() < 9 || rest[2] != ':' || rest[5] != ':') return std::nullopt;
  auto hh = fixed_digits(rest.substr(0, 2));
  auto mm = fixed_digits(rest.substr(3, 2));
  auto ss = fixed_digits(rest.substr(6, 2));
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (!hh || !mm || !ss || *hh >= 24 || *mm >= 60 || *ss > 60) return std::nullopt;
  std::string_view zone = rest.substr(8);
  std::int64_t offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    auto oh = fixed_digits(zone.substr(1, 2));
    auto om = fixed_digits(zone.substr(4, 2));
    if (!oh || !om || *oh >= 24 || *om >= 60) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // The offset is subtracted to reach UTC: "02:00:00+02:00" gives 7200 - 7200 = 0, midnight of the
  // same date, and "23:00:00-02:00" gives 82800 + 7200, one hour into the next day.
  return days * 86400 + *hh * 3600 + *mm * 60 + *ss - offset;
}

const char* refusal_name(RefusalKind k) {
  switch (k) {
    case RefusalKind::Blocked: return "blocked";
    case RefusalKind::BelowFloor: return "belowFloor";
    case RefusalKind::Unversioned: return "unversioned";
  }
  return "blocked";
}

// The order of checks decides the outcome: an exact block comes first, then an unreadable version,
// then the platform's floor. Without a floor for the platform the default verdict is returned.
VersionVerdict judge_client_version(const VersionPolicy& policy, std::string_view app_version,
                                    std::string_view platform, std::int64_t now) {
  using K = VersionVerdict::Kind;
  auto refuse = [](RefusalKind r, std::string floor = {}) { return VersionVerdict{K::Refuse, r, std::move(floor)}; };
  // The reported text as sent: an entry blocks exactly that release.
  if (!app_version.empty())
    for (const auto& b : policy.blocked_apps)
      if (b == app_version) return refuse(RefusalKind::Blocked);
  auto v = parse_app_version(app_version);
  // An empty version text also ends up here, since it does not parse.
  if (!v) return policy.reject_unversioned ? refuse(RefusalKind::Unversioned) : VersionVerdict{};
  if (!policy.min_app) return {};
  auto floor_text = per_platform_get(*policy.min_app, platform);
  if (!floor_text) return {};
  auto floor = parse_app_version(*floor_text);
  if (!floor || !(*v < *floor)) return {};
  // Refusal needs a deadline for this platform that has passed. The comparison is strict, so a
  // client arriving in the deadline's own second is still only advised.
  if (policy.grace_until)
    if (auto g = per_platform_get(*policy.grace_until, platform))
      if (auto deadline = parse_rfc3339(*g); deadline && now > *deadline)
        return refuse(RefusalKind::BelowFloor, *floor_text);
  // Reached below the floor when no deadline applies or it has not passed yet.
  return VersionVerdict{K::Advise, RefusalKind::Blocked, {}};
}

}  // namespace zorva::server
