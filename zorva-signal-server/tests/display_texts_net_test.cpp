// Texts that a started zorva_signal shows to other people (share names and
// messages, portal names and messages, what portal senders give) refuse the
// Bidi_Control characters, as paths and brand names do: "Invoice \u202Efdp.exe"
// would show as "Invoice exe.pdf". Right-to-left writing itself passes.
#include <gtest/gtest.h>

#include "tag_fixture.hpp"

namespace zorva::test {
namespace {

using nlohmann::json;

class DisplayTexts : public ::testing::Test {
 protected:
  DisplayTexts()
      : server_(TagServer::Options{{{"pat", "pat-secret", "premium", "Pat"}},
                                   true,
                                   true,
                                   {{"ZORVA_CLOUD_DIR", (dir_ / "zd_store").string()}}}) {}
  void TearDown() override {
    if (HasFailure()) std::cerr << "zorva_signal printed:\n" << server_.process().output() << "\n";
  }
  HttpReply owner(const std::string& method, const std::string& target, const std::string& body = {}) {
    return http(server_.port(), method, target, {{"authorization", "Bearer " + server_.token("pat")}}, body);
  }
  std::string sql(const std::string& q) { return server_.sql_value(q); }

  TempDir dir_;
  TagServer server_;
};

TEST_F(DisplayTexts, BidiControlsAreRefusedWhereverOthersReadTheText) {
  ASSERT_EQ(http(server_.port(), "PUT", "/storage/file?path=invoice.pdf",
                 {{"authorization", "Bearer " + server_.token("pat")}, {"content-type", "application/octet-stream"}},
                 "%PDF-1.7")
                .status,
            200);
  // Accepted: right-to-left writing (Hebrew, Arabic) and other scripts.
  const std::string name = "\xd7\x97\xd7\xa9\xd7\x91\xd7\x95\xd7\x9f 2024";
  const std::string message = "\xd9\x81\xd8\xa7\xd8\xaa\xd9\x88\xd8\xb1\xd8\xa9 \xe2\x9c\x93";
  HttpReply share =
      owner("POST", "/storage/share", json{{"path", "invoice.pdf"}, {"name", name}, {"message", message}}.dump());
  ASSERT_EQ(share.status, 200) << share.body;
  const std::string token = share.json()["token"];
  HttpReply portal = owner("POST", "/storage/portals", R"({"name":"Inbox","destPath":"inbox","requireEmail":false})");
  ASSERT_EQ(portal.status, 200) << portal.body;
  const std::string ptoken = portal.json()["token"];

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    bool signed_in;
    std::string error;
  };
  const std::string share_t = "/storage/share/" + token, portal_t = "/storage/portals/" + ptoken,
                    package_t = "/storage/p/" + ptoken + "/package";
  const std::string files = R"("files":[{"path":"a.txt","size":1}])";
  const std::vector<Case> cases = {
      // U+202E (right-to-left override) in the title that the share page shows.
      {"POST", "/storage/share", R"({"path":"invoice.pdf","name":"Invoice \u202Efdp.exe"})", true,
       "invalid character in name"},
      {"POST", "/storage/share", "{\"path\":\"invoice.pdf\",\"message\":\"see \xe2\x81\xa6" "attached\xe2\x81\xa9\"}",
       true, "invalid character in message"},
      {"PATCH", share_t, R"({"name":"Rechnung \u200F"})", true, "invalid character in name"},
      {"PATCH", share_t, R"({"message":"\u202Aplease\u202C"})", true, "invalid character in message"},
      {"POST", "/storage/portals", R"({"name":"Up\u202Eload","destPath":"in"})", true, "invalid character in name"},
      {"POST", "/storage/portals", R"({"name":"Upload","destPath":"in","message":"\u061Chi"})", true,
       "invalid character in message"},
      {"PATCH", portal_t, R"({"name":"\u2067Inbox"})", true, "invalid character in name"},
      {"PATCH", portal_t, R"({"message":"drop \u200E here"})", true, "invalid character in message"},
      // What an anonymous sender gives is shown to the owner.
      {"POST", package_t, R"({"senderName":"Ann \u202ELee",)" + files + "}", false, "invalid character in name"},
      {"POST", package_t, R"({"packageName":"scans\u2068",)" + files + "}", false,
       "invalid character in package name"},
      {"POST", package_t, R"({"message":"\u202Dhello",)" + files + "}", false, "invalid character in message"},
      {"POST", package_t, R"({"tag":"\u202Bq1",)" + files + "}", false, "invalid character in tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    HttpReply r =
        c.signed_in ? owner(c.method, c.target, c.body) : http(server_.port(), c.method, c.target, {}, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":")" + c.error + R"("})");
  }
  // Nothing of the refused requests was stored.
  EXPECT_EQ(sql("SELECT count(*) || ',' || string_agg(coalesce(name, '-') || '|' || coalesce(message, '-'), ';') "
                "FROM cloud_shares"),
            "1," + name + "|" + message);
  EXPECT_EQ(sql("SELECT count(*) || ',' || string_agg(name || '|' || message, ';') FROM cloud_portals"), "1,Inbox|");
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_packages"), "0");
  // The same fields without the control pass.
  EXPECT_EQ(owner("PATCH", share_t, R"({"name":"Rechnung"})").status, 200);
  EXPECT_EQ(owner("PATCH", portal_t, R"({"message":"drop here"})").status, 200);
  HttpReply pkg = http(server_.port(), "POST", package_t, {},
                       R"({"senderName":"Ann Lee","packageName":"scans","message":"hello","tag":"q1",)" + files + "}");
  EXPECT_EQ(pkg.status, 200) << pkg.body;
}

}  // namespace
}  // namespace zorva::test
