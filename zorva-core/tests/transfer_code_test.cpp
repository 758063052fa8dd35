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

#include <openssl/evp.h>

#include <map>
#include <sstream>

namespace zorva::core {
namespace {

TEST(TransferCode, WordList) {
  auto words = bip39_english_words();
  ASSERT_EQ(words.size(), 2048u);
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words[1], "ability");
  EXPECT_EQ(words[1024], "length");
  EXPECT_EQ(words.back(), "zoo");
  // The published list's digest (one word per line, final newline).
  std::string joined;
  for (auto w : words) joined += std::string(w) + "\n";
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(joined.data(), joined.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned k = 0; k < len; ++k) hex += "0123456789abcdef"[md[k] >> 4], hex += "0123456789abcdef"[md[k] & 15];
  EXPECT_EQ(hex, "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
}

TEST(TransferCode, WordCodes) {
  auto words = bip39_english_words();
  std::map<std::string_view, int> index;
  for (auto w : words) index[w] = 0;
  std::set<std::string> seen;
  for (int n = 0; n < 500; ++n) {
    std::string code = gen_word_code();
    // Long enough for any public signalling server's 26-byte minimum.
    EXPECT_GE(code.size(), 47u);
    EXPECT_NE(code.front(), '-');
    EXPECT_NE(code.back(), '-');
    std::stringstream in(code);
    int count = 0;
    for (std::string w; std::getline(in, w, '-'); ++count) {
      auto it = index.find(w);
      ASSERT_NE(it, index.end()) << code;
      ++it->second;
    }
    EXPECT_EQ(count, 12) << code;
    seen.insert(code);
  }
  EXPECT_EQ(seen.size(), 500u);
  // 6000 draws over 2048 words: a draw stuck on part of the list leaves
  // most words unused; a uniform one uses about 95 % of them.
  int used = 0;
  for (const auto& [w, k] : index) used += k > 0;
  EXPECT_GT(used, 1800);
}

}  // namespace
}  // namespace zorva::core
