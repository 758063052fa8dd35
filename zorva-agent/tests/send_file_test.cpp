#include "support/scripted_receiver.hpp"

#include <zorva/agent/send_file.hpp>
#include <zorva/agent/send_session.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <sys/stat.h>

#include <unistd.h>

using namespace zorva;
using namespace zorva::agent;
namespace fs = std::filesystem;
using zorva::test::ScriptedReceiver;

namespace {

struct FileFixture {
  test::TempDir dir;
  std::string content;
  std::shared_ptr<const FileSource> source;

  FileFixture(std::size_t size, std::uint64_t chunk_size, bool compressible) {
    if (compressible) {
      while (content.size() < size) content += "line of fairly repetitive text " + std::to_string(content.size()) + "\n";
      content.resize(size);
    } else {
      content = test::random_bytes(size, 11);
    }
    const auto path = (dir / "file.bin").string();
    test::write_file(path, content);
    FileManifest m;
    m.name = "file.bin";
    m.size = static_cast<std::int64_t>(size);
    m.chunk_size = static_cast<std::int64_t>(chunk_size);
    m.chunk_count = static_cast<std::int64_t>(chunk_count_for(size, chunk_size));
    m.root_hash = core::blake3_hash(content);
    auto s = open_chunk_source(path, m);
    EXPECT_TRUE(s);
    source = *s;
  }
};

struct Outcome {
  Status status;
  std::string err;
};

// Opens the control stream on `control_slot`, runs the receiver script and
// send_file, and returns send_file's result. After `bound` the receiver's
// control stream ends, which ends a send that would otherwise wait on.
Status run_send(rt::Runtime& rt, test::MemoryLinkPair& link, std::shared_ptr<ScriptedReceiver> r, SendFileArgs args,
                std::size_t control_slot = 0, std::chrono::seconds bound = std::chrono::seconds(120)) {
  r->conn = link.b;
  struct StopAtEnd {
    std::shared_ptr<ScriptedReceiver> r;
    ~StopAtEnd() { r->stop(); }
  } stop_at_end{r};
  return rt.block_on([](test::MemoryLinkPair& link, std::shared_ptr<ScriptedReceiver> r, SendFileArgs args,
                        std::size_t control_slot, std::chrono::seconds bound) -> rt::Awaitable<Status> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto watchdog = rt::spawn(ex, [](std::shared_ptr<ScriptedReceiver> r, std::chrono::seconds bound) -> rt::Awaitable<void> {
      co_await rt::sleep_for(bound);
      r->out->close();
    }(r, bound));
    auto ctl = co_await link.a->open_bi_on(control_slot);
    if (!ctl) co_return fail(ctl.error().text);
    auto theirs = co_await link.b->accept_bi();
    if (!theirs) co_return fail(theirs.error().text);
    auto recv_task = rt::spawn(ex, test::run_scripted_receiver(r, std::move(*theirs)));
    auto events = std::make_shared<ControlChannel>(0);
    auto reader = spawn_control_reader(ex, std::move(ctl->recv), events);
    args.conn = link.a;
    args.control_send = ctl->send.get();
    args.control = events;
    auto result = co_await send_file(std::move(args));
    watchdog.cancel();
    link.a->close_all();
    co_return result;
  }(link, r, std::move(args), control_slot, bound));
}

SendFileArgs base_args(const FileFixture& f, std::shared_ptr<TransferProgress> p) {
  SendFileArgs a;
  a.manifest = f.source->manifest;
  a.source = f.source;
  a.transfer_id = "0123456789abcdef0123456789abcdef";
  a.streams_per_subflow = 2;
  a.progress = std::move(p);
  a.link_stats = std::make_shared<LinkStats>();
  return a;
}

}  // namespace

TEST(SendFile, PureHelpers) {
  EXPECT_EQ(missing_chunks({}, 3), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(missing_chunks({0xA0}, 4), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_TRUE(missing_chunks({}, 0).empty());
  EXPECT_EQ(lane_cap_for(4194304), 32u);
  EXPECT_EQ(lane_cap_for(8388608), 16u);
  EXPECT_EQ(lane_cap_for(16777216), 8u);
  EXPECT_EQ(lane_cap_for(67108864), 2u);
  EXPECT_EQ(lane_cap_for(268435456), 1u);
  FileManifest m;
  m.size = 10;
  m.chunk_size = 4;
  m.chunk_count = 3;
  EXPECT_EQ(chunk_length(m, 0), 4);
  EXPECT_EQ(chunk_length(m, 2), 2);
  EXPECT_EQ(chunk_length(m, 3), 0);
  EXPECT_EQ(chunk_length(m, -1), 0);
}

TEST(SendFile, AllChunksAcknowledgedGivesDone) {
  rt::Runtime rt(4);
  FileFixture f(1'000'000, 65536, false);
  auto link = test::make_memory_link_pair(1);
  auto r = std::make_shared<ScriptedReceiver>();
  auto p = std::make_shared<TransferProgress>();
  auto a = base_args(f, p);
  a.cv = true;
  a.redial = true;
  auto st = run_send(rt, link, r, a);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(r->assembled(), std::vector<std::uint8_t>(f.content.begin(), f.content.end()));
  EXPECT_EQ(r->bad, 0u);
  EXPECT_TRUE(r->hello.cv);
  EXPECT_EQ(r->hello.file_nonce.size(), 32u);
  EXPECT_EQ(r->hello.streams, 2);
  EXPECT_EQ(r->hello.codec, "");
  EXPECT_EQ(p->done_chunks.load(), 16u);
  EXPECT_EQ(p->done_bytes.load(), 1'000'000u);
  EXPECT_EQ(p->receiver_write_bps.load(), 123u);
  EXPECT_EQ(p->file_name(), "file.bin");
  EXPECT_GT(p->net_bytes.load(), 0u);
}

TEST(SendFile, ResumeBitmapSendsOnlyMissingChunksAndChecksIt) {
  rt::Runtime rt(4);
  FileFixture f(10 * 65536 + 7, 65536, false);  // 11 chunks
  {
    auto link = test::make_memory_link_pair(1);
    auto r = std::make_shared<ScriptedReceiver>();
    r->have_bitmap = std::vector<std::uint8_t>{0xFF, 0x00};  // chunks 0..7 held
    auto p = std::make_shared<TransferProgress>();
    auto st = run_send(rt, link, r, base_args(f, p));
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(p->resumed_bytes.load(), 8u * 65536u);
    EXPECT_EQ(p->done_chunks.load(), 11u);
    EXPECT_EQ(p->done_bytes.load(), f.content.size());
  }
  {
    auto link = test::make_memory_link_pair(1);
    auto r = std::make_shared<ScriptedReceiver>();
    r->have_bitmap = std::vector<std::uint8_t>{0x00, 0x10};  // bit 11 set: past the last chunk
    auto p = std::make_shared<TransferProgress>();
    auto st = run_send(rt, link, r, base_args(f, p));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "receiver sent an invalid resume bitmap");
  }
  {
    auto link = test::make_memory_link_pair(1);
    auto r = std::make_shared<ScriptedReceiver>();
    r->report_mismatch = true;
    auto p = std::make_shared<TransferProgress>();
    auto st = run_send(rt, link, r, base_args(f, p));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "receiver reported root-hash mismatch");
  }
}

