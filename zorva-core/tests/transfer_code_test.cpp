#include <gtest/gtest.h>

#include <zorva/core/transfer_code.hpp>

#include <array>
#include <set>
#include <string>

namespace zorva::core {
namespace {

TEST(TransferCode, LengthAlphabetAndSpread) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::array<int, 256> counts{};
  std::set<std::string> seen;
  constexpr int kCodes = 2000;
  for (int n = 0; n < kCodes; ++n) {
    std::string code = gen_code();
    ASSERT_EQ(code.size(), 30u);
    for (unsigned char c : code) {
      ASSERT_NE(alphabet.find(static_cast<char>(c)), std::string::npos) << code;
      ++counts[c];
    }
    seen.insert(code);
  }
  // 150 random bits: no two codes repeat.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCodes));
  // 60000 draws over 32 characters: 1875 expected each; a biased or stuck
  // draw (say, modulo folding onto a few characters) lands far outside this.
  for (char c : alphabet) {
    int k = counts[static_cast<unsigned char>(c)];
    EXPECT_GT(k, 1600) << c;
    EXPECT_LT(k, 2150) << c;
  }
  for (char c : std::string("0189abcz")) EXPECT_EQ(counts[static_cast<unsigned char>(c)], 0);
}

}  // namespace
}  // namespace zorva::core
