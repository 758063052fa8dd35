// The session store: schema, pooled connections, the insert of finished
// connections and the maintenance task. All SQL of the store is in this file.
#include "store/store.hpp"

#include <algorithm>
#include <climits>
#include <map>

#include <boost/asio/use_awaitable.hpp>

#include <zorva/core/json.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/server/env.hpp>
#include <zorva/server/hub.hpp>
#include <zorva/server/log.hpp>
#include <zorva/server/store_texts.hpp>

#include "store/archive.hpp"
#include "store/sqlite_import.hpp"

namespace zorva::server {

namespace asio = boost::asio;

// Runs against a new table and an old one alike, so every statement carries IF NOT EXISTS. A new
// column belongs in both the CREATE and an ALTER: the CREATE does nothing where the table exists,
// and the ALTER does nothing where the column does.
const char* const kSchemaBatch =
    "CREATE TABLE IF NOT EXISTS sessions ("
    "id BIGSERIAL PRIMARY KEY, "
    "session_id BIGINT, "
    "user_sub TEXT, "
    "username TEXT, "
    "plan TEXT NOT NULL DEFAULT 'free', "
    "ip TEXT, "
    "country TEXT, "
    "city TEXT, "
    "role TEXT, "
    "transport TEXT, "
    "bytes BIGINT NOT NULL DEFAULT 0, "
    "connected_at BIGINT NOT NULL, "
    "disconnected_at BIGINT, "
    "app_version TEXT, "
    "platform TEXT, "
    "sig_rev INT, "
    "wire_rev INT, "
    "rejected TEXT, "
    "rungs TEXT);"
    "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS app_version TEXT;"
    "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS platform    TEXT;"
    "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS sig_rev     INT;"
    "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS wire_rev    INT;"
    "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS rejected    TEXT;"
    "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS rungs       TEXT;"
    "CREATE INDEX IF NOT EXISTS idx_sessions_user      ON sessions(user_sub);"
    "CREATE INDEX IF NOT EXISTS idx_sessions_country   ON sessions(country);"
    "CREATE INDEX IF NOT EXISTS idx_sessions_connected ON sessions(connected_at);";

namespace {

// Names every column but id, which the sequence fills. The order of $1 to $18 is the order of the
// parameter vector in insert_session, so a new column changes the list, the placeholders and that
// vector together.
constexpr const char* kInsert =
    "INSERT INTO sessions (session_id,user_sub,username,plan,ip,country,city,role,transport,bytes,"
    "connected_at,disconnected_at,app_version,platform,sig_rev,wire_rev,rejected,rungs) VALUES "
    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18)";
constexpr const char* kPrune = "DELETE FROM sessions WHERE connected_at < $1";
// Oldest rows first, with id breaking ties, so that a batch limit cuts at a definite place. The
// Col enum in archived_line and the indexes 0 and 11 in archive_old_sessions depend on this column
// order.
constexpr const char* kSelectOld =
    "SELECT id,session_id,user_sub,username,plan,ip,country,city,role,transport,bytes,connected_at,"
    "disconnected_at,app_version,platform,sig_rev,wire_rev,rejected,rungs FROM sessions WHERE "
    "connected_at < $1 ORDER BY connected_at ASC, id ASC LIMIT $2";
// Deletes by id and not by the cutoff, so a row that was inserted after the select, and is in no
// archive file, stays in the table.
constexpr const char* kDeleteIds = "DELETE FROM sessions WHERE id = ANY($1)";

// Upper bound for the bytes of one row, used by insert_session and migrate_sqlite. It lies far
// below INT64_MAX, so the cast to the signed column type keeps the value.
constexpr std::uint64_t kBytesCap = 1ull << 50;

// Declared here because store_client calls it long before its definition.
void start_maintenance(const SessionStore& store);

}  // namespace

// Whole seconds, the unit of connected_at and of cutoff_for. A clock set in the settings replaces
// the system clock. 1999 ms gives 1, and a time before 1970 gives 0.
std::int64_t StoreShared::unix_now() const {
  const rt::Clock& c = settings.clock ? *settings.clock : rt::SystemClock::instance();
  std::int64_t ms = c.unix_ms();
  return ms < 0 ? 0 : ms / 1000;
}

bool SessionStore::has_pool() const { return s_ && s_->pool; }
std::shared_ptr<pg::Pool> SessionStore::pool() const { return s_ ? s_->pool : nullptr; }

