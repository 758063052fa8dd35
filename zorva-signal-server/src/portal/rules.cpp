#include "portal/rules.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

#include <zorva/core/utf8.hpp>
#include <zorva/server/cloud_texts.hpp>
#include <zorva/server/portal_texts.hpp>
#include <zorva/server/share_texts.hpp>

#include "cloud/cloud.hpp"
#include "cloud/shares.hpp"

namespace zorva::server::portal {

using Json = nlohmann::json;

namespace {

constexpr std::uint64_t kI63 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool is_white_space(char32_t c) {
  return (c >= 9 && c <= 13) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

Response gone_response(std::string_view text, std::string_view reason) {
  return Response::json(410, Json{{"error", text}, {"reason", reason}});
}

PortalState portal_state(bool revoked, const std::optional<std::int64_t>& expires_at, bool enabled,
                         std::int64_t now) {
  if (revoked) return PortalState::Removed;
  if (expires_at && now >= *expires_at) return PortalState::Expired;
  if (!enabled) return PortalState::Closed;
  return PortalState::Open;
}

std::optional<Response> state_reply(PortalState st) {
  switch (st) {
    case PortalState::Removed:
      return gone_response(texts::kPortalRemoved, texts::kReasonRemoved);
    case PortalState::Expired:
      return gone_response(texts::kPortalExpired, texts::kReasonExpired);
    case PortalState::Closed:
      return gone_response(texts::kPortalClosed, texts::kReasonClosed);
    case PortalState::Open:
      break;
  }
  return std::nullopt;
}

bool plausible_email(std::string_view text, std::size_t max_chars) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return false;
  if (text.find('.', at + 1) == std::string_view::npos) return false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++chars)
    if (is_white_space(core::next_code_point(text, i))) return false;
  return chars <= max_chars;
}

Result<std::string> normalize_package_path(std::string_view path) {
  auto cleaned = cloud::clean_path(path, false);
  if (!cleaned) return cleaned;
  std::string_view rest = *cleaned;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part.front() == '.') return fail(texts::kDotNamesReserved);
    if (part == texts::kManifestName)
      return fail(std::string("'") + texts::kManifestName + cloud::texts::kReservedSuffix);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return cleaned;
}

Expected<ValidatedFiles, Response> validate_file_decls(const std::vector<DeclaredFile>& decls) {
  auto refuse = [](std::string text) { return unexpected(Response::json_error(400, text)); };
  if (decls.empty() || decls.size() > kMaxFiles)
    return refuse(texts::kFileCountPrefix + std::to_string(kMaxFiles) + texts::kFileCountSuffix);
  ValidatedFiles out;
  std::set<std::string> seen;
  for (const DeclaredFile& d : decls) {
    auto path = normalize_package_path(d.path);
    if (!path) return refuse(path.error().text);
    if (d.size == 0) return refuse(texts::kFileSizeZero);
    if (d.size > kI63) return refuse(texts::kFileSizeRange);
    if (!seen.insert(*path).second) return refuse(texts::kDuplicatePathPrefix + *path);
    if (out.total > UINT64_MAX - d.size) return refuse(texts::kPackageSizeRange);
    out.total += d.size;
    out.files.push_back(DeclaredFile{std::move(*path), d.size});
  }
  return out;
}

std::string folder_time(std::int64_t unix_secs) {
  std::time_t t = static_cast<std::time_t>(unix_secs < 0 ? 0 : unix_secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min);
  return buf;
}

std::string package_folder_name(std::int64_t created_at, const std::optional<std::string>& sender_name,
                                const std::optional<std::string>& sender_email,
                                const std::optional<std::string>& package_name, std::string_view id) {
  std::string sender;
  if (sender_name) sender = std::string(core::trim_unicode_whitespace(*sender_name));
  if (sender.empty() && sender_email) {
    std::string_view local = *sender_email;
    local = local.substr(0, local.find('@'));
    sender = std::string(core::trim_unicode_whitespace(local));
  }
  const std::string joined = cloud::clip_text(folder_time(created_at), 32, texts::kUndated) + " " +
                             cloud::clip_text(sender, 40, texts::kAnonymous) + " " +
                             cloud::clip_text(package_name.value_or(""), 60, texts::kPackageFallback) + " " +
                             std::string(id.substr(0, 8));
  return cloud::clip_text(joined, 200, texts::kPackageFallback);
}

