/*
 * Adds, multiplies and scales byte runs in GF(256), with portable, AVX2 and AVX-512 loops that
 * give the same bytes. The multiplying loops share one pair of nibble tables, built at compile
 * time. The public functions settle the trivial coefficients and empty runs first, then branch on
 * g_kernel, which is set at start-up to the widest kernel the processor has and can be changed
 * through use_kernel. A wide loop handles whole blocks and passes the remaining bytes to a
 * narrower one.
 */
#include "fec/gf256.hpp"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZORVA_GF_X86 1
#endif

namespace zorva::agent::gf256 {
namespace {

// Split multiplication tables: c * x = lo[c][x & 15] ^ hi[c][x >> 4]. They feed
// the byte-shuffle kernels and the portable loop alike.
struct NibbleTables {
  // Rows are 16 bytes long, so this alignment puts each row on a 16-byte boundary, which the
  // _mm_load_si128 calls below require.
  alignas(32) std::uint8_t lo[256][16];
  alignas(32) std::uint8_t hi[256][16];
};

// Splitting works because multiplication distributes over XOR. For c = 2 and x = 0x93, lo[2][3] =
// 0x06 and hi[2][9] = 0x3D, and their XOR is 0x3B, the same as mul(2, 0x93).
constexpr NibbleTables make_nibble_tables() {
  NibbleTables t{};
  for (int c = 0; c < 256; ++c) {
    for (int x = 0; x < 16; ++x) {
      t.lo[c][x] = mul(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(x));
      t.hi[c][x] = mul(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(x << 4));
    }
  }
  return t;
}

constexpr NibbleTables kNibbles = make_nibble_tables();

// memcpy lets the 8-byte steps work at any alignment, and XOR gives the same bytes in either byte
// order. A run of 20 bytes takes two such steps and four single bytes.
void add_portable(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

void mul_add_portable(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t n) {
  const std::uint8_t* lo = kNibbles.lo[c];
  const std::uint8_t* hi = kNibbles.hi[c];
  for (std::size_t i = 0; i < n; ++i) dst[i] ^= lo[src[i] & 15] ^ hi[src[i] >> 4];
}

// Works in place: both lookups read dst[i] before it is overwritten.
void scale_portable(std::uint8_t* dst, std::uint8_t c, std::size_t n) {
  const std::uint8_t* lo = kNibbles.lo[c];
  const std::uint8_t* hi = kNibbles.hi[c];
  for (std::size_t i = 0; i < n; ++i) dst[i] = lo[dst[i] & 15] ^ hi[dst[i] >> 4];
}

#ifdef ZORVA_GF_X86
// The target attribute allows AVX2 in this function alone, so the rest of the file still runs on
// processors without it. Callers must have checked for AVX2 first. Loads and stores are the
// unaligned kind, so dst and src may start anywhere.
__attribute__((target("avx2"))) void add_avx2(std::uint8_t* dst, const std::uint8_t* src,
                                              std::size_t n) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i + 32));
    __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(a0, b0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), _mm256_xor_si256(a1, b1));
  }
  add_portable(dst + i, src + i, n - i);
}

__attribute__((target("avx2"))) void mul_add_avx2(std::uint8_t* dst, const std::uint8_t* src,
                                                  std::uint8_t c, std::size_t n) {
  // The byte shuffle looks up within each 128-bit lane separately, so the 16-byte row has to be
  // present in both lanes.
  const __m256i lo = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(kNibbles.lo[c])));
  const __m256i hi = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(kNibbles.hi[c])));
  // The shuffle writes zero wherever the index byte has its top bit set, so indexes must be cut to
  // 0..15 first.
  const __m256i mask = _mm256_set1_epi8(0x0f);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    __m256i s1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
    // There is no per-byte shift, so the 64-bit shift drags bits of the neighbouring byte into the
    // upper half of each byte; the mask applied after it removes them.
    __m256i p0 = _mm256_xor_si256(
        _mm256_shuffle_epi8(lo, _mm256_and_si256(s0, mask)),
        _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(s0, 4), mask)));
    __m256i p1 = _mm256_xor_si256(
        _mm256_shuffle_epi8(lo, _mm256_and_si256(s1, mask)),
        _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(s1, 4), mask)));
    __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(d0, p0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), _mm256_xor_si256(d1, p1));
  }
  // At most 63 bytes are left here; for n = 100 the loop does 64 and the portable code 36.
  mul_add_portable(dst + i, src + i, c, n - i);
}

__attribute__((target("avx2"))) void scale_avx2(std::uint8_t* dst, std::uint8_t c, std::size_t n) {
  const __m256i lo = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(kNibbles.lo[c])));
  const __m256i hi = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(kNibbles.hi[c])));
  const __m256i mask = _mm256_set1_epi8(0x0f);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    __m256i p = _mm256_xor_si256(
        _mm256_shuffle_epi8(lo, _mm256_and_si256(s, mask)),
        _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(s, 4), mask)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), p);
  }
  scale_portable(dst + i, c, n - i);
}

