#include <zorva/agent/resume_journal.hpp>

#include <zorva/core/base64.hpp>
#include <zorva/core/integrity.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/proto.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include <sys/stat.h>

namespace zorva::agent {
namespace {
namespace fs = std::filesystem;
using zorva::test::TempDir;

signal::FileManifest manifest(std::int64_t chunk_count, std::int64_t chunk_size = 4194304) {
  signal::FileManifest m;
  m.name = "f.bin";
  m.chunk_size = chunk_size;
  m.chunk_count = chunk_count;
  m.size = chunk_count == 0 ? 0 : chunk_size * (chunk_count - 1) + 7;
  m.root_hash.fill(0xab);
  return m;
}

std::string sidecar_for(const signal::FileManifest& m, std::vector<std::uint8_t> bm, bool break_mac = false) {
  core::Blake3Key key{};
  key.fill(7);
  auto mac = core::blake3_keyed_hash(key, bm);
  if (break_mac) mac[0] ^= 1;
  return sidecar_json(m, bm, key, mac);
}

TEST(ResumeJournal, FlushEveryTable) {
  EXPECT_EQ(journal_flush_every(67108864), 1);
  EXPECT_EQ(journal_flush_every(67108865), 1);
  EXPECT_EQ(journal_flush_every(3 * 1048576), 21);
  EXPECT_EQ(journal_flush_every(4194304), 16);
  EXPECT_EQ(journal_flush_every(65536), 1024);
  EXPECT_EQ(journal_flush_every(4096), 8192);
}

TEST(ResumeJournal, MarksBitsAndRefusesOutOfRange) {
  TempDir t;
  auto j = ResumeJournal::open(t / "s", manifest(10));
  EXPECT_EQ(j->have_bitmap_snapshot(), std::nullopt);
  ASSERT_TRUE(j->mark_chunk_done(9));
  EXPECT_EQ(j->have_bitmap_snapshot(), (std::vector<std::uint8_t>{0x00, 0x40}));
  ASSERT_TRUE(j->mark_chunk_done(0));
  EXPECT_EQ(j->have_bitmap_snapshot(), (std::vector<std::uint8_t>{0x80, 0x40}));
  for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{10}}) {
    auto r = j->mark_chunk_done(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "resume: mark index out of range");
    EXPECT_FALSE(j->chunk_is_done(bad));
  }
  ASSERT_TRUE(j->mark_chunk_done(0));
  EXPECT_EQ(j->done_count(), 2u);
  EXPECT_FALSE(fs::exists(t / "s"));  // 2 marks of 16, within 5 s: nothing written
}

TEST(ResumeJournal, FlushPolicyCountAndFiveSeconds) {
  TempDir t;
  rt::ManualClock clock;
  auto j = ResumeJournal::open(t / "s", manifest(40), clock);
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(j->mark_chunk_done(i));
  EXPECT_FALSE(fs::exists(t / "s"));
  ASSERT_TRUE(j->mark_chunk_done(15));
  ASSERT_TRUE(fs::exists(t / "s"));
  fs::remove(t / "s");
  clock.advance(std::chrono::seconds(4));
  ASSERT_TRUE(j->mark_chunk_done(16));
  EXPECT_FALSE(fs::exists(t / "s"));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(j->mark_chunk_done(17));
  EXPECT_TRUE(fs::exists(t / "s"));
}

