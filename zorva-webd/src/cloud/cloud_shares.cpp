// Share links, portals, received packages and branding.
#include "cloud/cloud_shares.hpp"

#include <chrono>

#include <zorva/cloud/files.hpp>
#include <zorva/core/utf8.hpp>

#include "cloud/cloud_texts.hpp"
#include "main/handlers.hpp"
#include "main/local_access.hpp"

namespace zorva::webd {

using nlohmann::json;
using server::BodyKind;
using server::QueryField;
using server::RouteSpec;

// Serves the share, portal, package and branding routes by turning a page's request into one or
// two cloud client calls and the outcome into a JSON reply. A POST with a JSON record goes through
// read_body with one of the field tables below, then check_csrf, then one of the *_of builders or
// direct reads of the members, and only then reaches the cloud. The builders and handlers read
// members without checking their types again, so the table must have admitted the body first. GET
// handlers change nothing and skip the CSRF check. The logo upload is the exception in shape: it
// pulls raw bytes from the request stream under a size limit. add_cloud_share_routes at the end
// binds each handler to its path and method.
const BodySpec kShareReq{"ShareReq",
                         {{"path", BodyType::Text, true},
                          {"dir", BodyType::Bool, false, false},
                          {"password", BodyType::Text},
                          {"expiresSecs", BodyType::U64},
                          {"maxDownloads", BodyType::U64},
                          {"name", BodyType::Text},
                          {"message", BodyType::Text}}};
// Token is the member marked true because the handler reads it directly. The other members may be
// missing, and share_patch_of keeps "missing" apart from "empty" or 0, so a member left out of the
// body is left unset in the patch.
const BodySpec kShareUpdateReq{"ShareUpdateReq",
                               {{"token", BodyType::Text, true},
                                {"expiresSecs", BodyType::U64},
                                {"maxDownloads", BodyType::U64},
                                {"password", BodyType::Text},
                                {"name", BodyType::Text},
                                {"message", BodyType::Text}}};
// Shared by the handlers that need nothing but a token: share revoke, portal delete, portal
// duplicate and the package list of one portal. A member added here changes all of them.
const BodySpec kTokenReq{"TokenReq", {{"token", BodyType::Text, true}}};
// Has no "enabled" member, unlike the update table, and portal_create_of leaves that setting unset
// too.
const BodySpec kPortalCreateReq{"PortalCreateReq",
                                {{"name", BodyType::Text, true},
                                 {"destPath", BodyType::Text},
                                 {"message", BodyType::Text},
                                 {"requireEmail", BodyType::Bool},
                                 {"password", BodyType::Text},
                                 {"maxPackageBytes", BodyType::U64},
                                 {"maxDailyBytes", BodyType::U64},
                                 {"notifyEmails", BodyType::Text},
                                 {"expiresSecs", BodyType::U64}}};
// The members must stay in step with portal_update_of, which looks them up by the same spelling; a
// name that differs there would read as missing and be dropped without an error.
const BodySpec kPortalUpdateReq{"PortalUpdateReq",
                                {{"token", BodyType::Text, true},
                                 {"name", BodyType::Text},
                                 {"destPath", BodyType::Text},
                                 {"message", BodyType::Text},
                                 {"requireEmail", BodyType::Bool},
                                 {"password", BodyType::Text},
                                 {"maxPackageBytes", BodyType::U64},
                                 {"maxDailyBytes", BodyType::U64},
                                 {"notifyEmails", BodyType::Text},
                                 {"expiresSecs", BodyType::U64},
                                 {"enabled", BodyType::Bool}}};
// Both members are marked true because portal_enable reads both with no default.
const BodySpec kPortalEnableReq{"PortalEnableReq",
                                {{"token", BodyType::Text, true}, {"enabled", BodyType::Bool, true}}};
// A body may come without "path"; cloud_package_delete then removes just the record and leaves the
// cloud folders alone.
const BodySpec kPackageDeleteReq{"PackageDeleteReq",
                                 {{"id", BodyType::Text, true}, {"path", BodyType::Text, false, false}}};
// A missing name reaches the cloud as an empty string, since cloud_branding_save falls back to ""
// when it reads the member.
const BodySpec kBrandNameReq{"BrandNameReq", {{"name", BodyType::Text, false, false}}, true};

namespace {

// None when the key is missing, which callers treat differently from an empty string. The get call
// throws when the value is not a string, so this relies on read_body having admitted the body
// against its table.
std::optional<std::string> member_text(const json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  return it->get<std::string>();
}
// As member_text, for counts. A 0 comes back as a value of 0, not as none; callers that want 0 to
// mean "not given" wrap the result in non_zero.
std::optional<std::uint64_t> member_u64(const json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  return it->get<std::uint64_t>();
}
// Keeps false apart from missing, so a settings change can switch a flag off without touching it
// when the page left it out.
std::optional<bool> member_bool(const json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  return it->get<bool>();
}
// Turns 0 into none and passes none through: 3600 stays 3600, 0 becomes none. Used when something
// is created; the update builders do not use it, so there a 0 is sent as 0.
std::optional<std::uint64_t> non_zero(std::optional<std::uint64_t> v) {
  return v && *v != 0 ? v : std::nullopt;
}
// Tests the text as it stands, without trimming, so "  " is kept. That suits a portal password,
// where spaces are part of the value; non_empty_owned is the variant that trims.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  return v && !v->empty() ? v : std::nullopt;
}
// Trims but keeps the result even when nothing is left: "  " becomes "", while none stays none. An
// update can therefore still carry an emptied name or message.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string(core::trim_unicode_whitespace(*v));
}

