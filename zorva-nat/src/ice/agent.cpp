#include <zorva/nat/ice_agent.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/udp_batch.hpp>
#include <zorva/transport/udp_socket.hpp>
#include <zorva/nat/texts.hpp>

#include <fcntl.h>
#include <ifaddrs.h>
#include <unistd.h>
#include <sys/socket.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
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

// What arrives for a lane (a TURN allocation other than the selected
// pair's, IceAgentSettings::relay_lanes) through the agent: before the
// lane's socket reads the allocation itself, and the TURN server's Data
// indications after. Capped like the connection's queue.
struct LaneInbound {
  rt::Channel<std::vector<std::uint8_t>> queue;
  std::atomic<std::size_t> bytes{0};
};

// The allocations of this process not yet given back, and the wait for
// there to be none (turn_allocations_released).
struct AllocationsHeld {
  std::mutex m;
  int n = 0;  // under m
  std::condition_variable none;
};
// Never destroyed: a hold that static objects keep may end as the process
// exits.
AllocationsHeld& allocations_held() {
  static auto* held = new AllocationsHeld;
  return *held;
}

bool no_allocations_held() {
  auto& held = allocations_held();
  std::lock_guard lk(held.m);
  return held.n == 0;
}

// Counts one allocation as held while it lives: from its Allocate request
// (the server may grant it after its requester has gone) until its release
// has ended.
class AllocationHold {
 public:
  AllocationHold() {
    auto& held = allocations_held();
    std::lock_guard lk(held.m);
    ++held.n;
  }
  ~AllocationHold() {
    if (!held_) return;
    auto& held = allocations_held();
    std::lock_guard lk(held.m);
    if (--held.n == 0) held.none.notify_all();
  }
  AllocationHold(AllocationHold&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  AllocationHold& operator=(AllocationHold&&) = delete;
  AllocationHold(const AllocationHold&) = delete;
  AllocationHold& operator=(const AllocationHold&) = delete;

 private:
  bool held_ = true;
};

struct RelaySocket {
  std::optional<turn::TurnClient> client;
  std::optional<turn::RelayConnection> relay;
  std::optional<AllocationHold> hold;  // from the allocation until it is given back
  std::shared_ptr<rt::Channel<RelayOut>> out = std::make_shared<rt::Channel<RelayOut>>();
  // Made for a lane (beyond the first allocation on its server).
  bool extra = false;
};

// Gives allocations back to their server (a Refresh with lifetime 0, its
// answer awaited for turn::kReleaseWait at most) and ends their reader and
// writer tasks: each in a task of its own, all at once, so that one server
// that does not answer holds up no other. A program waits for them before
// it exits (turn_allocations_released).
void release_relays(const asio::any_io_executor& ex, std::vector<std::shared_ptr<RelaySocket>> relays) {
  for (auto& rs : relays) {
    rs->out->close();
    rt::spawn(ex, [](std::shared_ptr<RelaySocket> rs) -> asio::awaitable<void> {
      if (rs->relay) (void)co_await rs->relay->close();
      if (rs->client) co_await rs->client->close();
      rs->hold.reset();
    }(std::move(rs))).detach();
  }
}

// The agents of this process, for release_turn_allocations.
std::mutex g_agents_m;
std::vector<std::weak_ptr<IceAgentImpl>> g_agents;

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
  // The connected pair failed its consent checks (see state_changed).
  std::atomic<bool> lost{false};

  // Host sockets whose reading a direct socket took over (their reader
  // task ends at its next wake-up), and the readers still running.
  std::set<SocketId> claimed;
  std::set<SocketId> reading;
  // Called once when the agent shuts down (direct sockets end their waits).
  std::vector<std::function<void()>> on_shutdown;

  rt::Channel<int> wake{1};
  rt::OneShot<Status> connected;
  rt::Channel<std::vector<std::uint8_t>> inbound;
  std::atomic<std::size_t> inbound_bytes{0};
  std::map<SocketId, std::shared_ptr<LaneInbound>> lane_inbound;
  // Lanes whose queue a datagram from the peer started (the allocation and
  // the peer's address it came from), for next_lane_socket.
  rt::Channel<std::pair<SocketId, turn::Address>> lane_arrivals;
  // What lane_sockets has handed out: this side's allocations and the
  // peer's relays in lanes.
  std::set<SocketId> lane_locals;
  std::set<turn::Address> lane_remotes;
  // Allocations whose lane socket is open (lane_sockets, next_lane_socket).
  std::set<SocketId> lane_open;
  // The lanes are settled (IceConnection::release_unused_lanes): an
  // allocation that is not in an open lane is released from then on.
  bool lanes_settled = false;
  // The further allocations per TURN server for lanes (relay_lanes - 1
  // each), made once the peer's first relayed candidate has arrived and
  // this side's first allocations are settled: the peer then holds one
  // already, so that its first never loses a per-user quota at the server
  // to this side's lanes; and none when a direct pair wins first.
  std::vector<IceUrl> extra_urls;
  // Why first allocations failed (turn_troubles).
  std::vector<TurnTrouble> troubles;
  int firsts_pending = 0;
  bool peer_relayed = false;
  // Send offload (UDP_SEGMENT) for runs of datagrams, as the QUIC endpoint's
  // own sockets have it (ZORVA_NO_GSO turns both off); off once refused.
  std::atomic<bool> send_offload{transport::gso_from(std::getenv("ZORVA_NO_GSO"))};

