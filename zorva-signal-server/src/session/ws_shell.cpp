// The WebSocket side of /ws: the upgrade, and per connection three tasks on
// one strand (the loop, a reader feeding it and the writer draining the
// outgoing queue). The protocol itself is HubConnection's.
//
// Each connection lives on an engine thread (an io_context run by one
// thread): its reads, writes, timers and the hand-overs between its three
// tasks never change threads. On the shared pool every relayed frame woke
// idle pool threads several times over (futex wait and wake were most of
// the relay's CPU); now a frame crosses threads at most once, from the
// sender's connection into the queue of the receiver's.
#include <atomic>
#include <mutex>
#include <sstream>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include <zorva/core/rt/engine_threads.hpp>
#include <zorva/signal/frame_pool.hpp>
#include <zorva/server/hub_texts.hpp>
#include <zorva/server/log.hpp>

#include <zorva/server/upgrade_slot.hpp>
#include "session/frames.hpp"
#include "session/hub_core.hpp"
#include "session/hub_util.hpp"
#include "session/ws_shell.hpp"

namespace zorva::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMessageLimit = 65536;
constexpr auto kAcceptTimeout = std::chrono::seconds(30);

using WsStream = websocket::stream<beast::tcp_stream>;

// An engine thread taken for one connection, given back when the
// connection's session ends.
struct EngineLease {
  explicit EngineLease(std::shared_ptr<rt::EngineThreads::Engine> e) : engine(std::move(e)) {}
  EngineLease(const EngineLease&) = delete;
  EngineLease& operator=(const EngineLease&) = delete;
  ~EngineLease() { --engine->users; }
  std::shared_ptr<rt::EngineThreads::Engine> engine;
};

struct InMsg {
  bool binary = false;
  std::string data;
};
using InChannel = rt::Channel<InMsg>;

struct WsConn {
  explicit WsConn(beast::tcp_stream s) : ws(std::move(s)) { touch(); }
  WsStream ws;
  // When the client last sent anything, pings and pongs included.
  std::atomic<rt::Duration::rep> last_rx{0};
  void touch() { last_rx = rt::SteadyClock::now().time_since_epoch().count(); }
  rt::TimePoint last() const { return rt::TimePoint(rt::Duration(last_rx.load())); }
};

// The handshake (opening and closing) deadline. Idleness is the loop's: the
// hub sends no pings of its own, and the stream's own idle timer would not
// count the client's pings.
websocket::stream_base::timeout timeouts(std::chrono::milliseconds handshake) {
  websocket::stream_base::timeout t;
  t.handshake_timeout = handshake;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  return t;
}

using signal::FramePool;

// The reader's way past the loop: a binary message (relayed data) that
// finds the loop waiting with nothing queued ahead of it is forwarded by
// the reader in place, not queued for the loop: one hand-over, one wait
// with its timer and one wake-up less per relayed message. Text messages,
// and whatever arrives while one is queued or handled, keep their order
// through the queue. Used on the connection's strand only.
struct ReaderBypass {
  HubConnection* conn = nullptr;  // set while the loop waits for a message
  // Opens the way for the scope of one wait of the loop.
  struct Open {
    Open(ReaderBypass& b, HubConnection& hc) : b_(b) { b_.conn = &hc; }
    ~Open() { b_.conn = nullptr; }
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;

   private:
    ReaderBypass& b_;
  };
};

