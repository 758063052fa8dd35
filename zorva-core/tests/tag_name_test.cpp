/*
 * Feeds tables of inputs to the tag helpers and compares exact results, covering normalisation,
 * reserved names and fitting a suffix into 32 characters.
 */
#include <zorva/core/tag_name.hpp>

#include <gtest/gtest.h>

namespace zorva::core {
namespace {

// The rows also fix which reason wins when several apply: 39 letters and a hyphen report the
// character, not the length, and "1a" reports its length, not its first character. One leading "@"
// is dropped, so "@@abc" still holds a bad one.
TEST(TagName, Normalisation) {
  struct Case {
    std::string in, out;  // out: the tag, or "!" and the reason
  } cases[] = {
      {"", "!empty"},
      {"@", "!empty"},
      {"@@abc", "!invalid character"},
      {"@Alice", "alice"},
      {"ab", "!too short"},
      {std::string(33, 'a'), "!too long"},
      {std::string(32, 'a'), std::string(32, 'a')},
      {"1abc", "!must start with a letter"},
      {"_abc", "!must start with a letter"},
      {"a_1", "a_1"},
      {"abc-d", "!invalid character"},
      {"abc d", "!invalid character"},
      {" abc", "!invalid character"},
      {"abc ", "!invalid character"},
      {"caf\xc3\xa9", "!invalid character"},
      {"Bob_Smith_99", "bob_smith_99"},
      {std::string(39, 'a') + "-", "!invalid character"},
      {"1a", "!too short"},
      {"a@bc", "!invalid character"},
      {"ZORVA", "zorva"},
  };
  for (const auto& c : cases) {
    auto r = normalize_tag(c.in);
    std::string got = r ? *r : "!" + r.error().text;
    EXPECT_EQ(got, c.out) << "'" << c.in << "'";
  }
}

TEST(TagName, ReservedNames) {
  for (const char* yes : {"Admin", "ZORVA", "noReply", "bot", "zorvatag", "ANONYMOUS", "me"})
    EXPECT_TRUE(is_reserved_tag(yes)) << yes;
  // Near misses: the match covers the whole name, so neither "admins" nor "adm" counts.
  for (const char* no : {"admins", "adm", "", "zorva_", "m\xc3\xa9", "b0t"}) EXPECT_FALSE(is_reserved_tag(no)) << no;
}

// Trailing underscores of the base go only when it has to be cut. "abc__" with "_1" fits and keeps
// them, while 30 underscores and "abc" with "_9" are cut to 30 characters, all underscores,
// leaving just the suffix.
TEST(TagName, SuggestionsFit) {
  std::string letters28(28, 'q');
  struct Case {
    std::string base, suffix, out;
  } cases[] = {
      {letters28 + "___", "_42", letters28 + "_42"},
      {"abc__", "_1", "abc___1"},
      {std::string(40, 'x'), "_7", std::string(30, 'x') + "_7"},
      {std::string(30, '_') + "abc", "_9", "_9"},
      {"alice", "", "alice"},
      {std::string(32, 'a'), "", std::string(32, 'a')},
      {"abc", std::string(32, 's'), std::string(32, 's')},
  };
  for (const auto& c : cases) {
    std::string got = truncate_to_fit(c.base, c.suffix);
    EXPECT_EQ(got, c.out) << c.base << " + " << c.suffix;
    EXPECT_LE(got.size(), 32u);
  }
}

}  // namespace
}  // namespace zorva::core
