// Moves 1 GiB over one QUIC connection on loopback and, in the same run,
// over a plain TCP loopback connection, and prints both throughputs.
//
//   quic_bench [--mib N] [--streams K] [--runs R] [--tcp-only] [--quic-only] [--bbr3-gate]
//              [--large-packets]
// With several runs it prints each and then the medians (single runs on a
// shared machine vary by a third).
// The congestion controller follows ZORVA_CC (cubic, bbr, bbr3); ZORVA_NO_GSO
// turns segmentation offload off. --bbr3-gate runs the program's own BBRv3-style
// controller whatever ZORVA_CC says (as ZORVA_CC=bbr3 does).
// --large-packets sends the fixed large packets that direct-upgrade subflows
// use on a route that takes them (loopback), instead of path-MTU discovery.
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
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <zorva/core/rt.hpp>
#include "quic_streams.hpp"
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/udp_socket.hpp>

namespace asio = boost::asio;
namespace zt = zorva::transport;
using Clock = std::chrono::steady_clock;

namespace {

using zorva::bench::kBlock;

double mib_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

// One QUIC measurement: builds two endpoints in this process, connects them, pushes the bytes over
// the given number of streams and waits until those are done. Set-up failures throw out of
// block_on().
asio::awaitable<double> quic_run(zorva::rt::Runtime& rt, std::uint64_t bytes, int streams,
                                 bool gate, bool large) {
  // Both identities come first because each config below also needs the other side's fingerprint.
  auto cid = zt::self_signed_cert();
  auto sid = zt::self_signed_cert();
  if (!cid || !sid) throw std::runtime_error("identity");
  auto fd = zt::bind_udp_dual_stack(0);
  auto server = zt::quic_endpoint_on(rt.context(), std::move(*fd),
                                     *zt::quic_server_config(*sid, cid->fingerprint));
  auto client = zt::quic_endpoint(rt.context(), std::nullopt);
  if (!server || !client) throw std::runtime_error("endpoint");
  // The server was bound to port 0, so its real port has to be read back before the client can
  // dial it over IPv4 loopback.
  auto to = *zt::SocketAddress::parse("127.0.0.1", (*server)->local_address().port());

  auto ex = co_await asio::this_coro::executor;
  std::atomic<std::uint64_t> received{0};
  // The server side is ready to take streams before the client connects. It counts into received,
  // which lives in this coroutine's frame.
  zorva::bench::serve_streams(rt.context(), *server, streams, received);

  // Works on a copy of the client config, whose transport settings must be final before connect()
  // is given it.
  auto ccfg = std::make_shared<zt::QuicClientConfig>(**zt::quic_client_config(*cid, sid->fingerprint));
  if (gate) {
    // Controller and initial window are changed together, since the window is chosen per
    // controller. Only the client config is touched, and the client is the side that sends the
    // data.
    ccfg->transport.congestion = zt::CongestionControl::Bbr3;
    ccfg->transport.initial_window = zt::initial_window_for(zt::CongestionControl::Bbr3);
  }
  if (large) ccfg->transport.fixed_packet_size = zt::kLargePacket;
  auto conn = co_await (*client)->connect(to, ccfg);
  if (!conn) throw std::runtime_error("connect: " + conn.error().text);
  // The handshake is over by now, so only the transfer is timed.
  const auto start = Clock::now();
  std::atomic<int> done{0};
  zorva::bench::send_streams(rt.context(), *conn, bytes, streams, done);
  asio::steady_timer t(ex);
  // done counts the streams that have finished. Checking it every 2 ms can lengthen the measured
  // time by about one such step, which matters little unless --mib is very small.
  while (done.load() < streams) {
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
  }
  const auto elapsed = Clock::now() - start;
  auto st = (*conn)->stats();
  std::printf("quic: %llu MiB in %.2f s over %d stream(s): %.0f MiB/s (received %llu MiB, cwnd %llu, "
              "srtt %.0f us, packets of %llu bytes)\n",
              static_cast<unsigned long long>(bytes >> 20), std::chrono::duration<double>(elapsed).count(),
              streams, mib_per_s(received.load(), elapsed),
              static_cast<unsigned long long>(received.load() >> 20),
              static_cast<unsigned long long>(st.cwnd), st.smoothed_rtt_ns / 1000.0,
              static_cast<unsigned long long>(st.max_udp_payload));
  (*conn)->close(0, {});
  // The rate rests on the bytes received, not on those asked for; the line above prints both
  // amounts, so a difference would show.
  co_return mib_per_s(received.load(), elapsed);
}

// The TCP counterpart on loopback: a spawned coroutine accepts and drains the connection while
// this one writes. It always uses a single connection, whatever --streams says.
asio::awaitable<double> tcp_run(zorva::rt::Runtime& rt, std::uint64_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  // This constructor already binds and listens, so the connect below can succeed even if the
  // accepting coroutine has not started yet.
  asio::ip::tcp::acceptor acc(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket out(rt.context());
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> finished{false};
  // The lambda captures this frame's locals by reference, so tcp_run must not return before
  // finished is set. Setting it is the last use the reader makes of them.
  asio::co_spawn(
      rt.context(),
      [&]() -> asio::awaitable<void> {
        auto in = co_await acc.async_accept(asio::use_awaitable);
        std::vector<std::uint8_t> buf(kBlock);
        boost::system::error_code ec;
        for (;;) {
          std::size_t n = co_await in.async_read_some(asio::buffer(buf),
                                                      asio::redirect_error(asio::use_awaitable, ec));
          // Added before the error check, so bytes delivered together with an error would still
          // count. End of stream arrives as an error too and is the normal way out of this loop.
          received += n;
          if (ec) break;
        }
        finished = true;
      },
      asio::detached);
  co_await out.async_connect(acc.local_endpoint(), asio::use_awaitable);
  out.set_option(asio::ip::tcp::no_delay(true));
  std::vector<std::uint8_t> block(kBlock, 0x5a);
  const auto start = Clock::now();
  for (std::uint64_t left = bytes; left > 0;) {
    // The last write is cut to what is left. As n never exceeds left, the unsigned counter ends at
    // exactly zero and cannot wrap.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    co_await asio::async_write(out, asio::buffer(block.data(), n), asio::use_awaitable);
    left -= n;
  }
  // Closing the sending half is what gives the reader its end of stream. Without it finished would
  // stay false and the wait below would not end.
  out.shutdown(asio::ip::tcp::socket::shutdown_send);
  asio::steady_timer t(ex);
  // Timing runs until the reader has drained everything, not just until the last write was
  // accepted, because data may still sit in the socket buffers then.
  while (!finished.load()) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  const auto elapsed = Clock::now() - start;
  std::printf("tcp:  %llu MiB in %.2f s: %.0f MiB/s\n", static_cast<unsigned long long>(bytes >> 20),
              std::chrono::duration<double>(elapsed).count(), mib_per_s(received.load(), elapsed));
  co_return mib_per_s(received.load(), elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  int streams = 1;
  int runs = 1;
  // The two "only" options each switch off the other transport, so giving both leaves nothing to
  // run.
  bool tcp = true, quic = true, gate = false, large = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) mib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--streams" && i + 1 < argc) streams = std::max(1, std::atoi(argv[++i]));
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--tcp-only") quic = false;
    else if (a == "--quic-only") tcp = false;
    else if (a == "--bbr3-gate") gate = true;
    else if (a == "--large-packets") large = true;
    else {
      std::fprintf(stderr,
                   "usage: quic_bench [--mib N] [--streams K] [--runs R] [--tcp-only|--quic-only] "
                   "[--bbr3-gate] [--large-packets]\n");
      return 2;
    }
  }
  const char* cc = std::getenv("ZORVA_CC");
  // Read only for the report line below; quic_run() builds its own configs.
  auto settings = zt::quic_transport_config();
  std::printf("congestion control: %s%s, segmentation offload: %s\n", cc && *cc ? cc : "cubic",
              gate && settings.congestion == zt::CongestionControl::Bbr3 ? " (own controller gating)" : "",
              settings.segmentation_offload ? "on" : "off");
  // Two I/O threads, so the sending and the receiving side can run at the same time.
  zorva::rt::Runtime rt(2);
  const std::uint64_t bytes = mib << 20;
  std::vector<double> qs, ts;
  // QUIC and TCP take turns within each round, so a slow change in machine load touches both sets
  // of results.
  for (int r = 0; r < runs; ++r) {
    if (quic) qs.push_back(rt.block_on(quic_run(rt, bytes, streams, gate, large)));
    if (tcp) ts.push_back(rt.block_on(tcp_run(rt, bytes)));
  }
  // Takes the vector by value because it sorts it. An even count averages the two middle values:
  // 900, 1000, 1100 and 1400 give 1050. A transport that was switched off has no results and
  // yields 0.
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  double q = median(qs), t = median(ts);
  if (runs > 1) {
    if (quic) std::printf("quic median: %.0f MiB/s\n", q);
    if (tcp) std::printf("tcp median:  %.0f MiB/s\n", t);
  }
  // The ratio needs both transports. The guard avoids dividing by a zero TCP rate, as with --mib
  // 0; 600 against 2400 MiB/s prints 0.25.
  if (quic && tcp) std::printf("quic/tcp: %.2f\n", t > 0 ? q / t : 0.0);
  return 0;
}
