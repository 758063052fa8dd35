// Text form of hashes in JSON records and files: exactly 64 lowercase
// hexadecimal digits, first digit the high nibble of the first byte.
#pragma once

#include <zorva/core/blake3.hpp>
#include <zorva/core/result.hpp>

#include <string>
#include <string_view>

namespace zorva::core {

namespace proto_texts {
inline constexpr std::string_view kHashWant64 = "invalid hash: want 64 lowercase hex chars";
inline constexpr std::string_view kHashNotHex = "invalid hash: not hex";
}  // namespace proto_texts

// Reads a hash. Errors: "invalid hash: want 64 lowercase hex chars" for a text
// that is not 64 bytes long or holds a capital letter, "invalid hash: not
// hex" for any other character that is not 0-9 or a-f.
Result<Hash> parse_hash_hex(std::string_view text);

// The written form: 64 lowercase hexadecimal digits.
std::string hash_hex(const Hash& hash);

}  // namespace zorva::core
