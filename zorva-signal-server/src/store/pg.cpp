#include "store/pg.hpp"

#include <poll.h>

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <libpq-fe.h>
#include <sodium.h>

#include <zorva/core/rt.hpp>

namespace zorva::server::pg {

namespace asio = boost::asio;

namespace {

// libpq messages end in a line feed and may continue on further lines
// (a hint after a refused connect); one line reads better in a log.
std::string one_line(const char* msg) {
  std::string out;
  bool space = false;
  for (const char* p = msg ? msg : ""; *p; ++p) {
    char c = *p;
    if (c == '\n' || c == '\r' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// A failure of the link itself, as connection_failure.
PgError conn_error(PGconn* c) {
  std::string t = one_line(PQerrorMessage(c));
  return PgError{t.empty() ? "connection lost" : t, "08006", {}};
}

std::string field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? v : "";
}

PgError result_error(const PGresult* r) {
  PgError e;
  std::string sev = field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  std::string primary = field(r, PG_DIAG_MESSAGE_PRIMARY);
  e.text = primary.empty() ? one_line(PQresultErrorMessage(r)) : (sev.empty() ? primary : sev + ": " + primary);
  e.sqlstate = field(r, PG_DIAG_SQLSTATE);
  e.constraint = field(r, PG_DIAG_CONSTRAINT_NAME);
  return e;
}

// Whether an idle connection is still usable: the server may have closed it
// (a restart, pg_terminate_backend, an idle time-out) while it sat in the
// pool. Reading what is already there costs no round trip.
bool still_open(PGconn* c) {
  if (PQstatus(c) != CONNECTION_OK) return false;
  // A server that ends a connection sends its last message and then closes:
  // the close shows only on a read after the one that took the message.
  for (int i = 0; i < 4; ++i) {
    pollfd p{PQsocket(c), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    if (!PQconsumeInput(c)) return false;
    while (PGnotify* n = PQnotifies(c)) PQfreemem(n);
  }
  return PQstatus(c) == CONNECTION_OK;
}

}  // namespace

// ---------------------------------------------------------------- params

Param Param::i32(std::optional<std::int32_t> v) {
  if (!v) return null(Type::Int4);
  return {Type::Int4, std::to_string(*v)};
}

Param Param::i64_array(const std::vector<std::int64_t>& v) {
  std::string s = "{";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(v[i]);
  }
  s += '}';
  return {Type::Int8Array, std::move(s)};
}

Param Param::text_array(const std::vector<std::string>& v) {
  // Array input syntax: every element double-quoted, with backslash before
  // a quote or a backslash, so no element text can end or split the array.
  std::string s = "{";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ',';
    s += '"';
    for (char c : v[i]) {
      if (c == '"' || c == '\\') s += '\\';
      s += c;
    }
    s += '"';
  }
  s += '}';
  return {Type::TextArray, std::move(s)};
}

Param Param::bytea(std::string_view bytes) {
  std::string hex(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  hex.pop_back();
  return {Type::Bytea, "\\x" + hex};
}

// ---------------------------------------------------------------- rows

Rows::Rows(pg_result* r) : r_(r) {}
Rows::Rows(Rows&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    if (r_) PQclear(r_);
    r_ = std::exchange(o.r_, nullptr);
  }
  return *this;
}
Rows::~Rows() {
  if (r_) PQclear(r_);
}
int Rows::size() const { return r_ ? PQntuples(r_) : 0; }
int Rows::columns() const { return r_ ? PQnfields(r_) : 0; }
bool Rows::is_null(int row, int col) const { return !r_ || PQgetisnull(r_, row, col); }
std::string_view Rows::get(int row, int col) const {
  if (is_null(row, col)) return {};
  return std::string_view(PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col)));
}
std::optional<std::string> Rows::opt(int row, int col) const {
  if (is_null(row, col)) return std::nullopt;
  return std::string(get(row, col));
}
std::optional<std::int64_t> Rows::i64(int row, int col) const {
  if (is_null(row, col)) return std::nullopt;
  std::string s(get(row, col));
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno || end == s.c_str() || *end) return std::nullopt;
  return static_cast<std::int64_t>(v);
}
std::uint64_t Rows::affected() const {
  if (!r_) return 0;
  const char* t = PQcmdTuples(r_);
  return t && *t ? std::strtoull(t, nullptr, 10) : 0;
}

// ---------------------------------------------------------------- connection

struct Conn::Link {
  PGconn* c = nullptr;
  // A request was sent and its results were not read to the end.
  bool busy = false;
  ~Link() {
    if (c) PQfinish(c);
  }
};

Conn::Conn(std::shared_ptr<Pool> pool, std::unique_ptr<Link> link)
    : pool_(std::move(pool)), link_(std::move(link)) {}
Conn::Conn(Conn&& o) noexcept = default;
Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    give_back();
    pool_ = std::move(o.pool_);
    link_ = std::move(o.link_);
  }
  return *this;
}
Conn::~Conn() { give_back(); }

void Conn::give_back() {
  if (link_ && pool_) {
    bool reusable = !link_->busy;
    pool_->release(std::move(link_), reusable);
  }
  link_.reset();
  pool_.reset();
}

