// QUIC over the ICE datagram link in one process, as a peer session runs it:
// two ICE agents on 127.0.0.1 (candidates handed over directly, no STUN),
// each side's connection wrapped in a PacketSocket under a QUIC endpoint with
// the session's transport settings, and data pushed on K streams.
//
//   ice_quic_bench [--mib N] [--streams K] [--runs R] [--threads T] [--link ice|udp|socket] [--base-mtu] [-v]
//
//   --link ice     the ICE agents' selected pair (default)
//   --link udp     a PacketSocket over two plain connected UDP sockets: the
//                  adapter without the ICE agent
//   --link socket  the endpoint's own UDP socket (no adapter): the ceiling
// --base-mtu keeps the base 1200-byte packets (no path-MTU discovery).
// -v prints the rate and the connection's window every quarter second.
// The congestion controller follows ZORVA_CC, as in the sessions. The runtime
// has T I/O threads (default: one per CPU, as the programs run it).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <zorva/core/rt.hpp>
#include "quic_streams.hpp"
#include <zorva/nat/ice_agent.hpp>
#include <zorva/nat/packet_socket.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/tls_identity.hpp>
#include <zorva/transport/udp_socket.hpp>

namespace asio = boost::asio;
namespace nat = zorva::nat;
namespace rt = zorva::rt;
namespace zt = zorva::transport;
using Clock = std::chrono::steady_clock;

