/*
 * Checks how one received chunk is verified, unpacked, written and recorded, and then the pure
 * decision functions around receiving a file. The chunk tests build a small file in a temporary
 * folder, turn one chunk into a job, alter it, run it through process_chunk and look at the
 * result, the shared journal, the chaining-value table or the bytes written. The rule tests need
 * no transfer: each walks a table of inputs and expected answers, where neighbouring rows mostly
 * differ in the one condition that changes the answer. Two environment variables are set along the
 * way and are unset again at the end of their loops.
 */
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/receive_file.hpp>
#include <zorva/agent/receive_rules.hpp>

#include <zorva/core/integrity.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace zorva::agent {
namespace {
using zorva::test::TempDir;

struct Fixture {
  // Declared first, so destroyed last: the fixture lets go of the partial file and journal, which
  // live in this folder, before the folder object goes.
  TempDir dir;
  signal::FileManifest m;
  std::shared_ptr<PartialFile> partial;
  std::shared_ptr<ResumeJournal> journal;
  std::string data;

  // The manifest is filled in completely, root hash included, before the partial file and the
  // journal are made from it.
  explicit Fixture(std::int64_t size, std::int64_t chunk_size = 65536) {
    m.name = "f.bin";
    m.size = size;
    m.chunk_size = chunk_size;
    // Rounds up, so a short tail counts as a chunk: 3 * 65536 + 10 bytes give 4 chunks, the last
    // of 10 bytes.
    m.chunk_count = (size + chunk_size - 1) / chunk_size;
    data.resize(static_cast<std::size_t>(size));
    // The i >> 10 term keeps 64 KiB chunks apart. i * 7 alone repeats every 256 bytes, but the
    // same offset one such chunk later is 64 higher modulo 256, so bytes written at a neighbour's
    // place would show.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 10));
    m.root_hash = core::blake3_hash(data);
    auto f = core::OsFile::open_write(dir / "f.bin.zorva");
    partial = std::make_shared<PartialFile>(PartialFile{std::shared_ptr<core::RandomAccessFile>(std::move(*f)), m});
    journal = ResumeJournal::open(dir / "f.bin.zorva-resume", m);
  }
  // The index must be below chunk_count: past the end, the unsigned subtraction data.size() - off
  // would wrap. In a file of 3 * 65536 + 10 bytes, chunk 3 starts at 196608 and gets the remaining
  // 10 bytes.
  std::vector<std::uint8_t> chunk(std::uint64_t i) const {
    auto off = i * static_cast<std::uint64_t>(m.chunk_size);
    auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(m.chunk_size), data.size() - off);
    return {data.begin() + static_cast<std::ptrdiff_t>(off), data.begin() + static_cast<std::ptrdiff_t>(off + n)};
  }
  // Gives a valid, uncompressed job. Hash and expected_len are taken from the plain payload here,
  // so a test that changes the payload afterwards makes them disagree. The journal is shared with
  // the fixture, which can still be asked about the chunk once the job has been moved away.
  ChunkJob job(std::uint64_t i) const {
    ChunkJob j;
    j.index = i;
    j.payload = chunk(i);
    j.hash = core::blake3_hash(j.payload);
    j.expected_len = j.payload.size();
    j.partial = partial;
    j.journal = journal;
    return j;
  }
};

