// A scripted host over an in-memory link against the real fetch session,
// receive loop, sink and journal.
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/fetch_session.hpp>
#include <zorva/agent/link_end.hpp>
#include <zorva/agent/local_sink.hpp>
#include <zorva/agent/sas_gate.hpp>
#include <zorva/agent/speedtest_receiver.hpp>

#include <zorva/core/base64.hpp>
#include <zorva/core/blake3.hpp>
#include <zorva/core/json.hpp>
#include <zorva/test/support.hpp>

#include "support/memory_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <deque>
#include <set>

#include <sys/stat.h>

namespace zorva::agent {
namespace {
namespace fs = std::filesystem;
using transport::FrameKind;
using zorva::test::TempDir;

constexpr std::int64_t kChunk = 65536;

struct HostFile {
  signal::FileManifest m;
  std::string data;
  std::set<std::int64_t> corrupt;  // chunks sent with wrong bytes
  std::string nonce;               // file nonce (hex) for tagged streams
  int streams = 1;
  std::optional<std::int64_t> hold_after;  // stop sending before this chunk until released
};

struct HostLog {
  std::vector<std::vector<std::int64_t>> sent;  // chunk indices sent, per Hello
  std::vector<std::optional<std::vector<std::uint8_t>>> resume;
  std::vector<signal::Done> dones;
  std::vector<signal::ProtoError> errors;
  std::size_t after_done = 0;  // Acks and Dones read after their file's Done
  std::string catalog_text;
  // After this many Acks of the first file, the receiver's program pauses it.
  std::size_t pause_after_acks = 0;
  std::shared_ptr<FileControls> file_controls;
  std::shared_ptr<rt::OneShot<bool>> release;  // lets a held stream go on
  // The command line's host: no "st-invite" in its catalog, one Select,
  // its files in ascending order, then the end of the control stream.
  bool one_selection = false;
  // Sent in place of the catalog: the host refuses this receiver.
  std::optional<signal::ProtoError> refuse;
  std::vector<std::vector<std::int64_t>> selects;  // the indices of every Select read
  std::vector<std::uint8_t> kinds;                 // every control frame kind read
  std::shared_ptr<rt::OneShot<bool>> end_gate;     // a one-selection host ends once it is set
  std::shared_ptr<rt::OneShot<bool>> read_gate;    // the host reads a file's Acks and Done once set
};

HostFile make_file(std::string rel, std::size_t size, std::uint8_t seed, std::int64_t chunk_size = kChunk) {
  HostFile f;
  f.data.resize(size);
  for (std::size_t i = 0; i < size; ++i) f.data[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  f.m.rel_path = rel;
  f.m.name = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
  if (rel.find('/') == std::string::npos) f.m.rel_path.clear();
  f.m.size = static_cast<std::int64_t>(size);
  f.m.chunk_size = chunk_size;
  f.m.chunk_count = (f.m.size + chunk_size - 1) / chunk_size;
  f.m.root_hash = core::blake3_hash(f.data);
  return f;
}

transport::ByteSpan span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Holds its own copy of the file: the host that spawned it may end first.
rt::Awaitable<void> send_chunks(std::shared_ptr<test::MemoryConn> link, std::shared_ptr<const HostFile> f,
                                std::vector<std::int64_t> chunks, std::shared_ptr<rt::OneShot<bool>> release) {
  auto bi = co_await link->open_bi();
  if (!bi) co_return;
  if (!f->nonce.empty()) {
    auto tag = transport::StreamTag{};
    tag[15] = static_cast<std::uint8_t>(std::stoul(f->nonce, nullptr, 16));
    (void)co_await transport::write_stream_tag(*bi->send, tag);
  }
  for (auto i : chunks) {
    if (f->hold_after && i == *f->hold_after && release) (void)co_await release->wait();
    const auto cs = static_cast<std::size_t>(f->m.chunk_size);
    const std::size_t off = static_cast<std::size_t>(i) * cs;
    std::string bytes = f->data.substr(off, std::min<std::size_t>(cs, f->data.size() - off));
    auto hash = core::blake3_hash(bytes);
    if (f->corrupt.count(i)) bytes.back() ^= 0x5a;
    if (!co_await transport::write_chunk(*bi->send, static_cast<std::uint64_t>(i), hash, span_of(bytes))) co_return;
  }
  (void)co_await bi->send->finish();
  // Hold the receiving half until the receiver is done with the stream.
  std::uint8_t b[1];
  (void)co_await bi->recv->read(b);
}

// Serves the catalog, then every Select: Hello, ResumeState, the missing
// chunks, the Acks and the end of the file.
rt::Awaitable<void> run_host(std::shared_ptr<test::MemoryConn> link, std::vector<HostFile> files,
                             std::vector<std::string> empty_dirs, std::shared_ptr<HostLog> log) {
  auto ex = co_await rt::asio::this_coro::executor;
  auto ctl = co_await link->open_bi();
  if (!ctl) co_return;
  if (log->refuse) {
    const std::string body = signal::proto_error_to_json(log->refuse->code, log->refuse->message);
    (void)co_await transport::write_frame(*ctl->send, FrameKind::ProtoError, span_of(body));
    (void)co_await ctl->send->finish();
    std::uint8_t b[1];
    (void)co_await ctl->recv->read(b);
    co_return;
  }
  signal::Catalog cat;
  cat.transfer_id = "t1";
  for (const auto& f : files) cat.files.push_back(f.m);
  cat.empty_dirs = empty_dirs;
  if (!log->one_selection) cat.features = {"redial", "st-invite"};
  log->catalog_text = signal::catalog_to_json(cat);
  if (!co_await transport::write_frame(*ctl->send, FrameKind::Catalog, span_of(log->catalog_text))) co_return;
  std::vector<rt::Task> senders;
  std::deque<std::int64_t> queue;
  bool selected = false;
  for (;;) {
    if (queue.empty() && log->one_selection && selected) {
      // Its one selection served: the host ends the transfer (once let).
      if (log->end_gate) (void)co_await log->end_gate->wait();
      (void)co_await ctl->send->finish();
      for (;;) {
        auto rest = co_await transport::read_frame(*ctl->recv);
        if (!rest) co_return;
        log->kinds.push_back(rest->kind);
      }
    }
    if (queue.empty()) {
      auto fr = co_await transport::read_frame(*ctl->recv);
      if (!fr) co_return;
      log->kinds.push_back(fr->kind);
      std::string_view body(reinterpret_cast<const char*>(fr->body.data()), fr->body.size());
      if (fr->kind == static_cast<std::uint8_t>(FrameKind::ProtoError)) {
        log->errors.push_back(*signal::parse_proto_error(body));
        continue;
      }
      if (fr->kind == static_cast<std::uint8_t>(FrameKind::Ack) ||
          fr->kind == static_cast<std::uint8_t>(FrameKind::Done))
        ++log->after_done;
      if (fr->kind != static_cast<std::uint8_t>(FrameKind::Select)) continue;
      auto sel = signal::parse_select(body);
      if (!sel) continue;
      log->selects.push_back(sel->indices);
      if (sel->indices.empty()) continue;  // the receiver's features alone
      if (!log->one_selection && sel->indices.size() != 1) continue;
      selected = true;
      queue.assign(sel->indices.begin(), sel->indices.end());
    }
    const HostFile& f = files[static_cast<std::size_t>(queue.front())];
    queue.pop_front();
    signal::Hello h;
    h.transfer_id = "t1";
    h.manifest = f.m;
    h.streams = f.streams;
    h.file_nonce = f.nonce;
    const std::string hello = signal::hello_to_json(h);
    if (!co_await transport::write_frame(*ctl->send, FrameKind::Hello, span_of(hello))) co_return;
    auto rs = co_await transport::read_frame(*ctl->recv);
    if (!rs) co_return;
    std::string_view rbody(reinterpret_cast<const char*>(rs->body.data()), rs->body.size());
    if (rs->kind == static_cast<std::uint8_t>(FrameKind::ProtoError)) {
      log->errors.push_back(*signal::parse_proto_error(rbody));
      continue;
    }
    auto state = signal::parse_resume_state(rbody);
    log->resume.push_back(state ? state->have_bitmap : std::nullopt);
    std::vector<std::int64_t> missing;
    for (std::int64_t i = 0; i < f.m.chunk_count; ++i)
      if (!state || !state->have_bitmap || !signal::bitmap_get(*state->have_bitmap, i)) missing.push_back(i);
    log->sent.push_back(missing);
    std::vector<std::vector<std::int64_t>> per(static_cast<std::size_t>(f.streams));
    for (std::size_t k = 0; k < missing.size(); ++k) per[k % per.size()].push_back(missing[k]);
    auto shared = std::make_shared<const HostFile>(f);
    // As a sender does: tagged streams only for chunks left to send, the
    // untagged ones its hello announced in any case.
    for (auto& list : per)
      if (!list.empty() || f.nonce.empty()) senders.push_back(rt::spawn(ex, send_chunks(link, shared, list, log->release)));
    // Acks, then Done or an error.
    if (log->read_gate) {
      (void)co_await log->read_gate->wait();
      co_await rt::sleep_for(std::chrono::milliseconds(200));  // still busy when the receiver is done
    }
    std::size_t acks = 0;
    for (;;) {
      auto a = co_await transport::read_frame(*ctl->recv);
      if (!a) co_return;
      std::string_view abody(reinterpret_cast<const char*>(a->body.data()), a->body.size());
      if (a->kind == static_cast<std::uint8_t>(FrameKind::Ack)) {
        if (++acks == log->pause_after_acks && log->file_controls) {
          log->pause_after_acks = 0;
          log->file_controls->try_send(FileControl::Pause);
        }
        continue;
      }
      if (a->kind == static_cast<std::uint8_t>(FrameKind::Done)) {
        log->dones.push_back(*signal::parse_done(abody));
        if (log->dones.back().ok) break;
        continue;  // a mismatch is followed by its error frame
      }
      if (a->kind == static_cast<std::uint8_t>(FrameKind::ProtoError)) {
        log->errors.push_back(*signal::parse_proto_error(abody));
        break;
      }
    }
  }
}

struct Receiver {
  std::vector<std::string> ready;
  // Each file as the engine told it, and the progress record's current
  // file then.
  std::vector<SavedFile> saved;
  std::vector<TransferProgress::CurrentFile> current;
  std::vector<std::string> notices;
  std::uint64_t moved_bytes = 0;
  std::uint64_t last_file_bytes = 0, last_file_moved = 0;  // of the last file saved
  Status result;
  std::shared_ptr<rt::OneShot<bool>> requests_closed;  // set once the program has asked for nothing more
};

rt::Awaitable<void> run_receiver(std::shared_ptr<test::MemoryConn> link, std::shared_ptr<Sink> sink,
                                 std::vector<std::uint64_t> want, std::size_t expect_ready,
                                 std::shared_ptr<FileControls> controls, Receiver* out,
                                 std::shared_ptr<EarlyControl> early = nullptr) {
  auto ex = co_await rt::asio::this_coro::executor;
  auto requests = std::make_shared<FetchRequests>(0);
  auto progress = std::make_shared<TransferProgress>();
  FetchSessionArgs a;
  a.link = link;
  a.early_control = std::move(early);
  a.sink = sink;
  a.fetch_requests = requests;
  a.file_controls = controls;
  a.progress = progress;
  std::size_t expected = expect_ready;
  auto done = std::make_shared<rt::OneShot<bool>>();
  a.on_file_ready = [out, expected, done, progress](const SavedFile& saved) {
    out->ready.push_back(saved.path);
    out->saved.push_back(saved);
    out->current.push_back(progress->current_file());
    if (out->ready.size() == expected) done->set(true);
  };
  requests->try_send(want);
  auto session = std::make_shared<rt::OneShot<Status>>();
  auto run = [](FetchSessionArgs args, std::shared_ptr<rt::OneShot<Status>> slot,
                std::shared_ptr<rt::OneShot<bool>> d) -> rt::Awaitable<void> {
    slot->set(co_await fetch_session(std::move(args)));
    d->set(true);
  };
  rt::Task t = rt::spawn(ex, run(a, session, done));
  (void)co_await done->wait_for(std::chrono::seconds(20));
  requests->close();
  if (out->requests_closed) out->requests_closed->set(true);
  auto r = co_await session->wait_for(std::chrono::seconds(20));
  out->result = r.ok() ? *r.value : Status(fail("session did not end"));
  out->notices = progress->take_notices();
  out->moved_bytes = progress->moved_bytes.load();
  out->last_file_bytes = progress->last_file_bytes.load();
  out->last_file_moved = progress->last_file_moved.load();
}

struct Run {
  Receiver rx;
  std::shared_ptr<HostLog> log = std::make_shared<HostLog>();
};

// Without `pausable`, the receiver gets no file controls: a file then ends
// in the job that writes its last chunk.
Run transfer(const fs::path& dest, std::vector<HostFile> files, std::vector<std::uint64_t> want,
             std::vector<std::string> empty_dirs = {}, std::size_t pause_after_acks = 0, bool pausable = true) {
  rt::Runtime rt(2);
  auto pair = test::make_memory_link_pair();
  Run run;
  auto sink = std::make_shared<LocalSink>(dest, "receive-flow-test-code");
  auto controls = std::make_shared<FileControls>(0);
  run.log->pause_after_acks = pause_after_acks;
  run.log->file_controls = controls;
  run.log->release = std::make_shared<rt::OneShot<bool>>();
  std::size_t expect_ready = want.size() - (pause_after_acks ? 1 : 0);
  rt::Task host = rt::spawn(rt.executor(), run_host(pair.a, std::move(files), std::move(empty_dirs), run.log));
  rt.block_on(run_receiver(pair.b, sink, std::move(want), expect_ready, pausable ? controls : nullptr, &run.rx));
  run.log->release->set(true);
  // The receiver's end closes the control stream: the host reads what is left, then ends.
  rt.block_on(host.join());
  pair.a->close_all();
  return run;
}

TEST(ReceiveFlow, FolderArrivesByteIdentical) {
  TempDir t;
  std::vector<HostFile> files = {make_file("d/sub/a.bin", 3 * kChunk + 17, 1), make_file("d/zero.bin", 0, 2),
                                 make_file("top.txt", 100, 3), make_file("d/sub/b.bin", 2 * kChunk, 4)};
  files[3].streams = 2;
  files[0].nonce = "2a";  // routed by its file tag
  auto run = transfer(t.path(), files, {0, 1, 2, 3}, {"d/empty", "d/sub/deeper/e"});
  ASSERT_TRUE(run.rx.result) << run.rx.result.error().text;
  ASSERT_EQ(run.rx.ready.size(), 4u);
  for (const auto& f : files) {
    const fs::path p = t.path() / (f.m.rel_path.empty() ? f.m.name : f.m.rel_path);
    EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(p), f.data), "") << p;
    EXPECT_FALSE(fs::exists(p.string() + ".zorva"));
    EXPECT_FALSE(fs::exists(p.string() + ".zorva-resume"));
  }
  EXPECT_TRUE(fs::is_directory(t.path() / "d/empty"));
  EXPECT_TRUE(fs::is_directory(t.path() / "d/sub/deeper/e"));
  ASSERT_EQ(run.log->dones.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(run.log->dones[i].ok);
    EXPECT_EQ(run.log->dones[i].message, "");
  }
  EXPECT_EQ(run.log->resume[0], std::nullopt);
  // Every byte crossed the link once.
  EXPECT_EQ(run.rx.moved_bytes, static_cast<std::uint64_t>(5 * kChunk + 117));
  EXPECT_EQ(run.rx.last_file_moved, run.rx.last_file_bytes);
}

// Files saved beside the user's own at their names or side names: each is
// told as it was offered, where it went and why, and the progress record
// named the name it arrived under while it came.
TEST(ReceiveFlow, EachFileSavedUnderAnotherNameIsToldWhereAndWhy) {
  TempDir t;
  std::vector<HostFile> files = {make_file("d/a.bin", 2 * kChunk + 5, 1), make_file("d/b.bin", 100, 2),
                                 make_file("top.txt", 100, 3)};
  zorva::test::write_file(t.path() / "d" / "a.bin.zorva", "the user's own\n");
  zorva::test::write_file(t.path() / "top.txt", "the user's own\n");
  auto run = transfer(t.path(), files, {0, 1, 2});
  ASSERT_TRUE(run.rx.result) << run.rx.result.error().text;
  using Why = NameInTheWay;
  const std::vector<SavedFile> want = {
      {"d/a.bin", (t.path() / "d" / "a (1).bin").string(), Why{Why::Kind::SideName, "a.bin.zorva"}},
      {"d/b.bin", (t.path() / "d" / "b.bin").string(), std::nullopt},
      {"top.txt", (t.path() / "top (1).txt").string(), Why{Why::Kind::NameTaken, "top.txt"}},
  };
  EXPECT_EQ(run.rx.saved, want);
  ASSERT_EQ(run.rx.current.size(), 3u);
  const std::pair<std::string, std::string> arrived[] = {{"d/a.bin", "a (1).bin"}, {"d/b.bin", ""}, {"top.txt", "top (1).txt"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(run.rx.current[i].name, arrived[i].first);
    EXPECT_EQ(run.rx.current[i].saved_as, arrived[i].second) << arrived[i].first;
  }
  EXPECT_EQ(zorva::test::read_file(t.path() / "d" / "a.bin.zorva"), "the user's own\n");
  EXPECT_EQ(zorva::test::read_file(t.path() / "top.txt"), "the user's own\n");
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(t.path() / "d" / "a (1).bin"), files[0].data), "");
}

