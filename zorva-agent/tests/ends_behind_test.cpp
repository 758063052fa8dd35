// Ends behind: with files ahead agreed, a small file's end (sync, check,
// commit, Done) runs while the next files arrive. The rules of which frames
// wait and when the next file may start, the turns that keep every file's
// frames in the files' order on one control stream, and whole sessions of
// small files, one of which cannot be committed: that file's failure is the
// session's, every file saved is noted, and the next attempt brings the rest.
#include <zorva/agent/local_sink.hpp>
#include <zorva/agent/receive_rules.hpp>
#include <zorva/agent/receive_session.hpp>
#include <zorva/agent/send_session.hpp>
#include <zorva/signal/limits.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include "support/memory_link.hpp"

#include <fmt/format.h>

namespace zorva::agent {
namespace {

namespace fs = std::filesystem;
using zorva::test::TempDir;

std::string_view as_text(const transport::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(EndsBehind, WhichFramesWaitAndWhenTheNextFileStarts) {
  struct Turn {
    std::uint64_t turn, current;
    TurnWrite write;
  } turns[] = {
      {0, 0, TurnWrite::Now},   // the first file's own turn
      {3, 3, TurnWrite::Now},   // its own turn
      {4, 3, TurnWrite::Hold},  // the next file, while this one ends
      {9, 3, TurnWrite::Hold},  // a file further on
      {2, 3, TurnWrite::Now},   // a late frame of a file that ended
  };
  for (const auto& c : turns)
    EXPECT_EQ(turn_write(c.turn, c.current), c.write) << "turn " << c.turn << " at " << c.current;

  const BehindLimits small{2, 1000};
  struct Behind {
    const char* name;
    bool agreed;
    std::uint64_t size;
    bool behind;
  } behind[] = {
      {"not agreed", false, 10, false},
      {"agreed, small", true, 10, true},
      {"agreed, empty", true, 0, true},
      {"agreed, the budget exactly", true, 1000, true},
      {"agreed, larger than the budget", true, 1001, false},
  };
  for (const auto& c : behind) EXPECT_EQ(end_may_run_behind(c.agreed, c.size, small), c.behind) << c.name;
  EXPECT_TRUE(end_may_run_behind(true, 8'388'608));
  EXPECT_FALSE(end_may_run_behind(true, 8'388'609));

  struct Start {
    const char* name;
    std::size_t running;
    std::uint64_t bytes;
    bool start;
  } starts[] = {
      {"nothing running", 0, 0, true},
      {"one small end", 1, 10, true},
      {"as many ends as allowed", 2, 10, false},
      {"the bytes allowed", 1, 1000, false},
      {"one end larger than the budget", 0, 5000, true},
  };
  for (const auto& c : starts) EXPECT_EQ(may_start_next(c.running, c.bytes, small), c.start) << c.name;
  EXPECT_TRUE(may_start_next(7, 7 * 4096));
  EXPECT_FALSE(may_start_next(8, 8 * 4096));
}

// The frames that reached the peer, as (kind, body) in order.
using Frames = std::vector<std::pair<std::uint8_t, std::string>>;

TEST(EndsBehind, TurnsWriteEveryFilesFramesInTheFilesOrder) {
  rt::Runtime rt(2);
  auto pair = test::make_memory_link_pair();
  auto got = std::make_shared<Frames>();
  rt.block_on([](std::shared_ptr<transport::PeerConn> a, std::shared_ptr<transport::PeerConn> b,
                 std::shared_ptr<Frames> got) -> rt::Awaitable<void> {
    auto out = co_await a->open_bi();
    auto in = co_await b->accept_bi();
    if (!out || !in) co_return;
    auto channel = std::make_shared<ControlChannel>(std::move(out->send));
    auto turns = std::make_shared<ControlTurns>(*channel);
    auto f0 = turns->channel(0), f1 = turns->channel(1), f2 = turns->channel(2), f3 = turns->channel(3),
         f4 = turns->channel(4);
    // File 2 ends first, file 1 writes while file 0 still ends; file 3
    // fails (its turn never ends), so nothing of file 4 goes out.
    (void)co_await f2->write(3, "ack 2");
    (void)co_await f2->write_two(3, "ack 2b", 4, "done 2");
    co_await turns->end(2);
    (void)co_await f1->write(2, "resume 1");
    (void)co_await f0->write(2, "resume 0");
    (void)co_await f1->write(4, "done 1");
    (void)co_await f3->write(2, "resume 3");
    (void)co_await f4->write(2, "resume 4");
    EXPECT_EQ(turns->current(), 0u);
    EXPECT_FALSE(channel->error_sent());
    (void)co_await f0->write(4, "done 0");
    co_await turns->end(0);  // turn 1 has not ended: its frames go, then it writes as they come
    EXPECT_EQ(turns->current(), 1u);
    co_await f1->send_error("io_error", "late");
    co_await turns->end(1);  // turn 2 ended before: its frames follow at once
    EXPECT_EQ(turns->current(), 3u);
    EXPECT_TRUE(channel->error_sent());
    (void)co_await f0->write(3, "late ack 0");  // a file that ended writes at once
    co_await channel->finish();
    for (;;) {
      auto fr = co_await transport::read_frame(*in->recv);
      if (!fr) break;
      got->emplace_back(fr->kind, std::string(as_text(fr->body)));
    }
  }(pair.a, pair.b, got));
  const Frames want = {{2, "resume 0"},
                       {4, "done 0"},
                       {2, "resume 1"},
                       {4, "done 1"},
                       {5, signal::proto_error_to_json("io_error", "late")},
                       {3, "ack 2"},
                       {3, "ack 2b"},
                       {4, "done 2"},
                       {2, "resume 3"},
                       {3, "late ack 0"}};
  EXPECT_EQ(*got, want);
}

// A sink whose commit of one file is refused, as a destination folder that
// refuses the rename would.
class RefusedCommit final : public Sink {
 public:
  RefusedCommit(std::shared_ptr<Sink> inner, std::string name) : inner_(std::move(inner)), name_(std::move(name)) {}
  void reset_reservations() override { inner_->reset_reservations(); }
  Status reserve(const RelPath& rel, const signal::FileManifest& m) override { return inner_->reserve(rel, m); }
  Result<std::shared_ptr<core::RandomAccessFile>> create_partial(const RelPath& rel, std::uint64_t size) override {
    return inner_->create_partial(rel, size);
  }
  Result<std::shared_ptr<core::RandomAccessFile>> open_partial(const RelPath& rel) override {
    return inner_->open_partial(rel);
  }
  Result<std::string> commit_partial(const RelPath& rel) override {
    if (!rel.empty() && rel.back() == name_ && armed_.exchange(false)) return fail("Permission denied", EACCES);
    return inner_->commit_partial(rel);
  }
  Status discard_partial(const RelPath& rel) override { return inner_->discard_partial(rel); }
  Status forget_partial(const RelPath& rel) override { return inner_->forget_partial(rel); }
  Result<std::shared_ptr<ResumeJournal>> load_resume(const RelPath& rel, const signal::FileManifest& m) override {
    return inner_->load_resume(rel, m);
  }
  std::filesystem::path final_path(const RelPath& rel) const override { return inner_->final_path(rel); }
  std::vector<std::string> create_empty_dirs(const std::vector<std::string>& dirs) override {
    return inner_->create_empty_dirs(dirs);
  }
  Result<core::Hash> hash_partial(const RelPath& rel, const signal::FileManifest& m) override {
    return inner_->hash_partial(rel, m);
  }

 private:
  std::shared_ptr<Sink> inner_;
  std::string name_;
  std::atomic<bool> armed_{true};  // refused once
};

struct Attempt {
  Status sent = fail("not run");
  Result<std::vector<std::string>> received = fail("not run");
};

Attempt attempt(const fs::path& src, const std::shared_ptr<Sink>& sink, const Selector& select,
                const std::shared_ptr<CompletedFiles>& completed, const std::shared_ptr<OfferMemory>& offer) {
  rt::Runtime rt(2);
  auto pair = test::make_memory_link_pair();
  PeerLink tx_link, rx_link;
  tx_link.transport = pair.a;
  rx_link.transport = pair.b;
  rx_link.role = true;
  Attempt r;
  auto tx = rt::spawn(rt.executor(), [](std::string p, PeerLink* link, std::shared_ptr<OfferMemory> offer,
                                        Status* out) -> rt::Awaitable<void> {
    SendSessionArgs a;
    a.paths = {std::move(p)};
    a.memory = std::move(offer);
    a.link = link;
    a.progress = std::make_shared<TransferProgress>();
    *out = co_await send_session(std::move(a));
  }(src.string(), &tx_link, offer, &r.sent));
  rt.block_on([](PeerLink* link, std::shared_ptr<Sink> sink, Selector sel, std::shared_ptr<CompletedFiles> done,
                 Result<std::vector<std::string>>* out) -> rt::Awaitable<void> {
    ReceiveSessionArgs a;
    a.link = link;
    a.sink = std::move(sink);
    a.progress = std::make_shared<TransferProgress>();
    a.select = std::move(sel);
    a.completed = std::move(done);
    *out = co_await receive_session(std::move(a));
  }(&rx_link, sink, select, completed, &r.received));
  pair.b->close_all();
  rt.block_on(tx.join());
  pair.a->close_all();
  return r;
}

TEST(EndsBehind, AFileThatCannotBeCommittedFailsTheSessionAndNothingIsLost) {
  TempDir t;
  const fs::path src = t.path() / "src" / "many";
  constexpr int kFiles = 60;
  std::vector<std::string> bodies;
  for (int i = 0; i < kFiles; ++i) {
    // One-chunk files, and a larger one among them whose end runs in line.
    const std::size_t size = i == 40 ? 9'000'000 : 1000 + 37 * static_cast<std::size_t>(i);
    bodies.push_back(zorva::test::random_bytes(size, static_cast<std::uint64_t>(i) + 11));
    zorva::test::write_file(src / fmt::format("f{:02}.bin", i), bodies.back());
  }
  struct Case {
    const char* name;
    std::vector<std::string> disabled;
  } cases[] = {{"ends behind", {}}, {"files one after another", {"pipeline"}}};
  int n = 0;
  for (const auto& c : cases) {
    for (int refused : {0, 17, 59}) {
      SCOPED_TRACE(fmt::format("{}, f{:02} refused", c.name, refused));
      signal::Limits limits;
      limits.disabled_caps = c.disabled;
      signal::store_limits(limits);
      const fs::path out = t.path() / fmt::format("out{}", n++);
      fs::create_directories(out);
      auto completed = std::make_shared<CompletedFiles>();
      auto offer = std::make_shared<OfferMemory>();
      auto select = select_all_files(std::make_shared<SelectionMemory>(), completed);
      const std::string name = fmt::format("f{:02}.bin", refused);
      auto sink = std::make_shared<RefusedCommit>(std::make_shared<LocalSink>(out), name);
      Attempt failed = attempt(src, sink, select, completed, offer);
      ASSERT_FALSE(failed.received);
      EXPECT_EQ(failed.received.error().text, "finalize: Permission denied");
      EXPECT_FALSE(failed.sent);
      // The refused file is neither saved nor noted, and its partial file
      // stays for the next attempt; every file before it arrived.
      EXPECT_FALSE(fs::exists(out / "many" / name));
      EXPECT_TRUE(fs::exists(out / "many" / (name + ".zorva")));
      std::set<std::uint64_t> noted, reported;
      {
        std::lock_guard lk(completed->m);
        noted = completed->done;
      }
      {
        std::lock_guard lk(offer->m);
        reported = offer->sent;
      }
      EXPECT_EQ(noted.count(static_cast<std::uint64_t>(refused)), 0u);
      EXPECT_EQ(reported.count(static_cast<std::uint64_t>(refused)), 0u);
      for (int i = 0; i < refused; ++i) EXPECT_EQ(noted.count(static_cast<std::uint64_t>(i)), 1u) << i;
      // What is on disk under its own name is whole and noted (files after
      // the refused one whose ends ran meanwhile among them), and what the
      // sender counts as delivered is among it.
      for (int i = 0; i < kFiles; ++i) {
        const fs::path p = out / "many" / fmt::format("f{:02}.bin", i);
        if (!fs::exists(p)) continue;
        EXPECT_EQ(zorva::test::read_file(p), bodies[static_cast<std::size_t>(i)]) << i;
        EXPECT_EQ(noted.count(static_cast<std::uint64_t>(i)), 1u) << "saved but not noted: " << i;
      }
      for (auto i : reported) EXPECT_EQ(noted.count(i), 1u) << "reported but not noted: " << i;

      // The next attempt (with the same sink, as the transfer's driver
      // keeps it) brings the rest, each file once under its own name.
      Attempt again = attempt(src, sink, select, completed, offer);
      ASSERT_TRUE(again.received) << again.received.error().text;
      ASSERT_TRUE(again.sent) << again.sent.error().text;
      for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(zorva::test::read_file(out / "many" / fmt::format("f{:02}.bin", i)), bodies[static_cast<std::size_t>(i)])
            << i;
        EXPECT_FALSE(fs::exists(out / "many" / fmt::format("f{:02}.bin.zorva", i))) << i;
        EXPECT_FALSE(fs::exists(out / "many" / fmt::format("f{:02} (1).bin", i))) << i;
      }
      signal::reset_signal_caches();
    }
  }
}

}  // namespace
}  // namespace zorva::agent
