// The handlers of upload portals: decode, refuse without cloud storage, then
// the gates and accounting of portal.cpp around the storage engine.
#include "portal/portal_routes.hpp"

#include <limits>

#include <zorva/core/json.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/server/cloud_texts.hpp>
#include <zorva/server/log.hpp>
#include <zorva/server/portal_texts.hpp>
#include <zorva/server/share_texts.hpp>

#include "cloud/cloud.hpp"
#include "cloud/cloud_store.hpp"
#include "cloud/engine.hpp"
#include "cloud/file_api.hpp"
#include "cloud/route_support.hpp"
#include "cloud/shares.hpp"
#include "portal/portal.hpp"
#include "portal/rules.hpp"
#include "ratelimit/ip_rate_limiter.hpp"
#include "session/hub_util.hpp"

namespace zorva::server::portal {

namespace asio = boost::asio;
using Json = nlohmann::json;
using cloud::CloudConfig;
using cloud::CloudError;

namespace {

using Reply = asio::awaitable<Response>;

constexpr std::uint64_t kI63 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
std::int64_t capped(std::uint64_t v) { return static_cast<std::int64_t>(std::min(v, kI63)); }
// Used for comparisons with limits, where a wrapped sum would let a huge package pass as a small
// one.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// Clamps twice: first the seconds to the signed range, then the sum. 1000 plus 60 gives 1060; a
// sum beyond the range gives the largest time, not a negative one that would already be past.
std::int64_t add_capped(std::int64_t now, std::uint64_t secs) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(now, capped(secs), &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

// A body held in memory, handed out whole.
class StringBody final : public BodyStream {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  asio::awaitable<Result<std::optional<std::string>>> next() override {
    // An empty optional ends the stream. The flag decides this and not the text, since an empty
    // body must still be handed out once and data_ is moved from after the first call.
    if (done_) co_return std::optional<std::string>();
    done_ = true;
    co_return std::optional<std::string>(std::move(data_));
  }

 private:
  std::string data_;
  bool done_ = false;
};

// The client address of a request: the forwarded one behind a trusted proxy.
IpAddr client_of(const AppState& s, const Request& req) {
  // A request without a known peer gets a default address; client_rate_key then picks the address
  // from it and the headers.
  const IpAddr peer = req.peer ? req.peer->ip : IpAddr{};
  return client_rate_key(s, peer, req.headers);
}

// ------------------------------------------------------------------ bodies

DeclaredFile read_file_decl(json::Reader& r) {
  DeclaredFile d;
  // The flags record which fields were present. The values cannot tell: an empty path or a size of
  // 0 in the body looks the same as a field that was left out.
  bool path = false, size = false;
  constexpr std::array<std::string_view, 2> fields = {"path", "size"};
  auto form = r.read_struct("FileDecl", fields, [&](std::size_t i, json::Reader& f) {
    if (i == 0) {
      d.path = f.read_string();
      path = true;
    } else {
      d.size = f.read_u64();
      size = true;
    }
  });
  if (!path) r.missing_field(form, "FileDecl", fields.size(), "path");
  if (!size) r.missing_field(form, "FileDecl", fields.size(), "size");
  return d;
}

struct PackageReq {
  // Each of these may be missing from the body. They stay as sent here; lengths and the e-mail's
  // form are checked in create_package, after the portal's gates.
  std::optional<std::string> sender_name, email, package_name, message, tag;
  std::vector<DeclaredFile> files;
};
PackageReq read_package_req(json::Reader& r) {
  PackageReq q;
  // The position of a name here is the index the switch below receives, so names and cases must be
  // changed together; "files", at index 5, is the default case.
  constexpr std::array<std::string_view, 6> fields = {"senderName", "email", "packageName", "message", "tag", "files"};
  r.read_struct("PackageReq", fields, [&](std::size_t i, json::Reader& f) {
    switch (i) {
      case 0: q.sender_name = cloud::read_opt_text(f); break;
      case 1: q.email = cloud::read_opt_text(f); break;
      case 2: q.package_name = cloud::read_opt_text(f); break;
      case 3: q.message = cloud::read_opt_text(f); break;
      case 4: q.tag = cloud::read_opt_text(f); break;
      // Elements are appended as they come, with no check on their number or on repeated paths;
      // create_package hands the finished list to validate_file_decls.
      default: f.read_seq([&](json::Reader& e) { q.files.push_back(read_file_decl(e)); }); break;
    }
  });
  return q;
}

struct InitReq {
  std::string pkg, grant, path;
  std::uint64_t size = 0;
  // Optional, and passed on to the engine as given; the other four fields are required.
  std::optional<std::uint64_t> max_part_size;
};
InitReq read_init_req(json::Reader& r) {
  InitReq q;
  bool seen[4] = {};
  constexpr std::array<std::string_view, 5> fields = {"pkg", "grant", "path", "size", "maxPartSize"};
  auto form = r.read_struct("PortalInitReq", fields, [&](std::size_t i, json::Reader& f) {
    switch (i) {
      case 0: q.pkg = f.read_string(); break;
      case 1: q.grant = f.read_string(); break;
      case 2: q.path = f.read_string(); break;
      case 3: q.size = f.read_u64(); break;
      // Returns instead of breaking: this is index 4, and seen has only the entries 0 to 3, so
      // falling through to the assignment would write past its end.
      default: q.max_part_size = cloud::read_opt_u64(f); return;
    }
    seen[i] = true;
  });
  // Walks the required fields in the order of `fields`, which therefore must keep the optional
  // maxPartSize last.
  for (std::size_t i = 0; i < 4; ++i)
    if (!seen[i]) r.missing_field(form, "PortalInitReq", fields.size(), fields[i]);
  return q;
}

struct FinishReq {
  std::string pkg, grant, upload_id;
};
FinishReq read_finish_req(json::Reader& r) {
  FinishReq q;
  bool seen[3] = {};
  constexpr std::array<std::string_view, 3> fields = {"pkg", "grant", "uploadId"};
  // The index follows the order of `fields`: 0 is pkg, 1 is grant, and what remains is uploadId.
  auto form = r.read_struct("PortalFinishReq", fields, [&](std::size_t i, json::Reader& f) {
    (i == 0 ? q.pkg : i == 1 ? q.grant : q.upload_id) = f.read_string();
    seen[i] = true;
  });
  for (std::size_t i = 0; i < 3; ++i)
    if (!seen[i]) r.missing_field(form, "PortalFinishReq", fields.size(), fields[i]);
  return q;
}

std::string read_grant_body(json::Reader& r) {
  std::string grant;
  bool seen = false;
  constexpr std::array<std::string_view, 1> fields = {"grant"};
  // The index is ignored because the struct has a single field.
  auto form = r.read_struct("GrantBody", fields, [&](std::size_t, json::Reader& f) {
    grant = f.read_string();
    seen = true;
  });
  if (!seen) r.missing_field(form, "GrantBody", fields.size(), "grant");
  return grant;
}

struct PortalReq {
  std::string name;
  // Only the name is required. The optionals keep a missing field apart from a given one until
  // create_portal puts in the defaults.
  std::optional<std::string> message, dest_path, password, notify_emails;
  std::optional<bool> require_email;
  std::optional<std::uint64_t> max_package_bytes, max_daily_bytes, expires_secs;
};
PortalReq read_portal_req(json::Reader& r) {
  PortalReq q;
  bool name = false;
  constexpr std::array<std::string_view, 9> fields = {"name",         "message",         "destPath",
                                                      "requireEmail", "password",        "maxPackageBytes",
                                                      "maxDailyBytes", "notifyEmails",   "expiresSecs"};
  // The index follows `fields`, so expiresSecs, at 8, is the default case. Of the nine only name
  // has a presence flag, as it alone must be sent.
  auto form = r.read_struct("PortalReq", fields, [&](std::size_t i, json::Reader& f) {
    switch (i) {
      case 0: q.name = f.read_string(); name = true; break;
      case 1: q.message = cloud::read_opt_text(f); break;
      case 2: q.dest_path = cloud::read_opt_text(f); break;
      case 3: q.require_email = cloud::read_opt_bool(f); break;
      case 4: q.password = cloud::read_opt_text(f); break;
      case 5: q.max_package_bytes = cloud::read_opt_u64(f); break;
      case 6: q.max_daily_bytes = cloud::read_opt_u64(f); break;
      case 7: q.notify_emails = cloud::read_opt_text(f); break;
      default: q.expires_secs = cloud::read_opt_u64(f); break;
    }
  });
  if (!name) r.missing_field(form, "PortalReq", fields.size(), "name");
  return q;
}

// ------------------------------------------------------------------ the owner's creation

Reply create_portal(std::shared_ptr<AppState> s, Request& req) {
  // The body is decoded before the caller is signed in, so a malformed one is refused without any
  // look at the account.
  auto q = cloud::decode<PortalReq>(req, read_portal_req);
  if (!q) co_return std::move(q).error();
  auto who = co_await cloud::signed_in(s, req, cloud::cloud_user);
  // signed_in yields either a finished refusal or the account, and the refusal has to be ruled out
  // before the account is taken out below.
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  const cloud::Account account = std::get<cloud::Account>(std::move(who));
  std::shared_ptr<CloudConfig> c = s->cloud;

  // limit_text takes an optional text, so the required name is wrapped in one. Its result has two
  // levels: an error is its own refusal, and an empty value means that no name is left, which
  // gives the 400 below.
  const std::optional<std::string> name_in = q->name;
  auto name = cloud::limit_text(name_in, "name", kPortalNameMax);
  if (!name) co_return std::move(name).error();
  if (!*name) co_return Response::json_error(400, texts::kNameRequired);
  auto message = cloud::limit_text(q->message, "message", kPortalMessageMax, true);
  if (!message) co_return std::move(message).error();
  std::string dest = q->dest_path ? std::string(core::trim_unicode_whitespace(*q->dest_path)) : std::string();
  // A destination of blanks trims to nothing and is treated like a missing one: the folder is then
  // kRequestsFolder followed by the portal's name, clipped to at most 100, or kRequestFallback
  // where clip_text needs it.
  if (dest.empty()) dest = texts::kRequestsFolder + cloud::clip_text(**name, 100, texts::kRequestFallback);
  // Applies to the default as well, since that is built from the name the caller typed.
  auto dest_path = cloud::clean_path(dest, false);
  if (!dest_path) co_return Response::json_error(400, dest_path.error().text);
  auto recipients = parse_notify_emails(q->notify_emails.value_or(""));
  if (!recipients) co_return std::move(recipients).error();

  NewPortal row;
  row.owner_sub = account.sub;
  row.name = **name;
  row.message = message->value_or("");
  row.dest_path = *dest_path;
  // A portal asks for the sender's e-mail unless the body turns this off explicitly.
  row.require_email = q->require_email.value_or(true);
  row.notify_emails = std::move(*recipients);
  // Hashing waits until the texts, the path and the recipients have been accepted, so a refused
  // body does not cost a password hash.
  auto password = co_await password_salt_and_hash(*c, std::move(q->password));
  if (!password) co_return std::move(password).error();
  row.pass_salt = std::move(password->salt);
  row.pass_hash = std::move(password->hash);
  row.created_at = c->unix_now();
  // The end is counted from the same created_at that is stored. A missing expiresSecs and an
  // explicit 0 are the same to portal_expiry.
  row.expires_at = portal_expiry(row.created_at, q->expires_secs.value_or(0));
  // A missing limit is passed as 0 as well, so for both byte limits leaving the field out and
  // sending 0 have one meaning.
  row.max_package_bytes = portal_byte_limit(q->max_package_bytes.value_or(0), kDefaultPackageBytes);
  row.max_daily_bytes = portal_byte_limit(q->max_daily_bytes.value_or(0), kDefaultDailyBytes);

  // The folder is made before the row is inserted. If this fails, there is no portal pointing at a
  // missing folder; if the insert fails later, only a folder is left behind.
  Response made = co_await cloud::make_folder(c, account.sub, row.dest_path);
  if (made.status != 200) co_return made;
  auto conn = co_await cloud::cloud_db(*c);
  if (!conn) co_return cloud::cloud_error_response(conn.error());
  (void)co_await cloud::record_plan(*conn, account.sub, account.plan, row.created_at);
  // The token is made once everything that can refuse the request before the insert has passed. It
  // goes to the owner in the reply, both alone and within the public address.
  row.token = cloud::random_token();
  auto inserted = co_await insert_portal(*conn, row);
  if (!inserted) co_return cloud::cloud_error_response(CloudError::backend("portal insert: " + inserted.error().text));
  // Whoever knows the token can open the portal's public routes, so the log gets only a short id
  // of it, and the user only as a hash.
  log_event(Level::Info, texts::kLogTarget,
            {{"event", texts::kEvPortalCreate},
             {"user", log_user_hash(account.sub)},
             {"portal", short_id(row.token)},
             {"plan", std::string(cloud::plan_name(account.plan))},
             {"password", row.pass_hash.has_value()},
             {"expires", row.expires_at.has_value()}});
  co_return Response::json(200, Json{{"token", row.token}, {"url", c->public_url + "/p/" + row.token}});
}

// ------------------------------------------------------------------ meta and package creation

Reply portal_meta(std::shared_ptr<AppState> s, Request& req) {
  // The gate comes before the first query, so a caller it refuses causes no database work.
  auto gate = cloud::public_cloud_gate(*s, req, BudgetKind::portal_meta);
  if (auto* refusal = std::get_if<Response>(&gate)) co_return std::move(*refusal);
  cloud::PublicCaller caller = std::get<cloud::PublicCaller>(std::move(gate));
  CloudConfig& c = *caller.cloud;
  auto portal = co_await portal_by_token(c, req.params["token"]);
  if (!portal) co_return std::move(portal).error();
  // The state is checked ahead of the password, so a closed or expired portal says so without
  // asking for one.
  if (auto gone = state_reply(portal_state(portal->revoked, portal->expires_at, portal->enabled, c.unix_now())))
    co_return std::move(*gone);
  // Loaded only for Premium and Max owners. It has to be ready before the password check, which
  // takes it along; after a pass it goes into the reply.
  std::optional<Json> brand;
  if (portal->plan == cloud::Plan::Premium || portal->plan == cloud::Plan::Max)
    brand = co_await cloud::public_branding(c, portal->owner_sub);
  if (auto refused = co_await check_portal_password(c, *portal, req.headers, caller.client, brand))
    co_return std::move(*refused);
  // Of the password the reply tells only whether there is one. The limits let a sender see what
  // create_package would refuse.
  Json body = {{"maxFiles", kMaxFiles},
               {"maxPackageBytes", portal->max_package_bytes},
               {"message", portal->message},
               {"name", portal->name},
               {"passwordRequired", portal->pass_hash.has_value()},
               {"requireEmail", portal->require_email}};
  if (brand) body["brand"] = *brand;
  co_return Response::json(200, body);
}

Reply create_package(std::shared_ptr<AppState> s, Request& req) {
  auto q = cloud::decode<PackageReq>(req, read_package_req);
  if (!q) co_return std::move(q).error();
  auto gate = cloud::public_cloud_gate(*s, req, BudgetKind::portal_package);
  if (auto* refusal = std::get_if<Response>(&gate)) co_return std::move(*refusal);
  cloud::PublicCaller caller = std::get<cloud::PublicCaller>(std::move(gate));
  CloudConfig& c = *caller.cloud;
  auto portal = co_await portal_by_token(c, req.params["token"]);
  if (!portal) co_return std::move(portal).error();
  // One reading of the clock serves the portal's state, the window, the month, the grant's end and
  // the stored creation time, so a package created around midnight or at an expiry is judged
  // consistently.
  const std::int64_t now = c.unix_now();
  if (auto gone = state_reply(portal_state(portal->revoked, portal->expires_at, portal->enabled, now)))
    co_return std::move(*gone);
  if (auto refused = co_await check_portal_password(c, *portal, req.headers, caller.client, std::nullopt))
    co_return std::move(*refused);
  // The plan is looked at again for each package, because a portal outlives a change of its
  // owner's plan. The text is the one for a full space, so the sender is not told the reason.
  if (portal->plan == cloud::Plan::Free) co_return Response::json_error(403, cloud::texts::kRecipientFull);

  auto sender = cloud::limit_text(q->sender_name, "name", 100);
  if (!sender) co_return std::move(sender).error();
  auto email = cloud::limit_text(q->email, "e-mail", 254);
  if (!email) co_return std::move(email).error();
  // An address that was given has to be plausible even where the portal does not require one; a
  // missing one is refused only where it does.
  if (*email && !plausible_email(**email)) co_return Response::json_error(400, texts::kInvalidEmail);
  if (portal->require_email && !*email) co_return Response::json_error(400, texts::kEmailRequired);
  auto package_name = cloud::limit_text(q->package_name, "package name", 100);
  if (!package_name) co_return std::move(package_name).error();
  auto message = cloud::limit_text(q->message, "message", 255, true);
  if (!message) co_return std::move(message).error();
  auto tag = cloud::limit_text(q->tag, "tag", 60);
  if (!tag) co_return std::move(tag).error();
  // From here on the validated list and its total are used, not the list as it was sent.
  auto files = validate_file_decls(q->files);
  if (!files) co_return std::move(files).error();

  const std::uint64_t total = files->total;
  // A total equal to the limit still passes. The 413 carries the limit in a field of its own, so a
  // client need not read it out of the text.
  if (capped(total) > portal->max_package_bytes)
    co_return Response::json(413, Json{{"error", texts::kPackageTooLarge}, {"limit", portal->max_package_bytes}});
  // Judged from the counters in the portal row loaded above. Nothing is reserved here, so a
  // package accepted now can still meet a full window when its files are admitted.
  if (auto wait = window_refusal(portal->day_start, portal->day_bytes, portal->max_daily_bytes, total, now))
    co_return Response::json_error(429, cloud::texts::kRecipientFull).header("retry-after", std::to_string(*wait));
  {
    // A snapshot only: the binding reservations are taken per stored file.
    const cloud::CloudLimits limits = cloud::plan_limits(c, portal->plan);
    auto conn = co_await cloud::cloud_db(c);
    if (!conn) co_return cloud::cloud_error_response(conn.error());
    auto stored = co_await select_stored_bytes(*conn, portal->owner_sub);
    if (!stored) co_return cloud::cloud_error_response(CloudError::backend("pg: " + stored.error().text));
    // A negative counter counts as 0; cast directly, -1 would become 2^64-1 and refuse every
    // package.
    const auto used = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *stored));
    // A limit of 0 means no limit. With a limit of 1000 and 900 used, a package of 100 passes and
    // one of 101 gets the 507. The cap at 2^63-1 keeps a saturated sum above the limit even when
    // the limit itself is huge.
    if (limits.storage != 0 && sat_add(used, total) > std::min(limits.storage, kI63))
      co_return Response::json_error(507, cloud::texts::kRecipientFull);
    // The month's ingress is counted per owner, so packages to the owner's other portals use up
    // the same allowance. Its 429 carries no retry-after, unlike the one for the window.
    auto ingress = co_await select_month_ingress(*conn, portal->owner_sub, cloud::month_key(now));
    if (!ingress) co_return cloud::cloud_error_response(CloudError::backend("pg: " + ingress.error().text));
    const auto month = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *ingress));
    if (limits.ingress != 0 && sat_add(month, total) > std::min(limits.ingress, kI63))
      co_return Response::json_error(429, cloud::texts::kRecipientFull);
  }

  NewPackage row;
  // Two separate random values: the id names the package, as in the routes' paths, and the grant
  // proves the right to upload to it. package_by_grant needs both, together with the portal's
  // token.
  row.id = cloud::random_token();
  row.grant_token = cloud::random_token();
  row.portal_token = portal->token;
  row.owner_sub = portal->owner_sub;
  // Stored as a point in time, so package_by_grant can compare it directly with the clock.
  row.grant_expires_at = add_capped(now, kGrantSecs);
  row.sender_name = std::move(*sender);
  row.sender_email = std::move(*email);
  row.package_name = std::move(*package_name);
  row.message = std::move(*message);
  row.tag = std::move(*tag);
  row.declared_files = static_cast<std::int32_t>(files->files.size());
  row.declared_bytes = capped(total);
  row.created_at = now;
  row.client_ip = client_of(*s, req).canonical().to_string();
  {
    auto conn = co_await cloud::cloud_db(c);
    if (!conn) co_return cloud::cloud_error_response(conn.error());
    // The package and its declared files go in with one call. The file rows matter later:
    // admission refuses a path or a size that does not match one of them.
    auto inserted = co_await insert_package(*conn, row, files->files);
    if (!inserted) co_return cloud::cloud_error_response(CloudError::backend("pg: " + inserted.error().text));
  }
  log_event(Level::Info, texts::kLogTarget,
            {{"event", texts::kEvPackageCreate},
             {"user", log_user_hash(row.owner_sub)},
             {"portal", short_id(row.portal_token)},
             {"package", short_id(row.id)},
             {"files", files->files.size()},
             {"bytes", total}});
  // The sender gets the grant in this reply and has to send it with each later request for the
  // package. The part size is a hint for the client, not a check.
  co_return Response::json(200, Json{{"grant", row.grant_token},
                                     {"grantExpiresAt", row.grant_expires_at},
                                     {"packageId", row.id},
                                     {"partSize", kPartSizeHint}});
}

