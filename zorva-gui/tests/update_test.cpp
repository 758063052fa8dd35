/*
 * Checks the update rules on plain values, with no server: version texts, the site derived from
 * the endpoint, manifest reading, the choice of an asset and the result built from them. A second
 * group covers the advice drawn from the service's limits, first as a pure function of limits,
 * version and time, then as notices added to a `GuiApp`. Most rules are tables of cases run
 * through one loop. The advice tests depend on state outside their own objects, namely the
 * language and the signal slots, so they set the language first, and the last one resets the
 * slots.
 */
#include "update/update.hpp"

#include "i18n/i18n.hpp"
#include "main/app_services.hpp"

#include <gtest/gtest.h>

namespace zorva::gui {
namespace {

const std::string kSite = "https://zorva.example/";
const std::string kDigest(64, 'a');

// The defaults describe an asset that qualifies for this platform and `kSite`, so a case spells
// out only the field it spoils. The empty version means the asset names none of its own.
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
  // The length limit is 32 characters. Both texts are plain digits, so only the length tells them
  // apart.
  EXPECT_FALSE(is_version_string(std::string(33, '1')));
  EXPECT_TRUE(is_version_string(std::string(32, '1')));
}

TEST(UpdateRules, OfficialSiteIsTheEndpointsOrigin) {
  EXPECT_EQ(official_site("https://zorva.example/api/latest"), "https://zorva.example/");
  // The port belongs to the origin and is kept, while path and query go. The result ends in a
  // slash.
  EXPECT_EQ(official_site("http://127.0.0.1:8443/api/latest?x"), "http://127.0.0.1:8443/");
  EXPECT_EQ(official_site("ftp://zorva.example/"), std::nullopt);
  EXPECT_EQ(official_site("https:///api"), std::nullopt);
  // The host here is what follows the "@", so an address with a user part is refused and not
  // reduced to an origin.
  EXPECT_EQ(official_site("https://user@evil.example/"), std::nullopt);
  EXPECT_EQ(official_site(""), std::nullopt);
}

TEST(UpdateRules, ManifestReading) {
  // An unknown key such as "extra" is passed over. A missing "notes_url" or "sha256" reads as
  // empty and is no error at this stage; an asset without a usable digest is turned down later,
  // when one is chosen.
  auto m = parse_manifest(
      R"({"version":"1.0.0","extra":5,"assets":[{"platform":"p","kind":"k","file":"f","url":"u"}]})");
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->version, "1.0.0");
  EXPECT_EQ(m->notes_url, "");
  ASSERT_EQ(m->assets.size(), 1u);
  EXPECT_EQ(m->assets[0].sha256, "");
  // In turn: no version, a version that is a number, text that isn't JSON, an asset without its
  // url, and a key given twice.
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
    // An index into `assets`, or none when no asset qualifies.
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
    // The expected asset comes from the case's own list, so the chosen one must come back as
    // published, with the upper-case digits and the newline still in its digest.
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
  // The asset carries no version here, so the manifest's is reported.
  EXPECT_EQ(std::get<UpdateAvailable>(r).info.version, "0.30.0");
  EXPECT_EQ(std::get<UpdateAvailable>(r).info.notes_url, kSite + "notes");
  // Notes elsewhere are dropped; the asset's own version decides.
  m.notes_url = "https://elsewhere.example/notes";
  // The asset's 0.29.5 now overrides the manifest's 0.30.0. It is still newer than the running
  // 0.28.1, so the update is offered under the asset's number.
  m.assets[0].version = "0.29.5";
  r = check_result(m, kSite, "0.28.1");
  ASSERT_TRUE(std::holds_alternative<UpdateAvailable>(r));
  EXPECT_EQ(std::get<UpdateAvailable>(r).info.notes_url, "");
  EXPECT_EQ(std::get<UpdateAvailable>(r).info.version, "0.29.5");
  m.assets[0].version = "0.28.1";  // the running version
  EXPECT_TRUE(std::holds_alternative<UpdateUpToDate>(check_result(m, kSite, "0.28.1")));
  // The version becomes a directory and a file name when the update is downloaded, so being newer
  // is not enough.
  m.assets[0].version = "9.0/..";  // newer, but not a version text
  EXPECT_TRUE(std::holds_alternative<UpdateUpToDate>(check_result(m, kSite, "0.28.1")));
  // A newer release without an installable asset is reported up to date.
  m.assets = {asset("other-arch")};
  m.version = "5.0.0";
  EXPECT_TRUE(std::holds_alternative<UpdateUpToDate>(check_result(m, kSite, "0.28.1")));
}