  // The connected pair is gone (its consent checks failed) while the agent
  // is still open; call under `m`.
  bool pair_lost() const { return !closed && core.state() == IceState::Failed; }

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
      if (!was_connected.exchange(true)) {
        release_extras_if_direct();
        open_lane_permissions();
      }
    }
    if (state == IceState::Failed) {
      connected.set(fail(std::string(texts::kConnectFailed)));
      if (was_connected) {
        lost = true;
        inbound.close();
        // A direct socket reads the pair's kernel socket itself: end its waits too.
        std::vector<std::function<void()>> hooks;
        {
          std::lock_guard lk(m);
          hooks.swap(on_shutdown);
        }
        for (auto& h : hooks) h();
      }
    }
    if (on_state) on_state(state);
  }

  // Outside `m`. Once a relayed pair is selected, every other allocation
  // (`only`: that one, made later) sends the peer's relay a Binding
  // indication (which ICE agents ignore): its TURN client installs the
  // permission for the peer's server address, without which the server
  // would drop the first datagrams of a lane.
  void open_lane_permissions(std::optional<SocketId> only = std::nullopt) {
    std::lock_guard lk(m);
    if (closed || settings.relay_lanes < 2) return;
    const auto sel = core.selected();
    if (!sel || sel->remote.kind != CandidateKind::Relayed || !relays.count(sel->socket)) return;
    for (const auto& [id, rs] : relays) {
      if (id == sel->socket || (only && id != *only)) continue;
      turn::Message hello(turn::MessageType{turn::method::Binding, turn::StunClass::Indication},
                          turn::new_transaction_id(random_fill));
      hello.add_fingerprint();
      transmit(id, sel->remote.addr, hello.raw());
    }
  }

  // Under `m`: whether further allocations can still become lanes.
  bool lanes_wanted() const {
    if (closed || lanes_settled || settings.relay_lanes < 2) return false;
    const auto sel = core.selected();
    return !sel || sel->local.kind == CandidateKind::Relayed;
  }

  // Outside `m`: starts the lanes' allocations once both conditions hold
  // (see extra_urls).
  void start_extras();

  // Outside `m`. A pair that is not relayed won: the lanes' allocations go
  // back to the server (the first one per server stays, as without lanes).
  void release_extras_if_direct() {
    std::vector<std::shared_ptr<RelaySocket>> gone;
    {
      std::lock_guard lk(m);
      if (closed) return;
      const auto sel = core.selected();
      if (!sel || sel->local.kind == CandidateKind::Relayed) return;
      extra_urls.clear();
      for (auto it = relays.begin(); it != relays.end();) {
        if (it->second->extra) {
          gone.push_back(it->second);
          lane_inbound.erase(it->first);
          it = relays.erase(it);
        } else {
          ++it;
        }
      }
    }
    release_relays(executor, std::move(gone));
  }

  // Under `m`, once the lanes are settled: whether allocation `id` can go
  // back to its server. Neither the selected pair's nor in an open lane, and
  // made for a lane or on the selected pair's server (which keeps that one):
  // the first allocation on another server stays, as without lanes.
  bool releasable(SocketId id, const RelaySocket& rs) const {
    const auto sel = core.selected_socket();
    if ((sel && *sel == id) || lane_open.count(id)) return false;
    if (rs.extra) return true;
    if (!sel) return false;
    const auto it = relays.find(*sel);
    return it != relays.end() && it->second->client && rs.client &&
           it->second->client->server_addr() == rs.client->server_addr();
  }

  // Outside `m`: the allocation of lane `id` back to the server once the
  // lanes are settled and its lane has closed.
  void lane_closed(SocketId id) {
    std::vector<std::shared_ptr<RelaySocket>> gone;
    {
      std::lock_guard lk(m);
      lane_open.erase(id);
      if (closed || !lanes_settled) return;
      if (auto it = relays.find(id); it != relays.end() && releasable(id, *it->second)) {
        gone.push_back(it->second);
        relays.erase(it);
      }
    }
    release_relays(executor, std::move(gone));
  }

  void gathering_step_done() {
    if (gathering_pending.fetch_sub(1) == 1 && on_candidate) on_candidate(nullptr);
  }

  // Under `m`: the queue of the lane whose allocation `socket` is, once a
  // pair is selected (made on first use); nullptr when what arrives there is
  // the connection's.
  std::shared_ptr<LaneInbound> lane_of(SocketId socket, const turn::Address& from) {
    if (settings.relay_lanes < 2 || !relays.count(socket)) return nullptr;
    const auto sel = core.selected_socket();
    if (!sel || *sel == socket) return nullptr;
    auto& q = lane_inbound[socket];
    if (!q) {
      q = std::make_shared<LaneInbound>();
      lane_arrivals.try_send({socket, from});
    }
    return q;
  }

  // Under `m`: the lane queue for a datagram the core classified as `kind`,
  // and what it is for the shell. A lane's pair may never have been checked
  // (the checks end with the selection), nor its peer's candidate have
  // arrived yet: application data from the selected peer's server (the only
  // one the allocation has a permission for) is the lane's all the same; its
  // QUIC connection authenticates it.
  std::shared_ptr<LaneInbound> lane_for(SocketId socket, const turn::Address& from,
                                        std::span<const std::uint8_t> data, Inbound& kind) {
    if (kind == Inbound::Stun || settings.relay_lanes < 2) return nullptr;
    if (kind == Inbound::Dropped) {
      const auto peer = core.selected_remote();
      if (data.empty() || turn::Message::looks_like_stun(data) || !peer || peer->family != from.family ||
          peer->ip != from.ip)
        return nullptr;
    }
    auto lane = lane_of(socket, from);
    if (lane) kind = Inbound::AppData;
    return kind == Inbound::AppData ? lane : nullptr;
  }

  // One datagram to its reader: the lane's queue, or the connection's.
  void deliver(const std::shared_ptr<LaneInbound>& lane, std::vector<std::uint8_t> d) {
    auto& queue = lane ? lane->queue : inbound;
    auto& bytes = lane ? lane->bytes : inbound_bytes;
    const std::size_t n = d.size();
    if (bytes.load() + n > settings.inbound_cap_bytes) return;
    bytes += n;
    if (!queue.try_send(std::move(d))) bytes -= n;
  }

  void handle(SocketId socket, const turn::Address& from, std::span<const std::uint8_t> data) {
    std::vector<IceEvent> events;
    Inbound kind;
    std::shared_ptr<LaneInbound> lane;
    {
      std::lock_guard lk(m);
      if (closed) return;
      kind = core.handle_datagram(socket, from, data, IceClock::now());
      lane = lane_for(socket, from, data, kind);
      drain(events);
    }
    if (kind == Inbound::AppData) deliver(lane, std::vector<std::uint8_t>(data.begin(), data.end()));
    if (!events.empty() || kind == Inbound::Stun) dispatch(events);
  }

  // A burst read from one socket in one go: the core sees each datagram in
  // order under one lock, and the reader is handed the application data
  // together (one wake-up for the burst instead of one per datagram).
  void handle_burst(SocketId socket, std::span<const InboundDatagram> burst) {
    std::vector<IceEvent> events;
    std::vector<std::vector<std::uint8_t>> app;
    std::shared_ptr<LaneInbound> lane;
    bool stun = false;
    {
      std::lock_guard lk(m);
      if (closed) return;
      const auto now = IceClock::now();
      for (const auto& d : burst) {
        Inbound kind = core.handle_datagram(socket, d.from, d.data, now);
        if (auto l = lane_for(socket, d.from, d.data, kind)) lane = std::move(l);
        if (kind == Inbound::AppData) app.emplace_back(d.data.begin(), d.data.end());
        stun |= kind == Inbound::Stun;
      }
      drain(events);
    }
    for (auto& d : app) deliver(lane, std::move(d));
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
    std::map<SocketId, std::shared_ptr<LaneInbound>> lanes;
    {
      std::lock_guard lk(m);
      if (closed) return;
      closed = true;
      core.close();
      t.swap(tasks);
      r.swap(relays);
      lanes.swap(lane_inbound);
      udp_sockets.clear();
    }
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard lk(m);
      hooks.swap(on_shutdown);
    }
    for (auto& h : hooks) h();
    for (auto& x : t) x.cancel();
    wake.close();
    connected.set(fail(std::string(texts::kAgentClosed)));
    inbound.close();
    lane_arrivals.close();
    for (auto& [id, q] : lanes) q->queue.close();
    std::vector<std::shared_ptr<RelaySocket>> gone;
    for (auto& [id, rs] : r) gone.push_back(rs);
    release_relays(executor, std::move(gone));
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
std::size_t read_burst(int fd, std::span<std::uint8_t> slots, std::vector<InboundDatagram>& out) {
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
  // Not zero-filled: the kernel writes a slot before it is read, and the
  // pages a run never reaches (most of them on a path that goes quiet once
  // QUIC takes the socket over) are never touched.
  auto slots_buf = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBurst * kBurstSlot);
  const std::span<std::uint8_t> slots(slots_buf.get(), kReadBurst * kBurstSlot);
  std::vector<InboundDatagram> burst;
  burst.reserve(kReadBurst * 4);
  for (;;) {
    // Wait first: the task may start inside gather(), whose host candidates
    // must be out before anything an answer brings.
    auto [ec] = co_await sock->async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    {
      // A direct socket reads this socket now (it hands back what is ours).
      std::lock_guard lk(impl->m);
      if (impl->claimed.count(id)) {
        impl->reading.erase(id);
        co_return;
      }
    }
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

// `extra`: an allocation for a lane, made after gathering has ended.
asio::awaitable<void> allocate_relay(std::shared_ptr<IceAgentImpl> impl, IceUrl url, bool extra = false) {
  // The first allocations settled (made or failed): the lanes' may start.
  const auto settled = [&] {
    if (extra) return;
    {
      std::lock_guard lk(impl->m);
      --impl->firsts_pending;
    }
    impl->start_extras();
    impl->gathering_step_done();
  };
  AllocationHold hold;
  turn::TurnClientConfig cfg;
  cfg.turn_server_addr = url.host_port();
  cfg.username = url.username;
  cfg.password = url.credential;
  if (url.host.find(':') != std::string::npos) cfg.local_addr = "[::]:0";
  // A first allocation that fails is told (turn_troubles): the server is
  // silent, refuses the credentials, or cannot be used at all.
  const auto trouble = [&](TurnTrouble t) {
    if (extra) return;
    std::lock_guard lk(impl->m);
    impl->troubles.push_back(std::move(t));
  };
  auto client = co_await turn::TurnClient::create(impl->executor, cfg);
  if (!client) {
    trouble(turn_trouble(url, client.error(), false, 0, 0));
    settled();
    co_return;
  }
  // A refusal (say the server's per-user quota, 486) leaves this side with
  // fewer allocations, and the transfer with fewer lanes.
  auto relay = co_await client->allocate();
  if (!relay) {
    const auto counts = co_await client->stats();
    trouble(turn_trouble(url, relay.error(), true, counts.unanswered_requests, counts.allocate_refusal));
    co_await client->close();
    settled();
    co_return;
  }
  // The TURN server relays each burst of the peer's datagrams to this one
  // socket: the buffers of the endpoint's own sockets, or the kernel's
  // default (about 12 packets of the large loopback size) drops a burst
  // that arrives while the reader is busy.
  transport::tune_udp_socket(relay->native_socket());
  auto rs = std::make_shared<RelaySocket>();
  rs->client = *client;
  rs->relay = *relay;
  rs->extra = extra;
  rs->hold.emplace(std::move(hold));
  std::vector<IceEvent> events;
  SocketId relay_id = 0;
  bool unwanted = false;
  {
    std::lock_guard lk(impl->m);
    if (impl->closed || (extra && !impl->lanes_wanted())) {
      unwanted = true;
    } else {
      const SocketId id = impl->next_socket++;
      impl->relays[id] = rs;
      impl->core.add_relay(id, relay->local_addr(), client->local_addr(),
                           std::uint16_t(65535 - id));
      impl->drain(events);
      relay_id = id;
    }
  }
  if (!unwanted) {
    impl->spawn(relay_reader(impl, relay_id, rs));
    impl->spawn(relay_writer(rs));
    if (impl->was_connected) impl->open_lane_permissions(relay_id);
  } else {
    // In tasks of their own: this one is cancelled when the agent closes.
    release_relays(impl->executor, {std::move(rs)});
  }
  impl->dispatch(events);
  settled();
}

}  // namespace

