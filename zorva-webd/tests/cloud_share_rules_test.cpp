// What the share, portal and branding routes send and answer: the bodies
// they forward, the entries they list and the logo's types.
#include <gtest/gtest.h>

#include "cloud/cloud_shares.hpp"

namespace zorva::webd {
namespace {

using nlohmann::json;

// The body as the route reads it, then as it goes to the server.
template <class Make, class Write>
std::string forwarded(const BodySpec& spec, const std::string& text, Make make, Write write) {
  json body;
  // `read_strict_body` gives back a text when it refuses and nothing when `body` has been filled.
  // EXPECT only records a refusal, so the lines after it still run.
  auto refused = read_strict_body(text, spec, body);
  EXPECT_FALSE(refused) << text << " " << refused.value_or("");
  return write(make(body));
}

// The results are compared as text, so the order of the members counts as well as their values. A
// new link names each member and writes null for what was not given, blank or zero.
TEST(CloudShareRules, ANewLinkCarriesEveryMemberTidied) {
  struct Case {
    // The path and a non-blank password go out untouched, spaces included, while name and message
    // are trimmed. The array fills the members in order: "a" is the path, false is `dir`, null the
    // password and 7 lands in `expiresSecs`; the rest stay null. Unknown members are ignored.
    std::string body, sent;
  } cases[] = {
      {R"({"path":" a/b "})",
       R"({"path":" a/b ","dir":false,"password":null,"expiresSecs":null,"maxDownloads":null,"name":null,"message":null})"},
      {R"({"path":"a","dir":true,"expiresSecs":0,"maxDownloads":0,"password":"   "})",
       R"({"path":"a","dir":true,"password":null,"expiresSecs":null,"maxDownloads":null,"name":null,"message":null})"},
      {R"({"path":"a","expiresSecs":3600,"maxDownloads":1,"password":" p w ","name":"  Q3  ","message":"\u3000"})",
       R"({"path":"a","dir":false,"password":" p w ","expiresSecs":3600,"maxDownloads":1,"name":"Q3","message":null})"},
      {R"(["a",false,null,7])",
       R"({"path":"a","dir":false,"password":null,"expiresSecs":7,"maxDownloads":null,"name":null,"message":null})"},
      {R"({"path":"a","unknown":{"x":1}})",
       R"({"path":"a","dir":false,"password":null,"expiresSecs":null,"maxDownloads":null,"name":null,"message":null})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(forwarded(kShareReq, c.body, new_share_of, cloud::new_share_body), c.sent) << c.body;
}

// Here a member left out means "keep as it is", so null is treated as not given, while 0 and the
// empty string are sent on because they clear a setting. A blank name therefore becomes "", where
// a new link would send null. The token is not part of the forwarded body.
TEST(CloudShareRules, ALinkChangeSendsOnlyWhatWasGiven) {
  struct Case {
    std::string body, sent;
  } cases[] = {
      {R"({"token":"t"})", "{}"},
      {R"({"token":"t","expiresSecs":null,"maxDownloads":0})", R"({"maxDownloads":0})"},
      {R"({"token":"t","expiresSecs":0,"password":"","name":" \t ","message":"  hi "})",
       R"({"expiresSecs":0,"password":"","name":"","message":"hi"})"},
      {R"({"token":"t","password":" keep spaces "})", R"({"password":" keep spaces "})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(forwarded(kShareUpdateReq, c.body, share_patch_of, cloud::share_patch_body), c.sent) << c.body;
}

TEST(CloudShareRules, PortalCreateAndUpdateNormaliseTheirMembersDifferently) {
  // Each body is read once as a create and once as an update. Creating drops blank texts and
  // zeros, as there is nothing to clear yet, and updating forwards them. The name is the other way
  // round: blank, it is sent as "" on create and left out on update. The folder is trimmed only on
  // create, and a password of one space is kept by both.
  struct Case {
    std::string body, created, updated;
  } cases[] = {
      {R"({"token":"t","name":"  Inbox  "})", R"({"name":"Inbox"})", R"({"name":"Inbox"})"},
      {R"({"token":"t","name":"   "})", R"({"name":""})", "{}"},
      {R"({"token":"t","name":"n","destPath":"  ","message":"","notifyEmails":" a@b "})",
       R"({"name":"n","notifyEmails":"a@b"})", R"({"name":"n","destPath":"  ","message":"","notifyEmails":"a@b"})"},
      {R"({"token":"t","name":"n","destPath":" In/x ","password":" ","requireEmail":false})",
       R"({"name":"n","destPath":"In/x","requireEmail":false,"password":" "})",
       R"({"name":"n","destPath":" In/x ","requireEmail":false,"password":" "})"},
      {R"({"token":"t","name":"n","password":"","maxPackageBytes":0,"maxDailyBytes":0,"expiresSecs":0})",
       R"({"name":"n"})", R"({"name":"n","password":"","maxPackageBytes":0,"maxDailyBytes":0,"expiresSecs":0})"},
      {R"({"token":"t","name":"n","maxPackageBytes":1,"maxDailyBytes":2,"expiresSecs":3,"enabled":false})",
       R"({"name":"n","maxPackageBytes":1,"maxDailyBytes":2,"expiresSecs":3})",
       R"({"name":"n","maxPackageBytes":1,"maxDailyBytes":2,"expiresSecs":3,"enabled":false})"},
  };
  for (const auto& c : cases) {
    // `enabled` and the token are no settings of a new portal, so the create route accepts a body
    // that holds them and leaves them out of what it sends.
    EXPECT_EQ(forwarded(kPortalCreateReq, c.body, portal_create_of, cloud::portal_settings_body), c.created) << c.body;
    EXPECT_EQ(forwarded(kPortalUpdateReq, c.body, portal_update_of, cloud::portal_settings_body), c.updated) << c.body;
  }
}

TEST(CloudShareRules, ListedLinksGetADisplayName) {
  // The trimmed name wins if anything is left of it. Otherwise the last part of the path is used,
  // with trailing slashes ignored: "docs/pics/" gives "pics", "a//" gives "a", and "/" has no part
  // left and gives an empty text.
  struct Case {
    std::optional<std::string> name;
    std::string path, display;
  } cases[] = {
      {"  Q3  ", "docs/a.txt", "Q3"},   {std::nullopt, "docs/pics/", "pics"}, {" \t", "docs/a.txt", "a.txt"},
      {std::nullopt, "plain", "plain"}, {std::nullopt, "/", ""},              {std::nullopt, "a//", "a"},
  };
  for (const auto& c : cases) {
    cloud::ShareInfo s;
    s.path = c.path;
    s.name = c.name;
    const json entry = share_entry_json(s);
    EXPECT_EQ(entry["displayName"], c.display) << c.path;
    EXPECT_EQ(entry["name"], c.name ? json(*c.name) : json(nullptr)) << c.path;  // untrimmed
  }
  // The values are given by position, so a field added to the middle of `ShareInfo` would shift
  // them. The dump lists its members in alphabetical order.
  cloud::ShareInfo s{"t", "u", "p", true, true, 5, 3, 1, 9, false, std::nullopt, "m"};
  EXPECT_EQ(share_entry_json(s).dump(),
            R"({"createdAt":9,"displayName":"p","downloads":1,"expiresAt":5,"hasPassword":true,"isDir":true,)"
            R"("maxDownloads":3,"message":"m","name":null,"path":"p","revoked":false,"token":"t","url":"u"})");
}

TEST(CloudShareRules, APortalIsOpenWhenEnabledNotRevokedAndNotExpired) {
  // The time is handed in rather than read from a clock, which allows the exact boundary to be
  // tested: a portal that expires at `now` is already closed, and at `now + 1` it is still open.
  const std::int64_t now = 1'800'000'000;
  struct Case {
    bool enabled, revoked;
    std::optional<std::int64_t> expires;
    bool open;
  } cases[] = {
      {true, false, std::nullopt, true}, {false, false, std::nullopt, false}, {true, true, std::nullopt, false},
      {true, false, now, false},         {true, false, now + 1, true},        {true, false, now - 1, false},
  };
  for (const auto& c : cases) {
    cloud::Portal p;
    p.enabled = c.enabled;
    p.revoked = c.revoked;
    p.expires_at = c.expires;
    EXPECT_EQ(portal_entry_json(p, now)["open"], c.open) << c.enabled << c.revoked << c.expires.value_or(-1);
  }
  cloud::Portal p;
  // Even a portal with nothing set lists all 17 members, with null for a missing expiry instead of
  // leaving it out.
  EXPECT_EQ(portal_entry_json(p, now).size(), 17u);
  EXPECT_EQ(portal_entry_json(p, now)["expiresAt"], nullptr);
}

TEST(CloudShareRules, TheBrandingReplyNullsWhatIsNotStored) {
  // The name is the exception: it stays an empty text when nothing is stored, while the logo's
  // size, its type and the time become null.
  EXPECT_EQ(cloud_reply(cloud::Branding{}).body,
            R"({"allowed":false,"hasLogo":false,"logoBytes":null,"logoMime":null,"name":"","ok":true,"updatedAt":null})");
  const server::Response r = cloud_reply(cloud::Branding{true, "Acme", true, "image/png", 70, 1700000000});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"allowed":true,"hasLogo":true,"logoBytes":70,"logoMime":"image/png","name":"Acme",)"
                    R"("ok":true,"updatedAt":1700000000})");
}

TEST(CloudShareRules, LogoTypesAreComparedNormalisedAndServedFromThreeKnownOnes) {
  // Normalising cuts the parameters at the semicolon, trims and lower-cases. A missing header, a
  // control character inside the type or a byte outside ASCII gives an empty text, which matches
  // no accepted type. It does not judge the type itself, so image/gif passes through here.
  struct In {
    std::optional<std::string> header;
    std::string normalised;
  } in[] = {
      {"image/png", "image/png"},          {"IMAGE/JPEG", "image/jpeg"},   {" image/webp ; q=1", "image/webp"},
      {"Image/PNG;charset=x", "image/png"}, {std::nullopt, ""},             {"image/png\x01", ""},
      {"image/p\xC3\xA9ng", ""},             {"\timage/gif", "image/gif"},
  };
  // The function takes a pointer, with null for a header that was not sent.
  for (const auto& c : in)
    EXPECT_EQ(normalised_logo_type(c.header ? &*c.header : nullptr), c.normalised) << c.header.value_or("(none)");
  // The other direction compares exactly, without normalising: "IMAGE/PNG" is not one of the three
  // names and is served as plain bytes, like an unknown or empty type.
  struct Out {
    std::string mime, served;
  } out[] = {{"image/png", "image/png"},
             {"image/jpeg", "image/jpeg"},
             {"image/webp", "image/webp"},
             {"IMAGE/PNG", "application/octet-stream"},
             {"image/gif", "application/octet-stream"},
             {"", "application/octet-stream"}};
  for (const auto& c : out) EXPECT_EQ(served_logo_type(c.mime), c.served) << c.mime;
}

// Whitespace includes the three-byte ideographic space, not just ASCII blanks. Spaces between
// words stay, and a text with nothing left counts as not given.
TEST(CloudShareRules, NonEmptyOwnedTrimsOrDrops) {
  EXPECT_EQ(non_empty_owned(std::nullopt), std::nullopt);
  EXPECT_EQ(non_empty_owned(" \t \t"), std::nullopt);
  EXPECT_EQ(non_empty_owned("\xE3\x80\x80"), std::nullopt);
  EXPECT_EQ(non_empty_owned("  name  "), "name");
  EXPECT_EQ(non_empty_owned("a b"), "a b");
}

}  // namespace
}  // namespace zorva::webd