std::optional<std::uint64_t> window_refusal(std::int64_t day_start, std::int64_t day_bytes,
                                            std::int64_t max_daily_bytes, std::uint64_t total, std::int64_t now) {
  std::int64_t end = 0;
  if (__builtin_add_overflow(day_start, kWindowSecs, &end)) end = std::numeric_limits<std::int64_t>::max();
  const bool running = now < end;
  const std::uint64_t counted =
      running ? sat_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, day_bytes)), total) : total;
  if (counted <= static_cast<std::uint64_t>(std::max<std::int64_t>(0, max_daily_bytes))) return std::nullopt;
  const std::uint64_t wait = running ? static_cast<std::uint64_t>(end - now) : static_cast<std::uint64_t>(kWindowSecs);
  return std::max<std::uint64_t>(1, wait);
}

bool upload_still_pending(std::string_view folder, std::string_view path, const std::set<std::string>& landed) {
  const std::string prefix = std::string(folder) + "/";
  if (path.substr(0, prefix.size()) != prefix) return true;
  return landed.count(std::string(path.substr(prefix.size()))) == 0;
}

Json package_manifest(const ManifestHead& h, const std::vector<LandedFile>& files) {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json list = Json::array();
  for (const LandedFile& f : files) list.push_back(Json{{"path", f.path}, {"size", f.size}, {"uploadedAt", f.uploaded_at}});
  return Json{{"completedAt", h.completed_at},
              {"createdAt", h.created_at},
              {"declared", Json{{"bytes", h.declared_bytes}, {"files", h.declared_files}}},
              {"files", std::move(list)},
              {"format", texts::kManifestFormat},
              {"name", opt(h.package_name)},
              {"packageId", h.package_id},
              {"portal", Json{{"name", h.portal_name}, {"token", h.portal_token}}},
              {"sender", Json{{"email", opt(h.sender_email)}, {"emailVerified", false}, {"name", opt(h.sender_name)}}}};
}

std::string manifest_text(const Json& manifest) { return manifest.dump(2); }

std::string status_line(int status) {
  struct Phrase {
    int status;
    const char* text;
  };
  static constexpr Phrase kPhrases[] = {
      {400, "Bad Request"},     {401, "Unauthorized"},          {403, "Forbidden"},
      {404, "Not Found"},       {409, "Conflict"},              {410, "Gone"},
      {411, "Length Required"}, {413, "Payload Too Large"},     {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {503, "Service Unavailable"}, {507, "Insufficient Storage"}};
  for (const Phrase& p : kPhrases)
    if (p.status == status) return std::to_string(status) + " " + p.text;
  return std::to_string(status);
}

// ------------------------------------------------------------------ the owner's side

std::int64_t portal_byte_limit(std::uint64_t requested, std::uint64_t fallback) {
  return static_cast<std::int64_t>(std::min(requested != 0 ? requested : fallback, kI63));
}

std::optional<std::int64_t> portal_expiry(std::int64_t now, std::uint64_t secs) {
  if (secs == 0) return std::nullopt;
  std::int64_t out = 0;
  if (__builtin_add_overflow(now, static_cast<std::int64_t>(std::min(secs, kI63)), &out))
    return std::numeric_limits<std::int64_t>::max();
  return out;
}

Expected<std::string, Response> parse_notify_emails(std::string_view text) {
  std::vector<std::string> kept;
  std::string item;
  std::size_t joined = 0;  // characters of the joined list
  auto flush = [&]() -> std::optional<Response> {
    if (item.empty()) return std::nullopt;
    if (!plausible_email(item, 255)) return Response::json_error(400, texts::kInvalidRecipientPrefix + item);
    if (std::find(kept.begin(), kept.end(), item) == kept.end()) {
      std::size_t chars = 0;
      for (std::size_t i = 0; i < item.size(); ++chars) (void)core::next_code_point(item, i);
      joined += (kept.empty() ? 0 : 2) + chars;
      kept.push_back(item);
    }
    item.clear();
    return std::nullopt;
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = core::next_code_point(text, i);
    if (c == ',' || c == ';' || is_white_space(c)) {
      if (auto bad = flush()) return unexpected(std::move(*bad));
    } else {
      item += text.substr(at, i - at);
    }
  }
  if (auto bad = flush()) return unexpected(std::move(*bad));
  if (joined > kRecipientsMax)
    return unexpected(Response::json_error(400, texts::kRecipientsTooLongPrefix + std::to_string(kRecipientsMax) +
                                                    cloud::texts::kTooLongSuffix));
  std::string out;
  for (const std::string& a : kept) out += (out.empty() ? "" : ", ") + a;
  return out;
}

std::string copy_name(std::string_view name) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < name.size() && chars < 93; ++chars) (void)core::next_code_point(name, end);
  std::string_view head = name.substr(0, end);
  // Trailing white space only: the leading stays as the owner wrote it.
  while (!head.empty()) {
    std::size_t last = head.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(head[last]) & 0xC0) == 0x80) --last;
    std::size_t i = last;
    if (!is_white_space(core::next_code_point(head, i))) break;
    head = head.substr(0, last);
  }
  return std::string(head) + texts::kCopySuffix;
}

