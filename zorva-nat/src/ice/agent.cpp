#include <zorva/nat/ice_agent.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/udp_batch.hpp>
#include <zorva/transport/udp_socket.hpp>
#include <zorva/nat/texts.hpp>

#include <ifaddrs.h>
#include <sys/socket.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/rand.h>

#include <zorva/core/rt.hpp>
#include <zorva/turn/client.hpp>

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zorva::nat {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

turn::Address to_address(const udp::endpoint& ep) {
  turn::Address a;
  a.port = ep.port();
  if (ep.address().is_v4()) {
    auto b = ep.address().to_v4().to_bytes();
    a.family = turn::Family::V4;
    std::copy(b.begin(), b.end(), a.ip.begin());
  } else {
    auto v6 = ep.address().to_v6();
    if (v6.is_v4_mapped()) return to_address(udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), ep.port()));
    a.family = turn::Family::V6;
    a.ip = v6.to_bytes();
  }
  return a;
}

udp::endpoint to_endpoint(const turn::Address& a) {
  if (a.is_v4()) {
    asio::ip::address_v4::bytes_type b;
    std::copy(a.ip.begin(), a.ip.begin() + 4, b.begin());
    return udp::endpoint(asio::ip::address_v4(b), a.port);
  }
  return udp::endpoint(asio::ip::address_v6(a.ip), a.port);
}

void random_fill(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), int(out.size())) != 1) throw std::runtime_error("RAND_bytes failed");
}

std::string random_text(std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> b(n);
  random_fill(b);
  std::string s;
  for (auto x : b) s.push_back(kAlphabet[x & 63]);
  return s;
}

// Addresses of the interfaces that are up: IPv4 and IPv6, no link-local.
std::vector<asio::ip::address> interface_addresses() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    asio::ip::address a;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      a = asio::ip::address_v4(ntohl(s->sin_addr.s_addr));
      if ((a.to_v4().to_uint() & 0xFFFF0000u) == 0xA9FE0000u) continue;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &s->sin6_addr, 16);
      auto v6 = asio::ip::address_v6(b);
      if (v6.is_link_local() || v6.is_v4_mapped()) continue;
      a = v6;
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

namespace detail {

struct InboundDatagram {
  turn::Address from;
  std::span<const std::uint8_t> data;
};

struct RelayOut {
  turn::Address to;
  std::vector<std::uint8_t> data;
};

struct RelaySocket {
  std::optional<turn::TurnClient> client;
  std::optional<turn::RelayConnection> relay;
  std::shared_ptr<rt::Channel<RelayOut>> out = std::make_shared<rt::Channel<RelayOut>>();
};

struct IceAgentImpl : std::enable_shared_from_this<IceAgentImpl> {
  IceAgentImpl(asio::any_io_executor ex, IceAgentSettings s, IceCoreConfig cfg)
      : executor(std::move(ex)), settings(std::move(s)), core(std::move(cfg), random_fill) {}

  asio::any_io_executor executor;
  IceAgentSettings settings;

  mutable std::mutex m;
  IceAgentCore core;
  std::map<SocketId, std::shared_ptr<udp::socket>> udp_sockets;
  std::map<SocketId, std::shared_ptr<RelaySocket>> relays;
  SocketId next_socket = 0;
  bool closed = false;
  bool connect_called = false;
  std::vector<rt::Task> tasks;
  IceAgent::CandidateHandler on_candidate;
  IceAgent::StateHandler on_state;
  std::atomic<int> gathering_pending{0};
  std::atomic<bool> was_connected{false};

  rt::Channel<int> wake{1};
  rt::OneShot<Status> connected;
  rt::Channel<std::vector<std::uint8_t>> inbound;
  std::atomic<std::size_t> inbound_bytes{0};
  // Send offload (UDP_SEGMENT) for runs of datagrams, as the QUIC endpoint's
  // own sockets have it (ZORVA_NO_GSO turns both off); off once refused.
  std::atomic<bool> send_offload{transport::gso_from(std::getenv("ZORVA_NO_GSO"))};

  // Sends what the core queued and collects its events; call under `m`.
  void drain(std::vector<IceEvent>& events) {
    while (auto t = core.poll_transmit()) transmit(t->socket, t->to, std::move(t->data));
    while (auto e = core.poll_event()) events.push_back(std::move(*e));
  }