TEST(ProcessChunk, FailuresLeaveTheChunkUnmarked) {
  Fixture fx(3 * 65536 + 10);
  struct Case {
    const char* what;
    std::function<void(ChunkJob&)> change;
    ChunkFailure expected;
  } cases[] = {
      {"short payload", [](ChunkJob& j) { j.payload.pop_back(); }, {"bad_frame", "invalid frame index=1 (bad length)"}},
      {"no codec", [](ChunkJob& j) { j.compressed = true; }, {"bad_frame", "decompress chunk 1: decompress: codec is None"}},
      {"bad hash", [](ChunkJob& j) { j.payload[5] ^= 1; }, {"hash_mismatch", "chunk 1 hash mismatch"}},
      {"plain hash in cv mode",
       [&](ChunkJob& j) {
         // With a table present, the job's hash is compared with the chunk's chaining value, so
         // the plain BLAKE3 hash left by job() no longer matches, though the payload is intact.
         // The table has one entry for each of the 4 chunks.
         j.cv_table = std::make_shared<CvTable>();
         j.cv_table->entries.resize(4);
       },
       {"hash_mismatch", "chunk 1 hash mismatch"}},
  };
  for (auto& c : cases) {
    // A fresh job each time, but one journal for all cases: no failure may leave a mark on chunk
    // 1.
    ChunkJob j = fx.job(1);
    c.change(j);
    auto r = process_chunk(std::move(j));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.expected) << c.what;
    EXPECT_FALSE(fx.journal->chunk_is_done(1)) << c.what;
  }
}

TEST(ProcessChunk, CompressedChunks) {
  Fixture fx(2 * 65536);
  ChunkJob j = fx.job(0);
  auto packed = compress_raw(Codec::Zstd, j.payload, 3);
  ASSERT_TRUE(packed);
  // Only the payload is replaced. Hash and expected_len still describe the plain bytes, so the job
  // passes only if both are checked after decompression.
  j.payload = *packed;
  j.compressed = true;
  j.codec = Codec::Zstd;
  ASSERT_TRUE(process_chunk(std::move(j)));
  EXPECT_TRUE(fx.journal->chunk_is_done(0));
  // Content that expands past the chunk's length is refused.
  ChunkJob big = fx.job(1);
  // 200000 equal bytes pack into a small frame but unpack to far more than the 65536 the job
  // expects.
  std::vector<std::uint8_t> more(200000, 1);
  big.payload = *compress_raw(Codec::Zstd, more, 3);
  big.compressed = true;
  big.codec = Codec::Zstd;
  auto r = process_chunk(std::move(big));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "bad_frame");
  // rfind from position 0 is a "starts with" test; the codec's own wording after the prefix is
  // left open.
  EXPECT_EQ(r.error().message.rfind("decompress chunk 1: ", 0), 0u) << r.error().message;
  // LZ4 round trip.
  ChunkJob l = fx.job(1);
  // The same chunk 1 that was refused just above: a failed attempt doesn't stop a later good one
  // from being committed.
  auto lz = compress_raw(Codec::Lz4, l.payload, 0);
  ASSERT_TRUE(lz);
  l.payload = *lz;
  l.compressed = true;
  l.codec = Codec::Lz4;
  ASSERT_TRUE(process_chunk(std::move(l)));
  // Reads the chunk back from the partial file, which shows that the unpacked bytes, not the
  // packed ones, were written at offset 65536.
  auto back = core::read_chunk(core::ChunkSource{fx.partial->file, 131072, 65536, 2}, 1);
  EXPECT_EQ(*back, fx.chunk(1));
}

TEST(ProcessChunk, CvModeCommitsOnceAndLastChunkLength) {
  // 10 MiB in 4 MiB chunks makes 3 chunks, the last holding 10 - 8 = 2 MiB.
  Fixture fx(10 * 1048576, 4194304);
  auto table = std::make_shared<CvTable>();
  table->entries.resize(3);
  ChunkJob j = fx.job(2);
  EXPECT_EQ(j.expected_len, 2u * 1048576);
  j.cv_table = table;
  // A chaining value depends on where the chunk lies in the file, hence the byte offset 2 *
  // 4194304 beside the payload.
  j.hash = core::chunk_cv(j.payload, 2 * 4194304);
  // Passed as a copy, not moved, because the same job is submitted twice more below.
  auto ok = process_chunk(j);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(table->entries[2], j.hash);
  // The same value again is fine; another value is refused.
  ASSERT_TRUE(process_chunk(j));
  // The stored entry is altered rather than the job. The job's hash still fits its payload, so
  // only the comparison with the earlier commit can refuse it.
  table->entries[2]->at(0) ^= 1;
  auto twice = process_chunk(j);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), (ChunkFailure{"hash_mismatch", "chunk 2 committed twice with different content"}));
}

