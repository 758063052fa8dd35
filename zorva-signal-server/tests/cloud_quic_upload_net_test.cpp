// Uploads over the cloud QUIC plane of a started zorva_signal with cloud
// storage on a local folder, sign-in by the identity provider and its own
// database: a QUIC client pinning the published certificate stores files
// that count exactly as HTTPS uploads of the same sizes do, and the plane's
// refusals carry their statuses and texts.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <zorva/core/rt.hpp>
#include <zorva/test/services.hpp>
#include <zorva/test/support.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/quic_endpoint.hpp>

namespace zorva::test {
namespace {

namespace asio = boost::asio;
namespace zt = zorva::transport;
using nlohmann::json;

// Puts the header's length in front as four big-endian bytes. The shifts are 24, 16, 8 and 0, and
// the cast keeps the low byte of each: a header of 300 bytes gets 00 00 01 2C.
std::string framed(const std::string& header) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(header.size() >> (24 - 8 * i));
  return out + header;
}

// Fills a string with a repeatable xorshift sequence: the same length and seed give the same
// bytes, so stored files can be compared with what was sent. A state of zero would stay zero for
// good, and the + 1 keeps seed 0 away from it.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Every test gets its own identity provider, store folder, server and one open QUIC connection.
// The uploads of a test are separate streams on that connection, while curl reaches the same
// server over HTTP, so both ways can be compared on one account.
class QuicUpload : public ::testing::Test {
 protected:
  // The order is fixed by what each step needs: the server takes the provider and the store
  // folder, the tokens and the address come from the running services, and the connection needs
  // both address and fingerprint. When an ASSERT fails here, gtest skips the test body but still
  // runs TearDown.
  void SetUp() override {
    idp_.emplace(OidcProvider::Options{{{"pat", "pat-secret", "premium", "Pat"}, {"fred", "fred-secret", "free", "Fred"}}});
    std::filesystem::create_directories(dir_ / "zc_store");
    // With port 0 the QUIC address is known only to the server, so it is read from
    // /storage/quic-info below.
    server_.emplace(*idp_, std::map<std::string, std::string>{{"ZORVA_CLOUD_DIR", (dir_ / "zc_store").string()},
                                                              {"ZORVA_CLOUD_QUIC_ADDR", "127.0.0.1:0"}});
    base_ = server_->http_base();
    pat_ = idp_->token("pat");
    fred_ = idp_->token("fred");
    json info = json::parse(curl("-H 'authorization: Bearer " + pat_ + "' " + base_ + "/storage/quic-info"));
    ASSERT_EQ(info["enabled"], true) << info.dump();
    const std::string addr = info["addr"];
    auto colon = addr.rfind(':');
    to_ = *zt::SocketAddress::parse(addr.substr(0, colon), static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
    fp_ = info["certSha256"];
    ep_ = *zt::quic_endpoint(rt_.context(), std::nullopt);
    auto conn = rt_.block_on(ep_->connect(to_, *zt::quic_client_config_no_auth(fp_, "zorva-cloud/1")));
    ASSERT_TRUE(conn) << conn.error().text;
    conn_ = *conn;
  }
  // `ep_` is still null when SetUp stopped early, hence the check. The endpoint is closed while
  // the runtime is still there to run its work.
  void TearDown() override {
    if (ep_) ep_->close();
    rt_.stop();
  }

  // The arguments go through a shell, so callers must quote headers and URLs themselves. curl
  // exits with 0 for HTTP errors as well, so a refusal passes the check here and has to be noticed
  // in the returned body.
  std::string curl(const std::string& args) {
    auto r = run_command("curl -s " + args);
    EXPECT_EQ(r.status, 0) << args;
    return r.out;
  }
  // One stream: the header, `body` and the end of sending; the reply.
  std::string upload(const std::string& header, const std::string& body) {
    // The connection is passed by reference because `conn_` outlives the blocking call, while the
    // bytes are moved into the coroutine frame. A stream that cannot be opened gives a text
    // starting with "open: ", which no expected reply equals, so the test fails and shows the
    // reason.
    return rt_.block_on([](zt::QuicConnection& c, std::string raw) -> asio::awaitable<std::string> {
      auto s = co_await c.open_bi();
      if (!s) co_return "open: " + s.error().text;
      (void)co_await zt::write_all(*s->send, zt::ByteSpan(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
      (void)co_await s->send->finish();
      // The results of writing and finishing were dropped on purpose: the server may refuse before
      // it has taken the whole body, and its reply must be read even then.
      std::string out;
      std::uint8_t buf[4096];
      for (;;) {
        auto n = co_await s->recv->read(zt::MutByteSpan(buf, sizeof buf));
        if (!n || *n == 0) break;
        out.append(reinterpret_cast<const char*>(buf), *n);
      }
      co_return out;
    }(*conn_, framed(header) + body));
  }
  // The declared size is an argument of its own and not taken from a body, so a test can announce
  // 500 bytes and send 400.
  std::string header(const std::string& token, const std::string& path, std::uint64_t size) {
    return json{{"path", path}, {"size", size}, {"token", token}}.dump();
  }
  // "bytes,objects,ingress" of pat's status.
  std::string usage() {
    // Three counters in one string, so a single comparison covers them all. Bytes and objects
    // describe what is stored now, while ingress adds up what was received.
    json s = json::parse(curl("-H 'authorization: Bearer " + pat_ + "' " + base_ + "/storage/status"));
    return std::to_string(s["usage"]["bytes"].get<std::uint64_t>()) + "," +
           std::to_string(s["usage"]["objects"].get<std::uint64_t>()) + "," +
           std::to_string(s["traffic"]["ingress"].get<std::uint64_t>());
  }

  // Members are destroyed from the bottom up: the connection and the endpoint go before the
  // runtime they run on, and the server goes before the provider and the folder it uses. Keep this
  // order when adding members.
  TempDir dir_;
  std::optional<OidcProvider> idp_;
  std::optional<SignInSignal> server_;
  std::string base_, pat_, fred_, fp_;
  rt::Runtime rt_{2};
  zt::SocketAddress to_;
  std::shared_ptr<zt::QuicEndpoint> ep_;
  std::shared_ptr<zt::QuicConnection> conn_;
};

TEST_F(QuicUpload, FilesLandAsHttpsUploadsDoAndRefusalsCarryTheirTexts) {
  const std::uint64_t big = 8388609;  // one byte past a single write: a multipart upload
  const std::string small_body = pattern(1000, 1), big_body = pattern(big, 2);
  EXPECT_EQ(upload(header(pat_, "q/small.bin", 1000), small_body), R"({"ok":true,"size":1000})");
  // The leading slash is dropped: "/q/big.bin" is stored as q/big.bin in pat's folder, next to the
  // file sent without one.
  EXPECT_EQ(upload(header(pat_, "/q/big.bin", big), big_body), R"({"ok":true,"size":8388609})");
  EXPECT_EQ(read_file(dir_ / "zc_store/users/pat/q/small.bin"), small_body);
  EXPECT_EQ(read_file(dir_ / "zc_store/users/pat/q/big.bin"), big_body);
  const std::string after_quic = usage();
  // 1000 + 8388609 = 8389609 bytes in two objects; all of it came in, so ingress is the same
  // number.
  EXPECT_EQ(after_quic, "8389609,2,8389609");

  // The same sizes over HTTPS add exactly as much again.
  write_file(dir_ / "zc_small", small_body);
  write_file(dir_ / "zc_big", big_body);
  // The position 1 means that "ok":true stands directly after the opening brace. An error reply
  // lacks it and gives npos.
  for (const auto& [file, path] : {std::pair{"zc_small", "h/small.bin"}, std::pair{"zc_big", "h/big.bin"}})
    EXPECT_EQ(curl("-X PUT -H 'authorization: Bearer " + pat_ + "' --data-binary @" + (dir_ / file).string() + " '" +
                   base_ + "/storage/file?path=" + path + "'")
                  .find("\"ok\":true"),
              1u);
  EXPECT_EQ(usage(), "16779218,4,16779218");

  // Over an existing object of 1000 bytes: usage grows by the difference.
  EXPECT_EQ(upload(header(pat_, "q/small.bin", 1500), pattern(1500, 3)), R"({"ok":true,"size":1500})");
  // The object grows from 1000 to 1500 bytes, so usage rises by 500 to 16779718 and the count
  // stays at 4. Ingress rises by all 1500 received bytes, from 16779218 to 16780718.
  EXPECT_EQ(usage(), "16779718,4,16780718");

  struct Refusal {
    std::string header;
    std::string body;
    std::string reply;
  };
  const std::string free_plan =
      "zorvaCloud storage is not included in the Free plan \u2014 upgrade to store files in the cloud";
  // Replies are compared as whole texts. The JSON library sorts keys, so a dumped object has
  // "error", "ok", "status" in the same order as the literals. Each row breaks one rule, and a
  // status stands in the reply itself because the stream has no status line.
  const Refusal refusals[] = {
      {header(fred_, "f.bin", 10), std::string(10, 'f'),
       json{{"error", free_plan}, {"ok", false}, {"status", 500}}.dump()},
      {header(pat_, "z.bin", 0), "", R"({"error":"size must be > 0","ok":false,"status":400})"},
      {header(pat_, ".send/x.bin", 3), "abc", R"({"error":"'.send' is a reserved name","ok":false,"status":400})"},
      {header(pat_, "hx/", 3), "abc",
       R"({"error":"a path that ends in \"/\" names a folder, not a file","ok":false,"status":400})"},
      {header(pat_, "short.bin", 500), std::string(400, 's'),
       R"({"error":"body shorter than the declared size","ok":false,"status":400})"},
  };
  for (const auto& r : refusals) EXPECT_EQ(upload(r.header, r.body), r.reply) << r.header;
  // The short body left no object; its received bytes stay as ingress.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "zc_store/users/pat/short.bin"));
  // Only the 400 bytes of short.bin were added to ingress: 16780718 + 400 = 16781118. The bodies
  // of the other refused uploads, 10 and 3 bytes long, were not counted.
  EXPECT_EQ(usage(), "16779718,4,16781118");

  std::string forged = upload(header(pat_.substr(0, pat_.size() - 4) + "AAAA", "x.bin", 3), "abc");
  // rfind with position 0 tests for a prefix. The reason after "invalid token: " is left open, so
  // only the beginning and the tail with the status are pinned.
  EXPECT_EQ(forged.rfind(R"({"error":"invalid token: )", 0), 0u) << forged;
  EXPECT_NE(forged.find(R"(","ok":false,"status":401})"), std::string::npos) << forged;
  EXPECT_EQ(usage(), "16779718,4,16781118");
}

// The HTTP plane through the server's own HTTP/1.1 and HTTP/2 shells: a
// download without a length (chunked on HTTP/1.1), an upload's count, and the
// speed-test information of a server with only the QUIC plane.
TEST_F(QuicUpload, SpeedtestRoutesThroughTheHttpServer) {
  const std::string auth = "-H 'authorization: Bearer " + fred_ + "' ";
  // The second option makes curl speak HTTP/2 from its first byte on the plain connection, without
  // an upgrade from HTTP/1.1, so each round goes through a different shell of the server.
  for (const char* version : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(version);
    const std::string body = (dir_ / "zc_down").string();
    // "-D -" sends the response headers to stdout and -o the body to a file, so the returned
    // string holds headers only. The rate limit keeps the file of a one-second download small.
    std::string head = curl(std::string(version) + " --limit-rate 20M -D - -o " + body + " " + auth + base_ +
                            "/storage/speedtest/down?secs=1");
    // HTTP/2 sends header names in lower case and HTTP/1.1 may not, so lowering lets one set of
    // checks serve both. The lambda takes unsigned char because tolower is undefined for negative
    // values.
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(head.find(" 200"), std::string::npos) << head;
    EXPECT_NE(head.find("cache-control: no-store"), std::string::npos) << head;
    EXPECT_NE(head.find("x-accel-buffering: no"), std::string::npos) << head;
    EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
    if (std::string(version) == "--http1.1") EXPECT_NE(head.find("transfer-encoding: chunked"), std::string::npos) << head;
    std::string got = read_file(body);
    ASSERT_GE(got.size(), 262144u);
    // The expected bytes come from a separate program: BLAKE3 can give output of any length, and
    // b3sum prints the first 262144 bytes for this input. The download must start with exactly
    // those, whatever its total length.
    auto oracle = run_command("printf zorva-speedtest-garbage | b3sum --raw -l 262144");
    EXPECT_EQ(got.substr(0, 262144), oracle.out);
  }
  write_file(dir_ / "zc_up", std::string(3145728, 'u'));
  json up = json::parse(curl("-X POST --data-binary @" + (dir_ / "zc_up").string() + " " + auth + base_ +
                             "/storage/speedtest/up"));
  EXPECT_EQ(up["bytes"], 3145728u);
  // No token is sent: this route answers without sign-in, unlike the two speed-test routes above,
  // which are called with fred's.
  json info = json::parse(curl(base_ + "/storage/speedtest-info"));
  EXPECT_EQ(info["tcp"], nullptr);
  EXPECT_EQ(info["certSha256"], fp_);
  EXPECT_EQ(info["clientIp"], "127.0.0.1");
}

}  // namespace
}  // namespace zorva::test
