// The pure parts of branding: the logo header probe over a table of small
// fixture files, the order of the logo refusals and their replies, entity
// tags against If-None-Match values, the daily change count on given times,
// the owner's reply object, and the text catalogues of the two public pages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include <zorva/server/branding_texts.hpp>

#include "branding/branding.hpp"
#include "branding/logo.hpp"
#include "branding/policy.hpp"
#include "pages/public_pages.hpp"

namespace zorva::server::branding {
namespace {

using Json = nlohmann::json;

// Opens the file in binary mode, so the probe gets the exact bytes. A missing fixture is recorded
// as a failure without stopping the test: the caller then goes on with an empty string, and later
// checks on that row may fail too.
std::string fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(ZORVA_TEST_DATA_DIR) / "logo" / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One upload and its expected outcome. A set kind marks an accepted row, whose error and status
// are never read; an empty kind marks a refusal, checked against both.
struct ProbeCase {
  const char* file;
  // A null pointer stands for a request without the header and reaches validate_logo as an empty
  // optional, which is not the same as an empty string.
  const char* content_type;
  // Accepted: the kind and the size the probe reads.
  std::optional<LogoKind> kind;
  // Read for accepted rows and for TooManyPixels rows, where the reply repeats both sides. The
  // other refusals leave it empty because nothing compares it.
  ImageSize size;
  // Refused: the error and its status.
  LogoError::Kind error = LogoError::Kind::Unreadable;
  int status = 0;
};

TEST(LogoProbe, ReadsSizesFromHeadersAndRefusesInTheDocumentedOrder) {
  using K = LogoError::Kind;
  // Several files appear under more than one type to show which refusal wins. The GIF sent as
  // image/png is a mismatch, but sent as image/gif it is refused by its type with 415 before its
  // bytes matter. Case, parameters and outer spaces in the type are ignored, while a near miss
  // such as image/jpg or a trailing control byte is not accepted.
  const ProbeCase cases[] = {
      {"flat-200x100.png", "image/png", LogoKind::Png, {200, 100}},
      {"flat-200x100.png", "IMAGE/PNG; charset=binary", LogoKind::Png, {200, 100}},
      {"square-1024.png", "image/png", LogoKind::Png, {1024, 1024}},
      {"baseline-64x48.jpg", "image/jpeg", LogoKind::Jpeg, {64, 48}},
      {"progressive-30x20-fill.jpg", " image/jpeg ", LogoKind::Jpeg, {30, 20}},
      {"lossy-40x30.webp", "image/webp", LogoKind::Webp, {40, 30}},
      {"lossless-17x9.webp", "image/webp", LogoKind::Webp, {17, 9}},
      {"extended-300x200.webp", "image/webp", LogoKind::Webp, {300, 200}},
      {"wide-1025x10.png", "image/png", std::nullopt, {1025, 10}, K::TooManyPixels, 400},
      {"tall-10x2000.jpg", "image/jpeg", std::nullopt, {10, 2000}, K::TooManyPixels, 400},
      {"extended-2048x16.webp", "image/webp", std::nullopt, {2048, 16}, K::TooManyPixels, 400},
      {"cut-after-signature.png", "image/png", std::nullopt, {}, K::Unreadable, 400},
      {"zero-width.png", "image/png", std::nullopt, {}, K::Unreadable, 400},
      {"no-frame.jpg", "image/jpeg", std::nullopt, {}, K::Unreadable, 400},
      {"lossy-bad-start.webp", "image/webp", std::nullopt, {}, K::Unreadable, 400},
      {"eleven.png", "image/png", std::nullopt, {}, K::Unreadable, 400},
      {"eleven.png", "image/webp", std::nullopt, {}, K::Unreadable, 400},
      {"flat-200x100.png", "image/webp", std::nullopt, {}, K::TypeMismatch, 400},
      {"anim.gif", "image/png", std::nullopt, {}, K::TypeMismatch, 400},
      {"baseline-64x48.jpg", "image/jpg", std::nullopt, {}, K::UnsupportedType, 415},
      {"anim.gif", "image/gif", std::nullopt, {}, K::UnsupportedType, 415},
      {"flat-200x100.png", "application/octet-stream", std::nullopt, {}, K::UnsupportedType, 415},
      {"flat-200x100.png", "image/png\x01", std::nullopt, {}, K::UnsupportedType, 415},
      {"flat-200x100.png", nullptr, std::nullopt, {}, K::UnsupportedType, 415},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " as " + (c.content_type ? c.content_type : "(none)"));
    const std::string data = fixture(c.file);
    std::optional<std::string_view> type;
    if (c.content_type) type = c.content_type;
    auto r = validate_logo(type, data);
    if (c.kind) {
      // ASSERT leaves the whole test, not just this row: the next line dereferences the result,
      // which must hold a value. Rows after a failed one are therefore not run.
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.kind);
      // validate_logo hands back only the kind, so the size read from the header has to be checked
      // through probe_image.
      EXPECT_EQ(probe_image(*c.kind, data), std::optional<ImageSize>(c.size));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.error);
    const Response reply = logo_error_response(r.error());
    EXPECT_EQ(reply.status, c.status);
    // This refusal alone carries the measured size. Json objects dump their keys in sorted order,
    // so the 1025 by 10 row ends in "height":10,"width":1025 however the members are listed here.
    if (c.error == K::TooManyPixels) {
      EXPECT_EQ(reply.body, Json({{"error", "logo too large (max 1024\u00d71024 pixels)"},
                                  {"height", c.size.height},
                                  {"width", c.size.width}})
                                .dump());
      EXPECT_EQ(reply.body.substr(0, 9), "{\"error\":");
    }
  }
}