// A folder in memory (tmpfs), where chunks are written by the data streams'
// own threads rather than on the blocking pool; empty when there is none.
struct MemoryDir {
  fs::path path;
  MemoryDir() {
    std::string tmpl = "/dev/shm/zorva-test-XXXXXX";
    if (fs::is_directory("/dev/shm") && ::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~MemoryDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

TEST(ReceiveFlow, CorruptedChunkIsRefusedAndFetchedAgain) {
  TempDir disk;
  MemoryDir memory;
  // Chunks of one piece are checked whole; larger ones piece by piece as they
  // arrive (1 MiB chunks, the last one 300 KiB), their bytes written before
  // the check ends.
  for (const fs::path& root : {disk.path(), memory.path}) {
    for (const std::int64_t cs : {kChunk, std::int64_t{1} << 20}) {
      if (root.empty()) continue;
      const fs::path dest = root / std::to_string(cs);
      fs::create_directories(dest);
      SCOPED_TRACE(dest.string());
      auto f = make_file("c.bin", static_cast<std::size_t>(cs == kChunk ? 4 * kChunk : 3 * cs + 300 * 1024), 5, cs);
      f.corrupt = {2};
      auto first = transfer(dest, {f}, {0});
      ASSERT_FALSE(first.rx.result);
      EXPECT_EQ(first.rx.result.error().text, "hash_mismatch: chunk 2 hash mismatch");
      ASSERT_EQ(first.log->errors.size(), 1u);
      EXPECT_EQ(first.log->errors[0], (signal::ProtoError{"hash_mismatch", "chunk 2 hash mismatch"}));
      EXPECT_TRUE(fs::exists(dest / "c.bin.zorva"));
      EXPECT_TRUE(fs::exists(dest / "c.bin.zorva-resume"));

      f.corrupt.clear();
      auto second = transfer(dest, {f}, {0});
      ASSERT_TRUE(second.rx.result) << second.rx.result.error().text;
      ASSERT_EQ(second.log->sent.size(), 1u);
      // Chunks 0 and 1 were committed before the bad one: only 2 and 3 travel
      // again (bad bytes written in place of 2 never counted).
      EXPECT_EQ(second.log->sent[0], (std::vector<std::int64_t>{2, 3}));
      EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(dest / "c.bin"), f.data), "");
    }
  }
}

TEST(ReceiveFlow, StreamsSharingAFileInMemoryWriteEveryByteInPlace) {
  MemoryDir memory;
  if (memory.path.empty()) GTEST_SKIP() << "no tmpfs at /dev/shm";
  // Chunks through four streams into one file in memory: the bytes of a
  // piece that finds the file busy with another stream's write are held
  // while more pieces arrive, then written at once, or on the blocking pool
  // once the stream holds 4 MiB (only chunks larger than that), or go with
  // the chunk's commit as its last bytes. Whatever the interleaving, every
  // byte lands once and at its place.
  // Three rounds of 2 MiB chunks (each its own interleaving), one of 8 MiB.
  const std::int64_t chunk_sizes[] = {std::int64_t{1} << 21, std::int64_t{1} << 21, std::int64_t{1} << 21,
                                      std::int64_t{1} << 23};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::int64_t cs = chunk_sizes[round];
    const std::int64_t chunks = cs > (std::int64_t{1} << 21) ? 6 : 12;
    const fs::path dest = memory.path / std::to_string(round);
    fs::create_directories(dest);
    auto f = make_file("m.bin", static_cast<std::size_t>(chunks * cs + 12345), static_cast<std::uint8_t>(9 + round), cs);
    f.streams = 4;
    auto run = transfer(dest, {f}, {0});
    ASSERT_TRUE(run.rx.result) << run.rx.result.error().text;
    EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(dest / "m.bin"), f.data), "");
    ASSERT_EQ(run.log->dones.size(), 1u);
    EXPECT_TRUE(run.log->dones[0].ok);
    EXPECT_EQ(run.rx.moved_bytes, f.data.size());
    fs::remove_all(dest);
  }
}

