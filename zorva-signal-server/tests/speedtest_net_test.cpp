// The speed-test planes and the cloud QUIC stream protocol of one in-process
// server (its router, its TCP+TLS and QUIC listeners on loopback), met by
// small clients of the transport layer: TLS with the pinned certificate and
// "zorva-st/1", QUIC with "zorva-cloud/1".
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include <zorva/core/rt.hpp>
#include <zorva/server/app_state.hpp>
#include <zorva/test/support.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/tls_connect.hpp>

#include "speedtest/limits.hpp"

namespace zorva::server {
namespace {

namespace asio = boost::asio;
namespace zt = zorva::transport;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Tokens "ok:<sub>:<plan>" pass with that subject and plan; "nosub" passes
// without a subject; anything else is refused.
class FakeValidator final : public TokenValidator {
 public:
  asio::awaitable<Result<Claims>> validate(std::string token) override {
    if (token == "nosub") co_return Claims{};
    if (!token.starts_with("ok:")) co_return fail("bad signature");
    auto colon = token.find(':', 3);
    co_return Claims{token.substr(3, colon - 3), "", token.substr(colon + 1)};
  }
};

std::string text(const Bytes& b, std::size_t from = 0) {
  return from >= b.size() ? std::string() : std::string(b.begin() + static_cast<std::ptrdiff_t>(from), b.end());
}

Bytes framed(const std::string& header) {
  Bytes out(4);
  const auto n = static_cast<std::uint32_t>(header.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  out.insert(out.end(), header.begin(), header.end());
  return out;
}

std::vector<std::uint64_t> reports(const Bytes& b, std::size_t from) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = from; i + 8 <= b.size(); i += 8) {
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | b[i + k];
    out.push_back(v);
  }
  return out;
}

bool starts_with_payload(const Bytes& b, std::size_t from, std::size_t len) {
  auto p = speedtest::speedtest_payload();
  if (b.size() < from + len) return false;
  for (std::size_t i = 0; i < len; ++i)
    if (b[from + i] != p[i % p.size()]) return false;
  return true;
}

asio::awaitable<Bytes> read_all(zt::PeerRecv& in) {
  Bytes out, buf(65536);
  for (;;) {
    auto n = co_await in.read(buf);
    if (!n || *n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

// One server with both listeners and the HTTP routes, sign-in by FakeValidator,
// trusting 127.0.0.1 as a proxy; a second of a test lasts 100 ms.
struct Server {
  explicit Server(std::optional<std::string> geoip = std::nullopt) {
    test::EnvVar auth("ZORVA_REQUIRE_AUTH", "1"), iss("ZORVA_OIDC_ISSUER", "http://127.0.0.1:9"),
        aud("ZORVA_OIDC_AUDIENCE", "zorva"), tcp("ZORVA_SPEEDTEST_TCP_ADDR", "127.0.0.1:0"),
        quic("ZORVA_CLOUD_QUIC_ADDR", "127.0.0.1:0");
    ServerConfig cfg;
    cfg.trust_proxy = true;
    cfg.trusted_proxies = {ProxyNet{*IpAddr::parse("127.0.0.1"), 32}};
    cfg.geoip_db = geoip;
    RouterHooks hooks;
    hooks.executor = rt.executor();
    hooks.validator = std::make_shared<FakeValidator>();
    testing::internal::CaptureStderr();
    built = build_router(cfg, hooks);
    err = testing::internal::GetCapturedStderr();
    limits().timings.second = 100ms;
  }
  ~Server() { rt.stop(); }
  speedtest::SpeedtestLimits& limits() { return *built.state->speedtest; }
  std::string fp() { return built.state->quic_info.get()->cert_sha256; }
  zt::SocketAddress addr(const PlaneInfo& p) {
    auto colon = p.addr.rfind(':');
    return *zt::SocketAddress::parse(p.addr.substr(0, colon), static_cast<std::uint16_t>(std::stoi(p.addr.substr(colon + 1))));
  }

  // One TCP+TLS request: optional raw bytes before TLS, the framed header,
  // then `body` and the end of sending; everything the server sent.
  Result<Bytes> tcp(const std::string& header, std::string proxy_line = "", std::string body = "") {
    auto to = addr(*built.state->speedtest_tcp_info.get());
    return rt.block_on([](zt::SocketAddress to, std::string fp, Bytes head, std::string proxy,
                          std::string body) -> asio::awaitable<Result<Bytes>> {
      auto sock = co_await zt::tcp_connect_pinned(to, nullptr);
      if (!sock) co_return unexpected(sock.error());
      if (!proxy.empty()) co_await asio::async_write(*sock, asio::buffer(proxy), asio::use_awaitable);
      auto s = co_await zt::tls_connect(std::move(*sock), fp, "zorva-st/1", "zorva-cloud");
      if (!s) co_return unexpected(s.error());
      (void)co_await zt::write_all(*s->send, head);
      if (!body.empty())
        (void)co_await zt::write_all(*s->send, zt::ByteSpan(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
      if (!body.empty()) (void)co_await s->send->finish();
      co_return co_await read_all(*s->recv);
    }(to, fp(), framed(header), std::move(proxy_line), std::move(body)));
  }

  Result<std::shared_ptr<zt::QuicConnection>> quic_connect() {
    auto to = addr(*built.state->quic_info.get());
    if (!client) client = *zt::quic_endpoint(rt.context(), std::nullopt);
    auto cfg = *zt::quic_client_config_no_auth(fp(), "zorva-cloud/1");
    return rt.block_on(client->connect(to, cfg));
  }
  // One stream: `raw` as sent (a framed header, then body bytes), the end of
  // sending, and everything the server sent.
  Bytes quic(zt::QuicConnection& conn, Bytes raw) {
    return rt.block_on([](zt::QuicConnection& c, Bytes raw) -> asio::awaitable<Bytes> {
      auto s = co_await c.open_bi();
      if (!s) co_return Bytes{};
      (void)co_await zt::write_all(*s->send, raw);
      (void)co_await s->send->finish();
      co_return co_await read_all(*s->recv);
    }(conn, std::move(raw)));
  }

  Response http(std::string method, std::string target, std::string token = "",
                std::shared_ptr<BodyStream> body = nullptr, std::string forwarded = "") {
    Request req;
    req.method = std::move(method);
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    req.peer = SocketAddr{*IpAddr::parse("127.0.0.1"), 40000};
    if (!token.empty()) req.headers.add("authorization", "Bearer " + token);
    if (!forwarded.empty()) req.headers.add("x-forwarded-for", forwarded);
    req.stream = std::move(body);
    auto m = built.router->match(req.method, req.path);
    if (m.answer) return *m.answer;
    return rt.block_on(built.router->dispatch(m, req));
  }

  rt::Runtime rt{4};
  BuiltRouter built;
  std::string err;
  std::shared_ptr<zt::QuicEndpoint> client;
};

const IpAddr kLoopback = *IpAddr::parse("127.0.0.1");

TEST(SpeedtestInfo, BothPlanesTheCertificateAndTheClientsPlace) {
  test::TempDir dir;
  std::string db = (dir / "zc_geo.mmdb").string();
  auto made = test::run_command("perl " ZORVA_TEST_DATA_DIR "/make_geoip.pl " + db + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  Server s(db);
  auto tcp = s.built.state->speedtest_tcp_info.get();
  auto quic = s.built.state->quic_info.get();
  ASSERT_TRUE(tcp && quic) << s.err;
  // The settings are read at every request.
  test::EnvVar name("ZORVA_SPEEDTEST_NAME", "  Lab  "), sni("ZORVA_SPEEDTEST_TCP_ALT_SNI", "st.example.test"),
      blank("ZORVA_SPEEDTEST_LOCATION", "   ");
  Response r = s.http("GET", "/storage/speedtest-info", "", nullptr, "10.9.9.9, 192.0.2.7");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"alpnTcp":"zorva-st/1","certSha256":")" + tcp->cert_sha256 +
                        R"(","clientCity":"Berlin","clientCountry":"DE","clientIp":"192.0.2.7","enabled":true,)"
                        R"("maxSecs":20,"maxStreams":16,"name":"Lab","quic":")" +
                        quic->addr + R"(","quicAlt":null,"serverLocation":null,"tcp":")" + tcp->addr +
                        R"(","tcpAlt":null,"tcpAltSni":"st.example.test"})");
  // A peer outside the geo database has no place.
  Response local = s.http("GET", "/storage/speedtest-info");
  EXPECT_NE(local.body.find(R"("clientCity":null,"clientCountry":null,"clientIp":"127.0.0.1")"), std::string::npos)
      << local.body;

  // Without planes there is nothing else to tell.
  RouterHooks hooks;
  auto bare = build_router(ServerConfig{}, hooks);
  Request req;
  req.method = "GET";
  req.path = "/storage/speedtest-info";
  req.peer = SocketAddr{kLoopback, 1};
  EXPECT_EQ(rt::Runtime(1).block_on(bare.router->handle(req)).body, R"({"enabled":false})");
}

class ChunkedBody final : public BodyStream {
 public:
  explicit ChunkedBody(std::size_t total) : left_(total) {}
  asio::awaitable<Result<std::optional<std::string>>> next() override {
    if (left_ == 0) co_return std::optional<std::string>();
    std::size_t n = std::min<std::size_t>(left_, 300000);
    left_ -= n;
    co_return std::optional<std::string>(std::string(n, 'u'));
  }

 private:
  std::size_t left_;
};

TEST(SpeedtestHttpPlane, PingDownAndUp) {
  Server s;
  Response ping = s.http("GET", "/storage/speedtest/ping");
  EXPECT_EQ(ping.body, R"({"ok":true})");
  ASSERT_TRUE(ping.find_header("cache-control"));
  EXPECT_EQ(*ping.find_header("cache-control"), "no-store");

  // Down and up need a token; a refused sign-in touches no limit.
  for (const char* target : {"/storage/speedtest/down", "/storage/speedtest/up"}) {
    Response r = s.http(target[19] == 'd' ? "GET" : "POST", target);
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.body, R"({"error":"missing bearer token"})");
  }
  EXPECT_FALSE(s.limits().daily_entry(kLoopback));
  EXPECT_EQ(s.http("GET", "/storage/speedtest/down?secs=abc", "ok:u:free").status, 400);

  Response down = s.http("GET", "/storage/speedtest/down?secs=2", "ok:u:free");
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(*down.find_header("cache-control"), "no-store");
  EXPECT_EQ(*down.find_header("x-accel-buffering"), "no");
  EXPECT_EQ(*down.find_header("content-type"), "application/octet-stream");
  EXPECT_FALSE(down.find_header("content-length"));
  EXPECT_EQ(s.limits().open_streams(kLoopback), 1u);
  // Six chunks: the payload and again from its start; then the client goes.
  Bytes got;
  for (int i = 0; i < 6; ++i) {
    auto chunk = s.rt.block_on(down.stream->next());
    ASSERT_TRUE(chunk && *chunk);
    EXPECT_EQ((*chunk)->size(), 262144u);
    got.insert(got.end(), (*chunk)->begin(), (*chunk)->end());
  }
  EXPECT_TRUE(starts_with_payload(got, 0, got.size()));
  EXPECT_EQ(s.limits().daily_entry(kLoopback)->second, got.size());
  down.stream.reset();
  EXPECT_EQ(s.limits().open_streams(kLoopback), 0u);
  // A short download ends by itself at its deadline.
  Response brief = s.http("GET", "/storage/speedtest/down?secs=0", "ok:u:free");
  ASSERT_EQ(brief.status, 200);
  std::this_thread::sleep_for(150ms);
  auto after = s.rt.block_on(brief.stream->next());
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  brief.stream.reset();

  Response up = s.http("POST", "/storage/speedtest/up", "ok:u:free", std::make_shared<ChunkedBody>(3670016));
  ASSERT_EQ(up.status, 200);
  EXPECT_EQ(*up.find_header("cache-control"), "no-store");
  auto j = nlohmann::json::parse(up.body);
  EXPECT_EQ(j["bytes"], 3670016u);
  EXPECT_EQ(up.body.rfind(R"({"bytes":3670016,"ms":)", 0), 0u) << up.body;
  EXPECT_EQ(s.limits().daily_entry(kLoopback)->second, got.size() + 3670016);

  // Past the budget both are refused.
  s.limits().put_daily(kLoopback, s.limits().today(), s.limits().budget() + 1);
  for (const char* method : {"GET", "POST"}) {
    Response r = s.http(method, method[0] == 'G' ? "/storage/speedtest/down" : "/storage/speedtest/up", "ok:u:free",
                        std::make_shared<ChunkedBody>(10));
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, R"({"error":"speedtest daily budget spent"})");
    EXPECT_EQ(*r.find_header("cache-control"), "no-store");
  }
  EXPECT_EQ(s.limits().open_streams(kLoopback), 0u);
}

TEST(SpeedtestTcpPlane, OperationsRefusalsAndProxyLine) {
  Server s;
  auto ping = s.tcp(R"({"op":"ping"})");
  ASSERT_TRUE(ping) << ping.error().text;
  EXPECT_EQ(*ping, Bytes{0x01});

  auto down = s.tcp(R"(["down", 1])");
  ASSERT_TRUE(down);
  ASSERT_GE(down->size(), 1u + 262144);
  EXPECT_EQ((*down)[0], 0x01);
  EXPECT_TRUE(starts_with_payload(*down, 1, down->size() - 1));

  auto up = s.tcp(R"({"op":"up","secs":1})", "", std::string(300000, 'x'));
  ASSERT_TRUE(up);
  ASSERT_GE(up->size(), 9u);
  EXPECT_EQ((*up)[0], 0x01);
  EXPECT_EQ((up->size() - 1) % 8, 0u);
  EXPECT_EQ(reports(*up, 1).back(), 300000u);

  struct Refusal {
    const char* header;
    const char* reply;  // after the 0x00 byte; nullptr: closed without a reply
  };
  const Refusal refusals[] = {
      {R"({})", R"({"error":"missing op","ok":false,"status":400})"},
      {R"({"op":null,"secs":3})", R"({"error":"missing op","ok":false,"status":400})"},
      {R"({"op":"DOWN"})", R"({"error":"unknown speedtest op 'DOWN'","ok":false,"status":400})"},
      {R"({"op":"ping","secs":1.5})", nullptr},
      {R"(["down"])", nullptr},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.header);
    auto got = s.tcp(r.header);
    ASSERT_TRUE(got) << got.error().text;
    if (!r.reply) {
      EXPECT_TRUE(got->empty()) << text(*got);
      continue;
    }
    ASSERT_FALSE(got->empty());
    EXPECT_EQ((*got)[0], 0x00);
    EXPECT_EQ(text(*got, 1), r.reply);
  }