TEST(SendFile, PauseGivesTheSentinel) {
  rt::Runtime rt(4);
  FileFixture f(64 * 65536, 65536, false);
  auto link = test::make_memory_link_pair(1);
  auto r = std::make_shared<ScriptedReceiver>();
  r->pause_after = 5;
  auto p = std::make_shared<TransferProgress>();
  auto st = run_send(rt, link, r, base_args(f, p));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "__zorva_paused__");
  EXPECT_LT(p->done_chunks.load(), 64u);
}

TEST(SendFile, CompressionRoundTripsForBothCodecs) {
  rt::Runtime rt(4);
  FileFixture f(40 * 65536 + 100, 65536, true);
  for (Codec c : {Codec::Zstd, Codec::Lz4}) {
    auto link = test::make_memory_link_pair(1);
    auto r = std::make_shared<ScriptedReceiver>();
    auto p = std::make_shared<TransferProgress>();
    auto a = base_args(f, p);
    a.codec = c;
    auto st = run_send(rt, link, r, a);
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(r->hello.codec, codec_name(c));
    EXPECT_EQ(r->assembled(), std::vector<std::uint8_t>(f.content.begin(), f.content.end()));
    EXPECT_EQ(r->compressed_records, 41u);
    EXPECT_EQ(r->bad, 0u);
    EXPECT_LT(p->net_bytes.load(), f.content.size() / 3);
    EXPECT_EQ(p->compress_bytes.load(), f.content.size());
  }
}

// The file of a source whose every second piece of 256 KiB is "not in
// memory", so that the sender reads the rest of such a chunk on the blocking
// pool; with `head_cached`, the first bytes of such a piece are in memory,
// so that the blocking read goes on from the middle of a piece.
class HalfCachedFile final : public core::RandomAccessFile {
 public:
  explicit HalfCachedFile(std::shared_ptr<core::RandomAccessFile> inner, bool head_cached = false)
      : inner_(std::move(inner)), head_cached_(head_cached) {}
  Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    ++waiting_reads;
    return inner_->read_at(buf, offset);
  }
  std::optional<Result<std::size_t>> read_at_if_cached(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    if ((offset / 262'144) % 2 == 1) {
      if (!head_cached_ || offset % 262'144 != 0) return std::nullopt;
      buf = buf.first(std::min<std::size_t>(buf.size(), 100'001));
    }
    ++cached_reads;
    return inner_->read_at(buf, offset);
  }
  std::atomic<int> cached_reads{0}, waiting_reads{0};
  Result<std::size_t> write_at(std::span<const std::uint8_t>, std::uint64_t) override { return fail("read only"); }
  Status set_len(std::uint64_t) override { return fail("read only"); }
  Status sync_all() override { return {}; }
  Status sync_data() override { return {}; }
  Result<std::uint64_t> len() override { return inner_->len(); }

 private:
  std::shared_ptr<core::RandomAccessFile> inner_;
  bool head_cached_;
};

TEST(SendFile, ChunksWithKnownValuesGoStraightFromTheFile) {
  rt::Runtime rt(4);
  struct Case {
    const char* name;
    bool half_cached;
    bool shortened;  // the file loses its second half after the offer
    bool head_cached = false;
  } cases[] = {{"in memory", false, false},
               {"partly not in memory", true, false},
               {"not in memory from the middle of a piece", true, false, true},
               {"shortened", false, true}};
  for (const auto& c : cases) {
    FileFixture f(3 * 1'048'576 + 5, 1'048'576, false);  // 4 chunks of 4 pieces, the last of 5 bytes
    auto cvs = std::make_shared<std::vector<core::Hash>>();
    for (std::uint64_t off = 0; off < f.content.size(); off += 1'048'576) {
      const auto len = std::min<std::uint64_t>(1'048'576, f.content.size() - off);
      cvs->push_back(core::chunk_cv(std::span(reinterpret_cast<const std::uint8_t*>(f.content.data()) + off, len), off));
    }
    auto source = std::make_shared<FileSource>(*f.source);
    std::shared_ptr<HalfCachedFile> half;
    if (c.half_cached)
      source->chunks.file = half = std::make_shared<HalfCachedFile>(source->chunks.file, c.head_cached);
    if (c.shortened) ::truncate((f.dir / "file.bin").c_str(), static_cast<off_t>(f.content.size() / 2));
    auto link = test::make_memory_link_pair(1);
    auto r = std::make_shared<ScriptedReceiver>();
    auto p = std::make_shared<TransferProgress>();
    auto a = base_args(f, p);
    a.source = source;
    a.cv = true;
    a.offer_cvs = cvs;
    auto st = run_send(rt, link, r, a);
    if (c.shortened) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text, "connection lost: all bonded subflows dropped before completion") << c.name;
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().text;
    EXPECT_EQ(r->assembled(), std::vector<std::uint8_t>(f.content.begin(), f.content.end())) << c.name;
    EXPECT_EQ(r->bad, 0u) << c.name;
    EXPECT_EQ(p->read_bytes.load(), f.content.size()) << c.name;
    EXPECT_EQ(p->net_bytes.load(), f.content.size()) << c.name;
    if (half) {
      // Pieces came from memory, and each chunk's rest from the blocking read.
      EXPECT_GE(half->cached_reads.load(), 4) << c.name;
      EXPECT_GE(half->waiting_reads.load(), 3) << c.name;
    }
  }
}

// The file of a source whose chunk `unreadable` cannot be read once it is
// set: the file was written or removed since that chunk went out.
class UnreadableChunkFile final : public core::RandomAccessFile {
 public:
  UnreadableChunkFile(std::shared_ptr<core::RandomAccessFile> inner, std::uint64_t chunk_size)
      : inner_(std::move(inner)), chunk_size_(chunk_size) {}
  Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    if (in_unreadable(buf.size(), offset)) return fail("file.bin: changed since it was offered", ESTALE);
    return inner_->read_at(buf, offset);
  }
  std::optional<Result<std::size_t>> read_at_if_cached(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    if (in_unreadable(buf.size(), offset)) return Result<std::size_t>(fail("file.bin: changed since it was offered", ESTALE));
    return inner_->read_at_if_cached(buf, offset);
  }
  Result<std::size_t> write_at(std::span<const std::uint8_t>, std::uint64_t) override { return fail("read only"); }
  Status set_len(std::uint64_t) override { return fail("read only"); }
  Status sync_all() override { return {}; }
  Status sync_data() override { return {}; }
  Result<std::uint64_t> len() override { return inner_->len(); }
  std::atomic<std::int64_t> unreadable{-1};

 private:
  bool in_unreadable(std::size_t n, std::uint64_t offset) const {
    const std::int64_t c = unreadable.load();
    if (c < 0 || n == 0) return false;
    const std::uint64_t from = static_cast<std::uint64_t>(c) * chunk_size_, to = from + chunk_size_;
    return offset < to && offset + n > from;
  }
  std::shared_ptr<core::RandomAccessFile> inner_;
  std::uint64_t chunk_size_;
};

// A chunk stuck on one subflow gets a rescue copy on another after the
// stall; its file cannot be read any more (written or removed since the
// chunk went out), so that copy never goes. The read that finds it so ends
// the file as one that changed at the sender, within seconds of the stall,
// never waiting on with every lane alive for an acknowledgement that no
// copy on its way will bring.
TEST(SendFile, ARescueCopyWhoseChunkCannotBeReadEndsTheFile) {
  rt::Runtime rt(4);
  FileFixture f(24 * 65536, 65536, false);
  auto source = std::make_shared<FileSource>(*f.source);
  auto file = std::make_shared<UnreadableChunkFile>(source->chunks.file, 65536);
  source->chunks.file = file;
  auto link = test::make_memory_link_pair(2);
  auto r = std::make_shared<ScriptedReceiver>();
  // Link 1 holds its first record; the rescue copy goes on link 0.
  r->hold_on_link = 1;
  r->on_hold = [file](std::uint64_t chunk) { file->unreadable = static_cast<std::int64_t>(chunk); };
  auto p = std::make_shared<TransferProgress>();
  auto a = base_args(f, p);
  a.source = source;
  a.redial = true;
  ::setenv("ZORVA_DEBUG_MC", "1", 1);
  testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  // The control stream on link 1: link 0 carries the lanes' streams only.
  auto st = run_send(rt, link, r, a, 1, std::chrono::seconds(30));
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv("ZORVA_DEBUG_MC");
  ASSERT_TRUE(r->held);
  const std::string rescue = "[mc-debug] rescue chunk=" + std::to_string(*r->held) + " holder=1 target=0 ";
  EXPECT_NE(err.find(rescue), std::string::npos) << err;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "connection closed: a file changed at the sender while it was sent; the receiver dials again for the rest");
  // The stall is seen after 3 s without an acknowledgement.
  EXPECT_LT(took, std::chrono::seconds(20));
  std::lock_guard lk(r->m);
  EXPECT_EQ(r->chunks.size(), 23u);
  EXPECT_EQ(r->chunks.count(*r->held), 0u);
}

