// The listening side of the HTTPS transport: the listening socket, the inbox,
// the preamble check and routing of accepted lanes, the accept loop and the
// relay parking loop.
#include "tcp/https_internal.hpp"

#include <zorva/transport/texts.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>

namespace zorva::transport {

HttpsListener::HttpsListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsListener::HttpsListener(HttpsListener&&) noexcept = default;
HttpsListener& HttpsListener::operator=(HttpsListener&&) noexcept = default;
HttpsListener::~HttpsListener() = default;
// Asks the socket itself, so a listener bound with port 0 reports the port the system picked. A
// failed query gives 0.
std::uint16_t HttpsListener::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

HttpsReceivers::HttpsReceivers(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsReceivers::HttpsReceivers(HttpsReceivers&&) noexcept = default;
HttpsReceivers& HttpsReceivers::operator=(HttpsReceivers&&) noexcept = default;
HttpsReceivers::~HttpsReceivers() = default;

HttpsTask::HttpsTask(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsTask::HttpsTask(HttpsTask&&) noexcept = default;
HttpsTask& HttpsTask::operator=(HttpsTask&&) noexcept = default;
HttpsTask::~HttpsTask() = default;

// The control queue has a single slot because https_accept_control takes one arrival per link. The
// data queues hold kQueueCap entries each, and `live` separately bounds the bidirectional lanes
// that exist at once, queued or in use.
HttpsInbox::HttpsInbox()
    : control(std::make_shared<tcp::ControlQueue>(1)),
      bi(std::make_shared<tcp::BiQueue>(tcp::kQueueCap)),
      uni(std::make_shared<tcp::UniQueue>(tcp::kQueueCap)),
      live(std::make_shared<tcp::PermitPool>(tcp::kLiveDataCap)),
      lanes(std::make_shared<tcp::LaneSet>()) {}

HttpsInbox::~HttpsInbox() {
  control->close();
  bi->close();
  uni->close();
}

// Both ends share the same queue objects, and each closes them from its own destructor, so neither
// side is left facing an open queue whose other end is gone. The live-permit pool stays with the
// sending end, where lanes are admitted.
NewInbox https_new_inbox() {
  auto inbox = std::make_shared<HttpsInbox>();
  auto rx = std::make_unique<HttpsReceivers::Impl>();
  rx->control = inbox->control;
  rx->bi = inbox->bi;
  rx->uni = inbox->uni;
  rx->lanes = inbox->lanes;
  return NewInbox{std::move(inbox), HttpsReceivers(std::move(rx))};
}

Result<HttpsListener> https_bind_listener(asio::any_io_executor ex, bool ipv6, std::uint16_t port) {
  asio::ip::tcp::acceptor acc(ex);
  boost::system::error_code ec;
  const auto proto = ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  acc.open(proto, ec);  // Asio opens sockets close-on-exec
  if (ec) return fail(ec.message());
  // Clearing v6-only lets the one IPv6 socket take IPv4 clients too. It has to happen before bind.
  // With ipv6 false this step is skipped and `ec` still holds the success of open.
  if (ipv6) acc.set_option(asio::ip::v6_only(false), ec);
  if (ec) return fail(ec.message());
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail(ec.message());
  acc.bind(asio::ip::tcp::endpoint(proto, port), ec);
  if (ec) return fail(ec.message());
  acc.listen(1024, ec);
  if (ec) return fail(ec.message());
  acc.non_blocking(true, ec);
  if (ec) return fail(ec.message());
  return HttpsListener(std::make_unique<HttpsListener::Impl>(HttpsListener::Impl{std::move(acc)}));
}

// Any failure of the IPv6 attempt leads to the IPv4 one, not just a host without IPv6. If both
// fail, the caller sees only the IPv4 error.
Result<HttpsListener> https_bind_dual(asio::any_io_executor ex, std::uint16_t port) {
  auto v6 = https_bind_listener(ex, true, port);
  if (v6) return v6;
  return https_bind_listener(ex, false, port);
}

}  // namespace zorva::transport

namespace zorva::transport::tcp {

asio::awaitable<Result<std::shared_ptr<PeerConn>>> make_listener_conn(
    std::unique_ptr<HttpsReceivers::Impl> rx, ControlArrival arrival, std::string peer_fingerprint,
    std::vector<HttpsTask> tasks, bool keep_address);

namespace {

auto tuple_awaitable() { return asio::as_tuple(asio::use_awaitable); }

// A receive half that also owns the stream's lock handle alone (no send half).
asio::awaitable<void> deliver_uni(std::shared_ptr<TlsStream> s, std::shared_ptr<HttpsInbox> inbox) {
  std::unique_ptr<PeerRecv> recv = std::make_unique<TlsRecv>(std::move(s));
  (void)co_await inbox->uni->send(std::move(recv));  // a closed queue drops it silently
}

}  // namespace

asio::awaitable<void> https_handle_conn(std::shared_ptr<TlsStream> s,
                                        std::shared_ptr<HttpsInbox> inbox, TransportToken token) {
  StreamPreambleBytes p{};
  std::size_t got = 0;
  // A read may return part of the preamble, so the loop asks for the remainder each time: after 3
  // bytes, the next read starts at offset 3 and is 3 bytes shorter. It never asks for more than
  // the preamble, which leaves the lane's payload to whoever receives the stream.
  while (got < p.size()) {
    auto n = co_await s->read(MutByteSpan(p.data() + got, p.size() - got));
    if (!n || *n == 0) {
      // A connection the sender made ready and then did not need (a lane
      // kept warm, a reachability check) ends before its first byte: no
      // news. One cut off inside its preamble is.
      if (got > 0) log_line(texts::kHttpsNoPreamble);
      co_return;
    }
    got += *n;
  }
  auto pre = check_stream_preamble(p, token);
  if (!pre) {
    log_line(std::string(texts::kHttpsDropPrefix) + pre.error().text +
             std::string(texts::kHttpsDropSuffix));
    co_await shutdown_quietly(*s);
    co_return;
  }
  // Registered before any queueing, so closing the link also reaches lanes still waiting in a
  // queue. If the link is already closed, add aborts the stream here and the routing below still
  // runs. Control connections are not put in this set.
  if (!pre->control()) inbox->lanes->add(s);
  if (pre->unidirectional()) {
    co_await deliver_uni(std::move(s), std::move(inbox));
    co_return;
  }
  if (!pre->control()) {
    // Only bidirectional lanes count against the cap, and try_acquire doesn't wait: with 64
    // permits out, the 65th lane is turned away at once.
    auto permit = inbox->live->try_acquire();
    if (!permit) {
      log_line(std::string(texts::kHttpsCapPrefix) + std::to_string(kLiveDataCap) +
               std::string(texts::kHttpsCapSuffix));
      co_await shutdown_quietly(*s);
      co_return;
    }
    // Both halves share one permit, so the slot is returned when the second of them is destroyed,
    // not the first.
    BiStream pair{std::make_unique<PermitSend>(std::make_unique<TlsSend>(s), permit),
                  std::make_unique<PermitRecv>(std::make_unique<TlsRecv>(s), permit)};
    // The local references go before the await, leaving the halves as the owners. Otherwise this
    // frame would keep the stream and its slot in use for as long as the send takes.
    s.reset();
    permit.reset();
    if (!co_await inbox->bi->send(std::move(pair))) log_line(texts::kHttpsDataLate);
    co_return;
  }
  // Exported before the stream is split, so a control arrival in the queue always carries its
  // keying material. On failure the connection just ends with this frame.
  auto km = s->export_keying_material();
  if (!km) {
    log_line(texts::kHttpsControlExport);
    co_return;
  }
  ControlArrival a{std::make_unique<TlsSend>(s), std::make_unique<TlsRecv>(s), *km,
                   s->peer_endpoint(), s};
  // `a.stream` is weak, so once this reference is gone it no longer keeps the connection alive by
  // itself.
  s.reset();
  if (!co_await inbox->control->send(std::move(a))) log_line(texts::kHttpsControlLate);
}

namespace {

// Returns a bool because with_deadline wraps the result in std::optional, which can't hold void.
// conn_task ignores the value.
asio::awaitable<bool> conn_steps(Socket sock, HttpsListenerContext ctx) {
  auto session = ctx.tls->new_session(TlsTransport::Stream);
  if (!session) co_return false;
  auto s = std::make_shared<TlsStream>(std::move(sock), std::move(*session));
  auto hs = co_await s->handshake();
  if (!hs) co_return false;
  co_await https_handle_conn(std::move(s), ctx.inbox, ctx.token);
  co_return true;
}

// The handshake permit is held from accept until the lane is routed or dropped, so at most
// kHandshakeCap connections are in that stage. One deadline covers handshake, preamble and
// queueing together.
asio::awaitable<void> conn_task(Socket sock, std::shared_ptr<PermitPool::Permit> permit,
                                HttpsListenerContext ctx) {
  // Copied out first, because `ctx` is moved into conn_steps on the way to with_deadline.
  const auto deadline = ctx.timings.conn_deadline;
  try {
    (void)co_await with_deadline(conn_steps(std::move(sock), std::move(ctx)), deadline);
  } catch (const std::exception&) {
    // Cancelled with the listener: the connection is closed with its frame.
  }
  permit.reset();
}

// Owns the listener by value, so the acceptor referenced below lives exactly as long as this
// coroutine frame.
asio::awaitable<void> accept_loop(HttpsListener listener, HttpsListenerContext ctx) {
  auto& acc = listener.impl().acceptor;
  auto ex = co_await asio::this_coro::executor;
  auto handshakes = std::make_shared<PermitPool>(kHandshakeCap);
  unsigned failures = 0;
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(tuple_awaitable());
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Counts consecutive failures only, since a successful accept resets it. The first 63 each
      // pause and retry; the 64th ends the loop.
      if (++failures >= kAcceptFailureLimit) co_return;
      co_await rt::sleep_for(ctx.timings.accept_retry);
      continue;
    }
    failures = 0;
    auto permit = handshakes->try_acquire();
    if (!permit) continue;  // the socket closes here, without a word
    (void)tune_tcp_socket(sock, false);
    // Each connection gets its own coroutine, so a slow handshake doesn't delay the next accept.
    // `ctx` is copied, and each copy's inbox reference keeps the queues open until that connection
    // is done.
    rt::spawn(ex, conn_task(std::move(sock), std::move(permit), ctx)).detach();
  }
}

// Keeps one connection at the relay at a time and dials the next as soon as the current one has
// been routed. This side acts as the TLS server, as it does for accepted sockets.
asio::awaitable<void> park_loop(SocketAddress relay, HttpsListenerContext ctx) {
  const Endpoint ep = to_endpoint(relay);
  for (;;) {
    // Assumed failed until a handshake completes, so each early way out of the nested steps
    // reaches the retry pause. A preamble rejected after the handshake doesn't count as a failure.
    bool failed = true;
    {
      auto sock = co_await tcp_connect_pinned(ep, nullptr);
      if (sock) {
        (void)tune_tcp_socket(*sock, false);
        // Sent on the bare socket, ahead of the TLS session, so it travels outside the encryption
        // and must be written in full before the handshake starts.
        const auto rp = encode_relay_preamble(1, ctx.token);
        auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(rp), tuple_awaitable());
        if (!ec && n == rp.size()) {
          if (auto session = ctx.tls->new_session(TlsTransport::Stream)) {
            auto s = std::make_shared<TlsStream>(std::move(*sock), std::move(*session));
            if (co_await s->handshake()) {
              co_await https_handle_conn(std::move(s), ctx.inbox, ctx.token);
              failed = false;
            }
          }
        }
      }
    }
    if (failed) co_await rt::sleep_for(ctx.timings.park_retry);
  }
}

}  // namespace

}  // namespace zorva::transport::tcp

