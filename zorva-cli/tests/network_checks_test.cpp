// egress-check and speed-check: the reply parsing and rows, and both commands
// against a small HTTP server of the test on 127.0.0.1:80.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <zorva/cli/network_checks.hpp>

#include "program_run.hpp"

namespace zorva::cli {
namespace {

TEST(EgressReply, FirstNonBlankBodyLine) {
  EXPECT_EQ(echo_reply_address("HTTP/1.0 200 OK\r\nA: b\r\n\r\n\n  \n 203.0.113.7 \r\nother\n"), "203.0.113.7");
  EXPECT_EQ(echo_reply_address("HTTP/1.0 200 OK\r\n\r\n198.51.100.1"), "198.51.100.1");
  // Without an empty line there is no body, so header text is not taken for an address.
  EXPECT_EQ(echo_reply_address("HTTP/1.0 200 OK\r\nno blank line\r\n"), std::nullopt);
  EXPECT_EQ(echo_reply_address("HTTP/1.0 200 OK\r\n\r\n \r\n\t\n"), std::nullopt);
}

TEST(EgressReply, SummariesAndRows) {
  EXPECT_EQ(egress_summary(0, "echo.test"), "all probes failed — could not reach echo.test on any interface\n");
  EXPECT_EQ(egress_summary(3, "echo.test"),
            "OK: 3 distinct public IPs — the links egress different networks, so multiconnect will aggregate "
            "their bandwidth.\n");
  // The rate is decimal and the size binary: 2097152 bytes * 8 / 2.0 s = 8388608 bit/s, shown as
  // 8.4 Mbit/s, while 2097152 / 1048576 gives 2.0 MB.
  EXPECT_EQ(speed_row({"10.0.0.1 [eth0]", true, 2097152, 2.0, ""}),
            "  10.0.0.1 [eth0]                     8.4 Mbit/s   (2.0 MB in 2.0s)\n");
  EXPECT_EQ(speed_row({"10.0.0.1 [eth0]", true, 0, 0, ""}), "  10.0.0.1 [eth0]                (no data)\n");
  EXPECT_EQ(speed_row({"? ", false, 0, 0, "connect timed out"}),
            "  ?                              ERROR: connect timed out\n");
  EXPECT_EQ(speed_cap_bytes(6), 6291456u);
  // The cap is megabytes * 1048576; this product would not fit in 64 bits, so it saturates instead
  // of wrapping to a small cap.
  EXPECT_EQ(speed_cap_bytes(UINT64_MAX / 1024), UINT64_MAX);
}

// Answers every request with the caller's address (path "/") or 2 MB.
class HttpServer {
 public:
  HttpServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0;
    // The thread starts only once the socket listens, so a client can connect as soon as the
    // constructor returns; on failure no thread exists and ok() tells the test to skip.
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    stop_ = true;
    // Wakes an accept() that is blocked in serve(), which then returns; otherwise the join below
    // could wait forever.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  // Serves one connection at a time; others, such as the second link of a concurrent speed check,
  // wait in the listen backlog.
  void serve() {
    while (!stop_) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int c = accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      // A request may arrive in pieces, so reading goes on until the empty line that ends its
      // headers.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      char ip[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      // The space after the slash matters: "GET / " matches only the root path, while "/100MB.bin"
      // gets 2 << 20 = 2097152 bytes. The address follows an empty line, which the client has to
      // skip.
      std::string body = req.rfind("GET / ", 0) == 0 ? std::string("\n") + ip + "\n" : std::string(2 << 20, 'x');
      std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      std::size_t off = 0;
      while (off < reply.size()) {
        // A client that has reached its cap may close early; MSG_NOSIGNAL turns the resulting
        // SIGPIPE, which would end the test program, into an error return.
        ssize_t n = send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      close(c);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  // Set by the destructor's thread and read by the serving one, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(NetworkChecks, EgressAndSpeedAgainstALocalServer) {
  HttpServer server;
  if (!server.ok()) GTEST_SKIP() << "127.0.0.1:80 is not available";
  testing::ProgramEnv env;
  auto r = env.run({"egress-check", "--interface", "127.0.0.1", "--interface", "::1", "--host", "127.0.0.1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "  127.0.0.1 [lo]                 -> 127.0.0.1\n"
            "  ::1 [lo]                       -> 127.0.0.1\n");
  EXPECT_NE(r.err.find("egress check via http://127.0.0.1 (127.0.0.1:80):\nWARNING: every interface shows the "
                       "SAME public IP"),
            std::string::npos);
  // One target: its row and no summary.
  r = env.run({"egress-check", "--interface", "127.0.0.1", "--host", "127.0.0.1"});
  EXPECT_EQ(r.out, "  127.0.0.1 [lo]                 -> 127.0.0.1\n");
  EXPECT_EQ(r.err.find("WARNING"), std::string::npos);

  r = env.run({"speed-check", "--interface", "127.0.0.1", "--interface", "::1", "--host", "127.0.0.1", "--mb", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto rows = testing::lines_of(r.out);
  // Must stop the test on a mismatch, since rows[0] is read next.
  ASSERT_EQ(rows.size(), 2u) << r.out;
  EXPECT_EQ(rows[0].rfind("  127.0.0.1 [lo]                 ", 0), 0u);
  EXPECT_NE(rows[0].find(" Mbit/s   ("), std::string::npos);
  EXPECT_NE(r.err.find("speed check: pulling up to 1 MB/link from http://127.0.0.1/100MB.bin (127.0.0.1:80) over "
                       "2 interface(s) concurrently…\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("AGGREGATE (sum of concurrent per-link rates): "), std::string::npos);
}

TEST(NetworkChecks, PreparationErrors) {
  testing::ProgramEnv env;
  auto r = env.run({"egress-check", "--interface", "192.0.2.254", "--host", "127.0.0.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("zorva: error: no usable interfaces resolved — run `zorva interfaces`\n"), std::string::npos);
  r = env.run({"speed-check", "--interface", "127.0.0.1", "--host", "::1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("zorva: error: no IPv4 address for ::1\n"), std::string::npos);
}

}  // namespace
}  // namespace zorva::cli