// A watched file written anew (its size kept) while its lanes wait behind
// the bandwidth limit, or removed: the file's sending ends within about a
// second as one that changed at the sender, not when a lane next reads it
// or at the file's end.
TEST(SendFile, AFileThatMovesWhileItsLanesWaitEndsWithinASecond) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed);
    rt::Runtime rt(4);
    FileFixture f(24 * 65536, 65536, false);
    struct stat st {};
    ASSERT_EQ(::stat(f.source->path.c_str(), &st), 0);
    auto watched = open_chunk_source(f.source->path, f.source->manifest, {}, stamp_of(st));
    ASSERT_TRUE(watched) << watched.error().text;
    auto link = test::make_memory_link_pair(1);
    auto r = std::make_shared<ScriptedReceiver>();
    auto p = std::make_shared<TransferProgress>();
    p->set_bandwidth_limit(32768);  // a chunk every two seconds: 48 s for the file
    auto a = base_args(f, p);
    a.source = *watched;
    const std::string path = f.source->path;
    std::atomic<std::int64_t> changed_at_ms{0};
    std::thread change([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      if (removed)
        fs::remove(path);
      else
        test::write_file(path, test::random_bytes(24 * 65536, 12));
      changed_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
    });
    auto result = run_send(rt, link, r, a, 0, std::chrono::seconds(30));
    const auto ended_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    change.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text,
              "connection closed: a file changed at the sender while it was sent; the receiver dials again for the "
              "rest");
    EXPECT_LT(ended_ms - changed_at_ms.load(), 1500);
    std::lock_guard lk(r->m);
    EXPECT_LT(r->chunks.size(), 6u);
  }
}

// The file changes at the sender once every chunk of it is in, while the
// receiver checks and commits it (its Done comes after the sender's next
// looks at the file): the receiver holds the bytes it was offered, so the
// file is delivered, not ended as changed.
TEST(SendFile, AFileThatChangesOnceEveryChunkIsInIsStillDelivered) {
  rt::Runtime rt(4);
  FileFixture f(24 * 65536, 65536, false);
  struct stat st {};
  ASSERT_EQ(::stat(f.source->path.c_str(), &st), 0);
  auto watched = open_chunk_source(f.source->path, f.source->manifest, {}, stamp_of(st));
  ASSERT_TRUE(watched) << watched.error().text;
  auto link = test::make_memory_link_pair(1);
  auto r = std::make_shared<ScriptedReceiver>();
  r->on_all_chunks = [path = f.source->path] { test::write_file(path, test::random_bytes(24 * 65536, 12)); };
  r->done_delay = std::chrono::milliseconds(1500);
  auto p = std::make_shared<TransferProgress>();
  auto a = base_args(f, p);
  a.source = *watched;
  auto result = run_send(rt, link, r, a, 0, std::chrono::seconds(30));
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(r->assembled(), std::vector<std::uint8_t>(f.content.begin(), f.content.end()));
  EXPECT_EQ(p->done_chunks.load(), 24u);
}