// A program told to end writes what the journal of each file still being
// received lacks (write_open_journals): a journal with marks that no write
// holds is written; one whose last write holds every mark, one with no mark
// and one whose sidecar its file's end removed are left as they are, and a
// journal that is gone is nothing any more.
TEST(ResumeJournal, AStopWritesWhatEachOpenJournalLacks) {
  TempDir t;
  auto behind = ResumeJournal::open(t / "behind", manifest(10));
  ASSERT_TRUE(behind->mark_chunk_done(0));
  ASSERT_TRUE(behind->mark_chunk_done(3));
  auto written = ResumeJournal::open(t / "written", manifest(10));
  ASSERT_TRUE(written->mark_chunk_done(1));
  ASSERT_TRUE(written->flush());
  fs::remove(t / "written");  // a write of it would bring it back
  auto none = ResumeJournal::open(t / "none", manifest(10));
  auto removed = ResumeJournal::open(t / "removed", manifest(10));
  ASSERT_TRUE(removed->mark_chunk_done(2));
  ASSERT_TRUE(removed->flush());
  ASSERT_TRUE(removed->mark_chunk_done(5));
  ASSERT_TRUE(removed->remove_sidecar());
  EXPECT_FALSE(fs::exists(t / "removed"));
  for (const char* name : {"behind", "written", "none"}) EXPECT_FALSE(fs::exists(t / name)) << name;

  EXPECT_TRUE(write_open_journals());
  ASSERT_TRUE(fs::exists(t / "behind"));
  auto reopened = ResumeJournal::open(t / "behind", manifest(10));
  EXPECT_EQ(reopened->done_count(), 2u);
  EXPECT_TRUE(reopened->chunk_is_done(0));
  EXPECT_TRUE(reopened->chunk_is_done(3));
  for (const char* name : {"written", "none", "removed"}) EXPECT_FALSE(fs::exists(t / name)) << name;
  // Written once: a second stop finds nothing missing.
  fs::remove(t / "behind");
  EXPECT_TRUE(write_open_journals());
  EXPECT_FALSE(fs::exists(t / "behind"));
  // A file whose save failed after its sidecar went writes it again.
  ASSERT_TRUE(removed->flush());
  EXPECT_EQ(ResumeJournal::open(t / "removed", manifest(10))->done_count(), 2u);
  // Gone journals are not written.
  ASSERT_TRUE(behind->mark_chunk_done(4));
  behind.reset();
  EXPECT_TRUE(write_open_journals());
  EXPECT_FALSE(fs::exists(t / "behind"));
}

TEST(ResumeJournal, SidecarBytesAndMacVerify) {
  TempDir t;
  signal::FileManifest m = manifest(3);
  m.size = 10485760;
  m.name = "a\"b";
  auto j = ResumeJournal::open(t / "s", m);
  ASSERT_TRUE(j->mark_chunk_done(0));
  ASSERT_TRUE(j->mark_chunk_done(1));
  ASSERT_TRUE(j->flush());
  const std::string text = zorva::test::read_file(t / "s");
  const std::string key_b64 = core::base64_encode(std::span<const std::uint8_t>(j->mac_key()));
  std::vector<std::uint8_t> bm{0xC0};
  const std::string mac = core::hash_hex(core::blake3_keyed_hash(j->mac_key(), bm));
  EXPECT_EQ(text, "{\"name\":\"a\\\"b\",\"size\":10485760,\"chunkSize\":4194304,\"chunkCount\":3,\"rootHash\":\"" +
                      core::hash_hex(m.root_hash) +
                      "\",\"haveBitmap\":\"wA==\",\"macKey\":\"" + key_b64 + "\",\"mac\":\"" + mac + "\"}");
  EXPECT_EQ(key_b64.size(), 44u);
  // Reopened: accepted with the same key and chunks.
  auto again = ResumeJournal::open(t / "s", m);
  EXPECT_EQ(again->mac_key(), j->mac_key());
  EXPECT_EQ(again->done_count(), 2u);
  EXPECT_FALSE(fs::exists(t / "s.tmp"));
}