  // A PROXY line from a loopback peer names the client: its spent budget
  // refuses the download, while the peer's own address is still served.
  const IpAddr forwarded = *IpAddr::parse("203.0.113.7");
  s.limits().put_daily(forwarded, s.limits().today(), s.limits().budget() + 1);
  auto via = s.tcp(R"({"op":"down","secs":1})", "PROXY TCP4 203.0.113.7 10.0.0.1 51234 8443\r\n");
  ASSERT_TRUE(via) << via.error().text;
  ASSERT_FALSE(via->empty());
  EXPECT_EQ(text(*via, 1), R"({"error":"speedtest daily budget spent","ok":false,"status":429})");
  auto unknown = s.tcp(R"({"op":"ping"})", "PROXY UNKNOWN\r\n");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, Bytes{0x01});
}

TEST(SpeedtestQuicPlane, StreamProtocolAndSpeedTests) {
  Server s;
  auto conn = s.quic_connect();
  ASSERT_TRUE(conn) << conn.error().text;
  auto& c = **conn;
  EXPECT_EQ(s.quic(c, framed(R"({"op":"ping"})")), Bytes{0x01});

  Bytes down = s.quic(c, framed(R"({"op":"down","secs":1})"));
  ASSERT_GE(down.size(), 1u + 262144);
  EXPECT_EQ(down[0], 0x01);
  EXPECT_TRUE(starts_with_payload(down, 1, down.size() - 1));

  Bytes up_req = framed(R"({"op":"up","secs":1})");
  up_req.insert(up_req.end(), 3000000, 'y');
  Bytes up = s.quic(c, up_req);
  ASSERT_GE(up.size(), 9u);
  EXPECT_EQ(up[0], 0x01);
  EXPECT_EQ(reports(up, 1).back(), 3000000u);

  struct Case {
    Bytes raw;
    std::string reply;
  };
  Bytes too_long = {0x00, 0x01, 0x00, 0x01};
  const Case cases[] = {
      {too_long, R"({"error":"bad header length","ok":false,"status":400})"},
      {Bytes{0, 0, 0, 0}, R"({"error":"bad header length","ok":false,"status":400})"},
      {framed("{}"), R"({"error":"missing token/path/size","ok":false,"status":400})"},
      {framed(R"({"op":"upload","token":"t","path":"p","size":1})"),
       std::string(1, '\0') + R"({"error":"unknown speedtest op 'upload'","ok":false,"status":400})"},
      {framed(R"({"op":"PING"})"), std::string(1, '\0') + R"({"error":"unknown speedtest op 'PING'","ok":false,"status":400})"},
      {framed(R"({"op":null,"token":"forged","path":"a.bin","size":3})"),
       R"({"error":"invalid token: bad signature","ok":false,"status":401})"},
      {framed(R"({"token":"nosub","path":"a.bin","size":3})"),
       R"({"error":"token has no subject","ok":false,"status":401})"},
      {framed(R"({"token":"ok:pat:premium","path":"a.bin","size":3})"),
       R"({"error":"cloud storage is not configured","ok":false,"status":503})"},
      {framed(R"({"op":"ping","secs":-1})"), ""},
      {framed(R"({"op":"ping"} x)"), ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.reply);
    EXPECT_EQ(text(s.quic(c, k.raw)), k.reply);
  }
  // A header announced longer than what comes gets no reply.
  Bytes short_head = framed(R"({"op":"ping"})");
  short_head[3] = 100;
  EXPECT_TRUE(s.quic(c, short_head).empty());
}