namespace {

using zorva::bench::kBlock;

// Counts in units of 2^20 bytes: 512 MiB in 0.5 s gives 1024.
double mib_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

// A datagram link over a connected UDP socket (the adapter without ICE).
class UdpLink final : public nat::DatagramLink {
 public:
  explicit UdpLink(std::shared_ptr<asio::ip::udp::socket> s) : s_(std::move(s)) {}
  asio::awaitable<zorva::Result<std::size_t>> recv(std::span<std::uint8_t> buf) override {
    // The local copy of the pointer lives in the coroutine frame and keeps the socket alive while
    // the receive is suspended, even if the link object is destroyed meanwhile.
    auto s = s_;
    boost::system::error_code ec;
    auto n = co_await s->async_receive(asio::buffer(buf.data(), buf.size()),
                                       asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return zorva::fail(ec.message());
    co_return n;
  }
  // Relies on the non-blocking mode that udp_links() sets: with no datagram queued, receive() then
  // fails at once instead of waiting. That case and real socket errors both come back as nullopt.
  std::optional<std::size_t> try_recv(std::span<std::uint8_t> buf) override {
    boost::system::error_code ec;
    auto n = s_->receive(asio::buffer(buf.data(), buf.size()), 0, ec);
    if (ec) return std::nullopt;
    return n;
  }
  asio::awaitable<zorva::Result<std::size_t>> send(std::span<const std::uint8_t> data) override {
    auto s = s_;
    // Tries the send directly and suspends only when the socket buffer is full, then tries again
    // once the socket is writable. Any other error leaves the loop and the datagram still counts
    // as sent, like one lost on the way, which QUIC recovers from by retransmitting.
    for (;;) {
      boost::system::error_code ec;
      s->send(asio::buffer(data.data(), data.size()), 0, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) break;
      co_await s->async_wait(asio::ip::udp::socket::wait_write,
                             asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    co_return data.size();
  }

 private:
  std::shared_ptr<asio::ip::udp::socket> s_;
};

// What one run needs to keep its path up. With plain UDP sockets, agents and tasks stay empty;
// with the endpoints' own socket the whole struct does. Members are destroyed in reverse order, so
// the task handles go first and the links last.
struct Links {
  std::shared_ptr<nat::DatagramLink> dialer, listener;
  std::vector<std::shared_ptr<nat::IceAgent>> agents;
  std::vector<rt::Task> tasks;
};

// Feeds one agent's local candidates to the other as remote ones, in place of a signalling
// channel, until recv() yields no value. Both pointers are taken by value, so the coroutine frame
// shares ownership of the channel and the agent.
asio::awaitable<void> forward(std::shared_ptr<rt::Channel<nat::Candidate>> from,
                              std::shared_ptr<nat::IceAgent> to) {
  while (auto c = co_await from->recv()) to->add_remote_candidate(*c);
}

// Sets up a connected pair of agents: create both, cross-wire their candidates, gather, then
// accept on b while a dials. A failure at one of these steps throws, which ends the run.
asio::awaitable<Links> ice_links() {
  auto ex = co_await asio::this_coro::executor;
  Links out;
  nat::IceAgentSettings s;
  s.interface_ips = {"127.0.0.1"};
  auto a = co_await nat::IceAgent::create(ex, s);
  auto b = co_await nat::IceAgent::create(ex, s);
  if (!a || !b) throw std::runtime_error("ice agent");
  auto ca = std::make_shared<rt::Channel<nat::Candidate>>();
  auto cb = std::make_shared<rt::Channel<nat::Candidate>>();
  (*a)->on_candidate([ca](const nat::Candidate* c) {
    // The callback can be handed a null pointer, which carries no candidate and must not be
    // dereferenced.
    if (c) ca->try_send(*c);
  });
  (*b)->on_candidate([cb](const nat::Candidate* c) {
    if (c) cb->try_send(*c);
  });
  // The callbacks and both forwarders are in place before gather() starts, so candidates found
  // while gathering have a way across. What a finds goes to b, and the reverse.
  out.tasks.push_back(rt::spawn(ex, forward(ca, *b)));
  out.tasks.push_back(rt::spawn(ex, forward(cb, *a)));
  // Each side has to present the other's credentials: accept() on b gets a's pair, dial() on a
  // gets b's.
  auto [ua, pa] = (*a)->credentials();
  auto [ub, pb] = (*b)->credentials();
  if (!co_await (*a)->gather() || !co_await (*b)->gather()) throw std::runtime_error("gather");
  auto accepted = std::make_shared<rt::OneShot<std::shared_ptr<nat::IceConnection>>>();
  // accept() runs as its own task because dial() is awaited below and the two ends have to work at
  // the same time. The lambda takes parameters instead of captures: the lambda object is gone
  // after this statement, while parameters are copied into the coroutine frame and last as long as
  // it does.
  out.tasks.push_back(rt::spawn(ex, [](std::shared_ptr<nat::IceAgent> b, std::string u, std::string p,
                                       std::shared_ptr<rt::OneShot<std::shared_ptr<nat::IceConnection>>> o)
                                        -> asio::awaitable<void> {
    auto c = co_await b->accept(u, p);
    // A failed accept is passed on as a null pointer, so the waiter still wakes up. That is why
    // the check after wait() looks both for a missing value and for a null one.
    o->set(c ? *c : nullptr);
  }(*b, ua, pa, accepted)));
  auto d = co_await (*a)->dial(ub, pb);
  if (!d) throw std::runtime_error("dial: " + d.error().text);
  auto l = co_await accepted->wait();
  if (!l || !*l) throw std::runtime_error("accept");
  out.dialer = nat::ice_connection_link(*d);
  out.listener = nat::ice_connection_link(*l);
  // The agents are handed to the caller, which closes them at the end of the run.
  out.agents = {*a, *b};
  co_return out;
}

// Port 0 lets the system pick free ports. Both sockets must be bound before either connects, since
// each connect() needs the port the other was given.
Links udp_links(asio::io_context& io) {
  using asio::ip::udp;
  auto a = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto b = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  for (auto& s : {a, b}) {
    // UdpLink depends on this: in blocking mode try_recv() would stall an I/O thread, and send()
    // would never reach its wait for writability.
    s->non_blocking(true);
    zt::tune_udp_socket(s->native_handle());
  }
  // Once connected, a socket takes datagrams only from its peer, and sends need no address.
  a->connect(b->local_endpoint());
  b->connect(a->local_endpoint());
  Links out;
  out.dialer = std::make_shared<UdpLink>(a);
  out.listener = std::make_shared<UdpLink>(b);
  return out;
}

// One complete measurement: new identities, path, endpoints and connection, then the push and an
// orderly close. Returns the rate in MiB/s, worked out from the bytes received.
asio::awaitable<double> run(rt::Runtime& rt, const std::string& link, std::uint64_t bytes, int streams,
                            bool verbose, bool base_mtu) {
  auto ex = co_await asio::this_coro::executor;
  auto cid = zt::self_signed_cert();
  auto sid = zt::self_signed_cert();
  if (!cid || !sid) throw std::runtime_error("identity");
  // The session's settings for a path that is not relayed: path-MTU
  // discovery up to ZORVA_MTU_CEIL (--base-mtu: the base 1200-byte packets).
  const auto transport = base_mtu ? zt::congestion_from_env() : zt::quic_transport_config();
  // Each config combines a side's own identity with the other side's fingerprint, so both
  // certificates must exist first. The config is copied into a new object so that its transport
  // settings can be replaced before use.
  auto scfg = std::make_shared<zt::QuicServerConfig>(**zt::quic_server_config(*sid, cid->fingerprint));
  scfg->transport = transport;
  auto ccfg = std::make_shared<zt::QuicClientConfig>(**zt::quic_client_config(*cid, sid->fingerprint));
  ccfg->transport = transport;

  Links links;
  std::shared_ptr<zt::QuicEndpoint> server, client;
  // The dummy address is enough for the ice and udp links, which already lead to a single peer.
  // Only the socket case replaces it, with the port the server was really bound to.
  zt::SocketAddress to = nat::dummy_peer_addr();
  if (link == "socket") {
    auto s = zt::quic_endpoint_on(rt.context(), std::move(*zt::bind_udp_dual_stack(0)), scfg);
    auto c = zt::quic_endpoint(rt.context(), std::nullopt);
    if (!s || !c) throw std::runtime_error("endpoint");
    server = *s;
    client = *c;
    to = *zt::SocketAddress::parse("127.0.0.1", server->local_address().port());
  } else {
    if (link == "ice")
      links = co_await ice_links();
    else
      links = udp_links(rt.context());
    server = zt::quic_endpoint_over(rt.context(), nat::PacketSocket::create(ex, links.listener), scfg);
    // The client endpoint gets no server config, as it only dials.
    client = zt::quic_endpoint_over(rt.context(), nat::PacketSocket::create(ex, links.dialer), nullptr);
  }

  // An atomic cannot be copied, so the receiving side adds to this very object. It lives in this
  // coroutine's frame, which therefore has to outlast the stream handlers.
  std::atomic<std::uint64_t> received{0};
  zorva::bench::serve_streams(rt.context(), server, streams, received);

  auto conn = co_await client->connect(to, ccfg);
  if (!conn) throw std::runtime_error("connect: " + conn.error().text);
  // Started after the handshake, so connection set-up is not part of the rate.
  const auto start = Clock::now();
  std::atomic<int> done{0};
  zorva::bench::send_streams(rt.context(), *conn, bytes, streams, done);
  asio::steady_timer t(ex);
  const auto limit = start + std::chrono::seconds(120);
  auto next_sample = start + std::chrono::milliseconds(250);
  std::uint64_t last_received = 0;
  // Polls the count of finished streams every 2 ms, which can add about that much to the measured
  // time. After 120 s the loop gives up, and the rate then covers what had arrived by that point.
  while (done.load() < streams && Clock::now() < limit) {
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
    if (verbose && Clock::now() >= next_sample) {
      // Steps from the previous due time, not from now, so one late wake-up does not shift the
      // later samples.
      next_sample += std::chrono::milliseconds(250);
      auto st = (*conn)->stats();
      // Read once, so that the printed difference and the next starting point agree. The factor 4
      // turns a quarter second into a second: 256 MiB since the last sample shows as 1024 MiB/s.
      const auto r = received.load();
      std::printf("  %6.0f MiB/s  cwnd %8llu  in flight %8llu  srtt %6.0f us  min rtt %6.0f us\n",
                  (r - last_received) * 4.0 / 1048576.0, static_cast<unsigned long long>(st.cwnd),
                  static_cast<unsigned long long>(st.bytes_in_flight), st.smoothed_rtt_ns / 1000.0,
                  st.min_rtt_ns / 1000.0);
      last_received = r;
    }
  }
  const auto elapsed = Clock::now() - start;
  auto st = (*conn)->stats();
  std::printf("%s: %llu MiB in %.2f s over %d stream(s): %.0f MiB/s (cwnd %llu, srtt %.0f us, "
              "packets of %llu bytes)%s\n",
              link.c_str(), static_cast<unsigned long long>(received.load() >> 20),
              std::chrono::duration<double>(elapsed).count(), streams, mib_per_s(received.load(), elapsed),
              static_cast<unsigned long long>(st.cwnd), st.smoothed_rtt_ns / 1000.0,
              static_cast<unsigned long long>(st.max_udp_payload),
              done.load() < streams ? " [gave up after 120 s]" : "");
  (*conn)->close(0, {});
  // Shut down from the top: connection, endpoints, then the agents that carry them.
  client->close();
  server->close();
  for (auto& a : links.agents) co_await a->close();
  // Let the endpoints' and pumps' ends run before the links go.
  t.expires_after(std::chrono::milliseconds(200));
  co_await t.async_wait(asio::use_awaitable);
  co_return mib_per_s(received.load(), elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 512;
  int streams = 1;
  int runs = 1;
  unsigned threads = 0;
  bool verbose = false;
  bool base_mtu = false;
  std::string link = "ice";
  for (int i = 1; i < argc; ++i) {
    // An option that needs a value matches only if another argument follows, so a trailing --mib
    // ends in the usage text and exit code 2.
    std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) mib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--streams" && i + 1 < argc) streams = std::max(1, std::atoi(argv[++i]));
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--link" && i + 1 < argc) link = argv[++i];
    else if (a == "-v") verbose = true;
    else if (a == "--base-mtu") base_mtu = true;
    else if (a == "--threads" && i + 1 < argc) threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    else {
      std::fprintf(stderr, "usage: ice_quic_bench [--mib N] [--streams K] [--runs R] [--threads T] [--link ice|udp|socket] [--base-mtu] [-v]\n");
      return 2;
    }
  }
  // Checked here because run() treats every name other than socket and ice as udp.
  if (link != "ice" && link != "udp" && link != "socket") {
    std::fprintf(stderr, "ice_quic_bench: --link is ice, udp or socket\n");
    return 2;
  }
  rt::Runtime runtime(threads);
  std::vector<double> rates;
  // The runs go one after another on the same runtime, so they do not compete for the CPU.
  for (int r = 0; r < runs; ++r) rates.push_back(runtime.block_on(run(runtime, link, mib << 20, streams, verbose, base_mtu)));
  if (runs > 1) {
    std::sort(rates.begin(), rates.end());
    // With an even count this takes the upper of the two middle values: of four sorted rates, the
    // third.
    std::printf("%s median: %.0f MiB/s\n", link.c_str(), rates[rates.size() / 2]);
  }
  return 0;
}