TEST(LogoProbe, TheByteLimitIsInclusiveAndComesBeforeTheImageChecks) {
  std::string png = fixture("flat-200x100.png");
  // Zero bytes after the end of the PNG bring the body to exactly kMaxLogoBytes and do not make it
  // unreadable. The subtraction is unsigned, so the fixture must be smaller than the limit.
  std::string at_limit = png + std::string(kMaxLogoBytes - png.size(), '\0');
  EXPECT_TRUE(validate_logo("image/png", at_limit).has_value());
  at_limit.push_back('\0');
  auto over = validate_logo("image/png", at_limit);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, LogoError::Kind::TooLarge);
  EXPECT_EQ(logo_error_response(over.error()).status, 413);
  // A body over the limit is refused whatever its bytes are; a wrong type first.
  EXPECT_EQ(validate_logo("image/png", std::string(kMaxLogoBytes + 1, 'x')).error().kind, LogoError::Kind::TooLarge);
  EXPECT_EQ(validate_logo("text/plain", std::string(kMaxLogoBytes + 1, 'x')).error().kind,
            LogoError::Kind::UnsupportedType);
}

TEST(LogoProbe, ReplyTextsAreTheFixedOnes) {
  using K = LogoError::Kind;
  // TooManyPixels is left out because its text depends on the image; the probe table above checks
  // it.
  const std::pair<K, const char*> texts[] = {
      {K::UnsupportedType, "{\"error\":\"unsupported image type (use PNG, JPEG or WebP)\"}"},
      {K::TooLarge, "{\"error\":\"logo too large (max 512 KiB)\"}"},
      {K::TypeMismatch, "{\"error\":\"image data does not match its Content-Type\"}"},
      {K::Unreadable, "{\"error\":\"unreadable image\"}"},
  };
  for (const auto& [kind, body] : texts) EXPECT_EQ(logo_error_response(LogoError{kind}).body, body);
  EXPECT_EQ(logo_kind("image/jpeg"), LogoKind::Jpeg);
  EXPECT_EQ(logo_kind("image/x-png"), std::nullopt);
  EXPECT_EQ(logo_extension(LogoKind::Jpeg), "jpg");
}

