/*
 * Turns a block's symbol count into a matrix that gives each encoding symbol as a mix of source
 * symbols. SystematicCode::get rounds the count up to a table row, and build inverts that row's
 * constraint matrix once under a lock. Later calls to coefficients only add up rows of the stored
 * inverse. The matrix and the coefficients both take their index lists from lt_indices, so a
 * change there alters the code itself, and both peers must agree on it.
 */
#include "fec/raptorq_code.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>

#include "fec/gf256.hpp"
#include "fec/raptorq_tables.hpp"

namespace zorva::agent::raptorq {
namespace {

bool is_prime(std::uint32_t n) {
  if (n < 2) return false;
  for (std::uint32_t d = 2; d * d <= n; ++d)
    if (n % d == 0) return false;
  return true;
}

}  // namespace

// Works in place without moving any row: only order is swapped. A false return leaves mat partly
// reduced, so the caller has to discard it.
bool gauss_jordan(std::uint8_t* mat, std::size_t rows, std::size_t n, std::size_t width,
                  std::vector<std::size_t>& order) {
  order.resize(rows);
  std::iota(order.begin(), order.end(), std::size_t{0});
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t pick = rows;
    for (std::size_t r = c; r < rows; ++r) {
      if (mat[order[r] * width + c] != 0) {
        pick = r;
        break;
      }
    }
    if (pick == rows) return false;
    std::swap(order[c], order[pick]);
    std::uint8_t* prow = mat + order[c] * width;
    // Earlier pivots have already cleared the columns left of c in this row, so scaling and
    // elimination can start at c.
    gf256::scale(prow + c, gf256::inv(prow[c]), width - c);
    // Clearing the rows above the pivot as well as those below makes back-substitution
    // unnecessary.
    for (std::size_t r = 0; r < rows; ++r) {
      if (r == c) continue;
      std::uint8_t* row = mat + order[r] * width;
      const std::uint8_t f = row[c];
      if (f != 0) gf256::mul_add_into(row + c, prow + c, f, width - c);
    }
  }
  return true;
}

// The binary search relies on the table being sorted by K'. As arithmetic, K' = 10, S = 7, H = 10
// and W = 17 give L = 27, P = 10, P1 = 11 and B = 10.
CodeParams code_params(std::uint32_t k) {
  const SystematicIndexRow* row = std::lower_bound(
      kSystematicIndices, kSystematicIndices + kSystematicIndexRows, k,
      [](const SystematicIndexRow& r, std::uint32_t v) { return r.k_prime < v; });
  // For k beyond the table K' ends up smaller than k, so callers must bound k beforehand.
  if (row == kSystematicIndices + kSystematicIndexRows) --row;
  CodeParams p;
  p.k_prime = row->k_prime;
  p.j = row->j;
  p.s = row->s;
  p.h = row->h;
  p.w = row->w;
  p.l = p.k_prime + p.s + p.h;
  p.p = p.l - p.w;
  p.p1 = p.p;
  while (!is_prime(p.p1)) ++p.p1;
  p.b = p.w - p.s;
  return p;
}

std::uint32_t rand(std::uint32_t y, std::uint32_t i, std::uint32_t m) {
  const std::uint32_t x0 = (y + i) & 0xff;
  const std::uint32_t x1 = ((y >> 8) + i) & 0xff;
  const std::uint32_t x2 = ((y >> 16) + i) & 0xff;
  const std::uint32_t x3 = ((y >> 24) + i) & 0xff;
  return (kV0[x0] ^ kV1[x1] ^ kV2[x2] ^ kV3[x3]) % m;
}

std::uint32_t degree(std::uint32_t v, std::uint32_t w) {
  std::uint32_t d = 1;
  while (d < 30 && v >= kDegreeTable[d]) ++d;
  return std::min(d, w - 2);
}

Tuple tuple(const CodeParams& p, std::uint32_t x) {
  // The multiplier is kept odd: j = 1 gives 54588, which becomes 54589.
  std::uint32_t a_mul = 53591 + p.j * 997;
  if (a_mul % 2 == 0) a_mul += 1;
  const std::uint32_t b_add = 10267 * (p.j + 1);
  const std::uint32_t y = b_add + x * a_mul;  // mod 2^32
  Tuple t;
  t.d = degree(rand(y, 0, 1u << 20), p.w);
  t.a = 1 + rand(y, 1, p.w - 1);
  t.b = rand(y, 2, p.w);
  t.d1 = t.d < 4 ? 2 + rand(x, 3, 2) : 2;
  t.a1 = 1 + rand(x, 4, p.p1 - 1);
  t.b1 = rand(x, 5, p.p1);
  return t;
}

// The first walk steps through the W LT columns, the second through the P columns after them. The
// second runs modulo the prime P1 and skips values from P upwards. Its step is between 1 and P1 -
// 1, so it reaches every residue and the skipping loops end.
std::size_t lt_indices(const CodeParams& p, std::uint32_t isi, std::uint32_t out[40]) {
  const Tuple t = tuple(p, isi);
  std::size_t n = 0;
  std::uint32_t b = t.b;
  out[n++] = b;
  for (std::uint32_t j = 1; j < t.d; ++j) {
    b = (b + t.a) % p.w;
    out[n++] = b;
  }
  std::uint32_t b1 = t.b1;
  while (b1 >= p.p) b1 = (b1 + t.a1) % p.p1;
  out[n++] = p.w + b1;
  for (std::uint32_t j = 1; j < t.d1; ++j) {
    b1 = (b1 + t.a1) % p.p1;
    while (b1 >= p.p) b1 = (b1 + t.a1) % p.p1;
    out[n++] = p.w + b1;
  }
  return n;
}

