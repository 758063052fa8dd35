/*
 * Turns policy documents, app versions and timestamps from text into values and checks both the
 * values and the wording of refusals. A document goes through parse_version_policy, which gives a
 * VersionPolicy or an error text; accepted ones are rendered back by version_policy_json or handed
 * to judge_client_version with a version, a platform and the current time in Unix seconds. The
 * cases share no state, and the time is an argument, so the exact second of a deadline can be
 * tested without a clock.
 */
#include <gtest/gtest.h>

#include <zorva/server/version_policy.hpp>

namespace zorva::server {
namespace {

TEST(VersionPolicy, ValidDocuments) {
  auto empty = parse_version_policy("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, VersionPolicy{});
  // For minApp and graceUntil a null counts as an absent key, and blanks around the document are
  // accepted. This does not hold for every field: latestApp refuses null in the Refusals table.
  auto nulls = parse_version_policy(R"( {"minApp":null,"graceUntil":null} )");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, VersionPolicy{});

  auto p = parse_version_policy(
      R"({"disabledCaps":["relay"],"minApp":{"windows":"0.28.1","*":"0.27"},"graceUntil":"2025-06-30",)"
      R"("blockedApps":["0.27.0"],"rejectUnversioned":true,"latestApp":"0.29.0","updateUrl":"https://u","notice":"n"})");
  ASSERT_TRUE(p) << p.error().text;
  // The output order is fixed rather than copied from the input: disabledCaps comes first in the
  // document and last here, and "*" moves ahead of "windows" inside minApp.
  EXPECT_EQ(version_policy_json(*p, false),
            R"({"minApp":{"*":"0.27","windows":"0.28.1"},"graceUntil":"2025-06-30","blockedApps":["0.27.0"],)"
            R"("rejectUnversioned":true,"latestApp":"0.29.0","updateUrl":"https://u","notice":"n","disabledCaps":["relay"]})");
  // Unset optional fields are left out, so a default policy prints only rejectUnversioned; the
  // true argument selects the indented form.
  EXPECT_EQ(version_policy_json(VersionPolicy{}, true), "{\n  \"rejectUnversioned\": false\n}");
  EXPECT_EQ(per_platform_get(*p->min_app, "windows"), "0.28.1");
  // Linux has no entry of its own and falls back to "*"; without a "*" entry, as in no_star, the
  // lookup gives nothing.
  EXPECT_EQ(per_platform_get(*p->min_app, "linux"), "0.27");
  PerPlatform no_star;
  no_star.by_platform["linux"] = "1.0";
  EXPECT_FALSE(per_platform_get(no_star, "other"));
}

TEST(VersionPolicy, Refusals) {
  struct Case {
    const char* doc;
    const char* error;  // a prefix of the expected text
  };
  // Wrong JSON types and unknown or repeated fields are reported as "bad JSON", while well-formed
  // JSON with an unusable value names the policy field. Platform entries are checked one by one,
  // key and value together: the bad "linux" version is reported before the later unknown key
  // "zzz", but after the unknown key "aaa".
  const Case cases[] = {
      {R"({"latestApp":null})", "ZORVA_VERSION_POLICY: bad JSON: invalid type: null, expected a string"},
      {R"({"minApp":5})", "ZORVA_VERSION_POLICY: bad JSON: data did not match any variant of untagged enum PerPlatform"},
      {R"({"minApp":{"linux":1}})", "ZORVA_VERSION_POLICY: bad JSON: data did not match any variant of untagged enum PerPlatform"},
      {R"({"minApp":{"Windows":"1.0"}})",
       "ZORVA_VERSION_POLICY: minApp has unknown platform key \"Windows\" (known: windows/linux/macos/android/ios/other/*)"},
      {R"({"minApp":{"linux":"x","zzz":"1.0"}})", "ZORVA_VERSION_POLICY: minApp for \"linux\" is not a version: \"x\""},
      {R"({"minApp":{"aaa":"1.0","linux":"x"}})", "ZORVA_VERSION_POLICY: minApp has unknown platform key \"aaa\""},
      {R"({"minApp":"1.0","graceUntil":"soon"})", "ZORVA_VERSION_POLICY: graceUntil is not RFC 3339: \"soon\""},
      {R"({"blockedApps":["0.27.0","bad"]})", "ZORVA_VERSION_POLICY: blockedApps entry is not a version: \"bad\""},
      {R"({"foo":1})", "ZORVA_VERSION_POLICY: bad JSON: unknown field `foo`, expected one of `minApp`"},
      {R"({"notice":"a","notice":"b"})", "ZORVA_VERSION_POLICY: bad JSON: duplicate field `notice`"},
      {R"("a")", "ZORVA_VERSION_POLICY: bad JSON: invalid type: string \"a\", expected struct VersionPolicy"},
      {R"([])", "ZORVA_VERSION_POLICY: bad JSON: invalid type: sequence, expected struct VersionPolicy"},
      {R"({"rejectUnversioned":"yes"})", "ZORVA_VERSION_POLICY: bad JSON: invalid type: string \"yes\", expected a boolean"},
      {R"({} x)", "ZORVA_VERSION_POLICY: bad JSON: "},
      {R"({)", "ZORVA_VERSION_POLICY: bad JSON: "},
  };
  for (const auto& c : cases) {
    auto r = parse_version_policy(c.doc);
    ASSERT_FALSE(r) << c.doc;
    // A find from the right limited to position 0 matches only at the start, so the table can omit
    // the line and column that follow the message.
    EXPECT_EQ(r.error().text.rfind(c.error, 0), 0u) << c.doc << " -> " << r.error().text;
  }
}

TEST(VersionPolicy, ReaderPositions) {
  // Columns count from 1. The null is reported at its last byte, column 17, whereas the 5 stands
  // in column 10 and is reported at 11, one byte past it. These texts are compared whole, unlike
  // the prefixes above.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"latestApp":null})", "ZORVA_VERSION_POLICY: bad JSON: invalid type: null, expected a string at line 1 column 17"},
      {R"({"minApp":5})",
       "ZORVA_VERSION_POLICY: bad JSON: data did not match any variant of untagged enum PerPlatform at line 1 column 11"},
      {"{}\n x", "ZORVA_VERSION_POLICY: bad JSON: trailing characters at line 2 column 2"},
      {R"("a")", "ZORVA_VERSION_POLICY: bad JSON: invalid type: string \"a\", expected struct VersionPolicy at line 1 column 3"},
  };
  for (const auto& [doc, want] : cases) {
    auto r = parse_version_policy(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error().text, want);
  }
}

TEST(VersionPolicy, AppVersions) {
  struct Case {
    const char* text;
    std::optional<AppVersion> v;
  };
  // Two numeric components are the minimum and a missing third becomes 0. A fourth component and a
  // "-" or "+" suffix are dropped, and leading zeros and outer blanks are ignored. The long digit
  // run exceeds 64 bits and must be refused instead of wrapping round.
  const Case cases[] = {
      {"0.28.1", AppVersion{0, 28, 1}},  {"1.2", AppVersion{1, 2, 0}},
      {"1.2.3.4", AppVersion{1, 2, 3}},  {"1.2.3-beta.1", AppVersion{1, 2, 3}},
      {"1.2.3+7", AppVersion{1, 2, 3}},  {"01.002.3", AppVersion{1, 2, 3}},
      {" 1.2.3 ", AppVersion{1, 2, 3}},  {"7", std::nullopt},
      {"v1.2.3", std::nullopt},          {"1..3", std::nullopt},
      {"1.2.", std::nullopt},            {"1.2.x", std::nullopt},
      {"", std::nullopt},                {"1.123456789012345678901", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse_app_version(c.text);
    EXPECT_EQ(v.has_value(), c.v.has_value()) << c.text;
    // Values are compared only when both sides have one; a mismatch in presence has already been
    // reported above.
    if (v && c.v) EXPECT_EQ(*v, *c.v) << c.text;
  }
}

TEST(VersionPolicy, Timestamps) {
  const std::int64_t day = 1751241600;  // 2025-06-30T00:00:00Z
  EXPECT_EQ(parse_rfc3339("2025-06-30"), day);
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00Z.
  EXPECT_EQ(parse_rfc3339("2025-06-30T12:00:00+02:00"), parse_rfc3339("2025-06-30T10:00:00Z"));
  EXPECT_EQ(parse_rfc3339("2025-06-30 12:00:00z"), day + 12 * 3600);
  // Second 60 is accepted for leap seconds and rolls over into the first second of the next day.
  EXPECT_EQ(parse_rfc3339("2025-06-30T23:59:60Z"), parse_rfc3339("2025-07-01T00:00:00Z"));
  // Times before 1970 are negative, so -1 is a valid result and failure has to be an empty
  // optional.
  EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59Z"), -1);
  EXPECT_TRUE(parse_rfc3339("2024-02-29"));
  // Refused here are impossible dates, a time without an offset, fractional seconds, signs inside
  // number fields, hour 24, and a non-ASCII character where the separator belongs.
  for (const char* bad : {"2025-02-29", "2025-06-30T12:00:00", "2025-06-30T12:00:00.5Z", "2025-+6-30",
                          "2025-06-30T-1:00:00Z", "2025-13-01", "2025-06-31", "2025-06-30T24:00:00Z",
                          "2025-06-30\xC3\xA912:00:00Z", "soon"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(VersionVerdict, TheOrderOfTheTests) {
  using K = VersionVerdict::Kind;
  // Dereferences the parse result without checking it, so each policy text in the table must be a
  // valid document.
  auto policy = [](const char* text) { return *parse_version_policy(text); };
  const std::int64_t deadline = *parse_rfc3339("2025-06-30T00:00:00Z");
  // Blocking compares the raw text: "0.27.0-rc1" and " 0.27.0" pass although both parse as 0.27.0.
  // A blocked version is refused even above the floor. An empty or unreadable version is refused
  // only under rejectUnversioned, and a floor alone does not stop it. Below the floor the client
  // is merely advised until the grace time has passed: at the deadline it is Advise, one second
  // later Refuse, and with no graceUntil it stays Advise. A platform without its own floor or "*"
  // is admitted.
  struct Case {
    const char* policy;
    const char* version;
    const char* platform;
    std::int64_t now;
    K kind;
    const char* refusal;  // name, or "" when not refused
    const char* floor;
  } cases[] = {
      {R"({"blockedApps":["0.27.0"]})", "0.27.0", "linux", deadline, K::Refuse, "blocked", ""},
      {R"({"blockedApps":["0.27.0"]})", "0.27.0-rc1", "linux", deadline, K::Admit, "", ""},
      {R"({"blockedApps":["0.27.0"]})", " 0.27.0", "linux", deadline, K::Admit, "", ""},
      {R"({"blockedApps":["1.0.0"],"minApp":"0.1.0"})", "1.0.0", "linux", deadline, K::Refuse, "blocked", ""},
      {R"({"rejectUnversioned":true})", "", "linux", deadline, K::Refuse, "unversioned", ""},
      {R"({"rejectUnversioned":true})", "dev", "linux", deadline, K::Refuse, "unversioned", ""},
      {R"({"minApp":"9.0.0"})", "", "linux", deadline, K::Admit, "", ""},
      {R"({"minApp":"0.28.0"})", "0.27.9", "other", deadline, K::Advise, "", ""},
      {R"({"minApp":{"windows":"0.28.0"},"graceUntil":{"*":"2025-06-30T00:00:00Z"}})", "0.27.9", "windows",
       deadline + 1, K::Refuse, "belowFloor", "0.28.0"},
      {R"({"minApp":{"windows":"0.28.0"},"graceUntil":{"*":"2025-06-30T00:00:00Z"}})", "0.27.9", "windows",
       deadline, K::Advise, "", ""},
      {R"({"minApp":{"windows":"0.28.0"},"graceUntil":{"*":"2025-06-30T00:00:00Z"}})", "0.1.0", "linux",
       deadline + 1, K::Admit, "", ""},
      {R"({"minApp":"0.28.0","graceUntil":"2025-06-30T00:00:00Z"})", "0.28", "linux", deadline + 1, K::Admit, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " / " + c.version + " / " + c.platform);
    auto v = judge_client_version(policy(c.policy), c.version, c.platform, c.now);
    EXPECT_EQ(v.kind, c.kind);
    // The refusal name and floor are compared only for refused clients; the empty strings in the
    // other rows are placeholders.
    if (v.kind == K::Refuse) {
      EXPECT_STREQ(refusal_name(v.refusal), c.refusal);
      EXPECT_EQ(v.floor, c.floor);
    }
  }
}

}  // namespace
}  // namespace zorva::server
