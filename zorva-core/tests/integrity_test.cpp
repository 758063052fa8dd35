/*
 * Checks chunk-tree hashing, whole-file hashing, file access at offsets and the smaller hash
 * helpers against answers reached another way: the b3sum program, a one-shot blake3_hash of the
 * same bytes, or exact error texts. The hashing tests mostly write known bytes into a TempDir,
 * hash them through the code under test and compare. For chunk trees, cv_layer builds the list of
 * per-chunk CVs, which is then folded to a root directly or after some entries are recomputed from
 * the file. Error texts are compared word for word, so rewording a message in the library breaks a
 * test here. The tests for in-memory files use /dev/shm when it can be written and otherwise run
 * on the temporary folder alone.
 */
#include <zorva/core/aligned_buffer.hpp>
#include <zorva/core/integrity.hpp>
#include <zorva/core/integrity_async.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/proto.hpp>
#include <zorva/test/support.hpp>

#include "integrity/file_hasher.hpp"
#include "integrity/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace zorva::core {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::span<const std::uint8_t> bytes_of(std::string_view s) { return as_bytes(s); }

// The trailing newlines are stripped so the text compares equal to hash_hex. A failed run is
// recorded as a test failure but does not stop the caller, which then compares against whatever
// was printed.
std::string b3sum(const fs::path& file) {
  auto r = test::run_command("b3sum --no-names '" + file.string() + "'");
  EXPECT_EQ(r.status, 0) << file;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// Reads through to a real file and records every read, so a test can see
// what was read.
class RecordingFile final : public RandomAccessFile {
 public:
  explicit RecordingFile(std::unique_ptr<OsFile> f) : f_(std::move(f)) {}
  Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    auto n = f_->read_at(buf, offset);
    // The lock covers the list and not the read itself, so reads on several threads can still
    // overlap. The list therefore holds the order in which reads finished, not the order in which
    // they began.
    std::lock_guard lk(m_);
    // Stores the number of bytes the read returned, not the size of the buffer, so a read cut
    // short by the end of the file shows up as such. Failed reads leave no entry.
    if (n) reads.emplace_back(offset, *n);
    return n;
  }
  Result<std::size_t> write_at(std::span<const std::uint8_t> b, std::uint64_t o) override {
    return f_->write_at(b, o);
  }
  Status set_len(std::uint64_t len) override { return f_->set_len(len); }
  Status sync_all() override { return f_->sync_all(); }
  Status sync_data() override { return f_->sync_data(); }
  Result<std::uint64_t> len() override { return f_->len(); }

  // Guards reads while a hash is running. A test may look at reads without it once the blocking
  // call has returned.
  std::mutex m_;
  std::vector<std::pair<std::uint64_t, std::size_t>> reads;

 private:
  std::unique_ptr<OsFile> f_;
};

std::shared_ptr<RandomAccessFile> open_shared(const fs::path& p) {
  auto f = OsFile::open_read(p);
  EXPECT_TRUE(f) << p;
  return std::shared_ptr<RandomAccessFile>(std::move(*f));
}

// A CV depends on where its chunk lies, so the offset goes in with the bytes. substr cuts the last
// chunk at the end of the data: 2500 bytes in chunks of 1024 give CVs for 1024 bytes at 0, 1024 at
// 1024 and 452 at 2048. Empty data gives an empty list.
std::vector<Hash> cv_layer(std::string_view data, std::uint64_t chunk_size) {
  std::vector<Hash> cvs;
  for (std::uint64_t off = 0; off < data.size(); off += chunk_size)
    cvs.push_back(chunk_cv(bytes_of(data.substr(off, chunk_size)), off));
  return cvs;
}

// ---- Chunk CVs and the layer against the real b3sum ----

TEST(ChunkTree, RootsOfTheCvLayerEqualB3sum) {
  ASSERT_TRUE(test::have_program("b3sum"));
  TempDir dir;
  struct Case {
    std::uint64_t chunk_size;
    std::vector<std::uint64_t> counts;  // the last of each is 2^k + 1
  };
  const Case cases[] = {
      {1024, {1, 2, 3, 5, 6, 7, 9, 1025}},
      {64 * 1024, {1, 2, 3, 5, 6, 7, 9, 65}},
      {4 * 1024 * 1024, {1, 2, 3, 5, 6, 7, 9, 17}},
  };
  // As long as the largest case needs, 17 chunks of 4 MiB. Every case takes a prefix of it, so no
  // case may ask for more than this.
  const std::string pool = test::random_bytes(17 * 4 * 1024 * 1024, 99);
  for (const Case& c : cases) {
    // A count of 3 with chunks of 1024 gives 2 * 1024 + 512 + 7 = 2567 bytes, which cv_layer cuts
    // into 1024, 1024 and 519. The odd 7 keeps the end of the file off every BLAKE3 block
    // boundary.
    for (std::uint64_t count : c.counts) {
      // A short last chunk, except for one chunk (a whole one).
      const std::uint64_t size = count == 1 ? c.chunk_size : (count - 1) * c.chunk_size + c.chunk_size / 2 + 7;
      SCOPED_TRACE(testing::Message() << count << " chunks of " << c.chunk_size);
      const std::string_view data(pool.data(), size);
      const fs::path file = dir / "f";
      test::write_file(file, data);
      const std::string want = b3sum(file);

      const auto cvs = cv_layer(data, c.chunk_size);
      ASSERT_EQ(cvs.size(), count);
      EXPECT_EQ(hash_hex(*hash_file(file)), want);
      if (count == 1) {
        // One chunk has no parent node: the root is its plain hash, never its CV.
        EXPECT_EQ(hash_hex(plain_chunk_hash(bytes_of(data))), want);
        // BLAKE3 marks the final compression of a hash with a root flag that a CV lacks, so the
        // two differ even for identical bytes at offset 0.
        EXPECT_NE(hash_hex(cvs[0]), want);
        EXPECT_EQ(root_from_cvs(cvs).error().text, "cv layer needs at least two chunks");
        // The recomputing task refuses a single chunk as well, so the rest of the loop body
        // applies from two chunks up.
        continue;
      }
      EXPECT_EQ(hash_hex(*root_from_cvs(cvs)), want);

      // The recomputing task reads every chunk itself from an empty layer.
      ChunkSource src{open_shared(file), size, c.chunk_size, count};
      std::vector<std::uint64_t> all(count);
      for (std::uint64_t i = 0; i < count; ++i) all[i] = i;
      std::vector<std::optional<Hash>> layer(count);
      // The layer is both input and output: every listed index is read, hashed and stored back
      // before the fold.
      auto root = root_from_cvs_blocking(src, all, layer);
      ASSERT_TRUE(root) << root.error().text;
      EXPECT_EQ(hash_hex(*root), want);
      // The last entry belongs to the short chunk, so this also shows that its length was cut at
      // the file size.
      EXPECT_EQ(*layer.back(), cvs.back());
    }
  }
}

