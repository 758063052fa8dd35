#include <zorva/server/relay_tcp.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <zorva/core/rt.hpp>
#include <zorva/server/env.hpp>
#include <zorva/server/log.hpp>

#include "lib/listener_impl.hpp"

namespace zorva::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Per direction of a pair; 64 KiB keeps a bulk pair to a few system calls per
// TLS burst (2,048 connections hold 128 MiB at most).
constexpr std::size_t kCopyBufLen = 65536;
constexpr double kMinBurst = 16384.0;
constexpr double kDefaultRate = 16777216.0;

std::optional<std::uint64_t> env_ms(const char* name) {
  auto v = env_trimmed(name);
  if (!v) return std::nullopt;
  auto n = parse_unsigned(*v);
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

RelaySettings RelaySettings::from_env() {
  RelaySettings s;
  const char* rate = std::getenv("ZORVA_RELAY_TCP_BYTES_PER_SEC");
  std::optional<std::string> v;
  if (rate && valid_utf8(rate)) v = rate;
  s.bytes_per_sec = relay_rate_from(v);
  if (auto ms = env_ms("ZORVA_RELAY_TCP_IDLE_TIMEOUT_MS")) s.idle_timeout = std::chrono::milliseconds(*ms);
  return s;
}

std::optional<RelayPreamble> parse_relay_preamble(std::span<const std::uint8_t, kRelayPreambleLen> b) {
  if (std::memcmp(b.data(), "ZRVR", 4) != 0 || b[4] != 1 || b[5] > 1) return std::nullopt;
  RelayPreamble p;
  p.role = b[5];
  std::copy(b.begin() + 6, b.end(), p.token.begin());
  return p;
}

double relay_rate_from(const std::optional<std::string>& value) {
  if (!value) return kDefaultRate;
  auto f = parse_float(trim_unicode(*value));
  if (!f || std::isnan(*f) || *f < 0) return kDefaultRate;
  return *f;
}

namespace {

// The key of a client in the address table: IPv4-mapped IPv6 as IPv4, other
// IPv6 addresses by their /64 (one host, one budget, whatever its low bits).
asio::ip::address client_address(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v4()) return a;
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  for (std::size_t i = 8; i < 16; ++i) bytes[i] = 0;
  return asio::ip::address_v6(bytes);
}

struct AddrState {
  std::uint64_t conns = 0;
  double tokens = 0;
  rt::TimePoint last{};
};

// The per-address admissions and byte buckets.
class AddrTable {
 public:
  explicit AddrTable(double rate) : rate_(rate) {}

  bool admit(const asio::ip::address& a, std::uint64_t limit) {
    std::lock_guard lk(m_);
    auto [it, fresh] = map_.try_emplace(a, AddrState{0, rate_, rt::SteadyClock::now()});
    if (it->second.conns >= limit) {
      if (it->second.conns == 0) map_.erase(it);
      return false;
    }
    ++it->second.conns;
    return true;
  }

  void release(const asio::ip::address& a) {
    std::lock_guard lk(m_);
    auto it = map_.find(a);
    if (it == map_.end()) return;
    if (it->second.conns <= 1) map_.erase(it);
    else --it->second.conns;
  }

  // Takes n bytes from the address's bucket, or tells how long to wait
  // before trying again. Bytes of an address without admissions pass.
  std::optional<rt::Duration> take(const asio::ip::address& a, std::size_t n) {
    if (rate_ <= 0) return std::nullopt;
    const double burst = std::max(rate_, kMinBurst);
    std::lock_guard lk(m_);
    auto it = map_.find(a);
    if (it == map_.end()) return std::nullopt;
    AddrState& s = it->second;
    auto now = rt::SteadyClock::now();
    double elapsed = now > s.last ? std::chrono::duration<double>(now - s.last).count() : 0.0;
    double t = s.tokens + elapsed * rate_;
    s.tokens = std::isnan(t) ? burst : std::min(burst, t);
    s.last = now;
    if (s.tokens >= static_cast<double>(n)) {
      s.tokens -= static_cast<double>(n);
      return std::nullopt;
    }
    double wait = (static_cast<double>(n) - s.tokens) / rate_;
    // A tiny positive rate would ask for a sleep beyond any clock; a day is
    // long enough to mean "never" while staying representable.
    wait = std::min(wait, 86400.0);
    return std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(wait));
  }

 private:
  double rate_;
  std::mutex m_;
  std::map<asio::ip::address, AddrState> map_;
};

