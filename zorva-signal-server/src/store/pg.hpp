// The server's PostgreSQL client: one pool of libpq connections shared by
// every service that keeps tables in the database.
//
// Connections are opened on demand (on the blocking pool: libpq resolves
// names and runs TLS set-up synchronously while it connects) and then driven
// with libpq's non-blocking API on an Asio reactor, so no I/O thread ever
// waits on the database. Every value reaches the server as a bound parameter;
// the only statement text without parameters is a fixed batch of our own
// (`Conn::batch`).
//
// Threading: a Pool may be used from any thread and any executor; a Conn is
// used by one task at a time. The connection string is a secret (it may
// carry a password): it is never printed, logged or put into an error.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <zorva/core/result.hpp>
#include <zorva/core/rt/wait_list.hpp>

struct pg_conn;
struct pg_result;

namespace zorva::server::pg {

// A failure of the database or of the client library. `text` is one line:
// for a refused statement the server's severity and primary message
// ("ERROR: duplicate key value violates unique constraint \"x\""), for a lost
// or refused connection libpq's own message. `sqlstate` and `constraint` are
// the server's fields when it sent them (empty otherwise).
struct PgError {
  std::string text;
  std::string sqlstate;
  std::string constraint;
};

// Whether `e` is the loss of the database rather than a refusal of the
// statement: a broken or refused link (SQLSTATE class 08, which this client
// also gives its own link failures) or a server shutting down or starting
// (57P01 to 57P03). The same request may go through once it is back.
bool connection_lost(const PgError& e);

template <class T>
using PgResult = Expected<T, PgError>;

// PostgreSQL type OIDs of the parameters we bind.
enum class Type : unsigned { Bool = 16, Bytea = 17, Int8 = 20, Int4 = 23, Text = 25, TextArray = 1009, Int8Array = 1016 };

// One bound parameter in text form; no value is SQL NULL.
struct Param {
  Type type = Type::Text;
  std::optional<std::string> value;

  static Param text(std::string v) { return {Type::Text, std::move(v)}; }
  static Param text(const std::optional<std::string>& v) { return {Type::Text, v}; }
  static Param i64(std::int64_t v) { return {Type::Int8, std::to_string(v)}; }
  static Param i32(std::optional<std::int32_t> v);
  static Param boolean(bool v) { return {Type::Bool, v ? "t" : "f"}; }
  static Param i64_array(const std::vector<std::int64_t>& v);
  static Param text_array(const std::vector<std::string>& v);
  // Raw bytes, sent in bytea's hex input form.
  static Param bytea(std::string_view bytes);
  static Param null(Type t) { return {t, std::nullopt}; }
};

// The rows of one statement (text format), owned.
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* r);
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  int size() const;
  int columns() const;
  bool is_null(int row, int col) const;
  // The cell's text; empty for NULL.
  std::string_view get(int row, int col) const;
  std::optional<std::string> opt(int row, int col) const;
  std::optional<std::int64_t> i64(int row, int col) const;
  // Rows changed by an INSERT, UPDATE or DELETE.
  std::uint64_t affected() const;

 private:
  pg_result* r_ = nullptr;
};

class Pool;

// A pooled connection. Dropping it hands it back to the pool, unless it was
// lost or a request on it did not run to its end (an abandoned task, a
// cancelled wait): such a connection still has a result in flight and is
// closed instead, never handed to the next caller.
class Conn {
 public:
  Conn() = default;
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  // One statement with bound parameters (extended protocol).
  // `params` must stay alive until the operation completes; callers pass
  // named values (never temporaries inside a co_await expression).
  boost::asio::awaitable<PgResult<Rows>> query(std::string_view sql, const std::vector<Param>& params);
  boost::asio::awaitable<PgResult<Rows>> query(std::string_view sql) { return run(sql, &kNoParams, Send::Params); }
  // Several statements in one request (simple-query protocol); the rows of
  // the last one. Takes no parameters: only for fixed texts of our own.
  boost::asio::awaitable<PgResult<Rows>> batch(std::string_view sql);
  // Prepares `sql` as the connection's unnamed statement, with the types of
  // its parameters, for `run_prepared`; the next `query` or `batch` on the
  // connection replaces it, so nothing is left behind for the pool's next
  // user. `types` must stay alive until the operation completes.
  boost::asio::awaitable<PgResult<Rows>> prepare(std::string_view sql, const std::vector<Type>& types);
  // Runs the statement of the last `prepare` with `params` (same lifetime
  // rule as `query`).
  boost::asio::awaitable<PgResult<Rows>> run_prepared(const std::vector<Param>& params);
  // BEGIN / COMMIT / ROLLBACK.
  boost::asio::awaitable<PgResult<Rows>> begin() { return batch("BEGIN"); }
  boost::asio::awaitable<PgResult<Rows>> commit() { return batch("COMMIT"); }
  boost::asio::awaitable<PgResult<Rows>> rollback() { return batch("ROLLBACK"); }

  // The server process id of this connection (pg_backend_pid()).
  int backend_pid() const;
  bool valid() const { return link_ != nullptr; }

  struct Link;  // the pool's connection record
  static const std::vector<Param> kNoParams;

 private:
  friend class Pool;
  Conn(std::shared_ptr<Pool> pool, std::unique_ptr<Link> link);
  enum class Send { Params, Simple, Prepare, Prepared };
  boost::asio::awaitable<PgResult<Rows>> run(std::string_view sql, const std::vector<Param>* params,
                                             Send send, const std::vector<Type>* types = nullptr);
  void give_back();

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Link> link_;
};

// Checks a connection string in either libpq form (a "postgres://" or
// "postgresql://" URI, or key=value pairs). The error is libpq's parser
// message, which never repeats the value.
Status check_conninfo(const std::string& conninfo);

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // `io` is the runtime whose reactor waits on the connections' sockets
  // (callers resume on their own executors). Opens nothing yet.
  static std::shared_ptr<Pool> create(std::string conninfo, boost::asio::any_io_executor io,
                                      std::size_t max_size = 8);
  ~Pool();

  // A connection: an idle one (one the server has closed meanwhile is
  // dropped), else a new one while fewer than `max_size` are open, else the
  // next one handed back. Waiters are served in arrival order and wait
  // without a time-out; the connect is bounded only by the string's own
  // connect_timeout. The error is libpq's message of the failed connect.
  boost::asio::awaitable<PgResult<Conn>> acquire();

  std::size_t open_count() const;
  std::size_t idle_count() const;
  std::size_t max_size() const { return max_; }
  // The runtime given at creation.
  const boost::asio::any_io_executor& executor() const { return io_; }

 private:
  friend class Conn;
  Pool(std::string conninfo, boost::asio::any_io_executor io, std::size_t max_size);
  void release(std::unique_ptr<Conn::Link> link, bool reusable);

  std::string conninfo_;
  boost::asio::any_io_executor io_;
  std::size_t max_;

  mutable std::mutex m_;
  std::vector<std::unique_ptr<Conn::Link>> idle_;
  std::size_t open_ = 0;  // idle + handed out + being opened
  std::deque<std::uint64_t> queue_;  // tickets of waiting callers, oldest first
  std::uint64_t next_ticket_ = 0;
  rt::detail::WaitList waiters_;
};

}  // namespace zorva::server::pg
