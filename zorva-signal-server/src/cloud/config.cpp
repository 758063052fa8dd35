// Cloud configuration, plans and the sign-in gates.
#include "cloud/cloud.hpp"

#include <ctime>
#include <filesystem>

#include <sodium.h>

#include <zorva/core/json.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/server/app_state.hpp>
#include <zorva/server/cloud_texts.hpp>
#include <zorva/server/env.hpp>
#include <zorva/server/log.hpp>
#include <zorva/server/texts.hpp>

namespace zorva::server::cloud {

namespace {

constexpr std::uint64_t GiB = 1073741824ull;
constexpr std::uint64_t TiB = 1024 * GiB;

// Only A to Z change, whatever the locale; the bytes of non-ASCII characters pass through
// untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Exactly 32 lower-case hex digits, the form random_token produces; upper-case digits are refused.
bool is_hex_id32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// These names are also the keys plan_limits looks up and the words parse_plan reads back, so a
// changed name must change in parse_plan and in configured limits too.
std::string_view plan_name(Plan p) {
  switch (p) {
    case Plan::Basic: return "basic";
    case Plan::Premium: return "premium";
    case Plan::Max: return "max";
    case Plan::Free: break;
  }
  return "free";
}

// Surrounding blanks and ASCII case are ignored, so " Premium " gives Premium. Empty or unknown
// text falls to Free, so a misspelt plan never grants paid limits.
Plan parse_plan(std::string_view text) {
  std::string t = ascii_lower(trim_unicode(text));
  if (t == "basic") return Plan::Basic;
  if (t == "premium") return Plan::Premium;
  if (t == "max") return Plan::Max;
  return Plan::Free;
}

// The figures stand in the order storage, ingress, egress. plan_limits uses them only for a plan
// without a configured entry.
CloudLimits builtin_limits(Plan p) {
  switch (p) {
    case Plan::Basic: return {100 * GiB, 500 * GiB, 500 * GiB};
    case Plan::Premium: return {TiB, 2 * TiB, 2 * TiB};
    case Plan::Max: return {5 * TiB, 10 * TiB, 10 * TiB};
    case Plan::Free: break;
  }
  // Storage and ingress of 1 byte, not 0 (which would mean no limit).
  return {1, 1, 10 * GiB};
}

CloudLimits builtin_free_send_limits() { return {2 * GiB, 10 * GiB, 10 * GiB}; }

Result<std::map<std::string, CloudLimits>> parse_limits(std::string_view text) {
  return json::read_text<std::map<std::string, CloudLimits>>(text, [](json::Reader& r) {
    std::map<std::string, CloudLimits> out;
    r.read_map([&](std::string key, json::Reader& v) {
      CloudLimits l;
      // fields and names run in parallel: index i from read_struct picks the target for names[i],
      // so both arrays must keep the same order.
      std::uint64_t* fields[] = {&l.storage, &l.ingress, &l.egress};
      constexpr std::string_view names[] = {"storageBytes", "ingressBytes", "egressBytes"};
      // Tracks presence apart from value, because a limit given as 0 is meaningful (no limit) and
      // must not be mistaken for a field left out.
      bool seen[3] = {false, false, false};
      auto form = v.read_struct("CloudLimits", names, [&](std::size_t i, json::Reader& f) {
        *fields[i] = f.read_u64();
        seen[i] = true;
      });
      for (std::size_t i = 0; i < 3; ++i)
        if (!seen[i]) v.missing_field(form, "CloudLimits", 3, names[i]);
      // Names are stored as written and not checked against the plans; plan_limits searches for
      // lower-case names, so it does not find an entry called "Premium".
      out[std::move(key)] = l;  // a later duplicate name wins
    });
    return out;
  });
}

bool is_send_file_path(std::string_view path) {
  constexpr std::string_view kSend = ".send/";
  if (path.substr(0, kSend.size()) != kSend) return false;
  std::string_view rest = path.substr(kSend.size());
  // 34 is the 32-digit id, its slash and at least one character of file name: ".send/<id>/a"
  // passes, ".send/<id>/" does not. The size test must come first, as it makes rest[32] readable.
  if (rest.size() < 34 || rest[32] != '/') return false;
  return is_hex_id32(rest.substr(0, 32));
}

// For a portal sender this is the portal's owner, not the sender. The reference points into the
// actor and is valid only as long as the actor lives.
const std::string& owner_of(const UploadActor& a) {
  if (auto* u = std::get_if<UserActor>(&a)) return u->sub;
  return std::get<PortalActor>(a).owner_sub;
}
bool is_portal(const UploadActor& a) { return std::holds_alternative<PortalActor>(a); }

std::string random_token() {
  unsigned char b[16];
  // sodium_init returns 1 when it has already run, so calling it for each token is fine and only a
  // negative result is a failure.
  if (sodium_init() < 0) std::abort();  // no secure random source
  randombytes_buf(b, sizeof b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    // High half first: the byte 0xA7 becomes "a7", and 16 bytes become 32 digits.
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// Months change at midnight UTC, not local time: 1709251199 gives "2024-02" and 1709251200 gives
// "2024-03". Negative times count as 0, hence "1970-01".
std::string month_key(std::int64_t unix_secs) {
  std::time_t t = static_cast<std::time_t>(unix_secs < 0 ? 0 : unix_secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d", tm.tm_year + 1900, tm.tm_mon + 1);
  return buf;
}

// Uses the clock from the settings when one is set, else the system clock. Milliseconds are cut to
// whole seconds (1999 gives 1), and a time before 1970 gives 0.
std::int64_t CloudConfig::unix_now() const {
  std::int64_t ms = settings.clock ? settings.clock->unix_ms() : rt::SystemClock::instance().unix_ms();
  return ms < 0 ? 0 : ms / 1000;
}

// A configured entry replaces all three built-in figures at once; the two are not merged.
CloudLimits plan_limits(const CloudConfig& c, Plan p) {
  auto it = c.limits.find(std::string(plan_name(p)));
  return it != c.limits.end() ? it->second : builtin_limits(p);
}

// Only a Free account gets the separate send allowance, and only for a path of the send form.
// Elsewhere Free falls back to its plan limits, by default 1 byte of storage; paid plans use their
// own limits for send files too.
CloudLimits effective_limits(const CloudConfig& c, Plan p, std::string_view path) {
  if (p == Plan::Free && is_send_file_path(path)) {
    auto it = c.limits.find("free-send");
    return it != c.limits.end() ? it->second : builtin_free_send_limits();
  }
  return plan_limits(c, p);
}

// A null result means the cloud service stays off. A local directory takes precedence over S3 when
// both are set; a directory that fails does not fall through to S3.
std::shared_ptr<CloudConfig> cloud_config_from_env(std::shared_ptr<pg::Pool> pool, boost::asio::any_io_executor io,
                                                   const std::string& listen, CloudSettings settings) {
  auto cfg = std::make_shared<CloudConfig>();
  cfg->settings = settings;
  cfg->io = std::move(io);
  // 1-3: the backend.
  if (auto dir = env_trimmed("ZORVA_CLOUD_DIR")) {
    std::error_code ec;
    // A directory that already exists is not an error here.
    std::filesystem::create_directories(*dir, ec);
    if (ec) {
      eprint_line(std::string(texts::kCreateDirPrefix) + *dir + ": " + ec.message() + texts::kDisabledSuffix);
      return nullptr;
    }
    auto store = s3::open_local_store(std::filesystem::absolute(*dir, ec));
    if (!store) {
      eprint_line(std::string(texts::kLocalBackendPrefix) + store.error().text + texts::kDisabledSuffix);
      return nullptr;
    }
    cfg->store = *store;
  } else if (auto endpoint = env_trimmed("ZORVA_CLOUD_S3_ENDPOINT")) {
    auto key = env_trimmed("ZORVA_CLOUD_S3_KEY"), secret = env_trimmed("ZORVA_CLOUD_S3_SECRET");
    if (!key || !secret) {
      eprint_line(texts::kS3KeysMissing);
      return nullptr;
    }
    s3::S3Settings s;
    s.endpoint = *endpoint;
    s.access_key = *key;
    s.secret_key = *secret;
    s.bucket = env_trimmed("ZORVA_CLOUD_S3_BUCKET").value_or("zorva-cloud");
    s.region = env_trimmed("ZORVA_CLOUD_S3_REGION").value_or("us-east-1");
    s.allow_http = endpoint->size() > 6 && endpoint->rfind("http://", 0) == 0;
    auto store = s3::open_s3_store(std::move(s));
    if (!store) {
      eprint_line(std::string(texts::kS3BackendPrefix) + store.error().text + texts::kDisabledSuffix);
      return nullptr;
    }
    cfg->store = *store;
  } else {
    // With no backend variable set the service is off without a log line, unlike the failures
    // above.
    return nullptr;
  }
  // 4: accounting needs the database.
  if (!pool) {
    // Reached only once a backend has opened, so a server that never configured cloud storage does
    // not see this message.
    eprint_line(texts::kNeedsPg);
    return nullptr;
  }
  cfg->pool = std::move(pool);
  // 5: limits.
  if (auto v = env_trimmed("ZORVA_CLOUD_LIMITS")) {
    auto l = parse_limits(*v);
    // Limits that cannot be parsed do not switch the service off; the configured map is taken
    // whole or not at all.
    if (l) cfg->limits = std::move(*l);
    else eprint_line(std::string(texts::kBadLimitsPrefix) + l.error().text + texts::kIgnoredSuffix);
  }
  // 6: the public base URL. No maker host: unset, it is this server's own
  // listen address.
  auto url = env_trimmed("ZORVA_CLOUD_PUBLIC_URL");
  std::string base = url ? *url : "http://" + listen + "/storage";
  while (!base.empty() && base.back() == '/') base.pop_back();
  cfg->public_url = base;
  if (!url) eprint_line(std::string(texts::kPublicUrlDefaultPrefix) + base);
  eprint_line(std::string(texts::kEnabledPrefix) + base + texts::kEnabledSuffix);
  // 7: the remaining settings; a bad value takes the default silently.
  if (auto v = env_trimmed("ZORVA_CLOUD_PART_GEOMETRY")) cfg->part_geometry_fixed = ascii_lower(*v) == "fixed";
  // Zero is refused like unreadable text, leaving the default in place.
  if (auto v = env_trimmed("ZORVA_CLOUD_COPY_MAX_BYTES"))
    if (auto n = parse_unsigned(*v); n && *n > 0) cfg->copy_max_bytes = *n;
  if (auto v = env_trimmed("ZORVA_CLOUD_PACKAGE_UPLOAD_TTL_SECS"))
    if (auto n = parse_signed(*v); n && *n >= 1) cfg->package_upload_ttl_secs = *n;
  // Accepted from 1 second to 86400 (one day); a value outside is dropped, not clamped to the
  // nearest bound.
  if (auto v = env_trimmed("ZORVA_CLOUD_PART_STALL_SECS"))
    if (auto n = parse_unsigned(*v); n && *n >= 1 && *n <= 86400) cfg->part_stall = std::chrono::seconds(*n);
  // Unlike the settings above, 0 is accepted and stored as given.
  auto slots = [](const char* var, std::uint64_t& field) {
    if (auto v = env_trimmed(var))
      if (auto n = parse_unsigned(*v)) field = *n;
  };
  slots("ZORVA_CLOUD_INFLIGHT_PARTS_USER", cfg->inflight.user_limit);
  slots("ZORVA_CLOUD_INFLIGHT_PARTS_PORTAL", cfg->inflight.portal_limit);
  slots("ZORVA_CLOUD_INFLIGHT_PARTS_GLOBAL", cfg->inflight.global_limit);
  return cfg;
}

boost::asio::awaitable<std::variant<Account, Response>> cloud_auth_account(const std::shared_ptr<AppState>& s,
                                                                           const HeaderMap& headers) {
  auto r = co_await server::cloud_auth(s, headers);
  if (auto* resp = std::get_if<Response>(&r)) co_return std::move(*resp);
  auto& c = std::get<Caller>(r);
  // The caller's plan text goes through parse_plan, so an unknown plan signs in as Free.
  co_return Account{c.sub, parse_plan(c.plan)};
}

// cloud_auth_account plus a paid-plan gate: a failed sign-in keeps its own reply, and the 403 goes
// only to an identified account whose plan is Free.
boost::asio::awaitable<std::variant<Account, Response>> cloud_user(const std::shared_ptr<AppState>& s,
                                                                   const HeaderMap& headers) {
  auto r = co_await cloud_auth_account(s, headers);
  if (auto* a = std::get_if<Account>(&r); a && a->plan == Plan::Free)
    co_return Response::json_error(403, texts::kFreePlan);
  co_return r;
}

}  // namespace zorva::server::cloud
