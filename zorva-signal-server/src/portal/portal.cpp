/*
 * Loads the rows behind a portal token or package grant, turns their state into ready refusals,
 * and keeps the books around each stored file. A file passes package_by_grant, then
 * admit_package_file, which reserves its size in the portal's window, then the storage engine, and
 * last finish_package_file or a refund. Between admission and booking the reservation belongs to
 * the caller, and WindowHold carries it so that an abandoned request still gives it back. The
 * helpers over c.uploads read the engine's shared table under c.uploads_m and return copies, so
 * nothing they hand out points into the table after the lock is released.
 */
#include "portal/portal.hpp"

#include <sodium.h>

#include <limits>

#include <zorva/core/blake3.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/server/cloud_texts.hpp>
#include <zorva/server/portal_texts.hpp>

#include "cloud/cloud_store.hpp"
#include "cloud/file_api.hpp"
#include "cloud/shares.hpp"
#include "portal/rules.hpp"
#include "ratelimit/ip_rate_limiter.hpp"

namespace zorva::server::portal {

namespace asio = boost::asio;
using cloud::CloudConfig;
using cloud::CloudError;

namespace {

constexpr std::uint64_t kI63 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Sizes arrive unsigned but go to the store signed. A value of 2^63 or more becomes 2^63-1 here,
// where a bare cast would make it negative.
std::int64_t capped(std::uint64_t v) { return static_cast<std::int64_t>(std::min(v, kI63)); }

Response backend(std::string text) { return cloud::cloud_error_response(CloudError::backend(std::move(text))); }

// Stops at the largest value, because a wrapped sum would look small: UINT64_MAX - 1 plus 5 gives
// UINT64_MAX, not 3.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Hashing first gives both sides the same length whatever the caller sent, and sodium_memcmp takes
// the same time wherever the digests differ.
bool digests_equal(std::string_view a, std::string_view b) {
  const core::Hash x = core::blake3_hash(a), y = core::blake3_hash(b);
  return sodium_memcmp(x.data(), y.data(), x.size()) == 0;
}

// The package folder as one request sees it: claimed by this request or an
// earlier one, with its marker written.
asio::awaitable<Expected<std::string, Response>> package_folder(std::shared_ptr<CloudConfig> c, PackageGrant& g) {
  // Later files of a package end here, without a second claim or marker.
  if (g.row.folder) co_return *g.row.folder;
  auto built = cloud::clean_path(
      g.row.dest_path + "/" +
          package_folder_name(g.row.created_at, g.row.sender_name, g.row.sender_email, g.row.package_name, g.package_id),
      false);
  if (!built) co_return unexpected(Response::json_error(400, built.error().text));
  auto conn = co_await cloud::cloud_db(*c);
  if (!conn) co_return unexpected(cloud::cloud_error_response(conn.error()));
  // Two first files of one package may arrive together. An empty claim means this request did not
  // set the folder, so the stored one is read and used, and both files land in the same folder
  // even if their own built names differ.
  auto claimed = co_await claim_folder(*conn, g.package_id, *built);
  if (!claimed) co_return unexpected(backend("pg: " + claimed.error().text));
  std::optional<std::string> folder = std::move(*claimed);
  if (!folder) {
    auto read = co_await select_folder(*conn, g.package_id);
    if (!read) co_return unexpected(backend("pg: " + read.error().text));
    folder = std::move(*read);
  }
  // Neither claimed nor found: the reply is the one for an unknown package.
  if (!folder) co_return unexpected(Response::json_error(404, texts::kNoSuchPackage));
  const std::string owner = g.row.owner_sub;
  Response made = co_await cloud::make_folder(c, owner, *folder);
  if (made.status != 200) co_return unexpected(std::move(made));
  // The grant is updated as well, because the rest of the request reads the folder from g.row and
  // does not query it again.
  g.row.folder = *folder;
  co_return std::move(*folder);
}

}  // namespace

asio::awaitable<Expected<PortalRow, Response>> portal_by_token(CloudConfig& c, std::string token) {
  auto conn = co_await cloud::cloud_db(c);
  if (!conn) co_return unexpected(cloud::cloud_error_response(conn.error()));
  // The result has two levels: an outer error is a failed query (500), while an empty inner value
  // is a token without a portal (404).
  auto row = co_await select_portal(*conn, token);
  if (!row) co_return unexpected(backend("portal: " + row.error().text));
  if (!*row) co_return unexpected(Response::json_error(404, texts::kNoSuchPortal));
  co_return std::move(**row);
}

asio::awaitable<Expected<PortalRow, Response>> owner_portal(CloudConfig& c, std::string token, std::string sub) {
  auto portal = co_await portal_by_token(c, std::move(token));
  if (!portal) co_return unexpected(std::move(portal).error());
  // Another owner's portal reads exactly like an unknown token.
  if (portal->owner_sub != sub || portal->revoked) co_return unexpected(Response::json_error(404, texts::kNoSuchPortal));
  co_return std::move(*portal);
}

asio::awaitable<Expected<PasswordColumns, Response>> password_salt_and_hash(CloudConfig& c,
                                                                            std::optional<std::string> password) {
  // An empty password counts as none. Both columns then stay unset, and an unset pass_hash is what
  // portal_meta reports as no password required.
  if (!password || password->empty()) co_return PasswordColumns{};
  auto stored = co_await cloud::stored_password(c, std::move(*password));
  if (!stored) co_return unexpected(std::move(stored).error());
  co_return PasswordColumns{std::move(stored->first), std::move(stored->second)};
}

asio::awaitable<std::optional<Response>> check_portal_password(CloudConfig& c, const PortalRow& portal,
                                                               const HeaderMap& headers, IpAddr client,
                                                               std::optional<nlohmann::json> brand) {
  std::optional<std::string> none;
  co_return co_await cloud::check_password(c, portal.token, portal.pass_salt, portal.pass_hash, headers,
                                           "x-zorva-portal-pass", std::move(none), client, std::move(brand));
}

cloud::PortalActor portal_caller(const PackageGrant& g) {
  return cloud::PortalActor{g.row.owner_sub, g.package_id, g.portal_token};
}

asio::awaitable<Expected<PackageGrant, Response>> package_by_grant(CloudConfig& c, std::string token, std::string id,
                                                                   std::string grant) {
  auto conn = co_await cloud::cloud_db(c);
  if (!conn) co_return unexpected(cloud::cloud_error_response(conn.error()));
  auto row = co_await select_package(*conn, id, token);
  if (!row) co_return unexpected(backend("grant: " + row.error().text));
  // A wrong grant reads exactly like an unknown package.
  if (!*row || !digests_equal((*row)->grant_token, grant))
    co_return unexpected(Response::json_error(404, texts::kNoSuchPackage));
  PackageRow& k = **row;
  // Read once, so that the portal's expiry and the grant's end are judged at the same instant.
  // These state checks follow the grant check, so a caller with a wrong grant does not learn
  // whether the portal is expired or closed.
  const std::int64_t now = c.unix_now();
  if (auto gone = state_reply(portal_state(k.portal_revoked, k.portal_expires_at, k.portal_enabled, now)))
    co_return unexpected(std::move(*gone));
  if (now >= k.grant_expires_at) co_return unexpected(gone_response(texts::kGrantExpired, texts::kReasonExpired));
  if (k.status != texts::kStatusUploading) co_return unexpected(gone_response(texts::kPackageClosed, texts::kReasonClosed));
  co_return PackageGrant{std::move(id), std::move(token), std::move(k)};
}

asio::awaitable<Expected<std::string, Response>> admit_package_file(std::shared_ptr<CloudConfig> cp,
                                                                   IpRateLimiter* budgets, PackageGrant& g,
                                                                   std::string path, std::uint64_t size,
                                                                   IpAddr client) {
  CloudConfig& c = *cp;
  auto rel = normalize_package_path(path);
  if (!rel) co_return unexpected(Response::json_error(400, rel.error().text));
  {
    // The block ends this connection's life before package_folder takes its own, so admission does
    // not hold two at once.
    auto conn = co_await cloud::cloud_db(c);
    if (!conn) co_return unexpected(cloud::cloud_error_response(conn.error()));
    auto file = co_await select_declared_file(*conn, g.package_id, *rel);
    if (!file) co_return unexpected(backend("pg: " + file.error().text));
    if (!*file) co_return unexpected(Response::json_error(400, texts::kNotDeclared));
    // Two requests for one file can both pass here while neither is booked; the result of
    // mark_uploaded in finish_package_file keeps the second from being counted.
    if ((*file)->uploaded) co_return unexpected(Response::json_error(400, texts::kAlreadyUploaded));
    if ((*file)->size != capped(size)) co_return unexpected(Response::json_error(400, texts::kSizeDiffers));
  }
  auto folder = co_await package_folder(cp, g);
  if (!folder) co_return unexpected(std::move(folder).error());
  // The joined path is checked before anything is reserved, so a refusal here needs no refund.
  auto object = cloud::clean_path(*folder + "/" + *rel, false);
  if (!object) co_return unexpected(Response::json_error(400, object.error().text));

  const std::int64_t now = c.unix_now();
  {
    auto conn = co_await cloud::cloud_db(c);
    if (!conn) co_return unexpected(cloud::cloud_error_response(conn.error()));
    // The reservation is made by this one call, not by a read followed by a write, so parallel
    // files cannot both take the same remaining room.
    auto reserved = co_await reserve_window(*conn, g.portal_token, now, kWindowSecs, capped(size));
    if (!reserved) co_return unexpected(backend("pg: " + reserved.error().text));
    if (!*reserved) {
      // A portal closed, removed or gone since the lookup reads as full too.
      auto start = co_await select_day_start(*conn, g.portal_token);
      std::int64_t end = 0;
      // The window ends kWindowSecs after its start. With a 24-hour window started at 1000 and now
      // at 80000, the end is 87400 and the wait 7400 seconds. A failed read counts as start 0; an
      // end that is already past gives a whole window as the wait.
      if (__builtin_add_overflow(start ? *start : 0, kWindowSecs, &end)) end = std::numeric_limits<std::int64_t>::max();
      const std::uint64_t wait = end > now ? static_cast<std::uint64_t>(end - now) : kWindowSecs;
      co_return unexpected(Response::json_error(429, cloud::texts::kRecipientFull)
                               .header("retry-after", std::to_string(std::max<std::uint64_t>(1, wait))));
    }
  }
  // The budget comes after the window because the window can be given back: a full portal costs
  // the client none of its budget. Without a limiter no budget applies.
  if (budgets) {
    BudgetCheck b = budgets->check(BudgetKind::portal_upload_bytes, client, size);
    if (b.refused) {
      co_await refund_portal_day_bytes(c, g.portal_token, size);
      co_return unexpected(too_many_requests_reply(b.retry_after));
    }
  }
  co_return std::move(*object);
}

asio::awaitable<void> finish_package_file(CloudConfig& c, const PackageGrant& g, std::string rel_path,
                                          std::uint64_t size) {
  auto conn = co_await cloud::cloud_db(c);
  if (!conn) co_return;
  const std::int64_t now = c.unix_now();
  // This is the gate for the counters below. When the row was not newly marked, the function
  // stops, so booking a file again adds nothing to the package or the month.
  auto marked = co_await mark_uploaded(*conn, g.package_id, rel_path, now);
  if (!marked || !*marked) co_return;
  (void)co_await add_package_file(*conn, g.package_id, capped(size));
  (void)co_await add_portal_ingress(*conn, g.row.owner_sub, cloud::month_key(now), capped(size));
}

asio::awaitable<void> refund_portal_day_bytes(CloudConfig& c, std::string token, std::uint64_t bytes) {
  // settle() passes 0 when everything arrived; no connection is taken for that.
  if (bytes == 0) co_return;
  auto conn = co_await cloud::cloud_db(c);
  if (!conn) co_return;
  (void)co_await refund_window(*conn, token, capped(bytes));
}

WindowHold::~WindowHold() {
  if (!armed_ || bytes_ == 0) return;
  // A destructor cannot await, so the refund runs as its own task. The values are parameters and
  // not captures: a coroutine keeps its parameters in its frame, while captures would die with the
  // lambda at the end of this destructor. The shared pointer keeps the configuration alive until
  // the refund is done.
  auto refund = [](std::shared_ptr<CloudConfig> c, std::string token, std::uint64_t bytes) -> asio::awaitable<void> {
    co_await refund_portal_day_bytes(*c, std::move(token), bytes);
  };
  rt::spawn(c_->io, refund(c_, token_, bytes_)).detach();
}

asio::awaitable<void> WindowHold::settle(std::uint64_t received) {
  // Disarmed before the await: if the task is dropped during the refund, the destructor must not
  // give the bytes back a second time.
  armed_ = false;
  // Of 1000 reserved bytes with 300 received, 700 go back; with 1200 received, none do, where a
  // plain subtraction would wrap.
  const std::uint64_t back = bytes_ > received ? bytes_ - received : 0;
  co_await refund_portal_day_bytes(*c_, token_, back);
}

std::optional<PackageUpload> find_package_upload(CloudConfig& c, const std::string& owner,
                                                 const std::string& package_id, const std::string& upload_id) {
  std::lock_guard lk(c.uploads_m);
  auto it = c.uploads.find(upload_id);
  if (it == c.uploads.end()) return std::nullopt;
  const cloud::Upload& u = it->second;
  // An upload id alone is not enough: an id of another owner or package reads like an unknown one.
  if (u.owner_sub != owner || u.package_id != package_id) return std::nullopt;
  return PackageUpload{u.path, u.size, sat_add(u.received, u.wasted)};
}

// Returns copied ids so that package_abort can walk them while each abort changes the table.
std::vector<std::string> package_upload_ids(CloudConfig& c, const std::string& owner, const std::string& package_id) {
  std::vector<std::string> out;
  std::lock_guard lk(c.uploads_m);
  for (const auto& [id, u] : c.uploads)
    if (u.owner_sub == owner && u.package_id == package_id) out.push_back(id);
  return out;
}

std::uint32_t pending_package_uploads(CloudConfig& c, const std::string& owner, const std::string& package_id,
                                      const std::string& folder, const std::set<std::string>& landed) {
  std::uint32_t n = 0;
  std::lock_guard lk(c.uploads_m);
  // An upload whose target has already landed is left out, so a leftover second upload of the same
  // file does not hold up completion.
  for (const auto& [id, u] : c.uploads)
    if (u.owner_sub == owner && u.package_id == package_id && upload_still_pending(folder, u.path, landed)) ++n;
  return n;
}

}  // namespace zorva::server::portal
