// The TURN client's Asio shell: one UDP socket, one reader task, one timer
// task, all on one strand that owns the protocol core. Callers' operations
// hop onto the strand, feed the core and wait on a one-slot channel when the
// core answers later (the Allocate exchange, a send that waits for its
// permission). No operation waits while holding anything another needs: a
// refresh or channel bind in flight never delays sends or received data.
#include <zorva/turn/client.hpp>

#include <openssl/rand.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <zorva/core/rt.hpp>
#include <zorva/turn/texts.hpp>

#include "client/turn_core.hpp"

namespace zorva::turn {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// Datagrams waiting for the relay connection's reader: at most 128 MiB of
// payload (the reader drains it into a queue capped by bytes).
constexpr std::size_t kReadQueueCapacity = (std::size_t{128} << 20) / kMaxRelayedPayload;

Address to_address(const udp::endpoint& ep) {
  auto ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) return Address::v4(ip.to_v4().to_bytes(), ep.port());
  return Address::v6(ip.to_v6().to_bytes(), ep.port());
}

udp::endpoint to_endpoint(const Address& a) {
  if (a.is_v4()) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(a.ip.begin(), 4, b.begin());
    return {asio::ip::address_v4(b), a.port};
  }
  return {asio::ip::address_v6(a.ip), a.port};
}

void random_fill(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // OpenSSL's generator does not fail once seeded; if it ever does, a
    // transaction ID from the system's source is still unpredictable.
    std::FILE* f = std::fopen("/dev/urandom", "rb");
    if (f) {
      (void)std::fread(out.data(), 1, out.size(), f);
      std::fclose(f);
    }
  }
}

}  // namespace

namespace detail {

class ClientImpl : public std::enable_shared_from_this<ClientImpl> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;
  template <class T>
  using Slot = asio::experimental::channel<void(boost::system::error_code, T)>;

  ClientImpl(Strand strand, udp::socket socket, Address local, TurnCoreConfig cfg)
      : strand_(strand),
        socket_(std::move(socket)),
        timer_(strand),
        local_(local),
        server_(cfg.server),
        core_(std::move(cfg)),
        queue_(std::make_shared<rt::Channel<InboundPacket>>(kReadQueueCapacity)) {
    timer_.expires_at(Instant::max());
    socket_fd_ = socket_.native_handle();
    boost::system::error_code ec;
    const auto bound = socket_.local_endpoint(ec);
    protocol_ = !ec && bound.address().is_v6() ? udp::v6() : udp::v4();
  }

  ~ClientImpl() {
    // Handed over and never taken back: the descriptor is still this
    // client's to close.
    if (!socket_.is_open() && !raw_closed_) ::close(socket_fd_);
  }

  void start() {
    reading_ = true;
    auto self = shared_from_this();
    asio::co_spawn(strand_, [self]() { return self->read_loop(); }, asio::detached);
    asio::co_spawn(strand_, [self]() { return self->timer_loop(); }, asio::detached);
  }

  const Strand& strand() const { return strand_; }
  Address local() const { return local_; }
  Address server() const { return server_; }

  asio::awaitable<TurnResult<AllocationInfo>> allocate() {
    auto started = core_.start_allocate(Clock::now());
    if (!started) co_return unexpected(std::move(started).error());
    auto slot = std::make_shared<Slot<TurnResult<AllocationInfo>>>(strand_, 1);
    allocate_waiter_ = slot;
    pump();
    auto [ec, result] = co_await slot->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return unexpected(TurnError(TurnErrorKind::ErrTransactionClosed));
    co_return std::move(result);
  }

  asio::awaitable<TurnResult<std::size_t>> send(std::vector<std::uint8_t> data, Address peer) {
    auto step = core_.send_to(peer, data, Clock::now());
    if (!step) {
      pump();
      co_return unexpected(std::move(step).error());
    }
    if (auto* frame = std::get_if<SendFrame>(&*step)) {
      auto written = write(frame->bytes, server_);
      pump();
      co_return written;
    }
    auto id = std::get<SendPending>(*step).id;
    auto slot = std::make_shared<Slot<TurnResult<std::size_t>>>(strand_, 1);
    send_waiters_[id] = slot;
    pump();
    auto [ec, result] = co_await slot->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return unexpected(TurnError(TurnErrorKind::ErrTransactionClosed));
    co_return std::move(result);
  }

