// `zorva login`, `whoami` and `logout` as a new user meets them, against the
// test OpenID Connect provider (a public native client that rotates refresh
// tokens), the test playing the user in the provider's pages; and signed-in
// transfers through a zorva_signal that requires sign-in.
#include <zorva/test/services.hpp>

#include "e2e_support.hpp"
#include "program_run.hpp"
#include "signed_in_root.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace zorva::cli::testing {
namespace {

using zorva::test::OidcBrowser;
using zorva::test::OidcProvider;

OidcProvider::Options provider_options() {
  OidcProvider::Options o;
  o.native = OidcProvider::Native{};
  o.users = {{"u-ann", "Ann", "ann@example.test", "premium"}, {"u-bob", "Bob", "bob@example.test", "free"}};
  return o;
}

const std::string kRefreshWarning = "session refresh failed";

// A local connection to a port that never sends a byte, open while it lives.
class IdleConnection {
 public:
  explicit IdleConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;
  ~IdleConnection() { ::close(fd_); }

 private:
  int fd_;
};

TEST(SignInCommands, DeviceLoginWhoamiRotationAndLogout) {
  OidcProvider idp(provider_options());
  SignedInRoot root(idp);
  Ended in = root.device_login("u-ann");
  ASSERT_EQ(in.status, std::optional<int>(0)) << in.output;
  EXPECT_NE(in.output.find("To sign in, visit:\n  " + idp.issuer() + "/device\nand enter the code:  "),
            std::string::npos)
      << in.output;
  EXPECT_NE(in.output.find("\nSigned in as Ann <ann@example.test>\n"), std::string::npos) << in.output;
  expect_clean(in.output);

  ProgramRun who = root.run({"whoami"});
  EXPECT_EQ(who.status, 0) << who.err;
  EXPECT_EQ(who.out, "Ann <ann@example.test>\nplan: premium (max file size: unlimited)\n");
  EXPECT_EQ(who.err.find(kRefreshWarning), std::string::npos) << who.err;

  // A refused approval stores nothing: the earlier sign-in stays.
  Ended refused = root.device_login("u-bob", true);
  EXPECT_EQ(refused.status, std::optional<int>(1));
  EXPECT_NE(refused.output.find("zorva: error: device grant failed: access_denied: End-User aborted interaction\n"),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(root.run({"whoami"}).out, "Ann <ann@example.test>\nplan: premium (max file size: unlimited)\n");

  // Every program refreshes once; three at once and one after all present a
  // refresh token that is still current, so the provider never sees a replay.
  const int before = idp.token_requests()["refresh_token"];
  std::vector<ProgramRun> runs(3);
  std::vector<std::thread> threads;
  for (auto& r : runs) threads.emplace_back([&root, &r] { r = root.run({"whoami"}); });
  for (auto& t : threads) t.join();
  runs.push_back(root.run({"whoami"}));
  for (const auto& r : runs) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Ann <ann@example.test>\nplan: premium (max file size: unlimited)\n");
    EXPECT_EQ(r.err.find(kRefreshWarning), std::string::npos) << r.err;
    expect_clean(r.err);
  }
  EXPECT_EQ(idp.token_requests()["refresh_token"], before + 4);

  ProgramRun out = root.run({"logout"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "Signed out.\n");
  who = root.run({"whoami"});
  EXPECT_EQ(who.status, 0);
  EXPECT_EQ(who.out, "Not signed in. Run `zorva login`.\n");
  EXPECT_NE(who.err.find("warning: session refresh failed — transfers via the public signaling server will be "
                         "rejected.\n  not signed in — run `zorva login`\n"),
            std::string::npos)
      << who.err;
  EXPECT_EQ(idp.token_requests()["refresh_token"], before + 4);
}

TEST(SignInCommands, BrowserLoginAndAForgedRedirect) {
  OidcProvider idp(provider_options());
  SignedInRoot root(idp);
  auto browser_login = [&](const std::function<void(const std::string& url)>& browse) {
    Process p = root.start({"login"});
    if (p.wait_for_line("If it doesn't open, visit:", 60s)) {
      if (auto url = p.read_line(10s)) browse(url->substr(2));
    }
    return finish(p, 60s);
  };

  OidcBrowser::Page page;
  Ended in = browser_login([&](const std::string& url) { page = OidcBrowser().approve(url, "u-bob"); });
  ASSERT_EQ(in.status, std::optional<int>(0)) << in.output;
  EXPECT_NE(in.output.find("Opening your browser to sign in…\nIf it doesn't open, visit:\n  " + idp.issuer() +
                           "/auth?response_type=code&client_id=zorva-native&"),
            std::string::npos)
      << in.output;
  EXPECT_NE(in.output.find("Signed in as Bob <bob@example.test>\n"), std::string::npos) << in.output;
  EXPECT_NE(page.body.find("<h2>Signed in ✓</h2>"), std::string::npos) << page.body;

  // Someone else's redirect reaches the listener first, beside a local
  // connection that never says a word: the stranger gets a failure page,
  // and the user's own sign-in goes through at once.
  OidcBrowser::Page forged;
  std::chrono::steady_clock::duration approved_in{};
  in = browser_login([&](const std::string& url) {
    const auto at = url.find("redirect_uri=") + 13;
    std::string callback = url.substr(at, url.find('&', at) - at);  // form-encoded
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"%3A", ":"}, {"%2F", "/"}})
      for (auto i = callback.find(from); i != std::string::npos; i = callback.find(from)) callback.replace(i, 3, to);
    const IdleConnection idle(std::stoi(callback.substr(callback.rfind(':') + 1)));
    forged = OidcBrowser().get(callback + "?code=stolen&state=forged");
    const auto t0 = std::chrono::steady_clock::now();
    page = OidcBrowser().approve(url, "u-ann");
    approved_in = std::chrono::steady_clock::now() - t0;
  });
  EXPECT_EQ(in.status, std::optional<int>(0)) << in.output;
  EXPECT_EQ(in.output.find("state mismatch"), std::string::npos) << in.output;
  EXPECT_NE(in.output.find("Signed in as Ann <ann@example.test>\n"), std::string::npos) << in.output;
  EXPECT_NE(forged.body.find("<h2>Sign-in failed</h2>"), std::string::npos) << forged.body;
  EXPECT_NE(page.body.find("<h2>Signed in ✓</h2>"), std::string::npos) << page.body;
  EXPECT_LT(approved_in, 8s);  // not behind the idle connection's 10 s
  EXPECT_EQ(root.run({"whoami"}).out.rfind("Ann <ann@example.test>\n", 0), 0u);
  EXPECT_EQ(idp.token_requests()["authorization_code"], 2);
}