// Returns a store in every case. Without a URL, or with one that check_conninfo rejects, the pool
// stays null, and has_pool then reports the history as disabled; the rejected URL is also printed
// with its error.
SessionStore pg_config_from_url(const std::optional<std::string>& url, asio::any_io_executor io,
                                StoreSettings settings) {
  auto s = std::make_shared<StoreShared>();
  s->io = io;
  s->settings = settings;
  if (url) {
    if (auto ok = pg::check_conninfo(*url); !ok)
      eprint_line(std::string(store_texts::kBadUrl1) + ok.error().text + store_texts::kBadUrl2);
    else
      s->pool = pg::Pool::create(*url, io, 8);
  }
  return SessionStore(std::move(s));
}

// The way to a connection for all operations of the store, in fixed steps: pool, schema,
// maintenance task, connection. The store is taken by reference, so the caller must keep it alive
// until the await ends; the callers here hold it in their own coroutine frames.
asio::awaitable<Result<pg::Conn>> store_client(const SessionStore& store) {
  if (!store.has_pool()) co_return fail(store_texts::kHistoryDisabled);
  StoreShared& s = *store.shared();
  auto acquire = s.pool->acquire();
  auto conn = co_await std::move(acquire);
  if (!conn) co_return fail(store_texts::kPoolPrefix + conn.error().text);

  // The schema cell: one caller runs the batch, the others wait for its
  // outcome; after a failure the next caller tries again.
  auto enter = s.schema.enter();
  // A caller that waits here already holds its own connection. Once the schema is in place the
  // branch is passed over, so later calls cost no extra statement.
  if (auto turn = co_await std::move(enter)) {
    s.schema_runs.fetch_add(1);
    auto r = co_await conn->batch(kSchemaBatch);
    if (!r) co_return fail(store_texts::kSchemaPrefix + r.error().text);
    // Must be reached only after the batch went through. The return above leaves the turn without
    // it, which is what lets another caller try again.
    turn->succeeded();
  }
  // Runs on every call and is cheap after the first, since the started flag turns it into a
  // return. It stands after the schema step so that the task does not start before the table
  // exists.
  start_maintenance(store);
  co_return std::move(*conn);
}

// Builds the JSON by hand so that empty members can be left out. Two entries, one with rung "a"
// and ms 12, one with only err "x", give [{"rung":"a","ms":12},{"err":"x"}] if sanitize_rungs
// leaves them as they are. An entry with nothing in it becomes {}.
std::optional<std::string> rungs_text(const std::optional<std::vector<SessionRung>>& rungs) {
  if (!rungs || rungs->empty()) return std::nullopt;
  std::string out = "[";
  bool first = true;
  for (const auto& r : sanitize_rungs(*rungs)) {
    if (!first) out += ',';
    first = false;
    out += '{';
    bool any = false;
    // Puts a comma before every member but the first one written, whichever that is; `any` starts
    // anew for each entry.
    auto sep = [&] {
      if (any) out += ',';
      any = true;
    };
    if (!r.rung.empty()) {
      sep();
      out += "\"rung\":";
      json::append_string(out, r.rung);
    }
    if (r.ms != 0) {
      sep();
      out += "\"ms\":" + std::to_string(r.ms);
    }
    if (!r.err.empty()) {
      sep();
      out += "\"err\":";
      json::append_string(out, r.err);
    }
    out += '}';
  }
  out += ']';
  return out;
}