// Reads messages into `in` until the stream fails, ends or times out (or,
// with `bypass`, a message forwarded in place fails).
//
// A message is read straight into a kept relay buffer (FramePool), which
// then travels to the other connection's writer as it is: no copy, and no
// clearing of a buffer that is about to be overwritten. A text message, or a
// binary one shorter than half the buffer (the peer's acknowledgements), is
// copied out instead and the reader keeps its buffer at full length: a
// buffer given back at a short length would have to be cleared up to the
// limit before the next read, which costs more than the copy.
asio::awaitable<void> run_reader(std::shared_ptr<WsConn> c, std::shared_ptr<InChannel> in,
                                 std::shared_ptr<ReaderBypass> bypass = nullptr) {
  std::string data;
  for (;;) {
    if (data.size() != kMessageLimit) data = FramePool::instance().take_sized(kMessageLimit);
    std::size_t have = 0;
    beast::error_code ec;
    do {
      // read_message_max keeps a message within the buffer; a stream that
      // still had more would be a fault of the stream, not of the client.
      if (have == data.size()) {
        ec = websocket::error::buffer_overflow;
        break;
      }
      auto [rec, n] = co_await c->ws.async_read_some(asio::buffer(data.data() + have, data.size() - have),
                                                     asio::as_tuple(asio::use_awaitable));
      ec = rec;
      have += n;
    } while (!ec && !c->ws.is_message_done());
    if (ec) break;
    c->touch();
    const bool binary = !c->ws.got_text();
    std::string msg;
    if (!binary || have < kMessageLimit / 2) {
      msg.assign(data.data(), have);
    } else {
      data.resize(have);
      msg = std::move(data);
      data.clear();
    }
    if (binary && bypass && bypass->conn && in->size() == 0) {
      HubConnection& hc = *bypass->conn;
      bool done = false;
      try {
        done = hc.relay_binary_now(msg);
      } catch (const std::exception& e) {
        log_event(Level::Error, kLogTarget,
                  {{"event", "conn_error"}, {"session", hc.session()}, {"error", std::string(e.what())}});
        break;
      }
      if (done) {
        FramePool::instance().give(std::move(msg));  // what was not forwarded
        continue;
      }
    }
    InMsg m{binary, std::move(msg)};
    auto op = in->send(std::move(m));
    if (!co_await std::move(op)) break;
  }
  FramePool::instance().give(std::move(data));
  in->close();
}

// Writes queued frames in order, one at a time; at the end of the queue (or
// the first failed write) closes the WebSocket and the queue.
asio::awaitable<void> run_writer(std::shared_ptr<WsConn> c, std::shared_ptr<OutChannel> out,
                                 std::shared_ptr<rt::Channel<bool>> done) {
  for (;;) {
    auto op = out->recv();
    auto f = co_await std::move(op);
    if (!f) break;
    c->ws.binary(f->binary);
    auto [ec, n] = co_await c->ws.async_write(asio::buffer(f->data), asio::as_tuple(asio::use_awaitable));
    if (f->binary) FramePool::instance().give(std::move(f->data));
    if (ec) break;
  }
  out->close();
  websocket::close_reason reason;
  auto [ec] = co_await c->ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
  (void)ec;
  done->close();
}

// Waits until the reader has ended (the client answered the close) or the
// deadline passes, discarding what still arrives.
asio::awaitable<void> drain_reader(std::shared_ptr<InChannel> in, rt::TimePoint deadline) {
  for (;;) {
    auto op = in->recv_until(deadline);
    auto r = co_await std::move(op);
    if (r.status != rt::RecvStatus::Ok) break;
  }
}

void shut(WsConn& c) {
  boost::system::error_code ec;
  beast::get_lowest_layer(c.ws).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(c.ws).socket().close(ec);
}

// A connection admitted before its WebSocket handshake: its slot and its
// outgoing queue (none when refused).
struct Admitted {
  std::unique_ptr<ConnSlot> slot;
  OutSender sender;
  std::shared_ptr<OutChannel> out;
};