TEST(ProcessChunk, ClaimsAndSettings) {
  Fixture fx(3 * 65536);
  InFlightChunks in_flight;
  // The first claim enters chunk 0 in in_flight, which alone refuses the second, as the journal
  // doesn't have it done. Chunk 1 below is the reverse: never claimed, but refused because the
  // journal has it.
  EXPECT_TRUE(try_claim_chunk(in_flight, *fx.journal, 0));
  EXPECT_FALSE(try_claim_chunk(in_flight, *fx.journal, 0));
  ASSERT_TRUE(fx.journal->mark_chunk_done(1));
  EXPECT_FALSE(try_claim_chunk(in_flight, *fx.journal, 1));

  // A null value stands for an unset variable. Surrounding spaces and a plus sign are accepted;
  // zero, negative numbers and text that is no number fall back to 90.
  struct Env {
    const char* value;
    std::uint64_t timeout;
  } timeouts[] = {{nullptr, 90}, {"0", 90}, {"abc", 90}, {"-5", 90}, {"+", 90}, {" 30 ", 30}, {"+30", 30}};
  for (const auto& e : timeouts) {
    // The variable is read anew on every call, so each row must replace or remove what the row
    // before it left.
    if (e.value) ::setenv("ZORVA_CHUNK_TIMEOUT_SECS", e.value, 1);
    else ::unsetenv("ZORVA_CHUNK_TIMEOUT_SECS");
    EXPECT_EQ(chunk_timeout_secs(), e.timeout) << (e.value ? e.value : "unset");
  }
  ::unsetenv("ZORVA_CHUNK_TIMEOUT_SECS");
  // Here the fallback is 0. A number too large for 64 bits also gives 0 and is not cut down to the
  // largest value.
  struct Stop {
    const char* value;
    std::int64_t n;
  } stops[] = {{"+5", 5}, {" 5 ", 5}, {"abc", 0}, {"", 0}, {"-", 0}, {"-3", 0}, {"0", 0}, {"99999999999999999999", 0}};
  for (const auto& s : stops) {
    ::setenv("ZORVA_TEST_STOP_AFTER_CHUNKS", s.value, 1);
    EXPECT_EQ(stop_after_chunks_setting(), s.n) << s.value;
  }
  ::unsetenv("ZORVA_TEST_STOP_AFTER_CHUNKS");
}