TEST(UpdateRules, DigestComparison) {
  EXPECT_TRUE(digests_match("abCD", "ABcd"));
  // A matching beginning is not a match; the lengths must agree as well.
  EXPECT_FALSE(digests_match("abcd", "abc"));
  EXPECT_FALSE(digests_match("abce", "abcd"));
  // The published SHA-256 example for "abc". The download tests compute their expected digests
  // with this same function, so a fixed value is needed to pin it down.
  EXPECT_EQ(sha256_hex_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zorva::gui

namespace zorva::gui {
namespace {

TEST(VersionAdvice, GraceDaysAndTexts) {
  // This is 20807.5 days after the epoch. The half day shows that calendar dates are counted, not
  // hours: midnight of the 21st is twelve hours off and still gives 1.
  const std::int64_t noon_2026_12_20 = 1797768000;  // 2026-12-20 12:00 UTC
  struct Case {
    const char* hard_after;
    std::optional<std::int64_t> days;
  };
  const Case cases[] = {
      {"2026-12-20", 0},          {"2026-12-21T00:00:00Z", 1}, {"2027-01-19", 30}, {"+2026-12-2", -18},
      {"2026-11-31", -19},        // rolls into December 1st
      {"2026-12-2", std::nullopt}, {"2026-13-01", std::nullopt}, {"2026-12-00", std::nullopt},
      {"2026/12/20", std::nullopt}, {"2026-+12-+2", std::nullopt}, {"2026-1a-20", std::nullopt},
      {"2026-12-1\xC3\xA9", std::nullopt},  // the tenth byte does not end a character
      {"", std::nullopt},
  };
  // The date is read from the first ten bytes. "+2026-12-2" has ten and reads as December 2nd, 18
  // days back, while "2026-12-2" has nine and gives none.
  for (const auto& c : cases) EXPECT_EQ(days_until(c.hard_after, noon_2026_12_20), c.days) << c.hard_after;
  EXPECT_EQ(days_until("2026-12-20", -1), std::nullopt);

  // The expected texts are English, so the language is fixed before the first one is built.
  set_language("en");
  signal::Limits l;
  l.min_app = "0.30.0";
  l.hard_after = "2026-12-25";
  EXPECT_EQ(version_advice_text(l, "0.28.1", noon_2026_12_20),
            "Zorva 0.30.0 or newer will soon be required. Open Settings \u2192 General and scroll to Update. About 5 "
            "day(s) of service left.");
  // A notice from the service replaces the built-in sentence, but the sentence about the remaining
  // days is still added after it.
  l.notice = "Please update.";
  // The date is 19 days past. Such a date reads as ending today, not as a negative count.
  l.hard_after = "2026-12-01";
  EXPECT_EQ(version_advice_text(l, "0.28.1", noon_2026_12_20), "Please update. Service ends today.");
  // An unreadable date drops only the sentence about the days; the advice itself stays.
  l.hard_after = "soon";
  EXPECT_EQ(version_advice_text(l, "0.28.1", noon_2026_12_20), "Please update.");
  // Running exactly the minimum version is enough, and then even the service's notice is not
  // shown.
  EXPECT_EQ(version_advice_text(l, "0.30.0", noon_2026_12_20), std::nullopt);
  l.min_app = "";
  EXPECT_EQ(version_advice_text(l, "0.28.1", noon_2026_12_20), std::nullopt);
}

TEST(VersionAdvice, NoticesOncePerRunAndTheRefusalWins) {
  set_language("en");
  GuiApp app;  // no runtime: the update check it asks for does not start
  signal::Limits l;
  l.plan = "free";
  l.min_app = "99.0.0";
  // `update_notice` is handed only the app, so the limits reach it through this slot.
  signal::set_limits_slot(l);
  update_notice(app);
  update_notice(app);
  // Two calls leave one notice. The assertion also guards the index below.
  ASSERT_EQ(app.notices.size(), 1u);
  EXPECT_EQ(app.notices[0],
            "Zorva 99.0.0 or newer will soon be required. Open Settings \u2192 General and scroll to Update.");

  signal::set_upgrade_advice(signal::SignalError{"too old", "upgradeRequired", "", ""});
  update_notice(app);
  update_notice(app);
  // The refusal is drawn in its own framed notice, not as a line of the
  // notices panel.
  EXPECT_EQ(app.notices.size(), 1u);
  // With the flag and the list cleared, having shown the advice before can no longer explain an
  // empty list. What keeps the line out is the refusal, although the limits still ask for 99.0.0.
  app.update_advised_shown = false;
  app.notices.clear();
  update_notice(app);
  EXPECT_TRUE(app.notices.empty());
  // The limits and the refusal live outside `app` and would outlast it, so they are reset for the
  // tests that follow.
  signal::reset_signal_caches();
}

}  // namespace
}  // namespace zorva::gui