  const std::shared_ptr<rt::Channel<InboundPacket>>& queue() const { return queue_; }

  // Set once the server has answered the Refresh with LIFETIME 0 (true),
  // or it was given up or closed unanswered (false).
  std::shared_ptr<rt::OneShot<bool>> close_relay() {
    auto released = std::make_shared<rt::OneShot<bool>>();
    if (core_.close_relay(Clock::now()))
      release_waiters_.push_back(released);
    else
      released->set(false);
    pump();
    return released;
  }

  void drop_relay() {
    core_.stop_refreshes();
    pump();
  }

  // ---- the route for readers and writers on other threads ------------
  std::optional<ChannelRoute> route(const Address& peer) const {
    std::lock_guard lk(routes_m_);
    for (const auto& [a, n] : routes_)
      if (a == peer) return ChannelRoute{socket_fd_, server_, n};
    return std::nullopt;
  }

  int native_socket() const { return socket_fd_; }

  void note_traffic(const Address& peer) {
    core_.note_channel_traffic(peer, Clock::now());
    pump();
  }

  // The other reader (the ICE link's socket on the QUIC engine) waits on a
  // duplicate of this descriptor, which shares the socket and its wake-ups.
  // Left registered with this client's reactor, every datagram the server
  // relayed would also wake a thread of that reactor for nothing (a wake-up
  // per datagram, paid by the server's sending thread too), so the
  // descriptor leaves the reactor until it is taken back; the client's own
  // writes (refreshes, permissions) go straight to the descriptor meanwhile.
  void hand_over() {
    if (shut_ || external_reader_) return;
    external_reader_ = true;
    boost::system::error_code ec;
    // The pending receive ends (the loop sees the hand-over); the
    // descriptor stays open.
    if (socket_.is_open()) (void)socket_.release(ec);
  }

  void take_back() {
    if (!external_reader_) return;
    external_reader_ = false;
    if (shut_) return;
    if (!socket_.is_open()) {
      boost::system::error_code ec;
      socket_.assign(protocol_, socket_fd_, ec);
      if (ec) return;  // no reading; writes still reach the descriptor
    }
    if (reading_) return;
    reading_ = true;
    auto self = shared_from_this();
    asio::co_spawn(strand_, [self]() { return self->read_loop(); }, asio::detached);
  }

  void inject(const std::vector<std::uint8_t>& d, const Address& from) {
    core_.handle_datagram(d, from, Clock::now());
    pump();
  }

  void close() {
    core_.close();
    pump();
    reading_ = false;
    boost::system::error_code ec;
    if (socket_.is_open()) socket_.cancel(ec);
    queue_->close();  // readers drain what is queued, then see the end
  }

  // The last handle is gone: end everything, close the socket.
  void shutdown() {
    close();
    shut_ = true;
    boost::system::error_code ec;
    if (socket_.is_open()) {
      socket_.close(ec);
    } else if (!raw_closed_) {
      ::close(socket_fd_);  // handed over: the other reader has a duplicate
    }
    raw_closed_ = true;
    timer_.cancel();
  }

  TurnClientStats stats() const { return core_.stats(); }