TEST(SpeedtestLimitsAcrossPlanes, StreamCapAndBudgetOnEveryPlane) {
  Server s;
  auto conn = s.quic_connect();
  ASSERT_TRUE(conn) << conn.error().text;
  const std::string too_many = R"({"error":"too many speedtest streams from this address","ok":false,"status":429})";
  // 39 streams held elsewhere and one open QUIC upload test: the 41st
  // stream of the address is refused on every plane.
  std::vector<speedtest::StreamSlot> held;
  for (int i = 0; i < 39; ++i) held.push_back(std::move(*s.limits().try_acquire_stream(kLoopback)));
  auto open = s.rt.block_on([](zt::QuicConnection& c) -> asio::awaitable<zt::QuicBiStream> {
    auto st = co_await c.open_bi();
    (void)co_await zt::write_all(*st->send, framed(R"({"op":"up","secs":20})"));
    std::uint8_t status = 0;
    (void)co_await zt::read_exact(*st->recv, zt::MutByteSpan(&status, 1));
    co_return std::move(*st);
  }(**conn));
  EXPECT_EQ(s.limits().open_streams(kLoopback), 40u);
  auto tcp = s.tcp(R"({"op":"ping"})");
  ASSERT_TRUE(tcp);
  EXPECT_EQ(text(*tcp, 1), too_many);
  // Even an unknown op meets the cap first on the TCP+TLS plane.
  EXPECT_EQ(text(*s.tcp(R"({"op":"nope"})"), 1), too_many);
  EXPECT_EQ(text(s.quic(**conn, framed(R"({"op":"ping"})")), 1), too_many);
  Response http = s.http("GET", "/storage/speedtest/down", "ok:u:free");
  EXPECT_EQ(http.status, 429);
  EXPECT_EQ(http.body, R"({"error":"too many speedtest streams from this address"})");

  // The QUIC test ends when its client ends sending: its slot goes back.
  s.rt.block_on([](zt::QuicBiStream& st) -> asio::awaitable<void> {
    (void)co_await st.send->finish();
    (void)co_await read_all(*st.recv);
  }(open));
  for (int i = 0; i < 100 && s.limits().open_streams(kLoopback) > 39; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*s.tcp(R"({"op":"ping"})"), Bytes{0x01});
  held.clear();

  // Past the daily budget, down and up are refused on the stream planes.
  s.limits().put_daily(kLoopback, s.limits().today(), s.limits().budget() + 1);
  const std::string spent = std::string(1, '\0') + R"({"error":"speedtest daily budget spent","ok":false,"status":429})";
  EXPECT_EQ(text(*s.tcp(R"({"op":"down"})")), spent);
  EXPECT_EQ(text(*s.tcp(R"({"op":"up"})")), spent);
  EXPECT_EQ(text(s.quic(**conn, framed(R"({"op":"down"})"))), spent);
  EXPECT_EQ(text(s.quic(**conn, framed(R"({"op":"up"})"))), spent);
  EXPECT_EQ(*s.tcp(R"({"op":"ping"})"), Bytes{0x01});  // ping is never charged
}