void IceAgentImpl::start_extras() {
  std::vector<IceUrl> urls;
  {
    std::lock_guard lk(m);
    if (!peer_relayed || firsts_pending > 0 || !lanes_wanted()) return;
    urls.swap(extra_urls);
  }
  for (auto& u : urls) spawn(allocate_relay(shared_from_this(), std::move(u), true));
}

}  // namespace detail

TurnTrouble turn_trouble(const IceUrl& url, const Error& error, bool created, std::uint64_t unanswered,
                         int refusal) {
  TurnTrouble t;
  t.server = "turn:" + url.host_port();
  if (created && refusal != 0) {
    // 401 (Unauthorized) to the authenticated request, or 441 (Wrong
    // Credentials, RFC 8656): the user name or password is not taken.
    t.kind = refusal == 401 || refusal == 441 ? TurnTrouble::Kind::CredentialsRefused : TurnTrouble::Kind::Refused;
    t.detail = "error " + std::to_string(refusal);
  } else if (created && unanswered != 0) {
    t.kind = TurnTrouble::Kind::NoAnswer;
  } else {
    t.kind = TurnTrouble::Kind::Unusable;
    t.detail = error.text;
  }
  return t;
}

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
  {
    std::lock_guard lk(detail::g_agents_m);
    std::erase_if(detail::g_agents, [](const auto& w) { return w.expired(); });
    detail::g_agents.push_back(impl);
  }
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
      impl->core.add_host(id, base, host_local_preference(base, id));
      bound.emplace_back(id, sock);
      for (const auto& s : stun_servers)
        if (s.address().is_v4() == a.is_v4())
          impl->core.gather_reflexive(id, to_address(s), IceClock::now());
      ++hosts;
    }
    impl->drain(events);
  }
  for (auto& [id, sock] : bound) {
    {
      std::lock_guard lk(impl->m);
      impl->reading.insert(id);
    }
    impl->spawn(detail::udp_reader(impl, id, sock));
  }
  if (hosts == 0 && turn_urls.empty() && !bind_error.empty()) co_return fail(bind_error);
  const std::size_t per_server = std::max<std::size_t>(impl->settings.relay_lanes, 1);
  impl->gathering_pending = int(turn_urls.size()) + 1;
  {
    std::lock_guard lk(impl->m);
    impl->firsts_pending = int(turn_urls.size());
    for (const auto& u : turn_urls)
      for (std::size_t k = 1; k < per_server; ++k) impl->extra_urls.push_back(u);
    for (const auto& c : impl->core.remote_candidates()) impl->peer_relayed |= c.kind == CandidateKind::Relayed;
  }
  // The first allocation per server now; the lanes' ones follow (start_extras).
  for (const auto& u : turn_urls) impl->spawn(detail::allocate_relay(impl, u));
  impl->dispatch(events);
  // Reflexive answers arrive through the readers; the end of gathering is
  // reported once the TURN allocations are settled.
  impl->gathering_step_done();
  co_return Status{};
}