// ------------------------------------------------------------------ files

// The package of a request's pkg and grant, after the 503 without cloud
// storage.
asio::awaitable<Expected<PackageGrant, Response>> grant_of(const std::shared_ptr<AppState>& s, Request& req,
                                                           std::string pkg, std::string grant) {
  // Must come before the first use of *s->cloud. The handlers below rely on it too: they touch
  // s->cloud only after this function has returned a grant.
  if (auto off = cloud::not_configured(*s)) co_return unexpected(std::move(*off));
  std::string token = req.params["token"];
  co_return co_await package_by_grant(*s->cloud, std::move(token), std::move(pkg), std::move(grant));
}

// Books a stored object when it lies in the package folder (it always does
// unless the owner moved the destination meanwhile).
asio::awaitable<void> book(CloudConfig& c, const PackageGrant& g, const std::string& object, std::uint64_t size) {
  // The slash at the end keeps a neighbour with the same beginning out: for the folder "a/b", the
  // object "a/b/c.txt" matches and "a/bc/x.txt" does not.
  const std::string prefix = g.row.folder ? *g.row.folder + "/" : std::string();
  // An object outside the folder stays where it is and is only logged: without a path relative to
  // the folder no declared file can be marked, so no counter changes.
  if (!g.row.folder || object.compare(0, prefix.size(), prefix) != 0) {
    log_event(Level::Warn, texts::kLogTarget,
              {{"event", texts::kEvFileUnbooked},
               {"message", texts::kUnbookedMessage},
               {"user", log_user_hash(g.row.owner_sub)},
               {"package", short_id(g.package_id)}});
    co_return;
  }
  // Cutting the prefix off turns the object path back into the path of the declared file:
  // "a/b/c.txt" in the folder "a/b" is booked as "c.txt".
  co_await finish_package_file(c, g, object.substr(prefix.size()), size);
}