// Both ways to fail, no connection and a failed statement, put their text into `text` and meet at
// the one print at the end. Success returns before it. The caller gets no result, so a row that
// fails is reported there and not tried again.
asio::awaitable<void> insert_session(SessionStore store, LiveSession rec, std::int64_t disconnected_at) {
  std::string text;
  auto conn = co_await store_client(store);
  if (!conn) {
    text = conn.error().text;
  } else {
    // The revision columns are signed 32-bit. 2147483647 is stored as it is, while 2147483648
    // would turn negative in the cast and is stored as NULL instead.
    auto rev = [](std::optional<std::uint32_t> v) -> std::optional<std::int32_t> {
      if (!v || *v > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
      return static_cast<std::int32_t>(*v);
    };
    // One entry per placeholder of kInsert, in its order. An empty ip becomes NULL, so that
    // queries see an unknown address as absent and not as an empty text.
    std::vector<pg::Param> p = {
        pg::Param::i64(static_cast<std::int64_t>(rec.id)),
        pg::Param::text(rec.user_sub),
        pg::Param::text(rec.username),
        pg::Param::text(rec.plan),
        rec.ip.empty() ? pg::Param::null(pg::Type::Text) : pg::Param::text(rec.ip),
        pg::Param::text(rec.country),
        pg::Param::text(rec.city),
        pg::Param::text(rec.role),
        pg::Param::text(rec.transport),
        pg::Param::i64(static_cast<std::int64_t>(std::min(rec.bytes, kBytesCap))),
        pg::Param::i64(rec.connected_at),
        pg::Param::i64(disconnected_at),
        pg::Param::text(rec.app_version),
        pg::Param::text(rec.platform),
        pg::Param::i32(rev(rec.sig_rev)),
        pg::Param::i32(rev(rec.wire_rev)),
        pg::Param::text(rec.rejected),
        pg::Param::text(rungs_text(rec.rungs)),
    };
    auto op = conn->query(kInsert, p);
    auto r = co_await std::move(op);
    if (r) co_return;
    text = store_texts::kInsertPrefix + r.error().text;
  }
  eprint_line(store_texts::kInsertFailed + text);
}

// ---------------------------------------------------------------- history hook

namespace {

// Adapts the store to the SessionHistory interface. It keeps its own SessionStore, so the hook can
// be handed out apart from the store it was made from.
class StoreHistory final : public SessionHistory {
 public:
  explicit StoreHistory(SessionStore s) : store_(std::move(s)) {}
  asio::awaitable<void> insert(LiveSession record, std::int64_t disconnected_at) override {
    // History disabled: the row is dropped without a word.
    if (!store_.has_pool()) co_return;
    // The pool test above has to come first: insert_session would otherwise print the "disabled"
    // error for every finished connection.
    auto op = insert_session(store_, std::move(record), disconnected_at);
    co_await std::move(op);
  }

 private:
  SessionStore store_;
};

}  // namespace

std::shared_ptr<SessionHistory> store_history(SessionStore store) {
  return std::make_shared<StoreHistory>(std::move(store));
}

// ---------------------------------------------------------------- settings

std::optional<std::string> archive_dir() { return env_trimmed("ZORVA_LOG_ARCHIVE_DIR"); }

// Text that is absent or not a number gives 30, while a number that is too small is raised and not
// replaced: "abc" gives 30, "3" gives 7, "-5" gives 7 and "45" stays 45.
std::int64_t archive_days(const std::optional<std::string>& value) {
  std::optional<long long> n = value ? parse_signed(trim_unicode(*value)) : std::nullopt;
  if (!n) return 30;
  return *n < 7 ? 7 : *n;
}

// Unlike archive_days, a negative number counts as unusable and falls back to the default: "-1"
// gives 90. "0" is passed on as 0, which maintenance_pass takes as the switch for no pruning, and
// "1" stays 1.
std::int64_t retain_days(const std::optional<std::string>& value) {
  std::optional<long long> n = value ? parse_signed(trim_unicode(*value)) : std::nullopt;
  if (!n || *n < 0) return 90;
  return *n;
}

// With now = 1000000 and days = 7 the span is 604800 and the cutoff 395200. Both steps are checked
// because days comes from the environment and may be huge. INT64_MIN is the harmless answer, since
// no connected_at is less than it and the statements then match no row.
std::int64_t cutoff_for(std::int64_t now, std::int64_t days) {
  std::int64_t span = 0, cutoff = 0;
  if (__builtin_mul_overflow(days, std::int64_t{86400}, &span) || __builtin_sub_overflow(now, span, &cutoff))
    return INT64_MIN;
  return cutoff;
}

// ---------------------------------------------------------------- archive

namespace {

// One `sessions` row of kSelectOld as its archived line: the 19 columns as
// members in ascending key order.
std::string archived_line(const pg::Rows& rows, int i) {
  // Positions in kSelectOld, in the same order. The members below are written by key name instead,
  // so the two orders differ on purpose.
  enum Col { Id, SessionId, UserSub, Username, Plan, Ip, Country, City, Role, Transport, Bytes, ConnectedAt,
             DisconnectedAt, AppVersion, Platform, SigRev, WireRev, Rejected, Rungs };
  json::Writer w;
  auto text = [&](const char* key, int col) {
    w.key(key);
    if (rows.is_null(i, col)) w.null();
    else w.string(rows.get(i, col));
  };
  // A NULL cell yields no integer and is written as null, so all 19 keys stand in every line.
  auto integer = [&](const char* key, int col) {
    w.key(key);
    if (auto v = rows.i64(i, col)) w.i64(*v);
    else w.null();
  };
  w.begin_object();
  text("app_version", AppVersion);
  integer("bytes", Bytes);
  text("city", City);
  integer("connected_at", ConnectedAt);
  text("country", Country);
  integer("disconnected_at", DisconnectedAt);
  integer("id", Id);
  text("ip", Ip);
  text("plan", Plan);
  text("platform", Platform);
  text("rejected", Rejected);
  text("role", Role);
  w.key("rungs");
  // The column holds JSON as text. It is parsed and embedded as a value, so the archived line has
  // a real array and not a quoted string. A NULL, or text that does not parse, is written as null,
  // and the rest of the row is still archived.
  if (auto parsed = rows.is_null(i, Rungs) ? Result<json::Value>(fail("null")) : json::parse(rows.get(i, Rungs)))
    w.value(*parsed);
  else
    w.null();
  integer("session_id", SessionId);
  integer("sig_rev", SigRev);
  text("transport", Transport);
  text("user_sub", UserSub);
  text("username", Username);
  integer("wire_rev", WireRev);
  w.end_object();
  return w.take();
}

}  // namespace

// Works in batches of select, write, delete. The delete comes last, so a failure on the way leaves
// the rows in the table. Each failure ends the call and returns what earlier batches deleted; the
// rows left over still match the cutoff at the next pass.
asio::awaitable<std::uint64_t> archive_old_sessions(SessionStore store, std::string dir, std::int64_t cutoff) {
  if (!store.has_pool()) co_return 0;
  {
    std::error_code ec;
    // Done before any row is read: with an unusable directory the call ends without touching the
    // database.
    archive::fs::create_directories(dir, ec);
    if (ec) {
      eprint_line(std::string(store_texts::kDirUnusable1) + dir + store_texts::kDirUnusable2 + ec.message() +
                  store_texts::kDirUnusable3);
      co_return 0;
    }
  }
  const std::int64_t batch = store.shared()->settings.archive_batch;
  std::uint64_t total = 0;
  for (;;) {
    std::vector<std::int64_t> ids;
    archive::Groups groups;
    {
      // store_client prints nothing here and neither does this return, unlike the delete step
      // below, which reports a missing connection because files have been written by then.
      auto conn = co_await store_client(store);
      if (!conn) co_return total;
      std::vector<pg::Param> params = {pg::Param::i64(cutoff), pg::Param::i64(batch)};
      auto op = conn->query(kSelectOld, params);
      auto rows = co_await std::move(op);
      if (!rows) {
        eprint_line(store_texts::kSelectFailed + rows.error().text);
        co_return total;
      }
      if (rows->size() == 0) co_return total;
      for (int i = 0; i < rows->size(); ++i) {
        auto id = rows->i64(i, 0);
        auto at = rows->i64(i, 11);
        // A row without id or time can be neither deleted by id nor given a file, so it is left
        // out of both lists and stays in the table.
        if (!id || !at) continue;
        // One batch can span several months; the rows are gathered per file name, one line for
        // each row.
        std::string& g = groups[archive::file_name_for(*at)];
        g += archived_line(*rows, i);
        g += '\n';
        ids.push_back(*id);
      }
    }
    // The connection goes back to the pool while the files are written.
    Status written;
    try {
      // Captures by reference, so `dir` and `groups` must outlive the job. They live in this
      // coroutine's frame, which waits for the result before it goes on.
      auto append = [&dir, &groups] { return archive::append_archive_batch(dir, groups); };
      auto op = rt::run_blocking(append);
      written = co_await std::move(op);
    } catch (const std::exception& e) {
      eprint_line(store_texts::kTaskFailed1 + std::string(e.what()) + store_texts::kTaskFailed2);
      co_return total;
    }
    if (!written) {
      eprint_line(store_texts::kWriteFailed1 + written.error().text + store_texts::kWriteFailed2);
      co_return total;
    }
    // A second connection, taken after the write has succeeded. It need not be the one that ran
    // the select, since the ids carry all that the delete needs.
    auto conn = co_await store_client(store);
    if (!conn) {
      eprint_line(store_texts::kDeleteFailed + conn.error().text);
      co_return total;
    }
    std::vector<pg::Param> params = {pg::Param::i64_array(ids)};
    auto op = conn->query(kDeleteIds, params);
    auto del = co_await std::move(op);
    if (!del) {
      eprint_line(store_texts::kDeleteFailed + del.error().text);
      co_return total;
    }
    total += del->affected();
    // A batch that is not full means no more rows qualify. The test uses the ids taken and not the
    // rows read, so a batch with left-out rows also ends the loop instead of selecting the same
    // rows again.
    if (static_cast<std::int64_t>(ids.size()) < batch) co_return total;
  }
}

// An archive directory takes precedence: once it is set, the pass ends after archiving and the
// retention setting is not looked at, so a failed archive run is not followed by a prune. The
// environment is read anew here, so each pass sees the current values.
asio::awaitable<void> maintenance_pass(SessionStore store) {
  const std::int64_t now = store.shared()->unix_now();
  if (auto dir = archive_dir()) {
    const std::int64_t cutoff = cutoff_for(now, archive_days(env_trimmed("ZORVA_LOG_ARCHIVE_DAYS")));
    auto op = archive_old_sessions(store, *dir, cutoff);
    std::uint64_t n = co_await std::move(op);
    if (n > 0)
      eprint_line(store_texts::kArchived1 + std::to_string(n) + store_texts::kArchived2 + *dir);
    co_return;
  }
  std::int64_t days = retain_days(env_trimmed("ZORVA_DB_RETAIN_DAYS"));
  // Checked before a connection is taken, so a store with pruning off does no database work in its
  // passes.
  if (days == 0) co_return;
  auto conn = co_await store_client(store);
  if (!conn) co_return;
  std::vector<pg::Param> params = {pg::Param::i64(cutoff_for(now, days))};
  auto op = conn->query(kPrune, params);
  auto r = co_await std::move(op);
  if (r && r->affected() > 0)
    eprint_line(store_texts::kPruned1 + std::to_string(r->affected()) + store_texts::kPruned2);
}

namespace {

// Makes its first pass at once and then sleeps between passes. The task holds its own SessionStore
// and ends only by an exception that leaves the loop.
asio::awaitable<void> maintenance_task(SessionStore store) {
  for (;;) {
    try {
      auto op = maintenance_pass(store);
      co_await std::move(op);
    } catch (const boost::system::system_error& e) {
      // Cancellation has to leave the loop, or the task could not be stopped during a pass. This
      // handler stands before the general one because system_error derives from std::exception.
      // Other errors are printed and the next pass goes ahead.
      if (e.code() == asio::error::operation_aborted) throw;
      eprint_line(store_texts::kPassFailed + std::string(e.what()));
    } catch (const std::exception& e) {
      eprint_line(store_texts::kPassFailed + std::string(e.what()));
    }
    // Outside the try block, so an exception from the sleep ends the task. It also could not stand
    // in a handler, where co_await is not allowed.
    co_await rt::sleep_for(store.shared()->settings.maintenance_period);
  }
}

void start_maintenance(const SessionStore& store) {
  StoreShared& s = *store.shared();
  if (!s.settings.maintenance) return;
  // The exchange lets exactly one of several concurrent callers through: the first sees false, the
  // others see true and return.
  if (s.maintenance_started.exchange(true)) return;
  try {
    rt::spawn(s.io, maintenance_task(store)).detach();
  } catch (const std::exception&) {
    // The task did not start, so the flag is taken back and a later store_client call tries again.
    // The exception goes no further, and the caller still gets its connection.
    s.maintenance_started = false;
  }
}

}  // namespace

// ---------------------------------------------------------------- administration

namespace {

// The window is half open, so adjoining windows share no row, and from = to deletes nothing. A
// NULL $3 switches the user condition off; the cast gives the parameter a type where IS NULL alone
// would not.
constexpr const char* kClearWindow =
    "DELETE FROM sessions WHERE connected_at >= $1 AND connected_at < $2 AND ($3::TEXT IS NULL OR user_sub = $3)";
constexpr const char* kEraseHard = "DELETE FROM sessions WHERE user_sub = $1";
// Keeps the row, so its plan, country, transport and bytes still count in the group totals. With
// user_sub gone, a second erase of the same user no longer finds these rows.
constexpr const char* kEraseSoft =
    "UPDATE sessions SET user_sub = NULL, username = NULL, ip = NULL, city = NULL, rungs = NULL WHERE user_sub = $1";
// One fixed statement serves every combination of filters: a NULL text or array, or a zero bound,
// makes its condition true for all rows. The limit is $5 although it stands last, and the
// transport list is $6; history_rows binds in number order.
constexpr const char* kHistoryList =
    "SELECT id,user_sub,username,plan,ip,country,city,role,transport,bytes,connected_at,disconnected_at,"
    "app_version,platform,rejected,rungs FROM sessions WHERE ($1::TEXT IS NULL OR user_sub = $1) AND "
    "($2::TEXT IS NULL OR country = $2) AND ($3::BIGINT = 0 OR connected_at >= $3) AND ($4::BIGINT = 0 OR "
    "connected_at < $4) AND ($6::TEXT[] IS NULL OR transport = ANY($6)) ORDER BY connected_at DESC LIMIT $5";
// The grouping statements: one fixed text per column, so that only these
// names ever stand in a statement.
constexpr std::string_view kGroupColumns[] = {"plan", "country", "user_sub", "platform", "transport", "app_version"};
// A column name cannot be a bound parameter, so it is joined into the text; callers must have
// passed it through is_group_column first. SUM over BIGINT is NUMERIC in PostgreSQL and does not
// overflow, so the total is clamped at INT64_MAX before the cast back, which would otherwise fail.
// Rows with a NULL in the column form one group.
std::string group_statement(std::string_view column) {
  const std::string c(column);
  return "SELECT " + c + " AS k, COUNT(*)::BIGINT AS n, LEAST(GREATEST(COALESCE(SUM(bytes),0), 0), " +
         std::to_string(INT64_MAX) + ")::BIGINT AS b FROM sessions WHERE ($2::TEXT[] IS NULL OR transport = ANY($2)) " +
         "GROUP BY " + c + " ORDER BY b DESC LIMIT $1";
}
// The arrays are sorted newest first and [1] takes the head. With a session at 10 named "a" and
// one at 20 without a name, username is "a", because the FILTER drops the NULL, while plan comes
// from the session at 20. `where` must bring the GROUP BY user_sub, and user_totals_row reads the
// columns by position.
std::string user_totals_statement(const char* where) {
  return std::string(
             "SELECT user_sub, (ARRAY_AGG(username ORDER BY connected_at DESC) FILTER (WHERE username IS NOT NULL))[1] "
             "AS username, (ARRAY_AGG(plan ORDER BY connected_at DESC))[1] AS plan, COUNT(*)::BIGINT, "
             "LEAST(GREATEST(COALESCE(SUM(bytes),0), 0), ") +
         std::to_string(INT64_MAX) +
         ")::BIGINT, MAX(connected_at), (ARRAY_AGG(app_version ORDER BY connected_at DESC) FILTER (WHERE "
         "app_version IS NOT NULL))[1] AS app_version, (ARRAY_AGG(platform ORDER BY connected_at DESC) FILTER "
         "(WHERE platform IS NOT NULL))[1] AS platform FROM sessions " +
         where;
}
const std::string kUserTotals =
    user_totals_statement("WHERE user_sub IS NOT NULL GROUP BY user_sub ORDER BY MAX(connected_at) DESC LIMIT $1");
// The GROUP BY matters even for a single user: without it the aggregates would return one row for
// a user who has no sessions, and with it they return none.
const std::string kUserTotal = user_totals_statement("WHERE user_sub = $1 GROUP BY user_sub");
// An imported row goes in unless the table already holds as many rows of the
// same twelve values (and nothing the import does not write) as this file has
// had so far ($13 counts them): a run over a file imported before adds
// nothing, and a row the file holds twice is kept twice.
constexpr const char* kImportInsert =
    "INSERT INTO sessions (session_id,user_sub,username,plan,ip,country,city,role,transport,bytes,connected_at,"
    "disconnected_at) SELECT $1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12 WHERE (SELECT count(*) FROM sessions WHERE "
    "connected_at = $11 AND bytes = $10 AND plan = $4 AND session_id IS NOT DISTINCT FROM $1 AND "
    "user_sub IS NOT DISTINCT FROM $2 AND username IS NOT DISTINCT FROM $3 AND ip IS NOT DISTINCT FROM $5 AND "
    "country IS NOT DISTINCT FROM $6 AND city IS NOT DISTINCT FROM $7 AND role IS NOT DISTINCT FROM $8 AND "
    "transport IS NOT DISTINCT FROM $9 AND disconnected_at IS NOT DISTINCT FROM $12 AND app_version IS NULL AND "
    "platform IS NULL AND sig_rev IS NULL AND wire_rev IS NULL AND rejected IS NULL AND rungs IS NULL) < $13";

// Turns NULL and negative values into 0, so that the casts to unsigned in user_totals_row cannot
// produce huge numbers.
std::int64_t non_negative(std::optional<std::int64_t> v) { return v && *v > 0 ? *v : 0; }

// Absent and empty differ: NULL switches the filter off, while an empty list matches no transport
// and so selects no row. With any list given, rows whose transport is NULL drop out.
pg::Param transports_param(const std::optional<std::vector<std::string>>& t) {
  return t ? pg::Param::text_array(*t) : pg::Param::null(pg::Type::TextArray);
}

// store_client, then one statement; the rows, or the client's text or the
// statement's error text after `prefix`.
asio::awaitable<Result<pg::Rows>> one_statement(SessionStore store, std::string sql, std::vector<pg::Param> params,
                                                std::string prefix = {}) {
  auto conn = co_await store_client(store);
  if (!conn) co_return fail(conn.error().text);
  auto op = conn->query(sql, params);
  auto rows = co_await std::move(op);
  if (!rows) co_return fail(prefix + rows.error().text);
  co_return std::move(*rows);
}

// Serves both user statements, which share their column list. The caller must have made sure that
// column 0 is not NULL, since it is read without a test.
UserSessions user_totals_row(const pg::Rows& r, int i) {
  UserSessions u;
  u.sub = std::string(r.get(i, 0));
  u.username = r.opt(i, 1);
  u.plan = r.opt(i, 2).value_or("free");
  u.sessions = static_cast<std::uint64_t>(non_negative(r.i64(i, 3)));
  u.bytes = static_cast<std::uint64_t>(non_negative(r.i64(i, 4)));
  u.last_seen = r.i64(i, 5).value_or(0);
  u.app_version = r.opt(i, 6);
  u.platform = r.opt(i, 7);
  return u;
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> clear_history_window(SessionStore store, std::int64_t from, std::int64_t to,
                                                           std::optional<std::string> user) {
  // Tested here so that the caller gets the text for this operation; one_statement would give the
  // general one of store_client.
  if (!store.has_pool()) co_return fail(store_texts::kNothingToClear);
  std::vector<pg::Param> p = {pg::Param::i64(from), pg::Param::i64(to), pg::Param::text(user)};
  auto op = one_statement(store, kClearWindow, std::move(p), store_texts::kClearFailed);
  auto r = co_await std::move(op);
  if (!r) co_return fail(r.error().text);
  co_return r->affected();
}

asio::awaitable<Result<std::uint64_t>> erase_user_history(SessionStore store, std::string user, bool hard) {
  if (!store.has_pool()) co_return fail(store_texts::kNothingToErase);
  std::vector<pg::Param> p = {pg::Param::text(user)};
  // Both statements take the user as $1 and report the rows touched in the same way, so `hard`
  // changes nothing but the text sent.
  auto op = one_statement(store, hard ? kEraseHard : kEraseSoft, std::move(p), store_texts::kEraseFailed);
  auto r = co_await std::move(op);
  if (!r) co_return fail(r.error().text);
  co_return r->affected();
}

asio::awaitable<Result<std::vector<HistoryRecord>>> history_rows(SessionStore store, HistoryFilter f) {
  // In the order $1 to $6 of kHistoryList. The two texts are NULL when absent; the bounds go in as
  // they are, with 0 for no bound.
  std::vector<pg::Param> p = {pg::Param::text(f.user),  pg::Param::text(f.country),
                              pg::Param::i64(f.from),   pg::Param::i64(f.to),
                              pg::Param::i64(f.limit),  transports_param(f.transports)};
  auto op = one_statement(store, kHistoryList, std::move(p));
  auto r = co_await std::move(op);
  if (!r) co_return fail(r.error().text);
  std::vector<HistoryRecord> out;
  // The indexes follow the select list of kHistoryList, which leaves out session_id, sig_rev and
  // wire_rev, so they differ from those of the archive select.
  for (int i = 0; i < r->size(); ++i) {
    HistoryRecord h;
    h.id = r->i64(i, 0).value_or(0);
    h.user_sub = r->opt(i, 1);
    h.username = r->opt(i, 2);
    h.plan = std::string(r->get(i, 3));
    h.ip = r->opt(i, 4);
    h.country = r->opt(i, 5);
    h.city = r->opt(i, 6);
    h.role = r->opt(i, 7);
    h.transport = r->opt(i, 8);
    h.bytes = non_negative(r->i64(i, 9));
    h.connected_at = r->i64(i, 10).value_or(0);
    h.disconnected_at = r->i64(i, 11);
    h.app_version = r->opt(i, 12);
    h.platform = r->opt(i, 13);
    h.rejected = r->opt(i, 14);
    h.rungs = r->opt(i, 15);
    out.push_back(std::move(h));
  }
  co_return out;
}

bool is_group_column(std::string_view name) {
  for (auto c : kGroupColumns)
    if (c == name) return true;
  return false;
}

asio::awaitable<Result<std::vector<GroupTotal>>> history_groups(SessionStore store, std::string column,
                                                               std::int64_t limit,
                                                               std::optional<std::vector<std::string>> transports) {
  std::vector<GroupTotal> out;
  // Has to stand before group_statement, which puts the name into the SQL text. An unknown column
  // takes no connection, so it gives an empty list even where the history is disabled.
  if (!is_group_column(column)) co_return out;
  std::vector<pg::Param> p = {pg::Param::i64(limit), transports_param(transports)};
  auto op = one_statement(store, group_statement(column), std::move(p));
  auto r = co_await std::move(op);
  if (!r) co_return fail(r.error().text);
  for (int i = 0; i < r->size(); ++i)
    out.push_back(GroupTotal{r->opt(i, 0), non_negative(r->i64(i, 1)), non_negative(r->i64(i, 2))});
  co_return out;
}

asio::awaitable<Result<std::vector<UserSessions>>> user_session_totals(SessionStore store, std::int64_t limit) {
  std::vector<pg::Param> p = {pg::Param::i64(limit)};
  auto op = one_statement(store, kUserTotals, std::move(p));
  auto r = co_await std::move(op);
  if (!r) co_return fail(r.error().text);
  std::vector<UserSessions> out;
  for (int i = 0; i < r->size(); ++i)
    if (!r->is_null(i, 0)) out.push_back(user_totals_row(*r, i));
  co_return out;
}

asio::awaitable<Result<std::optional<UserSessions>>> user_session_total(SessionStore store, std::string sub) {
  std::vector<pg::Param> p = {pg::Param::text(sub)};
  auto op = one_statement(store, kUserTotal, std::move(p));
  auto r = co_await std::move(op);
  if (!r) co_return fail(r.error().text);
  // No row means the user has no sessions; that is a success with an empty optional, not an error.
  if (r->size() == 0 || r->is_null(0, 0)) co_return std::optional<UserSessions>();
  co_return std::optional<UserSessions>(user_totals_row(*r, 0));
}

// ---------------------------------------------------------------- import

asio::awaitable<Result<std::uint64_t>> migrate_sqlite(SessionStore store, std::string path,
                                                      std::optional<std::int64_t> cutoff, std::uint64_t* past,
                                                      std::uint64_t* skipped) {
  Result<std::vector<LegacySessionRow>> read = fail("");
  try {
    // The path is copied into the job, which runs on another thread. An exception from the job or
    // the pool becomes an error result below.
    auto job = [path] { return read_sqlite_sessions(path); };
    auto op = rt::run_blocking(job);
    read = co_await std::move(op);
  } catch (const std::exception& e) {
    co_return fail(store_texts::kImportTask + std::string(e.what()));
  }
  if (!read) co_return fail(read.error().text);
  std::vector<LegacySessionRow> rows = std::move(*read);

  // Even an empty file leaves the table made and current.
  auto conn = co_await store_client(store);
  if (!conn) co_return fail(conn.error().text);
  // The types of $1 to $13 in order; the last one is the running count and not a column.
  const std::vector<pg::Type> types = {pg::Type::Int8, pg::Type::Text, pg::Type::Text, pg::Type::Text,
                                       pg::Type::Text, pg::Type::Text, pg::Type::Text, pg::Type::Text,
                                       pg::Type::Text, pg::Type::Int8, pg::Type::Int8, pg::Type::Int8,
                                       pg::Type::Int8};
  // A prepared statement belongs to its database session, so this one connection is kept for all
  // the inserts that follow.
  auto prep = conn->prepare(kImportInsert, types);
  if (auto r = co_await std::move(prep); !r) co_return fail(store_texts::kImportPrepare + r.error().text);

  std::uint64_t count = 0;
  // How often each row (its values as inserted) has come so far.
  std::map<std::string, std::int64_t> seen;
  for (const auto& row : rows) {
    // Clamped before the comparison and not just for the insert: the table holds the clamped
    // number, so comparing the raw one would miss the earlier row and insert it again.
    const std::int64_t bytes = std::clamp<std::int64_t>(row.bytes, 0, static_cast<std::int64_t>(kBytesCap));
    std::vector<pg::Param> p = {
        row.session_id ? pg::Param::i64(*row.session_id) : pg::Param::null(pg::Type::Int8),
        pg::Param::text(row.user_sub),
        pg::Param::text(row.username),
        pg::Param::text(row.plan),
        pg::Param::text(row.ip),
        pg::Param::text(row.country),
        pg::Param::text(row.city),
        pg::Param::text(row.role),
        pg::Param::text(row.transport),
        pg::Param::i64(bytes),
        pg::Param::i64(row.connected_at),
        row.disconnected_at ? pg::Param::i64(*row.disconnected_at) : pg::Param::null(pg::Type::Int8),
    };
    std::string key;
    for (const auto& v : p) {
      // The length in front keeps neighbouring values apart, whatever characters they hold: "ab"
      // becomes v2:ab; and NULL becomes n; while an empty text becomes v0:; so the two stay
      // distinct.
      key += v.value ? "v" + std::to_string(v.value->size()) + ":" + *v.value : std::string("n");
      key += ';';
    }
    // Added after the key is built, since the count is not part of the row. For a row the file
    // holds twice, the first run finds 0 < 1 and then 1 < 2 and inserts both; a second run finds 2
    // < 1 and 2 < 2 false and inserts neither.
    p.push_back(pg::Param::i64(++seen[key]));
    auto op = conn->run_prepared(p);
    auto r = co_await std::move(op);
    if (!r)
      co_return fail(store_texts::kImportInsert1 + std::to_string(count) + store_texts::kImportAfter2 +
                     r.error().text);
    // No row affected means that the statement's own condition held the insert back. Such a row
    // counts in neither `count` nor `past`.
    if (r->affected() == 0) {
      if (skipped) ++*skipped;
      continue;
    }
    ++count;
    if (past && cutoff && row.connected_at < *cutoff) ++*past;
  }
  co_return count;
}

}  // namespace zorva::server