// Seconds since the Unix epoch. A clock set before 1970 gives 0, which keeps the cast to an
// unsigned number in cloud_portals from wrapping to a huge value.
std::int64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

// The name wins if anything is left of it after trimming. Otherwise the path is cut down:
// "/docs/2024/" loses its last slash, then everything up to the remaining last slash, and gives
// "2024". A path without a slash is returned whole, and one made only of slashes gives "".
std::string display_name(const cloud::ShareInfo& s) {
  if (auto name = non_empty_owned(s.name)) return *name;
  // The view points into s.path, so nothing is copied until the final string is built.
  std::string_view path = s.path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (auto cut = path.rfind('/'); cut != std::string_view::npos) path.remove_prefix(cut + 1);
  return std::string(path);
}

// Starts from an explicit array so that no packages give [] and not null, which is what a default
// json would be. The range loop keeps the temporary list alive, so its elements can be moved out.
json packages_json(const std::vector<cloud::Package>& packages) {
  json list = json::array();
  for (auto& p : cloud::packages_to_json(packages)) list.push_back(std::move(p));
  return list;
}

// The body as its field table reads it, or the refusal. Runs before the CSRF check.
std::optional<Response> read_body(const Request& req, const BodySpec& spec, json& out) {
  // None means go on, with the admitted members in `out`. Callers must return a refusal at once
  // and not use `out` after one.
  if (auto why = read_strict_body(req.body, spec, out)) return body_refusal(*why);
  return std::nullopt;
}

// ---------------------------------------------------------------- shares

Reply cloud_shares(DaemonState st, Request&) {
  // Each handler takes the state by value, so the coroutine owns its copy across every co_await,
  // and builds its own client from it.
  cloud::CloudClient client = cloud::cloud_client_from_env(st.signal_url);
  auto shares = co_await cloud::list_shares(std::move(client));
  if (!shares) co_return cloud_error_reply(shares.error());
  // An explicit array, so an account without links answers [] and not null.
  json list = json::array();
  for (const auto& s : *shares) list.push_back(share_entry_json(s));
  co_return cloud_ok({{"shares", std::move(list)}});
}

// Creates a link and answers its token and URL. A malformed body is refused before the CSRF check,
// and both come before a client exists, so neither kind of refused request reaches the cloud.
Reply cloud_share(DaemonState st, Request& req) {
  json body;
  if (auto refused = read_body(req, kShareReq, body)) co_return std::move(*refused);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  cloud::NewShare share = new_share_of(body);
  cloud::CloudClient client = cloud::cloud_client_from_env(st.signal_url);
  auto made = co_await cloud::create_share(std::move(client), std::move(share));
  if (!made) co_return cloud_error_reply(made.error());
  co_return cloud_ok({{"token", made->token}, {"url", made->url}});
}

