// The WebSocket side of the signalling client: the dial (token policy,
// resolution, staggered connection attempts, TLS, upgrade), the writer and
// reader tasks of a joined room, and the tag feed's connection. The only
// file of the client that sees Beast.
//
// Beast allows one read, one message write and one ping or close in flight
// on a stream, but every operation must be started and completed on one
// strand. The connection's strand is on an engine thread of its own
// (rt/engine_threads), so that the stream's many small steps never change
// threads. The reader and the writer run as runtime tasks whose loops run
// whole on the connection's strand: a queued message wakes that thread
// directly and is written there. The keep-alive pings and the idle watch
// are timers of the connection, armed once per period rather than once per
// message.
#include "client/address_order.hpp"
#include "client/dispatch.hpp"

#include <zorva/core/rt.hpp>
#include <zorva/core/rt/engine_threads.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/core/version.hpp>
#include <zorva/signal/bearer.hpp>
#include <zorva/signal/client.hpp>
#include <zorva/signal/frame_pool.hpp>
#include <zorva/signal/texts.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <functional>
#include <sstream>

namespace zorva::signal {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kMaxMessage = 65'536;

// Stream operations are awaited across strands without forwarding the
// caller's cancellation (rt::without_cancellation). Cancelling a connection
// closes its socket instead (WsConn::shutdown), which ends every pending
// operation.
constexpr std::size_t kWriteBuffer = 131'072;
// Queued messages the writer hands to the stream at once.
constexpr std::size_t kWriteBatch = 64;
constexpr std::size_t kWriteBatchBytes = 1u << 20;

struct ReadOut {
  beast::error_code ec;
  bool binary = false;
  std::string data;
};

// One connected WebSocket, shared by the reader and the writer. Each call
// runs the stream operation on the connection's strand.
class WsConn {
 public:
  virtual ~WsConn() = default;
  virtual rt::Awaitable<ReadOut> read() = 0;
  // Reads messages on the connection's strand until a read fails or `sink`
  // returns false (the sink runs there, once per message); the read error.
  // One hand-over to the strand for the whole run instead of one per message.
  virtual rt::Awaitable<beast::error_code> read_all(std::function<bool(bool binary, beast::flat_buffer&)> sink) = 0;
  // Runs `op` on the connection's strand (the caller's cancellation is not
  // forwarded: closing the socket or the op's own queues ends it).
  virtual rt::Awaitable<void> on_strand(rt::Awaitable<void> op) = 0;
  // On the connection's strand only: the messages in order; the first error.
  virtual rt::Awaitable<beast::error_code> write_here(std::vector<OutMessage>& ms) = 0;
  // On the connection's strand only: a ping every `period` from now on (a
  // failed ping closes the socket), until close_here or shutdown.
  virtual void start_pings(std::chrono::milliseconds period) = 0;
  // On the connection's strand only: stops the pings and sends the close
  // (unless shutdown came first).
  virtual rt::Awaitable<void> close_here() = 0;
  // Closes the socket from any thread; pending operations fail at once, and
  // no close frame is sent.
  virtual void shutdown() = 0;
};
using ConnPtr = std::shared_ptr<WsConn>;

struct DialTarget {
  std::string host;         // without brackets
  std::string host_header;  // authority without user information
  std::string target;       // path and query
  std::string scheme;
  std::optional<std::string> authorization;
  std::chrono::steady_clock::time_point deadline;
};

// An engine thread taken for one connection (given back when it ends).
struct EngineUse {
  explicit EngineUse(std::shared_ptr<rt::EngineThreads::Engine> e) : engine(std::move(e)) {}
  ~EngineUse() { --engine->users; }
  std::shared_ptr<rt::EngineThreads::Engine> engine;
};

template <class Next>
class WsConnImpl final : public WsConn, public std::enable_shared_from_this<WsConnImpl<Next>> {
 public:
  template <class... A>
  WsConnImpl(Strand strand, std::shared_ptr<ssl::context> tls, std::shared_ptr<EngineUse> engine, A&&... args)
      : strand_(std::move(strand)), tls_(std::move(tls)), engine_(std::move(engine)), ws_(std::forward<A>(args)...) {}