void IceAgent::add_remote_candidate(const Candidate& c) {
  std::vector<IceEvent> events;
  bool first_relayed = false;
  {
    std::lock_guard lk(impl_->m);
    if (impl_->closed) return;
    impl_->core.add_remote(c, IceClock::now());
    impl_->drain(events);
    if (c.kind == CandidateKind::Relayed && !impl_->peer_relayed) first_relayed = impl_->peer_relayed = true;
  }
  impl_->dispatch(events);
  if (first_relayed) impl_->start_extras();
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

std::vector<TurnTrouble> IceAgent::turn_troubles() const {
  std::lock_guard lk(impl_->m);
  return impl_->troubles;
}

std::optional<SelectedPair> IceAgent::selected_pair() const {
  std::lock_guard lk(impl_->m);
  return impl_->core.selected();
}

std::optional<turn::Address> IceAgent::selected_turn_server() const {
  std::lock_guard lk(impl_->m);
  const auto sel = impl_->core.selected_socket();
  if (!sel) return std::nullopt;
  const auto it = impl_->relays.find(*sel);
  if (it == impl_->relays.end() || !it->second->client) return std::nullopt;
  return it->second->client->server_addr();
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
    co_return fail(std::string(impl->pair_lost() ? texts::kConnectionLost : texts::kAgentClosed));
  }
  impl->inbound_bytes -= d->size();
  const std::size_t n = std::min(buf.size(), d->size());
  std::copy_n(d->begin(), n, buf.begin());
  co_return n;
}