TEST(LogoTags, IfNoneMatchNamesTheStrongTagOrAnyTag) {
  const std::string tag = logo_etag(1767225600);
  EXPECT_EQ(tag, "\"1767225600\"");
  // Ten digits and the two quotes, which are part of the tag itself.
  EXPECT_EQ(tag.size(), 12u);
  EXPECT_EQ(logo_etag(-5), "\"-5\"");
  // A weak tag matches its strong form, but only with a capital W. Lists may be separated by
  // spaces or tabs. The value must be well formed as a whole: stray bytes after a matching tag
  // make it no match, and so do missing quotes.
  const std::pair<const char*, bool> cases[] = {
      {"\"1767225600\"", true},
      {"*", true},
      {"W/\"1767225600\"", true},
      {"\"other\", \"1767225600\"", true},
      {"\"other\",\t\"1767225600\"  ", true},
      {"w/\"1767225600\"", false},
      {"1767225600", false},
      {"\"1767225601\"", false},
      {"\"1767225600\" \xc3\xa9", false},
      {"", false},
  };
  for (const auto& [value, match] : cases) EXPECT_EQ(etag_matches(value, tag), match) << value;
}

TEST(DailyChanges, TenADayPerUserTheEleventhWaitsForMidnight) {
  DayCounts counts;
  const std::int64_t day = 20000 * 86400;
  const std::int64_t noon = day + 43200;
  // take returns nothing when the change is granted and counted, otherwise the seconds left until
  // the next UTC midnight. The tenth call is at noon + 9; the one at noon + 10 is refused with
  // 86400 - 43210 = 43190.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(counts.take("ana", noon + i), std::nullopt) << i;
  EXPECT_EQ(counts.take("ana", noon + 10), std::optional<std::int64_t>(43190));
  EXPECT_EQ(counts.take("ana", day + 86399), std::optional<std::int64_t>(1));
  // A refusal is not counted, another user has their own ten, and midnight
  // gives ten again.
  EXPECT_EQ(counts.take("bo", noon), std::nullopt);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(counts.take("ana", day + 86400 + i), std::nullopt) << i;
  EXPECT_EQ(counts.take("ana", day + 86400 + 10), std::optional<std::int64_t>(86390));
  // Before 1970 reads as day 0 and a full day of waiting.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(counts.take("old", -100), std::nullopt);
  EXPECT_EQ(counts.take("old", -100), std::optional<std::int64_t>(86400));
}

TEST(DailyChanges, AFullTableDropsEarlierDaysBeforeCounting) {
  DayCounts counts;
  const std::int64_t yesterday = 20000 * 86400, today = yesterday + 86400;
  // Fills the table to one below kPruneAt. The user "today" then brings it to kPruneAt with
  // nothing dropped yet, and "next" finds it full: yesterday's entries go, leaving the two users
  // of the current day.
  for (std::size_t i = 0; i + 1 < kPruneAt; ++i) (void)counts.take("u" + std::to_string(i), yesterday);
  (void)counts.take("today", today);
  EXPECT_EQ(counts.size(), kPruneAt);
  (void)counts.take("next", today);
  EXPECT_EQ(counts.size(), 2u);
}

TEST(BrandingReply, MembersInKeyOrderWithNoRowValues) {
  EXPECT_EQ(branding_reply(cloud::Plan::Basic, std::nullopt).dump(),
            "{\"allowed\":false,\"hasLogo\":false,\"logoBytes\":null,\"logoMime\":null,\"name\":\"\",\"updatedAt\":null}");
  BrandingRow row{"Acme", "image/png", 259, 1767225600};
  EXPECT_EQ(branding_reply(cloud::Plan::Max, row).dump(),
            "{\"allowed\":true,\"hasLogo\":true,\"logoBytes\":259,\"logoMime\":\"image/png\",\"name\":\"Acme\","
            "\"updatedAt\":1767225600}");
  // The row and its name stay while the logo fields are emptied, so hasLogo must follow the logo
  // and not the presence of a row.
  row.logo_mime.reset();
  row.logo_bytes.reset();
  EXPECT_EQ(branding_reply(cloud::Plan::Premium, row)["hasLogo"], false);
  EXPECT_EQ(logo_key("ana"), cloud::user_root("ana") + "/.branding/logo");
}