struct Shared {
  explicit Shared(const RelaySettings& s) : settings(s), addrs(s.bytes_per_sec) {}
  RelaySettings settings;
  AddrTable addrs;
  std::atomic<std::size_t> slots{0};
  std::atomic<std::uint64_t> next_seq{0};

  // The waiting task's pair timer; a partner that takes the connection
  // cancels it. Owned by the waiting task alone, so that a task suspended at
  // shutdown holds nothing that holds it.
  struct PairTimer {
    explicit PairTimer(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
  };
  struct Waiter {
    std::shared_ptr<tcp::socket> socket;
    std::uint64_t seq = 0;
    std::weak_ptr<PairTimer> taken;
    asio::ip::address addr;
  };
  struct Entry {
    std::array<std::deque<Waiter>, 2> queues;
  };
  std::mutex table_m;
  std::map<std::array<std::uint8_t, 32>, Entry> table;
};

class AdmitGuard {
 public:
  AdmitGuard(std::shared_ptr<Shared> s, asio::ip::address a) : s_(std::move(s)), a_(a) {}
  AdmitGuard(const AdmitGuard&) = delete;
  AdmitGuard& operator=(const AdmitGuard&) = delete;
  ~AdmitGuard() {
    s_->addrs.release(a_);
    s_->slots.fetch_sub(1);
  }

 private:
  std::shared_ptr<Shared> s_;
  asio::ip::address a_;
};

asio::awaitable<void> throttle(Shared& s, const asio::ip::address& a, std::size_t n) {
  for (;;) {
    auto wait = s.addrs.take(a, n);
    if (!wait) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(*wait);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// One copy direction; throws on the first error. End of stream shuts the
// writer's sending direction (half-close) and returns.
asio::awaitable<void> pump(Shared& s, tcp::socket& from, tcp::socket& to, asio::ip::address first,
                           asio::ip::address second, rt::TimePoint& last_activity) {
  std::vector<std::uint8_t> buf(kCopyBufLen);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      boost::system::error_code sec;
      to.shutdown(tcp::socket::shutdown_send, sec);
      if (sec && sec != asio::error::not_connected) throw boost::system::system_error(sec);
      co_return;
    }
    if (ec) throw boost::system::system_error(ec);
    last_activity = rt::SteadyClock::now();
    {
      auto op = throttle(s, first, n);
      co_await std::move(op);
    }
    if (second != first) {
      auto op = throttle(s, second, n);
      co_await std::move(op);
    }
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) throw boost::system::system_error(wec);
    if (w == 0) throw boost::system::system_error(asio::error::broken_pipe);
    last_activity = rt::SteadyClock::now();
  }
}

// Completes when the pair has moved no byte for the idle time.
asio::awaitable<void> idle_watch(std::chrono::milliseconds idle, const rt::TimePoint& last_activity) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    auto due = last_activity + idle;
    if (rt::SteadyClock::now() >= due) co_return;
    t.expires_at(due);
    co_await t.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> splice(std::shared_ptr<Shared> s, std::shared_ptr<tcp::socket> own, asio::ip::address own_addr,
                             std::shared_ptr<tcp::socket> other, asio::ip::address other_addr) {
  rt::TimePoint last = rt::SteadyClock::now();
  try {
    // Named steps: no temporary with a destructor lives inside the co_await.
    auto both = pump(*s, *own, *other, own_addr, other_addr, last) &&
                pump(*s, *other, *own, other_addr, own_addr, last);
    auto watched = std::move(both) || idle_watch(s->settings.idle_timeout, last);
    co_await std::move(watched);
  } catch (const std::exception&) {
    // A failed direction ends the pair; nothing is reported.
  }
  boost::system::error_code ec;
  own->close(ec);
  other->close(ec);
}

