// The HTTP driver's life: the last copy of a client may be dropped by a
// callback that runs on the driver's own thread (a finished transfer held
// it); the driver then ends its thread by itself.
#include "http/http_driver.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace zorva::cloud::detail {
namespace {

TEST(HttpDriverLife, ADriverDroppedOnItsOwnThreadEndsByItself) {
  // A loopback server that answers one request with a short body.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread server([fd] {
    const int c = ::accept(fd, nullptr, nullptr);
    char buf[2048];
    (void)::read(c, buf, sizeof buf);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
    (void)::write(c, reply.data(), reply.size());
    ::close(c);
  });

  auto driver = std::make_shared<HttpDriver>(CloudHttpMode::Http1);
  std::weak_ptr<HttpDriver> watch = driver;
  auto last = std::make_shared<std::shared_ptr<HttpDriver>>(driver);
  HttpExchange ex;
  ex.request.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
  std::string got;
  // The body arrives on the driver's thread; the last reference goes there.
  ex.sink = [last, &got](const ReplyHead&, std::string_view piece) {
    got += piece;
    last->reset();
    return Status{};
  };
  auto run = driver->perform(std::move(ex));
  driver.reset();
  rt::Runtime runtime(1);
  HttpOutcome out = runtime.block_on(std::move(run));
  server.join();
  ::close(fd);
  EXPECT_TRUE(out.ok()) << out.transport_error;
  EXPECT_EQ(got, "hello");
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace zorva::cloud::detail
