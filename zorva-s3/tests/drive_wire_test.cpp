// The pure rules of the Drive client: texts cut by characters, query
// literals, sizes, token lifetimes, the Range header of status probes, the
// records read from replies and the sign-in's authorization URL.
#include <gtest/gtest.h>

#include <zorva/auth/pkce.hpp>

#include "drive/drive_wire.hpp"

namespace zorva::s3 {
namespace {

// The limit counts UTF-8 characters, so a letter is not split in the middle. 700 two-byte letters
// are cut to 600 of them, which is 1200 bytes; a cut at 600 bytes would leave just 300.
TEST(DriveWire, BodiesAreCutAtSixHundredCharactersNotBytes) {
  EXPECT_EQ(truncate_chars(std::string(700, 'x')), std::string(600, 'x'));
  std::string polish;
  for (int i = 0; i < 700; ++i) polish += "ż";  // two bytes each
  EXPECT_EQ(truncate_chars(polish).size(), 1200u);
  EXPECT_EQ(truncate_chars("short"), "short");
  // The two builders differ in the reason phrase: the first puts "Forbidden" after 403, the bare
  // one goes straight from the code to the body. The bare one keeps its separating space even for
  // an empty body.
  EXPECT_EQ(drive_status_error("files.list", 403, "denied"), "files.list: HTTP 403 Forbidden denied");
  EXPECT_EQ(drive_bare_status_error("ranged download", 416, ""), "ranged download: HTTP 416 ");
}

TEST(DriveWire, QueryLiteralsEscapeBackslashesFirst) {
  EXPECT_EQ(escape_query_literal("O'Brien"), "O\\'Brien");
  EXPECT_EQ(escape_query_literal("a\\b"), "a\\\\b");
  // This input shows why the order matters. Backslash and quote must become three backslashes and
  // a quote. Escaping the quote first would have its new backslash doubled too, giving four
  // backslashes and a bare quote that ends the literal early.
  EXPECT_EQ(escape_query_literal("\\'"), "\\\\\\'");
  // Both the name and the parent id are escaped. The kind picks = or != on the folder type, so a
  // file and a folder of the same name are told apart.
  EXPECT_EQ(child_query("p'1", "O'Brien", DriveKind::Folder),
            "name = 'O\\'Brien' and 'p\\'1' in parents and trashed = false and mimeType = "
            "'application/vnd.google-apps.folder'");
  EXPECT_EQ(child_query("root", "x", DriveKind::File),
            "name = 'x' and 'root' in parents and trashed = false and mimeType != "
            "'application/vnd.google-apps.folder'");
  EXPECT_EQ(folder_query("root"), "'root' in parents and trashed = false");
}

TEST(DriveWire, SizesAndLifetimes) {
  struct Size {
    const char* text;
    // A leading plus is accepted, but a minus, a lone sign, an empty text or an inner space gives
    // no size. The largest 64-bit value passes and one more is refused instead of wrapping to 0.
    std::optional<std::uint64_t> want;
  } sizes[] = {{"1234", 1234},  {"+1234", 1234}, {"-1", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
               {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt}, {"1 2", std::nullopt}};
  for (const auto& c : sizes) EXPECT_EQ(parse_drive_size(c.text), c.want) << c.text;
  // The lifetime is expires_in less 120 seconds, but at least 60: 3599 gives 3479, while 150 would
  // leave 30 and is raised to 60. For 100 a plain unsigned subtraction would wrap. A missing value
  // counts as 3600.
  struct Life {
    std::optional<std::uint64_t> expires_in;
    std::uint64_t secs;
  } lives[] = {{3599, 3479}, {3600, 3480}, {181, 61}, {150, 60}, {120, 60}, {100, 60}, {0, 60}, {std::nullopt, 3480}};
  for (const auto& c : lives) EXPECT_EQ(token_lifetime_secs(c.expires_in), c.secs);
}

TEST(DriveWire, RangeHeaderOfAStatusProbe) {
  // The result is a count of bytes, one more than the last index in the header: 0-262143 gives
  // 262144. No header means that nothing has arrived yet, which is 0 and not an error.
  EXPECT_EQ(*parse_range_header(std::nullopt), 0u);
  EXPECT_EQ(*parse_range_header("bytes=0-262143"), 262144u);
  EXPECT_EQ(*parse_range_header("bytes=0-+9"), 10u);
  auto bad = parse_range_header("bytes=0-abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "unparseable Range header on the status probe: bytes=0-abc");
  EXPECT_FALSE(parse_range_header("bytes=0-"));
}

TEST(DriveWire, RepliesAreReadStrictly) {
  // Strict does not mean closed: a null mimeType and the unknown key x are accepted, and an empty
  // page token stays an empty text.
  auto list = parse_file_list(R"({"files":[{"id":"a","name":"n","mimeType":null,"size":"5","x":1}],"nextPageToken":""})");
  ASSERT_TRUE(list) << list.error().text;
  EXPECT_EQ(list->files.at(0).size, "5");
  EXPECT_EQ(list->next_page_token, "");
  EXPECT_TRUE(parse_file_list("{}"));
  // The same size that passes above as a quoted text is refused as a JSON number.
  auto number = parse_file_list(R"({"files":[{"id":"a","name":"n","size":5}]})");
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().text.find("invalid type: integer `5`"), std::string::npos) << number.error().text;
  auto no_name = parse_file_meta(R"({"id":"a"})");
  ASSERT_FALSE(no_name);
  EXPECT_NE(no_name.error().text.find("missing field `name`"), std::string::npos);
  auto about = parse_about_email("{}");
  ASSERT_FALSE(about);
  EXPECT_NE(about.error().text.find("missing field `user`"), std::string::npos);
  EXPECT_EQ(*parse_about_email(R"({"user":{"emailAddress":"a@b","displayName":"A"}})"), "a@b");
  // A repeated key is an error; neither of the two tokens is picked.
  auto twice = parse_drive_token(R"({"access_token":"a","access_token":"b"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text.find("duplicate field `access_token`"), std::string::npos);
  // Text left over after a complete object makes the whole reply invalid.
  EXPECT_FALSE(parse_id_only(R"({"id":"a"} x)"));
  EXPECT_EQ(folder_body("a\"b", "root"),
            R"({"mimeType":"application/vnd.google-apps.folder","name":"a\"b","parents":["root"]})");
}

TEST(DriveWire, AuthorizationUrlCarriesNineParametersInOrder) {
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";  // RFC 7636, appendix B
  // The whole URL is compared, so order and encoding both count. Colons and slashes inside the
  // redirect and scope values are percent-encoded. Google issues a refresh token for
  // access_type=offline, and prompt=consent makes it ask again even if access was granted before.
  std::string url = drive_authorization_url("http://127.0.0.1:9/o/oauth2/auth", "cid", "http://127.0.0.1:5/callback",
                                            "st", auth::pkce_challenge(verifier));
  EXPECT_EQ(url,
            "http://127.0.0.1:9/o/oauth2/auth?response_type=code&client_id=cid&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%"
            "2Fcallback&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file&state=st&code_challenge="
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256&access_type=offline&prompt=consent");
}

}  // namespace
}  // namespace zorva::s3