TEST(ChunkTree, VerifyChunkCvRejectsAnyChangedByte) {
  const std::string data = test::random_bytes(3 * 65536 + 100, 4);
  // The chunk runs from here to the end of the data, 65536 + 100 bytes. That needs a subtree of
  // 128 KiB, and 2 * 65536 is a multiple of it, so the CV is valid here.
  const std::uint64_t off = 2 * 65536;
  std::string chunk = data.substr(off);
  const Hash cv = chunk_cv(bytes_of(chunk), off);
  EXPECT_TRUE(verify_chunk_cv(bytes_of(chunk), off, cv));

  // Takes the first byte, the bytes on both sides of the first 1024-byte BLAKE3 chunk boundary,
  // and the last byte of the short tail.
  for (std::size_t pos : {std::size_t{0}, std::size_t{1023}, std::size_t{1024}, chunk.size() - 1}) {
    std::string bad = chunk;
    bad[pos] ^= 0x01;
    EXPECT_FALSE(verify_chunk_cv(bytes_of(bad), off, cv)) << "data byte " << pos;
  }
  for (std::size_t pos : {0, 31}) {
    Hash bad = cv;
    bad[pos] ^= 0x80;
    EXPECT_FALSE(verify_chunk_cv(bytes_of(chunk), off, bad)) << "cv byte " << pos;
  }
  // The same bytes elsewhere have another CV but the same plain hash.
  EXPECT_FALSE(verify_chunk_cv(bytes_of(chunk), 0, cv));
  // The CV differs because BLAKE3 mixes the chunk counter, which comes from the offset, into each
  // leaf. A CV can therefore not be moved to another place in the file.
  EXPECT_NE(chunk_cv(bytes_of(chunk), 0), cv);
  EXPECT_EQ(plain_chunk_hash(bytes_of(chunk)), blake3_hash(chunk));
}