bool IceConnection::lost() const {
  auto impl = agent_->impl();
  std::lock_guard lk(impl->m);
  return impl->pair_lost();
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


// ---- the selected pair's socket for another thread ----------------------------------

namespace detail {
namespace {

constexpr std::size_t kDirectBatch = 32;      // datagrams (or runs) per recvmmsg
constexpr std::size_t kDirectSlot = 65'536;   // one run fits one slot
constexpr auto kRouteTraffic = std::chrono::seconds(1);
constexpr std::size_t kRelayBurst = 16;

transport::SocketAddress to_socket_address(const turn::Address& a) {
  const auto ep = to_endpoint(a);
  transport::SocketAddress out;
  std::memcpy(&out.storage, ep.data(), ep.size());
  out.len = static_cast<socklen_t>(ep.size());
  return out;
}

turn::Address address_of(const transport::SocketAddress& a) {
  udp::endpoint ep;
  std::memcpy(ep.data(), &a.storage, std::min<std::size_t>(a.len, ep.capacity()));
  ep.resize(a.len);
  return to_address(ep);
}

// What the waits of a direct socket need when the agent shuts down.
struct DirectShared {
  std::mutex m;
  std::optional<asio::any_io_executor> ex;  // where its waits run, once known
  udp::socket* sock = nullptr;               // valid while attached (on ex)
  std::atomic<bool> ended{false};
};

class SelectedPathSocket final : public transport::DatagramSocket {
 public:
  // With `lane`, the socket of a lane (IceConnection::lane_sockets): what the
  // agent took in for it waits there instead of in the connection's queue.
  SelectedPathSocket(std::shared_ptr<IceAgentImpl> impl, SelectedPair sel, std::shared_ptr<RelaySocket> rs,
                     int fd, transport::SocketAddress alias, std::shared_ptr<LaneInbound> lane = nullptr)
      : impl_(std::move(impl)), sel_(std::move(sel)), rs_(std::move(rs)), lane_(std::move(lane)), fd_(fd),
        alias_(alias), shared_(std::make_shared<DirectShared>()) {
    peer_ = to_socket_address(sel_.remote.addr);
    if (rs_) server_ = to_socket_address(rs_->client->server_addr());
    // As the host sockets' readers: written by the kernel before it is read,
    // so neither zero-filled nor touched before a datagram needs it.
    slots_ = std::make_unique_for_overwrite<std::uint8_t[]>(kDirectBatch * kDirectSlot);
    offload_ = impl_->send_offload.load();
    std::weak_ptr<DirectShared> w = shared_;
    std::lock_guard lk(impl_->m);
    impl_->on_shutdown.push_back([w] {
      auto sh = w.lock();
      if (!sh) return;
      sh->ended = true;
      std::lock_guard l(sh->m);
      if (sh->ex && sh->sock) asio::post(*sh->ex, [sh] {
          std::lock_guard l2(sh->m);
          boost::system::error_code ec;
          if (sh->sock) sh->sock->cancel(ec);
        });
    });
  }

  ~SelectedPathSocket() override { close(); }

  transport::SocketAddress local_address() const override { return *transport::SocketAddress::parse("127.0.0.1", 0); }
  // A TURN server relays datagram by datagram into receive buffers of its
  // own size: short bursts keep it from dropping them.
  std::size_t max_segments() const override { return rs_ ? kRelayBurst : IceConnection::kMaxBurst; }

  transport::SendStatus try_send(const transport::SocketAddress&, std::span<const std::uint8_t> data,
                                 std::size_t segment) override {
    if (closed_ || shared_->ended) return transport::SendStatus::Failed;
    if (data.empty()) return transport::SendStatus::Ok;
    if (segment == 0 || segment >= data.size()) segment = data.size();
    return rs_ ? send_relayed(data, segment) : send_host(data, segment);
  }

  asio::awaitable<void> wait_writable() override {
    auto* s = co_await attached();
    if (!s) co_return;
    boost::system::error_code ec;
    co_await s->async_wait(udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<Result<std::size_t>> receive(std::span<transport::RecvDatagram> out) override {
    auto* s = co_await attached();
    for (;;) {
      if (!s) co_return fail(std::string(impl_->lost ? texts::kConnectionLost : texts::kAgentClosed));
      auto n = try_receive(out);
      if (!n || *n > 0) co_return n;
      // An empty peek, not a readiness wait: Asio registers each readiness
      // wait with the kernel again (one epoll_ctl per wait), while a receive
      // it first tries and then only queues. The datagram stays queued for
      // try_receive.
      boost::system::error_code ec;
      co_await s->async_receive(asio::mutable_buffer(), udp::socket::message_peek,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::bad_descriptor) co_return fail(std::string(texts::kAgentClosed));
    }
  }

  Result<std::size_t> try_receive(std::span<transport::RecvDatagram> out) override {
    held_.clear();
    for (;;) {
      if (closed_ || shared_->ended || (!sock_ && fd_ < 0))
        return fail(std::string(impl_->lost ? texts::kConnectionLost : texts::kAgentClosed));
      std::size_t n = 0;
      // Datagrams the agent took in itself (before the hand-over, or as TURN
      // Data indications) wait in its queue (a lane's own).
      auto& queue = lane_ ? lane_->queue : impl_->inbound;
      auto& queued_bytes = lane_ ? lane_->bytes : impl_->inbound_bytes;
      while (n < out.size()) {
        auto d = queue.try_recv();
        if (!d) break;
        queued_bytes -= d->size();
        held_.push_back(std::move(*d));
        out[n++] = transport::RecvDatagram{held_.back().data(), held_.back().size(), 0, alias_};
      }
      n += take_pending(out.subspan(n));
      if (n > 0) return n;
      if (!read_socket()) return std::size_t{0};
    }
  }

  // A host pair's socket, once attached, may be polled: it leaves the
  // engine's reactor (an arrival then wakes nobody) and is held raw until
  // the next wait attaches it again. Relayed pairs and lanes, whose
  // datagrams the agent also feeds in, always wait.
  bool set_polled(bool on) override {
    if (rs_ || lane_ || closed_ || shared_->ended) return false;
    if (on && sock_) {
      std::lock_guard lk(shared_->m);
      boost::system::error_code ec;
      const int fd = sock_->release(ec);
      if (ec) return false;
      sock_.reset();
      shared_->sock = nullptr;
      fd_ = fd;
    }
    return on ? fd_ >= 0 : true;
  }

  void close() override {
    if (closed_.exchange(true)) return;
    {
      std::lock_guard lk(shared_->m);
      boost::system::error_code ec;
      if (sock_) {
        sock_->cancel(ec);
        sock_->close(ec);
      }
      shared_->sock = nullptr;
    }
    if (fd_ >= 0 && !sock_) ::close(fd_);
    fd_ = -1;
    // A lane stays closed: what still arrives for it is dropped (its queue
    // stays in the agent's map, so that it is not taken for a new lane).
    if (lane_) lane_->queue.close();
    // The agent and the TURN client read their socket again.
    if (rs_) {
      rs_->relay->resume_reading();
    } else if (!shared_->ended) {
      std::shared_ptr<udp::socket> sock;
      {
        std::lock_guard lk(impl_->m);
        impl_->claimed.erase(sel_.socket);
        if (!impl_->closed && !impl_->reading.count(sel_.socket)) {
          if (auto it = impl_->udp_sockets.find(sel_.socket); it != impl_->udp_sockets.end()) {
            sock = it->second;
            impl_->reading.insert(sel_.socket);
          }
        }
      }
      if (sock) impl_->spawn(udp_reader(impl_, sel_.socket, sock));
    }
    // After the TURN client has its socket back: its close then ends that
    // reading too.
    if (lane_) impl_->lane_closed(sel_.socket);
  }

 private:
  // The socket on the awaiting coroutine's executor (the engine's), made on
  // first use; the reading passes to it at that moment.
  asio::awaitable<udp::socket*> attached() {
    if (!sock_ && fd_ >= 0 && !closed_) {
      auto ex = co_await asio::this_coro::executor;
      const sockaddr_storage probe = [this] {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        return ss;
      }();
      sock_.emplace(ex);
      boost::system::error_code ec;
      sock_->assign(probe.ss_family == AF_INET6 ? udp::v6() : udp::v4(), fd_, ec);
      if (ec) {
        sock_.reset();
        co_return nullptr;
      }
      {
        std::lock_guard lk(shared_->m);
        shared_->ex = ex;
        shared_->sock = &*sock_;
      }
      if (rs_) {
        rs_->relay->hand_over_reading();
      } else {
        std::lock_guard lk(impl_->m);
        impl_->claimed.insert(sel_.socket);
      }
    }
    co_return sock_ ? &*sock_ : nullptr;
  }

  // One recvmmsg: the application's datagrams into the pending list, the
  // rest to their owners. False when nothing was waiting.
  bool read_socket() {
    transport::RecvDatagram got[kDirectBatch];
    const int n = transport::udp_recv_batch(sock_ ? sock_->native_handle() : fd_,
                                            std::span<std::uint8_t>(slots_.get(), kDirectBatch * kDirectSlot),
                                            kDirectSlot, got);
    if (n <= 0) return false;
    pending_.clear();
    next_ = 0;
    route_asked_ = false;
    std::vector<InboundDatagram> foreign;
    for (int i = 0; i < n; ++i) {
      const auto& d = got[i];
      const std::size_t seg = d.segment == 0 || d.segment >= d.len ? std::max<std::size_t>(d.len, 1) : d.segment;
      std::optional<turn::Address> from;
      for (std::size_t o = 0; o < d.len || (o == 0 && d.len == 0); o += seg) {
        const std::span<const std::uint8_t> pkt(d.data + o, std::min(seg, d.len - o));
        if (rs_) {
          sort_relayed(d.from, pkt);
        } else if (d.from == peer_ && !pkt.empty() && !turn::Message::looks_like_stun(pkt)) {
          pending_.push_back(pkt);
        } else {
          if (!from) from = address_of(d.from);
          foreign.push_back(InboundDatagram{*from, pkt});
        }
        if (d.len == 0) break;
      }
    }
    // Checks and keep-alives on a host socket go through the agent's core
    // (which counts what it hears on the selected pair).
    if (!foreign.empty()) impl_->handle_burst(sel_.socket, foreign);
    return true;
  }

  void sort_relayed(const transport::SocketAddress& from, std::span<const std::uint8_t> pkt) {
    if (!route_ && !route_asked_) {
      // Once per batch until the channel is bound.
      route_asked_ = true;
      route_ = rs_->relay->channel_route(sel_.remote.addr);
    }
    if (route_ && from == server_ && turn::looks_like_channel_data(pkt)) {
      const std::uint16_t number = static_cast<std::uint16_t>(pkt[0] << 8 | pkt[1]);
      const std::size_t len = static_cast<std::size_t>(pkt[2] << 8 | pkt[3]);
      const auto payload = pkt.subspan(4, len);
      if (number == route_->number && !payload.empty() && !turn::Message::looks_like_stun(payload)) {
        pending_.push_back(payload);
        return;
      }
    }
    // The TURN server's answers, Data indications and the peer's checks:
    // the TURN client handles them as if it had read them.
    rs_->relay->inject(pkt, address_of(from));
  }

  std::size_t take_pending(std::span<transport::RecvDatagram> out) {
    std::size_t n = 0;
    while (n < out.size() && next_ < pending_.size()) {
      const auto p = pending_[next_++];
      out[n++] = transport::RecvDatagram{const_cast<std::uint8_t*>(p.data()), p.size(), 0, alias_};
    }
    return n;
  }

  transport::SendStatus send_host(std::span<const std::uint8_t> data, std::size_t segment) {
    const int fd = sock_ ? sock_->native_handle() : fd_;
    if (segment < data.size() && offload_) {
      switch (transport::udp_send_segmented(fd, peer_.sa(), peer_.len, data, segment, MSG_DONTWAIT)) {
        case transport::UdpSendResult::Sent: return transport::SendStatus::Ok;
        case transport::UdpSendResult::WouldBlock: return transport::SendStatus::WouldBlock;
        case transport::UdpSendResult::NoOffload: offload_ = false; break;
        case transport::UdpSendResult::Failed: break;
      }
    }
    std::size_t off = 0;
    while (off < data.size()) {
      const int sent = transport::udp_send_many(fd, peer_.sa(), peer_.len, data, off, segment, MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
          return off == 0 ? transport::SendStatus::WouldBlock : transport::SendStatus::Ok;
        // Anything else loses this datagram, as the network would.
        off += segment;
        continue;
      }
      off += static_cast<std::size_t>(sent) * segment;
    }
    return transport::SendStatus::Ok;
  }

  // ChannelData frames (RFC 5766 section 11.4: number, length, the payload
  // padded to four bytes) straight to the TURN server, many per sendmmsg;
  // through the agent's relay writer until the channel is bound.
  transport::SendStatus send_relayed(std::span<const std::uint8_t> data, std::size_t segment) {
    const auto now = std::chrono::steady_clock::now();
    if (!route_ || now >= route_checked_ + kRouteTraffic) {
      route_ = rs_->relay->channel_route(sel_.remote.addr);
      route_checked_ = now;
      if (route_) rs_->relay->note_route_traffic(sel_.remote.addr);
    }
    if (!route_) {
      std::lock_guard lk(impl_->m);
      if (impl_->closed) return transport::SendStatus::Failed;
      for (std::size_t o = 0; o < data.size(); o += segment)
        impl_->transmit(sel_.socket, sel_.remote.addr,
                        std::vector<std::uint8_t>(data.begin() + o, data.begin() + std::min(data.size(), o + segment)));
      return transport::SendStatus::Ok;
    }
    static const std::uint8_t kPad[3] = {0, 0, 0};
    const int fd = sock_ ? sock_->native_handle() : fd_;
    std::size_t off = 0;
    while (off < data.size()) {
      mmsghdr msgs[IceConnection::kMaxBurst];
      iovec iov[IceConnection::kMaxBurst][3];
      std::uint8_t hdr[IceConnection::kMaxBurst][4];
      unsigned k = 0;
      for (std::size_t o = off; o < data.size() && k < IceConnection::kMaxBurst; o += segment, ++k) {
        const std::size_t len = std::min(segment, data.size() - o);
        hdr[k][0] = static_cast<std::uint8_t>(route_->number >> 8);
        hdr[k][1] = static_cast<std::uint8_t>(route_->number);
        hdr[k][2] = static_cast<std::uint8_t>(len >> 8);
        hdr[k][3] = static_cast<std::uint8_t>(len);
        iov[k][0] = {hdr[k], 4};
        iov[k][1] = {const_cast<std::uint8_t*>(data.data()) + o, len};
        iov[k][2] = {const_cast<std::uint8_t*>(kPad), (4 - len % 4) % 4};
        msgs[k] = {};
        msgs[k].msg_hdr.msg_name = const_cast<sockaddr*>(server_.sa());
        msgs[k].msg_hdr.msg_namelen = server_.len;
        msgs[k].msg_hdr.msg_iov = iov[k];
        msgs[k].msg_hdr.msg_iovlen = iov[k][2].iov_len ? 3 : 2;
      }
      int sent;
      do {
        sent = ::sendmmsg(fd, msgs, k, MSG_DONTWAIT);
      } while (sent < 0 && errno == EINTR);
      if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
          return off == 0 ? transport::SendStatus::WouldBlock : transport::SendStatus::Ok;
        off += segment;  // lost, as on the network
        continue;
      }
      off += static_cast<std::size_t>(sent) * segment;
    }
    return transport::SendStatus::Ok;
  }

  std::shared_ptr<IceAgentImpl> impl_;
  SelectedPair sel_;
  std::shared_ptr<RelaySocket> rs_;  // relayed pairs
  std::shared_ptr<LaneInbound> lane_;
  int fd_;                            // our own duplicate until attached
  std::optional<udp::socket> sock_;
  transport::SocketAddress alias_, peer_, server_;
  std::shared_ptr<DirectShared> shared_;
  std::unique_ptr<std::uint8_t[]> slots_;
  std::vector<std::span<const std::uint8_t>> pending_;
  std::size_t next_ = 0;
  std::deque<std::vector<std::uint8_t>> held_;
  std::optional<turn::ChannelRoute> route_;
  std::chrono::steady_clock::time_point route_checked_{};
  bool route_asked_ = false;
  bool offload_ = true;
  std::atomic<bool> closed_{false};
};

}  // namespace
}  // namespace detail

std::unique_ptr<transport::DatagramSocket> IceConnection::direct_socket(const transport::SocketAddress& peer_alias) {
  auto impl = agent_->impl();
  std::optional<SelectedPair> sel;
  std::shared_ptr<detail::RelaySocket> rs;
  int fd = -1;
  {
    std::lock_guard lk(impl->m);
    if (impl->closed) return nullptr;
    sel = impl->core.selected();
    if (!sel) return nullptr;
    if (auto it = impl->udp_sockets.find(sel->socket); it != impl->udp_sockets.end()) {
      fd = ::fcntl(it->second->native_handle(), F_DUPFD_CLOEXEC, 0);
    } else if (auto r = impl->relays.find(sel->socket); r != impl->relays.end() && r->second->relay) {
      rs = r->second;
      fd = ::fcntl(rs->relay->native_socket(), F_DUPFD_CLOEXEC, 0);
    }
  }
  if (fd < 0) return nullptr;
  return std::make_unique<detail::SelectedPathSocket>(impl, std::move(*sel), std::move(rs), fd, peer_alias);
}

std::vector<std::unique_ptr<transport::DatagramSocket>> IceConnection::lane_sockets(
    const transport::SocketAddress& peer_alias) {
  struct Lane {
    SelectedPair pair;
    std::shared_ptr<detail::RelaySocket> rs;
    int fd;
    std::shared_ptr<detail::LaneInbound> inbound;
  };
  std::vector<Lane> lanes;
  auto impl = agent_->impl();
  {
    std::lock_guard lk(impl->m);
    if (impl->closed || impl->settings.relay_lanes < 2) return {};
    const auto sel = impl->core.selected();
    if (!sel) return {};
    // This side's relayed candidates with their allocations, and the peer's,
    // leaving out those already in lanes.
    std::vector<Candidate> local;
    std::vector<SocketId> ids;
    for (const auto& [id, rs] : impl->relays) {
      if (!rs->relay || impl->lane_locals.count(id)) continue;
      const auto relayed = rs->relay->local_addr();
      for (const auto& c : impl->core.local_candidates()) {
        if (c.kind != CandidateKind::Relayed || c.addr != relayed) continue;
        local.push_back(c);
        ids.push_back(id);
        break;
      }
    }
    auto remote = impl->core.remote_candidates();
    std::erase_if(remote, [&](const Candidate& c) { return impl->lane_remotes.count(c.addr) != 0; });
    for (const auto& [li, ri] : relay_lane_pairs(*sel, local, remote)) {
      const SocketId id = ids[li];
      auto rs = impl->relays[id];
      const int fd = ::fcntl(rs->relay->native_socket(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) continue;
      auto& q = impl->lane_inbound[id];
      if (!q) q = std::make_shared<detail::LaneInbound>();
      // The lane's allocation may not have sent to the peer yet: a Binding
      // indication (which ICE agents ignore) makes the TURN client install
      // the permission, without which the server drops the peer's first
      // datagrams.
      turn::Message hello(turn::MessageType{turn::method::Binding, turn::StunClass::Indication},
                          turn::new_transaction_id(random_fill));
      hello.add_fingerprint();
      impl->transmit(id, remote[ri].addr, hello.raw());
      impl->lane_locals.insert(id);
      impl->lane_remotes.insert(remote[ri].addr);
      impl->lane_open.insert(id);
      lanes.push_back(Lane{SelectedPair{local[li], remote[ri], id, std::nullopt}, std::move(rs), fd, q});
    }
  }
  std::vector<std::unique_ptr<transport::DatagramSocket>> out;
  for (auto& l : lanes)
    out.push_back(std::make_unique<detail::SelectedPathSocket>(impl, std::move(l.pair), std::move(l.rs), l.fd,
                                                               peer_alias, std::move(l.inbound)));
  return out;
}

void IceConnection::release_unused_lanes() {
  auto impl = agent_->impl();
  std::vector<std::shared_ptr<detail::RelaySocket>> gone;
  {
    std::lock_guard lk(impl->m);
    if (impl->closed || impl->lanes_settled) return;
    impl->lanes_settled = true;
    impl->extra_urls.clear();
    std::vector<SocketId> ids;
    for (const auto& [id, rs] : impl->relays)
      if (impl->releasable(id, *rs)) ids.push_back(id);
    for (const auto id : ids) {
      gone.push_back(impl->relays[id]);
      impl->relays.erase(id);
    }
  }
  detail::release_relays(impl->executor, std::move(gone));
}

asio::awaitable<std::unique_ptr<transport::DatagramSocket>> IceConnection::next_lane_socket(
    const transport::SocketAddress& peer_alias, std::chrono::steady_clock::time_point deadline) {
  auto impl = agent_->impl();
  const transport::SocketAddress alias = peer_alias;
  for (;;) {
    auto r = co_await impl->lane_arrivals.recv_until(deadline);
    if (r.status != rt::RecvStatus::Ok) co_return nullptr;
    const auto [id, from] = *r.value;
    std::optional<SelectedPair> pair;
    std::shared_ptr<detail::RelaySocket> rs;
    std::shared_ptr<detail::LaneInbound> q;
    int fd = -1;
    {
      std::lock_guard lk(impl->m);
      if (impl->closed) co_return nullptr;
      auto it = impl->relays.find(id);
      auto lane = impl->lane_inbound.find(id);
      if (it == impl->relays.end() || !it->second->relay || lane == impl->lane_inbound.end()) continue;
      const auto relayed = it->second->relay->local_addr();
      for (const auto& c : impl->core.local_candidates())
        if (c.kind == CandidateKind::Relayed && c.addr == relayed) {
          Candidate peer;
          peer.kind = CandidateKind::Relayed;
          peer.addr = from;
          pair = SelectedPair{c, peer, id, std::nullopt};
          break;
        }
      if (!pair) continue;
      fd = ::fcntl(it->second->relay->native_socket(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) continue;
      rs = it->second;
      q = lane->second;
      impl->lane_open.insert(id);
    }
    co_return std::make_unique<detail::SelectedPathSocket>(impl, std::move(*pair), std::move(rs), fd, alias,
                                                           std::move(q));
  }
}

void release_turn_allocations() {
  std::vector<std::shared_ptr<IceAgentImpl>> live;
  {
    std::lock_guard lk(detail::g_agents_m);
    for (auto& w : detail::g_agents)
      if (auto a = w.lock()) live.push_back(std::move(a));
    detail::g_agents.clear();
  }
  for (auto& a : live) a->shutdown();
}

bool wait_turn_allocations_released(std::chrono::milliseconds most) {
  auto& held = detail::allocations_held();
  std::unique_lock lk(held.m);
  return held.none.wait_for(lk, most, [&held] { return held.n == 0; });
}

// Polls the same count: blocking on it here would hold up an io thread.
asio::awaitable<bool> turn_allocations_released(std::chrono::milliseconds most) {
  const auto until = std::chrono::steady_clock::now() + most;
  while (!detail::no_allocations_held()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await rt::sleep_for(std::chrono::milliseconds(5));
  }
  co_return true;
}

}  // namespace zorva::nat
