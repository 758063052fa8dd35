// The TCP rendezvous relay on loopback, run in-process with short deadlines:
// pairing by preamble, bytes both ways with half-close, refusals and the
// time-outs of waiting, silent and idle connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <zorva/core/rt.hpp>
#include <zorva/server/relay_tcp.hpp>

namespace zorva::server {
namespace {

using namespace std::chrono_literals;

// A blocking TCP client that runs on the test's own thread while the relay works on the fixture's
// runtime. Each object owns its descriptor until the destructor closes it, so it must not be
// copied.
class Conn {
 public:
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~Conn() { ::close(fd_); }
  // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
  // closed peer into an error instead of a SIGPIPE that would kill the whole test process.
  void send(std::string_view s) {
    while (!s.empty()) {
      auto n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Reads exactly n bytes (or less when the stream ends or the time runs out).
  std::string read(std::size_t n, std::chrono::milliseconds timeout = 5000ms) {
    std::string out;
    // The deadline covers the whole read, so bytes that trickle in do not extend it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
      if (!wait(deadline)) break;
      char buf[65536];
      // Asking for no more than is missing leaves later bytes in the socket for the next read.
      auto got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // True when the relay ended the stream (end of stream or reset) before the timeout.
  bool ended(std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!wait(deadline)) return false;
      char buf[4096];
      auto got = ::recv(fd_, buf, sizeof buf, 0);
      // Bytes that arrive before the end are dropped. A reset counts as an end too, since closing
      // a socket with unread input can produce one.
      if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
      if (got < 0) return false;
    }
  }

 private:
  bool wait(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond counts as expired. A negative value
    // must not reach poll, which would then wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }
  int fd_ = -1;
};

// Builds 38 bytes: four of magic, the version at offset 4, the role at offset 5 and a token of 32
// equal bytes.
std::string preamble(std::uint8_t role, char token_byte, std::uint8_t version = 1) {
  std::string p = "ZRVR";
  p += static_cast<char>(version);
  p += static_cast<char>(role);
  p += std::string(32, token_byte);
  return p;
}

class RelayTcp : public ::testing::Test {
 protected:
  void start(RelaySettings s) {
    auto bound = rt_.block_on([]() -> boost::asio::awaitable<std::shared_ptr<Result<Listener>>> {
      co_return std::make_shared<Result<Listener>>(co_await bind_listener("127.0.0.1:0"));
    }());
    ASSERT_TRUE(*bound) << bound->error().text;
    // Port 0 made the kernel choose, so the real port is read here, before the listener is moved
    // into the relay.
    port_ = (*bound)->local_address()->port;
    boost::asio::co_spawn(rt_.executor(), run_relay(std::move(**bound), s), boost::asio::detached);
  }
  rt::Runtime rt_{2};
  std::uint16_t port_ = 0;
};

TEST_F(RelayTcp, SplicesBothWaysWithHalfClose) {
  start(RelaySettings{});
  Conn a(port_);
  a.send(preamble(0, 'T') + "early bytes");  // sent before any partner exists
  Conn b(port_);
  b.send(preamble(1, 'T'));
  EXPECT_EQ(b.read(11), "early bytes");
  // More than three read buffers of 65536 bytes. The send finishes before the same thread starts
  // to read, so the socket buffers and the relay must hold what is in flight; a much larger size
  // could block here.
  const std::string big(200000, 'z');
  b.send(big);
  EXPECT_EQ(a.read(big.size()), big);
  // One side ends its sending direction; the other direction keeps flowing.
  a.shutdown_write();
  EXPECT_TRUE(b.ended());
  b.send("after");
  EXPECT_EQ(a.read(5), "after");
  b.shutdown_write();
  EXPECT_TRUE(a.ended());
}

TEST_F(RelayTcp, OldestWaiterOfTheOtherRoleIsTaken) {
  start(RelaySettings{});
  Conn first(port_), second(port_);
  first.send(preamble(0, 'Q'));
  std::this_thread::sleep_for(100ms);  // queue order is arrival order
  // Same token and same role, so the two wait side by side instead of pairing.
  second.send(preamble(0, 'Q'));
  std::this_thread::sleep_for(100ms);
  Conn taker(port_);
  taker.send(preamble(1, 'Q') + "ping");
  EXPECT_EQ(first.read(4), "ping");
  EXPECT_EQ(second.read(4, 300ms), "");
  // Another token never meets this one.
  Conn other(port_);
  other.send(preamble(1, 'R') + "x");
  EXPECT_EQ(second.read(1, 300ms), "");
}

TEST_F(RelayTcp, RefusalsAndTimeOuts) {
  RelaySettings s;
  s.preamble_timeout = 300ms;
  s.pair_timeout = 300ms;
  s.idle_timeout = 500ms;
  start(s);
  // Wrong magic, unknown role 2 and unknown version 2, each at full length, so the content is what
  // gets refused.
  for (auto bad : {std::string("ZRVX") + preamble(0, 'a').substr(4), preamble(2, 'a'), preamble(0, 'a', 2)}) {
    Conn c(port_);
    c.send(bad);
    EXPECT_TRUE(c.ended(2000ms));
  }
  Conn partial(port_);
  // One byte short of 38, so the relay is still waiting for the preamble when its time runs out.
  partial.send(preamble(0, 'p').substr(0, 37));
  EXPECT_TRUE(partial.ended(3000ms));
  Conn lonely(port_);
  lonely.send(preamble(0, 'l'));
  EXPECT_TRUE(lonely.ended(3000ms));

  // A spliced pair that goes silent is closed after the idle time; traffic
  // keeps it open.
  Conn x(port_), y(port_);
  x.send(preamble(0, 'i'));
  y.send(preamble(1, 'i'));
  // Four rounds of 250 ms make a second, twice the idle time, though each gap stays below it. Only
  // x sends, so traffic in one direction is enough.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(250ms);
    x.send("k");
    EXPECT_EQ(y.read(1), "k");
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(x.ended(5000ms));
  EXPECT_TRUE(y.ended(1000ms));
  // The idle time is 500 ms, but its count may start before t0, so the bound is lower.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

TEST(RelayTcpRules, PreambleAndRate) {
  auto p = preamble(1, 'k');
  std::array<std::uint8_t, kRelayPreambleLen> bytes{};
  std::memcpy(bytes.data(), p.data(), p.size());
  auto r = parse_relay_preamble(bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->role, 1);
  EXPECT_EQ(r->token[31], 'k');
  bytes[5] = 2;
  EXPECT_FALSE(parse_relay_preamble(bytes));

  // Unset, unreadable, negative and NaN values fall back to 16777216 (16 MiB). Blanks around a
  // number are ignored, and 0 is kept as given.
  struct Case {
    std::optional<std::string> v;
    double rate;
  } cases[] = {{std::nullopt, 16777216}, {"abc", 16777216}, {"-5", 16777216}, {"NaN", 16777216},
               {" 1000 ", 1000},       {"1e6", 1000000},   {"0", 0}};
  for (const auto& c : cases) EXPECT_EQ(relay_rate_from(c.v), c.rate) << c.v.value_or("unset");
  EXPECT_TRUE(std::isinf(relay_rate_from("inf")));
}

}  // namespace
}  // namespace zorva::server
