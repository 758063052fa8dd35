#include "update/update.hpp"

#include <gtest/gtest.h>

namespace zorva::gui {
namespace {

const std::string kSite = "https://zorva.example/";
const std::string kDigest(64, 'a');

Asset asset(std::string platform = std::string(kUpdatePlatform), std::string kind = "installer",
            std::string url = kSite + "dl/z.bin", std::string sha = kDigest, std::string version = "") {
  return {std::move(platform), std::move(kind), "z.bin", std::move(url), std::move(sha), std::move(version)};
}

TEST(UpdateRules, VersionTextsAndComparison) {
  struct Case {
    const char* text;
    bool valid;
    bool newer;  // than 0.28.1
  } cases[] = {
      {"0.28.2", true, true},     {"0.28.1", true, false},   {"0.28.1-rc1", true, false}, {"0.29", true, true},
      {"1.0.0", true, true},      {"0.28.0", true, false},   {"0.28.1.1", true, true},    {"+1.0", false, true},
      {"x.y", false, false},      {"v1.0", false, false},    {"1.0-", false, true},       {"", false, false},
      {"0.28.10", true, true},    {"1.0/../x", false, true}, {"0.0.0", true, false},
      {"99999999999999999999999.0", true, false},  // an overflowing piece counts 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_version_string(c.text), c.valid) << c.text;
    EXPECT_EQ(is_newer(c.text, "0.28.1"), c.newer) << c.text;
  }
  EXPECT_FALSE(is_version_string(std::string(33, '1')));
  EXPECT_TRUE(is_version_string(std::string(32, '1')));
}

TEST(UpdateRules, OfficialSiteIsTheEndpointsOrigin) {
  EXPECT_EQ(official_site("https://zorva.example/api/latest"), "https://zorva.example/");
  EXPECT_EQ(official_site("http://127.0.0.1:8443/api/latest?x"), "http://127.0.0.1:8443/");
  EXPECT_EQ(official_site("ftp://zorva.example/"), std::nullopt);
  EXPECT_EQ(official_site("https:///api"), std::nullopt);
  EXPECT_EQ(official_site("https://user@evil.example/"), std::nullopt);
  EXPECT_EQ(official_site(""), std::nullopt);
}

TEST(UpdateRules, ManifestReading) {
  auto m = parse_manifest(
      R"({"version":"1.0.0","extra":5,"assets":[{"platform":"p","kind":"k","file":"f","url":"u"}]})");
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->version, "1.0.0");
  EXPECT_EQ(m->notes_url, "");
  ASSERT_EQ(m->assets.size(), 1u);
  EXPECT_EQ(m->assets[0].sha256, "");
  for (const char* bad : {R"({"assets":[]})", R"({"version":1})", "not json",
                          R"({"version":"1","assets":[{"platform":"p","kind":"k","file":"f"}]})",
                          R"({"version":"1","version":"2"})"}) {
    auto r = parse_manifest(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text.rfind("bad manifest: ", 0), 0u) << r.error().text;
  }
}

TEST(UpdateRules, AssetChoice) {
  const std::string p(kUpdatePlatform);
  Manifest m{"0.30.0", kSite + "notes", {}};
  struct Case {
    const char* what;
    std::vector<Asset> assets;
    std::optional<std::size_t> chosen;
  } cases[] = {
      {"other platform and kind", {asset("windows-arm64"), asset(p, "portable")}, {}},
      {"63 digits", {asset(p, "installer", kSite + "a", std::string(63, 'a'))}, {}},
      {"non-hex digit", {asset(p, "installer", kSite + "a", std::string(63, 'a') + "g")}, {}},
      {"other host", {asset(p, "installer", "https://evil.example/z.bin")}, {}},
      {"host prefix trick", {asset(p, "installer", "https://zorva.example.evil/z")}, {}},
      {"upper case, trailing newline", {asset(p, "installer", kSite + "a", std::string(64, 'A') + "\n")}, 0},
      {"first of two that qualify", {asset("x"), asset(), asset(p, "installer", kSite + "b")}, 1},
      {"platform compared exactly", {asset(p + " ")}, {}},
  };
  for (auto& c : cases) {
    m.assets = c.assets;
    const auto got = choose_asset(m, kSite);
    if (c.chosen)
      EXPECT_EQ(got, c.assets[*c.chosen]) << c.what;
    else
      EXPECT_EQ(got, std::nullopt) << c.what;
  }
}

TEST(UpdateRules, CheckResult) {
  Manifest m{"0.30.0", kSite + "notes", {asset()}};
  auto r = check_result(m, kSite, "0.28.1");
  ASSERT_TRUE(std::holds_alternative<UpdateAvailable>(r));
  EXPECT_EQ(std::get<UpdateAvailable>(r).info.version, "0.30.0");
  EXPECT_EQ(std::get<UpdateAvailable>(r).info.notes_url, kSite + "notes");
  // Notes elsewhere are dropped; the asset's own version decides.
  m.notes_url = "https://elsewhere.example/notes";
  m.assets[0].version = "0.29.5";
  r = check_result(m, kSite, "0.28.1");
  ASSERT_TRUE(std::holds_alternative<UpdateAvailable>(r));
  EXPECT_EQ(std::get<UpdateAvailable>(r).info.notes_url, "");
  EXPECT_EQ(std::get<UpdateAvailable>(r).info.version, "0.29.5");
  m.assets[0].version = "0.28.1";  // the running version
  EXPECT_TRUE(std::holds_alternative<UpdateUpToDate>(check_result(m, kSite, "0.28.1")));
  m.assets[0].version = "9.0/..";  // newer, but not a version text
  EXPECT_TRUE(std::holds_alternative<UpdateUpToDate>(check_result(m, kSite, "0.28.1")));
  // A newer release without an installable asset is reported up to date.
  m.assets = {asset("other-arch")};
  m.version = "5.0.0";
  EXPECT_TRUE(std::holds_alternative<UpdateUpToDate>(check_result(m, kSite, "0.28.1")));
}

TEST(UpdateRules, DigestComparison) {
  EXPECT_TRUE(digests_match("abCD", "ABcd"));
  EXPECT_FALSE(digests_match("abcd", "abc"));
  EXPECT_FALSE(digests_match("abce", "abcd"));
  EXPECT_EQ(sha256_hex_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zorva::gui