// A journal says whose it is after the eight members of older builds: the
// file's relative path, its destination name, and its transfer as a hash of
// the code bound to the record's key and both names. Only the same code
// reads an owner from it; a record of an older build (or one whose names
// were damaged) resumes all the same and names no owner, until it is written
// again.
TEST(ResumeJournal, SaysWhoseItIsAndOlderRecordsStillResume) {
  TempDir t;
  const auto m = manifest(10);
  const JournalOwner owner{"k7-echo-lima", "set/a b.bin", "a b (1).bin", std::nullopt};
  auto j = ResumeJournal::open(t / "s", m, rt::SystemClock::instance(), owner);
  ASSERT_TRUE(j->mark_chunk_done(0));
  ASSERT_TRUE(j->flush());
  std::string material(j->mac_key().begin(), j->mac_key().end());
  for (const std::string& part : {owner.transfer, owner.rel_path, owner.dest_name})
    material += std::string{'\0', '\0', '\0', static_cast<char>(part.size())} + part;
  const std::string transfer =
      core::hash_hex(core::blake3_derive_key("zorva resume journal transfer v1", core::as_bytes(material)));
  const std::string text = zorva::test::read_file(t / "s");
  const std::string mac = core::hash_hex(core::blake3_keyed_hash(j->mac_key(), std::vector<std::uint8_t>{0x80, 0}));
  EXPECT_EQ(text.substr(text.find("\"mac\":")), "\"mac\":\"" + mac +
                                                    "\",\"relPath\":\"set/a b.bin\",\"destName\":\"a b (1).bin\","
                                                    "\"transfer\":\"" + transfer + "\"}");
  auto read = journal_owner(t / "s", "k7-echo-lima");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->transfer, owner.transfer);
  EXPECT_EQ(read->rel_path, owner.rel_path);
  EXPECT_EQ(read->dest_name, owner.dest_name);
  for (const char* other : {"k7-echo-limA", "k7-echo-lim", ""}) EXPECT_FALSE(journal_owner(t / "s", other)) << other;
  EXPECT_EQ(ResumeJournal::open(t / "s", m)->done_count(), 1u);

  std::string damaged = text;
  damaged.replace(damaged.find("a b (1).bin"), 11, "a b (2).bin");
  zorva::test::write_file(t / "s", damaged);
  EXPECT_FALSE(journal_owner(t / "s", "k7-echo-lima"));
  EXPECT_EQ(ResumeJournal::open(t / "s", m, rt::SystemClock::instance(), owner)->done_count(), 1u);

  zorva::test::write_file(t / "s", sidecar_for(m, {0xff, 0x80}));
  EXPECT_FALSE(journal_owner(t / "s", "k7-echo-lima"));
  auto older = ResumeJournal::open(t / "s", m, rt::SystemClock::instance(), owner);
  EXPECT_EQ(older->done_count(), 9u);
  ASSERT_TRUE(older->flush());
  EXPECT_TRUE(journal_owner(t / "s", "k7-echo-lima"));
  EXPECT_EQ(ResumeJournal::open(t / "s", m)->done_count(), 9u);
}

TEST(ResumeJournal, LoadAcceptsOnlyMatchingRecords) {
  TempDir t;
  const auto m = manifest(10);
  struct Case {
    const char* what;
    std::string text;
    std::uint64_t done;
  };
  auto other_root = m;
  other_root.root_hash[5] ^= 1;
  auto other_count = m;
  other_count.chunk_count = 11;
  Case cases[] = {
      {"ff 80", sidecar_for(m, {0xff, 0x80}), 9},
      {"ff c0", sidecar_for(m, {0xff, 0xc0}), 10},
      {"bit past the end", sidecar_for(m, {0xff, 0xe0}), 0},
      {"wrong length", sidecar_for(m, {0xff}), 0},
      {"empty bitmap", sidecar_for(m, {}), 0},
      {"mac broken", sidecar_for(m, {0xff, 0x80}, true), 0},
      {"other root", sidecar_for(other_root, {0xff, 0x80}), 0},
      {"other count", sidecar_for(other_count, {0xff, 0x80}), 0},
      {"garbage", "{not json", 0},
  };
  for (const auto& c : cases) {
    zorva::test::write_file(t / "s", c.text);
    auto j = ResumeJournal::open(t / "s", m);
    EXPECT_EQ(j->done_count(), c.done) << c.what;
    EXPECT_EQ(j->all_done(), c.done == 10) << c.what;
  }
  // An accepted empty bitmap keeps the stored key.
  zorva::test::write_file(t / "s", sidecar_for(m, {}));
  core::Blake3Key seven{};
  seven.fill(7);
  EXPECT_EQ(ResumeJournal::open(t / "s", m)->mac_key(), seven);
  // Chunk count differs: one stale line, fresh state.
  zorva::test::write_file(t / "s", sidecar_for(other_count, {0xff, 0x80}));
  testing::internal::CaptureStderr();
  auto j = ResumeJournal::open(t / "s", m);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[receiver] stale resume journal for f.bin: journaled at 11 chunks, this attempt's manifest has 10 "
            "(4194304-byte chunks) \xE2\x80\x94 restarting the file from zero\n");
  EXPECT_EQ(j->done_count(), 0u);
}