int Conn::backend_pid() const { return link_ ? PQbackendPID(link_->c) : 0; }

const std::vector<Param> Conn::kNoParams;

asio::awaitable<PgResult<Rows>> Conn::query(std::string_view sql, const std::vector<Param>& params) {
  return run(sql, &params, Send::Params);
}

asio::awaitable<PgResult<Rows>> Conn::batch(std::string_view sql) { return run(sql, nullptr, Send::Simple); }

asio::awaitable<PgResult<Rows>> Conn::prepare(std::string_view sql, const std::vector<Type>& types) {
  return run(sql, nullptr, Send::Prepare, &types);
}

asio::awaitable<PgResult<Rows>> Conn::run_prepared(const std::vector<Param>& params) {
  return run({}, &params, Send::Prepared);
}

asio::awaitable<PgResult<Rows>> Conn::run(std::string_view sql_view, const std::vector<Param>* params, Send send,
                                          const std::vector<Type>* param_types) {
  if (!link_) co_return unexpected(PgError{"no connection", {}, {}});
  PGconn* c = link_->c;
  const std::string sql(sql_view);
  std::vector<Oid> types;
  std::vector<const char*> values;
  if (params)
    for (const auto& p : *params) {
      // Text parameters travel as C strings: a NUL byte would cut the value
      // short without a word. PostgreSQL's text types cannot hold one either,
      // so the value is refused as the server would refuse it.
      if (p.value && p.value->find('\0') != std::string::npos)
        co_return unexpected(PgError{"ERROR: invalid byte sequence for encoding \"UTF8\": 0x00", "22021", {}});
      types.push_back(static_cast<Oid>(p.type));
      values.push_back(p.value ? p.value->c_str() : nullptr);
    }
  if (param_types)
    for (Type t : *param_types) types.push_back(static_cast<Oid>(t));
  link_->busy = true;
  int sent = 0;
  const int n = static_cast<int>(params ? params->size() : types.size());
  switch (send) {
    case Send::Params:
      sent = PQsendQueryParams(c, sql.c_str(), n, types.data(), values.data(), nullptr, nullptr, 0);
      break;
    case Send::Simple: sent = PQsendQuery(c, sql.c_str()); break;
    case Send::Prepare: sent = PQsendPrepare(c, "", sql.c_str(), n, types.data()); break;
    case Send::Prepared: sent = PQsendQueryPrepared(c, "", n, values.data(), nullptr, nullptr, 0); break;
  }
  if (!sent) co_return unexpected(conn_error(c));

  // A descriptor object for this request only: the socket stays libpq's,
  // and an idle connection holds nothing of the reactor.
  asio::posix::stream_descriptor sock(pool_->io_, PQsocket(c));
  struct Disown {
    asio::posix::stream_descriptor& s;
    ~Disown() { s.release(); }
  } disown{sock};
  auto wait = [&](asio::posix::descriptor_base::wait_type w) -> asio::awaitable<bool> {
    auto [ec] = co_await sock.async_wait(w, asio::as_tuple(asio::use_awaitable));
    // A cancelled wait abandons the request: the connection keeps `busy`
    // and is closed when the caller lets go of it.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return !ec;
  };

  for (;;) {
    int f = PQflush(c);
    if (f == 0) break;
    if (f < 0) co_return unexpected(conn_error(c));
    auto op = wait(asio::posix::descriptor_base::wait_write);
    if (!co_await std::move(op)) co_return unexpected(conn_error(c));
  }

  std::optional<PgError> failure;
  Rows last;
  for (;;) {
    if (!PQconsumeInput(c)) co_return unexpected(conn_error(c));
    bool done = false;
    while (!PQisBusy(c)) {
      PGresult* r = PQgetResult(c);
      if (!r) {
        done = true;
        break;
      }
      switch (PQresultStatus(r)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
          last = Rows(r);
          break;
        case PGRES_FATAL_ERROR:
          if (!failure) failure = result_error(r);
          PQclear(r);
          break;
        default:
          if (!failure) failure = PgError{one_line(PQresultErrorMessage(r)), {}, {}};
          PQclear(r);
          break;
      }
    }
    if (done) break;
    auto op = wait(asio::posix::descriptor_base::wait_read);
    if (!co_await std::move(op)) co_return unexpected(conn_error(c));
  }
  link_->busy = false;
  if (failure) {
    // libpq's own report of a link that broke while the statement ran has
    // no SQLSTATE of the server's.
    if (failure->sqlstate.empty() && PQstatus(c) == CONNECTION_BAD) failure->sqlstate = "08006";
    co_return unexpected(std::move(*failure));
  }
  co_return std::move(last);
}

bool connection_lost(const PgError& e) {
  return e.sqlstate.starts_with("08") || e.sqlstate == "57P01" || e.sqlstate == "57P02" || e.sqlstate == "57P03";
}

// ---------------------------------------------------------------- pool

