/*
 * Each function here binds its values, runs one statement on the caller's connection and maps the
 * result cells to a plain struct or a bool. Database errors pass through untouched as the
 * unexpected value, while a missing row is an ordinary result: an empty optional, or false from
 * the updates. Cells are read by position, so a SELECT list and the indexes below it must change
 * together. Absent optionals are stored as NULL, and NULL in turn means no password, no expiry or
 * no limit to the code that reads the row.
 */
#include "cloud/share_store.hpp"

#include <sodium.h>

namespace zorva::server::cloud {

namespace asio = boost::asio;
using pg::Param;

namespace {

// Runs an UPDATE and tells whether it hit exactly one row. Zero rows is false and not an error, so
// the callers' WHERE clauses can act as the permission and state check. The caller's `p` is held
// by reference and must stay alive until the await ends.
asio::awaitable<pg::PgResult<bool>> changed_one(pg::Conn& conn, const char* sql, const std::vector<Param>& p) {
  auto op = conn.query(sql, p);
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  co_return r->affected() == 1;
}

}  // namespace

// The NULL is typed, so the parameter is bound as a bigint whether or not a value is present.
Param opt_i64(const std::optional<std::int64_t>& v) { return v ? Param::i64(*v) : Param::null(pg::Type::Int8); }
Param opt_bytes(const std::optional<std::string>& v) {
  return v ? Param::bytea(*v) : Param::null(pg::Type::Bytea);
}
// PostgreSQL's text format writes a boolean as "t" or "f".
bool flag(const pg::Rows& r, int row, int col) { return r.get(row, col) == "t"; }

// NULL and malformed input must stay apart: check_password lets visitors in without a password
// when the optional is empty, so a damaged value comes back as a present, empty string and the
// share stays locked.
std::optional<std::string> hex_bytes(const pg::Rows& r, int row, int col) {
  if (r.is_null(row, col)) return std::nullopt;
  std::string_view hex = r.get(row, col);
  // Two hex digits make one byte: 32 digits need a buffer of 16. With no end pointer passed,
  // sodium_hex2bin fails on a stray character or an odd digit count.
  std::string out(hex.size() / 2, '\0');
  std::size_t len = 0;
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(), hex.size(), nullptr,
                     &len, nullptr) != 0)
    return std::string();  // never matches any hash
  out.resize(len);
  return out;
}

// Revoked, expired and used-up shares are returned as well, since check_share_access needs the row
// to choose its refusal. The LEFT JOIN keeps a share whose owner has no usage row.
asio::awaitable<pg::PgResult<std::optional<ShareRow>>> select_share(pg::Conn& conn, std::string token) {
  const std::vector<Param> p = {Param::text(token)};
  auto op = conn.query(
      "SELECT s.owner_sub, s.path, s.is_dir, encode(s.pass_salt, 'hex'), encode(s.pass_hash, 'hex'), s.expires_at, "
      "s.max_downloads, s.downloads, s.revoked, s.name, s.message, COALESCE(u.plan, 'free') "
      "FROM cloud_shares s LEFT JOIN cloud_usage u ON u.user_sub = s.owner_sub WHERE s.token = $1 LIMIT 1",
      p);
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  if (r->size() == 0) co_return std::optional<ShareRow>();
  ShareRow s;
  s.owner_sub = std::string(r->get(0, 0));
  s.path = std::string(r->get(0, 1));
  s.is_dir = flag(*r, 0, 2);
  s.pass_salt = hex_bytes(*r, 0, 3);
  s.pass_hash = hex_bytes(*r, 0, 4);
  s.expires_at = r->i64(0, 5);
  s.max_downloads = r->i64(0, 6);
  s.downloads = r->i64(0, 7).value_or(0);
  s.revoked = flag(*r, 0, 8);
  s.name = r->opt(0, 9);
  s.message = r->opt(0, 10);
  s.plan = parse_plan(r->get(0, 11));
  co_return std::optional<ShareRow>(std::move(s));
}

// The WHERE clause repeats the conditions of check_share_access, because the share may change
// between that check and this count. With a limit of 5 and 4 downloads counted, two visitors may
// both pass the check; the first update makes it 5, the second then matches no row and gets false.
// A share expiring at 1000 still counts at 999 but not at 1000.
asio::awaitable<pg::PgResult<bool>> count_download(pg::Conn& conn, std::string token, std::int64_t now) {
  const std::vector<Param> p = {Param::text(token), Param::i64(now)};
  co_return co_await changed_one(conn,
                                 "UPDATE cloud_shares SET downloads = downloads + 1 WHERE token = $1 AND NOT revoked "
                                 "AND (max_downloads IS NULL OR downloads < max_downloads) "
                                 "AND (expires_at IS NULL OR expires_at > $2)",
                                 p);
}

// The downloads and revoked columns are not listed, so a new row takes the table's defaults for
// them. The order of the values must follow $1 to $11. `s` is a reference and has to outlive the
// await.
asio::awaitable<pg::PgResult<void>> insert_share(pg::Conn& conn, const NewShare& s) {
  const ShareSettings& o = s.settings;
  const std::vector<Param> p = {Param::text(s.token),        Param::text(s.owner_sub),  Param::text(s.path),
                                Param::boolean(s.is_dir),    opt_bytes(o.pass_salt),    opt_bytes(o.pass_hash),
                                opt_i64(o.expires_at),       opt_i64(o.max_downloads),  Param::i64(s.created_at),
                                Param::text(o.name),         Param::text(o.message)};
  auto op = conn.query(
      "INSERT INTO cloud_shares (token, owner_sub, path, is_dir, pass_salt, pass_hash, expires_at, max_downloads, "
      "created_at, name, message) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
      p);
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  co_return pg::PgResult<void>{};
}