asio::awaitable<void> serve_relay_conn(std::shared_ptr<Shared> s, std::shared_ptr<tcp::socket> sock,
                                       asio::ip::address addr) {
  std::array<std::uint8_t, kRelayPreambleLen> pre{};
  {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(s->settings.preamble_timeout);
    auto read = asio::async_read(*sock, asio::buffer(pre), asio::as_tuple(asio::use_awaitable));
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = std::move(read) || std::move(expiry);
    auto result = co_await std::move(first);
    if (result.index() != 0) co_return;
    auto [ec, n] = std::get<0>(result);
    if (ec || n != kRelayPreambleLen) co_return;
  }
  auto p = parse_relay_preamble(pre);
  if (!p) co_return;
  const std::uint64_t seq = s->next_seq.fetch_add(1) + 1;
  const std::size_t own = p->role, other = own ^ 1;

  std::optional<Shared::Waiter> partner;
  auto taken = std::make_shared<Shared::PairTimer>(co_await asio::this_coro::executor);
  taken->timer.expires_after(s->settings.pair_timeout);
  {
    std::lock_guard lk(s->table_m);
    auto it = s->table.find(p->token);
    if (it == s->table.end()) {
      if (s->table.size() >= s->settings.max_pending_tokens) co_return;
      it = s->table.emplace(p->token, Shared::Entry{}).first;
    }
    auto& e = it->second;
    if (!e.queues[other].empty()) {
      partner = std::move(e.queues[other].front());
      e.queues[other].pop_front();
      if (auto t = partner->taken.lock())
        asio::post(t->timer.get_executor(), [t] { t->timer.cancel(); });
      if (e.queues[0].empty() && e.queues[1].empty()) s->table.erase(it);
    } else if (e.queues[own].size() >= s->settings.max_waiters_per_role) {
      co_return;
    } else {
      e.queues[own].push_back(Shared::Waiter{sock, seq, taken, addr});
    }
  }
  if (partner) {
    auto op = splice(s, sock, addr, partner->socket, partner->addr);
    co_await std::move(op);
    co_return;
  }
  auto [ec] = co_await taken->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // cancelled: handed to the partner
  std::lock_guard lk(s->table_m);
  auto it = s->table.find(p->token);
  if (it == s->table.end()) co_return;  // a partner took it just before the lock
  auto& q = it->second.queues[own];
  auto before = q.size();
  std::erase_if(q, [&](const Shared::Waiter& w) { return w.seq == seq; });
  if (q.size() == before) co_return;
  if (it->second.queues[0].empty() && it->second.queues[1].empty()) s->table.erase(it);
  boost::system::error_code cec;
  sock->close(cec);
}

// The task of one admitted connection; its admission ends with it.
asio::awaitable<void> handle_relay_conn(std::shared_ptr<Shared> s, std::shared_ptr<tcp::socket> sock,
                                        std::unique_ptr<AdmitGuard> guard, asio::ip::address addr) {
  try {
    auto op = serve_relay_conn(s, sock, addr);
    co_await std::move(op);
  } catch (const std::exception&) {
    // Every failure closes the connection in silence.
  }
}

}  // namespace

asio::awaitable<void> run_relay(Listener listener, RelaySettings settings) {
  auto s = std::make_shared<Shared>(settings);
  auto& acceptor = listener.impl().acceptor;
  auto ex = acceptor.get_executor();
  std::uint64_t failures = 0;
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ex), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Back off and keep accepting: a burst of errors (descriptor
      // exhaustion, say) must not end the relay for good.
      ++failures;
      std::chrono::milliseconds delay =
          settings.accept_retry * static_cast<long>(1l << std::min<std::uint64_t>(failures - 1, 16));
      delay = std::min(delay, settings.accept_retry_max);
      log_event(Level::Warn, kLogTarget,
                {{"event", "relay_accept_failed"}, {"error", ec.message()}, {"failures", failures}});
      asio::steady_timer t(ex);
      t.expires_after(delay);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    failures = 0;
    if (s->slots.fetch_add(1) >= settings.max_conns) {
      s->slots.fetch_sub(1);
      continue;  // closed by the socket's destructor
    }
    boost::system::error_code pec;
    auto peer = sock.remote_endpoint(pec);
    if (pec) {
      s->slots.fetch_sub(1);
      continue;
    }
    auto addr = client_address(peer);
    if (!s->addrs.admit(addr, settings.max_conns_per_addr)) {
      s->slots.fetch_sub(1);
      continue;
    }
    auto guard = std::make_unique<AdmitGuard>(s, addr);
    boost::system::error_code nec;
    sock.set_option(tcp::no_delay(true), nec);
    auto shared_sock = std::make_shared<tcp::socket>(std::move(sock));
    auto sock_ex = shared_sock->get_executor();
    asio::co_spawn(sock_ex, handle_relay_conn(s, shared_sock, std::move(guard), addr), asio::detached);
  }
}

}  // namespace zorva::server