TEST(ReceiveRules, ChunkIndexLastChunkAndTheEarlyDone) {
  // Besides being below the count, an index must fit a signed 64-bit integer: 2^63 is refused even
  // with a count of 2^64 - 1, while 2^63 - 1 is accepted.
  struct IndexCase {
    std::uint64_t index, count;
    bool ok;
  } indices[] = {{0, 1, true}, {0, 0, false}, {4, 5, true}, {5, 5, false}, {1ull << 63, ~0ull, false},
                 {(1ull << 63) - 1, ~0ull, true}};
  for (const auto& c : indices) EXPECT_EQ(is_chunk_index(c.index, c.count), c.ok) << c.index << " of " << c.count;

  // True only when exactly one chunk is in flight and it is the only one not done: 4 done + 1 = 5.
  // With 3 done and 2 in flight the sum is also 5, but either could finish last.
  struct LastCase {
    std::size_t in_flight;
    std::uint64_t done, count;
    bool last;
  } lasts[] = {{1, 4, 5, true}, {2, 3, 5, false}, {1, 3, 5, false}, {1, 0, 1, true}, {0, 4, 5, false}};
  for (const auto& c : lasts)
    EXPECT_EQ(is_last_chunk_in_flight(c.in_flight, c.done, c.count), c.last) << c.in_flight << " " << c.done;

  // Once taken, nothing more is sent, whatever is owed. Otherwise the Done joins the Ack only if
  // that is the single one owed and body is true; else the Ack goes alone.
  struct DoneCase {
    bool taken;
    int owed;
    bool body;
    EarlyDoneReply reply;
  } dones[] = {{true, 1, true, EarlyDoneReply::Nothing},   {true, 3, false, EarlyDoneReply::Nothing},
               {false, 1, true, EarlyDoneReply::AckAndDone}, {false, 2, true, EarlyDoneReply::Ack},
               {false, 1, false, EarlyDoneReply::Ack}};
  for (const auto& c : dones)
    EXPECT_EQ(early_done_reply(c.taken, c.owed, c.body), c.reply) << c.taken << c.owed << c.body;

  // The first row meets every condition, and the later refusals each break one or more. The size
  // limit is inclusive: kInlineChunkBytes is still written here, one byte more is not.
  struct Here {
    const char* name;
    bool in_memory, streamed, compressed;
    std::size_t len;
    bool ends_file, here;
  } heres[] = {
      {"small chunk in memory", true, false, false, 4096, false, true},
      {"the largest inline chunk", true, false, false, kInlineChunkBytes, false, true},
      {"a larger chunk", true, false, false, kInlineChunkBytes + 1, false, false},
      {"on a device", false, false, false, 4096, false, false},
      {"compressed", true, false, true, 4096, false, false},
      {"streamed already", true, true, false, 0, false, false},
      {"its job ends the file", true, false, false, 4096, true, false},
  };
  for (const auto& c : heres)
    EXPECT_EQ(writes_chunk_here(c.in_memory, c.streamed, c.compressed, c.len, c.ends_file), c.here) << c.name;
}

TEST(ReceiveRules, APartialFileIsSetToItsLengthUnlessItsOneChunkGivesIt) {
  // The length is left unset only for a file made now with at most one chunk. One that was there
  // before may have some other length, so it is set even for zero chunks.
  struct Case {
    const char* name;
    bool made_empty;
    std::int64_t chunks;
    bool sets;
  } cases[] = {
      {"made now, one chunk", true, 1, false},
      {"made now, empty file", true, 0, false},
      {"made now, two chunks", true, 2, true},
      {"there before, one chunk", false, 1, true},
      {"there before, empty file", false, 0, true},
      {"there before, many chunks", false, 500, true},
  };
  for (const auto& c : cases) EXPECT_EQ(sets_partial_length(c.made_empty, c.chunks), c.sets) << c.name;
}