  rt::Awaitable<ReadOut> read() override {
    auto op = do_read(self());
    Strand s = strand_;
    co_return co_await asio::co_spawn(s, std::move(op), rt::without_cancellation());
  }
  rt::Awaitable<beast::error_code> read_all(std::function<bool(bool, beast::flat_buffer&)> sink) override {
    auto op = do_read_all(self(), std::move(sink));
    Strand s = strand_;
    co_return co_await asio::co_spawn(s, std::move(op), rt::without_cancellation());
  }
  rt::Awaitable<void> on_strand(rt::Awaitable<void> op) override {
    Strand s = strand_;
    co_await asio::co_spawn(s, std::move(op), rt::without_cancellation());
  }
  rt::Awaitable<beast::error_code> write_here(std::vector<OutMessage>& ms) override {
    co_return co_await do_write_all(self(), ms);
  }
  void start_pings(std::chrono::milliseconds period) override {
    ping_period_ = period;
    arm_ping();
  }
  rt::Awaitable<void> close_here() override {
    ping_timer_.cancel();
    if (!shut_) co_await do_close(self());
  }
  void shutdown() override {
    shut_ = true;
    asio::post(strand_, [c = self()] { c->close_socket(); });
  }
  // TLS (for wss) and the upgrade; the dial's error text on failure. A
  // cancel of the caller closes the socket (a server that accepted and says
  // nothing holds the handshake until its deadline otherwise), which ends
  // the handshake at once.
  rt::Awaitable<std::optional<std::string>> setup(DialTarget t, std::chrono::milliseconds idle) {
    auto op = do_setup(self(), std::move(t), idle);
    Strand s = strand_;
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = state.slot();
    if (slot.is_connected())
      slot.assign([w = this->weak_from_this()](asio::cancellation_type) {
        if (auto c = w.lock()) c->shutdown();
      });
    auto r = co_await asio::co_spawn(s, std::move(op), rt::without_cancellation());
    if (slot.is_connected()) slot.clear();
    co_return r;
  }

 private:
  using Self = std::shared_ptr<WsConnImpl>;
  Self self() { return this->shared_from_this(); }

  void close_socket() {
    idle_timer_.cancel();
    ping_timer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }
  // Something (a message, a ping or a pong) has arrived.
  void heard() { last_heard_ = std::chrono::steady_clock::now(); }
  // The idle watch: wakes when the idle time would have passed since the
  // last arrival, and closes the socket if nothing came since.
  void watch_idle() {
    idle_timer_.expires_at(last_heard_ + idle_);
    idle_timer_.async_wait([w = this->weak_from_this()](beast::error_code ec) {
      auto c = ec ? nullptr : w.lock();
      if (!c) return;
      if (std::chrono::steady_clock::now() < c->last_heard_ + c->idle_) return c->watch_idle();
      c->close_socket();
    });
  }
  void arm_ping() {
    ping_timer_.expires_after(ping_period_);
    ping_timer_.async_wait([w = this->weak_from_this()](beast::error_code ec) {
      auto c = ec ? nullptr : w.lock();
      if (!c) return;
      c->ws_.async_ping(websocket::ping_data{}, [c](beast::error_code ec) {
        if (ec) return c->close_socket();
        c->arm_ping();
      });
    });
  }