TEST(ReceiveFlow, AHostThatReadsTheLastDoneLateStillGetsIt) {
  // The program ends the session once its last file is ready. A host still
  // busy reads that file's Acks and Done only afterwards: closing the
  // connection must not drop them unread.
  TempDir t;
  rt::Runtime rt(2);
  auto pair = test::make_memory_link_pair();
  struct Run run;
  auto gate = std::make_shared<rt::OneShot<bool>>();
  run.log->read_gate = gate;
  run.rx.requests_closed = gate;
  auto f = make_file("late.bin", kChunk + 5, 11);
  rt::Task host = rt::spawn(rt.executor(), run_host(pair.a, {f}, {}, run.log));
  rt.block_on(run_receiver(pair.b, std::make_shared<LocalSink>(t.path(), "receive-flow-test-code"), {0}, 1, nullptr,
                           &run.rx));
  rt.block_on(host.join());
  pair.a->close_all();
  ASSERT_TRUE(run.rx.result) << run.rx.result.error().text;
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(t.path() / "late.bin"), f.data), "");
  ASSERT_EQ(run.log->dones.size(), 1u);
  EXPECT_TRUE(run.log->dones[0].ok);
}

TEST(ReceiveFlow, InterruptedTransferResumesFromJournal) {
  TempDir t;
  auto f = make_file("r.bin", 10 * kChunk + 3, 6);
  ::setenv("ZORVA_TEST_STOP_AFTER_CHUNKS", "+4", 1);
  auto first = transfer(t.path(), {f}, {0});
  ::unsetenv("ZORVA_TEST_STOP_AFTER_CHUNKS");
  ASSERT_FALSE(first.rx.result);
  EXPECT_EQ(first.rx.result.error().text, "test_interrupt: simulated interruption");
  ASSERT_EQ(first.log->errors.size(), 1u);
  EXPECT_EQ(first.log->errors[0], (signal::ProtoError{"test_interrupt", "simulated interruption"}));

  auto second = transfer(t.path(), {f}, {0});
  ASSERT_TRUE(second.rx.result) << second.rx.result.error().text;
  ASSERT_EQ(second.log->resume.size(), 1u);
  ASSERT_TRUE(second.log->resume[0]);
  EXPECT_EQ(*second.log->resume[0], (std::vector<std::uint8_t>{0xf0, 0x00}));
  EXPECT_EQ(second.log->sent[0], (std::vector<std::int64_t>{4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(t.path() / "r.bin"), f.data), "");
  // The four chunks held count as done, not as moved: the attempt moved the
  // rest, and so did the file, whose size is the whole.
  EXPECT_EQ(second.rx.moved_bytes, static_cast<std::uint64_t>(6 * kChunk + 3));
  EXPECT_EQ(second.rx.last_file_moved, static_cast<std::uint64_t>(6 * kChunk + 3));
  EXPECT_EQ(second.rx.last_file_bytes, f.data.size());
  EXPECT_FALSE(fs::exists(t.path() / "r.bin.zorva-resume"));
}

// A program started again asks for files it received before: the one
// still at its place with the bytes offered is neither fetched nor saved a
// second time (the host hears that every chunk is here, then its Done); one
// whose place holds other bytes arrives under the numbered name.
TEST(ReceiveFlow, AFileAlreadyAtItsPlaceIsNeitherFetchedNorSavedAgain) {
  TempDir t;
  auto held = make_file("d/held.bin", 3 * kChunk + 11, 12);
  auto taken = make_file("d/taken.bin", 2 * kChunk, 13);
  held.nonce = "3c";  // a tagged file: its streams are closed unread
  fs::create_directories(t.path() / "d");
  zorva::test::write_file(t.path() / "d" / "held.bin", held.data);
  zorva::test::write_file(t.path() / "d" / "taken.bin", std::string(taken.data.size(), 'x'));
  struct stat before {};
  ASSERT_EQ(::stat((t.path() / "d" / "held.bin").c_str(), &before), 0);
  auto run = transfer(t.path(), {held, taken}, {0, 1});
  ASSERT_TRUE(run.rx.result) << run.rx.result.error().text;
  EXPECT_EQ(run.rx.ready, (std::vector<std::string>{(t.path() / "d" / "held.bin").string(),
                                                    (t.path() / "d" / "taken (1).bin").string()}));
  ASSERT_EQ(run.log->resume.size(), 2u);
  EXPECT_EQ(run.log->resume[0], (std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xf0})));
  EXPECT_EQ(run.log->sent[0], std::vector<std::int64_t>{});
  ASSERT_EQ(run.log->dones.size(), 2u);
  EXPECT_TRUE(run.log->dones[0].ok);
  EXPECT_EQ(run.log->dones[0].root_hash, held.m.root_hash);
  EXPECT_TRUE(run.log->dones[1].ok);
  EXPECT_EQ(run.rx.moved_bytes, taken.data.size());
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(t.path() / "d" / "held.bin"), held.data), "");
  struct stat after {};
  ASSERT_EQ(::stat((t.path() / "d" / "held.bin").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(t.path() / "d" / "taken (1).bin"), taken.data), "");
  EXPECT_FALSE(fs::exists(t.path() / "d" / "held (1).bin"));
  EXPECT_FALSE(fs::exists(t.path() / "d" / "held.bin.zorva"));
}