TEST(ResumeJournal, KnowsWhetherASidecarMayBeOnDisk) {
  TempDir t;
  const auto m = manifest(10);
  auto none = ResumeJournal::open(t / "none", m);
  EXPECT_FALSE(none->sidecar_may_exist());  // nothing found, nothing written
  ASSERT_TRUE(none->mark_chunk_done(1));
  EXPECT_FALSE(none->sidecar_may_exist());  // a mark that writes nothing
  ASSERT_TRUE(none->flush());
  EXPECT_TRUE(fs::exists(t / "none"));
  EXPECT_TRUE(none->sidecar_may_exist());
  // Found on disk, whether it is taken or not (a fresh journal over it must
  // still delete it).
  zorva::test::write_file(t / "kept", sidecar_for(m, {0x80, 0x00}));
  zorva::test::write_file(t / "bad", "not a sidecar");
  for (const char* name : {"kept", "bad"}) EXPECT_TRUE(ResumeJournal::open(t / name, m)->sidecar_may_exist()) << name;
  // A write that failed may have left its file: counted as there.
  auto failed = ResumeJournal::open(t / "failed", m);
  failed->set_durability_hook([] { return Status(fail("sync failed")); });
  EXPECT_FALSE(failed->flush());
  EXPECT_TRUE(failed->sidecar_may_exist());
}

TEST(ResumeJournal, EmptyFileIsDoneAtOnce) {
  TempDir t;
  auto j = ResumeJournal::open(t / "s", manifest(0));
  EXPECT_TRUE(j->all_done());
  EXPECT_EQ(j->done_count(), 0u);
}

TEST(ResumeJournal, HookFailureKeepsBitAndOldSidecar) {
  TempDir t;
  auto j = ResumeJournal::open(t / "s", manifest(2, 128 * 1048576));  // flush on every mark
  ASSERT_TRUE(j->mark_chunk_done(0));
  const std::string before = zorva::test::read_file(t / "s");
  j->set_durability_hook([] { return Status(fail("disk gone")); });
  auto r = j->mark_chunk_done(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "disk gone");
  EXPECT_TRUE(j->chunk_is_done(1));
  EXPECT_EQ(zorva::test::read_file(t / "s"), before);
}

