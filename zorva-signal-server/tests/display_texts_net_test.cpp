// Texts that a started zorva_signal shows to other people (share names and
// messages, portal names and messages, what portal senders give, brand
// names) refuse the Bidi_Control characters, as paths do: "Invoice
// \u202Efdp.exe" would show as "Invoice exe.pdf". Right-to-left writing
// itself passes. They refuse control characters and invisible ones too,
// while a message keeps its lines.
#include <gtest/gtest.h>

#include <functional>

#include "tag_fixture.hpp"

namespace zorva::test {
namespace {

using nlohmann::json;

// Gives each test a server of its own with the single account pat. The tests compare exact row
// counts, so they rely on no other test writing to the same tables.
class DisplayTexts : public ::testing::Test {
 protected:
  // The store folder is built from dir_, so dir_ has to exist before server_ is initialized. The
  // package budget matters most in the second test, which posts 56 packages (4 fields times 14
  // characters) from one address before its last one.
  DisplayTexts()
      : server_(TagServer::Options{{{"pat", "pat-secret", "premium", "Pat"}},
                                   true,
                                   true,
                                   {{"ZORVA_CLOUD_DIR", (dir_ / "zd_store").string()},
                                    // Every refused package counts against the address's hourly budget.
                                    {"ZORVA_RATE_PORTAL_PACKAGE", "0"}}}) {}
  // Runs before the fixture's members are destroyed, so the server's output can still be read
  // here. It is printed only for a failed test.
  void TearDown() override {
    if (HasFailure()) std::cerr << "zorva_signal printed:\n" << server_.process().output() << "\n";
  }
  // Sends a request as pat, who owns the shares and portals. Anonymous requests call http()
  // directly and carry no authorization header.
  HttpReply owner(const std::string& method, const std::string& target, const std::string& body = {}) {
    return http(server_.port(), method, target, {{"authorization", "Bearer " + server_.token("pat")}}, body);
  }
  // The value comes back as text, which is why counts are compared with strings such as "0".
  std::string sql(const std::string& q) { return server_.sql_value(q); }

  // Keep this order: members are initialized from top to bottom and destroyed in reverse, so the
  // folder is there before the server starts and outlives it.
  TempDir dir_;
  TagServer server_;
};

TEST_F(DisplayTexts, BidiControlsAreRefusedWhereverOthersReadTheText) {
  // The shares below name this path. ASSERT ends the test here, as nothing after a failed upload
  // would say anything about texts.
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

  // One request that must be refused. With signed_in false it goes out without a token, and error
  // is the exact message expected in the reply.
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    bool signed_in;
    std::string error;
  };
  // The owner manages a portal under /storage/portals/, while senders post to /storage/p/ with the
  // same portal token.
  const std::string share_t = "/storage/share/" + token, portal_t = "/storage/portals/" + ptoken,
                    package_t = "/storage/p/" + ptoken + "/package";
  // Every package body carries this valid list, so the text field is what sets a refused body
  // apart from the accepted one at the end of the test.
  const std::string files = R"("files":[{"path":"a.txt","size":1}])";
  // Together the rows use all twelve Bidi_Control characters, though U+2069 and U+202C occur only
  // as the closing half of a pair. The raw UTF-8 literal is split before "attached" because a hex
  // escape takes every hex digit that follows, so \xa6 would also swallow the "a".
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
    // The whole body is compared, for example {"error":"invalid character in name"}, so the reply
    // must name the right field and add nothing.
    EXPECT_EQ(r.body, R"({"error":")" + c.error + R"("})");
  }
  // Nothing of the refused requests was stored.
  EXPECT_EQ(sql("SELECT count(*) || ',' || string_agg(coalesce(name, '-') || '|' || coalesce(message, '-'), ';') "
                "FROM cloud_shares"),
            "1," + name + "|" + message);
  // There is no coalesce here, unlike in the share query: "1,Inbox|" needs the unset message to be
  // an empty string, since a NULL would make the whole result NULL.
  EXPECT_EQ(sql("SELECT count(*) || ',' || string_agg(name || '|' || message, ';') FROM cloud_portals"), "1,Inbox|");
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_packages"), "0");
  // The same fields without the control pass.
  EXPECT_EQ(owner("PATCH", share_t, R"({"name":"Rechnung"})").status, 200);
  EXPECT_EQ(owner("PATCH", portal_t, R"({"message":"drop here"})").status, 200);
  // Fills all four text fields at once, so one 200 shows that none of them is refused for its
  // plain content.
  HttpReply pkg = http(server_.port(), "POST", package_t, {},
                       R"({"senderName":"Ann Lee","packageName":"scans","message":"hello","tag":"q1",)" + files + "}");
  EXPECT_EQ(pkg.status, 200) << pkg.body;
}