TEST(ReceiveFlow, RootMismatchDropsPartialAndSidecar) {
  TempDir t;
  auto f = make_file("m.bin", 2 * kChunk + 9, 7);
  f.m.root_hash[0] ^= 1;  // every chunk verifies, the whole file does not
  auto run = transfer(t.path(), {f}, {0});
  ASSERT_FALSE(run.rx.result);
  EXPECT_EQ(run.rx.result.error().text, "whole-file root hash mismatch");
  ASSERT_EQ(run.log->dones.size(), 1u);
  EXPECT_FALSE(run.log->dones[0].ok);
  EXPECT_EQ(run.log->dones[0].message, "root hash mismatch");
  EXPECT_EQ(run.log->dones[0].root_hash, core::blake3_hash(f.data));
  ASSERT_EQ(run.log->errors.size(), 1u);
  EXPECT_EQ(run.log->errors[0], (signal::ProtoError{"hash_mismatch", "whole-file root hash mismatch"}));
  EXPECT_FALSE(fs::exists(t.path() / "m.bin.zorva"));
  EXPECT_FALSE(fs::exists(t.path() / "m.bin.zorva-resume"));
  EXPECT_FALSE(fs::exists(t.path() / "m.bin"));
}

TEST(ReceiveFlow, PausedFileKeepsItsJournalAndResumes) {
  TempDir t;
  auto f = make_file("p.bin", 6 * kChunk, 9);
  f.nonce = "07";
  f.hold_after = 3;  // chunks 3.. wait until the test ends
  auto g = make_file("q.bin", kChunk + 1, 10);
  auto first = transfer(t.path(), {f, g}, {0, 1}, {}, 3);
  ASSERT_TRUE(first.rx.result) << first.rx.result.error().text;
  ASSERT_EQ(first.rx.ready.size(), 1u);  // the paused file is not ready, the next one is
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(t.path() / "q.bin"), g.data), "");
  ASSERT_FALSE(first.log->errors.empty());
  EXPECT_EQ(first.log->errors[0], (signal::ProtoError{"paused", "paused by client"}));
  EXPECT_TRUE(fs::exists(t.path() / "p.bin.zorva-resume"));

  f.hold_after.reset();
  auto second = transfer(t.path(), {f}, {0});
  ASSERT_TRUE(second.rx.result) << second.rx.result.error().text;
  EXPECT_EQ(second.log->sent[0], (std::vector<std::int64_t>{3, 4, 5}));
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(t.path() / "p.bin"), f.data), "");
}