 private:
  TurnResult<std::size_t> write(const std::vector<std::uint8_t>& bytes, const Address& to) {
    boost::system::error_code ec;
    if (!socket_.is_open()) {
      // Handed over: out of the reactor, the descriptor itself.
      if (raw_closed_) return unexpected(TurnError::util("socket closed"));
      const auto ep = to_endpoint(to);
      ssize_t n;
      while ((n = ::sendto(socket_fd_, bytes.data(), bytes.size(), 0, ep.data(), static_cast<socklen_t>(ep.size()))) <
             0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        // The descriptor is non-blocking and the other reader's sends may
        // fill the socket's buffer: wait for room, as a send through the
        // reactor's socket would (an interrupted wait tries the send again).
        pollfd pfd{socket_fd_, POLLOUT, 0};
        (void)::poll(&pfd, 1, -1);
      }
      if (n < 0) return unexpected(TurnError::util(std::strerror(errno)));
      return static_cast<std::size_t>(n);
    }
    std::size_t n = socket_.send_to(asio::buffer(bytes), to_endpoint(to), 0, ec);
    if (ec) return unexpected(TurnError::util(ec.message()));
    return n;
  }

  // The bound channels, for route(): refreshed after every input.
  void publish_routes() {
    auto now = core_.bindings().usable();
    std::lock_guard lk(routes_m_);
    routes_.swap(now);
  }

  // Drains the core's outputs, then re-arms the timer if its deadline moved.
  void pump() {
    bool more = true;
    while (more) {
      more = false;
      while (auto t = core_.poll_transmit()) {
        more = true;
        // A lost request is retransmitted; a lost indication is UDP loss.
        (void)write(t->bytes, t->to);
      }
      while (auto e = core_.poll_event()) {
        more = true;
        std::visit([this](auto& ev) { on_event(ev); }, *e);
      }
    }
    publish_routes();
    Instant target = core_.poll_timeout().value_or(Instant::max());
    if (target != armed_) {
      armed_ = target;
      timer_.expires_at(target);  // wakes timer_loop, which waits again
    }
  }

  void on_event(event::AllocateFinished& e) {
    if (auto slot = std::move(allocate_waiter_)) slot->try_send(boost::system::error_code{}, std::move(e.result));
  }

  void on_event(event::SendReady& e) {
    auto it = send_waiters_.find(e.id);
    TurnResult<std::size_t> result = e.frame ? write(*e.frame, server_) : unexpected(std::move(e.frame).error());
    if (it == send_waiters_.end()) return;
    it->second->try_send(boost::system::error_code{}, std::move(result));
    send_waiters_.erase(it);
  }

  void on_event(event::Relayed& e) {
    // Never waits: a full (or closed) queue drops the datagram.
    (void)queue_->try_send(InboundPacket{std::move(e.data), e.from});
  }

  void on_event(event::Log& e) { std::fprintf(stderr, "%s\n", e.line.c_str()); }

  void on_event(event::Released& e) {
    // One Refresh ends per event, in the order they were sent.
    if (release_waiters_.empty()) return;
    release_waiters_.front()->set(e.answered);
    release_waiters_.erase(release_waiters_.begin());
  }

  asio::awaitable<void> read_loop() {
    std::vector<std::uint8_t> buf(65535);
    udp::endpoint from;
    while (reading_ && !shut_ && !external_reader_) {
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (external_reader_) {
        // Another reader has the socket now; what this receive got is still ours.
        if (!ec) {
          core_.handle_datagram(std::span<const std::uint8_t>(buf.data(), n), to_address(from), Clock::now());
          pump();
        }
        break;
      }
      if (!reading_ || shut_) break;
      if (ec) {
        if (ec == asio::error::bad_descriptor) break;
        // Aborted by a hand-over that was taken back before this ran: go on.
        continue;  // or an ICMP error reported on the socket: keep reading
      }
      core_.handle_datagram(std::span<const std::uint8_t>(buf.data(), n), to_address(from), Clock::now());
      pump();
    }
    reading_ = false;
  }

