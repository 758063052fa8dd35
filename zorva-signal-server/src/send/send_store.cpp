/*
 * Runs the PostgreSQL statements behind send batches, from creation through completion to purge
 * and removal of the record. The functions that write two rows or count before inserting open
 * their own transaction and end it on every path, while the others are single statements on the
 * caller's connection. Results keep two kinds of "no" apart: the error side is a database failure,
 * while false or an empty optional is a normal answer such as a full quota or a missing row. A
 * send's life is held in its columns: expires_at can only go down, share_token is set once, and
 * purged_at marks the row for later deletion.
 */
#include "send/send_store.hpp"

namespace zorva::server::send {

namespace asio = boost::asio;
using pg::Param;

namespace {

// The error is taken by value so that it lives in this coroutine across the rollback. The
// rollback's own result is dropped, so the caller sees the failure that ended the transaction and
// not a later one.
template <class T>
asio::awaitable<pg::PgResult<T>> rolled_back(pg::Conn& conn, pg::PgError e) {
  (void)co_await conn.rollback();
  co_return unexpected(std::move(e));
}

// The parameters are held by reference until the query has finished, so the caller must await the
// result while its vector is still alive, as the functions below do.
asio::awaitable<pg::PgResult<pg::Rows>> run(pg::Conn& conn, const char* sql, const std::vector<Param>& p) {
  auto op = conn.query(sql, p);
  co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<pg::PgResult<bool>> insert_send_below(pg::Conn& conn, const NewSend& s, std::int64_t now,
                                                      std::int64_t max_active) {
  // A failed begin leaves nothing to roll back, so the error goes straight out.
  if (auto b = co_await conn.begin(); !b) co_return unexpected(std::move(b).error());
  const std::vector<Param> owner = {Param::text(s.owner_sub)};
  // One owner's creations wait for each other here until their commit.
  if (auto l = co_await run(conn, "SELECT pg_advisory_xact_lock(hashtext('cloud_sends:' || $1))", owner); !l)
    co_return co_await rolled_back<bool>(conn, std::move(l).error());
  const std::vector<Param> count_p = {Param::text(s.owner_sub), Param::i64(now)};
  // This has to be a separate statement after the lock. Under read committed it then takes a new
  // snapshot and sees the rows that the previous holder of the lock committed. Counted before the
  // lock, two creations could both see 49 and both insert.
  auto n = co_await run(conn, "SELECT COUNT(*) FROM cloud_sends WHERE owner_sub = $1 AND expires_at > $2", count_p);
  if (!n) co_return co_await rolled_back<bool>(conn, std::move(n).error());
  // With max_active 50, a count of 49 goes on to the insert and a count of 50 stops here. The
  // rollback also frees the owner's lock, which lasts as long as the transaction.
  if (n->i64(0, 0).value_or(0) >= max_active) {
    (void)co_await conn.rollback();
    co_return false;
  }
  // The order of these values must match the column list, since the placeholders bind by position.
  const std::vector<Param> p = {Param::text(s.id),      Param::text(s.owner_sub),    Param::text(s.name),
                                Param::text(s.message), Param::i64(s.created_at), Param::i64(s.expires_at)};
  auto ins = co_await run(conn,
                          "INSERT INTO cloud_sends (id, owner_sub, name, message, created_at, expires_at) "
                          "VALUES ($1, $2, $3, $4, $5, $6)",
                          p);
  if (!ins) co_return co_await rolled_back<bool>(conn, std::move(ins).error());
  if (auto c = co_await conn.commit(); !c) co_return unexpected(std::move(c).error());
  co_return true;
}

// The revoked test is in the join condition and not in WHERE, so a send whose link was revoked
// stays in the list with empty link columns. The id in the ordering settles equal creation times,
// which keeps the cut at the limit stable.
asio::awaitable<pg::PgResult<std::vector<SendListRow>>> select_active_sends(pg::Conn& conn, std::string owner,
                                                                           std::int64_t now, std::int64_t limit) {
  const std::vector<Param> p = {Param::text(owner), Param::i64(now), Param::i64(limit)};
  auto r = co_await run(conn,
                        "SELECT s.id, s.name, s.message, s.created_at, s.expires_at, s.completed_at, sh.token, "
                        "sh.downloads, sh.max_downloads, sh.pass_hash IS NOT NULL "
                        "FROM cloud_sends s LEFT JOIN cloud_shares sh ON sh.token = s.share_token AND NOT sh.revoked "
                        "WHERE s.owner_sub = $1 AND s.expires_at > $2 ORDER BY s.created_at DESC, s.id LIMIT $3",
                        p);
  if (!r) co_return unexpected(std::move(r).error());
  std::vector<SendListRow> out;
  for (int i = 0; i < r->size(); ++i) {
    // Columns are read by position and must follow the SELECT list. Those read with opt or without
    // a default can stay empty: completed_at is NULL until completion, and the link columns are
    // NULL without a live link.
    SendListRow row{std::string(r->get(i, 0)), r->opt(i, 1), r->opt(i, 2), r->i64(i, 3).value_or(0),
                    r->i64(i, 4).value_or(0), r->i64(i, 5), r->opt(i, 6), r->i64(i, 7).value_or(0),
                    r->i64(i, 8), false};
    // PostgreSQL writes a true boolean as "t" in text form. Only whether a hash exists leaves the
    // database, not the hash.
    row.has_password = row.token && r->get(i, 9) == "t";
    out.push_back(std::move(row));
  }
  co_return out;
}

asio::awaitable<pg::PgResult<std::int64_t>> select_usage_bytes(pg::Conn& conn, std::string owner) {
  const std::vector<Param> p = {Param::text(owner)};
  auto r = co_await run(conn, "SELECT bytes FROM cloud_usage WHERE user_sub = $1", p);
  if (!r) co_return unexpected(std::move(r).error());
  co_return r->size() == 0 ? 0 : r->i64(0, 0).value_or(0);
}

// A purged send is filtered out here and looks the same as an unknown id or another owner's send:
// success with an empty optional.
asio::awaitable<pg::PgResult<std::optional<SendState>>> select_open_state(pg::Conn& conn, std::string id,
                                                                         std::string owner) {
  const std::vector<Param> p = {Param::text(id), Param::text(owner)};
  auto r = co_await run(conn,
                        "SELECT expires_at, completed_at FROM cloud_sends WHERE id = $1 AND owner_sub = $2 AND "
                        "purged_at IS NULL",
                        p);
  if (!r) co_return unexpected(std::move(r).error());
  if (r->size() == 0) co_return std::optional<SendState>();
  co_return SendState{r->i64(0, 0).value_or(0), r->i64(0, 1)};
}

// Unlike select_open_state this also returns purged rows, so the caller must test expires_at
// itself before it acts on the record.
asio::awaitable<pg::PgResult<std::optional<SendRecord>>> select_send(pg::Conn& conn, std::string id,
                                                                    std::string owner) {
  const std::vector<Param> p = {Param::text(id), Param::text(owner)};
  auto r = co_await run(conn,
                        "SELECT name, message, expires_at, share_token FROM cloud_sends WHERE id = $1 AND owner_sub = $2",
                        p);
  if (!r) co_return unexpected(std::move(r).error());
  if (r->size() == 0) co_return std::optional<SendRecord>();
  co_return SendRecord{r->opt(0, 0), r->opt(0, 1), r->i64(0, 2).value_or(0), r->opt(0, 3)};
}

asio::awaitable<pg::PgResult<bool>> complete_with_link(pg::Conn& conn, std::string id, const cloud::NewShare& link) {
  if (auto b = co_await conn.begin(); !b) co_return unexpected(std::move(b).error());
  // The link's created_at doubles as the send's completed_at, so the two rows carry the same time.
  const std::vector<Param> p = {Param::text(id), Param::text(link.owner_sub), Param::i64(link.created_at),
                                Param::text(link.token)};
  // The row lock of the first update makes a second completion wait here and
  // then find the token set.
  auto set = co_await run(conn,
                          "UPDATE cloud_sends SET completed_at = $3, share_token = $4 WHERE id = $1 AND "
                          "owner_sub = $2 AND share_token IS NULL",
                          p);
  if (!set) co_return co_await rolled_back<bool>(conn, std::move(set).error());
  // Zero rows means that the id is unknown, that it belongs to another owner or that a token is
  // already set. The caller has to read the row again to tell these apart.
  if (set->affected() != 1) {
    (void)co_await conn.rollback();
    co_return false;
  }
  // The insert runs after the update has won, so a losing completion creates no link. If the
  // insert fails, the rollback also takes the token off the send, which can then be completed
  // again.
  if (auto ins = co_await cloud::insert_share(conn, link); !ins)
    co_return co_await rolled_back<bool>(conn, std::move(ins).error());
  if (auto c = co_await conn.commit(); !c) co_return unexpected(std::move(c).error());
  co_return true;
}

// The outer optional tells whether the row exists and the inner one whether its token is set. With
// the result wrapper around both, a caller goes through three levels to reach the string.
asio::awaitable<pg::PgResult<std::optional<std::optional<std::string>>>> select_share_token(pg::Conn& conn,
                                                                                           std::string id,
                                                                                           std::string owner) {
  const std::vector<Param> p = {Param::text(id), Param::text(owner)};
  auto r = co_await run(conn, "SELECT share_token FROM cloud_sends WHERE id = $1 AND owner_sub = $2", p);
  if (!r) co_return unexpected(std::move(r).error());
  if (r->size() == 0) co_return std::optional<std::optional<std::string>>();
  co_return std::optional<std::optional<std::string>>(r->opt(0, 0));
}

// LEAST keeps the earlier time: with now 3000, an expiry of 5000 becomes 3000 and one of 2000
// stays. An id that matches no row is a success too, which lets a deletion be repeated.
asio::awaitable<pg::PgResult<void>> shorten_expiry(pg::Conn& conn, std::string id, std::string owner,
                                                   std::int64_t now) {
  const std::vector<Param> p = {Param::text(id), Param::text(owner), Param::i64(now)};
  auto r = co_await run(conn,
                        "UPDATE cloud_sends SET expires_at = LEAST(expires_at, $3) WHERE id = $1 AND owner_sub = $2",
                        p);
  if (!r) co_return unexpected(std::move(r).error());
  co_return pg::PgResult<void>{};
}

// The purged_at IS NULL test makes this a claim: of several calls for one send, a single one
// changes the row and gets true. A missing row gives false as well.
asio::awaitable<pg::PgResult<bool>> mark_purged(pg::Conn& conn, std::string id, std::string owner, std::int64_t now) {
  const std::vector<Param> p = {Param::text(id), Param::text(owner), Param::i64(now)};
  auto r = co_await run(conn,
                        "UPDATE cloud_sends SET purged_at = $3 WHERE id = $1 AND owner_sub = $2 AND purged_at IS NULL",
                        p);
  if (!r) co_return unexpected(std::move(r).error());
  co_return r->affected() == 1;
}

// The path must be spelled exactly as it was stored with the link. Deleting nothing is a success.
asio::awaitable<pg::PgResult<void>> delete_folder_link(pg::Conn& conn, std::string owner, std::string path) {
  const std::vector<Param> p = {Param::text(owner), Param::text(path)};
  auto r = co_await run(conn, "DELETE FROM cloud_shares WHERE owner_sub = $1 AND path = $2", p);
  if (!r) co_return unexpected(std::move(r).error());
  co_return pg::PgResult<void>{};
}

namespace {

// Serves both a SELECT and a DELETE with RETURNING. The statement must take the time as its only
// parameter and give id and owner_sub as its first two columns, in that order.
asio::awaitable<pg::PgResult<std::vector<SendRef>>> send_refs(pg::Conn& conn, const char* sql, std::int64_t t) {
  const std::vector<Param> p = {Param::i64(t)};
  auto r = co_await run(conn, sql, p);
  if (!r) co_return unexpected(std::move(r).error());
  std::vector<SendRef> out;
  for (int i = 0; i < r->size(); ++i) out.push_back(SendRef{std::string(r->get(i, 0)), std::string(r->get(i, 1))});
  co_return out;
}

}  // namespace

// This only reads, so a send is returned again on the next call until mark_purged takes it out of
// the set.
asio::awaitable<pg::PgResult<std::vector<SendRef>>> select_expired_sends(pg::Conn& conn, std::int64_t now) {
  co_return co_await send_refs(conn,
                               "SELECT id, owner_sub FROM cloud_sends WHERE expires_at <= $1 AND purged_at IS NULL "
                               "ORDER BY expires_at LIMIT 200",
                               now);
}

// PostgreSQL has no LIMIT on DELETE, so the subquery picks the batch. Sends that were never marked
// purged are not touched, however old they are.
asio::awaitable<pg::PgResult<std::vector<SendRef>>> delete_purged_sends(pg::Conn& conn, std::int64_t cutoff) {
  co_return co_await send_refs(conn,
                               "DELETE FROM cloud_sends WHERE id IN (SELECT id FROM cloud_sends WHERE purged_at IS NOT "
                               "NULL AND purged_at <= $1 LIMIT 200) RETURNING id, owner_sub",
                               cutoff);
}

}  // namespace zorva::server::send