TEST(ChunkTree, OnlyAlignedSubtreesFit) {
  // A range fits when its offset is a multiple of its length rounded up to a power of two of
  // BLAKE3 chunks. 3000 bytes round up to 4096, so offset 4096 fits; 1025 bytes round up to 2048,
  // so offset 1024 does not. 65537 bytes need 128 KiB, which starts at 65536 * 2 but not at 65536
  // * 3. An empty range never fits.
  struct Case {
    std::uint64_t length, offset;
    bool fits;
  } cases[] = {
      {1, 0, true},           {1024, 1024, true},   {1025, 2048, true},
      {4096, 8192, true},     {3000, 4096, true},   {0, 0, false},
      {100, 512, false},      {1025, 1024, false},  {4096, 2048, false},
      {65536, 65536 * 3, true}, {65537, 65536 * 2, true}, {65537, 65536 * 3, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chunk_cv_fits(c.length, c.offset), c.fits) << c.length << " at " << c.offset;
  const std::string data(2000, 'x');
  // 2000 bytes round up to 2048, and 1024 is no multiple of that. The check must refuse even the
  // value chunk_cv gives for the very same bytes and offset, so a match alone is not enough.
  EXPECT_FALSE(verify_chunk_cv(bytes_of(data), 1024, chunk_cv(bytes_of(data), 1024)));
}

TEST(ChunkTree, SubtreeCvFollowsBlake3Splits) {
  const std::string data = test::random_bytes(9 * 1024, 8);
  const auto cvs = cv_layer(data, 1024);
  // 9 -> 8 + 1, and 8 -> 4 + 4: the first 8 chunks are one aligned subtree.
  EXPECT_EQ(*subtree_cv(std::span(cvs).first(8)),
            blake3_subtree_cv(bytes_of(data).first(8 * 1024), 0));
  // A single CV is already the CV of its subtree and comes back unchanged, with no parent node
  // added.
  EXPECT_EQ(*subtree_cv(std::span(cvs).first(1)), cvs[0]);
  EXPECT_EQ(subtree_cv({}).error().text, "cv list is empty");
  // The ninth chunk is the whole right side of the tree, so the root is one parent node over the
  // CV of the first eight and cvs[8] as it stands.
  EXPECT_EQ(*root_from_cvs(cvs),
            blake3_parent_root(*subtree_cv(std::span(cvs).first(8)), cvs[8]));
}

TEST(ChunkTree, PiecewiseHashEqualsTheWholeChunks) {
  // Each update must bring exactly this many bytes, except the last, which brings what is left of
  // the chunk.
  constexpr std::uint64_t P = kChunkPieceLen;
  // Chunks of one piece, of whole pieces, and last chunks cut anywhere,
  // against chunk_cv and plain_chunk_hash of the whole bytes.
  struct Case {
    std::uint64_t len, offset;
  } cases[] = {
      {1, 0},           {1000, 4096},       {P, P},          {P + 1, 0},       {2 * P, 4 * P},
      {3 * P - 5, 4 * P}, {4 * P, 8 * P}, {5 * P + 1024, 8 * P}, {P - 1, 2 * P},
  };
  for (const auto& c : cases) {
    const std::string data = test::random_bytes(static_cast<std::size_t>(c.len), static_cast<std::uint32_t>(c.len));
    const auto bytes = bytes_of(data);
    for (bool cv : {true, false}) {
      // The hasher is told the mode, the offset and the full length up front. It needs the length
      // to know which piece is the last and may be short.
      ChunkPieceHasher h(cv, c.offset, c.len);
      for (std::uint64_t at = 0; at < c.len; at += P)
        ASSERT_TRUE(h.update(bytes.subspan(at, std::min(P, c.len - at)))) << c.len << " at " << at;
      EXPECT_EQ(h.fed(), c.len);
      const Hash want = cv ? chunk_cv(bytes, c.offset) : plain_chunk_hash(bytes);
      EXPECT_TRUE(h.matches(want)) << c.len << " at " << c.offset << (cv ? " cv" : " plain");
      // Asking again after a successful match shows that matches can be called repeatedly and does
      // not stick to its first answer.
      Hash bad = want;
      bad[7] ^= 1;
      EXPECT_FALSE(h.matches(bad));
      // All the announced bytes are in, so even one more is refused rather than changing the
      // result.
      EXPECT_FALSE(h.update(bytes.first(1))) << "past the end";
      // The same pieces given as parts cut through BLAKE3 chunks (as a
      // receive buffer lends them) hash the same.
      ChunkPieceHasher parts(cv, c.offset, c.len);
      for (std::uint64_t at = 0; at < c.len; at += P) {
        const auto piece = bytes.subspan(at, std::min(P, c.len - at));
        // 65536 - 7 = 65529 is 63 * 1024 + 1017, so the first part ends inside a BLAKE3 chunk and
        // the second must carry on from there. For a piece no longer than that the second part is
        // empty, which must also be accepted.
        const std::size_t cut = std::min<std::size_t>(piece.size(), 65'536 - 7);
        const std::span<const std::uint8_t> two[] = {piece.first(cut), piece.subspan(cut)};
        ASSERT_TRUE(parts.update(std::span<const std::span<const std::uint8_t>>(two))) << c.len << " at " << at;
      }
      EXPECT_TRUE(parts.matches(want)) << c.len << " at " << c.offset << (cv ? " cv" : " plain") << " in parts";
      const std::span<const std::uint8_t> one[] = {bytes.first(1)};
      EXPECT_FALSE(parts.update(std::span<const std::span<const std::uint8_t>>(one))) << "past the end";
    }
  }
  const std::string data = test::random_bytes(static_cast<std::size_t>(2 * P), 3);
  const auto bytes = bytes_of(data);
  // A refused update must leave the hasher as it was: two pieces of the wrong length are turned
  // away first, and the right pieces after them still give the right CV.
  ChunkPieceHasher h(true, 0, 2 * P);
  EXPECT_FALSE(h.update(bytes.first(P - 1024))) << "a piece shorter than it must be";
  EXPECT_FALSE(h.update(bytes.first(P + 1024)));
  ASSERT_TRUE(h.update(bytes.first(P)));
  // Before the last piece is in, the answer is false even for the correct final CV.
  EXPECT_FALSE(h.matches(chunk_cv(bytes, 0))) << "not all fed";
  ASSERT_TRUE(h.update(bytes.subspan(P)));
  EXPECT_TRUE(h.matches(chunk_cv(bytes, 0)));
  // A chunk that is no subtree at its offset matches nothing in CV mode.
  ChunkPieceHasher off(true, 1024, 2000);
  // Feeding succeeds although the range does not fit its offset; the refusal comes only from
  // matches. A caller that checks update alone would miss it.
  ASSERT_TRUE(off.update(bytes.first(2000)));
  EXPECT_FALSE(off.matches(chunk_cv(bytes.first(2000), 1024)));
  // One flipped byte in a later piece.
  std::string flipped = data;
  flipped[P + 17] ^= 0x40;
  ChunkPieceHasher g(false, 0, 2 * P);
  // update checks lengths, not content, so the flipped byte passes here and is found only by
  // matches.
  ASSERT_TRUE(g.update(bytes_of(flipped).first(P)));
  ASSERT_TRUE(g.update(bytes_of(flipped).subspan(P)));
  EXPECT_FALSE(g.matches(plain_chunk_hash(bytes)));
}

// ---- The recomputing task ----

TEST(ChunkTree, RecomputingRejectsWhatAManifestCanGetWrong) {
  TempDir dir;
  const std::string data = test::random_bytes(5 * 1024 + 10, 2);
  test::write_file(dir / "f", data);
  const auto cvs = cv_layer(data, 1024);
  auto file = open_shared(dir / "f");
  // Hands out a complete and correct layer each time, so a refusal below comes from the one thing
  // the case gets wrong.
  auto full = [&] {
    std::vector<std::optional<Hash>> l(cvs.begin(), cvs.end());
    return l;
  };
  // The other values of a case agree with each other. 5130 bytes make 6 chunks of 1000 and 11 of
  // 512, so in those two cases only the chunk size can be refused.
  struct Case {
    const char* name;
    std::uint64_t size, chunk_size, chunk_count;
    std::vector<std::uint64_t> indices;
    std::size_t layer_len;
    std::string error;
  } cases[] = {
      {"chunk size not a power of two", data.size(), 1000, 6, {}, 6,
       "cv chunk size 1000 is not a power of two of at least 1024"},
      {"chunk size below 1024", data.size(), 512, 11, {}, 11,
       "cv chunk size 512 is not a power of two of at least 1024"},
      {"chunk size above the limit", data.size(), 1ull << 30, 1, {}, 1,
       "chunk size 1073741824 is outside 1..67108864"},
      {"count does not match the size", data.size(), 1024, 7, {}, 7,
       "chunk count 7 does not match size 5130 and chunk size 1024"},
      {"one chunk", 1000, 1024, 1, {}, 1, "cv chunk count 1 is outside 2..4194304"},
      {"layer of the wrong length", data.size(), 1024, 6, {}, 5,
       "cv layer has 5 entries for 6 chunks"},
      {"index past the end", data.size(), 1024, 6, {2, 6}, 6,
       "cv index 6 is out of range for 6 chunks"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::optional<Hash>> layer = full();
    // Growing adds empty entries, so the case of 7 chunks also has a missing CV. It expects the
    // count error, which shows that the count is checked before the layer is searched for gaps.
    layer.resize(c.layer_len);
    auto r = root_from_cvs_blocking({file, c.size, c.chunk_size, c.chunk_count}, c.indices, layer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
  }

  // A gap in the layer that is not recomputed.
  ChunkSource src{nullptr, data.size(), 1024, 6};
  auto layer = full();
  layer[3].reset();
  EXPECT_EQ(root_from_cvs_blocking(src, {}, layer).error().text, "cv missing for chunk 3");
  // Without a file the listed chunks cannot be recomputed either.
  std::vector<std::uint64_t> three{3};
  // Listing the index only helps when there is a file to read. With a null file and no CV in the
  // layer the result is the same error as for an unlisted gap, not a crash.
  EXPECT_EQ(root_from_cvs_blocking(src, three, layer).error().text, "cv missing for chunk 3");
  // With the file, the gap is filled from disk.
  src.file = file;
  EXPECT_EQ(*root_from_cvs_blocking(src, three, layer), blake3_hash(data));
}

TEST(ChunkTree, RecomputingReadsOnlyListedChunksAndStopsAtATruncatedFile) {
  TempDir dir;
  const std::string data = test::random_bytes(6 * 4096 + 123, 6);
  const fs::path path = dir / "f";
  test::write_file(path, data);
  const auto cvs = cv_layer(data, 4096);
  auto rec = std::make_shared<RecordingFile>(*OsFile::open_read(path));
  ChunkSource src{rec, data.size(), 4096, 7};

  // Only the short last chunk is listed: it is read up to the end of the file.
  std::vector<std::optional<Hash>> layer(cvs.begin(), cvs.end());
  // A CV that is present but wrong. A listed chunk must be read again and overwritten, not only
  // filled in when its entry is empty.
  layer[6] = Hash{};
  std::vector<std::uint64_t> last{6};
  EXPECT_EQ(*root_from_cvs_blocking(src, last, layer), blake3_hash(data));
  EXPECT_EQ(*layer[6], cvs[6]);
  // Exactly one read proves that the six chunks not listed were taken from the layer on trust,
  // without touching the file.
  ASSERT_EQ(rec->reads.size(), 1u);
  EXPECT_EQ(rec->reads[0], std::make_pair(std::uint64_t{6 * 4096}, std::size_t{123}));

  // The file loses its tail: the listed chunk beyond the new end fails and
  // the chunks listed after it keep the CVs the caller passed in.
  ASSERT_EQ(::truncate(path.c_str(), 3 * 4096 + 10), 0);
  std::vector<std::optional<Hash>> stale(7, Hash{});
  std::vector<std::uint64_t> order{1, 3, 5};
  auto r = root_from_cvs_blocking(src, order, stale);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "cv read 3: short chunk read");
  // Chunks are handled in the listed order and stored as they go. After a failure the layer is a
  // mix: entries before the failing chunk are new, that one and the later ones are untouched.
  EXPECT_EQ(*stale[1], cvs[1]);
  EXPECT_EQ(*stale[3], Hash{});
  EXPECT_EQ(*stale[5], Hash{});
}

TEST(ChunkTree, ReadChunkCutsTheLastChunkAtTheSize) {
  TempDir dir;
  const std::string data = test::random_bytes(2500, 1);
  test::write_file(dir / "f", data);
  ChunkSource src{open_shared(dir / "f"), 2500, 1024, 3};
  struct Case {
    std::int64_t index;
    // An index outside the file, below 0 or at the chunk count, gives an empty chunk and not an
    // error. Index 2 gives the 452 bytes from 2048 to 2500.
    std::string want;
  } cases[] = {{-1, ""}, {0, data.substr(0, 1024)}, {2, data.substr(2048)}, {3, ""}};
  for (const auto& c : cases) {
    auto r = read_chunk(src, c.index);
    ASSERT_TRUE(r) << c.index;
    EXPECT_EQ(std::string(r->begin(), r->end()), c.want) << c.index;
  }
  src.size = 5000;  // says more than the file holds
  src.chunk_count = 5;
  // Chunk 2 should now be a full 1024 bytes but the file holds 452 of them.
  EXPECT_EQ(read_chunk(src, 2).error().text, "short chunk read");
  // Chunk 4 starts at 4096, past the real end, so nothing at all can be read. That is an error too
  // and must not look like the empty result of an index out of range.
  EXPECT_EQ(read_chunk(src, 4).error().text, "short chunk read");
}

// ---- Whole files ----

TEST(HashFile, MatchesB3sumOnBothSidesOfEveryThreshold) {
  TempDir dir;
  const std::string pool = test::random_bytes((8 << 20) + 3, 21);
  // Sizes come in pairs or threes around 16 KiB, 64 KiB and 1 MiB, plus the empty file and larger
  // ones with an uneven tail.
  for (std::size_t size : {0ul, 1ul, 16383ul, 16384ul, 65536ul, 65537ul, (1ul << 20) - 1, 1ul << 20,
                           (1ul << 20) + 1, (3ul << 20) + 5000, (8ul << 20) + 3}) {
    SCOPED_TRACE(size);
    const fs::path f = dir / "f";
    test::write_file(f, std::string_view(pool).substr(0, size));
    auto h = hash_file(f);
    ASSERT_TRUE(h) << h.error().text;
    EXPECT_EQ(hash_hex(*h), b3sum(f));
  }
  // Large enough for several rounds of pieces between progress reports.
  const fs::path big = dir / "big";
  test::write_file(big, test::random_bytes((100 << 20) + 1, 22));
  EXPECT_EQ(hash_hex(*hash_file(big)), b3sum(big));
}

TEST(HashFile, ReportsProgressAndOsErrors) {
  TempDir dir;
  const std::string data = test::random_bytes((5 << 20) + 77, 3);
  test::write_file(dir / "f", data);
  std::vector<std::uint64_t> seen;
  auto h = hash_file_with_progress(dir / "f", [&](std::uint64_t n) { seen.push_back(n); });
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, blake3_hash(data));
  EXPECT_EQ(seen, std::vector<std::uint64_t>{data.size()});  // one block of 64 MiB

  auto file = OsFile::open_read(dir / "f");
  seen.clear();
  FileHashOptions opts;
  // Smaller blocks make the reports visible: each gives the total so far, not the step, and the
  // last one covers the remaining 77 bytes.
  opts.block_size = 1 << 20;
  EXPECT_EQ(*hash_file_prefix(**file, data.size(), [&](std::uint64_t n) { seen.push_back(n); }, opts),
            blake3_hash(data));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1 << 20, 2 << 20, 3 << 20, 4 << 20, 5 << 20, data.size()}));

  // The last argument is the length the caller expects. The file was never touched, but a length
  // that differs from it is reported just like a change.
  EXPECT_EQ(hash_file_with_progress(dir / "f", {}, data.size() - 1).error().text,
            "file changed while it was hashed");
  auto missing = hash_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory");
  // The code is the plain errno value, so callers can tell a missing file from other failures
  // without comparing texts.
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(hash_file(dir.path()).error().text, "Is a directory");
}

