// The RaptorQ code of one source block size (RFC 6330 section 5.3 and 5.4).
//
// For a block of K source symbols the code is fixed by K' (the systematic index
// table row at or above K). Intermediate symbols C satisfy A * C = D (section
// 5.3.3.4), where D holds S + H zero symbols, the K source symbols and K' - K zero
// padding symbols. Solving A once per K' gives the source part of A^-1, so every
// encoding symbol can be written directly as a GF(256) combination of the K
// source symbols: encoding and decoding of all blocks of that size reuse it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zorva::agent::raptorq {

// Largest block the codec accepts, in source symbols. Blocks the transfer plane
// uses have at most 512; the dense inverse grows with the cube of the size.
inline constexpr std::uint32_t kMaxBlockSymbols = 1024;

struct CodeParams {
  std::uint32_t k_prime = 0;  // K'
  std::uint32_t j = 0;        // J(K')
  std::uint32_t s = 0;        // S: LDPC symbols
  std::uint32_t h = 0;        // H: HDPC symbols
  std::uint32_t w = 0;        // W: LT symbols
  std::uint32_t l = 0;        // L = K' + S + H
  std::uint32_t p = 0;        // P = L - W: permanently inactivated symbols
  std::uint32_t p1 = 0;       // smallest prime >= P
  std::uint32_t b = 0;        // B = W - S
};

// The table row for K source symbols (1 <= k <= 56403).
CodeParams code_params(std::uint32_t k);

// Rand[y, i, m] of RFC 6330 section 5.3.5.1.
std::uint32_t rand(std::uint32_t y, std::uint32_t i, std::uint32_t m);
// Deg[v] of section 5.3.5.2, capped at W - 2.
std::uint32_t degree(std::uint32_t v, std::uint32_t w);

struct Tuple {
  std::uint32_t d, a, b, d1, a1, b1;
};
// Tuple[K', X] of section 5.3.5.4 for internal symbol id X.
Tuple tuple(const CodeParams& p, std::uint32_t isi);

// Indices of the intermediate symbols that Enc[K', C, Tuple[K', X]] adds up
// (section 5.3.5.3), in the order of the algorithm; at most 33 entries.
std::size_t lt_indices(const CodeParams& p, std::uint32_t isi, std::uint32_t out[40]);

// The L x L constraint matrix A for ISIs 0..K'-1 (section 5.3.3.4), row-major.
std::vector<std::uint8_t> constraint_matrix(const CodeParams& p);

// Gauss-Jordan elimination of a rows x width row-major matrix (rows >= n)
// over its first n columns, with row operations over the whole width. Rows
// are permuted through `order`: afterwards row order[i] (i < n) holds unknown
// i with a 1 in column i and 0 in the other first n columns. Returns false when
// the first n columns have rank below n.
bool gauss_jordan(std::uint8_t* mat, std::size_t rows, std::size_t n, std::size_t width,
                  std::vector<std::size_t>& order);

class SystematicCode {
 public:
  // The shared code for blocks of K' = code_params(k).k_prime; built on first use
  // and cached for the life of the process. Safe to call from any thread.
  static std::shared_ptr<const SystematicCode> get(std::uint32_t k);

  // Solves A for the given parameters; fails (nullptr) only if A is singular.
  static std::unique_ptr<SystematicCode> build(const CodeParams& p);

  const CodeParams& params() const { return p_; }

  // Coefficients g[0..k) with encoding symbol ISI = sum g[s] * source[s], for a
  // block of k source symbols (k <= K').
  void coefficients(std::uint32_t isi, std::uint32_t k, std::uint8_t* g) const;

  // Row j of the source part of A^-1: C[j] = sum M[j][s] * source[s], K' entries.
  const std::uint8_t* inverse_row(std::uint32_t j) const { return m_.data() + std::size_t(j) * p_.k_prime; }

 private:
  CodeParams p_;
  std::vector<std::uint8_t> m_;  // L rows of K' bytes
};

}  // namespace zorva::agent::raptorq
