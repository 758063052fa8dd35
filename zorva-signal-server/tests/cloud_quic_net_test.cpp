// The cloud QUIC listener: its start lines, the published plane, and what a
// QUIC client of the transport layer sees of it (in process and from the
// real zorva_signal).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include <zorva/core/rt.hpp>
#include <zorva/server/app_state.hpp>
#include <zorva/test/support.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/quic_texts.hpp>
#include <zorva/transport/udp_socket.hpp>

namespace zorva::server {
namespace {

namespace asio = boost::asio;
namespace zt = zorva::transport;
using namespace std::chrono_literals;

// Alert 120 is TLS's no_application_protocol, which a server sends when it shares no ALPN name
// with the client. The tests look for this text inside the error instead of comparing the whole,
// so words around it do no harm.
constexpr const char* kNoProtocol = "aborted by peer: the cryptographic handshake failed: error 120";

// Dials `addr` ("ip:port") pinning `pin` and offering only `alpn`; on
// success sends one speed-test ping and returns the bytes of the reply, with
// the fingerprint the handshake showed in `seen_fp`.
Result<std::string> dial(rt::Runtime& rt, const std::string& addr, const std::string& pin, const std::string& alpn,
                         std::string* seen_fp = nullptr) {
  // The split is at the last colon, so colons inside an IPv6 host stay in the host part. std::stoi
  // throws when no number follows the colon, so a bad port ends the test with an exception and not
  // with a failed Result.
  auto colon = addr.rfind(':');
  auto to = zt::SocketAddress::parse(addr.substr(0, colon), static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (!to) return fail("bad address " + addr);
  auto cfg = zt::quic_client_config_no_auth(pin, alpn);
  if (!cfg) return unexpected(cfg.error());
  auto ep = zt::quic_endpoint(rt.context(), std::nullopt);
  if (!ep) return unexpected(ep.error());
  // The coroutine lambda captures nothing and takes what it needs as parameters: these are kept in
  // the coroutine frame, while captures would stay in the temporary lambda object. The raw `fp`
  // may point at the caller's local because block_on returns only with the coroutine's result.
  return rt.block_on([](std::shared_ptr<zt::QuicEndpoint> e, zt::SocketAddress a,
                        std::shared_ptr<const zt::QuicClientConfig> c,
                        std::string* fp) -> asio::awaitable<Result<std::string>> {
    auto conn = co_await e->connect(a, std::move(c));
    if (!conn) co_return unexpected(conn.error());
    // The fingerprint is stored as soon as the handshake is done, so the caller has it even if
    // opening the stream or writing fails later. After a failed connect, `fp` is left untouched.
    if (fp) *fp = (*conn)->peer_fingerprint().value_or("");
    auto stream = co_await (*conn)->open_bi();
    if (!stream) co_return unexpected(stream.error());
    const std::string header = R"({"op":"ping"})";
    // A frame is the header's length as four big-endian bytes, then the header. The ping header
    // has 13 characters, so the frame starts with 00 00 00 0D. Writing the three upper bytes as
    // zeros works only for headers below 256 bytes.
    std::string frame = std::string(3, '\0') + static_cast<char>(header.size()) + header;
    auto wrote = co_await zt::write_all(*stream->send, zt::ByteSpan(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
    if (!wrote) co_return unexpected(wrote.error());
    (void)co_await stream->send->finish();
    std::string reply;
    std::uint8_t buf[64];
    // A read error ends the loop just as the end of the stream does, and what has arrived so far
    // is returned as a success. A broken reply therefore shows up only when the caller compares
    // the bytes.
    for (;;) {
      auto n = co_await stream->recv->read(zt::MutByteSpan(buf, sizeof buf));
      if (!n || *n == 0) break;
      reply.append(reinterpret_cast<const char*>(buf), *n);
    }
    e->close();
    co_return reply;
  }(*ep, *to, *cfg, seen_fp));
}

// The whole reply to a ping is this single byte, so comparing with == also proves that nothing
// follows it.
const std::string kPong(1, '\x01');

struct Started {
  BuiltRouter built;
  std::string err;  // what build_router printed
};

// Builds the router in this process with the listener's settings in the environment. The variables
// belong to the whole process, so they are removed again before returning: otherwise a public
// address set by one call would still be there for the next. For the same reason two calls must
// not run at once.
Started start(rt::Runtime& rt, const char* addr, const char* public_addr = nullptr) {
  ::setenv("ZORVA_CLOUD_QUIC_ADDR", addr, 1);
  if (public_addr) ::setenv("ZORVA_CLOUD_QUIC_PUBLIC", public_addr, 1);
  RouterHooks hooks;
  hooks.executor = rt.executor();
  testing::internal::CaptureStderr();
  // `err` starts empty and is filled on the next line, because the captured text is complete only
  // after build_router has returned. Every capture must also be ended before the next one starts,
  // as gtest allows one stderr capture at a time.
  Started s{build_router(ServerConfig{}, hooks), {}};
  s.err = testing::internal::GetCapturedStderr();
  ::unsetenv("ZORVA_CLOUD_QUIC_ADDR");
  ::unsetenv("ZORVA_CLOUD_QUIC_PUBLIC");
  return s;
}

// Tells whether a UDP socket can be bound to [::], which is what the listener does for an address
// that is a port alone. Creating the socket is not proof enough, so the bind is tried too; the
// port stays 0 and the kernel picks a free one.
bool ipv6_available() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(CloudQuicListener, HandshakeShowsThePublishedCertificate) {
  rt::Runtime rt(2);
  auto port = std::to_string(test::free_udp_port());
  // The blanks around the address check that it is trimmed before it is parsed; the expected lines
  // below carry it without them.
  auto s = start(rt, ("  127.0.0.1:" + port + " ").c_str(), "   ");
  auto info = s.built.state->quic_info.get();
  ASSERT_TRUE(info) << s.err;
  EXPECT_FALSE(s.built.state->speedtest_tcp_info.get());
  EXPECT_EQ(info->addr, "127.0.0.1:" + port);  // a blank public address is ignored
  // A SHA-256 digest is 32 bytes, hence 64 hex digits; the pattern admits lower case only. The
  // full match comes before the substr and the dials below, which rely on that form.
  ASSERT_TRUE(std::regex_match(info->cert_sha256, std::regex("[0-9a-f]{64}"))) << info->cert_sha256;
  // Both lines are searched as one string, so they must follow each other directly and in this
  // order. The start line shows the first 16 digits of the fingerprint, not all 64.
  EXPECT_NE(s.err.find("zorva-signal: cloud QUIC: cloud storage is off \u2014 uploads will 503, speedtest stays up\n"
                       "zorva-signal: cloud QUIC upload ENABLED on 127.0.0.1:" +
                       port + " (advertise 127.0.0.1:" + port + ", cert " + info->cert_sha256.substr(0, 16) + ")\n"),
            std::string::npos)
      << s.err;

  // The handshake succeeds only for the published fingerprint and protocol;
  // then the plane answers a ping.
  std::string seen;
  auto ok = dial(rt, info->addr, info->cert_sha256, "zorva-cloud/1", &seen);
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  EXPECT_EQ(seen, info->cert_sha256);
  EXPECT_EQ(*ok, kPong);

  struct Refusal {
    std::string pin, alpn, want;
  };
  // 64 hex digits make a well-formed fingerprint, so the client fails at comparing the certificate
  // and not at reading the pin.
  const std::string other_fp(64, 'a');
  // Each row has one thing wrong. The first two pin the right certificate, so only the protocol
  // can be refused; the third offers the right protocol, so only the pin can fail.
  const Refusal refused[] = {
      {info->cert_sha256, "zorva-st/1", kNoProtocol},
      {info->cert_sha256, "zorva/1", kNoProtocol},
      {other_fp, "zorva-cloud/1", zt::texts::kPinFailed},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.alpn + " " + r.pin);
    auto got = dial(rt, info->addr, r.pin, r.alpn);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_NE(got.error().text.find(r.want), std::string::npos) << got.error().text;
  }
  // Refused clients leave the listener serving.
  auto again = dial(rt, info->addr, info->cert_sha256, "zorva-cloud/1");
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ(*again, kPong);
}

TEST(CloudQuicListener, PortAloneAddressAndPublicAddress) {
  rt::Runtime rt(2);
  auto s = start(rt, " :+0 ", " quic.example.test:7443 ");
  auto info = s.built.state->quic_info.get();
  // On a host without IPv6 the same start has to fail at the bind, print the reason and leave the
  // plane off. That is checked instead, and the rest of the test, which needs the listener, is
  // skipped.
  if (!ipv6_available()) {
    EXPECT_FALSE(info);
    EXPECT_NE(s.err.find("zorva-signal: cloud QUIC: bind [::]:0: "), std::string::npos) << s.err;
    return;
  }
  ASSERT_TRUE(info) << s.err;
  // Clients are given the public address exactly as configured, apart from the blanks; neither the
  // bound address nor its port is mixed in.
  EXPECT_EQ(info->addr, "quic.example.test:7443");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(s.err, m,
                                std::regex(R"(zorva-signal: cloud QUIC upload ENABLED on \[::\]:(\d+) \(advertise quic\.example\.test:7443, cert ([0-9a-f]{16})\)\n)")))
      << s.err;
  // The line has to name the port the kernel chose, not the 0 that was asked for, since the dial
  // below learns the port from here.
  EXPECT_NE(m[1], "0");
  EXPECT_EQ(m[2], info->cert_sha256.substr(0, 16));
  // [::] takes IPv4 clients too.
  auto ok = dial(rt, "127.0.0.1:" + m[1].str(), info->cert_sha256, "zorva-cloud/1");
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  EXPECT_EQ(*ok, kPong);
}

TEST(CloudQuicListener, RejectedAddressesLeaveThePlaneOff) {
  rt::Runtime rt(1);
  // The rows cover a missing port (":" and ":+"), a negative one, one past the highest port 65535,
  // trailing letters, a host name, no colon at all, a signed port after an IP, and IPv6 without a
  // port or without brackets.
  for (const char* text : {":", ":+", ":-1", ":65536", ":80x", "localhost:4433", "4433", "127.0.0.1:+80",
                           "[::1]", "::1:80"}) {
    SCOPED_TRACE(text);
    auto s = start(rt, text);
    EXPECT_FALSE(s.built.state->quic_info.get());
    // The closing quote and the newline belong to the search, so the message must repeat the
    // setting unchanged and end right after it.
    EXPECT_NE(s.err.find(std::string("zorva-signal: cloud QUIC: bad ZORVA_CLOUD_QUIC_ADDR '") + text + "'\n"),
              std::string::npos)
        << s.err;
    EXPECT_EQ(s.err.find("ENABLED"), std::string::npos);
  }
  // Unset or blank: nothing of the plane is printed.
  auto blank = start(rt, "   ");
  EXPECT_FALSE(blank.built.state->quic_info.get());
  // The search is for the bare words, so the "bad" line of the rows above is ruled out here as
  // well as the start line.
  EXPECT_EQ(blank.err.find("cloud QUIC"), std::string::npos) << blank.err;
}

TEST(CloudQuicListener, TheRealServerServesTheHandshake) {
  auto port = std::to_string(test::free_udp_port());
  // The HTTP side takes any free port, as the test never connects to it. The QUIC port is picked
  // beforehand, so the expected line and the dials can name it although the advertised address is
  // a made-up host.
  auto proc = test::Process::spawn(
      {test::program("zorva_signal").string(), "-addr", "127.0.0.1:0"},
      test::Process::Options{{{"ZORVA_LOG", "info"},
                              {"ZORVA_CLOUD_QUIC_ADDR", "127.0.0.1:" + port},
                              {"ZORVA_CLOUD_QUIC_PUBLIC", "quic.example.test:7443"}},
                             std::nullopt,
                             std::nullopt});
  ASSERT_TRUE(proc.wait_for_line("zorva-signal listening on ", 15s)) << proc.output();
  auto line = proc.wait_for_line("cloud QUIC upload ENABLED", 15s);
  ASSERT_TRUE(line) << proc.output();
  std::smatch m;
  // The pattern is anchored at both ends, so the line may hold nothing more, such as the rest of
  // the fingerprint.
  ASSERT_TRUE(std::regex_search(*line, m,
                                std::regex("^zorva-signal: cloud QUIC upload ENABLED on 127\\.0\\.0\\.1:" + port +
                                           R"( \(advertise quic\.example\.test:7443, cert ([0-9a-f]{16})\)$)")))
      << *line;
  EXPECT_NE(proc.output().find("zorva-signal: cloud QUIC: cloud storage is off \u2014 uploads will 503, speedtest "
                               "stays up\n"),
            std::string::npos);

  // The process publishes only the fingerprint's prefix: a client pinning
  // something else gets as far as the certificate, and a client with the
  // wrong protocol is refused before it.
  rt::Runtime rt(2);
  auto pinned_elsewhere = dial(rt, "127.0.0.1:" + port, std::string(64, 'b'), "zorva-cloud/1");
  ASSERT_FALSE(pinned_elsewhere.has_value());
  EXPECT_NE(pinned_elsewhere.error().text.find(zt::texts::kPinFailed), std::string::npos)
      << pinned_elsewhere.error().text;
  // The pin is wrong here too, so the error tells which check comes first: kNoProtocol, and not
  // kPinFailed, means that the handshake ended over the protocol before the client judged the
  // certificate.
  auto wrong_protocol = dial(rt, "127.0.0.1:" + port, std::string(64, 'b'), "h3");
  ASSERT_FALSE(wrong_protocol.has_value());
  EXPECT_NE(wrong_protocol.error().text.find(kNoProtocol), std::string::npos) << wrong_protocol.error().text;
}

}  // namespace
}  // namespace zorva::server