Reply upload_file(std::shared_ptr<AppState> s, Request& req) {
  const IpAddr client = client_of(*s, req);
  auto g = co_await grant_of(s, req, cloud::query_text(req, "pkg"), cloud::query_text(req, "grant"));
  if (!g) co_return std::move(g).error();
  std::shared_ptr<CloudConfig> c = s->cloud;
  // The length has to be known in advance, since admission compares it with the declaration and
  // reserves exactly that much before a byte is read.
  const auto size = cloud::declared_size_strict(req.headers);
  if (!size || !req.stream) co_return Response::json_error(411, cloud::texts::kSizeRequired);
  auto object = co_await admit_package_file(c, s->rate_limiter.get(), *g, cloud::query_text(req, "path"), *size,
                                            client);
  if (!object) co_return std::move(object).error();
  // Follows admission with no await in between, so there is no point where the request can be
  // dropped while the reservation has no holder.
  WindowHold hold(c, g->portal_token, *size);
  cloud::UploadActor actor = portal_caller(*g);
  std::uint64_t received = 0;
  // `received` is filled in while the body is read, so it is also valid when the store fails; that
  // is the case that needs it.
  auto stored = co_await cloud::stream_body_to_object(c, actor, *object, *req.stream, *size, g->row.owner_plan,
                                                      &received);
  if (!stored) {
    // Bytes that did arrive stay charged to the window even though no file came of them: of 1000
    // declared with 400 received, 600 are given back.
    co_await hold.settle(received);
    co_return std::move(stored).error();
  }
  // Precedes the booking on purpose. The object is stored by now, so a request dropped while
  // booking must not return its bytes to the window.
  hold.keep();
  co_await book(*c, *g, *object, *size);
  co_return Response::json(200, *stored);
}