TEST(HashFile, FileTruncatedOrGrownWhileHashedGivesAnError) {
  TempDir dir;
  const fs::path f = dir / "f";
  const std::string data = test::random_bytes(16 << 20, 9);
  FileHashOptions opts;
  opts.block_size = 1 << 20;
  // Cuts the file to nothing, at a block boundary, and one byte into a block. At a boundary no
  // block is read in part, so the missing blocks themselves must be noticed.
  for (std::uint64_t cut : {std::uint64_t{0}, std::uint64_t{3 << 20}, std::uint64_t{(8 << 20) + 1}}) {
    SCOPED_TRACE(cut);
    test::write_file(f, data);
    auto file = OsFile::open_read(f);
    bool cut_done = false;
    // The first report comes after 1 MiB of 16, so the cut lands while blocks are still to be
    // read. The flag makes it happen once only.
    auto r = hash_file_prefix(**file, data.size(), [&](std::uint64_t) {
      if (!cut_done) {
        // A failing ASSERT here leaves just the callback, not the test; the checks after the hash
        // still run.
        ASSERT_EQ(::truncate(f.c_str(), static_cast<off_t>(cut)), 0);
      }
      cut_done = true;
    }, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "file changed while it was hashed");
  }
  // Small files take the single-thread path; a cut there fails alike.
  test::write_file(f, data.substr(0, 200000));
  // The file is opened while it is whole and cut afterwards, so the size passed below is more than
  // the handle can deliver.
  auto small = OsFile::open_read(f);
  ASSERT_EQ(::truncate(f.c_str(), 100000), 0);
  EXPECT_EQ(hash_file_prefix(**small, 200000, {}).error().text, "file changed while it was hashed");

  // Growing during the hash is caught when the hash ends.
  test::write_file(f, data);
  bool grown = false;
  // At the default block size 16 MiB are one block, so this runs after all the bytes were read.
  // The hash itself would come out right, and only a look at the length at the end can show the
  // four added bytes.
  auto r = hash_file_with_progress(f, [&](std::uint64_t) {
    if (grown) return;
    grown = true;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the callback returns.
    std::ofstream(f, std::ios::app) << "more";
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "file changed while it was hashed");
}

TEST(HashFile, ManyFilesAtOnceShareThePool) {
  TempDir dir;
  std::vector<std::string> datas;
  for (int i = 0; i < 6; ++i) {
    // Each file has its own length and content, so a mix-up between hashes running at the same
    // time would give a wrong result and not a lucky match.
    datas.push_back(test::random_bytes((2 << 20) + i * 100003, 40 + i));
    test::write_file(dir / std::to_string(i), datas.back());
  }
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        auto h = hash_file(dir / std::to_string(i));
        if (h && *h == blake3_hash(datas[i])) ++good;
      }
    });
  for (auto& t : threads) t.join();
  // 6 threads times 5 rounds. Errors and wrong hashes both lower the count.
  EXPECT_EQ(good.load(), 30);

  // A pool with one worker and with none gives the same hash.
  auto file = OsFile::open_read(dir / "5");
  for (unsigned workers : {0u, 1u}) {
    WorkerPool small(workers);
    FileHashOptions opts;
    // The options hold only a pointer, so the pool must outlive the call. With no workers there is
    // no pool thread to wait for, and the hash must still finish.
    opts.pool = &small;
    EXPECT_EQ(*hash_file_prefix(**file, datas[5].size(), {}, opts), blake3_hash(datas[5]));
  }
}

