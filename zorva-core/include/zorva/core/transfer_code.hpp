// Random transfer codes: the room names under which two peers meet on the
// signalling server.
#pragma once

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

}  // namespace zorva::core
