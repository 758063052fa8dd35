/*
 * Checks the BLAKE3 code in two independent ways: against the output of the b3sum program, and
 * against a slow tree built here from single chunks and parent nodes. The reference functions
 * split the input by the BLAKE3 rule and recurse, so the fast subtree, multi-part and merge
 * functions can be compared with them at any size. A chaining value (CV) belongs to an inner node,
 * while the top node is computed differently, which is why each reference has a separate root
 * step.
 */
#include <zorva/core/blake3.hpp>
#include <zorva/core/proto.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <vector>

namespace zorva::core {
namespace {

using test::TempDir;

std::span<const std::uint8_t> bytes_of(const std::string& s) { return as_bytes(s); }

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// What the real b3sum prints for `file` (the hash only), with extra options.
std::string b3sum(const std::filesystem::path& file, const std::string& options = "") {
  // The options go in unquoted, so that they can carry a shell redirection; the keyed mode uses
  // this to feed the key through standard input.
  auto r = test::run_command("b3sum --no-names " + options + " '" + file.string() + "'");
  EXPECT_EQ(r.status, 0) << "b3sum " << options << " " << file;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

Blake3Key test_key() {
  Blake3Key k;
  // Gives the bytes 0xa0, 0xa1 and so on, all different, so a key read in the wrong order would
  // change the hash.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xa0 + i);
  return k;
}

TEST(Blake3, MatchesB3sumPlainKeyedAndDerived) {
  // Without the program there is nothing to compare with, so the test fails instead of passing
  // unchecked.
  ASSERT_TRUE(test::have_program("b3sum"));
  TempDir dir;
  const Blake3Key key = test_key();
  test::write_file(dir / "key", std::string(key.begin(), key.end()));
  const std::string keyed_opt = "--keyed < '" + (dir / "key").string() + "'";

  // Covers empty input, the sizes just around one 1024-byte chunk, 64 chunks plus one byte, and
  // 100 MiB.
  for (std::size_t size : {0ul, 1ul, 1023ul, 1024ul, 1025ul, 65537ul, 100ul << 20}) {
    SCOPED_TRACE(size);
    const std::string data = test::random_bytes(size, size + 7);
    const auto file = dir / ("in-" + std::to_string(size));
    test::write_file(file, data);

    EXPECT_EQ(hash_hex(blake3_hash(bytes_of(data))), b3sum(file));
    EXPECT_EQ(hash_hex(blake3_keyed_hash(key, bytes_of(data))), b3sum(file, keyed_opt));
    if (size > (1u << 20)) continue;  // one large input is enough for the modes below
    EXPECT_EQ(hash_hex(blake3_derive_key("zorva test context", bytes_of(data))),
              b3sum(file, "--derive-key 'zorva test context'"));

    // Incremental feeding in uneven pieces gives the same hash.
    Blake3Hasher h;
    for (std::size_t pos = 0; pos < size;) {
      // Piece sizes run 1, 2, 4, 8 and so on at first and never exceed 1500, so the cuts fall
      // inside chunks as well as across their borders.
      const std::size_t n = std::min<std::size_t>(size - pos, 1 + pos % 1500);
      h.update(std::string_view(data).substr(pos, n));
      pos += n;
    }
    EXPECT_EQ(hash_hex(h.finalize()), b3sum(file));

    // Extendable output: the first 32 bytes are the hash, the rest continue it.
    std::vector<std::uint8_t> xof(100);
    // Called after the first finalize on the same hasher, so finalize must leave its state usable.
    // 100 bytes need more than one 64-byte output block.
    h.finalize(xof);
    EXPECT_EQ(hex(xof), b3sum(file, "--length 100"));
  }
}

// The tree built from nothing but single chunks and parent nodes (the
// one-block compression path), to check the many-chunk SIMD path against.
Hash reference_cv(std::span<const std::uint8_t> in, std::uint64_t counter) {
  if (in.size() <= kBlake3ChunkLen) return blake3_chunk_cv(in, counter);
  // Rounds up, so 1025 bytes count as two chunks.
  const std::uint64_t chunks = (in.size() + kBlake3ChunkLen - 1) / kBlake3ChunkLen;
  // The left side takes the largest power of two below the chunk count, so the right side is never
  // empty: 5 chunks split 4 and 1, and 4 split 2 and 2.
  const std::uint64_t left = std::bit_floor(chunks - 1);
  return blake3_parent_cv(reference_cv(in.first(left * kBlake3ChunkLen), counter),
                          reference_cv(in.subspan(left * kBlake3ChunkLen), counter + left));
}

// Differs from reference_cv only at the top, where the two halves meet in a root node. Input of
// one chunk goes straight to blake3_hash and would prove nothing, so the test sizes start at 1025.
Hash reference_root(std::span<const std::uint8_t> in) {
  if (in.size() <= kBlake3ChunkLen) return blake3_hash(in);
  const std::uint64_t chunks = (in.size() + kBlake3ChunkLen - 1) / kBlake3ChunkLen;
  const std::uint64_t left = std::bit_floor(chunks - 1);
  return blake3_parent_root(reference_cv(in.first(left * kBlake3ChunkLen), 0),
                            reference_cv(in.subspan(left * kBlake3ChunkLen), left));
}

TEST(Blake3Tree, ChunksAndParentsRebuildTheHash) {
  // 3073 bytes make four chunks with a single byte in the last; the largest size makes 1025
  // chunks, so one lone chunk hangs off the right of the root.
  for (std::size_t size : {1025ul, 2048ul, 3073ul, 8192ul, (1ul << 20) + 5}) {
    SCOPED_TRACE(size);
    const std::string data = test::random_bytes(size, size);
    EXPECT_EQ(reference_root(bytes_of(data)), blake3_hash(data));
  }
  // One chunk: its CV is not its root, and its counter changes it.
  const std::string one = test::random_bytes(1000, 3);
  EXPECT_NE(blake3_chunk_cv(bytes_of(one), 0), blake3_hash(one));
  EXPECT_NE(blake3_chunk_cv(bytes_of(one), 0), blake3_chunk_cv(bytes_of(one), 1));
}

TEST(Blake3Tree, SubtreeCvMatchesTheChunkByChunkTree) {
  const std::string data = test::random_bytes(4096 * kBlake3ChunkLen, 11);
  const auto all = bytes_of(data);
  // Whole power-of-two subtrees (beyond one many-chunk batch too), at counter 0
  // and at an aligned counter far from 0; then ragged subtrees.
  for (std::uint64_t chunks = 1; chunks <= 4096; chunks *= 2) {
    // A multiple of the subtree size, as a subtree's first chunk index has to be in a whole tree.
    for (std::uint64_t counter : {std::uint64_t{0}, chunks * 12345}) {
      SCOPED_TRACE(testing::Message() << chunks << " chunks at " << counter);
      auto in = all.first(chunks * kBlake3ChunkLen);
      EXPECT_EQ(blake3_subtree_cv(in, counter), reference_cv(in, counter));
    }
  }
  for (std::size_t len : {0ul, 1ul, 1024ul + 1, 5 * 1024ul + 17, 300 * 1024ul + 1000, 1000 * 1024ul}) {
    SCOPED_TRACE(len);
    auto in = all.first(len);
    // The longest of these inputs has 1000 chunks, so starting at chunk 1024 keeps each one
    // aligned.
    EXPECT_EQ(blake3_subtree_cv(in, 1024), reference_cv(in, 1024));
  }
}

// The expected value is the CV of the same bytes in one piece, so where the cuts fall must make no
// difference.
TEST(Blake3Tree, SubtreeCvOfPartsMatchesTheJoinedInput) {
  const std::string data = test::random_bytes(256 * kBlake3ChunkLen + 5000, 21);
  const auto all = bytes_of(data);
  // Cuts (part lengths, the last part takes the rest): on chunk boundaries,
  // through chunks, a part inside one chunk, empty parts, more straddled
  // chunks than the stack holds; whole batches and ragged lengths.
  struct Case {
    std::size_t len;
    std::vector<std::size_t> cuts;
  };
  // In the case {1024, {1, 1022}} the parts are 1, 1022 and 1 bytes, all inside one chunk; the 20
  // cuts of 1000 bytes make many chunks straddle two parts.
  const std::vector<Case> cases = {
      {256 * 1024, {}},
      {256 * 1024, {64 * 1024, 64 * 1024, 64 * 1024}},
      {256 * 1024, {65'500, 65'536, 300, 0, 65'536}},
      {256 * 1024, {100, 200, 65'536 + 7}},
      {256 * 1024, {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000,
                    1000, 1000, 1000, 1000, 1000}},
      {128 * 1024, {4097, 60'000}},
      {1024, {1, 1022}},
      {100 * 1024, {50 * 1024 + 3}},
      {256 * 1024 + 5000, {70'000}},
      {3000, {1000}},
  };
  for (const auto& c : cases) {
    for (std::uint64_t counter : {std::uint64_t{0}, std::uint64_t{256 * 7}}) {
      SCOPED_TRACE(testing::Message() << c.len << " bytes in " << c.cuts.size() + 1 << " parts at " << counter);
      std::vector<std::span<const std::uint8_t>> parts;
      std::size_t at = 0;
      for (std::size_t cut : c.cuts) {
        parts.push_back(all.subspan(at, cut));
        at += cut;
      }
      // Always added, so a case without cuts becomes a single part.
      parts.push_back(all.subspan(at, c.len - at));
      EXPECT_EQ(blake3_subtree_cv_parts(parts, counter), blake3_subtree_cv(all.first(c.len), counter));
    }
  }
}

// Splits as reference_cv does, but over ready-made CVs. It needs at least one, since size() - 1
// would wrap around for an empty span.
Hash reference_merge(std::span<const Hash> cvs) {
  if (cvs.size() == 1) return cvs[0];
  const std::size_t left = std::bit_floor(cvs.size() - 1);
  return blake3_parent_cv(reference_merge(cvs.first(left)), reference_merge(cvs.subspan(left)));
}

TEST(Blake3Tree, MergingManyCvsAtOnceBuildsTheSameTree) {
  std::vector<Hash> cvs(5000);
  // Any distinct hashes will do as leaves, because merging looks only at the CVs and their order.
  for (std::size_t i = 0; i < cvs.size(); ++i) cvs[i] = blake3_hash(std::to_string(i));
  for (std::size_t n : {1ul, 2ul, 3ul, 5ul, 6ul, 7ul, 9ul, 17ul, 1023ul, 1024ul, 1025ul, 2049ul, 5000ul}) {
    SCOPED_TRACE(n);
    auto part = std::span<const Hash>(cvs).first(n);
    EXPECT_EQ(blake3_merge_cvs(part), reference_merge(part));
    // A root node needs two children, so a single CV has no root form here.
    if (n < 2) continue;
    const std::size_t left = std::bit_floor(n - 1);
    EXPECT_EQ(blake3_merge_cvs_root(part),
              blake3_parent_root(reference_merge(part.first(left)), reference_merge(part.subspan(left))));
  }
}

TEST(Blake3Tree, SeparatelyHashedSubtreesFoldToTheRoot) {
  const std::string data = test::random_bytes(300 * 1024 + 333, 5);
  const auto all = bytes_of(data);
  const Hash want = blake3_hash(data);
  // Each piece size is a power of two of chunks, so the pieces are whole subtrees of the full
  // tree; only the last may be shorter.
  for (std::uint64_t piece_chunks = 1; piece_chunks <= 256; piece_chunks *= 2) {
    SCOPED_TRACE(piece_chunks);
    const std::size_t piece = piece_chunks * kBlake3ChunkLen;
    Blake3CvStack stack;
    for (std::size_t off = 0; off < all.size(); off += piece)
      stack.push(blake3_subtree_cv(all.subspan(off, std::min(piece, all.size() - off)),
                                   off / kBlake3ChunkLen));
    // Rounded up: the input has 301 chunks, so pieces of 1 chunk give 301 pushes and pieces of 256
    // chunks give 2.
    EXPECT_EQ(stack.count(), (all.size() + piece - 1) / piece);
    EXPECT_EQ(stack.root(), want);
  }
  // Two halves of a power-of-two input meet in the root node.
  auto even = all.first(128 * 1024);
  // The right half starts at chunk 64, since 64 KiB hold 64 chunks, and the counter has to say so.
  EXPECT_EQ(blake3_parent_root(blake3_subtree_cv(even.first(64 * 1024), 0),
                               blake3_subtree_cv(even.subspan(64 * 1024), 64)),
            blake3_hash(even));
}

}  // namespace
}  // namespace zorva::core