Reply upload_init(std::shared_ptr<AppState> s, Request& req) {
  auto q = cloud::decode<InitReq>(req, read_init_req);
  if (!q) co_return std::move(q).error();
  const IpAddr client = client_of(*s, req);
  auto g = co_await grant_of(s, req, q->pkg, q->grant);
  if (!g) co_return std::move(g).error();
  std::shared_ptr<CloudConfig> c = s->cloud;
  // The whole file is reserved at the start, not part by part, so an upload that was let in does
  // not run into a full window halfway.
  auto object = co_await admit_package_file(c, s->rate_limiter.get(), *g, q->path, q->size, client);
  if (!object) co_return std::move(object).error();
  WindowHold hold(c, g->portal_token, q->size);
  cloud::UploadActor actor = portal_caller(*g);
  // Any status other than 200 means no upload was registered and no byte taken in, so the full
  // reservation goes back.
  Response r = co_await cloud::init_upload(q->max_part_size, c, actor, *object, q->size, g->row.owner_plan);
  // The registered upload holds the reservation until it completes or ends.
  if (r.status == 200) hold.keep();
  else co_await hold.settle(0);
  co_return r;
}

Reply upload_status(std::shared_ptr<AppState> s, Request& req) {
  auto g = co_await grant_of(s, req, cloud::query_text(req, "pkg"), cloud::query_text(req, "grant"));
  if (!g) co_return std::move(g).error();
  cloud::UploadActor actor = portal_caller(*g);
  // The upload id comes from the query as it is; the actor, made from the checked grant, is what
  // ties the call to this package.
  co_return co_await cloud::upload_status(s->cloud, actor, cloud::query_text(req, "id"));
}