TEST(CloudQuicConnections, The65thConnectionOfAnAddressIsRefused) {
  Server s;
  std::vector<std::shared_ptr<zt::QuicConnection>> open;
  for (int i = 0; i < 64; ++i) {
    auto c = s.quic_connect();
    ASSERT_TRUE(c) << i << ": " << c.error().text;
    open.push_back(std::move(*c));
  }
  auto refused = s.quic_connect();
  ASSERT_FALSE(refused);
  // One ends; its place is free again.
  open.front()->close(0, {});
  open.erase(open.begin());
  bool admitted = false;
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    admitted = s.quic_connect().has_value();
    if (!admitted) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(admitted);
}

// What a client that stops half-way meets: the header and PROXY deadlines
// (shortened here) end the stream or connection without a reply, and the
// plane's 40 connections per address close the 41st before TLS.
TEST(SpeedtestDeadlines, SilentClientsAndTheConnectionCap) {
  Server s;
  s.limits().timings.header = 300ms;
  s.limits().timings.proxy_wait = 300ms;
  auto conn = s.quic_connect();
  ASSERT_TRUE(conn) << conn.error().text;
  // The length and then nothing; a length and a header cut short: no reply,
  // and the stream ends without the client ending its side.
  for (Bytes raw : {Bytes{0, 0, 0, 20}, Bytes{0, 0}}) {
    auto got = s.rt.block_on([](zt::QuicConnection& c, Bytes raw) -> asio::awaitable<Bytes> {
      auto st = co_await c.open_bi();
      (void)co_await zt::write_all(*st->send, raw);
      co_return co_await read_all(*st->recv);
    }(**conn, raw));
    EXPECT_TRUE(got.empty());
  }
  EXPECT_EQ(s.quic(**conn, framed(R"({"op":"ping"})")), Bytes{0x01});  // the connection goes on

  // TCP+TLS: three bytes of "PROXY " and then nothing is closed.
  auto tcp_to = s.addr(*s.built.state->speedtest_tcp_info.get());
  auto raw_peer = [&](std::string first) {
    return s.rt.block_on([](zt::SocketAddress to, std::string first) -> asio::awaitable<std::string> {
      auto sock = co_await zt::tcp_connect_pinned(to, nullptr);
      if (!sock) co_return "connect failed";
      co_await asio::async_write(*sock, asio::buffer(first), asio::use_awaitable);
      char buf[64];
      auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      co_return ec ? std::string("closed") : std::string(buf, n);
    }(tcp_to, std::move(first)));
  };
  EXPECT_EQ(raw_peer("PRO"), "closed");
  // A TLS connection whose header never comes is closed without a reply.
  auto silent = s.rt.block_on([](zt::SocketAddress to, std::string fp) -> asio::awaitable<std::string> {
    auto sock = co_await zt::tcp_connect_pinned(to, nullptr);
    if (!sock) co_return "connect failed";
    auto st = co_await zt::tls_connect(std::move(*sock), fp, "zorva-st/1", "zorva-cloud");
    if (!st) co_return st.error().text;
    const Bytes len = {0, 0, 0, 9};
    (void)co_await zt::write_all(*st->send, len);
    Bytes got = co_await read_all(*st->recv);
    co_return got.empty() ? std::string() : text(got);
  }(tcp_to, s.fp()));
  EXPECT_EQ(silent, "");

  // 40 connections that began their TLS handshake (the first byte of a
  // ClientHello) hold the address's count; the 41st is closed before TLS.
  s.limits().timings.tls_handshake = 20s;
  auto held = s.rt.block_on([](zt::SocketAddress to) -> asio::awaitable<std::vector<asio::ip::tcp::socket>> {
    std::vector<asio::ip::tcp::socket> out;
    for (int i = 0; i < 40; ++i) {
      auto sock = co_await zt::tcp_connect_pinned(to, nullptr);
      if (!sock) break;
      const char hello = 0x16;
      co_await asio::async_write(*sock, asio::buffer(&hello, 1), asio::use_awaitable);
      out.push_back(std::move(*sock));
    }
    co_return out;
  }(tcp_to));
  ASSERT_EQ(held.size(), 40u);
  std::this_thread::sleep_for(200ms);  // the connection tasks count them
  auto refused = s.tcp(R"({"op":"ping"})");
  EXPECT_FALSE(refused && *refused == Bytes{0x01});
  held.pop_back();  // closing one gives its place back
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    auto again = s.tcp(R"({"op":"ping"})");
    served = again && *again == Bytes{0x01};
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace zorva::server
