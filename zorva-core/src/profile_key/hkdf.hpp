// HKDF with SHA-256 (RFC 5869), extract then expand.
#pragma once

#include <cstdint>
#include <span>

namespace zorva::core {

// Fills `out` (at most 255 * 32 bytes). An empty salt means 32 zero bytes
// (RFC 5869 section 2.2). Returns false when the crypto library fails.
bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace zorva::core