// Every side file of a destination fits the 255-byte name limit, whatever
// the destination's own length; short names keep the plain suffix.
TEST(HashFile, SideFilesFitTheNameLimit) {
  // The single leading byte puts every two-byte character at an odd offset, and 1 + 2 * 127 makes
  // 255. A cut at an even number of bytes would split a character.
  std::string accented = "x";
  for (int i = 0; i < 127; ++i) accented += "\xc3\xa9";  // 255 bytes
  // The longest suffix, .zorva-resume.tmp, has 17 bytes. 238 + 17 = 255 just fits, so 238 is the
  // longest name that stays plain with every suffix and 239 is the first that does not.
  const std::vector<std::string> names{"a.bin", std::string(238, 'm'), std::string(239, 'n'),
                                       std::string(255, 'z'), accented};
  for (const auto& n : names) {
    SCOPED_TRACE(n.size());
    const fs::path dest = fs::path("/dest") / n;
    for (std::string_view suffix : {".zorva", ".zorva-resume", ".zorva-resume.tmp"}) {
      const fs::path side = side_path(dest, suffix);
      EXPECT_EQ(side.parent_path(), dest.parent_path());
      const std::string name = side.filename().string();
      EXPECT_LE(name.size(), 255u);
      EXPECT_TRUE(name.ends_with(suffix));
      if (n.size() <= 238) EXPECT_EQ(name, n + std::string(suffix));
      // A valid UTF-8 name stays valid: no character is cut in half.
      if (n == accented) EXPECT_EQ(name.substr(0, 1 + 2 * 110), n.substr(0, 1 + 2 * 110));
    }
    // The shortening may not depend on which suffix is asked for. With 239 bytes, .zorva-resume
    // would still fit at 252 but .zorva-resume.tmp would not at 256, and both must start with the
    // same shortened name.
    EXPECT_EQ(side_path(dest, ".zorva-resume").string() + ".tmp", side_path(dest, ".zorva-resume.tmp").string());
    EXPECT_EQ(partial_path(dest), side_path(dest, ".zorva"));
  }
  // Two long names that share their first bytes still get different side files.
  EXPECT_NE(side_path(fs::path(std::string(250, 'q') + "1"), ".zorva"),
            side_path(fs::path(std::string(250, 'q') + "2"), ".zorva"));
}