TEST(ReceiveRules, HowAFileEndsAndWhatItsStartReports) {
  // The rows fix an order of precedence: early, paused, failed, then whether all chunks are done,
  // then the lost link. A pause therefore wins even with every chunk present, and a lost link
  // matters only while chunks are missing.
  struct EndCase {
    bool early, paused, failed, lost, all_done;
    FileEnd end;
  } ends[] = {
      {true, true, true, true, false, FileEnd::Verify},  // its last chunk's job ended it
      {false, true, true, true, true, FileEnd::Paused},
      {false, false, true, true, false, FileEnd::Failed},
      {false, false, false, true, false, FileEnd::LinkLost},
      {false, false, false, true, true, FileEnd::Verify},  // every chunk came before the link went
      {false, false, false, false, false, FileEnd::Incomplete},
      {false, false, false, false, true, FileEnd::Verify},
  };
  for (const auto& c : ends)
    EXPECT_EQ(file_end(c.early, c.paused, c.failed, c.lost, c.all_done), c.end)
        << c.early << c.paused << c.failed << c.lost << c.all_done;

  using Bits = std::optional<std::vector<std::uint8_t>>;
  // Bits run from the highest down, so 0xC0 holds chunks 0 and 1, and seeding 1 leaves 0x80.
  // Cleared bytes at the end stay, keeping the bitmap's length, but a bitmap with no bit left is
  // reported as absent.
  struct BitmapCase {
    Bits held;
    std::vector<std::uint64_t> seeded;
    Bits reported;
  } bitmaps[] = {
      {std::nullopt, {1}, std::nullopt},
      {Bits{{0xC0}}, {}, Bits{{0xC0}}},
      {Bits{{0xC0}}, {1}, Bits{{0x80}}},
      {Bits{{0xC0}}, {0, 1}, std::nullopt},       // nothing left held
      {Bits{{0x01, 0x80}}, {8}, Bits{{0x01, 0x00}}},
      {Bits{{0x80}}, {9, 100}, Bits{{0x80}}},     // past the bitmap
  };
  for (const auto& c : bitmaps)
    EXPECT_EQ(reported_bitmap(c.held, c.seeded), c.reported) << ::testing::PrintToString(c.seeded);

  signal::FileManifest m;
  m.size = 10'000;
  m.chunk_size = 4096;
  m.chunk_count = 3;  // 4096, 4096, 1808
  // last says whether the short final chunk is among those held: one chunk counts 4096 bytes or
  // 1808, and all three give 2 * 4096 + 1808 = 10000.
  struct HeldCase {
    std::uint64_t held;
    bool last;
    std::uint64_t bytes;
  } helds[] = {{1, false, 4096}, {2, false, 8192}, {1, true, 1808}, {3, true, 10'000}};
  for (const auto& c : helds) EXPECT_EQ(held_bytes(m, c.held, c.last), c.bytes) << c.held << " " << c.last;
}

TEST(ReceiveRules, AFailedOpenTellsTheSenderWhatItMayKnow) {
  TempDir dir;
  // Lets the last case get past the journal step, so that its failure comes from the partial file.
  auto journal = ResumeJournal::open(dir / "x.bin.zorva", signal::FileManifest{});
  // The steps in opened run in order, and those after a failure stay empty. code and message go to
  // the sender, while failure keeps the local detail: a failed mkdir is told only as "cannot open
  // destination", without the path. A refused name is split at its first colon into code and
  // message.
  struct Case {
    const char* what;
    OpenedPartial opened;
    std::optional<std::string> code, message, failure;
    bool local;  // a failure of this machine's destination, never tried again
  } cases[] = {
      {"refused name", OpenedPartial{fail("bad_manifest: invalid file name"), std::nullopt, std::nullopt},
       "bad_manifest", "invalid file name", "bad_manifest: invalid file name", false},
      {"local failure", OpenedPartial{fail("mkdir /home/me/x: denied"), std::nullopt, std::nullopt}, "io_error",
       "cannot open destination", "mkdir /home/me/x: denied", true},
      {"journal", OpenedPartial{Status{}, Result<std::shared_ptr<ResumeJournal>>(fail("bad sidecar")), std::nullopt},
       "io_error", "cannot open resume journal", "resume load: bad sidecar", true},
      {"partial file",
       OpenedPartial{Status{}, Result<std::shared_ptr<ResumeJournal>>(journal),
                     Result<std::shared_ptr<core::RandomAccessFile>>(fail("disk full"))},
       "io_error", "cannot open destination", "create partial: disk full", true},
  };
  for (const auto& c : cases) {
    auto r = open_refusal(c.opened);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->code, *c.code) << c.what;
    EXPECT_EQ(r->message, *c.message) << c.what;
    EXPECT_EQ(r->failure.text, *c.failure) << c.what;
    EXPECT_EQ(r->failure.code == kLocalFailure, c.local) << c.what;
    // Holds for the refused name too, whose code is not kLocalFailure: asking again would bring
    // the same name.
    EXPECT_FALSE(is_retryable(r->failure)) << c.what;
  }
}

}  // namespace
}  // namespace zorva::agent