// Changes an existing link. The token is read here because share_patch_of carries only the
// settings, and the reply is a bare ok: the page must list the links again to see the stored
// values.
Reply cloud_share_update(DaemonState st, Request& req) {
  json body;
  if (auto refused = read_body(req, kShareUpdateReq, body)) co_return std::move(*refused);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  std::string token = body["token"];
  cloud::SharePatch patch = share_patch_of(body);
  cloud::CloudClient client = cloud::cloud_client_from_env(st.signal_url);
  auto r = co_await cloud::update_share(std::move(client), std::move(token), std::move(patch));
  co_return r ? cloud_ok() : cloud_error_reply(r.error());
}

Reply cloud_share_revoke(DaemonState st, Request& req) {
  json body;
  if (auto refused = read_body(req, kTokenReq, body)) co_return std::move(*refused);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  std::string token = body["token"];
  cloud::CloudClient client = cloud::cloud_client_from_env(st.signal_url);
  auto r = co_await cloud::revoke_share(std::move(client), std::move(token));
  co_return r ? cloud_ok() : cloud_error_reply(r.error());
}

// ---------------------------------------------------------------- portals

Reply cloud_portals(DaemonState st, Request&) {
  cloud::CloudClient client = cloud::cloud_client_from_env(st.signal_url);
  auto portals = co_await cloud::list_portals(std::move(client));
  if (!portals) co_return cloud_error_reply(portals.error());
  // Taken once for the whole list, so every portal's `open` is judged at the same moment as the
  // `now` in the reply, and the page can compute remaining time without trusting its own clock.
  const std::int64_t now = unix_now();
  json list = json::array();
  for (const auto& p : *portals) list.push_back(portal_entry_json(p, now));
  co_return cloud_ok({{"now", static_cast<std::uint64_t>(now)}, {"portals", std::move(list)}});
}

// Answers with the token and URL of the newly made portal, not with those of the one named in the
// body.
Reply portal_duplicate(DaemonState st, Request& req) {
  json body;
  if (auto refused = read_body(req, kTokenReq, body)) co_return std::move(*refused);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  std::string token = body["token"];
  cloud::CloudClient client = cloud::cloud_client_from_env(st.signal_url);
  auto made = co_await cloud::duplicate_portal(std::move(client), std::move(token));
  if (!made) co_return cloud_error_reply(made.error());
  co_return cloud_ok({{"token", made->token}, {"url", made->url}});
}

// The settings come from portal_create_of, which drops empty values; portal_update_of must not be
// used here because it passes zeros and empty texts on.
Reply portal_create(DaemonState st, Request& req) {
  json body;
  if (auto refused = read_body(req, kPortalCreateReq, body)) co_return std::move(*refused);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  cloud::PortalSettings settings = portal_create_of(body);
  cloud::CloudClient client = cloud::cloud_client_from_env(st.signal_url);
  auto made = co_await cloud::create_portal(std::move(client), std::move(settings));
  if (!made) co_return cloud_error_reply(made.error());
  co_return cloud_ok({{"token", made->token}, {"url", made->url}});
}

// Sends a portal change and answers {"ok": true} or the error.
Reply save_portal_reply(const DaemonState& st, std::string token, cloud::PortalSettings settings) {
  cloud::CloudClient client = cloud::cloud_client_from_env(st.signal_url);
  auto r = co_await cloud::save_portal(std::move(client), std::move(token), std::move(settings));
  co_return r ? cloud_ok() : cloud_error_reply(r.error());
}

// Reads the token separately, as portal_update_of leaves it out of the settings.
Reply portal_update(DaemonState st, Request& req) {
  json body;
  if (auto refused = read_body(req, kPortalUpdateReq, body)) co_return std::move(*refused);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  std::string token = body["token"];
  cloud::PortalSettings settings = portal_update_of(body);
  co_return co_await save_portal_reply(st, std::move(token), std::move(settings));
}

Reply portal_enable(DaemonState st, Request& req) {
  json body;
  if (auto refused = read_body(req, kPortalEnableReq, body)) co_return std::move(*refused);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  std::string token = body["token"];
  // Starts with every setting unset and fills in `enabled` alone, so the call carries that one
  // change and no other setting.
  cloud::PortalSettings settings;
  settings.enabled = body["enabled"].get<bool>();
  co_return co_await save_portal_reply(st, std::move(token), std::move(settings));
}