// Sends every character in every field: 10 fields times 14 characters make 140 requests, of which
// 15 must pass and 125 must be refused.
TEST_F(DisplayTexts, ControlsAndInvisibleCharactersAreRefusedWhileAMessageKeepsItsLines) {
  ASSERT_EQ(http(server_.port(), "PUT", "/storage/file?path=scan.pdf",
                 {{"authorization", "Bearer " + server_.token("pat")}, {"content-type", "application/octet-stream"}},
                 "%PDF-1.7")
                .status,
            200);
  // Created without a name, because a later check expects that no share has one.
  HttpReply share = owner("POST", "/storage/share", R"({"path":"scan.pdf"})");
  ASSERT_EQ(share.status, 200) << share.body;
  HttpReply portal = owner("POST", "/storage/portals", R"({"name":"Inbox","destPath":"inbox","requireEmail":false})");
  ASSERT_EQ(portal.status, 200) << portal.body;
  // The explicit get is needed because a json value does not convert by itself inside a string
  // concatenation. The plain initialization of ptoken below does convert.
  const std::string share_t = "/storage/share/" + share.json()["token"].get<std::string>();
  const std::string ptoken = portal.json()["token"];
  const std::string portal_t = "/storage/portals/" + ptoken, package_t = "/storage/p/" + ptoken + "/package";
  const std::string files = R"("files":[{"path":"a.txt","size":1}])";

  // Each character in each field that shows it to someone else.
  struct Char {
    const char* name;
    std::string text;  // JSON
    bool in_lines;     // allowed in a message
  };
  const std::vector<Char> chars = {
      // (A NUL is refused by the body reader before any field is looked at.)
      {"start of heading", "\\u0001", false}, {"bell", "\\u0007", false},      {"escape", "\\u001b", false},
      {"delete", "\\u007f", false},     {"next line (C1)", "\\u0085", false}, {"CSI (C1)", "\\u009b", false},
      {"zero-width space", "\\u200b", false}, {"word joiner", "\\u2060", false},
      {"zero-width no-break space", "\\ufeff", false}, {"line separator", "\\u2028", false},
      {"paragraph separator", "\\u2029", false}, {"line feed", "\\n", true},
      {"carriage return", "\\r", true},   {"tab", "\\t", true},
  };
  // A text field of one endpoint. body() puts the character between other characters of the value,
  // so trimming the ends could not remove it before the check.
  struct Field {
    std::string method;
    std::string target;
    bool signed_in;
    // This differs from the JSON key in places: senderName is reported as "name", packageName as
    // "package name" and email as "e-mail".
    std::string name;  // in the error
    // Whether the field may hold line feeds, carriage returns and tabs. This is true for messages
    // only.
    bool lines;
    std::function<std::string(const std::string&)> body;
  };
  // The package lambdas capture files by reference, so files must stay alive as long as this table
  // is used.
  const std::vector<Field> fields = {
      {"POST", "/storage/share", true, "name", false,
       [](const std::string& t) { return R"({"path":"scan.pdf","name":"Scan )" + t + R"( 1"})"; }},
      {"POST", "/storage/share", true, "message", true,
       [](const std::string& t) { return R"({"path":"scan.pdf","message":"see )" + t + R"( below"})"; }},
      {"PATCH", share_t, true, "name", false, [](const std::string& t) { return R"({"name":"A)" + t + R"(B"})"; }},
      {"PATCH", share_t, true, "message", true,
       [](const std::string& t) { return R"({"message":"A)" + t + R"(B"})"; }},
      {"POST", "/storage/portals", true, "message", true,
       [](const std::string& t) { return R"({"name":"Up","destPath":"up","message":"A)" + t + R"(B"})"; }},
      {"PATCH", portal_t, true, "message", true,
       [](const std::string& t) { return R"({"message":"A)" + t + R"(B"})"; }},
      {"POST", package_t, false, "name", false,
       [&](const std::string& t) { return R"({"senderName":"Ann)" + t + R"(Lee",)" + files + "}"; }},
      {"POST", package_t, false, "package name", false,
       [&](const std::string& t) { return R"({"packageName":"scans)" + t + R"(2024",)" + files + "}"; }},
      {"POST", package_t, false, "message", true,
       [&](const std::string& t) { return R"({"message":"hi)" + t + R"(there",)" + files + "}"; }},
      {"POST", package_t, false, "e-mail", false,
       [&](const std::string& t) { return R"({"email":"ann)" + t + R"(@example.test",)" + files + "}"; }},
  };
  int accepted = 0;
  for (const auto& f : fields)
    for (const auto& c : chars) {
      SCOPED_TRACE(f.method + " " + f.target + " " + f.name + ": " + c.name);
      const std::string body = f.body(c.text);
      HttpReply r = f.signed_in ? owner(f.method, f.target, body) : http(server_.port(), f.method, f.target, {}, body);
      // Both flags must hold. A line feed passes in a share's message but gets 400 in its name,
      // and a zero-width space gets 400 in both.
      if (f.lines && c.in_lines) {
        EXPECT_EQ(r.status, 200) << r.body;
        ++accepted;
      } else {
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"error":"invalid character in )" + f.name + R"("})");
      }
    }
  // Only messages with their line breaks and tabs were stored: the share
  // and portal messages as sent, two packages per line character.
  EXPECT_EQ(accepted, 15);
  // The share made at the start plus three from POST with a message. The PATCH requests change the
  // first share and add no row.
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_shares"), "4");
  // Every name in the table above is refused, so the name stays NULL in all four rows.
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_shares WHERE name IS NOT NULL"), "0");
  // Only the package message takes line characters, which gives one package for each of the three.
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_packages"), "3");
  // The tab comes last in chars, so its PATCH is the last one accepted. Reordering chars changes
  // this value. The token picks the first portal, since the accepted POST requests made three
  // more.
  EXPECT_EQ(sql("SELECT message FROM cloud_portals WHERE token = '" + ptoken + "'"), "A\tB");
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_packages WHERE sender_name IS NOT NULL OR package_name IS NOT NULL OR "
                "sender_email IS NOT NULL"),
            "0");

  // Brand names refuse the invisible characters as they refuse controls;
  // joiners that scripts and emoji are written with pass everywhere.
  for (const char* invisible : {"\\u200b", "\\u2060", "\\ufeff", "\\u2028"}) {
    SCOPED_TRACE(invisible);
    // Branding answers with a message of its own, so these characters cannot simply join the table
    // above.
    HttpReply r = owner("PUT", "/storage/branding", std::string(R"({"name":"Acme)") + invisible + R"(Ltd"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"brand name contains control characters"})");
  }
  const std::string persian = "\xd9\x85\xdb\x8c\xe2\x80\x8c\xd8\xae\xd9\x88\xd8\xa7\xd9\x87\xd9\x85";  // with U+200C
  const std::string family = "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb";                            // U+200D
  EXPECT_EQ(owner("PUT", "/storage/branding", json{{"name", persian}}.dump()).status, 200);
  // Sets a name on the share, so it has to come after the check that no share has one.
  EXPECT_EQ(owner("PATCH", share_t, json{{"name", family}, {"message", persian}}.dump()).status, 200);
  // The braces of "files" matter: the outer pair makes an array and the next one the object in it.
  // With one pair fewer, nlohmann::json would build a bare object.
  HttpReply pkg = http(server_.port(), "POST", package_t, {},
                       json{{"senderName", persian}, {"packageName", family}, {"files", {{{"path", "a.txt"},
                                                                                        {"size", 1}}}}}
                           .dump());
  EXPECT_EQ(pkg.status, 200) << pkg.body;
}

}  // namespace
}  // namespace zorva::test
