// The XML of S3 and Azure replies: entity decoding in one pass (also of the
// worst texts a broken or hostile endpoint can send), and the size limit of
// metadata replies, against a local server that answers with far too much.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <zorva/core/rt.hpp>
#include <zorva/s3/object_store.hpp>

#include "s3/s3_wire.hpp"

namespace zorva::s3 {
namespace {

TEST(S3Wire, XmlDecodeTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a&amp;b&lt;c&gt;d&quot;e&apos;f", "a&b<c>d\"e'f"},
      {"&#65;&#x42;&#X43;&#0067;", "ABCC"},
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"&#x110000;", "&#x110000;"},       // beyond Unicode: left as text
      {"&#xD800;&#0;", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // no XML character: U+FFFD
      {"&#xZZ;&#;&#x;", "&#xZZ;&#;&#x;"},  // no number: left as text
      {"&unknown;&&amp", "&unknown;&&amp"},
      {"&verylongentityname;", "&verylongentityname;"},
      {"&&amp;;", "&&;"},
      {"no references", "no references"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_decode(c.in), c.out) << c.in;
}

// The inputs that took seconds to minutes before (each '&' rescanned the
// rest of the text): 4 Mi of them, alone and with a ';' at the very end.
TEST(S3Wire, XmlDecodeOfTheWorstInputs) {
  const std::string amps(4u << 20, '&');
  EXPECT_EQ(xml_decode(amps), amps);
  const std::string far_semicolon = amps + ";";
  EXPECT_EQ(xml_decode(far_semicolon), far_semicolon);
  std::string many;
  for (int i = 0; i < 1 << 18; ++i) many += "&#x41;&amp;&";
  std::string want;
  for (int i = 0; i < 1 << 18; ++i) want += "A&&";
  EXPECT_EQ(xml_decode(many), want);
}

// One HTTP/1.1 reply of `body_size` bytes to every request, on loopback.
class HugeReplyServer {
 public:
  explicit HugeReplyServer(std::size_t body_size, int status) : size_(body_size), status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HugeReplyServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    const std::string chunk(1 << 16, '&');
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[8192];
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const std::string head = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                               std::to_string(size_) + "\r\nConnection: close\r\n\r\n";
      bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
      for (std::size_t sent = 0; ok && sent < size_; sent += chunk.size()) {
        const std::size_t k = std::min(chunk.size(), size_ - sent);
        ok = ::send(c, chunk.data(), k, MSG_NOSIGNAL) == static_cast<ssize_t>(k);
      }
      ::close(c);
    }
  }
  std::size_t size_;
  int status_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A listing or error body larger than any real one ends the request instead
// of being held and decoded whole.
TEST(S3Wire, OversizedMetadataRepliesAreRefused) {
  struct Case {
    int status;
    std::size_t size;
    const char* said;
  } cases[] = {
      {200, (16u << 20) + 1, "reply body over 16777216 bytes"},
      {500, (1u << 20) + 1, "reply body over 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    HugeReplyServer server(c.size, c.status);
    S3Settings s;
    s.endpoint = server.endpoint();
    s.access_key = "k";
    s.secret_key = "s";
    s.bucket = "b";
    s.allow_http = true;
    s.retry.max_retries = 0;
    auto store = open_s3_store(s);
    ASSERT_TRUE(store) << store.error().text;
    rt::Runtime rt(1);
    auto listed = rt.block_on((*store)->list("users/"));
    ASSERT_FALSE(listed);
    EXPECT_NE(listed.error().text.find(c.said), std::string::npos) << listed.error().text;
  }
}

}  // namespace
}  // namespace zorva::s3