asio::awaitable<void> ws_connection(std::shared_ptr<WsConn> c, std::shared_ptr<Hub> hub,
                                    std::shared_ptr<AppState> app, ConnInfo info, Admitted admitted) {
  const HubSettings& cfg = hub->settings;
  auto ex = co_await asio::this_coro::executor;
  auto in = std::make_shared<InChannel>(4);

  auto slot = std::move(admitted.slot);
  if (!slot) {
    // Refused: one error frame written directly, then the close.
    c->ws.text(true);
    std::string frame = error_frame("", hub_texts::kServerBusy);
    auto [ec, n] = co_await c->ws.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    websocket::close_reason reason;
    auto [ec2] = co_await c->ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
    (void)ec, (void)ec2;
    asio::co_spawn(ex, run_reader(c, in), asio::detached);
    auto op = drain_reader(in, rt::SteadyClock::now() + cfg.close_wait);
    co_await std::move(op);
    shut(*c);
    co_return;
  }

  auto writer_done = std::make_shared<rt::Channel<bool>>(1);
  asio::co_spawn(ex, run_writer(c, std::move(admitted.out), writer_done), asio::detached);

  HubConnection hc(hub, app, std::move(info), std::move(admitted.sender));
  hc.start();
  auto bypass = std::make_shared<ReaderBypass>();
  asio::co_spawn(ex, run_reader(c, in, bypass), asio::detached);

  auto next_tick = rt::SteadyClock::now() + cfg.auth_tick;
  for (;;) {
    auto op = in->recv_until(std::min(next_tick, c->last() + cfg.idle_timeout));
    rt::Recv<InMsg> r;
    {
      ReaderBypass::Open open(*bypass, hc);
      r = co_await std::move(op);
    }
    Step step = Step::Continue;
    if (r.status == rt::RecvStatus::Closed) break;
    // A client silent for the idle time (clients ping every 25 s) is gone:
    // closing it frees its room slot.
    if (r.status == rt::RecvStatus::Timeout && rt::SteadyClock::now() >= c->last() + cfg.idle_timeout) break;
    try {
      if (r.status == rt::RecvStatus::Timeout) {
        if (rt::SteadyClock::now() < next_tick) continue;
        next_tick += cfg.auth_tick;
        auto t = hc.on_tick();
        step = co_await std::move(t);
      } else if (r.value->binary) {
        auto t = hc.on_binary(std::move(r.value->data));
        step = co_await std::move(t);
      } else {
        auto t = hc.on_text(std::move(r.value->data));
        step = co_await std::move(t);
      }
    } catch (const std::exception& e) {
      // A fault in handling one message ends this connection, never the
      // server; the end sequence below still runs.
      log_event(Level::Error, kLogTarget,
                {{"event", "conn_error"}, {"session", hc.session()}, {"error", std::string(e.what())}});
      step = Step::End;
    }
    if (step == Step::End) break;
  }

  hc.finish();
  {
    auto op = writer_done->recv_for(cfg.writer_wait);
    co_await std::move(op);
  }
  {
    auto op = drain_reader(in, rt::SteadyClock::now() + cfg.close_wait);
    co_await std::move(op);
  }
  // Whatever is still pending (a stuck writer, a client that never answers
  // the close) ends with the socket.
  shut(*c);
}

