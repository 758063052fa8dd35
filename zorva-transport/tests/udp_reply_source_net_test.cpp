// A UDP socket bound to the wildcard address answers from the local address
// the peer sent to, not from the one the route would pick: on loopback every
// 127.x address is local, so a peer that sends to 127.0.0.2 must hear back
// from 127.0.0.2 (the route toward 127.0.0.1 would choose 127.0.0.1). And a
// socket can be polled instead of waited on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <zorva/transport/datagram_socket.hpp>
#include <zorva/transport/udp_socket.hpp>

namespace zt = zorva::transport;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

zt::UdpFd bind_v4_wildcard() {
  zt::UdpFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return zt::UdpFd{};
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A plain peer socket on 127.0.0.1.
struct Peer {
  zt::UdpFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  Peer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  void send_to(const std::string& ip, std::uint16_t port, std::string_view data) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    ::sendto(fd.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Each datagram's length and the IPv4 address it came from.
  std::vector<std::pair<std::size_t, std::string>> receive_all(std::size_t want) const {
    std::vector<std::pair<std::size_t, std::string>> got;
    char buf[65536];
    while (got.size() < want) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 3000) != 1) break;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      got.emplace_back(static_cast<std::size_t>(n), ip);
    }
    return got;
  }
};

}  // namespace

TEST(UdpReplySource, WildcardSocketAnswersFromTheAddressThePeerSentTo) {
  struct Case {
    const char* name;
    bool dual_stack;
    bool gso;
    std::size_t segment;  // 0: one datagram
  } cases[] = {
      {"dual-stack, one datagram", true, true, 0},
      {"dual-stack, send offload", true, true, 1000},
      {"dual-stack, sendmmsg", true, false, 1000},
      {"IPv4, one datagram", false, true, 0},
      {"IPv4, send offload", false, true, 1000},
      {"IPv4, sendmmsg", false, false, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto fd = c.dual_stack ? zt::bind_udp_dual_stack(0) : zorva::Result<zt::UdpFd>(bind_v4_wildcard());
    ASSERT_TRUE(fd && *fd);
    const std::uint16_t port = port_of(fd->get());
    auto sock = zt::make_udp_datagram_socket(std::move(*fd), c.gso);
    Peer peer;
    const std::vector<std::uint8_t> reply(c.segment == 0 ? 700 : 2500, 0x42);
    const std::size_t datagrams = c.segment == 0 ? 1 : 3;
    std::vector<std::pair<std::size_t, std::string>> heard;
    for (const char* target : {"127.0.0.2", "127.0.0.3"}) {
      bool answered = false;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            zt::RecvDatagram got[4];
            auto n = co_await sock->receive(got);
            if (!n || *n == 0) co_return;
            answered = sock->try_send(got[0].from, reply, c.segment) == zt::SendStatus::Ok;
          },
          asio::detached);
      peer.send_to(target, port, "hello");
      io.restart();
      io.run_for(3s);
      ASSERT_TRUE(answered) << target;
      auto got = peer.receive_all(datagrams);
      ASSERT_EQ(got.size(), datagrams) << target;
      for (const auto& [len, from] : got) EXPECT_EQ(from, target) << "a datagram of " << len << " bytes";
      heard.insert(heard.end(), got.begin(), got.end());
    }
    EXPECT_EQ(heard.front().first, c.segment == 0 ? 700u : 1000u);
    EXPECT_EQ(heard.back().first, c.segment == 0 ? 700u : 500u);
  }
}

namespace {

// Whether `fd` is registered with any epoll instance of this process (the
// targets of each are listed in its /proc fdinfo as "tfd: <fd> events: ...").
bool in_some_epoll(int fd) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      int target = -1;
      if (std::sscanf(line.c_str(), "tfd: %d", &target) == 1 && target == fd) return true;
    }
  }
  return false;
}

}  // namespace

// A polled socket leaves the reactor (an arrival wakes no thread) and gives
// what waits to try_receive; once polling ends, a receive waits as before.
TEST(UdpPolled, APolledSocketIsReadWithoutTheReactorAndWaitsAgainAfterwards) {
  asio::io_context io;
  auto fd = bind_v4_wildcard();
  ASSERT_TRUE(fd);
  const int raw = fd.get();
  const std::uint16_t port = port_of(raw);
  auto sock = zt::make_udp_datagram_socket(std::move(fd), true);
  Peer peer;
  // One receive through the reactor; the socket stays registered with it.
  const auto receive_one = [&](std::string_view data) {
    std::size_t got = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          zt::RecvDatagram d[4];
          auto n = co_await sock->receive(d);
          if (n && *n == 1) got = d[0].len;
        },
        asio::detached);
    io.restart();
    io.run_for(50ms);
    peer.send_to("127.0.0.1", port, data);
    io.run_for(3s);
    return got;
  };
  EXPECT_EQ(receive_one("first"), 5u);
  EXPECT_TRUE(in_some_epoll(raw));

  ASSERT_TRUE(sock->set_polled(true));
  EXPECT_FALSE(in_some_epoll(raw));
  zt::RecvDatagram d[4];
  auto none = sock->try_receive(d);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  peer.send_to("127.0.0.1", port, "second");
  peer.send_to("127.0.0.1", port, "third!!");
  std::vector<std::size_t> lens;
  for (int i = 0; i < 300 && lens.size() < 2; ++i) {
    auto n = sock->try_receive(d);
    ASSERT_TRUE(n);
    for (std::size_t k = 0; k < *n; ++k) {
      lens.push_back(d[k].len);
      EXPECT_EQ(d[k].from.ip_text(), "127.0.0.1");
    }
    if (lens.size() < 2) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(lens, (std::vector<std::size_t>{6, 7}));
  // The reply leaves a polled socket as any other.
  const std::vector<std::uint8_t> reply(100, 0x42);
  EXPECT_EQ(sock->try_send(d[0].from, reply, 0), zt::SendStatus::Ok);
  EXPECT_EQ(peer.receive_all(1).size(), 1u);

  ASSERT_TRUE(sock->set_polled(false));
  EXPECT_EQ(receive_one("fourth!!"), 8u);
  EXPECT_TRUE(in_some_epoll(raw));

  sock->close();
  EXPECT_FALSE(sock->try_receive(d));
}