namespace {

// libpq's parser quotes pieces of the string it did not like, which may be
// the password or the whole URI: such pieces are blanked.
std::string redact(std::string msg, const std::string& secret) {
  std::string out;
  std::size_t i = 0;
  while (i < msg.size()) {
    std::size_t a = msg.find('"', i);
    if (a == std::string::npos) break;
    std::size_t b = msg.find('"', a + 1);
    if (b == std::string::npos) break;
    std::string piece = msg.substr(a + 1, b - a - 1);
    out += msg.substr(i, a + 1 - i);
    out += (!piece.empty() && secret.find(piece) != std::string::npos) ? "\u2026" : piece;
    out += '"';
    i = b + 1;
  }
  out += msg.substr(i);
  return one_line(out.c_str());
}

}  // namespace

Status check_conninfo(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (opts) {
    PQconninfoFree(opts);
    return {};
  }
  std::string msg = err ? err : "invalid connection string";
  if (err) PQfreemem(err);
  return fail(redact(msg, conninfo));
}

Pool::Pool(std::string conninfo, asio::any_io_executor io, std::size_t max_size)
    : conninfo_(std::move(conninfo)), io_(std::move(io)), max_(max_size) {}

std::shared_ptr<Pool> Pool::create(std::string conninfo, asio::any_io_executor io, std::size_t max_size) {
  return std::shared_ptr<Pool>(new Pool(std::move(conninfo), std::move(io), max_size));
}

Pool::~Pool() = default;

std::size_t Pool::open_count() const {
  std::lock_guard lk(m_);
  return open_;
}
std::size_t Pool::idle_count() const {
  std::lock_guard lk(m_);
  return idle_.size();
}

asio::awaitable<PgResult<Conn>> Pool::acquire() {
  auto self = shared_from_this();
  std::uint64_t ticket;
  {
    std::lock_guard lk(m_);
    ticket = next_ticket_++;
    queue_.push_back(ticket);
  }
  // Leaving the queue other than by being served (an exception, a
  // cancellation) lets the next caller move up.
  struct Queued {
    Pool* p;
    std::uint64_t t;
    bool served = false;
    ~Queued() {
      if (served) return;
      rt::detail::WaitList::Woken woken;
      std::lock_guard lk(p->m_);
      std::erase(p->queue_, t);
      p->waiters_.notify_all(woken);
    }
  } queued{this, ticket};

  for (;;) {
    std::unique_ptr<Conn::Link> link;
    bool open_new = false;
    std::vector<std::unique_ptr<Conn::Link>> dead;
    {
      rt::detail::WaitList::Woken woken;
      std::lock_guard lk(m_);
      if (queue_.front() == ticket) {
        while (!link && !idle_.empty()) {
          auto l = std::move(idle_.back());
          idle_.pop_back();
          if (still_open(l->c)) {
            link = std::move(l);
          } else {
            --open_;
            dead.push_back(std::move(l));
          }
        }
        if (!link && open_ < max_) {
          ++open_;
          open_new = true;
        }
        if (link || open_new) {
          queue_.pop_front();
          queued.served = true;
          waiters_.notify_all(woken);
        }
      }
    }
    dead.clear();
    if (link) co_return Conn(self, std::move(link));
    if (open_new) {
      // libpq resolves the host and runs any TLS set-up while it connects,
      // blocking: on the blocking pool, never on an I/O thread.
      const char* info = conninfo_.c_str();
      auto connect = [info]() {
        const char* keys[] = {"fallback_application_name", "dbname", "client_encoding", nullptr};
        const char* vals[] = {"zorva-signal", info, "UTF8", nullptr};
        return PQconnectdbParams(keys, vals, 1);
      };
      auto op = rt::run_blocking(connect);
      PGconn* c = co_await std::move(op);
      auto l = std::make_unique<Conn::Link>();
      l->c = c;
      // Notices (and a server's last words before it ends a connection)
      // would go to standard error as free text; the operations' results
      // carry everything the callers need.
      if (c) PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
      if (!c || PQstatus(c) != CONNECTION_OK || PQsetnonblocking(c, 1) != 0) {
        PgError e = c ? conn_error(c) : PgError{"out of memory", {}, {}};
        l.reset();
        rt::detail::WaitList::Woken woken;
        std::lock_guard lk(m_);
        --open_;
        waiters_.notify_all(woken);
        co_return unexpected(std::move(e));
      }
      co_return Conn(self, std::move(l));
    }
    co_await waiters_.async_wait(
        m_, [this, ticket] { return queue_.front() == ticket && (!idle_.empty() || open_ < max_); },
        std::nullopt, asio::use_awaitable);
  }
}

void Pool::release(std::unique_ptr<Conn::Link> link, bool reusable) {
  // A connection left inside a transaction (or in a failed one) would carry
  // that state to its next user.
  reusable = reusable && PQstatus(link->c) == CONNECTION_OK && PQtransactionStatus(link->c) == PQTRANS_IDLE;
  rt::detail::WaitList::Woken woken;
  {
    std::lock_guard lk(m_);
    if (reusable) {
      idle_.push_back(std::move(link));
    } else {
      --open_;
    }
    waiters_.notify_all(woken);
  }
  link.reset();
}

}  // namespace zorva::server::pg