// The loopback callback of an authorization URL (its redirect_uri, decoded).
std::string callback_of(const std::string& url) {
  const auto at = url.find("redirect_uri=") + 13;
  std::string callback = url.substr(at, url.find('&', at) - at);  // form-encoded
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"%3A", ":"}, {"%2F", "/"}})
    for (auto i = callback.find(from); i != std::string::npos; i = callback.find(from)) callback.replace(i, 3, to);
  return callback;
}

// A provider that refuses before it knows the request may redirect with an
// error and no `state`: the login ends at once with that error (no one else
// can claim such a redirect), while an error carrying another sign-in's
// state is passed over and the user's own sign-in still goes through.
TEST(SignInCommands, AnErrorRedirectWithoutStateEndsTheLoginAtOnce) {
  OidcProvider idp(provider_options());
  SignedInRoot root(idp);
  struct Row {
    std::string query;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"?error=access_denied", "authorization error: access_denied"},
      {"?error=temporarily_unavailable&error_description=Try+again+later",
       "authorization error: temporarily_unavailable Try again later"},
      {"?error_description=%20&error=server_error", "authorization error: server_error"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    Process p = root.start({"login"});
    ASSERT_TRUE(p.wait_for_line("If it doesn't open, visit:", 60s)) << p.output();
    auto url = p.read_line(10s);
    ASSERT_TRUE(url) << p.output();
    const OidcBrowser::Page page = OidcBrowser().get(callback_of(url->substr(2)) + r.query);
    EXPECT_NE(page.body.find("<h2>Sign-in failed</h2>"), std::string::npos) << page.body;
    const Ended e = finish(p, 20s);  // not the 300 s of the wait
    EXPECT_EQ(e.status, std::optional<int>(1)) << e.output;
    EXPECT_NE(e.output.find("zorva: error: " + r.error + "\n"), std::string::npos) << e.output;
  }
  EXPECT_EQ(root.run({"whoami"}).out, "Not signed in. Run `zorva login`.\n");

  Process p = root.start({"login"});
  ASSERT_TRUE(p.wait_for_line("If it doesn't open, visit:", 60s)) << p.output();
  auto url = p.read_line(10s);
  ASSERT_TRUE(url) << p.output();
  const OidcBrowser::Page other = OidcBrowser().get(callback_of(url->substr(2)) + "?error=access_denied&state=other");
  EXPECT_NE(other.body.find("<h2>Sign-in failed</h2>"), std::string::npos) << other.body;
  const OidcBrowser::Page page = OidcBrowser().approve(url->substr(2), "u-ann");
  EXPECT_NE(page.body.find("<h2>Signed in ✓</h2>"), std::string::npos) << page.body;
  const Ended in = finish(p, 60s);
  EXPECT_EQ(in.status, std::optional<int>(0)) << in.output;
  EXPECT_NE(in.output.find("Signed in as Ann <ann@example.test>\n"), std::string::npos) << in.output;
}

