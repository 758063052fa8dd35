// Measures the speed-test planes of an in-process zorva_signal state on
// loopback: "down" and "up" over the cloud QUIC plane (1 and 4 streams of
// one connection) and over the TCP+TLS plane (1 and 4 connections), each for
// a few seconds, side by side in one run. Prints MiB/s (bytes the client
// counted) and the process's CPU seconds per GiB moved.
//
//   speedtest_bench [--secs N] [--runs R]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zorva/core/rt.hpp>
#include <zorva/server/app_state.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/tls_connect.hpp>

namespace asio = boost::asio;
namespace zt = zorva::transport;
using Clock = std::chrono::steady_clock;

namespace {

// User plus system time of the whole process. The server runs in this process too, so the figure
// covers both ends of a transfer.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Puts the header's length in front as four bytes, highest first: 300 becomes 0, 0, 1, 44.
zt::Bytes framed(const std::string& header) {
  zt::Bytes out(4);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(header.size() >> (24 - 8 * i));
  out.insert(out.end(), header.begin(), header.end());
  return out;
}

// One test on one stream: "down" counts what arrives, "up" sends until the
// server's first report after `secs` (its final total is what counts).
asio::awaitable<std::uint64_t> run_op(zt::PeerSend& out, zt::PeerRecv& in, bool down, int secs) {
  const std::string op = down ? "down" : "up";
  (void)co_await zt::write_all(out, framed("{\"op\":\"" + op + "\",\"secs\":" + std::to_string(secs) + "}"));
  // Serves as the read buffer and, still all zeros, as the data that "up" sends.
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t got = 0;
  if (down) {
    for (;;) {
      auto n = co_await in.read(buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    // One byte of the stream is not counted as test data. The check keeps an empty stream at 0,
    // where the unsigned subtraction would wrap around.
    co_return got > 0 ? got - 1 : 0;
  }
  // The clock is looked at between writes only, so the last write may end after the deadline. A
  // failed write ends the loop early.
  const auto end = Clock::now() + std::chrono::seconds(secs);
  while (Clock::now() < end)
    if (!co_await zt::write_all(out, zt::ByteSpan(buf.data(), buf.size()))) break;
  (void)co_await out.finish();
  // Reads to the end of the stream, because the total is in the last bytes and reads may split the
  // reply anywhere.
  std::vector<std::uint8_t> all;
  for (;;) {
    auto n = co_await in.read(buf);
    if (!n || *n == 0) break;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // Takes the last eight bytes as a number, highest byte first: 0, 0, 0, 0, 0, 16, 0, 0 gives
  // 1048576. A reply of fewer than nine bytes counts as 0.
  std::uint64_t total = 0;
  if (all.size() >= 9)
    for (std::size_t k = all.size() - 8; k < all.size(); ++k) total = (total << 8) | all[k];
  co_return total;
}

zt::SocketAddress addr_of(const std::string& text) {
  auto colon = text.rfind(':');
  return *zt::SocketAddress::parse(text.substr(0, colon), static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
}

// Opens one connection and runs `streams` tests on it at once, adding up their bytes. A failed
// connection throws, while a stream that cannot be opened adds nothing.
asio::awaitable<std::uint64_t> quic_row(zorva::rt::Runtime& rt, zt::SocketAddress to, std::string fp, int streams,
                                        bool down, int secs) {
  auto ep = *zt::quic_endpoint(rt.context(), std::nullopt);
  auto conn = co_await ep->connect(to, *zt::quic_client_config_no_auth(fp, "zorva-cloud/1"));
  if (!conn) throw std::runtime_error(conn.error().text);
  std::vector<zorva::rt::Task> tasks;
  // Each task holds its own reference to the counter, which is atomic because the tasks add to it
  // independently.
  auto total = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (int i = 0; i < streams; ++i)
    tasks.push_back(zorva::rt::spawn(rt.executor(), [](std::shared_ptr<zt::QuicConnection> c, bool d, int s,
                                                       std::shared_ptr<std::atomic<std::uint64_t>> t) -> asio::awaitable<void> {
      auto st = co_await c->open_bi();
      if (st) *t += co_await run_op(*st->send, *st->recv, d, s);
    }(*conn, down, secs, total)));
  // All tasks are joined before the endpoint closes and the total is read; closing earlier would
  // cut off running streams.
  for (auto& t : tasks) co_await t.join();
  ep->close();
  co_return total->load();
}

// Unlike quic_row, each task here makes its own TCP connection and TLS handshake. A connection
// that fails at either step adds nothing, so the row shows a lower rate and no error.
asio::awaitable<std::uint64_t> tcp_row(zorva::rt::Runtime& rt, zt::SocketAddress to, std::string fp, int conns,
                                       bool down, int secs) {
  std::vector<zorva::rt::Task> tasks;
  auto total = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (int i = 0; i < conns; ++i)
    tasks.push_back(zorva::rt::spawn(rt.executor(), [](zt::SocketAddress a, std::string f, bool d, int s,
                                                       std::shared_ptr<std::atomic<std::uint64_t>> t) -> asio::awaitable<void> {
      auto sock = co_await zt::tcp_connect_pinned(a, nullptr);
      if (!sock) co_return;
      auto st = co_await zt::tls_connect(std::move(*sock), f, "zorva-st/1", "zorva-cloud");
      if (st) *t += co_await run_op(*st->send, *st->recv, d, s);
    }(to, fp, down, secs, total)));
  for (auto& t : tasks) co_await t.join();
  co_return total->load();
}

}  // namespace

int main(int argc, char** argv) {
  int secs = 3, runs = 1;
  // Takes arguments in pairs: "--secs 5 --runs 2" is read at i = 1 and i = 3. Unknown pairs are
  // skipped, and a last argument without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--secs")) secs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
  }
  ::setenv("ZORVA_CLOUD_QUIC_ADDR", "127.0.0.1:0", 1);
  ::setenv("ZORVA_SPEEDTEST_TCP_ADDR", "127.0.0.1:0", 1);
  zorva::rt::Runtime rt(4);
  zorva::server::RouterHooks hooks;
  hooks.executor = rt.executor();
  // The listen addresses in the environment are set before this call. Port 0 lets the system pick
  // free ports, so the real addresses are taken from the state below.
  auto built = zorva::server::build_router(zorva::server::ServerConfig{}, hooks);
  auto quic = built.state->quic_info.get();
  auto tcp = built.state->speedtest_tcp_info.get();
  if (!quic || !tcp) return 1;
  struct Row {
    const char* name;
    bool quic, down;
    int streams;
  };
  // For the TCP rows `streams` is the number of connections.
  const Row rows[] = {{"quic down, 1 stream", true, true, 1},  {"quic down, 4 streams", true, true, 4},
                      {"quic up, 1 stream", true, false, 1},   {"quic up, 4 streams", true, false, 4},
                      {"tcp+tls down, 1 conn", false, true, 1}, {"tcp+tls down, 4 conns", false, true, 4},
                      {"tcp+tls up, 1 conn", false, false, 1},  {"tcp+tls up, 4 conns", false, false, 4}};
  // Repeats the whole table rather than each row, which spreads the measurements of one row over
  // time.
  for (int run = 0; run < runs; ++run)
    for (const auto& r : rows) {
      // Both clocks start before the connection is made, so handshakes count towards the time and
      // the CPU cost.
      const double cpu0 = cpu_seconds();
      const auto t0 = Clock::now();
      std::uint64_t bytes = r.quic ? rt.block_on(quic_row(rt, addr_of(quic->addr), quic->cert_sha256, r.streams, r.down, secs))
                                   : rt.block_on(tcp_row(rt, addr_of(tcp->addr), tcp->cert_sha256, r.streams, r.down, secs));
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      const double gib = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
      // 2 GiB in 4 s with 3 s of CPU time prints 512.0 MiB/s and 1.50 CPU-s/GiB. A row that moved
      // nothing prints 0 for the cost instead of dividing by zero.
      std::printf("%-24s %8.1f MiB/s  %6.2f CPU-s/GiB\n", r.name, gib * 1024.0 / wall,
                  gib > 0 ? (cpu_seconds() - cpu0) / gib : 0.0);
      // Shows each row as soon as it is done, also when the output goes to a pipe or file.
      std::fflush(stdout);
    }
  // Stops the runtime while `built` still exists, since locals are destroyed only after the
  // return.
  rt.stop();
  return 0;
}