bool only_disable(const PortalPatch& p) {
  return p.enabled == false && !p.name && !p.dest_path && !p.message && !p.require_email && !p.password &&
         !p.max_package_bytes && !p.max_daily_bytes && !p.notify_emails && !p.expires_secs;
}

Expected<PortalSettings, Response> merge_patch(const PortalRow& stored, const PortalPatch& p, std::int64_t now) {
  PortalSettings s{stored.name,          stored.message,           stored.dest_path,
                   stored.require_email, stored.pass_salt,         stored.pass_hash,
                   stored.max_package_bytes, stored.max_daily_bytes, stored.notify_emails,
                   stored.expires_at,    stored.enabled};
  if (p.name) {
    auto name = cloud::limit_text(p.name, "name", kPortalNameMax);
    if (!name) return unexpected(std::move(name).error());
    if (!*name) return unexpected(Response::json_error(400, texts::kNameRequired));
    s.name = std::move(**name);
  }
  if (p.message) {
    auto message = cloud::limit_text(p.message, "message", kPortalMessageMax, true);
    if (!message) return unexpected(std::move(message).error());
    s.message = message->value_or("");
  }
  if (p.dest_path) {
    const std::string_view dest = core::trim_unicode_whitespace(*p.dest_path);
    if (!dest.empty()) {
      auto cleaned = cloud::clean_path(dest, false);
      if (!cleaned) return unexpected(Response::json_error(400, cleaned.error().text));
      s.dest_path = std::move(*cleaned);
    }
  }
  if (p.notify_emails) {
    auto list = parse_notify_emails(*p.notify_emails);
    if (!list) return unexpected(std::move(list).error());
    s.notify_emails = std::move(*list);
  }
  if (p.expires_secs) s.expires_at = portal_expiry(now, *p.expires_secs);
  if (p.max_package_bytes) s.max_package_bytes = portal_byte_limit(*p.max_package_bytes, kDefaultPackageBytes);
  if (p.max_daily_bytes) s.max_daily_bytes = portal_byte_limit(*p.max_daily_bytes, kDefaultDailyBytes);
  if (p.require_email) s.require_email = *p.require_email;
  if (p.enabled) s.enabled = *p.enabled;
  return s;
}

Json portal_json(const PortalRow& p, std::string_view public_url) {
  return Json{{"bytes", p.bytes},
              {"createdAt", p.created_at},
              {"destPath", p.dest_path},
              {"enabled", p.enabled},
              {"expiresAt", p.expires_at ? Json(*p.expires_at) : Json(nullptr)},
              {"hasPassword", p.pass_hash.has_value()},
              {"maxDailyBytes", p.max_daily_bytes},
              {"maxPackageBytes", p.max_package_bytes},
              {"message", p.message},
              {"name", p.name},
              {"notifyEmails", p.notify_emails},
              {"packages", p.packages},
              {"requireEmail", p.require_email},
              {"revoked", p.revoked},
              {"token", p.token},
              {"url", std::string(public_url) + "/p/" + p.token}};
}

Json package_json(const PackageListRow& k) {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json folder = nullptr;
  if (k.folder) folder = k.folder->substr(k.folder->rfind('/') + 1);
  return Json{{"bytes", k.bytes},
              {"completedAt", k.completed_at ? Json(*k.completed_at) : Json(nullptr)},
              {"createdAt", k.created_at},
              {"declaredBytes", k.declared_bytes},
              {"declaredFiles", k.declared_files},
              {"error", opt(k.error)},
              {"files", k.files},
              {"folder", std::move(folder)},
              {"id", k.id},
              {"message", opt(k.message)},
              {"packageName", opt(k.package_name)},
              {"path", opt(k.folder)},
              {"portalName", k.portal_name},
              {"portalToken", k.portal_token},
              {"senderEmail", opt(k.sender_email)},
              {"senderName", opt(k.sender_name)},
              {"status", k.status},
              {"tag", opt(k.tag)}};
}

}  // namespace zorva::server::portal