// The catalogue block of a page: {language: {key: text}}.
Json catalogues(std::string_view html) {
  // Matched byte for byte, so changing the order or spacing of the attributes in a page breaks
  // this lookup.
  const std::string open = "<script type=\"application/json\" id=\"zorva-texts\">";
  const auto at = html.find(open);
  EXPECT_NE(at, std::string_view::npos);
  const auto from = at + open.size();
  // The first closing tag ends the block, as it does in a browser, so no text may contain one. A
  // block cut short makes Json::parse throw, which fails the test.
  const auto end = html.find("</script>", from);
  return Json::parse(html.substr(from, end - from));
}

std::set<std::string> placeholders(const std::string& text) {
  std::set<std::string> out;
  static const std::regex re("\\{[a-z]+\\}");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.insert(it->str());
  return out;
}

struct PageCase {
  const char* page;
  std::string_view html;
  std::vector<std::string> languages;
  // The exact number of English texts, to be changed whenever a text is added or removed.
  std::size_t keys;
};

TEST(PublicPages, NineCataloguesWithTheSameKeysAndPlaceholders) {
  const PageCase pages[] = {
      {"share", pages::share_page_html(), {"en", "ru", "uk", "sv", "de", "es", "fr", "it", "pl"}, 30},
      {"portal", pages::portal_page_html(), {"en", "de", "es", "fr", "it", "pl", "ru", "sv", "uk"}, 68},
  };
  for (const PageCase& p : pages) {
    SCOPED_TRACE(p.page);
    ASSERT_FALSE(p.html.empty());
    const Json all = catalogues(p.html);
    std::vector<std::string> order;
    for (auto it = all.begin(); it != all.end(); ++it) order.push_back(it.key());
    std::vector<std::string> expected = p.languages;
    // Json iterates its keys in sorted order, so the expected codes are sorted as well. The order
    // in which the page lists its languages is not checked; a missing or extra language is.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(order, expected);
    const Json& en = all.at("en");
    EXPECT_EQ(en.size(), p.keys);
    for (const std::string& code : p.languages) {
      const Json& cat = all.at(code);
      for (auto it = en.begin(); it != en.end(); ++it) {
        // Stops here because indexing a const Json with an absent key is undefined. English is the
        // reference: each of its keys must exist in the other catalogue, and the equal sizes
        // checked after the loop then rule out extra ones.
        ASSERT_TRUE(cat.contains(it.key())) << code << " lacks " << it.key();
        EXPECT_FALSE(cat[it.key()].get<std::string>().empty()) << code << " " << it.key();
        EXPECT_EQ(placeholders(cat[it.key()]), placeholders(it.value())) << code << " " << it.key();
      }
      EXPECT_EQ(cat.size(), en.size()) << code;
    }
    // Nothing outside the page: no address but the product's links.
    EXPECT_EQ(std::string(p.html).find("src=\"http"), std::string::npos);
    // Forbids every link element, even one to the same server, so styles and icons cannot be
    // brought in that way.
    EXPECT_EQ(std::string(p.html).find("<link"), std::string::npos);
  }
}

TEST(PublicPages, TheTellingEnglishTexts) {
  // The texts are compared after JSON decoding, so a page may write the ellipsis or dash raw or as
  // an escape. Placeholders are still unfilled at this point.
  const Json share = catalogues(pages::share_page_html()).at("en");
  EXPECT_EQ(share["waiting"], "This package is still being uploaded and is not yet ready for download. Please try again later.");
  EXPECT_EQ(share["uses_zorva"], "{name} uses zorva");
  EXPECT_EQ(share["loading"], "Loading\u2026");
  const Json portal = catalogues(pages::portal_page_html()).at("en");
  EXPECT_EQ(portal["err_busy"], "The server is busy \u2014 gave up after 2 minutes. Try again later.");
  EXPECT_EQ(portal["skipped"], "{n} skipped (hidden, empty or duplicate)");
  EXPECT_EQ(portal["done_p"], "{files} \u00b7 {size} \u2014 the recipient has your package.");
}

}  // namespace
}  // namespace zorva::server::branding