TEST(HashFile, PartialFileIsHashedAndPutInPlace) {
  TempDir dir;
  const fs::path dest = dir / "a.bin";
  EXPECT_EQ(partial_path(dest), dir / "a.bin.zorva");
  const std::string data = test::random_bytes(70000, 5);
  test::write_file(dir / "a.bin.zorva", data);
  // The destination already exists, so the commit has to replace it rather than fail or keep the
  // old bytes.
  test::write_file(dest, "old content");
  EXPECT_EQ(hash_hex(*partial_hash(dest)), b3sum(dir / "a.bin.zorva"));
  ASSERT_TRUE(commit_partial(dest));
  EXPECT_EQ(test::read_file(dest), data);
  EXPECT_FALSE(fs::exists(dir / "a.bin.zorva"));
  // The first commit moved the partial file away, so a second one finds nothing and must say so
  // instead of reporting success.
  auto again = commit_partial(dest);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "No such file or directory");
  EXPECT_EQ(partial_hash(dest).error().text, "No such file or directory");

  // Through the handle it was written with: the same hash, whatever name
  // the file has by then.
  auto w = OsFile::open_write(dir / "b.bin.zorva");
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->write_at(as_bytes(data), 0));
  // An open handle follows the file and not its name, so the hash below cannot come from opening
  // the old path again. It also needs the write handle to be readable.
  fs::rename(dir / "b.bin.zorva", dir / "moved");
  auto through = hash_open_file(**w);
  ASSERT_TRUE(through) << through.error().text;
  EXPECT_EQ(hash_hex(*through), b3sum(dir / "moved"));
}

// With the length it should have, an open file is hashed as it is either way.
TEST(HashFile, AnOpenFileOfAnExpectedLengthHashesAsItStands) {
  TempDir dir;
  const std::string data = test::random_bytes(70000, 6);
  test::write_file(dir / "e.bin", data);
  auto f = OsFile::open_write(dir / "e.bin");
  ASSERT_TRUE(f);
  const std::string whole = b3sum(dir / "e.bin");
  // Takes the true length, shorter ones, zero and longer ones. The expected length here never
  // changes the hash or causes an error, unlike the one hash_file_with_progress takes.
  for (std::uint64_t expected : {std::uint64_t{70000}, std::uint64_t{4096}, std::uint64_t{0}, std::uint64_t{70001},
                                 std::uint64_t{1} << 20}) {
    auto h = hash_open_file(**f, expected);
    ASSERT_TRUE(h) << expected << ": " << h.error().text;
    EXPECT_EQ(hash_hex(*h), whole) << expected;
  }
}

TEST(HashFile, AsyncFormsRunOnTheBlockingPool) {
  TempDir dir;
  const std::string data = test::random_bytes((2 << 20) + 5, 12);
  const fs::path dest = dir / "d.bin";
  test::write_file(partial_path(dest), data);
  rt::Runtime runtime(1, 2);
  // The coroutine reaches its locals through the lambda's captured references. That holds because
  // the lambda lives until the end of this statement and block_on returns only when the coroutine
  // is done.
  runtime.block_on([&]() -> rt::Awaitable<void> {
    const auto caller = std::this_thread::get_id();
    const fs::path partial = partial_path(dest);
    const Hash want = blake3_hash(data);
    Result<Hash> whole = co_await hash_file_async(partial);
    // Only EXPECT checks can be used in this body: the ASSERT macros contain a plain return, which
    // a coroutine may not have.
    EXPECT_EQ(*whole, want);

    // These two are written on another thread without a lock. They may be read only after the
    // co_await below has resumed.
    std::uint64_t last = 0;
    std::thread::id progress_thread;
    auto note = [&](std::uint64_t n) {
      last = n;
      progress_thread = std::this_thread::get_id();
    };
    Result<Hash> with_progress = co_await hash_file_with_progress_async(partial, note);
    EXPECT_EQ(*with_progress, want);
    EXPECT_EQ(last, data.size());
    EXPECT_NE(progress_thread, caller);
    // The work and its progress calls ran elsewhere, but the coroutine itself must continue on the
    // thread it started on.
    EXPECT_EQ(std::this_thread::get_id(), caller);

    // 2 MiB + 5 bytes in chunks of 1 MiB make three, the last only 5 bytes long.
    ChunkSource src{open_shared(partial), data.size(), 1 << 20, 3};
    std::vector<std::optional<Hash>> layer(3);
    // (A named list: g++ 12 cannot hold an initializer list across co_await.)
    std::vector<std::uint64_t> all{0, 1, 2};
    Result<Hash> folded = co_await root_from_cvs_async(src, all, layer);
    EXPECT_EQ(*folded, want);
    EXPECT_TRUE(layer[2].has_value());
    src.file.reset();

    Result<Hash> partial_root = co_await partial_hash_async(dest);
    EXPECT_EQ(*partial_root, want);
    Status committed = co_await commit_partial_async(dest);
    EXPECT_TRUE(committed);
    Result<Hash> gone = co_await hash_file_async(partial);
    EXPECT_FALSE(gone);
    // The EXPECT above does not stop the coroutine, so error() is read only if there is one.
    EXPECT_EQ(gone ? std::string() : gone.error().text, "No such file or directory");
  }());
  EXPECT_EQ(test::read_file(dest), data);
}

TEST(OsFile, ReadsWritesAndSizesAtOffsets) {
  TempDir dir;
  auto f = OsFile::open_write(dir / "w");
  ASSERT_TRUE(f);
  // Writes the end first, into an empty file, leaving a gap from 0 to 5 that the next write fills
  // exactly. The length then is 6 + 5 = 11.
  EXPECT_EQ(*(*f)->write_at(bytes_of("world"), 6), 5u);
  EXPECT_EQ(*(*f)->write_at(bytes_of("hello "), 0), 6u);
  ASSERT_TRUE((*f)->sync_data());
  EXPECT_EQ(*(*f)->len(), 11u);
  std::uint8_t buf[32];
  // The buffer is larger than what is left, so the count is short. Reading at the end or far past
  // it gives 0 bytes and no error.
  EXPECT_EQ(*(*f)->read_at(buf, 6), 5u);
  EXPECT_EQ(std::string(buf, buf + 5), "world");
  EXPECT_EQ(*(*f)->read_at(buf, 11), 0u);
  EXPECT_EQ(*(*f)->read_at(buf, 1000), 0u);
  // Starting writeback is a hint: any range, even past the end or empty,
  // leaves the content and the length as they are.
  (*f)->start_writeback(0, 11);
  (*f)->start_writeback(6, 1u << 20);
  (*f)->start_writeback(1000, 0);
  EXPECT_EQ(test::read_file(dir / "w"), "hello world");
  ASSERT_TRUE((*f)->set_len(5));
  ASSERT_TRUE((*f)->sync_all());
  EXPECT_EQ(test::read_file(dir / "w"), "hello");

  fs::create_symlink(dir / "w", dir / "link");
  // The link points to a file that exists and can be written, so the refusal is due to the link
  // itself.
  EXPECT_FALSE(OsFile::open_write(dir / "link"));
  EXPECT_EQ(OsFile::open_read(dir / "none").error().text, "No such file or directory");
}