// Row order is S LDPC rows, H HDPC rows, then K' LT rows; build depends on it when it places the
// source symbols.
std::vector<std::uint8_t> constraint_matrix(const CodeParams& p) {
  const std::size_t l = p.l;
  std::vector<std::uint8_t> a(l * l, 0);
  auto at = [&](std::size_t r, std::size_t c) -> std::uint8_t& { return a[r * l + c]; };

  // LDPC rows (section 5.3.3.3): G_LDPC,1 with its circulant pattern, I_S, G_LDPC,2.
  for (std::uint32_t i = 0; i < p.b; ++i) {
    // With S = 7, column 8 starts at row 1 with step 2 and sets rows 1, 3 and 5.
    const std::uint32_t step = 1 + i / p.s;
    std::uint32_t b = i % p.s;
    at(b, i) ^= 1;
    b = (b + step) % p.s;
    at(b, i) ^= 1;
    b = (b + step) % p.s;
    at(b, i) ^= 1;
  }
  for (std::uint32_t i = 0; i < p.s; ++i) at(i, p.b + i) = 1;
  for (std::uint32_t i = 0; i < p.s; ++i) {
    at(i, p.w + i % p.p) ^= 1;
    at(i, p.w + (i + 1) % p.p) ^= 1;
  }

  // HDPC rows: G_HDPC = MT * GAMMA, then I_H. With GAMMA[i][j] = alpha^(i-j) for
  // i >= j, row r of G_HDPC is G[r][j] = MT[r][j] + alpha * G[r][j+1], built from
  // the right.
  const std::uint32_t ks = p.k_prime + p.s;
  std::vector<std::uint8_t> mt(std::size_t(p.h) * ks, 0);
  for (std::uint32_t j = 0; j + 1 < ks; ++j) {
    const std::uint32_t r1 = rand(j + 1, 6, p.h);
    // The added offset lies between 1 and H - 1, so r2 differs from r1 and the column gets two
    // ones.
    const std::uint32_t r2 = (r1 + rand(j + 1, 7, p.h - 1) + 1) % p.h;
    mt[std::size_t(r1) * ks + j] = 1;
    mt[std::size_t(r2) * ks + j] = 1;
  }
  for (std::uint32_t r = 0; r < p.h; ++r) mt[std::size_t(r) * ks + ks - 1] = gf256::alpha_pow(r);
  for (std::uint32_t r = 0; r < p.h; ++r) {
    std::uint8_t acc = 0;
    for (std::uint32_t j = ks; j-- > 0;) {
      acc = static_cast<std::uint8_t>(mt[std::size_t(r) * ks + j] ^ gf256::mul(2, acc));
      at(p.s + r, j) = acc;
    }
    at(p.s + r, ks + r) = 1;
  }

  // LT rows for the source and padding symbols, ISI 0..K'-1.
  std::uint32_t idx[40];
  for (std::uint32_t x = 0; x < p.k_prime; ++x) {
    const std::size_t n = lt_indices(p, x, idx);
    // XOR makes a repeated index cancel, just as adding the same inverse row twice does in
    // coefficients.
    for (std::size_t i = 0; i < n; ++i) at(p.s + p.h + x, idx[i]) ^= 1;
  }
  return a;
}

std::unique_ptr<SystematicCode> SystematicCode::build(const CodeParams& p) {
  // Solve A * X = E, where E selects the source and padding rows of D: X is the
  // source part of A^-1.
  const std::size_t l = p.l, kp = p.k_prime, width = l + kp;
  const std::vector<std::uint8_t> a = constraint_matrix(p);
  std::vector<std::uint8_t> aug(l * width, 0);
  for (std::size_t r = 0; r < l; ++r) {
    std::memcpy(aug.data() + r * width, a.data() + r * l, l);
    // The first S + H rows stay zero on the right because their symbols in D are zero.
    if (r >= p.s + p.h) aug[r * width + l + (r - p.s - p.h)] = 1;
  }
  std::vector<std::size_t> order;
  if (!gauss_jordan(aug.data(), l, l, width, order)) return nullptr;
  auto code = std::unique_ptr<SystematicCode>(new SystematicCode());
  code->p_ = p;
  code->m_.resize(l * kp);
  // Undoes the row permutation, so row j of m_ belongs to intermediate symbol j.
  for (std::size_t j = 0; j < l; ++j)
    std::memcpy(code->m_.data() + j * kp, aug.data() + order[j] * width + l, kp);
  return code;
}

std::shared_ptr<const SystematicCode> SystematicCode::get(std::uint32_t k) {
  static std::mutex mu;
  static std::map<std::uint32_t, std::shared_ptr<const SystematicCode>> cache;
  const CodeParams p = code_params(k);
  // Held while a code is built: the first chunk of a size pays once, and every
  // other caller waits for the same result instead of building it again.
  std::lock_guard lock(mu);
  // Sizes that round up to the same K' share one entry. A failed build leaves the slot null, so
  // the caller gets null and the next call tries again.
  auto& slot = cache[p.k_prime];
  if (!slot) slot = build(p);
  return slot;
}

// Padding symbols are zero, so leaving out columns k to K' - 1 loses nothing. The isi must already
// count the padding: repair symbol K + o is passed as K' + o.
void SystematicCode::coefficients(std::uint32_t isi, std::uint32_t k, std::uint8_t* g) const {
  std::memset(g, 0, k);
  std::uint32_t idx[40];
  const std::size_t n = lt_indices(p_, isi, idx);
  for (std::size_t i = 0; i < n; ++i) gf256::add_into(g, inverse_row(idx[i]), k);
}

}  // namespace zorva::agent::raptorq