Reply portal_delete(DaemonState st, Request& req) {
  json body;
  if (auto refused = read_body(req, kTokenReq, body)) co_return std::move(*refused);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  std::string token = body["token"];
  cloud::CloudClient client = cloud::cloud_client_from_env(st.signal_url);
  auto r = co_await cloud::delete_portal(std::move(client), std::move(token));
  co_return r ? cloud_ok() : cloud_error_reply(r.error());
}

// ---------------------------------------------------------------- packages

Reply cloud_packages(DaemonState st, Request& req) {
  // Without a `since` field in the query the list is asked for from 0.
  std::int64_t since = 0;
  if (auto it = req.query_fields.find("since"); it != req.query_fields.end()) {
    std::string_view v = it->second;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);  // the router admitted a signed decimal
    since = std::stoll(std::string(v));
  }
  cloud::CloudClient client = cloud::cloud_client_from_env(st.signal_url);
  auto got = co_await cloud::list_packages_since(std::move(client), since);
  if (!got) co_return cloud_error_reply(got.error());
  // This `now` comes from the cloud's answer, unlike the one in cloud_portals, which is the
  // daemon's own clock.
  co_return cloud_ok({{"now", got->now}, {"packages", packages_json(got->packages)}});
}

// Shares its path with the GET list and is told apart by the method. Its reply has no `now`, as
// the call returns just the packages of the one portal.
Reply cloud_packages_of_portal(DaemonState st, Request& req) {
  json body;
  if (auto refused = read_body(req, kTokenReq, body)) co_return std::move(*refused);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  std::string token = body["token"];
  cloud::CloudClient client = cloud::cloud_client_from_env(st.signal_url);
  auto got = co_await cloud::list_portal_packages(std::move(client), std::move(token));
  if (!got) co_return cloud_error_reply(got.error());
  co_return cloud_ok({{"packages", packages_json(*got)}});
}

Reply cloud_package_delete(DaemonState st, Request& req) {
  json body;
  if (auto refused = read_body(req, kPackageDeleteReq, body)) co_return std::move(*refused);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  std::string id = body["id"];
  // A missing path reads as "", and one of white space alone trims to "", so both skip the folder
  // step below.
  std::string folder(core::trim_unicode_whitespace(body.value("path", std::string())));
  cloud::CloudClient client = cloud::cloud_client_from_env(st.signal_url);
  // The folder goes first: a failure leaves the record, so the page can try
  // again; a folder already gone (404) is no failure.
  if (!folder.empty()) {
    // The client is passed without a move because the record deletion below still needs it.
    auto removed = co_await cloud::remove_cloud_path(client, std::move(folder), true);
    // cloud_error_detail gives a number only for message errors that begin with a status. "404:
    // gone" gives 404 and the record is still deleted; "409: busy" gives 409 and stops here. An
    // error with no status gives none, which also differs from 404 and stops.
    if (!removed && cloud_error_detail(removed.error()) != std::optional<std::uint16_t>(404))
      co_return cloud_error_reply(removed.error());
  }
  auto r = co_await cloud::delete_package_record(std::move(client), std::move(id));
  co_return r ? cloud_ok() : cloud_error_reply(r.error());
}

// ---------------------------------------------------------------- branding

Reply cloud_branding(DaemonState st, Request&) {
  cloud::CloudClient client = cloud::cloud_client_from_env(st.signal_url);
  auto b = co_await cloud::fetch_branding(std::move(client));
  co_return b ? cloud_reply(*b) : cloud_error_reply(b.error());
}

// The result has two layers: the outer one is the cloud error, the inner one is empty when the
// account has no logo. The outer one must be tested first, since reading the inner one of a failed
// result is not allowed.
Reply cloud_branding_logo(DaemonState st, Request&) {
  cloud::CloudClient client = cloud::cloud_client_from_env(st.signal_url);
  auto logo = co_await cloud::fetch_branding_logo(std::move(client));
  if (!logo) co_return cloud_error_reply(logo.error());
  if (!*logo)
    co_return Response::json(404, {{"error", cloud_texts::kNoLogo}, {"ok", false}, {"status", 404}});
  Response r;
  r.status = 200;
  // Moves only the bytes; the MIME type in the same record is still intact for the header set
  // next.
  r.body = std::move((*logo)->bytes);
  r.header("content-type", std::string(served_logo_type((*logo)->mime)));
  // Keeps the browser from storing the image, so a logo that was replaced or deleted is not shown
  // from its cache.
  r.header("cache-control", "no-store");
  co_return r;
}

