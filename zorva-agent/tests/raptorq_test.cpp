// RaptorQ codec: RFC 6330 tables and facts, golden vectors from an independent
// implementation, and round trips under symbol loss.
#include <zorva/agent/raptorq.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "fec/gf256.hpp"
#include "fec/raptorq_code.hpp"
#include "fec/raptorq_tables.hpp"

namespace zorva::agent {
namespace {

using raptorq::code_params;
using raptorq::SystematicCode;

// The fixed seed makes a failure repeatable: the same n and seed give the same bytes. Each byte is
// the low eight bits of one generator draw, and n = 0 gives an empty vector.
std::vector<std::uint8_t> random_data(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Checks the field's exp and log tables against known values. Each exp entry is the one before it
// times 2, so after 128 comes 256, which reduces to 29 (256 xor 285).
TEST(Gf256, TablesFollowTheRfcField) {
  // OCT_EXP of RFC 6330 section 5.7.3 starts 1, 2, 4, ..., 128, 29, 58, ...
  const std::uint8_t head[16] = {1, 2, 4, 8, 16, 32, 64, 128, 29, 58, 116, 232, 205, 135, 19, 38};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(gf256::kTables.exp[i], head[i]) << i;
  // The powers of 2 repeat after 255 steps, so entry 255 equals entry 0 and entry 509 equals entry
  // 254. With the table running past one period, the sum of two logs, at most 508, can be an index
  // without a modulo.
  EXPECT_EQ(gf256::kTables.exp[254], 142);
  EXPECT_EQ(gf256::kTables.exp[255], 1);
  EXPECT_EQ(gf256::kTables.exp[509], 142);
  // OCT_LOG of section 5.7.4: log(2) = 1, log(3) = 25, log(4) = 2, log(255) = 175.
  EXPECT_EQ(gf256::kTables.log[2], 1);
  EXPECT_EQ(gf256::kTables.log[3], 25);
  EXPECT_EQ(gf256::kTables.log[4], 2);
  EXPECT_EQ(gf256::kTables.log[255], 175);
  // Starts at 1 because zero has no inverse.
  for (int a = 1; a < 256; ++a) EXPECT_EQ(gf256::mul(a, gf256::inv(a)), 1) << a;
}

// Runs the bulk operations under each kernel that can be selected and compares them byte by byte
// with the scalar product. The lengths lie on and beside multiples of 32 and 64 bytes, the AVX2
// and AVX-512 register widths, so the leftover tail is exercised along with the full vectors.
TEST(Gf256, VectorKernelsMatchScalarProducts) {
  const gf256::Kernel best = gf256::active_kernel();
  for (auto kernel : {gf256::Kernel::Portable, gf256::Kernel::Avx2, gf256::Kernel::Avx512}) {
  // A kernel that cannot be selected is skipped, so the test covers fewer kernels on some machines
  // and still passes.
  if (!gf256::use_kernel(kernel)) continue;
  SCOPED_TRACE(static_cast<int>(kernel));
  for (std::size_t n : {0u, 1u, 31u, 32u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u, 1024u, 1031u}) {
    const auto src = random_data(n, 7 + n);
    // Multiplying by 0 must leave the target as it was and by 1 must act as a plain xor; the other
    // constants need real field products.
    for (int c : {0, 1, 2, 0x53, 0xff}) {
      auto dst = random_data(n, 99 + n);
      // Copied before the call, since mul_add_into changes dst in place and the scalar result has
      // to start from the same bytes.
      auto expect = dst;
      for (std::size_t i = 0; i < n; ++i) expect[i] ^= gf256::mul(c, src[i]);
      gf256::mul_add_into(dst.data(), src.data(), c, n);
      EXPECT_EQ(dst, expect) << "n=" << n << " c=" << c;

      auto s = src;
      gf256::scale(s.data(), c, n);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(s[i], gf256::mul(c, src[i]));

      auto x = dst;
      gf256::add_into(x.data(), src.data(), n);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(x[i], dst[i] ^ src[i]);
    }
  }
  }
  // The kernel choice outlives this test, so the one active at the start is put back for the tests
  // that follow.
  gf256::use_kernel(best);
}

TEST(RaptorqTables, SystematicIndexTableRows) {
  using raptorq::kSystematicIndices;
  ASSERT_EQ(raptorq::kSystematicIndexRows, 477);
  struct Row {
    int k, j, s, h, w;
  };
  // Rows of RFC 6330 section 5.6, Table 2.
  const Row rows[] = {{10, 254, 7, 10, 17},    {12, 630, 7, 10, 19},       {18, 682, 11, 10, 29},
                      {511, 800, 37, 10, 523}, {526, 923, 41, 10, 541},    {1050, 536, 59, 11, 1069},
                      {55843, 963, 907, 16, 56393}, {56403, 471, 907, 16, 56951}};
  for (const Row& r : rows) {
    // Rows are found by their K' and not by position, so a wrong K' shows up as a missing row
    // rather than as four wrong numbers.
    const auto* it = std::find_if(kSystematicIndices, kSystematicIndices + 477,
                                  [&](const auto& x) { return x.k_prime == r.k; });
    ASSERT_NE(it, kSystematicIndices + 477) << r.k;
    EXPECT_EQ(it->j, r.j);
    EXPECT_EQ(it->s, r.s);
    EXPECT_EQ(it->h, r.h);
    EXPECT_EQ(it->w, r.w);
  }
  // Trial division up to the square root: for W = 56951 the last divisor tried is 238, because 239
  // squared is 57121.
  const auto prime = [](int n) {
    for (int d = 2; d * d <= n; ++d)
      if (n % d == 0) return false;
    return n > 1;
  };
  for (int i = 0; i < 477; ++i) {
    if (i > 0) {
      // Strictly rising K' means that the first row with K' >= K is also the tightest fit for a
      // block of K symbols.
      EXPECT_LT(kSystematicIndices[i - 1].k_prime, kSystematicIndices[i].k_prime);
    }
    // S and W are primes (section 5.6), and W covers K' and S.
    EXPECT_TRUE(prime(kSystematicIndices[i].s)) << kSystematicIndices[i].k_prime;
    EXPECT_TRUE(prime(kSystematicIndices[i].w)) << kSystematicIndices[i].k_prime;
    EXPECT_GE(kSystematicIndices[i].w, kSystematicIndices[i].k_prime);
  }
}

// A block size is rounded up to the next K' in the table, as 11 to 12 and 512 to 526. The rest
// follows from that row: L = K' + S + H, P = L - W, and P1 is the smallest prime not below P. For
// 512 that is 526 + 41 + 10 = 577, then 577 - 541 = 36, then 37.
TEST(RaptorqTables, CodeParametersForBlockSizes) {
  struct Case {
    std::uint32_t k, k_prime, l, p, p1;
  };
  const Case cases[] = {{1, 10, 27, 10, 11}, {10, 10, 27, 10, 11}, {11, 12, 29, 10, 11},
                        {98, 101, 128, 15, 17}, {512, 526, 577, 36, 37}};
  for (const Case& c : cases) {
    const auto p = code_params(c.k);
    EXPECT_EQ(p.k_prime, c.k_prime) << c.k;
    EXPECT_EQ(p.l, c.l) << c.k;
    EXPECT_EQ(p.p, c.p) << c.k;
    EXPECT_EQ(p.p1, c.p1) << c.k;
  }
}

TEST(RaptorqTables, DegreeDistribution) {
  // f[d] of RFC 6330 section 5.3.5.2, Table 1.
  const std::uint32_t f[31] = {0,       5243,    529531,  704294,  791675,  844104,  879057,  904023,
                               922747,  937311,  948962,  958494,  966438,  973160,  978921,  983914,
                               988283,  992138,  995565,  998631,  1001391, 1003887, 1006157, 1008229,
                               1010129, 1011876, 1013490, 1014983, 1016370, 1017662, 1048576};
  // The thresholds are cumulative and end at 1048576, which is 2^20, one more than the largest v
  // tested below.
  for (int d = 0; d < 31; ++d) EXPECT_EQ(raptorq::kDegreeTable[d], f[d]) << d;
  // Deg[v] = d for f[d-1] <= v < f[d], capped at W - 2.
  EXPECT_EQ(raptorq::degree(0, 1000), 1u);
  // 5242 and 5243 sit on the two sides of f[1], which pins down that a threshold itself belongs to
  // the next degree.
  EXPECT_EQ(raptorq::degree(5242, 1000), 1u);
  EXPECT_EQ(raptorq::degree(5243, 1000), 2u);
  EXPECT_EQ(raptorq::degree(529531, 1000), 3u);
  EXPECT_EQ(raptorq::degree(1017662, 1000), 30u);
  EXPECT_EQ(raptorq::degree(1048575, 1000), 30u);
  // The same v as above, but W = 17 caps the degree at 15 instead of 30.
  EXPECT_EQ(raptorq::degree(1048575, 17), 15u);
}

TEST(RaptorqTables, RandomTablesStartAsInTheRfc) {
  // First entries of V0..V3 (RFC 6330 section 5.5).
  EXPECT_EQ(raptorq::kV0[0], 251291136u);
  // The first two entries and the last one of kV0 would expose a shifted or shortened table; the
  // first entry of each other table catches tables that were swapped.
  EXPECT_EQ(raptorq::kV0[1], 3952231631u);
  EXPECT_EQ(raptorq::kV0[255], 1358307511u);
  EXPECT_EQ(raptorq::kV1[0], 807385413u);
  EXPECT_EQ(raptorq::kV2[0], 1629829892u);
  EXPECT_EQ(raptorq::kV3[0], 1191369816u);
}

// The systematic index J(K') of every row used by blocks of up to 512 symbols
// makes the constraint matrix invertible, and the resulting code reproduces the
// source symbols, encodes the padding symbols as zero, and satisfies the LDPC
// and HDPC relations (RFC 6330 sections 5.3.3 and 5.4).
TEST(RaptorqCode, SystematicEncodingReproducesSourceSymbols) {
  constexpr std::size_t t = 16;
  // Stops at K' = 526, the row that blocks of 512 symbols use.
  for (int i = 0; i < raptorq::kSystematicIndexRows && raptorq::kSystematicIndices[i].k_prime <= 526; ++i) {
    const auto p = code_params(raptorq::kSystematicIndices[i].k_prime);
    const auto code = SystematicCode::build(p);
    ASSERT_TRUE(code) << "singular constraint matrix for K' = " << p.k_prime;
    // Sizes between 200 and 526 stop after the inversion, since the multiplications below grow
    // with the square of L.
    if (p.k_prime > 200 && p.k_prime != 526) continue;  // full check on a sample of sizes

    // Three symbols fewer than K', so the last three places of the block are padding and the zero
    // rule for padding is tested as well.
    const std::uint32_t k = p.k_prime - 3 > 0 ? p.k_prime - 3 : p.k_prime;
    const auto src = random_data(k * t, p.k_prime);
    // C[j] = sum over s of M[j][s] * source[s].
    std::vector<std::uint8_t> c(std::size_t(p.l) * t, 0);
    // Padding symbols are zero and add nothing to the sum, so the inner loop can stop at k instead
    // of K'.
    for (std::uint32_t j = 0; j < p.l; ++j)
      for (std::uint32_t s = 0; s < k; ++s)
        gf256::mul_add_into(c.data() + j * t, src.data() + s * t, code->inverse_row(j)[s], t);
    // Multiplying the constraint matrix by the intermediate symbols must give back the right-hand
    // side that they were solved from. The matrix is stored row by row with L coefficients in
    // each.
    const auto a = raptorq::constraint_matrix(p);
    for (std::uint32_t r = 0; r < p.l; ++r) {
      std::vector<std::uint8_t> acc(t, 0);
      for (std::uint32_t j = 0; j < p.l; ++j) gf256::mul_add_into(acc.data(), c.data() + j * t, a[r * p.l + j], t);
      std::vector<std::uint8_t> expect(t, 0);
      // The first S + H rows are the LDPC and HDPC relations and must give zero. For K' = 10 they
      // are rows 0 to 16; rows 17 to 23 give the seven source symbols, and rows 24 to 26 give the
      // zero padding.
      const std::uint32_t first_lt = p.s + p.h;
      if (r >= first_lt && r - first_lt < k) std::memcpy(expect.data(), src.data() + (r - first_lt) * t, t);
      ASSERT_EQ(acc, expect) << "K'=" << p.k_prime << " row " << r;
    }
  }
}

// Recreates the input that the golden file's symbols were computed from, a 32-bit xorshift stream
// seeded from the length. Changing the seed, a shift or their order would make the stored vectors
// mismatch even with a correct encoder.
std::vector<std::uint8_t> golden_object(std::uint64_t f) {
  std::vector<std::uint8_t> data(f);
  std::uint32_t x = 0x9E3779B9u ^ static_cast<std::uint32_t>(f);
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return data;
}

// Each data line holds the object length, the symbol size, the ESI and the expected symbol in hex.
// The object is rebuilt from its length, encoded as a single block, and the one repair symbol
// named by the ESI is compared.
TEST(RaptorqCode, RepairSymbolsMatchGoldenVectors) {
  std::ifstream in(std::string(ZORVA_TEST_DATA_DIR) + "/raptorq_golden.txt");
  ASSERT_TRUE(in) << "missing raptorq_golden.txt";
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::uint64_t f;
    std::uint32_t t, esi;
    std::string hex;
    ls >> f >> t >> esi >> hex;
    // Two hex digits per byte; a symbol of the wrong length stops the test before anything is
    // encoded.
    ASSERT_EQ(hex.size(), t * 2u);
    const auto data = golden_object(f);
    auto enc = RaptorqEncoder::create(data, {f, static_cast<std::uint16_t>(t), 1, 8});
    ASSERT_TRUE(enc) << enc.error().text;
    const auto& blk = enc->block(0);
    // ESIs number the source symbols first, while repair_symbols counts from the first repair
    // symbol. With 10 source symbols, ESI 12 is repair index 2. This check keeps the unsigned
    // subtraction below from wrapping around.
    ASSERT_GE(esi, blk.source_symbols());
    std::vector<std::uint8_t> sym(t);
    ASSERT_TRUE(blk.repair_symbols(esi - blk.source_symbols(), 1, sym));
    std::string got;
    for (auto b : sym) {
      // Room for two hex digits and the terminating zero that snprintf writes.
      char buf[3];
      std::snprintf(buf, sizeof buf, "%02x", b);
      got += buf;
    }
    EXPECT_EQ(got, hex) << "F=" << f << " T=" << t << " ESI=" << esi;
    ++checked;
  }
  // Without a minimum, a file holding nothing but comment lines would pass with no symbol
  // compared.
  EXPECT_GE(checked, 40);
}

TEST(Raptorq, PayloadIdWireForm) {
  std::uint8_t b[4];
  // The block number takes one byte and the ESI the next three, most significant byte first.
  write_payload_id({3, 0x123456}, b);
  EXPECT_EQ(std::vector<std::uint8_t>(b, b + 4), (std::vector<std::uint8_t>{0x03, 0x12, 0x34, 0x56}));
  EXPECT_EQ(read_payload_id(b), (RaptorqPayloadId{3, 0x123456}));
}

TEST(Raptorq, RejectsParametersOutsideItsLimits) {
  struct Case {
    RaptorqOti oti;
    const char* text;
  };
  // One limit is broken per row. 1020 is no multiple of 8; 32 bytes in symbols of 16 are two
  // symbols, too few for three blocks; 1025 symbols are too many for one block. 257 blocks would
  // not fit the one-byte block number.
  const Case cases[] = {
      {{942574504276ull, 1024, 255, 8}, "raptorq: transfer length too large"},
      {{1000, 1020, 1, 8}, "raptorq: symbol size must be a non-zero multiple of the alignment"},
      {{1000, 0, 1, 8}, "raptorq: symbol size must be a non-zero multiple of the alignment"},
      {{1000, 16, 0, 8}, "raptorq: source block count out of range"},
      {{1000, 16, 257, 8}, "raptorq: source block count out of range"},
      {{32, 16, 3, 8}, "raptorq: more source blocks than symbols"},
      {{1025 * 16, 16, 1, 8}, "raptorq: source block too large"},
  };
  for (const Case& c : cases) {
    auto st = validate_oti(c.oti);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.text);
  }
  // An empty object is valid: a length of zero is not an error.
  EXPECT_TRUE(validate_oti({0, 1024, 1, 8}));
}

TEST(Raptorq, BlockPartitionFollowsTheRfc) {
  // Kt = 10 over Z = 3: blocks of 4, 3, 3.
  const RaptorqOti oti{10 * 16 - 5, 16, 3, 8};
  // 155 bytes in symbols of 16 round up to 10 symbols. 10 = 3 * 3 + 1, so one block gets an extra
  // symbol, and the larger block comes first.
  EXPECT_EQ(raptorq_block_symbols(oti, 0), 4u);
  EXPECT_EQ(raptorq_block_symbols(oti, 1), 3u);
  EXPECT_EQ(raptorq_block_symbols(oti, 2), 3u);
}

// Encodes one block of k symbols of 1024 bytes, loses `lost` of its K + R
// symbols (at random, or the first source symbols with `sources_first`), and decodes from the rest plus as few extra repair
// symbols as needed. Returns the number of extra symbols.
int round_trip_block(std::uint32_t k, std::uint32_t r, std::uint32_t lost, std::uint32_t seed,
                     bool sources_first = false) {
  // Ends 100 bytes short of a whole symbol so that the last one needs padding, except for k = 1,
  // which stays a full 1024 bytes.
  const std::uint64_t f = std::uint64_t(k) * 1024 - (k > 1 ? 100 : 0);
  const auto data = random_data(f, seed);
  const RaptorqOti oti{f, 1024, 1, 8};
  auto enc = RaptorqEncoder::create(data, oti);
  EXPECT_TRUE(enc);
  const auto& blk = enc->block(0);
  // Eight repair symbols beyond r are made up front as the reserve for the loop that adds extra
  // ones.
  std::vector<std::uint8_t> repair(std::size_t(r + 8) * 1024);
  EXPECT_TRUE(blk.repair_symbols(0, r + 8, repair));
  std::vector<std::uint32_t> esis(k + r);
  for (std::uint32_t i = 0; i < k + r; ++i) esis[i] = i;
  std::mt19937 rng(seed);
  if (sources_first) {
    // With lost equal to k this leaves no source symbol at all, just ESIs k to k + r - 1.
    esis.erase(esis.begin(), esis.begin() + lost);
    std::shuffle(esis.begin(), esis.end(), rng);
  } else {
    std::shuffle(esis.begin(), esis.end(), rng);
    // Cutting the end of a shuffled list is the random loss, and what remains also arrives in
    // random order.
    esis.resize(k + r - lost);
  }
  auto dec = RaptorqDecoder::create(oti);
  EXPECT_TRUE(dec);
  auto symbol = [&](std::uint32_t esi) {
    // ESIs below k come from the block itself, the others from the repair buffer: for k = 512, ESI
    // 514 starts at byte 2048.
    return esi < k ? blk.source_symbol(esi) : std::span<const std::uint8_t>(repair.data() + (esi - k) * 1024, 1024);
  };
  for (std::uint32_t esi : esis) dec->add_symbol({0, esi}, symbol(esi));
  int extra = 0;
  // Stops at eight extras, the size of the reserve, so no read goes past the repair buffer.
  while (!dec->complete() && extra < 8) {
    dec->add_symbol({0, k + r + extra}, symbol(k + r + extra));
    ++extra;
  }
  EXPECT_TRUE(dec->complete()) << "k=" << k;
  if (dec->complete()) {
    EXPECT_EQ(dec->take_data(), data) << "k=" << k;
  }
  return extra;
}

TEST(Raptorq, RoundTripsEveryBlockSizeUpTo512WithLossUpToTheRepairBudget) {
  int extra_total = 0, needing_extra = 0;
  for (std::uint32_t k = 1; k <= 512; ++k) {
    // Two percent of k, but at least 2: k = 100 gives 2, k = 150 gives 3 and k = 512 gives 10.
    // Losing r symbols leaves exactly k, the fewest that can carry the block.
    const std::uint32_t r = std::max<std::uint32_t>(2, k * 2 / 100);
    const int extra = round_trip_block(k, r, r, 1000 + k);
    EXPECT_LE(extra, 3) << "k=" << k;
    extra_total += extra;
    needing_extra += extra > 0;
  }
  // Decoding from exactly K symbols fails only rarely (about 1 % of blocks).
  EXPECT_LE(needing_extra, 20);
}

TEST(Raptorq, DecodesABlockFromRepairSymbolsOnly) {
  // Every source symbol lost: the block comes back from repair symbols alone.
  EXPECT_LE(round_trip_block(512, 512, 512, 5, true), 3);
  EXPECT_LE(round_trip_block(37, 37, 37, 6, true), 3);
}

TEST(Raptorq, MultiBlockChunkSurvivesRandomLoss) {
  // 4193971 bytes round up to 4096 symbols, which split evenly into eight blocks of 512.
  const std::uint64_t f = 4 * 1024 * 1024 - 333;
  const auto data = random_data(f, 77);
  const RaptorqOti oti{f, 1024, 8, 8};
  auto enc = RaptorqEncoder::create(data, oti);
  ASSERT_TRUE(enc);
  auto dec = RaptorqDecoder::create(oti);
  ASSERT_TRUE(dec);
  std::mt19937 rng(3);
  std::vector<std::uint8_t> rep(40 * 1024);
  for (std::size_t b = 0; b < enc->block_count(); ++b) {
    const auto& blk = enc->block(b);
    ASSERT_TRUE(blk.repair_symbols(0, 40, rep));
    // Drops about 5 in 100 source symbols, some 26 of 512, which the 40 repair symbols of the
    // block have to make up for.
    for (std::uint32_t e = 0; e < blk.source_symbols(); ++e)
      if (rng() % 100 >= 5) dec->add_symbol({blk.sbn(), e}, blk.source_symbol(e));
    for (std::uint32_t o = 0; o < 40; ++o)
      dec->add_symbol({blk.sbn(), blk.source_symbols() + o}, std::span(rep).subspan(o * 1024, 1024));
  }
  ASSERT_TRUE(dec->complete());
  EXPECT_EQ(dec->take_data(), data);
}

// 3000 bytes make three symbols. add_symbol returns true for the symbol that completes the object,
// so false covers both a refused symbol and one that was taken while others are still needed.
TEST(Raptorq, DecoderIgnoresDuplicatesAndForeignSymbols) {
  const auto data = random_data(3000, 1);
  const RaptorqOti oti{3000, 1024, 1, 8};
  auto enc = RaptorqEncoder::create(data, oti);
  ASSERT_TRUE(enc);
  auto dec = RaptorqDecoder::create(oti);
  ASSERT_TRUE(dec);
  const auto& blk = enc->block(0);
  EXPECT_FALSE(dec->add_symbol({0, 0}, blk.source_symbol(0)));
  EXPECT_FALSE(dec->add_symbol({0, 0}, blk.source_symbol(0)));                  // duplicate
  EXPECT_FALSE(dec->add_symbol({1, 1}, blk.source_symbol(1)));                  // no block 1
  EXPECT_FALSE(dec->add_symbol({0, 1}, blk.source_symbol(1).subspan(0, 100)));  // wrong size
  // The same ESI was just refused for its size. That must not count as received, or the full
  // symbol would be dropped as a duplicate and the block could not complete.
  EXPECT_FALSE(dec->add_symbol({0, 1}, blk.source_symbol(1)));
  EXPECT_TRUE(dec->add_symbol({0, 2}, blk.source_symbol(2)));
  const auto out = dec->take_data();
  EXPECT_EQ(out, data);
  // The last symbol is padded with zeros.
  EXPECT_EQ(blk.source_symbol(2)[3000 - 2048], 0);
}

}  // namespace
}  // namespace zorva::agent