TEST(SignInCommands, SignedInTransferJoinsAServerThatRequiresSignIn) {
  OidcProvider idp(provider_options());
  zorva::test::EnvVar require("ZORVA_REQUIRE_AUTH", "1"), issuer("ZORVA_OIDC_ISSUER", idp.issuer()),
      jwks("ZORVA_OIDC_JWKS", idp.jwks_url()), audience("ZORVA_OIDC_AUDIENCE", idp.audience());
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  SignedInRoot sender_root(idp), receiver_root(idp);
  ASSERT_EQ(sender_root.device_login("u-ann").status, std::optional<int>(0));
  ASSERT_EQ(receiver_root.device_login("u-bob").status, std::optional<int>(0));
  const int before = idp.token_requests()["refresh_token"];

  TempDir files, out;
  const fs::path file = files.path() / "hello.bin";
  zorva::test::write_file(file, zorva::test::random_bytes(300 * 1024, 7));
  auto start = [&](const SignedInRoot& root, std::vector<std::string> args) {
    const std::vector<std::string> common{"--yes", "--no-usage-stats", "--signal", hub.url(), "--code",
                                          "signed-in-0123456789-transfer", "--wait", "45", "--transport",
                                          "https", "--relay"};
    args.insert(args.end(), common.begin(), common.end());
    std::vector<std::string> argv{zorva::test::program("zorva").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process::Options o;
    o.env = root.env();
    o.env["ZORVA_RELAY_TCP"] = hub.relay_tcp();
    o.env["ZORVA_STUN_URL"] = "stun:127.0.0.1:" + std::to_string(zorva::test::free_udp_port());
    return Process::spawn(argv, o);
  };
  Process sender = start(sender_root, {"send", file.string()});
  Process receiver = start(receiver_root, {"recv", "--out", out.path().string()});
  const auto e = finish_pair(sender, receiver, 90s);
  expect_clean(e.sender.output);
  expect_clean(e.receiver.output);
  ASSERT_EQ(e.sender.status, std::optional<int>(0)) << e.sender.output;
  ASSERT_EQ(e.receiver.status, std::optional<int>(0)) << e.receiver.output;
  EXPECT_EQ(zorva::test::read_file(out.path() / "hello.bin"), zorva::test::read_file(file));
  // Each joined with the token its refresh had just fetched.
  EXPECT_EQ(idp.token_requests()["refresh_token"], before + 2);

  // Without a sign-in the same server refuses the join.
  SignedInRoot nobody(idp);
  Process unsigned_sender = start(nobody, {"send", file.string()});
  const Ended refused = finish(unsigned_sender, 60s);
  EXPECT_EQ(refused.status, std::optional<int>(1));
  EXPECT_NE(refused.output.find("zorva: error: signal dial: 401 Unauthorized"), std::string::npos) << refused.output;
}

}  // namespace
}  // namespace zorva::cli::testing
