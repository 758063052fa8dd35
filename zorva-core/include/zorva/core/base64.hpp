// Standard base64 (RFC 4648 section 4: "A-Za-z0-9+/", "=" padding), the form
// keys, tokens and signatures take inside JSON records and credential stores.
#pragma once

#include <zorva/core/result.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::core {

// Encodes with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Decodes strictly: the padding must be present, no other character or white
// space is allowed, and the unused bits of the last symbol must be zero.
// Errors: "Invalid symbol <byte>, offset <n>.", "Invalid input length.",
// "Invalid padding", "Invalid last symbol <byte>, offset <n>.".
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// base64url without padding (RFC 4648 section 5: "A-Za-z0-9-_"), the form of
// JWT segments and PKCE values. Decoding is as strict as `base64_decode`:
// "=", "+", "/" and any other character outside the alphabet are
// "Invalid symbol <byte>, offset <n>.", a length of 4k+1 is
// "Invalid input length.", non-zero leftover bits "Invalid last symbol ...".
std::string base64url_encode(std::string_view bytes);
Result<std::string> base64url_decode(std::string_view text);

}  // namespace zorva::core
