// Arithmetic in GF(256) as RFC 6330 section 5.7 defines it: the field built on the
// polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D) with generator alpha = 2.
//
// Symbol kernels work on byte runs of any length; they pick an AVX2 path at run
// time when the processor has one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zorva::agent::gf256 {

struct Tables {
  std::array<std::uint8_t, 510> exp;  // OCT_EXP: exp[i] = alpha^i, i = 0..509
  std::array<std::uint8_t, 256> log;  // OCT_LOG: log[alpha^i] = i; log[0] unused (0)
};

constexpr Tables make_tables() {
  Tables t{};
  unsigned v = 1;
  for (int i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<std::uint8_t>(v);
    t.exp[i + 255] = static_cast<std::uint8_t>(v);
    t.log[v] = static_cast<std::uint8_t>(i);
    v <<= 1;
    if (v & 0x100) v ^= 0x11D;
  }
  return t;
}

inline constexpr Tables kTables = make_tables();

constexpr std::uint8_t mul(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return kTables.exp[kTables.log[a] + kTables.log[b]];
}

// Multiplicative inverse; `a` must not be 0.
constexpr std::uint8_t inv(std::uint8_t a) { return kTables.exp[255 - kTables.log[a]]; }

// alpha^i for any i >= 0.
constexpr std::uint8_t alpha_pow(std::uint32_t i) { return kTables.exp[i % 255]; }

// The symbol kernels in use: the widest this processor has, unless a test
// picks another. use_kernel returns false for one the processor lacks.
enum class Kernel { Portable, Avx2, Avx512 };
Kernel active_kernel();
bool use_kernel(Kernel k);

// dst[i] ^= src[i]
void add_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);
// dst[i] ^= c * src[i]
void mul_add_into(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t n);
// dst[i] = c * dst[i]
void scale(std::uint8_t* dst, std::uint8_t c, std::size_t n);

}  // namespace zorva::agent::gf256
