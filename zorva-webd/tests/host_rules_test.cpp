/*
 * Checks the host's input rules by value: signaling codes, transport and compression options,
 * bandwidth, interfaces, picked paths, upload names and plan sizes. Text or numbers go in, and the
 * result or the exact error text is compared, so rewording a message breaks these tests too. The
 * path and plan tests work on real files in a temporary folder. The plan test also depends on plan
 * state kept outside the objects it passes, so it sets and clears that state in a fixed order
 * around the calls.
 */
#include <gtest/gtest.h>

#include <zorva/agent/hosted_files.hpp>
#include <zorva/signal/limits.hpp>
#include <zorva/test/support.hpp>

#include "host/host_rules.hpp"
#include "main/state.hpp"

using namespace zorva;
using namespace zorva::webd;
namespace fs = std::filesystem;

// The bounds are 26 and 120 inclusive, tested on both sides. Length is judged before the alphabet:
// the text with blanks has 22 characters and gets the length error, although its blanks are not
// allowed either.
TEST(HostRules, CodeStrength) {
  const struct {
    std::string code;
    const char* error;  // empty: passes
  } cases[] = {
      {std::string(26, 'a'), ""},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", ""},
      {"a-b_c" + std::string(21, '9'), ""},
      {std::string(25, 'a'), "code is too short for a public signaling server: have 25 chars, need at least 26"},
      {"short code with blanks", "code is too short for a public signaling server: have 22 chars, need at least 26"},
      {std::string(120, 'z'), ""},
      {std::string(121, 'z'), "code is too long: max 120 chars"},
      {std::string(29, 'a') + ".", "code may only contain letters, digits, '-' and '_'"},
      {std::string(26, 'a') + "\xc3\xa9", "code may only contain letters, digits, '-' and '_'"},
  };
  for (const auto& c : cases) {
    auto r = check_code_strength(c.code);
    // The error is read only when the result is false; success becomes an empty string, which
    // matches the empty entries of the table.
    EXPECT_EQ(r ? std::string() : r.error().text, c.error) << c.code;
  }
}