TEST(ReceiveFlow, NoAckFollowsItsFilesDone) {
  // Files of several chunks over several streams end in the job of their
  // last chunk: the Done goes with the last Ack written, never before
  // another stream's Ack (the sender would count that Ack, or a second Done,
  // against the next file).
  TempDir t;
  std::vector<HostFile> files;
  std::vector<std::uint64_t> want;
  for (int i = 0; i < 40; ++i) {
    files.push_back(make_file("f/" + std::to_string(i) + ".bin", 4 * kChunk, static_cast<std::uint8_t>(i)));
    files.back().streams = 4;
    want.push_back(static_cast<std::uint64_t>(i));
  }
  auto run = transfer(t.path(), files, want, {}, 0, false);
  ASSERT_TRUE(run.rx.result) << run.rx.result.error().text;
  ASSERT_EQ(run.rx.ready.size(), files.size());
  EXPECT_EQ(run.log->dones.size(), files.size());
  EXPECT_EQ(run.log->after_done, 0u);
  for (const auto& f : files)
    EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(t.path() / f.m.rel_path), f.data), "");
}

TEST(ReceiveFlow, UnsafeNamesInCatalogAreRefused) {
  TempDir t;
  for (const char* rel : {"../evil.bin", "/abs/evil.bin", "a//b.bin", "sub/CON"}) {
    auto f = make_file("x.bin", 10, 8);
    f.m.rel_path = rel;
    f.m.name = std::string(rel).substr(std::string(rel).rfind('/') + 1);
    auto run = transfer(t.path(), {f}, {0});
    ASSERT_FALSE(run.rx.result) << rel;
    // Both sides hear which entry and why.
    const std::string why = "file 0 (\"" + std::string(rel) + "\"): its " +
                            (std::string(rel) == "sub/CON" ? "name is not usable as a file name"
                                                           : "relative path is not valid");
    EXPECT_EQ(run.rx.result.error().text, "bad_catalog: " + why) << rel;
    ASSERT_EQ(run.log->errors.size(), 1u);
    EXPECT_EQ(run.log->errors[0], (signal::ProtoError{"bad_catalog", why}));
  }
  EXPECT_TRUE(fs::is_empty(t.path()));
}