TEST(OsFile, ReadsIfCachedGiveTheBytesOrNothing) {
  // The system temporary folder, and /dev/shm (a file system in memory, where
  // the read always happens) when there is one.
  TempDir dir;
  // The flag says whether a cached read must succeed there. On an ordinary disk the file system
  // may decline, which is not a failure.
  std::vector<std::pair<fs::path, bool>> places{{dir.path(), false}};
  std::error_code ec;
  std::optional<fs::path> shm;
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
    shm = fs::path("/dev/shm") / dir.path().filename();
    fs::create_directories(*shm);
    places.push_back({*shm, true});
  }
  for (const auto& [where, in_memory] : places) {
    test::write_file(where / "f", "hello world");
    auto f = OsFile::open_read(where / "f");
    ASSERT_TRUE(f) << where;
    std::uint8_t buf[32];
    ASSERT_EQ(*(*f)->read_at(buf, 0), 11u);  // now in the page cache
    (*f)->will_need(0, 11);
    (*f)->will_need(1000, 1u << 20);  // a hint, past the end too
    // The result has two layers: the outer one is empty when the read could not be served at once,
    // and the inner one holds a byte count or an error. Both must be checked before the count is
    // used.
    auto got = (*f)->read_at_if_cached(buf, 6);
    if (in_memory) ASSERT_TRUE(got) << where;
    if (got) {
      ASSERT_TRUE(*got) << where;
      EXPECT_EQ(std::string(buf, buf + **got), "world") << where;
      auto end = (*f)->read_at_if_cached(buf, 11);
      ASSERT_TRUE(end && *end) << where;
      // At the end of the file the answer is a count of 0, which is distinct from the empty answer
      // for a read that was not made.
      EXPECT_EQ(**end, 0u) << where;
    }
  }
  // This folder is not inside the TempDir, so it has to be removed by hand.
  if (shm) fs::remove_all(*shm, ec);
}

// A write of parts at once lands them in order in a file held in memory
// (elsewhere the write may not be made at once at all).
TEST(OsFile, WritesOfPartsIfFreeLandInOrder) {
  TempDir dir;
  std::vector<std::pair<fs::path, bool>> places{{dir.path(), false}};
  std::error_code ec;
  std::optional<fs::path> shm;
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
    shm = fs::path("/dev/shm") / (dir.path().filename().string() + "-parts");
    fs::create_directories(*shm);
    places.push_back({*shm, true});
  }
  const std::string a = "hello ", b = "parted ", c = "world";
  // The empty part in the middle must be passed over without ending the write or shifting what
  // follows.
  const std::span<const std::uint8_t> parts[] = {as_bytes(a), {}, as_bytes(b), as_bytes(c)};
  for (const auto& [where, in_memory] : places) {
    auto f = OsFile::open_write(where / "p");
    ASSERT_TRUE(f) << where;
    // Starting at offset 3 leaves three bytes never written, which read back as zeros. The parts
    // add 6 + 7 + 5 = 18 bytes, so the file is 21 long.
    auto w = (*f)->write_parts_at_if_free(parts, 3);
    if (!in_memory && !w) continue;
    ASSERT_TRUE(w && *w) << where;
    EXPECT_EQ(**w, a.size() + b.size() + c.size());
    EXPECT_EQ(test::read_file(where / "p"), std::string(3, '\0') + a + b + c);
  }
  if (shm) fs::remove_all(*shm, ec);
}

// Many writers at once, each of its own ranges, land every byte where it
// belongs: in the system temporary folder and in /dev/shm (held in memory),
// with write_at's callers queued behind the one writing or not, and
// writes-if-free racing them.
TEST(OsFile, WritersOnManyThreadsEachLandTheirRange) {
  TempDir dir;
  std::vector<fs::path> places{dir.path()};
  std::error_code ec;
  std::optional<fs::path> shm;
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
    shm = fs::path("/dev/shm") / (dir.path().filename().string() + "-writers");
    fs::create_directories(*shm);
    places.push_back(*shm);
  }
  constexpr std::size_t kPiece = 256 * 1024;
  constexpr int kWriters = 16;
  constexpr int kPiecesEach = 3 * static_cast<int>(OsFile::kQueuedWritesPerTurn);  // several turns each
  constexpr int kFreeWriters = 2;
  constexpr int kSlots = (kWriters + kFreeWriters) * kPiecesEach;
  // Slot k lies kSlots - 1 - k pieces into the file and holds 'a' + k % 26:
  // every writer goes backwards through the file.
  auto slot_at = [](int slot) { return static_cast<std::uint64_t>(kSlots - 1 - slot) * kPiece; };
  // Neighbouring slots get different letters, so a piece that lands one place off is seen.
  auto fill = [](int slot) { return static_cast<std::uint8_t>('a' + slot % 26); };
  for (const auto& where : places)
    for (const bool queued : {false, true}) {
      // Each mode writes a file of its own, so bytes left by the first run cannot hide a loss in
      // the second.
      const fs::path path = where / (queued ? "queued" : "plain");
      auto f = OsFile::open_write(path);
      ASSERT_TRUE(f) << path;
      (*f)->take_queued_writes(queued);
      std::vector<std::thread> threads;
      for (int i = 0; i < kWriters; ++i)
        threads.emplace_back([&, i] {
          for (int j = 0; j < kPiecesEach; ++j) {
            // Writer i owns the slots from i * kPiecesEach up to the next writer's first, so no
            // two threads ever write the same range and the order between them does not matter.
            const int slot = i * kPiecesEach + j;
            const std::vector<std::uint8_t> piece(kPiece, fill(slot));
            // The count must be the caller's own length, also when its write was queued and
            // another thread may have been writing at the time.
            EXPECT_EQ(*(*f)->write_at(piece, slot_at(slot)), kPiece);
            (*f)->start_writeback(slot_at(slot), kPiece);
          }
        });
      for (int i = 0; i < kFreeWriters; ++i)
        threads.emplace_back([&, i] {
          for (int j = 0; j < kPiecesEach; ++j) {
            // The writers-if-free come after the kWriters ordinary ones in the numbering, which
            // keeps their ranges separate as well.
            const int slot = (kWriters + i) * kPiecesEach + j;
            const std::vector<std::uint8_t> piece(kPiece, fill(slot));
            // A write made at once may cover only part of the piece, so done moves on by the count
            // returned and the rest is tried again.
            for (std::size_t done = 0; done < kPiece;) {
              auto w = (*f)->write_at_if_free(std::span(piece).subspan(done), slot_at(slot) + done);
              // Not held in memory, or busy: the others' way.
              auto r = w ? std::move(*w) : (*f)->write_at(std::span(piece).subspan(done), slot_at(slot) + done);
              // On an error this leaves the thread's function, which also ends the loop; otherwise
              // done would never reach kPiece.
              ASSERT_TRUE(r);
              done += *r;
            }
          }
        });
      for (auto& t : threads) t.join();
      ASSERT_TRUE((*f)->sync_data()) << path;
      const std::string got = test::read_file(path);
      // An exact size shows that no write went past the last slot.
      ASSERT_EQ(got.size(), kPiece * kSlots) << path;
      for (int slot = 0; slot < kSlots; ++slot)
        EXPECT_EQ(got.substr(slot_at(slot), kPiece), std::string(kPiece, static_cast<char>(fill(slot))))
            << path << " slot " << slot;
    }
  if (shm) fs::remove_all(*shm, ec);
}