TEST(HostRules, OptionReaders) {
  for (const char* t : {"QUIC", " udp ", "Udp"}) EXPECT_EQ(parse_transport_preference(t), agent::TransportMode::Quic) << t;
  for (const char* t : {"https", "TCP"}) EXPECT_EQ(parse_transport_preference(t), agent::TransportMode::Https) << t;
  // An unknown word such as "tls" falls back to Auto, as empty text does, and is not an error.
  for (const char* t : {"tls", "auto", ""}) EXPECT_EQ(parse_transport_preference(t), agent::TransportMode::Auto) << t;

  using P = std::pair<std::uint8_t, std::uint8_t>;
  // The wanted pair is algorithm, then level. "Best" gives 2, "fast" 0, and empty text or the
  // unknown "max" gives 1. A ":fast" suffix sets the level when it comes from the environment
  // value, but not in the compress argument: "zstd:fast" with "max" stays at 1. The environment
  // value replaces a lower-case "off" and leaves "OFF" alone.
  const struct {
    const char* compress;
    const char* level;
    std::optional<std::string> env;
    P want;
  } cases[] = {
      {"zstd", "Best", std::nullopt, {1, 2}},
      {"LZ4", "", std::nullopt, {2, 1}},
      {"zstd:fast", "max", std::nullopt, {1, 1}},
      {"gzip", "fast", std::nullopt, {0, 0}},
      {"off", "", std::string("lz4:fast"), {2, 0}},
      {"", "max", std::nullopt, {0, 1}},
      {"OFF", "", std::string("lz4:fast"), {0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(host_compression(c.compress, c.level, c.env), c.want) << c.compress;

  // Megabits per second become bytes per second: 8 * 1,000,000 / 8 = 1,000,000.
  EXPECT_EQ(bandwidth_limit_of(8), 1'000'000u);
  EXPECT_EQ(bandwidth_limit_of(-5), 0u);
  EXPECT_EQ(bandwidth_limit_of(std::nan("")), 0u);
  // 0.000007 * 125,000 is 0.875 bytes per second, which is cut down to 0.
  EXPECT_EQ(bandwidth_limit_of(0.000007), 0u);
  // A product too large for 64 bits is clamped to the maximum.
  EXPECT_EQ(bandwidth_limit_of(1e300), UINT64_MAX);

  auto ifs = read_interfaces({"192.168.1.10", "bogus", " fe80::1 ", "fe80::1%3"});
  // Entries that do not parse, and the one with a "%3" scope, are dropped without an error. The
  // size must hold before the two elements are indexed.
  ASSERT_EQ(ifs.size(), 2u);
  EXPECT_EQ(ifs[0].to_string(), "192.168.1.10");
  EXPECT_EQ(ifs[1].to_string(), "fe80::1");
}

TEST(HostRules, PickedPathsAndUploadNames) {
  test::TempDir dir;
  test::write_file(dir / "a.txt", "a");
  test::write_file(dir / "gone.txt", "g");
  PathSet picked;
  picked.insert(fs::canonical(dir / "a.txt"));
  // The path is made canonical while the file still exists, because fs::canonical fails on a
  // missing one. Removing it afterwards leaves an entry in the set with no file behind it.
  picked.insert(fs::canonical(dir / "gone.txt"));
  fs::remove(dir / "gone.txt");
  const std::string a = (dir / "a.txt").string(), never = (dir / "never").string(), other = (dir / "x").string();
  test::write_file(dir / "x", "x");
  EXPECT_TRUE(require_picked_paths(picked, {}));
  // The second spelling goes through "." and still matches, so paths are compared after resolving
  // and not as text.
  EXPECT_TRUE(require_picked_paths(picked, {a, (dir / "." / "a.txt").string()}));
  // The error carries the first refused path in the order given: "x" exists but was not picked,
  // and it comes before "never".
  EXPECT_EQ(require_picked_paths(picked, {a, other, never}).error().text, other);
  EXPECT_EQ(require_picked_paths(picked, {(dir / "gone.txt").string()}).error().text, (dir / "gone.txt").string());

  EXPECT_EQ(clean_upload_name("  report.pdf  "), std::optional<std::string>("report.pdf"));
  EXPECT_EQ(clean_upload_name(std::string(255, 'n')), std::optional<std::string>(std::string(255, 'n')));
  std::string two_byte;
  // 128 two-byte characters make 256 bytes, one over the limit, which shows that the limit of 255
  // counts bytes and not characters.
  for (int i = 0; i < 128; ++i) two_byte += "\xc3\xa9";
  for (const std::string bad :
       {std::string("a/b"), std::string("a\\b"), std::string("a:b"), std::string("a?b"), std::string("a\tb"),
        std::string("   "), std::string("."), std::string(".."), std::string(""), std::string(256, 'n'), two_byte,
        std::string("a\xc2\x85z"), std::string("a\x7f"), std::string("a|b"), std::string("\"q\"")})
    EXPECT_FALSE(clean_upload_name(bad)) << bad;
}

TEST(HostRules, PlanLimitNotices) {
  EXPECT_EQ(plan_size_text(150 * 1048576ull), "150.0 MB");
  EXPECT_EQ(plan_size_text(100 * 1048576ull), "100.0 MB");
  EXPECT_EQ(plan_size_text(2 * 1073741824ull), "2.0 GB");
  EXPECT_EQ(plan_size_text(512000), "500 KB");

  test::TempDir dir;
  test::write_file(dir / "small.bin", std::string(1000, 's'));
  test::write_file(dir / "exact.bin", std::string(2048, 'e'));
  test::write_file(dir / "big.bin", std::string(3000, 'b'));
  auto hosted = agent::HostedFiles::create();
  // The file to be removed sits in the middle, so the later check of element 1 also shows that the
  // remaining files keep their order.
  for (const char* n : {"small.bin", "big.bin", "exact.bin"}) ASSERT_TRUE(hosted->build_catalog((dir / n).string()));
  std::vector<std::string> notices{"earlier"};
  signal::clear_signal_plan();
  enforce_plan_size_limit(*hosted, notices, "http://pricing.test/");
  EXPECT_EQ(hosted->snapshot().size(), 3u);  // no plan known
  signal::set_signal_plan("free", 0);
  enforce_plan_size_limit(*hosted, notices, "http://pricing.test/");
  EXPECT_EQ(hosted->snapshot().size(), 3u);  // a 0 limit is none
  signal::set_signal_plan("free", 2048);
  enforce_plan_size_limit(*hosted, notices, "http://pricing.test/");
  // Cleared before the assertions, since a failing ASSERT leaves the test at once and would leave
  // the plan set for later tests.
  signal::clear_signal_plan();
  ASSERT_EQ(hosted->snapshot().size(), 2u);
  // 2048 bytes equals the limit and stays; a file must be larger than the limit to be removed.
  EXPECT_EQ(hosted->snapshot()[1].name, "exact.bin");
  // Notices are appended after those already there, and the single new one shows that the two
  // earlier calls added none. Sizes are rounded: 3000 / 1024 is about 2.9 and reads "3 KB".
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "earlier", "big.bin (3 KB) exceeds your free plan limit (2 KB) \xe2\x80\x94 upgrade at "
                                    "http://pricing.test/"}));
}