  static rt::Awaitable<ReadOut> do_read(Self c) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await c->ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
    (void)n;
    ReadOut out;
    out.ec = ec;
    if (!ec) {
      c->heard();
      out.binary = c->ws_.got_binary();
      out.data = beast::buffers_to_string(buf.data());
    }
    co_return out;
  }
  static rt::Awaitable<beast::error_code> do_read_all(Self c, std::function<bool(bool, beast::flat_buffer&)> sink) {
    beast::flat_buffer buf;
    for (;;) {
      buf.clear();
      auto [ec, n] = co_await c->ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return ec;
      c->heard();
      if (!sink(c->ws_.got_binary(), buf)) co_return beast::error_code{};
    }
  }
  static rt::Awaitable<beast::error_code> do_write_all(Self c, std::vector<OutMessage>& ms) {
    for (auto& m : ms) {
      c->ws_.binary(m.binary);
      auto [ec, n] = co_await c->ws_.async_write(asio::buffer(m.data), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (m.binary) FramePool::instance().give(std::move(m.data));  // relayed data's buffer
      if (ec) co_return ec;
    }
    co_return beast::error_code{};
  }
  static rt::Awaitable<void> do_close(Self c) {
    // A close frame without a status code; failures do not matter here.
    auto [ec] = co_await c->ws_.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  static rt::Awaitable<std::optional<std::string>> do_setup(Self c, DialTarget t, std::chrono::milliseconds idle) {
    auto& ws = c->ws_;
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - std::chrono::steady_clock::now());
    if (remaining.count() < 1) remaining = std::chrono::milliseconds(1);
    if constexpr (!std::is_same_v<Next, tcp::socket>) {
      auto& tls = ws.next_layer();
      beast::error_code aec;
      asio::ip::make_address(t.host, aec);
      // Server name indication takes host names only, never addresses.
      if (aec) SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str());
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(t.host));
      asio::steady_timer guard(co_await asio::this_coro::executor, remaining);
      auto hs = tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      auto tm = guard.async_wait(asio::as_tuple(asio::use_awaitable));
      auto r = co_await (std::move(hs) || std::move(tm));
      if (r.index() == 1) co_return std::string(texts::kDialDeadline);
      auto [ec] = std::get<0>(r);
      if (ec) co_return signal_dial_error(0, ec.message());
    }
    ws.read_message_max(kMaxMessage);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(kWriteBuffer);
    websocket::stream_base::timeout to;
    to.handshake_timeout = remaining;
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws.set_option(to);
    std::optional<std::string> auth = t.authorization;
    ws.set_option(websocket::stream_base::decorator([auth](websocket::request_type& req) {
      req.erase(beast::http::field::user_agent);
      if (auth) req.set(beast::http::field::authorization, *auth);
    }));
    websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, t.host_header, t.target, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == beast::error::timeout) co_return std::string(texts::kDialDeadline);
      int status = ec == websocket::error::upgrade_declined ? static_cast<int>(res.result_int()) : 0;
      co_return signal_dial_error(status, ec.message(), t.target);
    }
    // Idleness is the connection's own watch (beast's idle timer would be
    // re-armed at every read), and control frames count as arrivals.
    to.handshake_timeout = websocket::stream_base::none();
    ws.set_option(to);
    WsConnImpl* raw = c.get();  // the stream lives inside the connection
    ws.control_callback([raw](websocket::frame_type, beast::string_view) { raw->heard(); });
    c->heard();
    c->idle_ = idle;
    if (idle.count() > 0) c->watch_idle();
    co_return std::nullopt;
  }

  Strand strand_;
  std::shared_ptr<ssl::context> tls_;  // outlives the stream
  std::shared_ptr<EngineUse> engine_;  // outlives the stream
  websocket::stream<Next> ws_;
  // On the strand only.
  asio::steady_timer idle_timer_{strand_};
  asio::steady_timer ping_timer_{strand_};
  std::chrono::milliseconds idle_{0};
  std::chrono::milliseconds ping_period_{0};
  std::chrono::steady_clock::time_point last_heard_{};
  // Set by shutdown (any thread): no close frame is sent any more.
  std::atomic<bool> shut_{false};
};

// ---------------------------------------------------------------- dial

asio::any_io_executor base_executor(asio::any_io_executor ex) {
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return base_executor(s->get_inner_executor());
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  std::ostringstream o;
  o << ep;
  return o.str();
}

struct Resolved {
  std::vector<tcp::endpoint> endpoints;
  std::string error;
};

Resolved resolve_host(const std::string& host, std::uint16_t port) {
  Resolved out;
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    out.endpoints.emplace_back(addr, port);
    return out;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    out.error = ::gai_strerror(rc);
    return out;
  }
  for (auto* p = res; p; p = p->ai_next) {
    tcp::endpoint ep;
    if (p->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
    ep.resize(p->ai_addrlen);
    out.endpoints.push_back(ep);
  }
  ::freeaddrinfo(res);
  return out;
}

struct AttemptOut {
  std::optional<tcp::socket> socket;
  std::string error;
};
using AttemptQueue = rt::Channel<AttemptOut>;