Reply cloud_branding_save(DaemonState st, Request& req) {
  json body;
  if (auto refused = read_body(req, kBrandNameReq, body)) co_return std::move(*refused);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  // The name is trimmed, and one that is missing or blank is sent as "" and not refused here.
  std::string name(core::trim_unicode_whitespace(body.value("name", std::string())));
  cloud::CloudClient client = cloud::cloud_client_from_env(st.signal_url);
  auto b = co_await cloud::save_branding(std::move(client), std::move(name));
  co_return b ? cloud_reply(*b) : cloud_error_reply(b.error());
}

Reply cloud_logo_upload(DaemonState st, Request& req) {
  // The raw image, under the limit of every other body. A declared length
  // above it is refused unread (a client waiting for "100 Continue" gets
  // the refusal instead).
  std::string bytes;
  bool over = false;
  if (const std::string* length = req.headers.get("content-length")) {
    std::uint64_t n = 0;
    for (char c : *length) {
      // Stops at the first non-digit, or as soon as the number has passed the limit, so the
      // multiplication cannot overflow however long the header is. With a limit of 1000,
      // "25000000" would stop at 2500, which is already enough to refuse.
      if (c < '0' || c > '9' || n > server::kBodyLimit) break;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    over = n > server::kBodyLimit;
  }
  // The declared length is only an early exit; the bytes that arrive are counted here as well,
  // which covers a missing, unreadable or too small header. A null stream leaves the image empty,
  // and that is answered further down.
  while (req.stream && !over) {
    auto chunk = co_await req.stream->next();
    if (!chunk) co_return Response::text(400, std::string(cloud_texts::kBufferFailed) + chunk.error().text);
    if (!*chunk) break;
    // Checked before appending, so the buffer never grows past the limit. A body of exactly the
    // limit is accepted.
    if (bytes.size() + (*chunk)->size() > server::kBodyLimit) {
      over = true;
      break;
    }
    bytes += **chunk;
  }
  if (over) co_return Response::text(413, std::string(cloud_texts::kOverLimit));
  // Comes after the body has been read, in the same order as the JSON handlers, where an unusable
  // body is refused before the token is looked at.
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  std::string type = normalised_logo_type(req.headers.get("content-type"));
  // An exact comparison works because normalised_logo_type has already removed parameters and
  // upper case. From here on refusals are 200 replies with `ok` false, while the failures above
  // use 400 and 413 with plain text.
  if (type != "image/png" && type != "image/jpeg" && type != "image/webp")
    co_return cloud_ok_message(cloud_texts::kUnsupportedImage);
  if (bytes.empty()) co_return cloud_ok_message(cloud_texts::kEmptyImage);
  // Judges the normalised type together with the full size, so it has to wait until the stream has
  // ended.
  if (auto refused = cloud::logo_refusal(type, bytes.size())) co_return cloud_ok_message(refused->text);
  cloud::CloudClient client = cloud::cloud_client_from_env(st.signal_url);
  auto b = co_await cloud::upload_logo(std::move(client), std::move(type), std::move(bytes));
  co_return b ? cloud_reply(*b) : cloud_error_reply(b.error());
}

// Takes nothing from the body, so it goes straight to the CSRF check with no field table.
Reply cloud_logo_delete(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  cloud::CloudClient client = cloud::cloud_client_from_env(st.signal_url);
  auto b = co_await cloud::delete_logo(std::move(client));
  co_return b ? cloud_reply(*b) : cloud_error_reply(b.error());
}

}  // namespace

cloud::NewShare new_share_of(const json& body) {
  cloud::NewShare s;
  // Read without a lookup: `body` is const, and operator[] on a const json requires the key to
  // exist. kShareReq marks path true for that reason.
  s.path = body["path"];
  s.dir = member_bool(body, "dir").value_or(false);
  // The trimmed text only decides whether there is a password; the one sent is the original. " ab
  // " is sent with its spaces, "   " is not sent at all.
  if (auto pw = member_text(body, "password"); pw && !core::trim_unicode_whitespace(*pw).empty()) s.password = pw;
  s.expires_secs = non_zero(member_u64(body, "expiresSecs"));
  s.max_downloads = non_zero(member_u64(body, "maxDownloads"));
  s.name = non_empty_owned(member_text(body, "name"));
  s.message = non_empty_owned(member_text(body, "message"));
  return s;
}