namespace zorva::transport {

HttpsTask start_https_accept_loop(asio::any_io_executor ex, HttpsListener listener,
                                  HttpsListenerContext ctx) {
  return HttpsTask(std::make_unique<HttpsTask::Impl>(
      HttpsTask::Impl{rt::spawn(ex, tcp::accept_loop(std::move(listener), std::move(ctx)))}));
}

HttpsTask start_https_park_loop(asio::any_io_executor ex, SocketAddress relay,
                                HttpsListenerContext ctx) {
  return HttpsTask(std::make_unique<HttpsTask::Impl>(
      HttpsTask::Impl{rt::spawn(ex, tcp::park_loop(relay, std::move(ctx)))}));
}

asio::awaitable<Result<std::shared_ptr<PeerConn>>> https_accept_control(
    HttpsReceivers receivers, std::string peer_fingerprint, std::vector<HttpsTask> tasks,
    bool keep_address, std::optional<std::string>* peer_ip) {
  auto rx = std::make_unique<HttpsReceivers::Impl>(std::move(receivers.impl()));
  // From the first arrival on (or when the caller gives up waiting) every
  // control connection is refused, including one already waiting for the slot.
  struct CloseOnExit {
    // Moving the queue out of `rx` puts its closing in the guard's hands on every exit, including
    // cancellation during recv. The connection built below then receives only the data queues and
    // the lane set.
    std::shared_ptr<tcp::ControlQueue> q;
    ~CloseOnExit() { q->close(); }
  } guard{std::exchange(rx->control, nullptr)};
  auto& control = guard.q;
  auto arrival = co_await control->recv();
  // Closing comes before draining, so no new arrival can slip in after the last try_recv. Each
  // drained one is logged and dropped.
  control->close();
  while (auto late = control->try_recv()) tcp::log_line(texts::kHttpsControlLate);
  if (!arrival) co_return fail(std::string(texts::kHttpsNoControl));
  // Left untouched when the peer's address was unavailable, so the caller should set its own
  // initial value.
  if (peer_ip && arrival->peer) *peer_ip = arrival->peer->address().to_string();
  co_return co_await tcp::make_listener_conn(std::move(rx), std::move(*arrival),
                                             std::move(peer_fingerprint), std::move(tasks),
                                             keep_address);
}

}  // namespace zorva::transport