rt::Awaitable<void> connect_attempt(Strand strand, tcp::endpoint ep, std::size_t index,
                                    std::chrono::milliseconds stagger, std::chrono::milliseconds limit,
                                    std::shared_ptr<AttemptQueue> results) {
  AttemptOut out;
  try {
    if (index > 0) co_await rt::sleep_for(stagger * static_cast<int>(index));
    tcp::socket sock(strand);
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto c = sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    auto t = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto r = co_await (std::move(c) || std::move(t));
    if (r.index() == 1) {
      out.error = "signal dial " + endpoint_text(ep) + std::string(texts::kDialConnectTimedOut);
    } else if (auto [ec] = std::get<0>(r); ec) {
      out.error = "signal dial " + endpoint_text(ep) + ": " + ec.message();
    } else {
      out.socket.emplace(std::move(sock));
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the race is over
    out.error = std::string(texts::kDialPrefix) + e.what();
  } catch (const std::exception& e) {
    out.error = std::string(texts::kDialPrefix) + e.what();
  }
  results->try_send(std::move(out));
}

rt::Awaitable<Result<tcp::socket>> dial_tcp(Strand strand, std::string host, std::uint16_t port,
                                            const SignalOptions& opts) {
  // Named, not a temporary inside the co_await (a GCC 12 coroutine fault
  // destroys such temporaries twice).
  auto job = [host, port] { return resolve_host(host, port); };
  auto lookup = rt::run_blocking(job);
  auto resolved = co_await std::move(lookup);
  if (!resolved.error.empty())
    co_return fail(std::string(texts::kDialResolve) + host + ": " + resolved.error);
  auto eps = interleave_families(resolved.endpoints, [](const tcp::endpoint& e) { return e.address().is_v6(); });
  std::string failure = std::string(texts::kDialNoAddress) + host;
  auto results = std::make_shared<AttemptQueue>();
  auto ex = base_executor(co_await asio::this_coro::executor);
  std::vector<rt::Task> attempts;
  for (std::size_t i = 0; i < eps.size(); ++i)
    attempts.push_back(
        rt::spawn(ex, connect_attempt(strand, eps[i], i, opts.attempt_stagger, opts.attempt_timeout, results)));
  for (std::size_t left = eps.size(); left > 0; --left) {
    auto r = co_await results->recv();
    if (!r) break;
    if (r->socket) {
      attempts.clear();  // cancels every attempt still waiting or connecting
      co_return std::move(*r->socket);
    }
    failure = std::move(r->error);
  }
  co_return fail(failure);
}

rt::Awaitable<Result<ConnPtr>> connect_impl(std::string url, SignalOptions opts,
                                            std::chrono::steady_clock::time_point deadline) {
  // The port is read from its own text: the URL parser's number wraps past
  // 65535 (86537 would dial 21001).
  if (auto why = core::url_port_refusal(url)) co_return fail(std::string(texts::kDialBadUrl) + *why);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return fail(std::string(texts::kDialBadUrl) + parsed.error().message());
  DialTarget t;
  t.deadline = deadline;
  t.scheme = std::string(parsed->scheme());
  auto bearer = resolve_bearer_header(url);
  t.authorization = co_await std::move(bearer);
  std::string host(parsed->encoded_host().data(), parsed->encoded_host().size());
  while (!host.empty() && host.front() == '[') host.erase(0, 1);
  while (!host.empty() && host.back() == ']') host.pop_back();
  if (!parsed->has_authority() || host.empty()) co_return fail(std::string(texts::kDialNoHost));
  t.host = host;
  auto hp = parsed->encoded_host_and_port();
  t.host_header.assign(hp.data(), hp.size());
  auto target = parsed->encoded_target();
  t.target.assign(target.data(), target.size());
  if (t.target.empty() || t.target.front() != '/') t.target.insert(0, "/");
  std::uint16_t port = t.scheme == "wss" ? 443 : 80;
  if (parsed->has_port() && !parsed->port().empty()) {
    auto written = core::read_port(parsed->port());
    if (!written) co_return fail(std::string(texts::kDialBadUrl) + core::bad_port_text(parsed->port()));
    port = *written;
  }

  // The connection lives on an engine thread of its own (every read, write
  // and timer of its stream runs there without changing threads); the
  // reader and writer tasks hand over to it once per run or batch.
  auto ex = base_executor(co_await asio::this_coro::executor);
  auto engine = std::make_shared<EngineUse>(rt::engine_threads(asio::query(ex, asio::execution::context)).acquire());
  Strand strand = asio::make_strand(asio::any_io_executor(engine->engine->io.get_executor()));
  auto tcp_dial = dial_tcp(strand, host, port, opts);
  auto sock = co_await std::move(tcp_dial);
  if (!sock) co_return unexpected(sock.error());
  beast::error_code ec;
  sock->set_option(tcp::no_delay(true), ec);  // best effort

  if (t.scheme == "ws") {
    auto c = std::make_shared<WsConnImpl<tcp::socket>>(strand, nullptr, engine, std::move(*sock));
    auto setup = c->setup(std::move(t), opts.idle_timeout);
    auto err = co_await std::move(setup);
    if (err) co_return fail(*err);
    co_return ConnPtr(c);
  }
  if (t.scheme != "wss") co_return fail(std::string(texts::kDialBadScheme) + t.scheme);
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls->set_default_verify_paths(ec);
  tls->add_verify_path("/etc/ssl/certs", ec);
  if (auto ca = signal_extra_ca_file(); !ca.empty()) {
    tls->load_verify_file(ca, ec);
    if (ec) co_return fail(std::string(texts::kDialPrefix) + ca + ": " + ec.message());
  }
  auto c = std::make_shared<WsConnImpl<ssl::stream<tcp::socket>>>(strand, tls, engine, std::move(*sock), *tls);
  auto setup = c->setup(std::move(t), opts.idle_timeout);
  auto err = co_await std::move(setup);
  if (err) co_return fail(*err);
  co_return ConnPtr(c);
}

// The whole dial under one deadline.
rt::Awaitable<Result<ConnPtr>> signal_connect(std::string url, SignalOptions opts) {
  auto deadline = std::chrono::steady_clock::now() + opts.dial_timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto dial = connect_impl(std::move(url), opts, deadline);
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  try {
    auto r = co_await (std::move(dial) || std::move(wait));
    if (r.index() == 1) co_return fail(std::string(texts::kDialDeadline));
    co_return std::get<0>(std::move(r));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return fail(std::string(texts::kDialPrefix) + e.what());
  } catch (const std::exception& e) {
    co_return fail(std::string(texts::kDialPrefix) + e.what());
  }
}

// ---------------------------------------------------------------- tasks

// The writer's loop, on the connection's strand: the queue's waiting
// message and everything queued behind it in one batch, and the keep-alive
// pings beside it.
rt::Awaitable<void> write_loop(ConnPtr conn, std::shared_ptr<OutQueue> out, std::shared_ptr<RelayBacklog> backlog,
                               std::chrono::milliseconds period) {
  struct Ends {
    OutQueue* out;
    RelayBacklog* backlog;
    ~Ends() {
      // From here on every send into the queue fails.
      out->close();
      if (backlog) backlog->close();
    }
  } ends{out.get(), backlog.get()};
  conn->start_pings(period);
  std::vector<OutMessage> batch;
  for (;;) {
    auto msg = co_await out->recv();
    if (!msg) break;
    batch.clear();
    std::uint64_t relayed = 0, bytes = 0;
    const auto take = [&](OutMessage m) {
      bytes += m.data.size();
      if (m.binary) relayed += m.data.size();
      batch.push_back(std::move(m));
    };
    take(std::move(*msg));
    while (batch.size() < kWriteBatch && bytes < kWriteBatchBytes) {
      auto more = out->try_recv();
      if (!more) break;
      take(std::move(*more));
    }
    auto ec = co_await conn->write_here(batch);
    if (relayed && backlog) backlog->modify([relayed](std::uint64_t& v) { v -= std::min(v, relayed); });
    if (ec) break;
  }
  co_await conn->close_here();
}

rt::Awaitable<void> signal_writer(ConnPtr conn, std::shared_ptr<OutQueue> out,
                                  std::shared_ptr<RelayBacklog> backlog, std::chrono::milliseconds period) {
  auto loop = write_loop(conn, std::move(out), std::move(backlog), period);
  co_await conn->on_strand(std::move(loop));
}

rt::Awaitable<void> signal_decode(ConnPtr conn, std::shared_ptr<EventQueue> in,
                                  std::shared_ptr<SharedSlot<TurnConfig>> turn,
                                  std::shared_ptr<SharedSlot<Limits>> limits, std::shared_ptr<SharedSlot<bool>> relays,
                                  std::shared_ptr<RelayRoute> route) {
  struct Ends {
    EventQueue* in;
    ~Ends() { in->close(); }
  } ends{in.get()};
  ConnSlots slots{turn.get(), limits.get(), relays.get()};
  // Every message is decoded on the connection's strand as it is read; the
  // loop ends with the stream (a close frame, a read failure, the idle
  // time-out) or a closed event queue.
  auto loop = conn->read_all([&](bool binary, beast::flat_buffer& buf) {
    std::optional<SignalEvent> e;
    const auto data = buf.cdata();
    if (binary) {
      const auto* p = static_cast<const std::uint8_t*>(data.data());
      // A routed datagram goes to its sink straight from the read buffer.
      if (auto sink = route->sink.load()) {
        (void)(*sink)(std::span<const std::uint8_t>(p, data.size()));
        return true;
      }
      e = ev::RelayData{std::vector<std::uint8_t>(p, p + data.size())};
    } else {
      e = dispatch_text(std::string_view(static_cast<const char*>(data.data()), data.size()), slots);
    }
    if (auto* r = e ? std::get_if<ev::RelayData>(&*e) : nullptr) {
      if (auto sink = route->sink.load()) {
        (void)(*sink)(r->data);
        return true;
      }
    }
    return !e || in->try_send(std::move(*e));
  });
  (void)co_await std::move(loop);
}

// A client over a dialled connection: its queues, and the writer and the
// reader tasks that serve them.
SignalClient client_over(const rt::Executor& ex, const ConnPtr& conn, std::string code, SignalRole role,
                         const SignalOptions& options) {
  SignalClient::Parts p;
  p.code = std::move(code);
  p.role = role;
  p.outbound = std::make_shared<OutQueue>();
  p.backlog = std::make_shared<RelayBacklog>(0);
  p.inbound = std::make_shared<EventQueue>();
  p.turn = std::make_shared<SharedSlot<TurnConfig>>();
  p.limits = std::make_shared<SharedSlot<Limits>>();
  p.relays = std::make_shared<SharedSlot<bool>>();
  p.relay_route = std::make_shared<RelayRoute>();
  p.writer = rt::spawn(ex, signal_writer(conn, p.outbound, p.backlog, options.ping_interval));
  p.reader = rt::spawn(ex, signal_decode(conn, p.inbound, p.turn, p.limits, p.relays, p.relay_route));
  p.close_connection = [conn] { conn->shutdown(); };
  return SignalClient(std::move(p));
}

rt::Awaitable<void> tag_feed_decode(ConnPtr conn, std::shared_ptr<rt::Channel<TagEvent>> events,
                                    std::shared_ptr<rt::OneShot<Limits>> handover) {
  struct Ends {
    rt::Channel<TagEvent>* events;
    rt::OneShot<Limits>* handover;
    ~Ends() {
      handover->close();
      events->close();
    }
  } ends{events.get(), handover.get()};
  for (;;) {
    auto r = co_await conn->read();
    if (r.ec) break;
    if (r.binary) continue;
    auto e = parse_envelope(r.data);
    if (!e) continue;
    if (e->type == EnvelopeKind::Limits && e->payload) {
      // Only the first valid limits count; later ones are dropped.
      if (auto l = parse_limits(*e->payload)) handover->set(std::move(*l));
    } else if (e->type == EnvelopeKind::TagEvent) {
      if (auto t = parse_tag_event(*e))
        if (!events->try_send(std::move(*t))) break;
    }
  }
}

// Queues the join envelope for the client's code and role.
Status queue_join(const SignalClient& client, bool allow_fanout) {
  Join j;
  j.code = client.code();
  j.role = client.role();
  j.allow_fanout = allow_fanout;
  j.app_version = std::string(core::app_version());
  j.platform = "linux";
  j.sig_rev = 1;
  j.wire_rev = kWireRev;
  return signal_send(client, EnvelopeKind::Join, join_to_value(j));
}

}  // namespace