  void transmit(SocketId socket, const turn::Address& to, std::vector<std::uint8_t> data) {
    if (auto it = udp_sockets.find(socket); it != udp_sockets.end()) {
      boost::system::error_code ec;
      // Non-blocking: a full socket buffer drops the datagram, as a network would.
      it->second->send_to(asio::buffer(data), to_endpoint(to), 0, ec);
    } else if (auto r = relays.find(socket); r != relays.end()) {
      r->second->out->try_send(RelayOut{to, std::move(data)});
    }
  }

  // Outside `m`.
  void dispatch(std::vector<IceEvent>& events) {
    for (auto& e : events) {
      if (auto* l = std::get_if<ice_event::LocalCandidate>(&e)) {
        if (on_candidate) on_candidate(&l->candidate);
      } else if (auto* s = std::get_if<ice_event::StateChanged>(&e)) {
        state_changed(s->state);
      }
    }
    events.clear();
    wake.try_send(0);
  }

  // Outside `m`. A pair that fails after it was connected (no answer to the
  // consent checks for the failed timeout, RFC 7675 section 5.1) ends the
  // connection's reads: the link above learns of the loss now instead of at
  // its own idle timeout.
  void state_changed(IceState state) {
    if (state == IceState::Connected) {
      connected.set(Status{});
      was_connected = true;
    }
    if (state == IceState::Failed) {
      connected.set(fail(std::string(texts::kConnectFailed)));
      if (was_connected) inbound.close();
    }
    if (on_state) on_state(state);
  }

  void gathering_step_done() {
    if (gathering_pending.fetch_sub(1) == 1 && on_candidate) on_candidate(nullptr);
  }

  void deliver(std::span<const std::uint8_t> data) {
    const std::size_t n = data.size();
    if (inbound_bytes.load() + n > settings.inbound_cap_bytes) return;
    inbound_bytes += n;
    if (!inbound.try_send(std::vector<std::uint8_t>(data.begin(), data.end()))) inbound_bytes -= n;
  }

  void handle(SocketId socket, const turn::Address& from, std::span<const std::uint8_t> data) {
    std::vector<IceEvent> events;
    Inbound kind;
    {
      std::lock_guard lk(m);
      if (closed) return;
      kind = core.handle_datagram(socket, from, data, IceClock::now());
      drain(events);
    }
    if (kind == Inbound::AppData) deliver(data);
    if (!events.empty() || kind == Inbound::Stun) dispatch(events);
  }

  // A burst read from one socket in one go: the core sees each datagram in
  // order under one lock, and the reader is handed the application data
  // together (one wake-up for the burst instead of one per datagram).
  void handle_burst(SocketId socket, std::span<const InboundDatagram> burst) {
    std::vector<IceEvent> events;
    std::vector<std::vector<std::uint8_t>> app;
    bool stun = false;
    {
      std::lock_guard lk(m);
      if (closed) return;
      const auto now = IceClock::now();
      for (const auto& d : burst) {
        const Inbound kind = core.handle_datagram(socket, d.from, d.data, now);
        if (kind == Inbound::AppData) app.emplace_back(d.data.begin(), d.data.end());
        stun |= kind == Inbound::Stun;
      }
      drain(events);
    }
    for (auto& d : app) {
      const std::size_t n = d.size();
      if (inbound_bytes.load() + n > settings.inbound_cap_bytes) continue;
      inbound_bytes += n;
      if (!inbound.try_send(std::move(d))) inbound_bytes -= n;
    }
    if (!events.empty() || stun) dispatch(events);
  }

  // Never under `m`: a task may start running inside rt::spawn.
  void spawn(asio::awaitable<void> aw) {
    auto t = rt::spawn(executor, std::move(aw));
    std::lock_guard lk(m);
    if (closed) return;  // `t` is cancelled on the way out
    tasks.push_back(std::move(t));
  }

