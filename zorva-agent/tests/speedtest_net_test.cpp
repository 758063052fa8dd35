// The speed-test client against a real zorva_signal with both planes on
// loopback; documents the server would not give (a wrong pin, no planes)
// come from a one-route HTTP stand-in in front of the same planes.
#include <gtest/gtest.h>

#include <zorva/agent/speedtest.hpp>
#include <zorva/core/http_client.hpp>
#include <zorva/core/json.hpp>
#include <zorva/test/speedtest_planes.hpp>
#include <zorva/test/support.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <regex>
#include <thread>

namespace zorva::agent {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using PlaneServer = test::SpeedTestPlanes;

// Answers every request with `body` (status 200) until destroyed.
class InfoStandIn {
 public:
  // Port 0 lets the system pick a free port, which `base()` reads back from the acceptor. The
  // first accept is queued before the thread starts, because `io_.run()` returns at once when it
  // has no work.
  explicit InfoStandIn(std::string body) : body_(std::move(body)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // A pending accept would keep `run()` going for good, so the context is stopped first. The join
  // must end before the members go, since the handlers reach `body_` and `acceptor_` through
  // `this`.
  ~InfoStandIn() {
    io_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      // The socket and buffer are shared so that the read handler's captures keep them alive after
      // this handler has returned.
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      auto buf = std::make_shared<asio::streambuf>();
      // The request is read up to the blank line after its headers and never looked at, so each
      // path and method gets the same body.
      asio::async_read_until(*sock, *buf, "\r\n\r\n", [this, sock, buf](boost::system::error_code, std::size_t) {
        auto reply = std::make_shared<std::string>("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                                   std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_);
        // `asio::buffer` only points at the text, so the write handler holds `reply` until the
        // write is over. When it lets go of `sock` too, the socket closes, as the `Connection:
        // close` header announced.
        asio::async_write(*sock, asio::buffer(*reply), [sock, reply](boost::system::error_code, std::size_t) {});
      });
      // The next accept is queued without waiting for this connection's request; it also keeps
      // `io_.run()` from running out of work.
      accept();
    });
  }
  std::string body_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

SpeedtestSettings short_settings() {
  SpeedtestSettings st;
  st.connect_limit = 5s;
  return st;
}

// Takes a run through the caller's whole order: begin, run, finish. When it returns,
// `shared->progress` therefore holds the final stage, which the tests read without a lock.
Result<SpeedtestResult> run(const std::string& server, SpeedtestTransport t, std::shared_ptr<SpeedtestShared> shared,
                            std::uint64_t secs = 1, std::vector<IpAddress> bond = {}) {
  rt::Runtime runtime(2);
  SpeedtestOptions o;
  // This has to be read before the next line moves `bond` away; after that its emptiness would say
  // nothing about what was asked.
  o.multiconnect = !bond.empty();
  o.interfaces = std::move(bond);
  o.server = server;
  o.transport = t;
  o.streams = 2;
  o.secs = secs;
  begin_speedtest(*shared);
  auto r = runtime.block_on(speedtest_run(o, shared, short_settings()));
  finish_speedtest(*shared, r);
  return r;
}

// A failed request and a body that is not JSON both give a default `json::Value`, so callers check
// `is_object()` before they build on it.
json::Value info_of(const std::string& base) {
  core::HttpRequest req;
  req.url = base + "/storage/speedtest-info";
  auto resp = core::build_http_client()->send(req);
  return resp ? json::parse(resp->body).value_or(json::Value()) : json::Value();
}

TEST(SpeedtestNet, BothPlanesMeasurePingDownloadAndUpload) {
  PlaneServer server;
  ASSERT_TRUE(server.ok()) << server.output();
  for (auto t : {SpeedtestTransport::Https, SpeedtestTransport::Quic}) {
    auto shared = std::make_shared<SpeedtestShared>();
    // Bonding asked for an address no local interface owns: the default
    // route alone, so no multiconnect and no per-link figures.
    auto r = run(server.base() + "/", t, shared, 1, {*IpAddress::parse("192.0.2.55")});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->server_name, "zorva server");
    EXPECT_TRUE(r->ping_ms && *r->ping_ms > 0);
    EXPECT_GT(r->down_bps, 0);
    EXPECT_GT(r->up_bps, 0);
    EXPECT_EQ(r->secs, 1u);
    // `run` asks for two streams on both transports. HTTPS reports the two, while QUIC reports
    // one.
    EXPECT_EQ(r->streams, t == SpeedtestTransport::Https ? 2u : 1u);
    EXPECT_FALSE(r->multiconnect);
    EXPECT_TRUE(r->links.empty());
    EXPECT_EQ(r->my_ip, "127.0.0.1");  // from the document; no echo service is asked
    EXPECT_EQ(shared->progress.stage, kStageDone);
  }
}

TEST(SpeedtestNet, CancellingDuringAPhaseEndsWithCancelled) {
  PlaneServer server;
  ASSERT_TRUE(server.ok()) << server.output();
  auto shared = std::make_shared<SpeedtestShared>();
  // Lets the canceller leave when the run ends without the download stage ever being seen;
  // otherwise the join below would wait forever.
  std::atomic<bool> over{false};
  std::thread canceller([&] {
    while (!over) {
      if (shared->snapshot().stage == kStageDown) {
        shared->cancel = true;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  // Five seconds instead of the usual one give the 10 ms polling ample time to catch the download
  // stage.
  auto r = run(server.base(), SpeedtestTransport::Quic, shared, 5);
  over = true;
  // The join comes before `ASSERT_FALSE`, which returns from the test on failure: destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "cancelled");
  EXPECT_EQ(shared->progress.stage, kStageIdle);
  EXPECT_FALSE(shared->progress.error);
}

TEST(SpeedtestNet, DocumentsThatEndTheRun) {
  PlaneServer server;
  ASSERT_TRUE(server.ok()) << server.output();
  json::Value doc = info_of(server.base());
  ASSERT_TRUE(doc.is_object());
  // Only the pin differs from the real document, so the planes it names can still be reached. The
  // replacement keeps the shape of a SHA-256 in hex: 32 bytes, 64 digits.
  json::Value wrong = doc;
  wrong["certSha256"] = std::string(64, '0');
  json::Value no_quic = doc;
  no_quic["quic"] = nullptr;
  // Planes named without a port: refused as written, never dialled at port
  // 0 (nor "[:" looked up).
  const auto portless = [&](const char* target) {
    // Both planes get the same target and the alternatives are nulled, so no other endpoint can
    // take over and hide the refusal.
    json::Value d = doc;
    for (const char* k : {"tcp", "quic"}) d[k] = target;
    for (const char* k : {"tcpAlt", "quicAlt"}) d[k] = nullptr;
    return json::to_compact(d);
  };
  struct Case {
    std::string body;
    SpeedtestTransport transport;
    std::string error;  // a prefix, or the whole text when `whole`
    std::string suffix;
  } cases[] = {
      {R"({"enabled":false})", SpeedtestTransport::Quic, "this server has no speedtest service", ""},
      {R"({"enabled":true})", SpeedtestTransport::Https, "speedtest-info: no certificate pin", ""},
      {json::to_compact(no_quic), SpeedtestTransport::Quic, "server does not offer a QUIC speedtest plane", ""},
      {json::to_compact(wrong), SpeedtestTransport::Https,
       "tls: ", " \u2014 this network may be blocking the speedtest ports"},
      {json::to_compact(wrong), SpeedtestTransport::Quic,
       "connect: ", " \u2014 this network may be blocking the speedtest ports"},
      // A target refused as written says so, and nothing of the network.
      {portless("[::1]"), SpeedtestTransport::Https, "resolve [::1]: the port is not a number from 1 to 65535", ""},
      {portless("[::1]"), SpeedtestTransport::Quic, "resolve [::1]: the port is not a number from 1 to 65535", ""},
      {portless("127.0.0.1"), SpeedtestTransport::Https, "resolve 127.0.0.1: the port is not a number from 1 to 65535",
       ""},
      {portless("127.0.0.1:1:2"), SpeedtestTransport::Quic,
       "resolve 127.0.0.1:1:2: port 1:2 is not a number from 1 to 65535", ""},
  };
  for (const auto& c : cases) {
    InfoStandIn stand_in(c.body);
    auto shared = std::make_shared<SpeedtestShared>();
    auto r = run(stand_in.base(), c.transport, shared);
    ASSERT_FALSE(r) << c.body;
    if (c.suffix.empty()) {
      EXPECT_EQ(r.error().text, c.error) << c.body;
    } else {
      EXPECT_TRUE(r.error().text.starts_with(c.error) && r.error().text.ends_with(c.suffix)) << r.error().text;
    }
    // A refusal ends in the failed stage, unlike a cancelled run, which goes back to idle.
    EXPECT_EQ(shared->progress.stage, kStageFailed);
  }
  auto shared = std::make_shared<SpeedtestShared>();
  auto gone = run("http://127.0.0.1:" + std::to_string(test::free_tcp_port()), SpeedtestTransport::Quic, shared);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text.starts_with("speedtest-info: ")) << gone.error().text;
}

}  // namespace
}  // namespace zorva::agent