rt::Awaitable<Result<SignalClient>> signal_join(std::string url, std::string code, SignalRole role,
                                                bool allow_fanout, SignalOptions options) {
  auto dial = co_await signal_dial(std::move(url), std::move(options));
  if (!dial) co_return unexpected(std::move(dial).error());
  co_return signal_join_dialled(std::move(*dial), std::move(code), role, allow_fanout);
}

rt::Awaitable<Result<SignalDial>> signal_dial(std::string url, SignalOptions options) {
  // Nothing a previous connection learned is taken for this one: what the
  // hub tells this connection (its limits, TURN credentials) arrives from
  // here on, before the join.
  reset_signal_caches();
  auto dial = signal_connect(std::move(url), options);
  auto conn = co_await std::move(dial);
  if (!conn) co_return unexpected(conn.error());
  auto ex = co_await asio::this_coro::executor;
  co_return SignalDial(client_over(ex, *conn, std::string(), SignalRole::Sender, options));
}

Result<SignalClient> signal_join_dialled(SignalDial dial, std::string code, SignalRole role, bool allow_fanout) {
  SignalClient client = std::move(dial.client_);
  client.p_.code = std::move(code);
  client.p_.role = role;
  auto st = queue_join(client, allow_fanout);
  if (!st) return unexpected(st.error());
  return client;
}