// The command line's host takes one selection: everything asked for at
// once goes in one Select and arrives; what is asked for after it cannot
// reach that host, and the session says so instead of leaving it waiting.
TEST(ReceiveFlow, OneSelectionHostGetsEveryFileAskedForAtOnce) {
  TempDir t;
  std::vector<HostFile> files = {make_file("d/a.bin", 3 * kChunk + 5, 1), make_file("d/b.bin", 2 * kChunk, 2),
                                 make_file("d/c.bin", 100, 3)};
  rt::Runtime rt(2);
  auto pair = test::make_memory_link_pair();
  auto log = std::make_shared<HostLog>();
  log->one_selection = true;
  rt::Task host = rt::spawn(rt.executor(), run_host(pair.a, files, {}, log));
  auto requests = std::make_shared<FetchRequests>(0);
  auto progress = std::make_shared<TransferProgress>();
  FetchSessionArgs a;
  a.link = pair.b;
  a.sink = std::make_shared<LocalSink>(t.path(), "receive-flow-test-code");
  a.fetch_requests = requests;
  a.file_controls = std::make_shared<FileControls>(0);
  a.progress = progress;
  std::vector<std::string> ready;
  a.on_file_ready = [&](const SavedFile& saved) { ready.push_back(saved.path); };
  requests->try_send({2, 0, 1});
  // Not a test the host could run: ignored, nothing is sent for it.
  requests->try_send({kSpeedTestRequest});
  const Status r = rt.block_on(fetch_session(std::move(a)));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(ready.size(), 3u);
  for (const auto& f : files)
    EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(t.path() / f.m.rel_path), f.data), "") << f.m.rel_path;
  EXPECT_EQ(log->selects, (std::vector<std::vector<std::int64_t>>{{0, 1, 2}}));
  EXPECT_EQ(std::count(log->kinds.begin(), log->kinds.end(), static_cast<std::uint8_t>(FrameKind::SpeedTest)), 0);
  EXPECT_FALSE(progress->host_offers_speed_test.load());
  EXPECT_TRUE(progress->peer_one_selection.load());
  EXPECT_TRUE(progress->peer_selection_taken.load());
  pair.a->close_all();
  rt.block_on(host.join());
}

TEST(ReceiveFlow, OneSelectionHostEndsWithWhatCameTooLate) {
  TempDir t;
  std::vector<HostFile> files = {make_file("a.bin", 2 * kChunk, 1), make_file("b.bin", 50, 2)};
  rt::Runtime rt(2);
  auto pair = test::make_memory_link_pair();
  auto log = std::make_shared<HostLog>();
  log->one_selection = true;
  log->end_gate = std::make_shared<rt::OneShot<bool>>();
  rt::Task host = rt::spawn(rt.executor(), run_host(pair.a, files, {}, log));
  auto requests = std::make_shared<FetchRequests>(0);
  FetchSessionArgs a;
  a.link = pair.b;
  a.sink = std::make_shared<LocalSink>(t.path(), "receive-flow-test-code");
  a.fetch_requests = requests;
  auto progress = std::make_shared<TransferProgress>();
  a.progress = progress;
  std::vector<std::string> ready;
  // Whether the host had its one selection when the request after it came.
  std::vector<bool> taken;
  rt::Task gate;
  a.on_file_ready = [&, requests](const SavedFile& saved) {
    ready.push_back(saved.path);
    taken.push_back(progress->peer_selection_taken.load());
    requests->try_send({1});  // asked for once the first file is in
    // The host ends a moment later, after the request has been read.
    gate = rt::spawn(rt.executor(), [](std::shared_ptr<rt::OneShot<bool>> g) -> rt::Awaitable<void> {
      co_await rt::sleep_for(std::chrono::milliseconds(500));
      g->set(true);
    }(log->end_gate));
  };
  requests->try_send({0});
  const Status r = rt.block_on(fetch_session(std::move(a)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "the host sends one selection per transfer \xe2\x80\x94 1 file(s) asked for after it were not sent; "
            "receive them in a new transfer");
  EXPECT_EQ(r.error().code, kPermanentFailure);
  EXPECT_EQ(ready.size(), 1u);
  EXPECT_EQ(taken, std::vector<bool>{true});
  EXPECT_EQ(log->selects, (std::vector<std::vector<std::int64_t>>{{0}}));
  pair.a->close_all();
  rt.block_on(host.join());
}

// A host that refuses this receiver for good says why in place of its
// catalog: the session ends with that reason, not "expected Catalog".
TEST(ReceiveFlow, HostRefusalInPlaceOfTheCatalogIsTheEnd) {
  TempDir t;
  rt::Runtime rt(2);
  auto pair = test::make_memory_link_pair();
  auto log = std::make_shared<HostLog>();
  log->refuse = signal::ProtoError{"sas_rejected", "the sender did not confirm the security code (SAS not confirmed)"};
  rt::Task host = rt::spawn(rt.executor(), run_host(pair.a, {}, {}, log));
  auto requests = std::make_shared<FetchRequests>(0);
  FetchSessionArgs a;
  a.link = pair.b;
  a.sink = std::make_shared<LocalSink>(t.path(), "receive-flow-test-code");
  a.fetch_requests = requests;
  a.progress = std::make_shared<TransferProgress>();
  const Status r = rt.block_on(fetch_session(std::move(a)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "peer error: sas_rejected the sender did not confirm the security code (SAS not confirmed)");
  EXPECT_EQ(classify_error(r.error().text), ErrorCode::SasRejected);
  pair.a->close_all();
  rt.block_on(host.join());
}

// The control stream taken while the receiver's user compared the code
// (its catalog read then) serves the receive as if it had been taken after:
// every file arrives whole.
TEST(ReceiveFlow, AControlStreamTakenWhileTheCodeWasAskedServesTheReceive) {
  TempDir t;
  rt::Runtime rt(2);
  auto pair = test::make_memory_link_pair();
  auto log = std::make_shared<HostLog>();
  std::vector<HostFile> files = {make_file("d/a.bin", 3 * kChunk + 5, 1), make_file("d/b.txt", 100, 2)};
  rt::Task host = rt::spawn(rt.executor(), run_host(pair.a, files, {}, log));
  auto early = EarlyControl::start(rt.executor(), pair.b);
  const auto first = rt.block_on(early->first());
  EXPECT_FALSE(first.failed);
  EXPECT_FALSE(first.refusal);
  Receiver rx;
  rt.block_on(run_receiver(pair.b, std::make_shared<LocalSink>(t.path(), "receive-flow-test-code"), {0, 1}, 2, nullptr,
                           &rx, early));
  ASSERT_TRUE(rx.result) << rx.result.error().text;
  for (const auto& f : files)
    EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(t.path() / f.m.rel_path), f.data), "") << f.m.rel_path;
  rt.block_on(host.join());
  pair.a->close_all();
}

