// Random transfer codes: the room names under which two peers meet on the
// signalling server.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zorva::core {

// The 32 characters of a transfer code: A to Z, then 2 to 7.
inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Characters of a code made by `gen_code` (150 random bits).
inline constexpr std::size_t kCodeLength = 30;

// A new code of `kCodeLength` characters, each drawn independently and
// uniformly (no modulo bias) from `kCodeAlphabet` with the operating system's
// cryptographically secure generator. Never fails; any thread may call it.
std::string gen_code();

// Words in a code made by `gen_word_code` (12 x 11 = 132 random bits).
inline constexpr std::size_t kWordCodeWords = 12;

// The BIP-39 English word list, 2048 words in their published order.
std::span<const std::string_view> bip39_english_words();

// A new code of `kWordCodeWords` words, each drawn independently and uniformly
// from the BIP-39 English list (repeats allowed), joined with "-". Never
// fails; any thread may call it.
std::string gen_word_code();

}  // namespace zorva::core