namespace {

// Sends a bye with `payload`, then waits for the hub to end the connection,
// which it does once it has read the bye (and so what was queued before
// it): the wait ends there, or after the linger. The events that arrive
// meanwhile are dropped.
rt::Awaitable<Status> bye_until_closed(SignalClient& client, json::Value payload, std::chrono::milliseconds linger) {
  auto st = signal_send(client, EnvelopeKind::Bye, std::move(payload));
  if (!st) co_return st;
  const rt::TimePoint until = rt::SteadyClock::now() + linger;
  for (;;) {
    auto ev = co_await signal_recv_until(client, until);
    if (ev.status == rt::RecvStatus::Closed) co_return Status{};
    if (ev.status == rt::RecvStatus::Timeout) co_return fail(std::string(texts::kFarewellUnconfirmed));
  }
}

}  // namespace

rt::Awaitable<Status> signal_post_farewell(std::string url, std::string code, SignalRole role, Farewell farewell,
                                           std::chrono::milliseconds linger, SignalOptions options) {
  auto dial = signal_connect(std::move(url), options);
  auto conn = co_await std::move(dial);
  if (!conn) co_return unexpected(conn.error());
  auto ex = co_await asio::this_coro::executor;
  SignalClient client = client_over(ex, *conn, std::move(code), role, options);
  auto said = bye_until_closed(client, farewell_payload(farewell), linger);
  co_return co_await std::move(said);
}