// A question that nobody answers; `gone` is set once it is given up.
class QuestionMark {
 public:
  explicit QuestionMark(std::shared_ptr<std::atomic<bool>> gone) : gone_(std::move(gone)) {}
  QuestionMark(const QuestionMark&) = delete;
  QuestionMark& operator=(const QuestionMark&) = delete;
  ~QuestionMark() { gone_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> gone_;
};

rt::Awaitable<bool> never_answered(std::shared_ptr<rt::OneShot<bool>> asked, std::shared_ptr<std::atomic<bool>> gone) {
  QuestionMark mark(gone);
  asked->set(true);
  auto never = std::make_shared<rt::OneShot<bool>>();
  (void)co_await never->wait();
  co_return true;
}

rt::Awaitable<void> host_refuses_on_the_control_stream(std::shared_ptr<test::MemoryConn> link) {
  auto ctl = co_await link->open_bi();
  if (!ctl) co_return;
  const std::string body = signal::proto_error_to_json(
      "sas_rejected", "the sender did not confirm the security code (SAS not confirmed)");
  (void)co_await transport::write_frame(*ctl->send, FrameKind::ProtoError, span_of(body));
  (void)co_await ctl->send->finish();
  std::uint8_t b[1];
  (void)co_await ctl->recv->read(b);
}

// The host's user refuses the code (or its transfer fails) while the
// receiver's own question is open: the question goes at once, and the end
// reads as the host's, whether the host told it on the control stream (this
// build) or only by the words of a close with no code (any peer of the
// protocol: nothing opened, code 0).
TEST(ReceiveFlow, AHostsEndWhileTheReceiverAsksTheCodeEndsTheQuestion) {
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<test::MemoryConn>&, rt::Runtime&)> host;
    const char* text;  // what the receive goes on with
    ErrorCode kind;
    bool retried;
    LinkEnd end;  // the host's end as this side reads it
  } cases[] = {
      {"refused on the control stream",
       [](const std::shared_ptr<test::MemoryConn>& l, rt::Runtime& r) {
         rt::spawn(r.executor(), host_refuses_on_the_control_stream(l)).detach();
       },
       "peer error: sas_rejected the sender did not confirm the security code (SAS not confirmed)",
       ErrorCode::SasRejected, false, LinkEnd::SasRejected},
      {"refused by a close in the protocol's words",
       [](const std::shared_ptr<test::MemoryConn>& l, rt::Runtime&) {
         const std::string why = "SAS not confirmed";
         l->close(0, span_of(why));
       },
       "the sender did not confirm the security code (SAS not confirmed)", ErrorCode::SasRejected, false,
       LinkEnd::SasRejected},
      {"failed, by a close in the protocol's words",
       [](const std::shared_ptr<test::MemoryConn>& l, rt::Runtime&) {
         const std::string why = "transfer failed";
         l->close(0, span_of(why));
       },
       "the sender closed the link: its side of the transfer failed", ErrorCode::ConnectionLost, true,
       LinkEnd::Failed},
  };
  set_enforce_verification(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime rt(2);
    auto pair = test::make_memory_link_pair();
    auto asked = std::make_shared<rt::OneShot<bool>>();
    auto gone = std::make_shared<std::atomic<bool>>(false);
    set_sas_confirm_handler([asked, gone](SasConfirmRequest) { return never_answered(asked, gone); });
    auto early = EarlyControl::start(rt.executor(), pair.b);
    SasConfirmRequest q;
    q.code = "ReceiveFlowQuestionCode";
    q.role = true;
    auto outcome = std::make_shared<rt::OneShot<SasOutcome>>();
    rt::Task asking = rt::spawn(rt.executor(), [](SasConfirmRequest q, std::shared_ptr<transport::PeerConn> conn,
                                                  std::shared_ptr<EarlyControl> e,
                                                  std::shared_ptr<rt::OneShot<SasOutcome>> out) -> rt::Awaitable<void> {
      auto o = co_await ask_sas_hearing_peer(std::move(q), std::move(conn), std::move(e));
      out->set(std::move(o));
    }(q, pair.b, early, outcome));
    ASSERT_TRUE(rt.block_on(asked->wait_for(std::chrono::seconds(10))).ok());
    c.host(pair.a, rt);
    const auto got = rt.block_on(outcome->wait_for(std::chrono::seconds(10)));
    ASSERT_TRUE(got.ok()) << "the question stayed open";
    ASSERT_TRUE(got.value->link_closed);
    EXPECT_FALSE(got.value->confirmed);
    // The receive goes on with the host's end as the join loop reads it.
    LinkEnd end = got.value->refused;
    Error failed = *got.value->link_closed;
    if (const auto closed = peer_link_end(*pair.b)) {
      end = *closed;
      failed = peer_end_error(end, true, pair.b->peer_close_reason().value_or(""), failed);
    }
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(failed.text, c.text);
    EXPECT_EQ(error_class(failed), c.kind);
    EXPECT_EQ(is_retryable(failed), c.retried);
    for (int i = 0; i < 100 && !gone->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone->load()) << "the question was not given up";
    pair.a->close_all();
  }
  set_sas_confirm_handler({});
  set_enforce_verification(false);
}

}  // namespace
}  // namespace zorva::agent

