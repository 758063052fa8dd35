/*
 * Checks two pure predicates against fixed inputs, one for a single file name and one for a
 * relative path. The name rules sit in a table of input and verdict, so a new rule needs only a
 * new row; the path checks turn on how components join: leading, trailing and doubled slashes, a
 * parent step and total length. The tests share no state and can run in either order.
 */
#include <zorva/agent/names.hpp>

#include <gtest/gtest.h>

#include <string>

using zorva::agent::is_safe_file_name;
using zorva::agent::is_valid_rel_path;

TEST(SafeFileName, Table) {
  // Three bytes in UTF-8, so 85 of them make 255 bytes and 86 make 258: the limit counts bytes,
  // not characters.
  const std::string euro = "\xe2\x82\xac";
  std::string euros85, euros86;
  for (int i = 0; i < 85; ++i) euros85 += euro;
  euros86 = euros85 + euro;
  struct Case {
    std::string name;
    bool safe;
  };
  // A device name is matched without regard to case on the part before the first dot: "nul.tar.gz"
  // fails, but "CON .txt" passes because its stem ends in a space.
  const Case cases[] = {
      {"a", true},
      {"report.pdf", true},
      {".hidden", true},
      {" leading space", true},
      {"\xe6\x96\x87\xe4\xbb\xb6.txt", true},
      {"zero\xe2\x80\x8bwidth", true},
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
      {euros85, true},
      {euros86, false},
      {"", false},
      {".", false},
      {"..", false},
      {"...", false},
      {"name.", false},
      {"name ", false},
      {"a:b", false},
      {"a/b", false},
      {"a\\b", false},
      {"tab\there", false},
      {"c1\xc2\x85", false},
      {"rlo\xe2\x80\xae", false},
      {"bom\xef\xbb\xbf", false},
      {"CON", false},
      {"con", false},
      {"Con.txt", false},
      {"nul.tar.gz", false},
      {"COM1", false},
      {"com9.log", false},
      {"LPT3.doc", false},
      {"COM0", true},
      {"LPT0", true},
      {"COM10", true},
      {"CONX", true},
      {"CONIN$", true},
      {"CON .txt", true},
      {"AUX1", true},
      {".con", true},
      {"xCON", true},
      {"COM", true},
      {"LPT", true},
      // Only well-formed UTF-8 names a file: a Latin-1 byte, a lead byte
      // cut short or followed by an escape character, an overlong "/", a
      // surrogate, a code point past U+10FFFF, a stray continuation byte.
      {"caf\xe9.txt", false},
      {"cut\xe2\x82", false},
      {"n\xe0\x1b[2J", false},
      {"\xc0\xaf", false},
      {"\xed\xa0\x80.txt", false},
      {"\xf4\x90\x80\x80", false},
      {"x\x80", false},
      {"\xef\xbf\xbd.txt", true},  // U+FFFD itself is a letter like any other
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_file_name(c.name), c.safe) << c.name;
}

TEST(RelPath, Forms) {
  EXPECT_TRUE(is_valid_rel_path("Photos/2024/a.jpg"));
  EXPECT_TRUE(is_valid_rel_path("a"));
  EXPECT_FALSE(is_valid_rel_path("/Photos"));
  EXPECT_FALSE(is_valid_rel_path("Photos/"));
  EXPECT_FALSE(is_valid_rel_path("Photos//a.jpg"));
  EXPECT_FALSE(is_valid_rel_path("Photos/../a.jpg"));
  EXPECT_FALSE(is_valid_rel_path("Photos\\a.jpg"));
  EXPECT_FALSE(is_valid_rel_path(""));
  EXPECT_FALSE(is_valid_rel_path("Photos/caf\xe9.jpg"));
  std::string long_path;
  while (long_path.size() <= 4096) long_path += "abcdefgh/";
  // The loop stops at 456 * 9 = 4104 bytes, ending in a slash; this letter keeps the trailing
  // slash from being the reason for the refusal.
  long_path += "x";
  EXPECT_FALSE(is_valid_rel_path(long_path));
}
