// A real zorvad whose signalling server is not one the bearer token may go
// to (plain ws:// to an address that is not loopback, in a network
// namespace of the test's own with a logging server there): signed in, its
// profile-key fetch and its tag and cloud routes send nothing to that
// server, and each says why.
#include "account_server.hpp"
#include "daemon_fixture.hpp"

#include <zorva/test/private_network.hpp>
#include <zorva/test/services.hpp>

namespace zorva::webd::testing {
namespace {

using nlohmann::json;

const std::string kTagRefusal =
    "refusing to attach bearer token to untrusted or cleartext tag URL (http://10.77.0.1:24300/tag): not sent. Set "
    "ZORVA_SIGNAL_TRUSTED_HOSTS to allow a self-hosted https:// server.";
const std::string kStorageRefusal =
    "refusing to attach bearer token to untrusted or cleartext storage URL (http://10.77.0.1:24300/storage): not "
    "sent. Set ZORVA_SIGNAL_TRUSTED_HOSTS to allow a self-hosted https:// server.";

class AccountServersNet : public ::testing::Test, protected InPrivateNetwork {};

TEST_F(AccountServersNet, TheTagAndCloudRoutesKeepTheTokenFromACleartextServer) {
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  if (const auto e = zorva::test::add_private_address("10.77.0.1/24"); !e.empty()) GTEST_SKIP() << e;
  zorva::test::HeadLog far({{"10.77.0.1", 24300}});
  zorva::test::OidcProvider idp(provider_options());
  Daemon d;
  d.env()["ZORVA_OIDC_ISSUER"] = idp.issuer();
  d.env()["DBUS_SESSION_BUS_ADDRESS"] = "";
  std::string error;
  ASSERT_TRUE(d.start({"--no-open", "--signal", "ws://10.77.0.1:24300/ws"}, error)) << error;
  const std::string csrf = csrf_of(d);
  Process login = start_post(d, "/api/auth/login", R"({"device":true})", csrf);
  ASSERT_NO_FATAL_FAILURE(approve_device_code(d, "u-ann"));
  const Reply in = reply_of(login, 150s);
  ASSERT_EQ(in.status, 200) << in.body << d.output();
  // The key fetch after the sign-in, and each pass of the tag task.
  EXPECT_TRUE(d.wait_for_line(std::string("zorvad: profile key fetch after login failed: ") + kTagRefusal, 30s))
      << d.output();

  EXPECT_EQ(json::parse(d.get("/api/tag/contacts").body).value("error", ""), kTagRefusal);
  EXPECT_EQ(json::parse(d.get("/api/tag/offers").body).value("error", ""), kTagRefusal);
  EXPECT_EQ(json::parse(d.get("/api/cloud/status").body).value("error", ""), kStorageRefusal);
  EXPECT_EQ(json::parse(post(d, "/api/cloud/list", R"({"path":""})", csrf).body).value("error", ""), kStorageRefusal);
  EXPECT_EQ(json::parse(d.get("/api/cloud/shares").body).value("error", ""), kStorageRefusal);

  std::string heads;
  for (const auto& s : far.with_authorization()) heads += s.where + "\n" + s.head + "\n\n";
  EXPECT_TRUE(far.with_authorization().empty()) << heads;
  // Nothing but the dials of the signalling client reached it (without the
  // token, which they never attach there).
  for (const auto& s : far.seen()) EXPECT_TRUE(s.head.starts_with("GET /ws ")) << s.head;
}

}  // namespace
}  // namespace zorva::webd::testing