// A file removed, written anew or replaced by a named pipe after it was
// hashed and before its turn is never announced by a session that offers
// what it hashed once: no hello reaches the receiver (which would show the
// file as started), and the file ends as one that changed at the sender.
// A file of one chunk sent with tagged streams is looked at by the
// preparation of that chunk, at its open when the file is not open yet (a
// pipe is not waited on) and at its name when it is; a larger one by a look
// of its own.
TEST(SendFile, AFileThatMovedBeforeItsTurnIsNeverAnnounced) {
  enum class Move { Removed, Rewritten, Pipe };
  struct Case {
    Move move;
    std::size_t chunks;
    bool open_already;
  };
  std::vector<Case> cases;
  for (const Move move : {Move::Removed, Move::Rewritten, Move::Pipe})
    for (const std::size_t chunks : {1, 3})
      for (const bool open_already : {true, false}) cases.push_back({move, chunks, open_already});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "move " << static_cast<int>(c.move) << ", " << c.chunks << " chunk(s), "
                                    << (c.open_already ? "open" : "not open"));
    rt::Runtime rt(4);
    const std::size_t size = c.chunks == 1 ? 40'000 : 3 * 65536;
    FileFixture f(size, 65536, false);
    struct stat st {};
    ASSERT_EQ(::stat(f.source->path.c_str(), &st), 0);
    std::shared_ptr<const FileSource> watched;
    if (c.open_already) {
      auto opened = open_chunk_source(f.source->path, f.source->manifest, {}, stamp_of(st));
      ASSERT_TRUE(opened) << opened.error().text;
      watched = *opened;
    } else {
      watched = chunk_source_of(f.source->path, f.source->manifest, {}, stamp_of(st));
    }
    switch (c.move) {
      case Move::Removed:
        fs::remove(f.source->path);
        break;
      case Move::Rewritten:
        test::write_file(f.source->path, test::random_bytes(size, 13));
        break;
      case Move::Pipe:
        fs::remove(f.source->path);
        ASSERT_EQ(::mkfifo(f.source->path.c_str(), 0600), 0);
        break;
    }
    auto link = test::make_memory_link_pair(1);
    auto r = std::make_shared<ScriptedReceiver>();
    auto a = base_args(f, std::make_shared<TransferProgress>());
    a.source = watched;
    a.redial = true;                // tagged streams: a small file's first chunk is prepared before its hello
    a.look_before_announce = true;  // as the command line's sessions send
    auto result = run_send(rt, link, r, a, 0, std::chrono::seconds(30));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text,
              "connection closed: a file changed at the sender while it was sent; the receiver dials again for the "
              "rest");
    std::lock_guard lk(r->m);
    EXPECT_EQ(r->hello.manifest.name, "");
    EXPECT_EQ(r->chunks.size(), 0u);
  }
}

TEST(SendFile, KilledLinkMovesTheRestToAReplacementLane) {
  rt::Runtime rt(4);
  FileFixture f(256 * 65536, 65536, false);
  auto link = test::make_memory_link_pair(2);
  auto r = std::make_shared<ScriptedReceiver>();
  r->kill_link_after = 8;
  r->kill_link = 0;
  auto p = std::make_shared<TransferProgress>();
  auto a = base_args(f, p);
  a.redial = true;
  testing::internal::CaptureStderr();
  // The control stream lives on link 1; the lanes start on links 0 and 1.
  auto st = run_send(rt, link, r, a, 1);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_NE(err.find("[multiconnect] a subflow dropped mid-file \xe2\x80\x94 re-dialing a replacement (Phase-5; "),
            std::string::npos)
      << err;
  EXPECT_EQ(r->assembled(), std::vector<std::uint8_t>(f.content.begin(), f.content.end()));
  EXPECT_EQ(p->done_chunks.load(), 256u);
}

// A one-chunk file's lane goes on the control subflow (slot 0) of a bond;
// a larger file's lanes go where the connection spreads them.
TEST(SendFile, OnlyAOneChunkFilesLaneTakesTheControlSubflow) {
  struct Case {
    std::size_t size;
    std::size_t links;
    std::size_t on_slot0;
  } cases[] = {
      {1000, 3, 1},       // one chunk over a bond: slot 0
      {2 * 65536, 3, 0},  // two chunks: their lanes go to links 1 and 2, as told
      {1000, 1, 1},       // one link: it is slot 0 anyway
  };
  for (const auto& c : cases) {
    rt::Runtime rt(4);
    FileFixture f(c.size, 65536, false);
    auto link = test::make_memory_link_pair(c.links);
    link.a->next_link(c.links > 1 ? 1 : 0);
    auto r = std::make_shared<ScriptedReceiver>();
    auto p = std::make_shared<TransferProgress>();
    auto a = base_args(f, p);
    a.redial = true;
    // The control stream on the last link, so that slot 0 counts lanes only.
    auto st = run_send(rt, link, r, a, c.links - 1);
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(r->assembled(), std::vector<std::uint8_t>(f.content.begin(), f.content.end()));
    EXPECT_EQ(link.a->streams_opened_on(0), c.on_slot0 + (c.links == 1 ? 1 : 0))
        << c.size << " bytes over " << c.links << " links";
  }
}

TEST(IdleLanes, AControlSubflowLaneIsKeptForTheFilesThatAskForIt) {
  IdleLanes lanes;
  lanes.give(transport::SlotStream{nullptr, nullptr, 2});
  lanes.give(transport::SlotStream{nullptr, nullptr, 0});
  lanes.give(transport::SlotStream{nullptr, nullptr, 1});
  lanes.give(transport::SlotStream{nullptr, nullptr, 0});
  EXPECT_FALSE(lanes.take_on(3));
  auto on0 = lanes.take_on(0);
  ASSERT_TRUE(on0);
  EXPECT_EQ(on0->slot, 0u);
  // take(): the latest lane not on slot 0 first, then slot 0 when nothing else is left.
  std::vector<std::size_t> order;
  while (auto l = lanes.take()) order.push_back(l->slot);
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_FALSE(lanes.take_on(0));
}