TEST(ResumeJournal, SymlinkAtTemporaryPathIsRefused) {
  TempDir t;
  zorva::test::write_file(t / "victim", "keep");
  fs::create_symlink(t / "victim", t / "s.tmp");
  auto j = ResumeJournal::open(t / "s", manifest(2));
  auto r = j->flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "refusing to follow a symlink in the destination: " + (t / "s.tmp").string());
  EXPECT_EQ(zorva::test::read_file(t / "victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(t / "s.tmp"));
  EXPECT_FALSE(fs::exists(t / "s"));
}

// A named pipe at the sidecar's name or at its draft's is never opened (an
// open would wait for a writer for good) nor replaced: the journal reads as
// fresh, and every write of it is refused by name.
TEST(ResumeJournal, NamedPipesAtItsNamesAreNeverOpened) {
  for (const char* at : {"s", "s.tmp"}) {
    SCOPED_TRACE(at);
    TempDir t;
    ASSERT_EQ(::mkfifo((t / at).c_str(), 0600), 0);
    auto j = ResumeJournal::open(t / "s", manifest(2));
    EXPECT_EQ(j->done_count(), 0u);
    auto r = j->flush();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "refusing to open a named pipe in the destination: " + (t / at).string());
    struct stat st {};
    ASSERT_EQ(::lstat((t / at).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

// A journal replaces or removes only what it may: nothing, the record it
// read (and took for its chunks) or wrote itself, or a record of its owner
// (the same transfer, relative path and destination name). The user's own
// files at the sidecar's or the draft's name stay byte for byte, and each
// write that would replace one is refused by name; its own leftover draft
// (a write stopped before its rename) is written over.
TEST(ResumeJournal, ReplacesAndRemovesOnlyWhatItMayTakeForItsOwn) {
  const auto m = manifest(10);
  const JournalOwner owner{"k7-echo-lima", "set/f.bin", "f.bin", std::nullopt};
  const std::string users = "the user's own file\n";
  const std::string refused = "refusing to replace a file this receiver did not make in the destination: ";
  struct Case {
    const char* what;
    const char* at;  // "s" or "s.tmp"
    bool own;        // a record of the owner's stands there, not the user's file
  } cases[] = {
      {"the user's file at the sidecar's name", "s", false},
      {"the user's file at the draft's name", "s.tmp", false},
      {"the owner's record at the sidecar's name", "s", true},
      {"the owner's leftover draft", "s.tmp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    if (c.own) {
      auto earlier = ResumeJournal::fresh(t / "w", m, rt::SystemClock::instance(), owner);
      ASSERT_TRUE(earlier->mark_chunk_done(3));
      ASSERT_TRUE(earlier->flush());
      fs::rename(t / "w", t / c.at);
    } else {
      zorva::test::write_file(t / c.at, users);
    }
    // A journal that found nothing it took (fresh), as one made with its
    // partial file is.
    auto j = ResumeJournal::fresh(t / "s", m, rt::SystemClock::instance(), owner);
    ASSERT_TRUE(j->mark_chunk_done(1));
    auto written = j->flush();
    if (c.own) {
      ASSERT_TRUE(written) << written.error().text;
      EXPECT_EQ(ResumeJournal::open(t / "s", m)->done_count(), 1u);
      EXPECT_FALSE(fs::exists(t / "s.tmp"));
      ASSERT_TRUE(j->remove_sidecar());
      EXPECT_FALSE(fs::exists(t / "s"));
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, refused + (t / c.at).string());
    EXPECT_EQ(written.error().code, EEXIST);
    ASSERT_TRUE(j->remove_sidecar());
    EXPECT_EQ(zorva::test::read_file(t / c.at), users);
    // Nor is a first record made over it: one is made only where nothing
    // stands, and no draft is written for it.
    auto first = j->create_record(false);
    if (std::string_view(c.at) == "s") {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().code, EEXIST);
    } else {
      EXPECT_TRUE(first) << first.error().text;
    }
    EXPECT_EQ(zorva::test::read_file(t / c.at), users);
  }

  // Without an owner, only the record it read or wrote.
  TempDir t;
  zorva::test::write_file(t / "s", users);
  auto j = ResumeJournal::open(t / "s", m);
  EXPECT_FALSE(j->flush());
  ASSERT_TRUE(j->remove_sidecar());
  EXPECT_EQ(zorva::test::read_file(t / "s"), users);
  fs::remove(t / "s");
  ASSERT_TRUE(j->flush());
  zorva::test::write_file(t / "s.tmp", users);
  EXPECT_EQ(j->flush().error().text, refused + (t / "s.tmp").string());
  EXPECT_EQ(zorva::test::read_file(t / "s.tmp"), users);
  ASSERT_TRUE(j->remove_sidecar());
  EXPECT_FALSE(fs::exists(t / "s"));
}

// The identity of the file at `path` as a partial file's is recorded (read
// through a descriptor, with its generation).
std::optional<FileIdentity> partial_identity(const fs::path& path) {
  auto f = core::OsFile::open_read(path);
  if (!f) return std::nullopt;
  return identity_of((*f)->native_handle(), true);
}

// The first record of a partial file made just now is written at the
// sidecar's own name and names that file; it is one of its owner's, which
// its later writes replace, and a journal opened for another partial file
// takes no chunks from it.
TEST(ResumeJournal, TheFirstRecordNamesThePartialFile) {
  TempDir t;
  const auto m = manifest(10);
  zorva::test::write_file(t / "f.bin.zorva", "");
  const auto partial = partial_identity(t / "f.bin.zorva");
  ASSERT_TRUE(partial);
  const JournalOwner owner{"k7-echo-lima", "set/f.bin", "f.bin", partial};
  auto j = ResumeJournal::fresh(t / "s", m, rt::SystemClock::instance(), owner);
  ASSERT_TRUE(j->create_record(true));
  auto read = journal_owner(t / "s", "k7-echo-lima");
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->partial);
  EXPECT_TRUE(is_recorded_partial(*read->partial, *partial));
  EXPECT_NE(zorva::test::read_file(t / "s").find(fmt::format("\"partial\":\"{}:{}:{}\"}}", partial->ino,
                                                              partial->born_ns, partial->generation)),
            std::string::npos);
  EXPECT_EQ(j->create_record(true).error().code, EEXIST);
  ASSERT_TRUE(j->mark_chunk_done(2));
  ASSERT_TRUE(j->flush());
  EXPECT_EQ(ResumeJournal::open(t / "s", m, rt::SystemClock::instance(), owner)->done_count(), 1u);
  // Another file at the partial file's name, made at once after the first
  // one was deleted (its inode number and birth time may well be the
  // first's): nothing of the record is taken for it.
  fs::remove(t / "f.bin.zorva");
  zorva::test::write_file(t / "f.bin.zorva", "");
  auto other = owner;
  other.partial = partial_identity(t / "f.bin.zorva");
  ASSERT_TRUE(other.partial);
  ASSERT_FALSE(is_recorded_partial(*read->partial, *other.partial));
  EXPECT_EQ(ResumeJournal::open(t / "s", m, rt::SystemClock::instance(), other)->done_count(), 0u);
}

// Seeding reads only a regular file at the destination: a named pipe there
// (where an open would wait for good) seeds nothing, at once.
TEST(SeedFromLocalCopy, OnlyARegularFileIsRead) {
  TempDir t;
  const auto m = manifest(3, 1024);
  const std::string bytes = zorva::test::random_bytes(static_cast<std::size_t>(m.size), 5);
  std::vector<core::Hash> cvs;
  for (std::int64_t k = 0; k < m.chunk_count; ++k) {
    const auto off = static_cast<std::size_t>(k * m.chunk_size);
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(m.chunk_size), bytes.size() - off);
    cvs.push_back(core::chunk_cv(core::as_bytes(std::string_view(bytes).substr(off, n)), off));
  }
  zorva::test::write_file(t / "copy", bytes);
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  for (const char* local : {"copy", "pipe"}) {
    SCOPED_TRACE(local);
    auto pf = core::OsFile::open_write(t / (std::string(local) + ".part"));
    ASSERT_TRUE(pf) << pf.error().text;
    PartialFile partial{std::shared_ptr<core::RandomAccessFile>(std::move(*pf)), m};
    auto j = ResumeJournal::fresh(t / (std::string(local) + ".journal"), m);
    const auto seeded = seed_from_local_copy(t / local, m, cvs, partial, *j);
    EXPECT_EQ(seeded, std::string_view(local) == "copy" ? (std::vector<std::uint64_t>{0, 1, 2})
                                                        : std::vector<std::uint64_t>{});
  }
}

}  // namespace
}  // namespace zorva::agent
