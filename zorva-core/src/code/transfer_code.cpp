#include <zorva/core/transfer_code.hpp>

#include <sodium.h>

#include <array>
#include <cstdlib>

namespace zorva::core {
namespace {

#include "bip39_english.inc"

}  // namespace

std::string gen_code() {
  // Without a working generator there is no safe code to hand out.
  if (sodium_init() < 0) std::abort();
  std::string code;
  code.reserve(kCodeLength);
  for (std::size_t i = 0; i < kCodeLength; ++i) {
    // randombytes_uniform rejects the values that would bias the draw.
    code.push_back(kCodeAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kCodeAlphabet.size()))]);
  }
  return code;
}

std::span<const std::string_view> bip39_english_words() { return kBip39English; }

std::string gen_word_code() {
  if (sodium_init() < 0) std::abort();
  std::string code;
  for (std::size_t i = 0; i < kWordCodeWords; ++i) {
    if (i) code += '-';
    code += kBip39English[randombytes_uniform(static_cast<std::uint32_t>(kBip39English.size()))];
  }
  return code;
}

}  // namespace zorva::core