// Each setting has two forms here. A missing key stays none, while a given 0 or "" is passed on as
// a value, so the helpers that drop empty values must not be used.
cloud::SharePatch share_patch_of(const json& body) {
  cloud::SharePatch p;
  p.expires_secs = member_u64(body, "expiresSecs");
  p.max_downloads = member_u64(body, "maxDownloads");
  p.password = member_text(body, "password");
  p.name = trimmed(member_text(body, "name"));
  p.message = trimmed(member_text(body, "message"));
  return p;
}

cloud::PortalSettings portal_create_of(const json& body) {
  cloud::PortalSettings s;
  // Trimmed without dropping an empty result, so a blank name still goes to the cloud as "". The
  // texts below go through non_empty_owned, which would leave it out.
  s.name = trimmed(member_text(body, "name"));
  s.dest_path = non_empty_owned(member_text(body, "destPath"));
  s.message = non_empty_owned(member_text(body, "message"));
  s.require_email = member_bool(body, "requireEmail");
  s.password = non_empty(member_text(body, "password"));
  s.max_package_bytes = non_zero(member_u64(body, "maxPackageBytes"));
  s.max_daily_bytes = non_zero(member_u64(body, "maxDailyBytes"));
  s.notify_emails = non_empty_owned(member_text(body, "notifyEmails"));
  s.expires_secs = non_zero(member_u64(body, "expiresSecs"));
  return s;
}

cloud::PortalSettings portal_update_of(const json& body) {
  cloud::PortalSettings s;
  // The one text that a blank value cannot change: "  " becomes none here, whereas a blank message
  // or notifyEmails is sent as "".
  s.name = non_empty_owned(member_text(body, "name"));
  s.dest_path = member_text(body, "destPath");
  s.message = trimmed(member_text(body, "message"));
  s.require_email = member_bool(body, "requireEmail");
  // Passed on exactly as given, including "" and spaces, so that an empty password differs from
  // one that was not in the body.
  s.password = member_text(body, "password");
  s.max_package_bytes = member_u64(body, "maxPackageBytes");
  s.max_daily_bytes = member_u64(body, "maxDailyBytes");
  s.notify_emails = trimmed(member_text(body, "notifyEmails"));
  s.expires_secs = member_u64(body, "expiresSecs");
  s.enabled = member_bool(body, "enabled");
  return s;
}

json share_entry_json(const cloud::ShareInfo& s) {
  return {{"token", s.token},
          {"url", s.url},
          {"path", s.path},
          {"isDir", s.is_dir},
          {"hasPassword", s.has_password},
          {"expiresAt", json_or_null(s.expires_at)},
          {"maxDownloads", json_or_null(s.max_downloads)},
          {"downloads", s.downloads},
          {"createdAt", s.created_at},
          {"revoked", s.revoked},
          {"name", json_or_null(s.name)},
          {"message", json_or_null(s.message)},
          {"displayName", display_name(s)}};
}

json portal_entry_json(const cloud::Portal& p, std::int64_t now) {
  // The expiry second itself counts as closed: with an expiry of 1000, a portal is open at 999 and
  // closed at 1000. No expiry never closes it.
  const bool open = p.enabled && !p.revoked && (!p.expires_at || *p.expires_at > now);
  return {{"token", p.token},
          {"url", p.url},
          {"name", p.name},
          {"message", p.message},
          {"destPath", p.dest_path},
          {"requireEmail", p.require_email},
          {"hasPassword", p.has_password},
          {"maxPackageBytes", p.max_package_bytes},
          {"maxDailyBytes", p.max_daily_bytes},
          {"notifyEmails", p.notify_emails},
          {"expiresAt", json_or_null(p.expires_at)},
          {"enabled", p.enabled},
          {"revoked", p.revoked},
          {"createdAt", p.created_at},
          {"packages", p.packages},
          {"bytes", p.bytes},
          {"open", open}};
}