rt::Awaitable<Status> signal_give_up(SignalClient& client, GaveUp why, std::chrono::milliseconds linger) {
  auto said = bye_until_closed(client, gave_up_payload(why), linger);
  co_return co_await std::move(said);
}

rt::Awaitable<Result<TagSubscription>> tag_subscribe(std::string url, SignalOptions options) {
  auto dial = signal_connect(std::move(url), options);
  auto conn = co_await std::move(dial);
  if (!conn) co_return unexpected(conn.error());
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<OutQueue>();
  auto events = std::make_shared<rt::Channel<TagEvent>>();
  auto handover = std::make_shared<rt::OneShot<Limits>>();
  rt::Task writer = rt::spawn(ex, signal_writer(*conn, out, nullptr, options.ping_interval));
  rt::Task feed = rt::spawn(ex, tag_feed_decode(*conn, events, handover));
  auto failed = [&](std::string_view text) {
    feed.cancel();
    writer.cancel();
    (*conn)->shutdown();
    out->close();
    return fail(std::string(text));
  };
  auto got = co_await handover->wait_for(options.tag_limits_wait);
  if (!got.ok()) co_return failed(texts::kNoTagLimits);
  const auto& caps = got.value->server_caps;
  if (std::find(caps.begin(), caps.end(), "tag") == caps.end()) co_return failed(texts::kNoTagCap);
  Envelope sub;
  sub.type = EnvelopeKind::TagSub;
  if (!out->try_send(OutMessage{false, envelope_to_json(sub)})) co_return failed(texts::kConnectionClosed);
  TagSubscription::Parts p{std::move(*got.value), out, events, std::move(feed), std::move(writer),
                          [c = *conn] { c->shutdown(); }};
  co_return TagSubscription(std::move(p));
}

}  // namespace zorva::signal