TEST(SendFile, LostLinkWithoutRedialFails) {
  rt::Runtime rt(4);
  FileFixture f(64 * 65536, 65536, false);
  auto link = test::make_memory_link_pair(2);
  auto r = std::make_shared<ScriptedReceiver>();
  auto p = std::make_shared<TransferProgress>();
  auto a = base_args(f, p);
  a.streams_per_subflow = 1;
  ::setenv("ZORVA_TEST_KILL_SUBFLOW_AFTER", "3", 1);
  // One subflow of two carries the only lane once the other is gone.
  link.a->kill_link(0);
  auto st = run_send(rt, link, r, a, 1);
  ::unsetenv("ZORVA_TEST_KILL_SUBFLOW_AFTER");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "connection lost: all bonded subflows dropped before completion");
}

#include "send/file_send_state.hpp"

#include <set>
#include <sys/wait.h>

// File nonces come a batch at a time: every one is new, past the end of a
// batch too, and a forked child never draws the nonce its parent draws next.
TEST(FileNonce, EachIsNewAcrossBatchesAndAForkedChildDrawsItsOwn) {
  std::set<Nonce> seen;
  const Nonce zero{};
  for (int i = 0; i < 300; ++i) {
    const Nonce n = next_file_nonce();
    EXPECT_NE(n, zero) << i;
    EXPECT_TRUE(seen.insert(n).second) << i;
  }
  (void)next_file_nonce();  // a batch begun before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Nonce n = next_file_nonce();
    const bool sent = ::write(fds[1], n.data(), n.size()) == static_cast<ssize_t>(n.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  Nonce theirs{};
  const ssize_t got = ::read(fds[0], theirs.data(), theirs.size());
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, static_cast<ssize_t>(theirs.size()));
  EXPECT_NE(theirs, next_file_nonce());
  EXPECT_EQ(seen.count(theirs), 0u);
}

TEST(DebugMonitor, HeartbeatLine) {
  FileSendState st;
  st.link_stats = std::make_shared<LinkStats>();
  st.queue = {1, 2, 3};
  st.remaining = -2;
  EXPECT_EQ(heartbeat_line(st), "[mc-debug] hb q=3 rem=-2 inflight=0 \n");
  {
    std::lock_guard lk(st.link_stats->m);
    st.link_stats->at(2);
    st.link_stats->v[0].rate = 512;
    st.link_stats->v[1].rate = 2560;
    st.link_stats->v[1].inflight = -1;
    st.link_stats->v[2].rate = 3584;
    st.link_stats->v[2].rescuing = true;
  }
  st.inflight[7] = InFlightChunk{};
  EXPECT_EQ(heartbeat_line(st),
            "[mc-debug] hb q=3 rem=-2 inflight=1 L0:r=0K,u=0,resc=false L1:r=2K,u=-1,resc=false L2:r=4K,u=0,resc=true\n");
  {
    std::lock_guard lk(st.link_stats->m);
    std::lock_guard lk2(st.queue_m);
    EXPECT_EQ(heartbeat_line(st), "[mc-debug] hb q=WEDGED rem=-2 inflight=1 links=WEDGED\n");
  }
}

TEST(LaneRules, WindowsAndReservations) {
  FileSendState st;
  st.link_stats = std::make_shared<LinkStats>();
  st.progress = std::make_shared<TransferProgress>();
  st.chunk_size = 1 << 20;
  st.remaining = 100;
  // Link 0 has no window.
  for (std::uint64_t i = 0; i < 40; ++i) EXPECT_TRUE(try_reserve(st, 0, i));
  EXPECT_TRUE(may_take_more(st, 0));
  // A link of unknown rate carries a few chunks at a time.
  for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(kLaneStartWindow); ++i) {
    EXPECT_TRUE(may_take_more(st, 1));
    EXPECT_TRUE(try_reserve(st, 1, 50 + i));
  }
  EXPECT_FALSE(may_take_more(st, 1));
  EXPECT_FALSE(try_reserve(st, 1, 59));
  EXPECT_EQ(st.queue.front(), 59u);
  // A known rate of 2 MiB/s: window ceil(3 x 2) = 6 chunks.
  {
    std::lock_guard lk(st.link_stats->m);
    st.link_stats->at(2).rate = 2.0 * (1 << 20);
  }
  for (std::uint64_t i = 60; i < 66; ++i) EXPECT_TRUE(try_reserve(st, 2, i));
  EXPECT_FALSE(may_take_more(st, 2));
  requeue_chunk(st, 60, 2);
  EXPECT_EQ(st.queue.front(), 60u);
  EXPECT_EQ(st.inflight.count(60), 0u);
  // A chunk that is no longer the lane's stays where it is: its entry
  // counts the acknowledgement of the copy that went instead.
  st.inflight[62].again = true;  // another lane lost link 2 first
  st.inflight[63].rescued = true;  // a rescue sent a copy elsewhere
  {
    struct Case {
      std::uint64_t chunk, link;
      bool copy, requeued;
    } cases[] = {
        {61, 1, false, false},  // reserved on link 2, not link 1
        {62, 2, false, false},  // waits in `again`
        {63, 2, false, false},  // its rescue copy is on its way
        {99, 2, false, false},  // acknowledged: no entry
        {63, 2, true, true},    // the lane's own copy goes back
        {61, 2, false, true},
    };
    for (const auto& c : cases) {
      const auto before = st.queue.size();
      const auto held = st.inflight.count(c.chunk);
      requeue_chunk(st, c.chunk, c.link, c.copy);
      EXPECT_EQ(st.queue.size(), before + (c.requeued ? 1 : 0)) << c.chunk << " on " << c.link;
      EXPECT_EQ(st.inflight.count(c.chunk), c.requeued ? 0u : held) << c.chunk << " on " << c.link;
      if (c.requeued) {
        EXPECT_EQ(st.queue.front(), c.chunk);
      }
    }
  }
  // Tail rule: a slower link stops when the rest is short at the combined
  // rate of the links that carry the file, but only for a faster link the
  // file has a lane on.
  {
    std::lock_guard lk(st.link_stats->m);
    st.link_stats->at(3).rate = 100.0 * (1 << 20);
  }
  st.remaining = 100;  // 100 MiB at ~102 MiB/s: 0.25 s vs 0.5 s per chunk on link 2
  EXPECT_TRUE(may_take_more(st, 2));
  {
    LaneMark fast_lane(st, 3);
    EXPECT_FALSE(may_take_more(st, 2));
  }
  EXPECT_TRUE(may_take_more(st, 2));  // that lane is gone: the slower link takes the rest
  // Chunks still being compressed are not on the link: the window counts
  // only the others (link 1 holds chunks 50-53, of unknown rate).
  {
    std::lock_guard lk(st.link_stats->m);
    st.link_stats->at(1).preparing = 1;
  }
  st.remaining = 1000;  // far from the tail
  EXPECT_TRUE(may_take_more(st, 1));
  EXPECT_TRUE(try_reserve(st, 1, 58));
  EXPECT_FALSE(may_take_more(st, 1));
  EXPECT_FALSE(try_reserve(st, 1, 57));
}