  void shutdown() {
    std::vector<rt::Task> t;
    std::map<SocketId, std::shared_ptr<RelaySocket>> r;
    {
      std::lock_guard lk(m);
      if (closed) return;
      closed = true;
      core.close();
      t.swap(tasks);
      r.swap(relays);
      udp_sockets.clear();
    }
    for (auto& x : t) x.cancel();
    for (auto& [id, rs] : r) rs->out->close();
    wake.close();
    connected.set(fail(std::string(texts::kAgentClosed)));
    inbound.close();
    // Release the allocations at the server; nobody waits for it.
    if (!r.empty()) {
      rt::spawn(executor, [](std::map<SocketId, std::shared_ptr<RelaySocket>> relays)
                              -> asio::awaitable<void> {
        for (auto& [id, rs] : relays) {
          if (rs->relay) co_await rs->relay->close();
          if (rs->client) co_await rs->client->close();
        }
      }(std::move(r))).detach();
    }
  }
};

namespace {

asio::awaitable<void> timer_loop(std::shared_ptr<IceAgentImpl> impl) {
  for (;;) {
    std::optional<IceTime> deadline;
    {
      std::lock_guard lk(impl->m);
      if (impl->closed) co_return;
      deadline = impl->core.poll_timeout();
    }
    auto r = co_await impl->wake.recv_until(deadline.value_or(IceClock::now() + std::chrono::hours(1)));
    if (r.status == rt::RecvStatus::Closed) co_return;
    std::vector<IceEvent> events;
    {
      std::lock_guard lk(impl->m);
      if (impl->closed) co_return;
      impl->core.handle_timeout(IceClock::now());
      impl->drain(events);
    }
    // Only our own wake-ups: dispatch would wake us again for nothing.
    for (auto& e : events) {
      if (auto* l = std::get_if<ice_event::LocalCandidate>(&e)) {
        if (impl->on_candidate) impl->on_candidate(&l->candidate);
      } else if (auto* s = std::get_if<ice_event::StateChanged>(&e)) {
        impl->state_changed(s->state);
      }
    }
  }
}

// Datagrams (with receive offload: runs of datagrams) taken per system call
// of a host socket's reader; one slot holds the longest run the kernel builds.
constexpr std::size_t kReadBurst = 16;
constexpr std::size_t kBurstSlot = 65536;

// Reads whatever has queued up on the socket without waiting (recvmmsg),
// each run that receive offload coalesced cut back into its datagrams: the
// number of slots filled, 0 when nothing is waiting.
std::size_t read_burst(int fd, std::vector<std::uint8_t>& slots, std::vector<InboundDatagram>& out) {
  transport::RecvDatagram got[kReadBurst];
  const int n = transport::udp_recv_batch(fd, slots, kBurstSlot, got);
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    const auto& d = got[i];
    udp::endpoint ep;
    std::memcpy(ep.data(), &d.from.storage, std::min<std::size_t>(d.from.len, ep.capacity()));
    ep.resize(d.from.len);
    const auto addr = to_address(ep);
    if (d.len == 0) {
      out.push_back(InboundDatagram{addr, {}});
      continue;
    }
    const std::size_t seg = d.segment == 0 || d.segment >= d.len ? d.len : d.segment;
    for (std::size_t o = 0; o < d.len; o += seg)
      out.push_back(InboundDatagram{addr, std::span<const std::uint8_t>(d.data + o, std::min(seg, d.len - o))});
  }
  return static_cast<std::size_t>(n);
}

asio::awaitable<void> udp_reader(std::shared_ptr<IceAgentImpl> impl, SocketId id,
                                 std::shared_ptr<udp::socket> sock) {
  std::vector<std::uint8_t> slots(kReadBurst * kBurstSlot);
  std::vector<InboundDatagram> burst;
  burst.reserve(kReadBurst * 4);
  for (;;) {
    // Wait first: the task may start inside gather(), whose host candidates
    // must be out before anything an answer brings.
    auto [ec] = co_await sock->async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    // One wake-up takes everything that has queued up: a wake-up per
    // datagram would cap the path at the rate the executor resumes this task.
    for (;;) {
      burst.clear();
      const std::size_t got = read_burst(sock->native_handle(), slots, burst);
      if (!burst.empty()) impl->handle_burst(id, burst);
      if (got < kReadBurst) break;
    }
  }
}

asio::awaitable<void> relay_reader(std::shared_ptr<IceAgentImpl> impl, SocketId id,
                                   std::shared_ptr<RelaySocket> rs) {
  auto packets = rs->relay->packets();
  for (;;) {
    auto p = co_await packets->recv();
    if (!p) co_return;
    impl->handle(id, p->from, p->data);
  }
}

asio::awaitable<void> relay_writer(std::shared_ptr<RelaySocket> rs) {
  for (;;) {
    auto m = co_await rs->out->recv();
    if (!m) co_return;
    // A failed send is a lost datagram; the checks and QUIC retransmit.
    (void)co_await rs->relay->send_to(m->data, m->to);
  }
}

asio::awaitable<void> allocate_relay(std::shared_ptr<IceAgentImpl> impl, IceUrl url) {
  turn::TurnClientConfig cfg;
  cfg.turn_server_addr = url.host_port();
  cfg.username = url.username;
  cfg.password = url.credential;
  if (url.host.find(':') != std::string::npos) cfg.local_addr = "[::]:0";
  auto client = co_await turn::TurnClient::create(impl->executor, cfg);
  if (!client) {
    impl->gathering_step_done();
    co_return;
  }
  auto relay = co_await client->allocate();
  if (!relay) {
    co_await client->close();
    impl->gathering_step_done();
    co_return;
  }
  auto rs = std::make_shared<RelaySocket>();
  rs->client = *client;
  rs->relay = *relay;
  std::vector<IceEvent> events;
  SocketId relay_id = 0;
  {
    std::lock_guard lk(impl->m);
    if (impl->closed) {
      rs.reset();
    } else {
      const SocketId id = impl->next_socket++;
      impl->relays[id] = rs;
      impl->core.add_relay(id, relay->local_addr(), client->local_addr(),
                           std::uint16_t(65535 - id));
      impl->drain(events);
      relay_id = id;
    }
  }
  if (rs) {
    impl->spawn(relay_reader(impl, relay_id, rs));
    impl->spawn(relay_writer(rs));
  } else {
    co_await relay->close();
    co_await client->close();
  }
  impl->dispatch(events);
  impl->gathering_step_done();
}

}  // namespace
}  // namespace detail