// Revoked and expired links are listed too. Of the password, only its presence is selected, so
// neither salt nor hash enters the list. The token in the sort order makes the cut at the limit
// stable when creation times are equal.
asio::awaitable<pg::PgResult<std::vector<ShareListRow>>> select_owner_shares(pg::Conn& conn, std::string owner,
                                                                             std::int64_t limit) {
  const std::vector<Param> p = {Param::text(owner), Param::i64(limit)};
  auto op = conn.query(
      "SELECT token, path, is_dir, pass_hash IS NOT NULL, expires_at, max_downloads, downloads, created_at, revoked, "
      "name, message FROM cloud_shares WHERE owner_sub = $1 ORDER BY created_at DESC, token LIMIT $2",
      p);
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  std::vector<ShareListRow> out;
  // The struct is filled by position, and neighbours such as expires_at and max_downloads share a
  // type, so swapping two columns would still compile.
  for (int i = 0; i < r->size(); ++i)
    out.push_back(ShareListRow{std::string(r->get(i, 0)), std::string(r->get(i, 1)), flag(*r, i, 2), flag(*r, i, 3),
                               r->i64(i, 4), r->i64(i, 5), r->i64(i, 6).value_or(0), r->i64(i, 7).value_or(0),
                               flag(*r, i, 8), r->opt(i, 9), r->opt(i, 10)});
  co_return out;
}

// An unknown token, another owner's token and a revoked link all give the same empty optional, so
// the caller cannot tell them apart.
asio::awaitable<pg::PgResult<std::optional<ShareSettings>>> select_share_settings(pg::Conn& conn, std::string token,
                                                                                 std::string owner) {
  const std::vector<Param> p = {Param::text(token), Param::text(owner)};
  auto op = conn.query(
      "SELECT encode(pass_salt, 'hex'), encode(pass_hash, 'hex'), expires_at, max_downloads, name, message "
      "FROM cloud_shares WHERE token = $1 AND owner_sub = $2 AND NOT revoked",
      p);
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  if (r->size() == 0) co_return std::optional<ShareSettings>();
  co_return ShareSettings{hex_bytes(*r, 0, 0), hex_bytes(*r, 0, 1), r->i64(0, 2),
                          r->i64(0, 3),        r->opt(0, 4),        r->opt(0, 5)};
}

// Nothing is merged here: an absent member is written as NULL and clears what was stored, so a
// partial change must start from the values of select_share_settings. Leaving out salt and hash,
// for example, removes the password. False means the link is unknown, not this owner's or already
// revoked.
asio::awaitable<pg::PgResult<bool>> update_share_settings(pg::Conn& conn, std::string token, std::string owner,
                                                          const ShareSettings& s) {
  const std::vector<Param> p = {Param::text(token),       Param::text(owner),        opt_bytes(s.pass_salt),
                                opt_bytes(s.pass_hash),   opt_i64(s.expires_at),     opt_i64(s.max_downloads),
                                Param::text(s.name),      Param::text(s.message)};
  co_return co_await changed_one(conn,
                                 "UPDATE cloud_shares SET pass_salt = $3, pass_hash = $4, expires_at = $5, "
                                 "max_downloads = $6, name = $7, message = $8 "
                                 "WHERE token = $1 AND owner_sub = $2 AND NOT revoked",
                                 p);
}

// There is no NOT revoked condition, and PostgreSQL counts matched rows even when the value stays
// the same, so revoking twice answers true both times.
asio::awaitable<pg::PgResult<bool>> revoke_share_row(pg::Conn& conn, std::string token, std::string owner) {
  const std::vector<Param> p = {Param::text(token), Param::text(owner)};
  co_return co_await changed_one(conn, "UPDATE cloud_shares SET revoked = TRUE WHERE token = $1 AND owner_sub = $2",
                                 p);
}

// An owner without a usage row counts as free and so has no brand. On a paid plan that qualifies,
// an empty name with a logo still yields {"logo": true, "name": ""}, while an empty name without
// one yields nothing.
asio::awaitable<pg::PgResult<std::optional<nlohmann::json>>> select_public_branding(pg::Conn& conn,
                                                                                   std::string owner) {
  const std::vector<Param> p = {Param::text(owner)};
  auto op = conn.query(
      "SELECT b.name, b.logo_mime IS NOT NULL, COALESCE(u.plan, 'free') FROM cloud_branding b "
      "LEFT JOIN cloud_usage u ON u.user_sub = b.user_sub WHERE b.user_sub = $1",
      p);
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  if (r->size() == 0) co_return std::optional<nlohmann::json>();
  const Plan plan = parse_plan(r->get(0, 2));
  const std::string name(r->get(0, 0));
  const bool logo = flag(*r, 0, 1);
  if ((plan != Plan::Premium && plan != Plan::Max) || (name.empty() && !logo))
    co_return std::optional<nlohmann::json>();
  co_return std::optional<nlohmann::json>(nlohmann::json{{"logo", logo}, {"name", name}});
}

}  // namespace zorva::server::cloud