// The window is left alone here: upload_init has already reserved the full size, and the
// difference is settled when the upload ends. The grant is checked again for each part, so parts
// are refused once it has expired or the portal is closed.
Reply upload_part(std::shared_ptr<AppState> s, Request& req) {
  auto g = co_await grant_of(s, req, cloud::query_text(req, "pkg"), cloud::query_text(req, "grant"));
  if (!g) co_return std::move(g).error();
  if (!req.stream) co_return Response::json_error(411, cloud::texts::kSizeRequired);
  // Unlike in upload_file, a missing length is not refused here but handed to the engine as it is.
  const auto declared = cloud::declared_size_strict(req.headers);
  const auto n = static_cast<std::uint32_t>(std::stoul(cloud::query_text(req, "n")));
  cloud::UploadActor actor = portal_caller(*g);
  co_return co_await cloud::put_upload_part(declared, s->cloud, actor, cloud::query_text(req, "id"), *req.stream, n);
}

// What an upload that left the table without landing gives back to the
// portal's window: the bytes that never arrived.
std::uint64_t unreceived(const PackageUpload& u) { return u.size > u.counted ? u.size - u.counted : 0; }

// The upload a completion or abort names, with its snapshot taken before the
// engine takes it out of the table.
struct Finishing {
  PackageGrant g;
  std::string upload_id;
  // Empty when the table has no such upload for this owner and package. The engine's reply then
  // stands alone, with nothing booked and nothing refunded.
  std::optional<PackageUpload> snap;
};
asio::awaitable<Expected<Finishing, Response>> finishing(const std::shared_ptr<AppState>& s, Request& req) {
  auto q = cloud::decode<FinishReq>(req, read_finish_req);
  if (!q) co_return unexpected(std::move(q).error());
  auto g = co_await grant_of(s, req, q->pkg, q->grant);
  if (!g) co_return unexpected(std::move(g).error());
  // Looked up with the owner and package of the checked grant, so naming an upload of another
  // package yields no snapshot to refund or book from.
  auto snap = find_package_upload(*s->cloud, g->row.owner_sub, g->package_id, q->upload_id);
  co_return Finishing{std::move(*g), std::move(q->upload_id), std::move(snap)};
}