// ---- Keyed check, log digest, hash text ----

// Every size a read buffer takes in turn starts on a read boundary and
// holds its bytes (written to the last one, which a buffer without its
// slack would overrun under the sanitizer).
TEST(AlignedBuffer, EverySizeStartsOnABoundaryAndHoldsItsBytes) {
  std::uint8_t raw[2 * kReadAlign] = {};
  // k runs through one whole period of the boundary, so every misalignment occurs whatever the
  // address of raw is. The pointer moves forward by less than kReadAlign, which is why twice that
  // length is enough for raw.
  for (std::size_t k = 0; k < kReadAlign; ++k) {
    std::uint8_t* p = read_aligned(raw + k);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % kReadAlign, 0u) << k;
    EXPECT_GE(p, raw + k);
    EXPECT_LT(p, raw + k + kReadAlign);
  }
  AlignedBuffer b;
  EXPECT_EQ(b.size(), 0u);
  // The sizes go up, down and back up, so a buffer that was larger before is covered too. data()
  // is fetched anew after each resize because the start may have moved.
  for (std::size_t len : {1u, 262'144u, 1000u, 262'144u, 4'194'304u, 17u}) {
    b.resize(len);
    ASSERT_EQ(b.size(), len);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % kReadAlign, 0u) << len;
    b.data()[0] = 1;
    b.data()[len - 1] = 2;
    EXPECT_EQ(b.span().size(), len);
  }
}

TEST(KeyedHash, VerifiesOnlyTheExactKeyAndBytes) {
  Blake3Key key{};
  key[0] = 7;
  const std::string msg = "resume bitmap";
  const Hash tag = blake3_keyed_hash(key, bytes_of(msg));
  EXPECT_TRUE(verify_keyed(key, bytes_of(msg), tag));
  EXPECT_FALSE(verify_keyed(key, bytes_of("resume bitmaq"), tag));
  Blake3Key other = key;
  // Changes only the last of the 32 key bytes, so a check that used a shortened key would be
  // caught.
  other[31] = 1;
  EXPECT_FALSE(verify_keyed(other, bytes_of(msg), tag));
  // Keyed mode gives another value than the plain hash of the same bytes, so nobody without the
  // key can produce the tag by hashing.
  EXPECT_NE(tag, blake3_hash(msg));
}

TEST(LogUserHash, IsStableWithinTheProcessAndHex) {
  const std::string a = log_user_hash("alice@example.com");
  EXPECT_EQ(a.size(), 8u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(log_user_hash("alice@example.com"), a);
  std::string from_thread;
  // A second thread must get the same text, so the value may not depend on anything kept per
  // thread.
  std::thread([&] { from_thread = log_user_hash("alice@example.com"); }).join();
  EXPECT_EQ(from_thread, a);
  EXPECT_NE(log_user_hash("bob@example.com"), a);
}

TEST(HashText, ParsesOnly64LowercaseHexDigits) {
  const std::string good = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
  auto h = parse_hash_hex(good);
  ASSERT_TRUE(h);
  // Byte i comes from digits 2i and 2i + 1: byte 15 from digits 30 and 31, "ff", and byte 31 from
  // the last two, "10".
  EXPECT_EQ((*h)[0], 0x00);
  EXPECT_EQ((*h)[1], 0x11);
  EXPECT_EQ((*h)[15], 0xff);
  EXPECT_EQ((*h)[31], 0x10);
  EXPECT_EQ(hash_hex(*h), good);

  // There are two errors. A wrong length or an uppercase letter gives the first; a text of 64
  // characters without uppercase but with something that is no hex digit gives the second.
  const std::string want64 = "invalid hash: want 64 lowercase hex chars";
  const std::string not_hex = "invalid hash: not hex";
  std::string upper = good;
  upper[40] = 'A';
  std::string g = good;
  g[63] = 'g';
  std::string space = good;
  space[0] = ' ';
  // Holds both an uppercase letter and a lowercase non-hex one. The first error must win, so
  // uppercase is looked for before the digits are judged.
  std::string upper_after_bad = g;
  upper_after_bad[0] = 'Z';
  const std::pair<std::string, std::string> cases[] = {
      {good.substr(0, 63), want64}, {good + "0", want64}, {"", want64},
      {upper, want64},              {upper_after_bad, want64},
      {g, not_hex},                 {space, not_hex},
  };
  for (const auto& [text, err] : cases) {
    auto r = parse_hash_hex(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text, err) << text;
  }
}

}  // namespace
}  // namespace zorva::core
