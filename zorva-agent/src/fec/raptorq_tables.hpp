// Constant tables of RaptorQ (RFC 6330), defined in raptorq_tables.cpp.
#pragma once

#include <cstdint>

namespace zorva::agent::raptorq {

// One row of the systematic index table (RFC 6330 section 5.6).
struct SystematicIndexRow {
  std::uint16_t k_prime;  // K'
  std::uint16_t j;        // J(K'), the systematic index
  std::uint16_t s;        // S(K'), LDPC symbols
  std::uint16_t h;        // H(K'), HDPC symbols
  std::uint16_t w;        // W(K'), LT symbols
};

inline constexpr int kSystematicIndexRows = 477;

extern const std::uint32_t kV0[256];
extern const std::uint32_t kV1[256];
extern const std::uint32_t kV2[256];
extern const std::uint32_t kV3[256];
extern const SystematicIndexRow kSystematicIndices[kSystematicIndexRows];
// f[d] of the degree distribution, d = 0..30 (RFC 6330 section 5.3.5.2).
extern const std::uint32_t kDegreeTable[31];

}  // namespace zorva::agent::raptorq