Reply upload_complete(std::shared_ptr<AppState> s, Request& req) {
  auto f = co_await finishing(s, req);
  if (!f) co_return std::move(f).error();
  std::shared_ptr<CloudConfig> c = s->cloud;
  cloud::UploadActor actor = portal_caller(f->g);
  auto done = co_await cloud::complete_upload(c, actor, f->upload_id);
  if (!done) {
    // 404: another request took the upload out (and settles it).
    if (f->snap && done.error().status != 404)
      co_await refund_portal_day_bytes(*c, f->g.portal_token, unreceived(*f->snap));
    co_return std::move(done).error();
  }
  // The path and size come from the snapshot, since the upload is no longer in the table. The
  // window keeps the full size, as the file has now landed.
  if (f->snap) co_await book(*c, f->g, f->snap->path, f->snap->size);
  co_return Response::json(200, *done);
}

Reply upload_abort(std::shared_ptr<AppState> s, Request& req) {
  auto f = co_await finishing(s, req);
  if (!f) co_return std::move(f).error();
  std::shared_ptr<CloudConfig> c = s->cloud;
  cloud::UploadActor actor = portal_caller(f->g);
  Response r = co_await cloud::abort_upload(c, actor, f->upload_id);
  // Tied to the 200, so that of two aborts for one upload only the one that really ended it gives
  // the bytes back.
  if (r.status == 200 && f->snap) co_await refund_portal_day_bytes(*c, f->g.portal_token, unreceived(*f->snap));
  co_return r;
}