// g++ 12 warns about the undefined vectors inside its own AVX-512 intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512bw"))) void add_avx512(std::uint8_t* dst, const std::uint8_t* src,
                                                           std::size_t n) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m512i a = _mm512_loadu_si512(dst + i);
    __m512i b = _mm512_loadu_si512(src + i);
    _mm512_storeu_si512(dst + i, _mm512_xor_si512(a, b));
  }
  add_portable(dst + i, src + i, n - i);
}

__attribute__((target("avx512f,avx512bw"))) void mul_add_avx512(std::uint8_t* dst, const std::uint8_t* src,
                                                               std::uint8_t c, std::size_t n) {
  // A 512-bit register has four lanes, so the row is repeated four times.
  const __m512i lo = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(kNibbles.lo[c])));
  const __m512i hi = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(kNibbles.hi[c])));
  const __m512i mask = _mm512_set1_epi8(0x0f);
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    __m512i s0 = _mm512_loadu_si512(src + i);
    __m512i s1 = _mm512_loadu_si512(src + i + 64);
    __m512i p0 = _mm512_xor_si512(_mm512_shuffle_epi8(lo, _mm512_and_si512(s0, mask)),
                                  _mm512_shuffle_epi8(hi, _mm512_and_si512(_mm512_srli_epi64(s0, 4), mask)));
    __m512i p1 = _mm512_xor_si512(_mm512_shuffle_epi8(lo, _mm512_and_si512(s1, mask)),
                                  _mm512_shuffle_epi8(hi, _mm512_and_si512(_mm512_srli_epi64(s1, 4), mask)));
    _mm512_storeu_si512(dst + i, _mm512_xor_si512(_mm512_loadu_si512(dst + i), p0));
    _mm512_storeu_si512(dst + i + 64, _mm512_xor_si512(_mm512_loadu_si512(dst + i + 64), p1));
  }
  // Up to 127 bytes remain, enough for another AVX2 block: n = 200 splits into 128 here, 64 in
  // AVX2 and 8 in the portable loop. This relies on processors with AVX-512 having AVX2 too.
  mul_add_avx2(dst + i, src + i, c, n - i);
}
#pragma GCC diagnostic pop

// Both features are needed: the byte shuffle on 512-bit registers belongs to avx512bw, the loads,
// stores and XOR to avx512f.
bool detect_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

bool detect_avx2() {
  // Static initialisers run before the processor model is filled in.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

// These two must stay above g_kernel. Variables in one source file are initialised from top to
// bottom, and best_kernel reads both.
const bool kHaveAvx2 = detect_avx2();
const bool kHaveAvx512 = detect_avx512();
#else
constexpr bool kHaveAvx2 = false;
constexpr bool kHaveAvx512 = false;
#endif

bool supported(Kernel k) {
  return k == Kernel::Portable || (k == Kernel::Avx2 && kHaveAvx2) || (k == Kernel::Avx512 && kHaveAvx512);
}

Kernel best_kernel() { return kHaveAvx512 ? Kernel::Avx512 : kHaveAvx2 ? Kernel::Avx2 : Kernel::Portable; }

std::atomic<Kernel> g_kernel{best_kernel()};

}  // namespace

// Relaxed order is enough, since the value guards no other data and a thread that still sees the
// former kernel computes the same bytes.
Kernel active_kernel() { return g_kernel.load(std::memory_order_relaxed); }

// A refused kernel leaves the current choice as it was.
bool use_kernel(Kernel k) {
  if (!supported(k)) return false;
  g_kernel.store(k, std::memory_order_relaxed);
  return true;
}

void add_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  if (n == 0) return;
#ifdef ZORVA_GF_X86
  switch (active_kernel()) {
    case Kernel::Avx512: return add_avx512(dst, src, n);
    case Kernel::Avx2: return add_avx2(dst, src, n);
    case Kernel::Portable: break;
  }
#endif
  add_portable(dst, src, n);
}

void mul_add_into(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t n) {
  // Adding zero times src changes nothing, so dst stays untouched.
  if (c == 0 || n == 0) return;
  // Multiplying by 1 is a plain XOR, which needs no table lookups.
  if (c == 1) return add_into(dst, src, n);
#ifdef ZORVA_GF_X86
  switch (active_kernel()) {
    case Kernel::Avx512: return mul_add_avx512(dst, src, c, n);
    case Kernel::Avx2: return mul_add_avx2(dst, src, c, n);
    case Kernel::Portable: break;
  }
#endif
  mul_add_portable(dst, src, c, n);
}

void scale(std::uint8_t* dst, std::uint8_t c, std::size_t n) {
  if (c == 1 || n == 0) return;
  // Unlike in mul_add_into, a zero coefficient has work to do here: the run must be cleared.
  if (c == 0) {
    std::memset(dst, 0, n);
    return;
  }
#ifdef ZORVA_GF_X86
  // Scaling has no AVX-512 version, so both wide kernels share the AVX2 one.
  if (active_kernel() != Kernel::Portable) return scale_avx2(dst, c, n);
#endif
  scale_portable(dst, c, n);
}

}  // namespace zorva::agent::gf256