// The optional members are written as null and not left out, so the object has the same keys
// whether or not there is a logo. Shared by the read, save, upload and delete replies, so the page
// gets the full new state after each change.
Response cloud_reply(const cloud::Branding& b) {
  return Response::json(200, {{"ok", true},
                              {"allowed", b.allowed},
                              {"name", b.name},
                              {"hasLogo", b.has_logo},
                              {"logoMime", json_or_null(b.logo_mime)},
                              {"logoBytes", json_or_null(b.logo_bytes)},
                              {"updatedAt", json_or_null(b.updated_at)}});
}

std::string normalised_logo_type(const std::string* content_type) {
  if (content_type == nullptr) return {};
  // The whole header is checked, parameters included, before anything is cut off. The range test
  // works whether char is signed or not: a byte from 0x80 up is either negative and below 0x20, or
  // above 0x7E.
  for (char c : *content_type)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  std::string_view v = *content_type;
  // Worked through, " Image/PNG; q=1" is cut to " Image/PNG", trimmed to "Image/PNG" and lowered
  // to "image/png". Without a semicolon the whole value is kept.
  if (auto semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
  std::string out(core::trim_unicode_whitespace(v));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Compares exactly, with no trimming or case folding, so "Image/PNG" falls back to the generic
// type. The result may point into `mime`, so the caller copies it while the logo record is still
// alive.
std::string_view served_logo_type(std::string_view mime) {
  if (mime == "image/png" || mime == "image/jpeg" || mime == "image/webp") return mime;
  return "application/octet-stream";
}

void add_cloud_share_routes(server::Router& router, const DaemonState& state) {
  using H = Reply (*)(DaemonState, Request&);
  const auto add = [&](std::string_view path, std::string_view method, RouteSpec spec, H h) {
    // The state is copied into the route, so the reference passed in need not outlive this call.
    // The lambda is no coroutine itself: it calls the handler, whose by-value parameter gives the
    // coroutine a further copy of its own.
    router.route(path, method, std::move(spec), [st = state, h](Request& req) -> Reply { return h(st, req); });
  };
  // The handlers read JSON bodies strictly themselves (a member twice, the
  // array form); the router checks the content type and that they parse.
  const RouteSpec json_body{BodyKind::Json, {}, [](const json&) { return std::optional<std::string>(); }};
  add("/api/cloud/shares", "GET", RouteSpec{}, cloud_shares);
  add("/api/cloud/share", "POST", json_body, cloud_share);
  add("/api/cloud/share-update", "POST", json_body, cloud_share_update);
  add("/api/cloud/share-revoke", "POST", json_body, cloud_share_revoke);
  add("/api/cloud/portals", "GET", RouteSpec{}, cloud_portals);
  add("/api/cloud/portals/create", "POST", json_body, portal_create);
  add("/api/cloud/portals/update", "POST", json_body, portal_update);
  add("/api/cloud/portals/enable", "POST", json_body, portal_enable);
  add("/api/cloud/portals/delete", "POST", json_body, portal_delete);
  add("/api/cloud/portals/duplicate", "POST", json_body, portal_duplicate);
  // Declaring `since` as a signed number is what lets cloud_packages convert the text without
  // checking it first.
  add("/api/cloud/portals/packages", "GET",
      RouteSpec{BodyKind::None, {QueryField{"since", server::QueryKind::Signed}}, nullptr}, cloud_packages);
  add("/api/cloud/portals/packages", "POST", json_body, cloud_packages_of_portal);
  add("/api/cloud/portals/package-delete", "POST", json_body, cloud_package_delete);
  add("/api/cloud/branding", "GET", RouteSpec{}, cloud_branding);
  add("/api/cloud/branding", "POST", json_body, cloud_branding_save);
  add("/api/cloud/branding/logo", "GET", RouteSpec{}, cloud_branding_logo);
  // Registered as a stream so that the handler can refuse by the declared length and count the
  // bytes itself while they arrive.
  add("/api/cloud/branding/logo", "POST", RouteSpec{BodyKind::Stream, {}, nullptr}, cloud_logo_upload);
  add("/api/cloud/branding/logo-delete", "POST", json_body, cloud_logo_delete);
}

}  // namespace zorva::webd