using detail::IceAgentImpl;

asio::awaitable<Result<std::shared_ptr<IceAgent>>> IceAgent::create(asio::any_io_executor executor,
                                                                     IceAgentSettings settings) {
  IceCoreConfig cfg;
  try {
    cfg.local_ufrag = random_text(8);
    cfg.local_pwd = random_text(24);
    std::uint8_t tb[8];
    random_fill(tb);
    for (auto b : tb) cfg.tie_breaker = (cfg.tie_breaker << 8) | b;
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
  if (settings.disconnected_timeout) cfg.disconnected_timeout = *settings.disconnected_timeout;
  if (settings.failed_timeout) cfg.failed_timeout = *settings.failed_timeout;
  cfg.keepalive = settings.keepalive;
  auto impl = std::make_shared<IceAgentImpl>(executor, std::move(settings), std::move(cfg));
  impl->spawn(detail::timer_loop(impl));
  co_return std::make_shared<IceAgent>(impl);
}

// The last handle may go inside another task's teardown (a link released by
// an aborted pump): shut down on the executor, not in that frame.
IceAgent::~IceAgent() {
  asio::post(impl_->executor, [impl = impl_] { impl->shutdown(); });
}

void IceAgent::on_candidate(CandidateHandler h) {
  std::lock_guard lk(impl_->m);
  impl_->on_candidate = std::move(h);
}

void IceAgent::on_state(StateHandler h) {
  std::lock_guard lk(impl_->m);
  impl_->on_state = std::move(h);
}

std::pair<std::string, std::string> IceAgent::credentials() const {
  std::lock_guard lk(impl_->m);
  return {impl_->core.local_ufrag(), impl_->core.local_pwd()};
}

asio::awaitable<Status> IceAgent::gather() {
  auto impl = impl_;
  std::vector<IceUrl> turn_urls;
  std::optional<IceUrl> stun;
  for (const auto& u : impl->settings.urls) {
    if (u.scheme == IceUrl::Scheme::Turn)
      turn_urls.push_back(u);
    else if (!stun)
      stun = u;
  }
  std::vector<udp::endpoint> stun_servers;
  if (stun && !impl->settings.relay_only) {
    udp::resolver resolver(impl->executor);
    auto [ec, results] = co_await resolver.async_resolve(stun->host, std::to_string(stun->port),
                                                         asio::as_tuple(asio::use_awaitable));
    if (!ec)
      for (const auto& r : results) stun_servers.push_back(r.endpoint());
  }
  std::vector<IceEvent> events;
  std::string bind_error;
  std::size_t hosts = 0;
  std::vector<std::pair<SocketId, std::shared_ptr<udp::socket>>> bound;
  if (!impl->settings.relay_only) {
    std::vector<asio::ip::address> addrs;
    if (impl->settings.interface_ips.empty()) {
      addrs = interface_addresses();
    } else {
      for (const auto& t : impl->settings.interface_ips) {
        boost::system::error_code ec;
        auto a = asio::ip::make_address(t, ec);
        if (!ec) addrs.push_back(a);
      }
    }
    std::lock_guard lk(impl->m);
    if (impl->closed) co_return fail(std::string(texts::kAgentClosed));
    for (const auto& a : addrs) {
      auto sock = std::make_shared<udp::socket>(impl->executor);
      boost::system::error_code ec;
      sock->open(a.is_v4() ? udp::v4() : udp::v6(), ec);
      if (!ec && a.is_v6()) sock->set_option(asio::ip::v6_only(true), ec);
      if (!ec) sock->bind(udp::endpoint(a, 0), ec);
      if (!ec) sock->non_blocking(true, ec);
      if (ec) {
        bind_error = ec.message();
        continue;
      }
      // The same buffers as the QUIC endpoint's own sockets: a burst that
      // arrives while the reader is busy must not be dropped by the kernel.
      transport::tune_udp_socket(sock->native_handle());
      // Receive offload: a burst from the peer arrives as runs of datagrams
      // (the reader cuts them apart); refused by old kernels, which is fine.
      {
        int on = 1;
        ::setsockopt(sock->native_handle(), IPPROTO_UDP, UDP_GRO, &on, sizeof on);
      }
      const SocketId id = impl->next_socket++;
      impl->udp_sockets[id] = sock;
      const auto base = to_address(sock->local_endpoint());
      impl->core.add_host(id, base, std::uint16_t(65535 - id));
      bound.emplace_back(id, sock);
      for (const auto& s : stun_servers)
        if (s.address().is_v4() == a.is_v4())
          impl->core.gather_reflexive(id, to_address(s), IceClock::now());
      ++hosts;
    }
    impl->drain(events);
  }
  for (auto& [id, sock] : bound) impl->spawn(detail::udp_reader(impl, id, sock));
  if (hosts == 0 && turn_urls.empty() && !bind_error.empty()) co_return fail(bind_error);
  impl->gathering_pending = int(turn_urls.size()) + 1;
  for (const auto& u : turn_urls) impl->spawn(detail::allocate_relay(impl, u));
  impl->dispatch(events);
  // Reflexive answers arrive through the readers; the end of gathering is
  // reported once the TURN allocations are settled.
  impl->gathering_step_done();
  co_return Status{};
}

void IceAgent::add_remote_candidate(const Candidate& c) {
  std::vector<IceEvent> events;
  {
    std::lock_guard lk(impl_->m);
    if (impl_->closed) return;
    impl_->core.add_remote(c, IceClock::now());
    impl_->drain(events);
  }
  impl_->dispatch(events);
}

asio::awaitable<Result<std::shared_ptr<IceConnection>>> IceAgent::dial(std::string ufrag,
                                                                       std::string pwd) {
  return connect(true, std::move(ufrag), std::move(pwd));
}

asio::awaitable<Result<std::shared_ptr<IceConnection>>> IceAgent::accept(std::string ufrag,
                                                                         std::string pwd) {
  return connect(false, std::move(ufrag), std::move(pwd));
}

asio::awaitable<Result<std::shared_ptr<IceConnection>>> IceAgent::connect(bool controlling,
                                                                          std::string ufrag,
                                                                          std::string pwd) {
  auto self = shared_from_this();
  std::vector<IceEvent> events;
  {
    std::lock_guard lk(impl_->m);
    if (impl_->closed) co_return fail(std::string(texts::kAgentClosed));
    if (impl_->connect_called) co_return fail(std::string(texts::kAlreadyConnecting));
    impl_->connect_called = true;
    impl_->core.start(controlling, std::move(ufrag), std::move(pwd), IceClock::now());
    impl_->drain(events);
  }
  impl_->dispatch(events);
  auto r = co_await impl_->connected.wait();
  if (!r) co_return fail(std::string(texts::kAgentClosed));
  if (!*r) co_return unexpected(r->error());
  co_return std::make_shared<IceConnection>(self);
}

std::optional<SelectedPair> IceAgent::selected_pair() const {
  std::lock_guard lk(impl_->m);
  return impl_->core.selected();
}

IceState IceAgent::state() const {
  std::lock_guard lk(impl_->m);
  return impl_->core.state();
}

std::vector<Candidate> IceAgent::local_candidates() const {
  std::lock_guard lk(impl_->m);
  return impl_->core.local_candidates();
}

asio::awaitable<void> IceAgent::close() {
  impl_->shutdown();
  co_return;
}

// Both hold their own reference to the agent's state across the wait: the
// connection may be released by its link while a read is pending.
asio::awaitable<Result<std::size_t>> IceConnection::recv(std::span<std::uint8_t> buf) {
  auto impl = agent_->impl();
  auto d = co_await impl->inbound.recv();
  if (!d) {
    std::lock_guard lk(impl->m);
    const bool lost = !impl->closed && impl->core.state() == IceState::Failed;
    co_return fail(std::string(lost ? texts::kConnectionLost : texts::kAgentClosed));
  }
  impl->inbound_bytes -= d->size();
  const std::size_t n = std::min(buf.size(), d->size());
  std::copy_n(d->begin(), n, buf.begin());
  co_return n;
}

std::optional<std::size_t> IceConnection::try_recv(std::span<std::uint8_t> buf) {
  auto impl = agent_->impl();
  auto d = impl->inbound.try_recv();
  if (!d) return std::nullopt;
  impl->inbound_bytes -= d->size();
  const std::size_t n = std::min(buf.size(), d->size());
  std::copy_n(d->begin(), n, buf.begin());
  return n;
}

asio::awaitable<Result<std::size_t>> IceConnection::send(std::span<const std::uint8_t> data) {
  auto impl = agent_->impl();
  std::shared_ptr<udp::socket> sock;
  udp::endpoint to;
  {
    std::lock_guard lk(impl->m);
    if (impl->closed) co_return fail(std::string(texts::kAgentClosed));
    auto sel = impl->core.selected();
    if (!sel || impl->core.state() == IceState::Failed)
      co_return fail(std::string(texts::kNotConnected));
    auto it = impl->udp_sockets.find(sel->socket);
    if (it == impl->udp_sockets.end()) {
      impl->transmit(sel->socket, sel->remote.addr, std::vector<std::uint8_t>(data.begin(), data.end()));
      co_return data.size();
    }
    sock = it->second;
    to = to_endpoint(sel->remote.addr);
  }
  // Application data waits for room in the socket's buffer instead of being
  // dropped: QUIC paces itself by what it can hand over, and a drop here
  // reads to it as loss on the path.
  for (;;) {
    boost::system::error_code ec;
    sock->send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) break;
    auto [wec] = co_await sock->async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  co_return data.size();
}

Result<std::size_t> IceConnection::try_send(std::span<const std::uint8_t> data, std::size_t segment) {
  if (data.empty()) return std::size_t{0};
  if (segment == 0 || segment >= data.size()) segment = data.size();
  auto impl = agent_->impl();
  std::shared_ptr<udp::socket> sock;
  udp::endpoint to;
  {
    std::lock_guard lk(impl->m);
    if (impl->closed) return fail(std::string(texts::kAgentClosed));
    auto sel = impl->core.selected();
    if (!sel || impl->core.state() == IceState::Failed) return fail(std::string(texts::kNotConnected));
    auto it = impl->udp_sockets.find(sel->socket);
    if (it == impl->udp_sockets.end()) {
      // A relayed pair: the relay's writer queues without waiting.
      for (std::size_t o = 0; o < data.size(); o += segment) {
        const std::size_t n = std::min(segment, data.size() - o);
        impl->transmit(sel->socket, sel->remote.addr,
                       std::vector<std::uint8_t>(data.begin() + o, data.begin() + o + n));
      }
      return data.size();
    }
    sock = it->second;
    to = to_endpoint(sel->remote.addr);
  }
  const int fd = sock->native_handle();
  if (segment < data.size() && impl->send_offload.load(std::memory_order_relaxed)) {
    // One system call and one trip through the stack for the whole run.
    // When the kernel or the device cannot segment, one datagram per message
    // from now on; other errors fall through to the same path, which loses a
    // datagram per failing message as the network would.
    switch (transport::udp_send_segmented(fd, to.data(), static_cast<socklen_t>(to.size()), data, segment,
                                          MSG_DONTWAIT)) {
      case transport::UdpSendResult::Sent: return data.size();
      case transport::UdpSendResult::WouldBlock: return std::size_t{0};
      case transport::UdpSendResult::NoOffload: impl->send_offload.store(false, std::memory_order_relaxed); break;
      case transport::UdpSendResult::Failed: break;
    }
  }
  std::size_t off = 0;
  while (off < data.size()) {
    const int sent = transport::udp_send_many(fd, to.data(), static_cast<socklen_t>(to.size()), data, off, segment,
                                              MSG_DONTWAIT);
    if (sent < 0) {
      // The buffer is full: the caller keeps the rest until there is room.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) break;
      // Anything else (an unreachable peer, say) loses this one datagram,
      // as the network would; QUIC retransmits.
      off += segment;
      continue;
    }
    off += static_cast<std::size_t>(sent) * segment;
  }
  return std::min(off, data.size());
}

}  // namespace zorva::nat