namespace zorva::agent {
namespace {

// The host's side of a test: `strays` streams that are not of the plan
// reach the link first (a file's data lane finished after that file ended
// here), then the plan's streams, each with `bytes` of 'Z'.
rt::Awaitable<void> speed_host(std::shared_ptr<test::MemoryConn> link, std::vector<std::string> strays, int streams,
                               std::size_t bytes) {
  for (const auto& stray : strays) {
    auto bi = co_await link->open_bi();
    if (!bi) co_return;
    (void)co_await transport::write_all(*bi->send, span_of(stray));
    (void)co_await bi->send->finish();
  }
  for (int s = 0; s < streams; ++s) {
    auto bi = co_await link->open_bi();
    if (!bi) co_return;
    std::string block(bytes, 'Z');
    (void)co_await transport::write_all(*bi->send, span_of(block));
    (void)co_await bi->send->finish();
  }
}

TEST(SpeedTestReceiver, DrainsEveryStreamOfThePlanAndStoresARate) {
  struct Case {
    const char* name;
    std::vector<std::string> strays;
    std::size_t bytes;
  };
  std::string tag = test::random_bytes(16, 5);
  tag[0] = 'Z';  // only the first byte is the plan's
  const Case cases[] = {
      {"plan only", {}, 1 << 20},
      {"a late lane with its tag", {test::random_bytes(16, 3)}, 1 << 20},
      {"late lanes, one starting like the plan", {tag, std::string(40, '\0') + "record"}, 1 << 20},
      {"shares shorter than a look", {test::random_bytes(16, 4)}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime rt(2);
    auto pair = test::make_memory_link_pair();
    auto progress = std::make_shared<TransferProgress>();
    rt::Task host = rt::spawn(rt.executor(), speed_host(pair.a, c.strays, 2, c.bytes));
    SpeedTestTimes times;
    times.accept_limit = std::chrono::milliseconds(2000);
    rt.block_on(receive_speedtest(134217728, 2, pair.b, progress, times));
    EXPECT_EQ(progress->done_bytes.load(), 2 * c.bytes);
    EXPECT_EQ(progress->total_bytes.load(), 134217728u);
    EXPECT_GT(progress->speed_test_bps.load(), 0u);
    EXPECT_FALSE(progress->speed_test_active.load());
    EXPECT_EQ(pair.a->streams_opened(), c.strays.size() + 2);
    rt.block_on(host.join());
  }
}

// Stopped while the host is still sending: the test ends at once without a
// rate, and every stream of the plan is still read to its end (its bytes not
// counted), so that the host's writes all go through and nothing the host
// sent is left to the transport.
TEST(SpeedTestReceiver, AStoppedTestReadsThePlansStreamsToTheirEnds) {
  constexpr std::size_t kShare = 32u << 20;  // more than the memory link holds unread
  rt::Runtime rt(2);
  auto pair = test::make_memory_link_pair();
  auto progress = std::make_shared<TransferProgress>();
  progress->speed_test_bps = 12345;
  auto written = std::make_shared<std::atomic<int>>(0);
  // Each stream of the host: a first part, then, once the receiver has
  // been stopped, the rest of its share.
  rt::Task host = rt::spawn(rt.executor(), [](std::shared_ptr<test::MemoryConn> link,
                                              std::shared_ptr<TransferProgress> receiver,
                                              std::shared_ptr<std::atomic<int>> written) -> rt::Awaitable<void> {
    std::vector<rt::Task> writers;
    auto ex = co_await rt::asio::this_coro::executor;
    for (int s = 0; s < 2; ++s) {
      auto bi = co_await link->open_bi();
      if (!bi) co_return;
      writers.push_back(rt::spawn(ex, [](std::unique_ptr<transport::PeerSend> send,
                                         std::shared_ptr<TransferProgress> receiver,
                                         std::shared_ptr<std::atomic<int>> written) -> rt::Awaitable<void> {
        const std::string first(1u << 20, 'Z'), rest(kShare - first.size(), 'Z');
        if (!co_await transport::write_all(*send, span_of(first))) co_return;
        while (!receiver->speed_test_cancel.load()) co_await rt::sleep_for(std::chrono::milliseconds(1));
        if (co_await transport::write_all(*send, span_of(rest)) && co_await send->finish()) ++*written;
      }(std::move(bi->send), receiver, written)));
    }
    for (auto& w : writers) co_await w.join();
  }(pair.a, progress, written));
  // The user stops the test once it has begun to measure.
  rt::Task stopper = rt::spawn(rt.executor(), [](std::shared_ptr<TransferProgress> p) -> rt::Awaitable<void> {
    while (p->done_bytes.load() == 0) co_await rt::sleep_for(std::chrono::milliseconds(1));
    p->speed_test_cancel = true;
  }(progress));
  SpeedTestTimes times;
  times.accept_limit = std::chrono::milliseconds(5000);
  rt.block_on(receive_speedtest(2 * kShare, 2, pair.b, progress, times));
  EXPECT_FALSE(progress->speed_test_active.load());
  EXPECT_EQ(progress->speed_test_bps.load(), 12345u);  // no rate from a stopped test
  EXPECT_LT(progress->done_bytes.load(), 2 * kShare);
  rt.block_on(host.join());
  EXPECT_EQ(written->load(), 2) << "a stream of the plan was dropped while the host was sending on it";
}

}  // namespace
}  // namespace zorva::agent