  asio::awaitable<void> timer_loop() {
    while (!shut_) {
      (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (shut_) break;
      auto now = Clock::now();
      if (armed_ != Instant::max() && now >= armed_) {
        armed_ = Instant::min();  // forces a re-arm below
        core_.handle_timeout(now);
        pump();
      }
    }
  }

  Strand strand_;
  udp::socket socket_;
  asio::steady_timer timer_;
  Address local_;
  Address server_;
  TurnCore core_;
  Instant armed_ = Instant::max();
  std::shared_ptr<Slot<TurnResult<AllocationInfo>>> allocate_waiter_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Slot<TurnResult<std::size_t>>>> send_waiters_;
  std::vector<std::shared_ptr<rt::OneShot<bool>>> release_waiters_;  // close_relay's, oldest first
  std::shared_ptr<rt::Channel<InboundPacket>> queue_;  // the relay connection's read queue
  bool reading_ = false;
  bool shut_ = false;
  bool external_reader_ = false;
  int socket_fd_ = -1;
  udp protocol_ = udp::v4();
  bool raw_closed_ = false;  // shut down (the descriptor is closed)
  mutable std::mutex routes_m_;
  std::vector<std::pair<Address, std::uint16_t>> routes_;
};

struct ClientHandle {
  std::shared_ptr<ClientImpl> impl;
  explicit ClientHandle(std::shared_ptr<ClientImpl> i) : impl(std::move(i)) {}
  ~ClientHandle() {
    asio::post(impl->strand(), [impl = impl] { impl->shutdown(); });
  }
};

struct RelayHandle {
  std::shared_ptr<ClientHandle> client;
  explicit RelayHandle(std::shared_ptr<ClientHandle> c) : client(std::move(c)) {}
  ~RelayHandle() {
    auto impl = client->impl;
    asio::post(impl->strand(), [impl] { impl->drop_relay(); });
  }
};

}  // namespace detail

namespace {

// "host:port" or "[v6]:port".
bool split_host_port(const std::string& text, std::string& host, std::string& port) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 2 > text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  return !host.empty() && !port.empty();
}

}  // namespace

asio::awaitable<Result<TurnClient>> TurnClient::create(asio::any_io_executor executor, TurnClientConfig config) {
  auto local = Address::parse(config.local_addr);
  if (!local) co_return TurnError::parse_ip(local.error()).fail();
  std::string host, port;
  if (!split_host_port(config.turn_server_addr, host, port))
    co_return TurnError::parse_ip(Error(std::string(texts::kInvalidSocketAddrSyntax))).fail();

  auto strand = asio::make_strand(executor);
  udp::socket socket(strand);
  boost::system::error_code ec;
  auto local_ep = to_endpoint(*local);
  socket.open(local_ep.protocol(), ec);
  if (!ec) socket.bind(local_ep, ec);
  if (ec) co_return TurnError::util("bind " + config.local_addr + ": " + ec.message()).fail();
  auto bound = to_address(socket.local_endpoint(ec));
  if (ec) co_return TurnError::util(ec.message()).fail();

  // The server's address in the socket's family.
  udp::resolver resolver(strand);
  auto resolve = resolver.async_resolve(local_ep.protocol(), host, port, asio::as_tuple(asio::use_awaitable));
  auto [rec, results] = co_await std::move(resolve);
  if (rec || results.empty())
    co_return TurnError::util("resolve " + config.turn_server_addr + ": " +
                              (rec ? rec.message() : std::string("no address")))
        .fail();
  Address server = to_address(results.begin()->endpoint());

  TurnCoreConfig core{server,
                      config.username,
                      config.password,
                      config.realm,
                      config.rto_ms,
                      config.permission_refresh,
                      config.binding_refresh,
                      random_fill};
  auto impl = std::make_shared<detail::ClientImpl>(strand, std::move(socket), bound, std::move(core));
  impl->start();
  co_return TurnClient(std::make_shared<detail::ClientHandle>(impl));
}

// GCC 12 destroys temporaries inside a co_await expression twice when they
// have destructors, so every operation below is built into a local first.
//
// The caller's cancellation is not forwarded into the client's strand (see
// rt::without_cancellation): the operations end by themselves, sends at once
// and requests at their retransmission limit.

Address TurnClient::local_addr() const { return handle_->impl->local(); }
Address TurnClient::server_addr() const { return handle_->impl->server(); }

