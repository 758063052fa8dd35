// The module targets of a started zorva_signal's structured events: with
// ZORVA_LOG set to the administration's, the cloud storage's, its QUIC
// plane's or the rate limits' target alone, the events of that module are
// written under it, nothing else is, and no line names the account or
// carries its token.
#include <gtest/gtest.h>

#include <regex>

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

constexpr const char* kSub = "acct-5e1f0c";
constexpr const char* kAdmin = "zl-admin-token";
constexpr const char* kForget = "zl-forget-token";

struct Target {
  const char* name;
  const char* target;
  std::vector<std::string> events;  // each written at least once, in this order
};
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

std::string sh(const std::string& v) {
  std::string out = "'";
  for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class LogTargets : public ::testing::TestWithParam<Target> {
 protected:
  static void SetUpTestSuite() { idp_ = new OidcProvider({{{kSub, "acct-secret", "premium", "Acct"}}}); }
  static void TearDownTestSuite() {
    delete idp_;
    idp_ = nullptr;
  }
  void SetUp() override {
    fs::create_directories(dir_ / "zl_store");
    server_.emplace(*idp_, std::map<std::string, std::string>{{"ZORVA_LOG", GetParam().target},
                                                              {"ZORVA_CLOUD_DIR", (dir_ / "zl_store").string()},
                                                              {"ZORVA_CLOUD_QUIC_ADDR", "127.0.0.1:0"},
                                                              {"ZORVA_ADMIN_TOKEN", kAdmin},
                                                              {"ZORVA_FORGET_TOKEN", kForget},
                                                              {"ZORVA_TRUSTED_PROXIES", "127.0.0.1"}});
    token_ = idp_->token(kSub);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "zorva_signal printed:\n" << server_->output() << "\n";
  }

  // curl's output: the status code, a space, the body.
  std::string curl(const std::string& method, const std::string& target, const std::string& bearer,
                   const std::string& body = {}) {
    std::string cmd = "curl -sS --max-time 20 -o - -w ' %{http_code}' -X " + method;
    if (!bearer.empty()) cmd += " -H " + sh("Authorization: Bearer " + bearer);
    if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary " + sh(body);
    return run_command(cmd + " " + sh(server_->http_base() + target)).out;
  }
  std::string put_file(const std::string& path, const std::string& bytes) {
    return run_command("printf %s " + sh(bytes) + " | curl -sS --max-time 20 -o - -w ' %{http_code}' -X PUT -H " +
                       sh("Authorization: Bearer " + token_) + " --data-binary @- " +
                       sh(server_->http_base() + "/storage/file?path=" + path))
        .out;
  }

  // One stream of the QUIC plane: the framed header, `body`, the end; the
  // reply. With another protocol name than the plane's, the connection's
  // error instead.
  std::string quic_stream(const std::string& header, const std::string& body,
                          const std::string& alpn = "zorva-cloud/1") {
    const std::string raw = curl("GET", "/storage/quic-info", token_);
    json info = json::parse(raw.substr(0, raw.rfind(' ')), nullptr, false);
    if (!info.is_object() || info["enabled"] != true) return "no QUIC plane: " + raw;
    const std::string addr = info["addr"];
    const auto colon = addr.rfind(':');
    auto to = zt::SocketAddress::parse(addr.substr(0, colon),
                                       static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
    rt::Runtime rt{2};
    auto ep = zt::quic_endpoint(rt.context(), std::nullopt);
    if (!ep || !to) return "no endpoint";
    auto config = zt::quic_client_config_no_auth(info["certSha256"].get<std::string>(), alpn);
    if (!config) return "config: " + config.error().text;
    auto conn = rt.block_on((*ep)->connect(*to, *config));
    if (!conn) {
      (*ep)->close();
      rt.stop();
      return "connect failed";
    }
    std::string framed(4, '\0');
    for (int i = 0; i < 4; ++i) framed[i] = static_cast<char>(header.size() >> (24 - 8 * i));
    std::string reply = rt.block_on([](zt::QuicConnection& c, std::string bytes) -> asio::awaitable<std::string> {
      auto s = co_await c.open_bi();
      if (!s) co_return "open: " + s.error().text;
      const zt::ByteSpan span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      (void)co_await zt::write_all(*s->send, span);
      (void)co_await s->send->finish();
      std::string out;
      std::uint8_t buf[4096];
      for (;;) {
        auto n = co_await s->recv->read(zt::MutByteSpan(buf, sizeof buf));
        if (!n || *n == 0) break;
        out.append(reinterpret_cast<const char*>(buf), *n);
      }
      co_return out;
    }(**conn, framed + header + body));
    (*ep)->close();
    rt.stop();
    return reply;
  }

  TempDir dir_;
  static OidcProvider* idp_;
  std::optional<SignInSignal> server_;
  std::string token_;
};
OidcProvider* LogTargets::idp_ = nullptr;

TEST_P(LogTargets, EachModuleWritesUnderItsOwnTarget) {
  const std::string t = GetParam().target;
  if (t == "zorva_signal_server::admin") {
    EXPECT_EQ(curl("PUT", "/admin/version-policy", kAdmin, R"({"minApp":"0.1.0"})").substr(0, 1), "{");
    EXPECT_EQ(curl("DELETE", "/admin/version-policy", kAdmin).substr(0, 1), "{");
    EXPECT_NE(curl("POST", "/admin/forget", kForget, std::string(R"({"user_sub":")") + kSub + "\"}").find(" 200"),
              std::string::npos);
  } else if (t == "zorva_signal_server::cloud") {
    EXPECT_EQ(put_file("docs/a.txt", "hello"), R"({"ok":true,"size":5} 200)");
    EXPECT_NE(curl("POST", "/storage/share", token_, R"({"path":"docs/a.txt"})").find(" 200"), std::string::npos);
    EXPECT_NE(curl("POST", "/storage/move", token_, R"({"from":"docs/a.txt","to":"b.txt"})").find(" 200"),
              std::string::npos);
  } else if (t == "zorva_signal_server::cloud_quic") {
    EXPECT_EQ(quic_stream(json{{"path", "q/a.bin"}, {"size", 5}, {"token", token_}}.dump(), "hello"),
              R"({"ok":true,"size":5})");
    // A header that is no JSON gets no reply; the reason is a debug event.
    EXPECT_EQ(quic_stream("{not json", ""), "");
    // So is a handshake that fails: a client offering another protocol.
    EXPECT_EQ(quic_stream("{}", "", "zorva-st/1"), "connect failed");
  } else {
    // The proxy in front (loopback here) forwards no client address.
    EXPECT_NE(curl("GET", "/storage/s/0123456789abcdef0123456789abcdef/meta", "").find(" 404"), std::string::npos);
  }

  for (const auto& ev : GetParam().events)
    ASSERT_TRUE(server_->process().wait_for_line("\"event\":\"" + ev + "\"", std::chrono::seconds(10)))
        << ev << "\n" << server_->output();
  server_->process().drain(std::chrono::milliseconds(500));

  // Every event line is of this target and names the account only by its
  // keyed hash; the banners are plain lines.
  const std::string out = server_->output();
  std::size_t events = 0;
  for (std::size_t i = 0, j; (j = out.find('\n', i)) != std::string::npos; i = j + 1) {
    const std::string line = out.substr(i, j - i);
    if (line.rfind("{\"timestamp\"", 0) != 0) continue;
    json e = json::parse(line, nullptr, false);
    ASSERT_TRUE(e.is_object()) << line;
    EXPECT_EQ(e["target"], t) << line;
    EXPECT_EQ(line.find(kSub), std::string::npos) << line;
    EXPECT_EQ(line.find(token_), std::string::npos) << line;
    if (e["fields"].contains("user"))
      EXPECT_TRUE(std::regex_match(e["fields"]["user"].get<std::string>(), std::regex("[0-9a-f]{8}"))) << line;
    ++events;
  }
  EXPECT_GE(events, GetParam().events.size());
}

INSTANTIATE_TEST_SUITE_P(
    Modules, LogTargets,
    ::testing::Values(
        Target{"Admin", "zorva_signal_server::admin",
               {"version_policy_override", "version_policy_override_cleared", "forget_tag", "forget"}},
        Target{"Cloud", "zorva_signal_server::cloud", {"cloud_upload", "cloud_share_created", "cloud_move"}},
        Target{"CloudQuic", "zorva_signal_server::cloud_quic",
               {"cloud_upload_quic", "cloud_quic_stream_err", "cloud_quic_handshake"}},
        Target{"RateLimit", "zorva_signal_server::ratelimit", {"rate_key_is_proxy"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::test