asio::awaitable<void> ws_session(Http1UpgradeSlot::Connection conn, std::shared_ptr<Hub> hub,
                                 std::shared_ptr<AppState> app, ConnInfo info,
                                 std::shared_ptr<EngineLease> engine) {
  (void)engine;  // held until the session ends
  // Move the socket onto this connection's strand (on its engine thread) so
  // that the reader, the writer and the stream's own timers never run at the
  // same time.
  auto ex = co_await asio::this_coro::executor;
  tcp::socket raw = conn.stream.release_socket();
  boost::system::error_code ec;
  auto protocol = raw.local_endpoint(ec).protocol();
  if (ec) co_return;
  tcp::socket moved(ex, protocol, raw.release(ec));
  if (ec) co_return;
  // Relayed datagrams are messages of a few KiB, far below a loopback or
  // LAN segment: Nagle's algorithm would hold each one back until the one
  // before is acknowledged.
  moved.set_option(tcp::no_delay(true), ec);
  auto c = std::make_shared<WsConn>(beast::tcp_stream(std::move(moved)));
  c->ws.read_message_max(kMessageLimit);
  // Each message goes out as one frame (a relayed datagram in one piece),
  // not cut into frames of the write buffer's size.
  c->ws.auto_fragment(false);
  c->ws.write_buffer_bytes(kMessageLimit + 16);
  c->ws.set_option(timeouts(kAcceptTimeout));
  WsConn* raw_conn = c.get();  // the stream lives inside the connection
  c->ws.control_callback([raw_conn](websocket::frame_type, beast::string_view) { raw_conn->touch(); });
  // Admitted, and a signed-in connection counted online for its user,
  // before the handshake's answer goes out: a client that has its answer
  // (and acts on it, as a sender whose inbox is being replaced by its
  // transfer's connection) is never read as offline meanwhile. A handshake
  // that fails leaves nothing attached.
  Admitted admitted;
  admitted.slot = admit_connection(hub, app, info.ip);
  if (admitted.slot) {
    std::tie(admitted.sender, admitted.out) = OutSender::make(hub->settings.queue_capacity, hub->settings.queue_bytes);
    if (info.user) hub->users.attach(info.user->sub, admitted.sender);
  }
  boost::system::error_code aec;
  if (conn.buffer.size() == 0) {
    std::tie(aec) = co_await c->ws.async_accept(conn.request, asio::as_tuple(asio::use_awaitable));
  } else {
    // Bytes the client sent right behind its request (frames it did not
    // wait to send) belong to the WebSocket: hand the stream the request
    // text followed by them.
    std::ostringstream head;
    head << conn.request;
    std::string raw = head.str() + beast::buffers_to_string(conn.buffer.data());
    std::tie(aec) = co_await c->ws.async_accept(asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
  }
  if (aec) {
    if (admitted.slot && info.user) hub->users.remove(info.user->sub, admitted.sender);
    co_return;
  }
  c->touch();
  c->ws.set_option(timeouts(hub->settings.close_wait));
  try {
    auto op = ws_connection(c, hub, app, std::move(info), std::move(admitted));
    co_await std::move(op);
  } catch (const std::exception&) {
    shut(*c);
  }
}

class HubUpgrade final : public WsUpgradeHandler {
 public:
  explicit HubUpgrade(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}

  asio::awaitable<Response> upgrade(std::shared_ptr<AppState> app, Request& req) override {
    auto* slot = dynamic_cast<Http1UpgradeSlot*>(req.upgrade.get());
    if (!slot) co_return Response::text(426, "WebSocket needs an HTTP/1.1 upgrade");
    IpAddr peer = req.peer ? req.peer->ip : IpAddr{};
    ConnInfo info;
    info.ip = resolve_client_ip(peer, req.headers, app->config.trust_proxy, app->config.trusted_proxies);

    if (app->auth.required) {
      auto token = bearer_token(req.headers);
      if (!token) {
        log_event(Level::Warn, kLogTarget,
                  {{"event", "auth_reject"}, {"ip", peer_ip_text(info.ip)}, {"reason", hub_texts::kMissingBearer}});
        co_return Response::text(401, hub_texts::kMissingBearer);
      }
      Result<Claims> claims = fail("token validation is not available in this build");
      if (app->auth.validator) {
        auto op = app->auth.validator->validate(*token);
        claims = co_await std::move(op);
      }
      if (!claims) {
        std::string reason = std::string(hub_texts::kInvalidTokenPrefix) + claims.error().text;
        log_event(Level::Warn, kLogTarget,
                  {{"event", "auth_reject"}, {"ip", peer_ip_text(info.ip)}, {"reason", reason}});
        co_return Response::text(401, reason);
      }
      ConnUser u;
      u.sub = claims->sub;
      if (!claims->preferred_username.empty()) u.username = claims->preferred_username;
      u.plan = parse_plan(claims->plan);
      info.user = std::move(u);
      info.token = *token;
    }
    auto [country, city] = lookup_country_city(app->geo.get(), info.ip);
    info.country = std::move(country);
    info.city = std::move(city);

    auto conn = slot->take();
    auto engine = std::make_shared<EngineLease>(
        rt::engine_threads(asio::query(conn.stream.get_executor(), asio::execution::context)).acquire());
    auto strand = asio::make_strand(asio::any_io_executor(engine->engine->io.get_executor()));
    asio::co_spawn(strand, ws_session(std::move(conn), hub_, app, std::move(info), std::move(engine)),
                   asio::detached);
    Response r;
    r.upgraded = true;
    co_return r;
  }

 private:
  std::shared_ptr<Hub> hub_;
};

}  // namespace

std::shared_ptr<WsUpgradeHandler> make_ws_upgrade(std::shared_ptr<Hub> hub) {
  return std::make_shared<HubUpgrade>(std::move(hub));
}

}  // namespace zorva::server