TEST(LaneRules, StallThresholdAndTheChunkSentAgain) {
  struct ThresholdCase {
    bool has_interval;
    double interval, threshold;
  } thresholds[] = {{false, 0.0, 12.0}, {true, 0.1, 3.0}, {true, 1.5, 4.5}, {true, 5.0, 6.0}};
  for (const auto& c : thresholds) {
    AckClock ack;
    ack.has_interval = c.has_interval;
    ack.ack_interval = c.interval;
    EXPECT_DOUBLE_EQ(stall_threshold_secs(ack), c.threshold) << c.interval;
  }

  using std::chrono::milliseconds;
  const rt::TimePoint now = rt::SteadyClock::now();
  const auto ago = [&](int ms) { return now - milliseconds(ms); };
  constexpr double kChunk = 1 << 20;
  const auto link = [](double rate, std::int64_t inflight, bool rescuing = false) {
    LinkStat l;
    l.rate = rate;
    l.inflight = inflight;
    l.rescuing = rescuing;
    return l;
  };
  struct Case {
    const char* name;
    std::map<std::uint64_t, InFlightChunk> inflight;
    std::vector<LinkStat> links;
    bool can_rescue;
    std::optional<std::uint64_t> rescue, duplicate;
    std::uint64_t holder, target;
    bool halve;
  };
  const Case cases[] = {
      {"nothing old enough", {{1, {ago(2000), 1}}}, {link(0, 0), link(1e6, 1)}, true, {}, {}, 0, 0, false},
      {"the oldest stalled chunk goes to the fastest other link",
       {{1, {ago(4000), 1}}, {2, {ago(9000), 1}}, {3, {ago(3500), 2}}},
       {link(0, 0), link(0, 8), link(5e6, 1), link(9e6, 0)}, true, 2, {}, 1, 3, true},
      {"a busy holder is halved", {{4, {ago(40000), 2}}}, {link(0, 0), link(8e6, 0), link(1e6, 9)}, true, 4, {}, 2, 1,
       true},
      {"the control link takes a rescue without a rate", {{5, {ago(4000), 1}}}, {link(0, 0), link(0, 1)}, true, 5, {},
       1, 0, false},
      {"a rescuing link takes no second one; the chunk is duplicated", {{6, {ago(4000), 1}}},
       {link(0, 0, true), link(0, 1)}, true, {}, 6, 1, 0, false},
      {"without redial only duplicates", {{7, {ago(5000), 2}}, {8, {ago(4000), 1}}},
       {link(0, 0), link(1e6, 1), link(1e6, 1)}, false, {}, 7, 2, 0, false},
      {"a fast link's limit is longer than 3 s", {{9, {ago(3500), 1}}}, {link(0, 0), link(1e6, 2)}, true, {}, 9, 1,
       0, false},
      // Reserved long ago, but its lane still holds it: it waits for its
      // turn at the bandwidth limit, not on the link.
      {"a chunk its lane holds is neither rescued nor duplicated", {{10, {ago(40000), 1, false, false, false, true}}},
       {link(0, 0), link(1e6, 1)}, true, {}, {}, 0, 0, false},
      {"one held, one stalled on the wire: the stalled one goes",
       {{11, {ago(40000), 1, false, false, false, true}}, {12, {ago(9000), 1}}}, {link(0, 0), link(0, 2)}, false, {},
       12, 1, 0, false},
  };
  for (const auto& c : cases) {
    const auto p = pick_stalled(c.inflight, c.links, kChunk, now, c.can_rescue);
    EXPECT_EQ(p.rescue, c.rescue) << c.name;
    EXPECT_EQ(p.duplicate, c.duplicate) << c.name;
    if (p.rescue || p.duplicate) {
      EXPECT_EQ(p.holder, c.holder) << c.name;
      if (p.rescue) {
        EXPECT_EQ(p.target, c.target) << c.name;
      }
      EXPECT_EQ(p.halve_holder, c.halve) << c.name;
    }
  }
}

// Under a bandwidth limit the lanes of one file take turns, a record each, in
// the order they joined; one whose turn it is and that makes no step (its
// link stalls in a write) lets the next go beside it after kTurnPass.
TEST(LaneRules, LanesOfAFileTakeTurnsAtTheLimit) {
  using namespace std::chrono_literals;
  rt::Runtime runtime(1);
  WriteTurns turns;
  struct Seen {
    bool first = false, second_early = false, second = false, third_passed = false;
    std::chrono::steady_clock::duration third_took{};
  } seen;
  runtime.block_on([](WriteTurns& t, Seen& seen) -> rt::Awaitable<void> {
    t.join(1);
    t.join(2);
    t.join(3);
    seen.first = co_await t.wait(1);
    std::optional<bool> second;
    auto waits = co_await rt::spawn_here([](WriteTurns& t, std::optional<bool>& out) -> rt::Awaitable<void> {
      out = co_await t.wait(2);
    }(t, second));
    // Lane 1 steps (its pieces are granted): lane 2 still waits.
    for (int i = 0; i < 5; ++i) {
      t.stepped();
      co_await rt::sleep_for(50ms);
    }
    seen.second_early = second.has_value();
    t.leave(1);
    (void)co_await waits.join_until(rt::SteadyClock::now() + 5s);
    seen.second = second.value_or(false);
    // Lane 2 now makes no step: lane 3 goes beside it after kTurnPass.
    const auto t0 = std::chrono::steady_clock::now();
    seen.third_passed = !co_await t.wait(3);
    seen.third_took = std::chrono::steady_clock::now() - t0;
    t.leave(2);
    t.leave(3);
  }(turns, seen));
  EXPECT_TRUE(seen.first);
  EXPECT_FALSE(seen.second_early);
  EXPECT_TRUE(seen.second);
  EXPECT_TRUE(seen.third_passed);
  EXPECT_GE(seen.third_took, kTurnPass);
}