// ------------------------------------------------------------------ package completion and abort

Reply package_complete(std::shared_ptr<AppState> s, Request& req) {
  auto grant = cloud::decode<std::string>(req, read_grant_body);
  if (!grant) co_return std::move(grant).error();
  auto g = co_await grant_of(s, req, req.params["id"], *grant);
  if (!g) co_return std::move(g).error();
  std::shared_ptr<CloudConfig> c = s->cloud;
  // The folder is set when the first file is admitted, so without one nothing can have been
  // stored, and the database need not be asked.
  if (!g->row.folder) co_return Response::json_error(400, texts::kNoFilesUploaded);
  const std::string folder = *g->row.folder;

  std::vector<LandedFile> landed;
  DeclaredCounts declared;
  {
    auto conn = co_await cloud::cloud_db(*c);
    if (!conn) co_return cloud::cloud_error_response(conn.error());
    auto rows = co_await select_landed(*conn, g->package_id);
    if (!rows) co_return cloud::cloud_error_response(CloudError::backend("pg: " + rows.error().text));
    // Moved out of the block because the manifest, the totals and the reply need the rows after
    // the connection is gone.
    landed = std::move(*rows);
    if (landed.empty()) co_return Response::json_error(400, texts::kNoFilesUploaded);
    std::set<std::string> paths;
    for (const LandedFile& f : landed) paths.insert(f.path);
    // Completing now would leave a file out of the manifest that is still on its way, hence the
    // 409; the sender can finish or abort the upload and ask again.
    if (pending_package_uploads(*c, g->row.owner_sub, g->package_id, folder, paths) > 0)
      co_return Response::json_error(409, texts::kUploadsInProgress);
    // The declared counts only go into the manifest next to the landed files. They are not
    // compared, so a package can be completed with some of its declared files never sent.
    auto counts = co_await select_declared_counts(*conn, g->package_id);
    if (!counts) co_return cloud::cloud_error_response(CloudError::backend("pg: " + counts.error().text));
    declared = *counts;
  }
  const std::int64_t now = c->unix_now();
  std::uint64_t bytes = 0;
  // The total is built from the landed rows, not from the declaration. A negative size adds
  // nothing, and the sum saturates.
  for (const LandedFile& f : landed) bytes = sat_add(bytes, static_cast<std::uint64_t>(std::max<std::int64_t>(0, f.size)));
  // Guards the cast to a 32-bit count further down, which would otherwise store a wrong number.
  if (landed.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    co_return Response::json_error(400, texts::kTooManyFiles);

  // `now` is also the completion time written to the row, so the manifest and the database agree.
  const ManifestHead head{g->package_id,       g->portal_token,    g->row.portal_name, g->row.sender_name,
                          g->row.sender_email, g->row.package_name, g->row.created_at, now,
                          declared.files,      declared.bytes};
  std::string manifest = manifest_text(package_manifest(head, landed));
  // Has to be read before the text is moved into the body below; afterwards the string no longer
  // tells its length.
  const std::uint64_t manifest_size = manifest.size();
  StringBody body(std::move(manifest));
  cloud::UploadActor actor = portal_caller(*g);
  const std::string manifest_path = folder + "/" + texts::kManifestName;
  // Written through the same actor as the sender's files, but without a window reservation: the
  // manifest is not charged to the portal's daily bytes.
  auto put = co_await cloud::put_body(c, actor, manifest_path, body, manifest_size, g->row.owner_plan);
  std::optional<std::string> manifest_error;
  // A manifest that cannot be written does not stop the completion, as the files themselves are in
  // place. The reason is stored with the package, and the reply says "manifest": false.
  if (!put) manifest_error = texts::kManifestNotWrittenPrefix + status_line(put.error().status) + ")";

  {
    auto conn = co_await cloud::cloud_db(*c);
    if (!conn) co_return cloud::cloud_error_response(conn.error());
    const auto files = static_cast<std::int32_t>(landed.size());
    auto changed = co_await complete_package_row(*conn, g->package_id, now, files, capped(bytes), manifest_error);
    if (!changed) co_return cloud::cloud_error_response(CloudError::backend("pg: " + changed.error().text));
    // The row did not change, so another request has closed the package since the grant was
    // checked. Leaving here keeps the package from being added to the portal's totals twice.
    if (!*changed) co_return gone_response(texts::kPackageClosed, texts::kReasonClosed);
    (void)co_await add_portal_totals(*conn, g->portal_token, capped(bytes));
  }
  log_event(Level::Info, texts::kLogTarget,
            {{"event", texts::kEvPackageComplete},
             {"user", log_user_hash(g->row.owner_sub)},
             {"portal", short_id(g->portal_token)},
             {"package", short_id(g->package_id)},
             {"files", landed.size()},
             {"bytes", bytes},
             {"manifest", !manifest_error}});
  co_return Response::json(
      200, Json{{"bytes", bytes}, {"files", landed.size()}, {"manifest", !manifest_error}, {"ok", true}});
}

Reply package_abort(std::shared_ptr<AppState> s, Request& req) {
  auto grant = cloud::decode<std::string>(req, read_grant_body);
  if (!grant) co_return std::move(grant).error();
  auto g = co_await grant_of(s, req, req.params["id"], *grant);
  if (!g) co_return std::move(g).error();
  std::shared_ptr<CloudConfig> c = s->cloud;
  cloud::UploadActor actor = portal_caller(*g);
  // Walks a copy of the ids, since each abort changes the table; one that has gone in the meantime
  // simply yields no snapshot or no 200.
  for (const std::string& id : package_upload_ids(*c, g->row.owner_sub, g->package_id)) {
    // Taken right before each abort and not once for all of them, so that bytes arriving while
    // earlier uploads were being ended are still counted.
    const std::optional<PackageUpload> snap = find_package_upload(*c, g->row.owner_sub, g->package_id, id);
    Response r = co_await cloud::abort_upload(c, actor, id);
    // Refused: another request took it out and settles it.
    if (r.status == 200 && snap) co_await refund_portal_day_bytes(*c, g->portal_token, unreceived(*snap));
  }
  // The package is marked only after its uploads are ended. On a database failure the sender gets
  // an error and can repeat the call, which then finds fewer uploads or none.
  auto conn = co_await cloud::cloud_db(*c);
  if (!conn) co_return cloud::cloud_error_response(conn.error());
  auto marked = co_await abandon_package(*conn, g->package_id, texts::kCancelledBySender);
  // Only a failed statement is reported; what the statement returns is not looked at, so the reply
  // is the same if the package was closed in the meantime.
  if (!marked) co_return cloud::cloud_error_response(CloudError::backend("pg: " + marked.error().text));
  log_event(Level::Info, texts::kLogTarget,
            {{"event", texts::kEvPackageAbort},
             {"user", log_user_hash(g->row.owner_sub)},
             {"portal", short_id(g->portal_token)},
             {"package", short_id(g->package_id)}});
  co_return Response::json(200, Json{{"ok", true}});
}

}  // namespace

PortalRoutes portal_routes(std::shared_ptr<AppState> s) {
  using cloud::public_route;
  // The handlers are matched by position, so their order must follow the members of PortalRoutes;
  // a swap would compile, as they are all bound from functions of one signature. create_portal
  // alone uses bind_route, being the owner's route, while the rest are the sender's public ones.
  return PortalRoutes{cloud::bind_route(s, create_portal),  public_route(s, portal_meta),
                      public_route(s, create_package),      public_route(s, upload_file),
                      public_route(s, upload_init),         public_route(s, upload_status),
                      public_route(s, upload_part),         public_route(s, upload_complete),
                      public_route(s, upload_abort),        public_route(s, package_complete),
                      public_route(s, package_abort)};
}

}  // namespace zorva::server::portal
