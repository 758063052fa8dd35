// Certificate fingerprints as they travel in texts: 64 hex digits of a SHA-256
// digest, possibly grouped with ":" or white space.
#pragma once

#include <zorva/core/result.hpp>

#include <array>
#include <cstdint>
#include <string_view>

namespace zorva::core {

// Drops tab, line feed, carriage return, space and ":", folds "A"-"F" to lower
// case, then requires exactly 64 lowercase hex digits. Error:
// "invalid fingerprint: need 64 lowercase hex chars".
Result<std::array<std::uint8_t, 32>> parse_fingerprint(std::string_view text);

}  // namespace zorva::core