asio::awaitable<Result<RelayConnection>> TurnClient::allocate() {
  auto impl = handle_->impl;
  auto op = asio::co_spawn(impl->strand(), impl->allocate(), rt::without_cancellation());
  auto r = co_await std::move(op);
  if (!r) co_return r.error().fail();
  co_return RelayConnection(std::make_shared<detail::RelayHandle>(handle_), r->relayed);
}

asio::awaitable<void> TurnClient::close() {
  auto impl = handle_->impl;
  auto body = [impl]() -> asio::awaitable<void> {
    impl->close();
    co_return;
  };
  auto op = asio::co_spawn(impl->strand(), std::move(body), rt::without_cancellation());
  co_await std::move(op);
}

asio::awaitable<TurnClientStats> TurnClient::stats() const {
  auto impl = handle_->impl;
  auto body = [impl]() -> asio::awaitable<TurnClientStats> { co_return impl->stats(); };
  auto op = asio::co_spawn(impl->strand(), std::move(body), rt::without_cancellation());
  TurnClientStats st = co_await std::move(op);
  co_return st;
}

Address RelayConnection::local_addr() const { return relayed_; }

asio::awaitable<Result<std::size_t>> RelayConnection::send_to(std::span<const std::uint8_t> data, Address peer) {
  std::vector<std::uint8_t> copy(data.begin(), data.end());
  auto impl = handle_->client->impl;
  auto op = asio::co_spawn(impl->strand(), impl->send(std::move(copy), peer), rt::without_cancellation());
  auto r = co_await std::move(op);
  if (!r) co_return r.error().fail();
  co_return *r;
}

asio::awaitable<Result<InboundPacket>> RelayConnection::recv_from() {
  auto queue = handle_->client->impl->queue();
  auto next = co_await queue->recv();
  if (!next) co_return TurnError(TurnErrorKind::ErrAlreadyClosed).fail();
  co_return std::move(*next);
}

std::shared_ptr<rt::Channel<InboundPacket>> RelayConnection::packets() const {
  return handle_->client->impl->queue();
}

asio::awaitable<bool> RelayConnection::close(std::chrono::milliseconds most) {
  auto impl = handle_->client->impl;
  auto body = [impl]() -> asio::awaitable<std::shared_ptr<rt::OneShot<bool>>> { co_return impl->close_relay(); };
  auto op = asio::co_spawn(impl->strand(), std::move(body), rt::without_cancellation());
  std::shared_ptr<rt::OneShot<bool>> released = co_await std::move(op);
  if (most <= std::chrono::milliseconds(0)) co_return false;
  auto r = co_await released->wait_for(most);
  co_return r.ok() && *r.value;
}

std::optional<ChannelRoute> RelayConnection::channel_route(const Address& peer) const {
  return handle_->client->impl->route(peer);
}

int RelayConnection::native_socket() const { return handle_->client->impl->native_socket(); }

void RelayConnection::note_route_traffic(const Address& peer) {
  auto impl = handle_->client->impl;
  asio::post(impl->strand(), [impl, peer] { impl->note_traffic(peer); });
}

void RelayConnection::hand_over_reading() {
  auto impl = handle_->client->impl;
  asio::post(impl->strand(), [impl] { impl->hand_over(); });
}

void RelayConnection::resume_reading() {
  auto impl = handle_->client->impl;
  asio::post(impl->strand(), [impl] { impl->take_back(); });
}

void RelayConnection::inject(std::span<const std::uint8_t> datagram, const Address& from) {
  auto impl = handle_->client->impl;
  asio::post(impl->strand(), [impl, d = std::vector<std::uint8_t>(datagram.begin(), datagram.end()), from] {
    impl->inject(d, from);
  });
}

asio::awaitable<TurnClientStats> RelayConnection::stats() const {
  auto impl = handle_->client->impl;
  auto body = [impl]() -> asio::awaitable<TurnClientStats> { co_return impl->stats(); };
  auto op = asio::co_spawn(impl->strand(), std::move(body), rt::without_cancellation());
  TurnClientStats st = co_await std::move(op);
  co_return st;
}

}  // namespace zorva::turn