// A link taken for dead: every chunk in flight on it goes again, whatever its
// age (a fresh one, a rescued one), unless its copy already waits.
TEST(LaneRules, ChunksInFlightOnALostLinkGoAgain) {
  const rt::TimePoint now = rt::SteadyClock::now();
  const auto on = [&](std::uint64_t link, bool rescued = false, bool again = false) {
    return InFlightChunk{now, link, rescued, again};
  };
  struct Case {
    const char* name;
    std::map<std::uint64_t, InFlightChunk> inflight;
    std::uint64_t lost;
    std::vector<std::uint64_t> again;
  } cases[] = {
      {"nothing in flight", {}, 1, {}},
      {"only the lost link's chunks, in index order", {{7, on(1)}, {3, on(0)}, {2, on(1)}, {9, on(2)}}, 1, {2, 7}},
      {"a rescued chunk held there goes too", {{4, on(0, true)}, {5, on(0)}}, 0, {4, 5}},
      {"a copy already waiting is not queued twice", {{4, on(0, false, true)}, {5, on(0)}}, 0, {5}},
      {"no chunk on that link", {{1, on(0)}, {2, on(2)}}, 1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(chunks_to_send_again(c.inflight, c.lost), c.again) << c.name;
}

TEST(FileRules, WhatAFileUsesAndWhatStartsBeforeItsResumeState) {
  const auto manifest = [](std::int64_t chunk_size, std::int64_t chunk_count) {
    FileManifest m;
    m.chunk_size = chunk_size;
    m.chunk_count = chunk_count;
    m.size = chunk_size * chunk_count;
    return m;
  };
  constexpr std::int64_t kMiB = 1 << 20;
  const auto inputs = [](bool redial, bool cv, bool fec, std::optional<std::size_t> datagram,
                         std::optional<std::size_t> cvs, std::uint64_t subflows) {
    FileChoiceInputs in;
    in.redial = redial;
    in.cv = cv;
    in.fec = fec;
    in.datagram_size = datagram;
    in.codec = Codec::Zstd;
    in.file_cvs = cvs;
    in.subflows = subflows;
    in.streams_per_subflow = 8;
    return in;
  };
  struct Case {
    const char* name;
    FileManifest m;
    FileChoiceInputs in;
    bool cv, fec, cv_layer;
    Codec codec;
    std::uint64_t lanes;
  } cases[] = {
      {"plain: one subflow's streams", manifest(kMiB, 10), inputs(false, false, false, {}, {}, 1), false, false,
       false, Codec::Zstd, 8},
      {"chaining values and their layer; lanes up to the chunks", manifest(kMiB, 10),
       inputs(true, true, false, {}, 10, 2), true, false, true, Codec::Zstd, 10},
      {"no chaining values for a chunk size not a power of two", manifest(3000, 10),
       inputs(true, true, false, {}, 10, 1), false, false, false, Codec::Zstd, 8},
      {"no layer without a value per chunk", manifest(kMiB, 10), inputs(true, true, false, {}, 9, 1), true, false,
       false, Codec::Zstd, 8},
      {"datagram mode: no codec, no layer", manifest(kMiB, 10), inputs(true, true, true, 1200, 10, 1), true, true,
       false, Codec::None, 8},
      {"datagram mode needs tagged streams", manifest(kMiB, 10), inputs(false, false, true, 1200, {}, 1), false,
       false, false, Codec::Zstd, 8},
      {"datagram mode needs room for a packet", manifest(kMiB, 10), inputs(true, false, true, 1000, {}, 1), false,
       false, false, Codec::Zstd, 8},
      {"datagram mode needs a link with datagrams", manifest(kMiB, 10), inputs(true, false, true, {}, {}, 1), false,
       false, false, Codec::Zstd, 8},
      {"one lane for an empty file", manifest(kMiB, 0), inputs(true, false, false, {}, {}, 4), false, false, false,
       Codec::Zstd, 1},
      {"large chunks: the lane cap", manifest(64 * kMiB, 10), inputs(true, false, false, {}, {}, 4), false, false,
       false, Codec::Zstd, 2},
  };
  // Lanes per subflow by the path: a bond of direct QUIC subflows on a
  // short path runs two per subflow; a long path, a single connection, a
  // link that is not direct QUIC (0) and the user's count keep theirs.
  constexpr std::uint64_t kMs = 1'000'000;
  struct PerSubflow {
    const char* name;
    std::uint64_t configured;
    bool fixed;
    std::uint64_t subflows, rtt_ns, want;
  } per_subflow[] = {
      {"loopback bond", 8, false, 4, kMs / 20, 2},
      {"LAN bond", 8, false, 5, 3 * kMs, 2},
      {"just under the short path", 8, false, 2, kShortPathRttNs - 1, 2},
      {"a short path starts at the bound", 8, false, 2, kShortPathRttNs, 8},
      {"long path", 8, false, 4, 100 * kMs, 8},
      {"one connection", 8, false, 1, kMs / 20, 8},
      {"not direct QUIC, or not measured", 8, false, 4, 0, 8},
      {"the user's count", 8, true, 4, kMs / 20, 8},
      {"the user's small count", 1, true, 4, kMs / 20, 1},
      {"fewer configured than the short bond's", 1, false, 4, kMs / 20, 1},
  };
  for (const auto& p : per_subflow)
    EXPECT_EQ(lane_streams_per_subflow(p.configured, p.fixed, p.subflows, p.rtt_ns), p.want) << p.name;
  {
    FileChoiceInputs in = inputs(true, false, false, {}, {}, 4);
    in.direct_quic_min_rtt_ns = kMs / 20;
    const FileChoices got = choose_for_file(manifest(kMiB, 100), in);
    EXPECT_EQ(got.streams_per_subflow, 2u);
    EXPECT_EQ(got.lanes, 8u);
    in.streams_fixed = true;
    EXPECT_EQ(choose_for_file(manifest(kMiB, 100), in).lanes, 32u);
  }

  for (const auto& c : cases) {
    const FileChoices got = choose_for_file(c.m, c.in);
    EXPECT_EQ(got.cv, c.cv) << c.name;
    EXPECT_EQ(got.fec, c.fec) << c.name;
    EXPECT_EQ(got.cv_layer, c.cv_layer) << c.name;
    EXPECT_EQ(got.codec, c.codec) << c.name;
    EXPECT_EQ(got.lanes, c.lanes) << c.name;
    EXPECT_EQ(got.subflows, std::max<std::uint64_t>(c.in.subflows, 1)) << c.name;
  }

  struct Early {
    const char* name;
    bool tagged, test_kill, ahead;
    FileManifest m;
    std::size_t idle;
    bool prepare, lane, before_resume;
  } early[] = {
      {"untagged streams wait for the resume state", false, false, true, manifest(4096, 1), 0, false, false, false},
      {"the first lane opens its stream", true, false, false, manifest(kMiB, 3), 0, true, true, false},
      {"a stream given back takes the work later", true, false, false, manifest(kMiB, 3), 2, true, false, false},
      {"a small file ahead sends its record", true, false, true, manifest(4096, 1), 2, true, true, true},
      {"a large file ahead waits", true, false, true, manifest(2 * kMiB, 1), 0, true, true, false},
      {"the test kill starts nothing early", true, true, true, manifest(4096, 1), 0, false, false, false},
      {"an empty file has no chunk to prepare", true, false, true, manifest(4096, 0), 0, false, false, false},
  };
  for (const auto& e : early) {
    const EarlyStart got = early_start_for(e.tagged, e.test_kill, e.ahead, e.m, e.idle);
    EXPECT_EQ(std::tuple(got.prepare, got.lane, got.before_resume), std::tuple(e.prepare, e.lane, e.before_resume))
        << e.name;
  }

  core::Hash h1{}, h2{};
  h1.fill(0xAA);
  h2.fill(0x55);
  transport::Bytes want{0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x02};
  want.insert(want.end(), h1.begin(), h1.end());
  want.insert(want.end(), h2.begin(), h2.end());
  EXPECT_EQ(cv_layer_body(0x01020304, 2, {h1, h2}), want);
}

// A stream's tag waits for the first record only where that record follows
// at once: the file has started, or its record goes before the resume state.
TEST(FileRules, ATagLeavesWithTheFirstRecordWhereThatRecordFollowsAtOnce) {
  struct Case {
    const char* name;
    bool started, before_resume, test_kill, joined;
  } cases[] = {
      {"a lane of a file that has started", true, false, false, true},
      {"a small file ahead: its record right after the hello", false, true, false, true},
      {"a lane waiting for the resume state", false, false, false, false},
      {"the test kill", true, true, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tag_with_first_record(c.started, c.before_resume, c.test_kill), c.joined) << c.name;
}

TEST(FileRules, LanesStartedReplacedAddedAndTheDone) {
  struct Start {
    bool tagged;
    std::uint64_t lanes;
    std::size_t missing, started;
  } starts[] = {{true, 8, 3, 3}, {true, 8, 0, 0}, {true, 2, 5, 2}, {false, 8, 3, 8}, {false, 8, 0, 8}};
  for (const auto& s : starts)
    EXPECT_EQ(lanes_to_start(s.tagged, s.lanes, s.missing), s.started) << s.tagged << " " << s.missing;

  struct End {
    const char* name;
    bool lost;
    std::int64_t remaining, redials_left;
    std::uint64_t alive;
    LaneEnd action;
  } ends[] = {
      {"a lost link is redialled", true, 5, 2, 3, LaneEnd::Redial},
      {"the last lane lost with no redial left", true, 5, 0, 0, LaneEnd::Fail},
      {"other lanes still run", true, 5, 0, 1, LaneEnd::None},
      {"the last lane ended with chunks left", false, 5, 2, 0, LaneEnd::Fail},
      {"every chunk acknowledged", false, 0, 2, 0, LaneEnd::None},
      {"lost after the last acknowledgement", true, 0, 2, 0, LaneEnd::None},
  };
  for (const auto& e : ends) EXPECT_EQ(lane_end_action(e.lost, e.remaining, e.redials_left, e.alive), e.action) << e.name;

  struct Bond {
    const char* name;
    std::uint64_t growth;
    std::int64_t remaining;
    std::uint64_t alive, added;
  } bonds[] = {
      {"one subflow's streams", 1, 100, 8, 8},
      {"within the lane cap", 2, 100, 20, 12},
      {"the rest fits one subflow's streams", 1, 8, 8, 0},
      {"more lanes than the cap already", 1, 100, 40, 0},
  };
  for (const auto& b : bonds) EXPECT_EQ(lanes_for_bond(b.growth, 8, b.remaining, 32, b.alive), b.added) << b.name;

  signal::Done ok;
  ok.ok = true;
  EXPECT_TRUE(done_status(signal::done_to_json(ok)));
  signal::Done mismatch;
  mismatch.message = "root hash differs";
  EXPECT_EQ(done_status(signal::done_to_json(mismatch)).error().text, "receiver reported root-hash mismatch");
  EXPECT_EQ(done_status("{").error().text.rfind("bad Done from peer: ", 0), 0u);
}

// The offer's check before any connection opens every file, with a few
// threads for a large folder; a path that is not there fails it.
TEST(CheckOffer, OpensEveryFileWithThreadsForALargeFolder) {
  struct Case {
    std::size_t files;
    unsigned processors;
    unsigned threads;
  } cases[] = {
      {1, 15, 1}, {511, 15, 1}, {1024, 15, 2}, {4000, 15, 7}, {100'000, 15, 8}, {100'000, 4, 4}, {100'000, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_pass_threads(c.files, c.processors), c.threads) << c.files << " files, " << c.processors;

  test::TempDir dir;
  for (int i = 0; i < 1100; ++i) test::write_file((dir / "many" / ("f" + std::to_string(i))).string(), "x");
  EXPECT_TRUE(check_offer({(dir / "many").string()}));
  auto missing = check_offer({(dir / "many").string(), (dir / "gone").string()});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("gone"), std::string::npos) << missing.error().text;
}

