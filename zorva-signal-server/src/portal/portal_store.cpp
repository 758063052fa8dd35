/*
 * Keeps upload portals, their packages and the declared files in PostgreSQL, one coroutine per
 * database step, all on a connection the caller supplies. Failures come back as the error side of
 * a PgResult, while a missing row is an empty optional, a zero or false. A package goes from its
 * insert with its declared files, through the folder claim, the window reservation and the
 * per-file marks, to completion or abandonment, and the janitor functions at the end clear what
 * remains. No state is held here between calls, so competing requests are settled by conditional
 * UPDATEs whose WHERE clause tests the old state. Apart from the package insert, functions open no
 * transaction, so grouping several steps is up to the caller.
 */
#include "portal/portal_store.hpp"

#include "cloud/share_store.hpp"

namespace zorva::server::portal {

namespace asio = boost::asio;
using cloud::flag;
using cloud::opt_bytes;
using cloud::opt_i64;
using pg::Param;

namespace {

// Takes sql and p by reference, and an awaitable starts only when it is awaited, so both must
// outlive the await. That is why callers build p as a named local in their own coroutine frame and
// await at once.
asio::awaitable<pg::PgResult<pg::Rows>> run(pg::Conn& conn, const char* sql, const std::vector<Param>& p) {
  auto op = conn.query(sql, p);
  co_return co_await std::move(op);
}

// For statements whose row count does not matter: an UPDATE that matched nothing is a success here
// just like one that matched.
asio::awaitable<pg::PgResult<void>> exec(pg::Conn& conn, const char* sql, const std::vector<Param>& p) {
  auto r = co_await run(conn, sql, p);
  if (!r) co_return unexpected(std::move(r).error());
  co_return pg::PgResult<void>{};
}

// Turns a conditional UPDATE or DELETE into a yes or no. PostgreSQL counts the rows that matched
// the WHERE clause, even if the new values equal the old, so false means that no row met the
// condition, not that nothing differed.
asio::awaitable<pg::PgResult<bool>> changed(pg::Conn& conn, const char* sql, const std::vector<Param>& p) {
  auto r = co_await run(conn, sql, p);
  if (!r) co_return unexpected(std::move(r).error());
  co_return r->affected() > 0;
}

// Ends a failed transaction and hands back the error that caused it. The rollback's own result is
// dropped so that it cannot hide the first error, and without the rollback the connection would
// stay inside the aborted transaction.
asio::awaitable<pg::PgResult<void>> rolled_back(pg::Conn& conn, pg::PgError e) {
  (void)co_await conn.rollback();
  co_return unexpected(std::move(e));
}

// The one optional text of a single-row result (nothing without a row).
asio::awaitable<pg::PgResult<std::optional<std::string>>> one_text(pg::Conn& conn, const char* sql,
                                                                   const std::vector<Param>& p) {
  auto r = co_await run(conn, sql, p);
  if (!r) co_return unexpected(std::move(r).error());
  if (r->size() == 0) co_return std::optional<std::string>();
  // A NULL column also yields nothing, so callers cannot tell a NULL from a missing row.
  co_return r->opt(0, 0);
}

// The one number of a single-row result (0 without a row or for NULL).
asio::awaitable<pg::PgResult<std::int64_t>> one_i64(pg::Conn& conn, const char* sql, const std::vector<Param>& p) {
  auto r = co_await run(conn, sql, p);
  if (!r) co_return unexpected(std::move(r).error());
  if (r->size() == 0) co_return std::int64_t{0};
  co_return r->i64(0, 0).value_or(0);
}

// The portal record's columns with the owner's recorded plan, in the order
// portal_from_row reads them.
const std::string kPortalSelect =
    "SELECT p.token, p.owner_sub, p.name, p.message, p.dest_path, p.require_email, encode(p.pass_salt, 'hex'), "
    "encode(p.pass_hash, 'hex'), p.max_package_bytes, p.max_daily_bytes, p.day_bytes, p.day_start, "
    "p.notify_emails, p.expires_at, p.enabled, p.revoked, p.created_at, p.packages, p.bytes, "
    "COALESCE(u.plan, 'free') FROM cloud_portals p LEFT JOIN cloud_usage u ON u.user_sub = p.owner_sub ";
// Both statements are built from kPortalSelect at start-up, which works because constants in one
// source file are initialised in the order they are written; keep them below it.
const std::string kSelectPortalByToken = kPortalSelect + "WHERE p.token = $1";
const std::string kSelectOwnerPortals = kPortalSelect + "WHERE p.owner_sub = $1 ORDER BY p.created_at DESC LIMIT 500";

// Reads by position, so a column added to or moved in kPortalSelect shifts the indexes here. NULL
// numbers become 0, but expires_at stays optional so that a portal without an expiry differs from
// one that expires at 0.
PortalRow portal_from_row(const pg::Rows& r, int i) {
  PortalRow row;
  row.token = std::string(r.get(i, 0));
  row.owner_sub = std::string(r.get(i, 1));
  row.name = std::string(r.get(i, 2));
  row.message = std::string(r.get(i, 3));
  row.dest_path = std::string(r.get(i, 4));
  row.require_email = flag(r, i, 5);
  row.pass_salt = cloud::hex_bytes(r, i, 6);
  row.pass_hash = cloud::hex_bytes(r, i, 7);
  row.max_package_bytes = r.i64(i, 8).value_or(0);
  row.max_daily_bytes = r.i64(i, 9).value_or(0);
  row.day_bytes = r.i64(i, 10).value_or(0);
  row.day_start = r.i64(i, 11).value_or(0);
  row.notify_emails = std::string(r.get(i, 12));
  row.expires_at = r.i64(i, 13);
  row.enabled = flag(r, i, 14);
  row.revoked = flag(r, i, 15);
  row.created_at = r.i64(i, 16).value_or(0);
  row.packages = static_cast<std::int32_t>(r.i64(i, 17).value_or(0));
  row.bytes = r.i64(i, 18).value_or(0);
  // The select puts 'free' where the owner has no cloud_usage row; the LEFT JOIN keeps such an
  // owner's portals in the result at all.
  row.plan = cloud::parse_plan(r.get(i, 19));
  return row;
}

// The package record's columns with its portal's current name, in the
// order package_from_row reads them.
const std::string kPackageSelect =
    "SELECT k.id, k.portal_token, p.name, k.sender_name, k.sender_email, k.package_name, k.message, k.tag, "
    "k.folder, k.status, k.error, k.files, k.bytes, k.declared_files, k.declared_bytes, k.created_at, "
    "k.completed_at FROM cloud_packages k JOIN cloud_portals p ON p.token = k.portal_token ";
// Lists what was created or finished after $2. With $2 = 1000, a package created at 900 and
// completed at 1100 is listed; one created at 900 and still open counts as completed at 0 and is
// left out. Packages that have no folder yet are hidden.
const std::string kSelectOwnerPackages =
    kPackageSelect +
    "WHERE k.owner_sub = $1 AND k.folder IS NOT NULL AND (k.created_at > $2 OR COALESCE(k.completed_at, 0) > $2) "
    "ORDER BY k.created_at DESC LIMIT 500";
// Matches the token and the owner together, so someone else's portal token gives an empty list
// rather than that portal's packages.
const std::string kSelectPortalPackages =
    kPackageSelect +
    "WHERE k.portal_token = $1 AND k.owner_sub = $2 AND k.folder IS NOT NULL ORDER BY k.created_at DESC LIMIT 500";

// Positions follow kPackageSelect. The texts read with opt keep NULL apart from an empty string,
// and completed_at stays empty until complete_package_row sets it.
PackageListRow package_from_row(const pg::Rows& r, int i) {
  PackageListRow k;
  k.id = std::string(r.get(i, 0));
  k.portal_token = std::string(r.get(i, 1));
  k.portal_name = std::string(r.get(i, 2));
  k.sender_name = r.opt(i, 3);
  k.sender_email = r.opt(i, 4);
  k.package_name = r.opt(i, 5);
  k.message = r.opt(i, 6);
  k.tag = r.opt(i, 7);
  k.folder = r.opt(i, 8);
  k.status = std::string(r.get(i, 9));
  k.error = r.opt(i, 10);
  k.files = static_cast<std::int32_t>(r.i64(i, 11).value_or(0));
  k.bytes = r.i64(i, 12).value_or(0);
  k.declared_files = static_cast<std::int32_t>(r.i64(i, 13).value_or(0));
  k.declared_bytes = r.i64(i, 14).value_or(0);
  k.created_at = r.i64(i, 15).value_or(0);
  k.completed_at = r.i64(i, 16);
  return k;
}

// An empty result is an empty vector, not an error. The size is bounded by the LIMIT in the
// statement passed in, since the loop itself has no cap.
asio::awaitable<pg::PgResult<std::vector<PackageListRow>>> package_list(pg::Conn& conn, const char* sql,
                                                                        const std::vector<Param>& p) {
  auto r = co_await run(conn, sql, p);
  if (!r) co_return unexpected(std::move(r).error());
  std::vector<PackageListRow> out;
  for (int i = 0; i < r->size(); ++i) out.push_back(package_from_row(*r, i));
  co_return out;
}

asio::awaitable<pg::PgResult<std::uint64_t>> count_changed(pg::Conn& conn, const char* sql,
                                                           const std::vector<Param>& p) {
  auto r = co_await run(conn, sql, p);
  if (!r) co_return unexpected(std::move(r).error());
  co_return r->affected();
}

}  // namespace

// Finds the portal whatever its condition: revoked, disabled and expired portals are returned too,
// and the caller decides from the row's fields.
asio::awaitable<pg::PgResult<std::optional<PortalRow>>> select_portal(pg::Conn& conn, std::string token) {
  const std::vector<Param> p = {Param::text(token)};
  auto r = co_await run(conn, kSelectPortalByToken.c_str(), p);
  if (!r) co_return unexpected(std::move(r).error());
  if (r->size() == 0) co_return std::optional<PortalRow>();
  co_return std::optional<PortalRow>(portal_from_row(*r, 0));
}

// The id must belong to the portal in token, so a package id used under another portal's token
// finds nothing. The query does not filter on the grant, its expiry, the status or the portal's
// flags; it loads them all in one read for the caller to check.
asio::awaitable<pg::PgResult<std::optional<PackageRow>>> select_package(pg::Conn& conn, std::string id,
                                                                       std::string token) {
  const std::vector<Param> p = {Param::text(id), Param::text(token)};
  auto r = co_await run(conn,
                        "SELECT k.owner_sub, k.grant_token, k.grant_expires_at, k.status, k.folder, k.sender_name, "
                        "k.sender_email, k.package_name, k.created_at, p.enabled, p.revoked, p.expires_at, "
                        "p.dest_path, p.name, COALESCE(u.plan, 'free') FROM cloud_packages k "
                        "JOIN cloud_portals p ON p.token = k.portal_token "
                        "LEFT JOIN cloud_usage u ON u.user_sub = k.owner_sub "
                        "WHERE k.id = $1 AND k.portal_token = $2",
                        p);
  if (!r) co_return unexpected(std::move(r).error());
  if (r->size() == 0) co_return std::optional<PackageRow>();
  PackageRow row;
  row.owner_sub = std::string(r->get(0, 0));
  row.grant_token = std::string(r->get(0, 1));
  row.grant_expires_at = r->i64(0, 2).value_or(0);
  row.status = std::string(r->get(0, 3));
  // Empty until claim_folder has succeeded for this package.
  row.folder = r->opt(0, 4);
  row.sender_name = r->opt(0, 5);
  row.sender_email = r->opt(0, 6);
  row.package_name = r->opt(0, 7);
  row.created_at = r->i64(0, 8).value_or(0);
  row.portal_enabled = flag(*r, 0, 9);
  row.portal_revoked = flag(*r, 0, 10);
  row.portal_expires_at = r->i64(0, 11);
  row.dest_path = std::string(r->get(0, 12));
  row.portal_name = std::string(r->get(0, 13));
  // The plan is looked up through the package's own owner_sub, with 'free' when that user has no
  // usage row.
  row.owner_plan = cloud::parse_plan(r->get(0, 14));
  co_return std::optional<PackageRow>(std::move(row));
}

// An owner without a cloud_usage row counts as having 0 bytes stored.
asio::awaitable<pg::PgResult<std::int64_t>> select_stored_bytes(pg::Conn& conn, std::string sub) {
  const std::vector<Param> p = {Param::text(sub)};
  co_return co_await one_i64(conn, "SELECT bytes FROM cloud_usage WHERE user_sub = $1", p);
}

// Reads the ingress column only; bytes recorded by add_portal_ingress go to portal_ingress in the
// same row and are not part of this number. A month without a row gives 0.
asio::awaitable<pg::PgResult<std::int64_t>> select_month_ingress(pg::Conn& conn, std::string sub,
                                                                 std::string month) {
  const std::vector<Param> p = {Param::text(sub), Param::text(month)};
  co_return co_await one_i64(conn, "SELECT ingress FROM cloud_traffic WHERE user_sub = $1 AND ym = $2", p);
}

// Stores the package and its declared files in one transaction, so no package is visible with half
// its file list. Both arguments are references and must stay alive until the await ends. It begins
// its own transaction, so call it on a connection that is not already in one.
asio::awaitable<pg::PgResult<void>> insert_package(pg::Conn& conn, const NewPackage& k,
                                                   const std::vector<DeclaredFile>& files) {
  if (auto b = co_await conn.begin(); !b) co_return unexpected(std::move(b).error());
  const std::vector<Param> p = {Param::text(k.id),           Param::text(k.portal_token),
                                Param::text(k.owner_sub),    Param::text(k.grant_token),
                                Param::i64(k.grant_expires_at), Param::text(k.sender_name),
                                Param::text(k.sender_email), Param::text(k.package_name),
                                Param::text(k.message),      Param::text(k.tag),
                                Param::i32(k.declared_files), Param::i64(k.declared_bytes),
                                Param::i64(k.created_at),    Param::text(k.client_ip)};
  // The status, folder and upload counters are not named, so they start at the table's defaults.
  // The package row goes in before the file rows that carry its id.
  if (auto r = co_await run(conn,
                            "INSERT INTO cloud_packages (id, portal_token, owner_sub, grant_token, grant_expires_at, "
                            "sender_name, sender_email, package_name, message, tag, declared_files, declared_bytes, "
                            "created_at, client_ip) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14)",
                            p);
      !r)
    co_return co_await rolled_back(conn, std::move(r).error());
  // One type for each placeholder of the prepared INSERT below, in the same order: package id,
  // path, size.
  const std::vector<pg::Type> types = {pg::Type::Text, pg::Type::Text, pg::Type::Int8};
  {
    auto op = conn.prepare("INSERT INTO cloud_package_files (package_id, path, size) VALUES ($1,$2,$3)", types);
    if (auto r = co_await std::move(op); !r) co_return co_await rolled_back(conn, std::move(r).error());
  }
  // The statement is prepared once and run for each file, which spares parsing it again for long
  // lists. The first failure, such as a duplicate path if the table forbids it, undoes the package
  // row as well.
  for (const DeclaredFile& f : files) {
    const std::vector<Param> row = {Param::text(k.id), Param::text(f.path),
                                    Param::i64(static_cast<std::int64_t>(f.size))};
    auto op = conn.run_prepared(row);
    if (auto r = co_await std::move(op); !r) co_return co_await rolled_back(conn, std::move(r).error());
  }
  if (auto c = co_await conn.commit(); !c) co_return unexpected(std::move(c).error());
  co_return pg::PgResult<void>{};
}

// Nothing means that the path was not declared for this package; the comparison is exact. The
// second field of the result tells whether the file has already been marked as uploaded.
asio::awaitable<pg::PgResult<std::optional<FileRow>>> select_declared_file(pg::Conn& conn, std::string id,
                                                                           std::string path) {
  const std::vector<Param> p = {Param::text(id), Param::text(path)};
  auto r = co_await run(conn, "SELECT size, uploaded_at FROM cloud_package_files WHERE package_id = $1 AND path = $2",
                        p);
  if (!r) co_return unexpected(std::move(r).error());
  if (r->size() == 0) co_return std::optional<FileRow>();
  co_return std::optional<FileRow>(FileRow{r->i64(0, 0).value_or(0), !r->is_null(0, 1)});
}

// Sets the folder only while it is still NULL, so of several first uploads running at once just
// one gets its name back. The others, like an unknown id, get nothing and can read the winning
// name with select_folder.
asio::awaitable<pg::PgResult<std::optional<std::string>>> claim_folder(pg::Conn& conn, std::string id,
                                                                       std::string folder) {
  const std::vector<Param> p = {Param::text(id), Param::text(folder)};
  co_return co_await one_text(conn, "UPDATE cloud_packages SET folder = $2 WHERE id = $1 AND folder IS NULL "
                                    "RETURNING folder",
                              p);
}

// Nothing can mean either an unknown package or a folder that has not been claimed yet.
asio::awaitable<pg::PgResult<std::optional<std::string>>> select_folder(pg::Conn& conn, std::string id) {
  const std::vector<Param> p = {Param::text(id)};
  co_return co_await one_text(conn, "SELECT folder FROM cloud_packages WHERE id = $1", p);
}

// Tests and charges the portal's byte budget in one statement, so two uploads cannot both take the
// last free bytes. False covers a spent budget as well as an unknown, disabled or revoked portal;
// the portal's expiry is not tested here.
asio::awaitable<pg::PgResult<bool>> reserve_window(pg::Conn& conn, std::string token, std::int64_t now,
                                                   std::int64_t window, std::int64_t bytes) {
  const std::vector<Param> p = {Param::text(token), Param::i64(now), Param::i64(window), Param::i64(bytes)};
  // With day_start 1000, window 100, day_bytes 80 and a maximum of 100, asking for 30 at 1050
  // fails because 80 + 30 is over 100. At 1100 the window has ended, the old count is taken as 0,
  // and the row becomes day_bytes 30, day_start 1100. Both SET expressions see the old row, so
  // resetting day_start does not disturb the day_bytes case. The window starts at its first
  // reservation, not at midnight.
  co_return co_await changed(
      conn,
      "UPDATE cloud_portals SET day_bytes = CASE WHEN day_start + $3::bigint <= $2::bigint THEN $4::bigint "
      "ELSE day_bytes + $4::bigint END, day_start = CASE WHEN day_start + $3::bigint <= $2::bigint THEN $2::bigint "
      "ELSE day_start END WHERE token = $1 AND NOT revoked AND enabled AND (CASE WHEN day_start + $3::bigint <= "
      "$2::bigint THEN 0 ELSE day_bytes END) + $4::bigint <= max_daily_bytes",
      p);
}

// Gives 0 for an unknown token, the same value as a window that has start 0.
asio::awaitable<pg::PgResult<std::int64_t>> select_day_start(pg::Conn& conn, std::string token) {
  const std::vector<Param> p = {Param::text(token)};
  co_return co_await one_i64(conn, "SELECT day_start FROM cloud_portals WHERE token = $1", p);
}

// Gives back reserved bytes by lowering the current counter. The floor of 0 matters once the
// window has restarted with a smaller count: refunding 50 from a counter of 30 leaves 0, where a
// negative count would enlarge the budget.
asio::awaitable<pg::PgResult<void>> refund_window(pg::Conn& conn, std::string token, std::int64_t bytes) {
  const std::vector<Param> p = {Param::text(token), Param::i64(bytes)};
  co_return co_await exec(conn, "UPDATE cloud_portals SET day_bytes = GREATEST(0, day_bytes - $2) WHERE token = $1",
                          p);
}

// True only for the call that first marks the file, because the IS NULL test fails from then on. A
// repeated upload of the same path therefore gets false and keeps the first time, which tells the
// caller not to count the file again.
asio::awaitable<pg::PgResult<bool>> mark_uploaded(pg::Conn& conn, std::string id, std::string path,
                                                  std::int64_t now) {
  const std::vector<Param> p = {Param::text(id), Param::text(path), Param::i64(now)};
  co_return co_await changed(conn,
                             "UPDATE cloud_package_files SET uploaded_at = $3 WHERE package_id = $1 AND path = $2 "
                             "AND uploaded_at IS NULL",
                             p);
}

// Adds one file on every call without checking for repeats, so it relies on the caller to call it
// once per file, as the result of mark_uploaded allows. The addition happens in the database, so
// parallel uploads do not lose each other's counts.
asio::awaitable<pg::PgResult<void>> add_package_file(pg::Conn& conn, std::string id, std::int64_t bytes) {
  const std::vector<Param> p = {Param::text(id), Param::i64(bytes)};
  co_return co_await exec(conn, "UPDATE cloud_packages SET files = files + 1, bytes = bytes + $2 WHERE id = $1", p);
}

// Creates the month's row on first use and adds to it afterwards. ON CONFLICT needs a unique key
// on (user_sub, ym).
asio::awaitable<pg::PgResult<void>> add_portal_ingress(pg::Conn& conn, std::string sub, std::string month,
                                                       std::int64_t bytes) {
  const std::vector<Param> p = {Param::text(sub), Param::text(month), Param::i64(bytes)};
  co_return co_await exec(conn,
                          "INSERT INTO cloud_traffic (user_sub, ym, portal_ingress) VALUES ($1,$2,$3) "
                          "ON CONFLICT (user_sub, ym) DO UPDATE SET portal_ingress = "
                          "cloud_traffic.portal_ingress + EXCLUDED.portal_ingress",
                          p);
}

// Returns only files that have been marked as uploaded, so declared files that did not arrive are
// left out. Sorting by path gives the same order on each read.
asio::awaitable<pg::PgResult<std::vector<LandedFile>>> select_landed(pg::Conn& conn, std::string id) {
  const std::vector<Param> p = {Param::text(id)};
  auto r = co_await run(conn,
                        "SELECT path, size, uploaded_at FROM cloud_package_files WHERE package_id = $1 AND "
                        "uploaded_at IS NOT NULL ORDER BY path",
                        p);
  if (!r) co_return unexpected(std::move(r).error());
  std::vector<LandedFile> out;
  for (int i = 0; i < r->size(); ++i)
    out.push_back(LandedFile{std::string(r->get(i, 0)), r->i64(i, 1).value_or(0), r->i64(i, 2).value_or(0)});
  co_return out;
}

// An unknown package yields a default DeclaredCounts instead of an error or an empty result.
asio::awaitable<pg::PgResult<DeclaredCounts>> select_declared_counts(pg::Conn& conn, std::string id) {
  const std::vector<Param> p = {Param::text(id)};
  auto r = co_await run(conn, "SELECT declared_files, declared_bytes FROM cloud_packages WHERE id = $1", p);
  if (!r) co_return unexpected(std::move(r).error());
  if (r->size() == 0) co_return DeclaredCounts{};
  co_return DeclaredCounts{r->i64(0, 0).value_or(0), r->i64(0, 1).value_or(0)};
}

// Moves the package from uploading to complete; the status test lets only one call win against a
// second completion or an abandonment. The files and bytes passed in replace the running totals of
// add_package_file rather than adding to them.
asio::awaitable<pg::PgResult<bool>> complete_package_row(pg::Conn& conn, std::string id, std::int64_t now,
                                                         std::int32_t files, std::int64_t bytes,
                                                         std::optional<std::string> error) {
  const std::vector<Param> p = {Param::text(id),    Param::text(std::string("complete")), Param::i64(now),
                                Param::i32(files),  Param::i64(bytes),       Param::text(error),
                                Param::text(std::string("uploading"))};
  co_return co_await changed(conn,
                             "UPDATE cloud_packages SET status = $2, completed_at = $3, files = $4, bytes = $5, "
                             "error = $6 WHERE id = $1 AND status = $7",
                             p);
}

// Each call counts one more package, so it belongs after a complete_package_row that returned
// true; calling it after false would count the same package twice.
asio::awaitable<pg::PgResult<void>> add_portal_totals(pg::Conn& conn, std::string token, std::int64_t bytes) {
  const std::vector<Param> p = {Param::text(token), Param::i64(bytes)};
  co_return co_await exec(conn, "UPDATE cloud_portals SET packages = packages + 1, bytes = bytes + $2 WHERE token = $1",
                          p);
}

// Acts only on a package that is still uploading and leaves a completed one alone. The result does
// not say which happened, since matching no row is also a success.
asio::awaitable<pg::PgResult<void>> abandon_package(pg::Conn& conn, std::string id, std::string error) {
  const std::vector<Param> p = {Param::text(id), Param::text(std::string("abandoned")), Param::text(error),
                                Param::text(std::string("uploading"))};
  co_return co_await exec(conn, "UPDATE cloud_packages SET status = $2, error = $3 WHERE id = $1 AND status = $4", p);
}

// The enabled and revoked flags, the window and the totals are not listed and take the table's
// defaults. An absent password or expiry goes through the optional helpers instead of being given
// a made-up value.
asio::awaitable<pg::PgResult<void>> insert_portal(pg::Conn& conn, const NewPortal& n) {
  const std::vector<Param> p = {Param::text(n.token),         Param::text(n.owner_sub),
                                Param::text(n.name),          Param::text(n.message),
                                Param::text(n.dest_path),     Param::boolean(n.require_email),
                                opt_bytes(n.pass_salt),       opt_bytes(n.pass_hash),
                                Param::i64(n.max_package_bytes), Param::i64(n.max_daily_bytes),
                                Param::text(n.notify_emails), opt_i64(n.expires_at),
                                Param::i64(n.created_at)};
  co_return co_await exec(conn,
                          "INSERT INTO cloud_portals (token, owner_sub, name, message, dest_path, require_email, "
                          "pass_salt, pass_hash, max_package_bytes, max_daily_bytes, notify_emails, expires_at, "
                          "created_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13)",
                          p);
}

// ------------------------------------------------------------------ the owner's side

asio::awaitable<pg::PgResult<std::vector<PortalRow>>> select_owner_portals(pg::Conn& conn, std::string sub) {
  // Revoked and disabled portals are included, newest first, up to the 500 rows the statement
  // allows.
  const std::vector<Param> p = {Param::text(sub)};
  auto r = co_await run(conn, kSelectOwnerPortals.c_str(), p);
  if (!r) co_return unexpected(std::move(r).error());
  std::vector<PortalRow> out;
  for (int i = 0; i < r->size(); ++i) out.push_back(portal_from_row(*r, i));
  co_return out;
}

// Has three answers: nothing when this owner has no such portal, true when it is revoked, and
// false when it is not. This lets a caller explain a false from update_portal.
asio::awaitable<pg::PgResult<std::optional<bool>>> select_revoked(pg::Conn& conn, std::string token, std::string sub) {
  const std::vector<Param> p = {Param::text(token), Param::text(sub)};
  auto r = co_await run(conn, "SELECT revoked FROM cloud_portals WHERE token = $1 AND owner_sub = $2", p);
  if (!r) co_return unexpected(std::move(r).error());
  if (r->size() == 0) co_return std::optional<bool>();
  co_return std::optional<bool>(flag(*r, 0, 0));
}

// Clears enabled together with setting revoked. As update_portal skips revoked rows, it cannot
// switch the portal on again. Repeating the call changes nothing, and a token of another owner
// matches no row.
asio::awaitable<pg::PgResult<void>> revoke_portal_row(pg::Conn& conn, std::string token, std::string sub) {
  const std::vector<Param> p = {Param::text(token), Param::text(sub)};
  co_return co_await exec(
      conn, "UPDATE cloud_portals SET revoked = TRUE, enabled = FALSE WHERE token = $1 AND owner_sub = $2", p);
}

// Writes every setting, not just the changed ones, so the caller must pass the current salt and
// hash to keep a password. The window counter is untouched: with 80 bytes used, lowering the daily
// maximum to 50 blocks new reservations until the window restarts. False means an unknown, foreign
// or revoked portal.
asio::awaitable<pg::PgResult<bool>> update_portal(pg::Conn& conn, std::string token, std::string sub,
                                                  const PortalSettings& s) {
  const std::vector<Param> p = {Param::text(token),          Param::text(sub),
                                Param::text(s.name),         Param::text(s.message),
                                Param::text(s.dest_path),    Param::boolean(s.require_email),
                                opt_bytes(s.pass_salt),      opt_bytes(s.pass_hash),
                                Param::i64(s.max_package_bytes), Param::i64(s.max_daily_bytes),
                                Param::text(s.notify_emails), opt_i64(s.expires_at),
                                Param::boolean(s.enabled)};
  co_return co_await changed(conn,
                             "UPDATE cloud_portals SET name = $3, message = $4, dest_path = $5, require_email = $6, "
                             "pass_salt = $7, pass_hash = $8, max_package_bytes = $9, max_daily_bytes = $10, "
                             "notify_emails = $11, expires_at = $12, enabled = $13 WHERE token = $1 AND "
                             "owner_sub = $2 AND NOT revoked",
                             p);
}

// The bound is exclusive: a package created or completed exactly at since is not returned.
asio::awaitable<pg::PgResult<std::vector<PackageListRow>>> select_owner_packages(pg::Conn& conn, std::string sub,
                                                                                std::int64_t since) {
  const std::vector<Param> p = {Param::text(sub), Param::i64(since)};
  co_return co_await package_list(conn, kSelectOwnerPackages.c_str(), p);
}

asio::awaitable<pg::PgResult<std::vector<PackageListRow>>> select_portal_packages(pg::Conn& conn, std::string token,
                                                                                 std::string sub) {
  const std::vector<Param> p = {Param::text(token), Param::text(sub)};
  co_return co_await package_list(conn, kSelectPortalPackages.c_str(), p);
}

// The file rows go first because their ownership test looks up the package row; with the order
// reversed, the EXISTS would find nothing and the file rows would stay. False means that this
// owner has no such package.
asio::awaitable<pg::PgResult<bool>> delete_owner_package(pg::Conn& conn, std::string id, std::string sub) {
  const std::vector<Param> p = {Param::text(id), Param::text(sub)};
  // The ownership condition is part of both statements: no read before
  // them, and another owner's rows are never touched.
  if (auto files = co_await exec(conn,
                                 "DELETE FROM cloud_package_files WHERE package_id = $1 AND EXISTS (SELECT 1 FROM "
                                 "cloud_packages WHERE id = $1 AND owner_sub = $2)",
                                 p);
      !files)
    co_return unexpected(std::move(files).error());
  co_return co_await changed(conn, "DELETE FROM cloud_packages WHERE id = $1 AND owner_sub = $2", p);
}

// ------------------------------------------------------------------ the janitor

asio::awaitable<pg::PgResult<std::uint64_t>> abandon_expired_packages(pg::Conn& conn, std::int64_t now,
                                                                      std::string error) {
  // A grant counts as expired from the very moment it ends: with grant_expires_at 1000, a run at
  // now = 1000 already abandons the package. The result is the number of packages changed.
  const std::vector<Param> p = {Param::i64(now), Param::text(std::string("abandoned")), Param::text(error),
                                Param::text(std::string("uploading"))};
  co_return co_await count_changed(
      conn, "UPDATE cloud_packages SET status = $2, error = $3 WHERE status = $4 AND grant_expires_at <= $1", p);
}

// Removes packages that stopped without claiming a folder. Those still uploading are spared, as
// they may yet claim one, so expired packages qualify only after abandon_expired_packages has
// changed their status. File rows go first because they are found through the package rows; the
// count covers packages only.
asio::awaitable<pg::PgResult<std::uint64_t>> delete_folderless_packages(pg::Conn& conn) {
  const std::vector<Param> p = {Param::text(std::string("uploading"))};
  (void)co_await exec(conn,
                      "DELETE FROM cloud_package_files WHERE package_id IN (SELECT id FROM cloud_packages WHERE "
                      "folder IS NULL AND status <> $1)",
                      p);
  co_return co_await count_changed(conn, "DELETE FROM cloud_packages WHERE folder IS NULL AND status <> $1", p);
}

// Finds abandoned packages that have a folder but no counted file. The limit bounds one batch, and
// without an ORDER BY the choice of rows is arbitrary, so repeated runs make progress only if the
// candidates' rows are then removed.
asio::awaitable<pg::PgResult<std::vector<SweepCandidate>>> select_empty_abandoned(pg::Conn& conn, std::int64_t limit) {
  const std::vector<Param> p = {Param::text(std::string("abandoned")), Param::i64(limit)};
  auto r = co_await run(conn,
                        "SELECT id, owner_sub, folder FROM cloud_packages WHERE status = $1 AND folder IS NOT NULL "
                        "AND files = 0 LIMIT $2",
                        p);
  if (!r) co_return unexpected(std::move(r).error());
  std::vector<SweepCandidate> out;
  for (int i = 0; i < r->size(); ++i)
    out.push_back(SweepCandidate{std::string(r->get(i, 0)), std::string(r->get(i, 1)), std::string(r->get(i, 2))});
  co_return out;
}

// Has no owner or status condition, unlike delete_owner_package, so the caller must already have
// chosen the id, for example from select_empty_abandoned.
asio::awaitable<pg::PgResult<bool>> delete_package_rows(pg::Conn& conn, std::string id) {
  const std::vector<Param> p = {Param::text(id)};
  (void)co_await exec(conn, "DELETE FROM cloud_package_files WHERE package_id = $1", p);
  co_return co_await changed(conn, "DELETE FROM cloud_packages WHERE id = $1", p);
}

// Clears the sender address on packages created at or before cutoff, whatever their status, and
// keeps the rows. The IS NOT NULL test avoids rewriting rows already cleared and makes the count
// show only new removals.
asio::awaitable<pg::PgResult<std::uint64_t>> forget_client_ips(pg::Conn& conn, std::int64_t cutoff) {
  const std::vector<Param> p = {Param::i64(cutoff)};
  co_return co_await count_changed(
      conn, "UPDATE cloud_packages SET client_ip = NULL WHERE client_ip IS NOT NULL AND created_at <= $1", p);
}

}  // namespace zorva::server::portal
