// Files ahead ("pipeline"): the rule of how many files start before the
// current one's Done, the agreement of both peers, whole sessions with and
// without it, a receiver killed in the middle (nothing the sender counts as
// delivered is missing from the receiver's disk, and the next attempt
// completes the rest) and a file that cannot be committed while the ends of
// the files around it run behind.
// The desktop application's sessions (the hosted list's session and the
// receiving session that fetches files) agree on it with the command line's
// the same way.
#include <zorva/agent/fetch_session.hpp>
#include <zorva/agent/host_session.hpp>
#include <zorva/agent/local_sink.hpp>
#include <zorva/agent/receive_session.hpp>
#include <zorva/agent/send_session.hpp>
#include <zorva/signal/limits.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "support/memory_link.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zorva::agent {
namespace {

namespace fs = std::filesystem;
using zorva::test::TempDir;
using transport::FrameKind;

std::string_view as_text(const transport::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
transport::ByteSpan text_span(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Writes `count` files f00.bin, f01.bin … into `src`, file i holding
// `size_of(i)` random bytes seeded from i + `seed`, and returns their bodies.
template <class SizeOf>
std::vector<std::string> write_many(const fs::path& src, int count, std::uint64_t seed, SizeOf size_of) {
  std::vector<std::string> bodies;
  for (int i = 0; i < count; ++i) {
    bodies.push_back(zorva::test::random_bytes(size_of(static_cast<std::size_t>(i)), static_cast<std::uint64_t>(i) + seed));
    zorva::test::write_file(src / fmt::format("f{:02}.bin", i), bodies.back());
  }
  return bodies;
}

TEST(FilesAhead, HowManyFilesStartAheadAndWhichSendBeforeTheirResumeState) {
  const AheadLimits small{3, 10'000};
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sizes;
    bool agreed;
    std::size_t ahead;
  } cases[] = {
      {"nothing after this file", {}, true, 0},
      {"nothing after, not agreed", {}, false, 0},
      {"not agreed: the next hello only", {10, 10, 10, 10}, false, 1},
      {"agreed: up to the file count", {10, 10, 10, 10, 10}, true, 3},
      {"agreed: fewer files left", {10, 10}, true, 2},
      {"agreed: up to the byte budget", {4'000, 4'000, 4'000}, true, 2},
      {"the budget exactly", {5'000, 5'000, 1}, true, 2},
      {"one large file still starts", {50'000, 10}, true, 1},
      {"a large file ends the run", {10, 50'000, 10}, true, 1},
      {"sizes near the top of the range", {~0ull, ~0ull}, true, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(files_ahead(c.sizes, c.agreed, small), c.ahead) << c.name;
  EXPECT_EQ(files_ahead(std::vector<std::uint64_t>(100, 4096), true), 32u);
  EXPECT_EQ(files_ahead(std::vector<std::uint64_t>(100, 1'048'576), true), 8u);

  struct Early {
    std::int64_t size, chunk_size, chunk_count;
    bool agreed, before;
  } early[] = {
      {4096, 4096, 1, true, true},
      {4096, 4096, 1, false, false},
      {0, 4'194'304, 1, true, true},
      {1'048'576, 4'194'304, 1, true, true},
      {1'048'577, 4'194'304, 1, true, false},
      {9'000, 4096, 3, true, false},
      {0, 4096, 0, true, false},
  };
  for (const auto& e : early) {
    FileManifest m;
    m.size = e.size;
    m.chunk_size = e.chunk_size;
    m.chunk_count = e.chunk_count;
    EXPECT_EQ(record_before_resume(e.agreed, m), e.before) << e.size << " bytes, " << e.chunk_count << " chunks";
  }
}

TEST(FilesAhead, TheTermsBothPeersAgreeAndWhereTheFilesAheadEnd) {
  const std::vector<std::string> offered{"redial", "pipeline"};
  struct Case {
    const char* name;
    std::vector<std::string> selected, offered;
    Codec requested;
    bool fec_allowed;
    SessionTerms terms;  // cv, cv_layer, fec, codec, redial, lane_reuse, ahead
  } cases[] = {
      {"an old receiver: nothing", {}, offered, Codec::Zstd, true, {}},
      {"tagged streams, reuse and files ahead",
       {"redial", "lane-reuse", "pipeline"}, offered, Codec::None, true,
       {false, false, false, Codec::None, true, true, true}},
      {"files ahead not offered by this side", {"redial", "pipeline"}, {"redial"}, Codec::None, true,
       {false, false, false, Codec::None, true, false, false}},
      {"reuse and files ahead need tagged streams", {"lane-reuse", "pipeline"}, offered, Codec::None, true, {}},
      {"chaining values and their layer", {"cv", "cvlayer"}, offered, Codec::None, true,
       {true, true, false, Codec::None, false, false, false}},
      {"datagram mode where the link allows it", {"fec"}, offered, Codec::None, true,
       {false, false, true, Codec::None, false, false, false}},
      {"datagram mode where it does not", {"fec"}, offered, Codec::None, false, {}},
      {"the codec both name", {"lz4", "zstd"}, offered, Codec::Lz4, true,
       {false, false, false, Codec::Lz4, false, false, false}},
  };
  for (const auto& c : cases) {
    const SessionTerms t = session_terms(c.selected, c.offered, c.requested, c.fec_allowed);
    const auto fields = [](const SessionTerms& x) {
      return std::tuple(x.cv, x.cv_layer, x.fec, x.codec, x.redial, x.lane_reuse, x.ahead);
    };
    EXPECT_EQ(fields(t), fields(c.terms)) << c.name;
  }

  // The selection holds positions into the catalog; the sizes are those of
  // the files after the current one, in sending order.
  std::vector<FileManifest> files(6);
  const std::int64_t sizes[] = {10, 5'000'000, 9'000'000, 10, -1, 10};
  for (std::size_t i = 0; i < files.size(); ++i) files[i].size = sizes[i];
  const std::vector<std::uint64_t> selection{0, 3, 5, 1, 4, 2};  // 10, 10, 10, 5 MB, -1, 9 MB
  struct End {
    std::size_t k;
    bool agreed;
    std::size_t end;
  } ends[] = {
      {0, false, 2},  // the next hello only
      {0, true, 5},   // up to the byte budget: the 9 MB file waits
      {2, true, 5},   // a size below zero counts as none
      {4, true, 6},   // one large file still starts
      {5, true, 6},   // the last file: nothing after it
  };
  for (const auto& e : ends) EXPECT_EQ(ahead_end(e.k, selection, files, e.agreed), e.end) << e.k << " " << e.agreed;
}

// What a scripted receiver saw of a real sender that it answered only the
// first file's resume state.
struct Seen {
  std::mutex m;
  std::vector<std::string> catalog_features;
  std::size_t hellos = 0;   // after the first
  std::size_t streams = 0;  // data streams opened
  std::size_t acks_or_dones = 0;
};

rt::Awaitable<void> count_streams(std::shared_ptr<transport::PeerConn> link, std::shared_ptr<Seen> seen,
                                  std::shared_ptr<std::vector<std::unique_ptr<transport::PeerRecv>>> keep) {
  for (;;) {
    auto bi = co_await link->accept_bi();
    if (!bi) co_return;
    std::lock_guard lk(seen->m);
    ++seen->streams;
    keep->push_back(std::move(bi->recv));
  }
}

rt::Awaitable<void> scripted_receiver(std::shared_ptr<transport::PeerConn> link, bool agree, std::shared_ptr<Seen> seen) {
  auto ex = co_await rt::asio::this_coro::executor;
  auto ctl = co_await link->accept_bi();
  if (!ctl) co_return;
  auto first = co_await transport::read_frame(*ctl->recv);
  if (!first || first->kind != static_cast<std::uint8_t>(FrameKind::Catalog)) co_return;
  auto cat = signal::parse_catalog(as_text(first->body));
  if (!cat) co_return;
  {
    std::lock_guard lk(seen->m);
    seen->catalog_features = cat->features;
  }
  signal::Select sel;
  for (std::size_t i = 0; i < cat->files.size(); ++i) sel.indices.push_back(static_cast<std::int64_t>(i));
  sel.features = {"redial", std::string(kLaneReuseFeature)};
  if (agree) sel.features.push_back(std::string(kPipelineFeature));
  const std::string select = signal::select_to_json(sel);
  if (!co_await transport::write_frame(*ctl->send, FrameKind::Select, text_span(select))) co_return;
  auto hello = co_await transport::read_frame(*ctl->recv);
  if (!hello || hello->kind != static_cast<std::uint8_t>(FrameKind::Hello)) co_return;
  const std::string resume = signal::resume_state_to_json(signal::ResumeState{std::nullopt});
  if (!co_await transport::write_frame(*ctl->send, FrameKind::ResumeState, text_span(resume))) co_return;
  auto keep = std::make_shared<std::vector<std::unique_ptr<transport::PeerRecv>>>();
  rt::Task streams = rt::spawn(ex, count_streams(link, seen, keep));
  for (;;) {
    auto fr = co_await transport::read_frame(*ctl->recv);
    if (!fr) co_return;
    std::lock_guard lk(seen->m);
    if (fr->kind == static_cast<std::uint8_t>(FrameKind::Hello)) ++seen->hellos;
  }
}

// A sender that offers the feature and reads the receiver's Select.
rt::Awaitable<void> scripted_sender(std::shared_ptr<transport::PeerConn> link, std::vector<std::string> features,
                                    FileManifest m, std::shared_ptr<std::optional<std::vector<std::string>>> got) {
  auto ctl = co_await link->open_bi();
  if (!ctl) co_return;
  signal::Catalog cat;
  cat.transfer_id = "t-ahead";
  cat.files = {m};
  cat.features = std::move(features);
  const std::string body = signal::catalog_to_json(cat);
  if (!co_await transport::write_frame(*ctl->send, FrameKind::Catalog, text_span(body))) co_return;
  auto fr = co_await transport::read_frame(*ctl->recv);
  if (!fr || fr->kind != static_cast<std::uint8_t>(FrameKind::Select)) co_return;
  auto sel = signal::parse_select(as_text(fr->body));
  if (sel) *got = sel->features;
}

TEST(FilesAhead, BothPeersAgreeBeforeFilesStartAhead) {
  TempDir t;
  const fs::path src = t.path() / "src" / "many";
  constexpr int kFiles = 12;
  for (int i = 0; i < kFiles; ++i)
    zorva::test::write_file(src / fmt::format("f{:02}.bin", i), zorva::test::random_bytes(4096, static_cast<std::uint64_t>(i)));

  // The sender: with the receiver's agreement every other file's hello and
  // record go out while the first file still waits for its acknowledgement;
  // without it (an older receiver) only the next file's hello does.
  for (bool agree : {true, false}) {
    SCOPED_TRACE(agree ? "receiver agrees" : "older receiver");
    auto seen = std::make_shared<Seen>();
    {
      rt::Runtime rt(2);
      auto pair = test::make_memory_link_pair();
      PeerLink tx_link;
      tx_link.transport = pair.a;
      auto rx = rt::spawn(rt.executor(), scripted_receiver(pair.b, agree, seen));
      auto tx = rt::spawn(rt.executor(), [](PeerLink* link, std::string p) -> rt::Awaitable<void> {
        SendSessionArgs a;
        a.paths = {std::move(p)};
        a.link = link;
        a.progress = std::make_shared<TransferProgress>();
        (void)co_await send_session(std::move(a));
      }(&tx_link, src.string()));
      rt.block_on(rt::sleep_for(std::chrono::milliseconds(1500)));
      pair.a->close_all();
      pair.b->close_all();
      rt.block_on(tx.join());
      rt.block_on(rx.join());
    }
    std::lock_guard lk(seen->m);
    EXPECT_NE(std::find(seen->catalog_features.begin(), seen->catalog_features.end(), "pipeline"),
              seen->catalog_features.end());
    if (agree) {
      EXPECT_EQ(seen->hellos, static_cast<std::size_t>(kFiles - 1));
      EXPECT_GE(seen->streams, static_cast<std::size_t>(kFiles));  // each file's record on its way
    } else {
      EXPECT_EQ(seen->hellos, 1u);
      EXPECT_LE(seen->streams, 1u);
    }
  }

  // The receiver names the feature only in answer to a sender that offers
  // it with tagged streams, and not when it is switched off.
  auto hashed = hash_offer({OfferEntry{(src / "f00.bin").string(), ""}}, ChunkPlan{});
  ASSERT_TRUE(hashed[0]) << hashed[0].error().text;
  struct Case {
    std::vector<std::string> catalog;
    const char* setting;  // ZORVA_PIPELINE, or unset
    bool named;
  } cases[] = {
      {{"redial", "pipeline"}, nullptr, true},
      {{"redial", "pipeline"}, "0", false},
      {{"redial"}, nullptr, false},
      {{"pipeline"}, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("catalog {} setting {}", fmt::join(c.catalog, ","), c.setting ? c.setting : "unset"));
    if (c.setting) ::setenv("ZORVA_PIPELINE", c.setting, 1);
    auto got = std::make_shared<std::optional<std::vector<std::string>>>();
    {
      rt::Runtime rt(2);
      auto pair = test::make_memory_link_pair();
      PeerLink rx_link;
      rx_link.transport = pair.b;
      rx_link.role = true;
      auto tx = rt::spawn(rt.executor(), scripted_sender(pair.a, c.catalog, hashed[0]->manifest, got));
      auto rx = rt::spawn(rt.executor(), [](PeerLink* link, fs::path out) -> rt::Awaitable<void> {
        ReceiveSessionArgs a;
        a.link = link;
        a.sink = std::make_shared<LocalSink>(out, "files-ahead-test-code");
        a.progress = std::make_shared<TransferProgress>();
        auto completed = std::make_shared<CompletedFiles>();
        a.select = select_all_files(std::make_shared<SelectionMemory>(), completed);
        a.completed = completed;
        (void)co_await receive_session(std::move(a));
      }(&rx_link, t.path() / "out"));
      rt.block_on(tx.join());
      pair.a->close_all();
      pair.b->close_all();
      rt.block_on(rx.join());
    }
    ::unsetenv("ZORVA_PIPELINE");
    ASSERT_TRUE(got->has_value());
    const auto& f = **got;
    EXPECT_EQ(std::find(f.begin(), f.end(), "pipeline") != f.end(), c.named);
  }
}

// A sink that passes every call on to another; the sinks below change one.
class PassingSink : public Sink {
 public:
  explicit PassingSink(std::shared_ptr<Sink> inner) : inner_(std::move(inner)) {}
  void reset_reservations() override { inner_->reset_reservations(); }
  Status reserve(const RelPath& rel, const signal::FileManifest& m) override { return inner_->reserve(rel, m); }
  Result<std::shared_ptr<core::RandomAccessFile>> create_partial(const RelPath& rel, std::uint64_t size) override {
    return inner_->create_partial(rel, size);
  }
  Result<std::shared_ptr<core::RandomAccessFile>> open_partial(const RelPath& rel) override {
    return inner_->open_partial(rel);
  }
  Result<std::string> commit_partial(const RelPath& rel) override { return inner_->commit_partial(rel); }
  Status discard_partial(const RelPath& rel) override { return inner_->discard_partial(rel); }
  Status forget_partial(const RelPath& rel) override { return inner_->forget_partial(rel); }
  Result<std::shared_ptr<ResumeJournal>> load_resume(const RelPath& rel, const signal::FileManifest& m) override {
    return inner_->load_resume(rel, m);
  }
  std::filesystem::path final_path(const RelPath& rel) const override { return inner_->final_path(rel); }
  std::vector<std::string> create_empty_dirs(const std::vector<std::string>& dirs) override {
    return inner_->create_empty_dirs(dirs);
  }
  Result<core::Hash> hash_partial(const RelPath& rel, const signal::FileManifest& m,
                                  core::RandomAccessFile& open) override {
    return inner_->hash_partial(rel, m, open);
  }

 private:
  std::shared_ptr<Sink> inner_;
};

// A sink that stands for a receiver killed right after its `kill_after`-th
// file was committed: the link goes away before that file's Done is sent.
class KilledAfter final : public PassingSink {
 public:
  KilledAfter(std::shared_ptr<Sink> inner, int kill_after, std::function<void()> kill)
      : PassingSink(std::move(inner)), left_(kill_after), kill_(std::move(kill)) {}
  Result<std::string> commit_partial(const RelPath& rel) override {
    auto r = PassingSink::commit_partial(rel);
    if (r && left_.fetch_sub(1) == 1) kill_();
    return r;
  }

 private:
  std::atomic<int> left_;
  std::function<void()> kill_;
};

// A sink that refuses the commit of one file once, as a destination folder
// that refuses the rename would.
class RefusedCommit final : public PassingSink {
 public:
  RefusedCommit(std::shared_ptr<Sink> inner, std::string name) : PassingSink(std::move(inner)), name_(std::move(name)) {}
  Result<std::string> commit_partial(const RelPath& rel) override {
    if (!rel.empty() && rel.back() == name_ && armed_.exchange(false)) return fail("Permission denied", EACCES);
    return PassingSink::commit_partial(rel);
  }

 private:
  std::string name_;
  std::atomic<bool> armed_{true};
};

rt::Awaitable<bool> sas_confirmed() { co_return true; }

// The desktop application's sending session: its hosted list offers the
// feature like the command line's sender, starts the files ahead once the
// receiver agrees, and only the next file's hello otherwise.
TEST(FilesAhead, TheHostedListsSessionStartsFilesAheadOnAgreement) {
  TempDir t;
  const fs::path src = t.path() / "src" / "many";
  constexpr int kFiles = 12;
  for (int i = 0; i < kFiles; ++i)
    zorva::test::write_file(src / fmt::format("f{:02}.bin", i), zorva::test::random_bytes(4096, static_cast<std::uint64_t>(i)));
  auto hosted = HostedFiles::create();
  auto built = hosted->build_catalog(src.string());
  ASSERT_TRUE(built) << built.error().text;
  ASSERT_TRUE(hash_pending_files(built->to_hash, hosted).empty());
  struct Case {
    const char* name;
    bool agree;
    const char* setting;  // ZORVA_PIPELINE, or unset
    bool offered;
    std::size_t hellos;
  } cases[] = {
      {"receiver agrees", true, nullptr, true, kFiles - 1},
      {"older receiver", false, nullptr, true, 1},
      {"switched off here", true, "0", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setting) ::setenv("ZORVA_PIPELINE", c.setting, 1);
    auto seen = std::make_shared<Seen>();
    {
      rt::Runtime rt(2);
      auto pair = test::make_memory_link_pair();
      auto rx = rt::spawn(rt.executor(), scripted_receiver(pair.b, c.agree, seen));
      HostSessionArgs a;
      a.conn = pair.a;
      a.hosted = hosted;
      a.progress = std::make_shared<TransferProgress>();
      a.confirm_sas = sas_confirmed;
      auto tx = rt::spawn(rt.executor(), [](HostSessionArgs a) -> rt::Awaitable<void> {
        (void)co_await host_session(std::move(a));
      }(std::move(a)));
      rt.block_on(rt::sleep_for(std::chrono::milliseconds(1500)));
      pair.a->close_all();
      pair.b->close_all();
      rt.block_on(tx.join());
      rt.block_on(rx.join());
    }
    ::unsetenv("ZORVA_PIPELINE");
    std::lock_guard lk(seen->m);
    const auto& f = seen->catalog_features;
    EXPECT_EQ(std::find(f.begin(), f.end(), "pipeline") != f.end(), c.offered);
    EXPECT_NE(std::find(f.begin(), f.end(), "st-invite"), f.end());
    EXPECT_EQ(seen->hellos, c.hellos);
    if (c.hellos > 1) EXPECT_GE(seen->streams, static_cast<std::size_t>(kFiles));
  }
}

// The desktop application's receiving session names the feature in the one
// selection of a host that takes one (the command line's sender) when that
// host offers it with tagged streams, and not when it is switched off here;
// a host that takes a selection per file (the desktop's) is not asked.
TEST(FilesAhead, TheFetchingSessionAgreesWithAOneSelectionSender) {
  TempDir t;
  zorva::test::write_file(t.path() / "one.bin", zorva::test::random_bytes(4096, 7));
  auto hashed = hash_offer({OfferEntry{(t.path() / "one.bin").string(), ""}}, ChunkPlan{});
  ASSERT_TRUE(hashed[0]) << hashed[0].error().text;
  struct Case {
    std::vector<std::string> catalog;
    const char* setting;
    bool named;
  } cases[] = {
      {{"redial", "pipeline"}, nullptr, true},
      {{"redial", "pipeline"}, "0", false},
      {{"redial"}, nullptr, false},
      {{"pipeline"}, nullptr, false},
      {{"redial", "st-invite", "pipeline"}, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("catalog {} setting {}", fmt::join(c.catalog, ","), c.setting ? c.setting : "unset"));
    if (c.setting) ::setenv("ZORVA_PIPELINE", c.setting, 1);
    auto got = std::make_shared<std::optional<std::vector<std::string>>>();
    {
      rt::Runtime rt(2);
      auto pair = test::make_memory_link_pair();
      auto tx = rt::spawn(rt.executor(), scripted_sender(pair.a, c.catalog, hashed[0]->manifest, got));
      auto requests = std::make_shared<FetchRequests>(4);
      ASSERT_TRUE(requests->try_send({0}));
      FetchSessionArgs a;
      a.link = pair.b;
      a.sink = std::make_shared<LocalSink>(t.path() / "out", "files-ahead-test-code");
      a.fetch_requests = requests;
      a.progress = std::make_shared<TransferProgress>();
      auto rx = rt::spawn(rt.executor(), [](FetchSessionArgs a) -> rt::Awaitable<void> {
        (void)co_await fetch_session(std::move(a));
      }(std::move(a)));
      rt.block_on(tx.join());
      pair.a->close_all();
      pair.b->close_all();
      requests->close();
      rt.block_on(rx.join());
    }
    ::unsetenv("ZORVA_PIPELINE");
    ASSERT_TRUE(got->has_value());
    const auto& f = **got;
    EXPECT_EQ(std::find(f.begin(), f.end(), "pipeline") != f.end(), c.named);
  }
}

// A sink that cannot save one file (reserving its name fails, as on a full
// or read-only destination).
class RefusesOne final : public PassingSink {
 public:
  RefusesOne(std::shared_ptr<Sink> inner, std::string name) : PassingSink(std::move(inner)), name_(std::move(name)) {}
  Status reserve(const RelPath& rel, const signal::FileManifest& m) override {
    if (!rel.empty() && rel.back() == name_) return fail("no space left for " + name_);
    return PassingSink::reserve(rel, m);
  }

 private:
  std::string name_;
};

// The receiving session on `link`, saving into `sink` what `select` asks for.
rt::Awaitable<Result<std::vector<std::string>>> receive_all(PeerLink* link, std::shared_ptr<Sink> sink, Selector select,
                                                            std::shared_ptr<CompletedFiles> completed) {
  ReceiveSessionArgs a;
  a.link = link;
  a.sink = std::move(sink);
  a.progress = std::make_shared<TransferProgress>();
  a.select = std::move(select);
  a.completed = std::move(completed);
  co_return co_await receive_session(std::move(a));
}

// One transfer between a desktop session and a command-line one, as each
// side ended it.
struct Transfer {
  Status sent = fail("not run");
  Status received = fail("not run");
  std::size_t files_received = 0;  // saved and reported by the receiving side
  std::shared_ptr<TransferProgress> sender_progress = std::make_shared<TransferProgress>();
  std::set<std::uint64_t> delivered;  // what the command line's sender counts as delivered
};

// The command line's sender of `src` to the desktop's receiving session,
// asked for its `files` files at once, saving into `sink`.
Transfer cli_to_desktop(const fs::path& src, int files, std::shared_ptr<Sink> sink) {
  Transfer out;
  rt::Runtime rt(2);
  auto pair = test::make_memory_link_pair();
  PeerLink tx_link;
  tx_link.transport = pair.a;
  auto offer = std::make_shared<OfferMemory>();
  auto tx = rt::spawn(rt.executor(), [](PeerLink* link, std::string p, std::shared_ptr<TransferProgress> progress,
                                        std::shared_ptr<OfferMemory> offer, Status* out) -> rt::Awaitable<void> {
    SendSessionArgs a;
    a.paths = {std::move(p)};
    a.link = link;
    a.memory = std::move(offer);
    a.progress = std::move(progress);
    *out = co_await send_session(std::move(a));
  }(&tx_link, src.string(), out.sender_progress, offer, &out.sent));
  auto requests = std::make_shared<FetchRequests>(4);
  std::vector<std::uint64_t> all;
  for (int i = 0; i < files; ++i) all.push_back(static_cast<std::uint64_t>(i));
  EXPECT_TRUE(requests->try_send(all));
  auto ready = std::make_shared<std::atomic<int>>(0);
  FetchSessionArgs a;
  a.link = pair.b;
  a.sink = std::move(sink);
  a.fetch_requests = requests;
  a.progress = std::make_shared<TransferProgress>();
  a.on_file_ready = [ready](const SavedFile&) { ++*ready; };
  out.received = rt.block_on(fetch_session(std::move(a)));
  requests->close();
  pair.b->close_all();
  rt.block_on(tx.join());
  pair.a->close_all();
  out.files_received = static_cast<std::size_t>(ready->load());
  std::lock_guard lk(offer->m);
  out.delivered = offer->sent;
  return out;
}

// The desktop's hosted list of `src` to the command line's receiver, which
// selects every file and saves into `sink`.
Transfer desktop_to_cli(const fs::path& src, std::shared_ptr<Sink> sink) {
  Transfer out;
  auto hosted = HostedFiles::create();
  auto built = hosted->build_catalog(src.string());
  EXPECT_TRUE(built) << built.error().text;
  if (!built) return out;
  EXPECT_TRUE(hash_pending_files(built->to_hash, hosted).empty());
  rt::Runtime rt(2);
  auto pair = test::make_memory_link_pair();
  HostSessionArgs h;
  h.conn = pair.a;
  h.hosted = hosted;
  h.progress = out.sender_progress;
  h.confirm_sas = sas_confirmed;
  auto tx = rt::spawn(rt.executor(), [](HostSessionArgs h, Status* out) -> rt::Awaitable<void> {
    *out = co_await host_session(std::move(h));
  }(std::move(h), &out.sent));
  PeerLink rx_link;
  rx_link.transport = pair.b;
  rx_link.role = true;
  auto completed = std::make_shared<CompletedFiles>();
  auto received = rt.block_on(
      receive_all(&rx_link, std::move(sink), select_all_files(std::make_shared<SelectionMemory>(), completed), completed));
  pair.b->close_all();
  rt.block_on(tx.join());
  pair.a->close_all();
  out.received = received ? Status{} : Status(unexpected(received.error()));
  std::lock_guard lk(completed->m);
  out.files_received = completed->done.size();
  return out;
}

// Whole transfers between the command line's sender and the desktop's
// receiving session, and between the desktop's hosted list and the command
// line's receiver: with the files ahead agreed (and switched off) every file
// arrives whole. (Files started ahead reach the receiving session's one
// router by their tags while the file before is still received.)
TEST(FilesAhead, DesktopAndCommandLineSessionsDeliverEveryFileAhead) {
  TempDir t;
  const fs::path src = t.path() / "src" / "many";
  constexpr int kFiles = 40;
  const std::vector<std::string> bodies =
      write_many(src, kFiles, 1, [](std::size_t i) -> std::size_t { return i % 10 == 9 ? 5'000'000 + i : 100 * i + 1; });
  auto same_files = [&](const fs::path& out) {
    for (int i = 0; i < kFiles; ++i)
      EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(out / "many" / fmt::format("f{:02}.bin", i)),
                                          bodies[static_cast<std::size_t>(i)]),
                "")
          << out << " " << i;
  };
  for (const char* setting : {static_cast<const char*>(nullptr), "0"}) {
    SCOPED_TRACE(setting ? "switched off" : "agreed");
    if (setting) ::setenv("ZORVA_PIPELINE", setting, 1);
    const std::string tag = setting ? "off" : "on";
    for (bool from_cli : {true, false}) {
      SCOPED_TRACE(from_cli ? "the command line's sender to the desktop" : "the desktop's hosted list to the command line");
      const fs::path out = t.path() / ((from_cli ? "desktop-" : "cli-") + tag);
      auto sink = std::make_shared<LocalSink>(out, "files-ahead-test-code");
      const Transfer r = from_cli ? cli_to_desktop(src, kFiles, sink) : desktop_to_cli(src, sink);
      EXPECT_TRUE(r.sent) << r.sent.error().text;
      EXPECT_TRUE(r.received) << r.received.error().text;
      EXPECT_EQ(r.files_received, static_cast<std::size_t>(kFiles));
      same_files(out);
    }
    ::unsetenv("ZORVA_PIPELINE");
  }
}

// A file started ahead that the receiver cannot save ends the transfer at
// that file, in both directions between the desktop's sessions and the
// command line's: the sender names it as the file being sent, the files
// before it are whole under their names, and neither it nor any file started
// after it leaves anything in the destination. Also into a destination held
// in memory (/dev/shm, where there is one), where the chunks are written
// without a job and the ends behind share the session's joined jobs.
TEST(FilesAhead, AFileStartedAheadThatFailsEndsTheTransferAtThatFile) {
  TempDir t;
  const fs::path src = t.path() / "src" / "many";
  constexpr int kFiles = 20, kRefused = 7;
  const std::vector<std::string> bodies =
      write_many(src, kFiles, 3, [](std::size_t i) -> std::size_t { return 3000 + i; });
  const std::string refused = fmt::format("f{:02}.bin", kRefused);
  struct InMemory {
    fs::path dir;
    ~InMemory() {
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
    }
  } shm;
  std::vector<fs::path> bases{t.path()};
  if (std::error_code ec; fs::is_directory("/dev/shm", ec)) {
    shm.dir = fs::path("/dev/shm") / ("zorva-ahead-" + t.path().filename().string());
    if (fs::create_directories(shm.dir, ec)) bases.push_back(shm.dir);
  }
  for (const auto& base : bases) {
    for (bool from_cli : {true, false}) {
      SCOPED_TRACE(base.string());
      SCOPED_TRACE(from_cli ? "the command line's sender to the desktop" : "the desktop's hosted list to the command line");
      const fs::path out = base / (from_cli ? "desktop" : "cli");
      auto sink = std::make_shared<RefusesOne>(std::make_shared<LocalSink>(out, "files-ahead-test-code"), refused);
      const Transfer r = from_cli ? cli_to_desktop(src, kFiles, sink) : desktop_to_cli(src, sink);
      ASSERT_FALSE(r.received);
      EXPECT_NE(r.received.error().text.find("no space left for " + refused), std::string::npos) << r.received.error().text;
      EXPECT_FALSE(r.sent);
      EXPECT_EQ(r.sender_progress->file_name(), "many/" + refused);
      EXPECT_EQ(r.files_received, static_cast<std::size_t>(kRefused));
      if (from_cli) {
        std::set<std::uint64_t> before;
        for (std::uint64_t i = 0; i < kRefused; ++i) before.insert(i);
        EXPECT_EQ(r.delivered, before);
      }
      // Exactly the files before the refused one, whole; nothing else at all.
      std::set<std::string> names, want;
      for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.is_regular_file()) names.insert(fs::relative(e.path(), out).string());
      for (int i = 0; i < kRefused; ++i) {
        want.insert(fmt::format("many/f{:02}.bin", i));
        EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(out / "many" / fmt::format("f{:02}.bin", i)),
                                            bodies[static_cast<std::size_t>(i)]),
                  "")
            << i;
      }
      EXPECT_EQ(names, want);
    }
  }
}

struct Attempt {
  Status sent = fail("not run");
  Result<std::vector<std::string>> received = fail("not run");
};

// One attempt of a transfer whose sender and receiver keep their memories
// across attempts; `kill_after` > 0 kills the receiver after that many files.
// The receiver saves into `out`, or through `sink` when one is given.
Attempt attempt(const fs::path& src, const fs::path& out, const Selector& select,
                const std::shared_ptr<CompletedFiles>& completed, const std::shared_ptr<OfferMemory>& offer,
                int kill_after, std::shared_ptr<Sink> given = nullptr) {
  rt::Runtime rt(2);
  auto pair = test::make_memory_link_pair();
  PeerLink tx_link, rx_link;
  tx_link.transport = pair.a;
  rx_link.transport = pair.b;
  rx_link.role = true;
  std::shared_ptr<Sink> sink = given ? given : std::make_shared<LocalSink>(out, "files-ahead-test-code");
  if (kill_after > 0) sink = std::make_shared<KilledAfter>(sink, kill_after, [b = pair.b] { b->close_all(); });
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
  r.received = rt.block_on(receive_all(&rx_link, sink, select, completed));
  pair.b->close_all();
  rt.block_on(tx.join());
  pair.a->close_all();
  return r;
}

TEST(FilesAhead, SessionsWithAndWithoutTheAgreementDeliverEveryFile) {
  TempDir t;
  const fs::path src = t.path() / "src" / "many";
  constexpr int kFiles = 60;
  // Mostly one-chunk files; every tenth of several chunks among them.
  const std::vector<std::string> bodies =
      write_many(src, kFiles, 1, [](std::size_t i) -> std::size_t { return i % 10 == 9 ? 5'000'000 + i : 100 * i; });
  struct Case {
    const char* name;
    std::vector<std::string> disabled;
  } cases[] = {{"agreed", {}}, {"switched off by the server", {"pipeline"}}, {"no tagged streams", {"redial"}}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signal::Limits limits;
    limits.disabled_caps = c.disabled;
    signal::store_limits(limits);
    const fs::path out = t.path() / fmt::format("out{}", n++);
    fs::create_directories(out);
    auto completed = std::make_shared<CompletedFiles>();
    auto offer = std::make_shared<OfferMemory>();
    Attempt a = attempt(src, out, select_all_files(std::make_shared<SelectionMemory>(), completed), completed, offer, 0);
    signal::reset_signal_caches();
    ASSERT_TRUE(a.sent) << a.sent.error().text;
    ASSERT_TRUE(a.received) << a.received.error().text;
    EXPECT_EQ(a.received->size(), static_cast<std::size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i)
      EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(out / "many" / fmt::format("f{:02}.bin", i)),
                                          bodies[static_cast<std::size_t>(i)]),
                "")
          << i;
    EXPECT_EQ(offer->sent.size(), static_cast<std::size_t>(kFiles));
  }
}

TEST(FilesAhead, AKilledReceiverHoldsEveryFileReportedDoneAndTheNextAttemptFinishes) {
  TempDir t;
  const fs::path src = t.path() / "src" / "many";
  constexpr int kFiles = 80;
  const std::vector<std::string> bodies =
      write_many(src, kFiles, 7, [](std::size_t i) -> std::size_t { return 2000 + i; });
  for (int kill_after : {1, 17, 40}) {
    SCOPED_TRACE(fmt::format("killed after {} files", kill_after));
    const fs::path out = t.path() / fmt::format("out{}", kill_after);
    fs::create_directories(out);
    auto completed = std::make_shared<CompletedFiles>();
    auto offer = std::make_shared<OfferMemory>();
    auto select = select_all_files(std::make_shared<SelectionMemory>(), completed);
    Attempt killed = attempt(src, out, select, completed, offer, kill_after);
    EXPECT_FALSE(killed.sent);
    EXPECT_FALSE(killed.received);
    // What the sender counts as delivered (it read that file's Done) is
    // there under its own name, whole; so is what the receiver noted.
    std::set<std::uint64_t> reported;
    {
      std::lock_guard lk(offer->m);
      reported = offer->sent;
    }
    for (auto i : reported)
      EXPECT_EQ(
          zorva::test::bytes_differ(zorva::test::read_file(out / "many" / fmt::format("f{:02}.bin", i)), bodies[i]), "")
          << "reported " << i;
    for (auto i : completed->done)
      EXPECT_EQ(
          zorva::test::bytes_differ(zorva::test::read_file(out / "many" / fmt::format("f{:02}.bin", i)), bodies[i]), "")
          << "noted " << i;
    std::size_t committed = 0;
    for (int i = 0; i < kFiles; ++i) committed += fs::exists(out / "many" / fmt::format("f{:02}.bin", i)) ? 1 : 0;
    EXPECT_GE(committed, static_cast<std::size_t>(kill_after));
    EXPECT_LE(reported.size(), committed);

    // The next attempt, files ahead again, brings the rest.
    Attempt again = attempt(src, out, select, completed, offer, 0);
    ASSERT_TRUE(again.sent) << again.sent.error().text;
    ASSERT_TRUE(again.received) << again.received.error().text;
    for (int i = 0; i < kFiles; ++i) {
      EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(out / "many" / fmt::format("f{:02}.bin", i)),
                                          bodies[static_cast<std::size_t>(i)]),
                "")
          << i;
      EXPECT_FALSE(fs::exists(out / "many" / fmt::format("f{:02}.bin.zorva", i))) << i;
      EXPECT_FALSE(fs::exists(out / "many" / fmt::format("f{:02} (1).bin", i))) << i;
    }
  }
}

// With the ends of small files behind the next files, a file that cannot
// be committed fails the session with its own failure; every file saved
// meanwhile is noted, and the next attempt brings the rest.
TEST(FilesAhead, AFileThatCannotBeCommittedFailsTheSessionAndNothingIsLost) {
  TempDir t;
  const fs::path src = t.path() / "src" / "many";
  constexpr int kFiles = 60;
  // One-chunk files, and a larger one among them whose end runs in line.
  const std::vector<std::string> bodies =
      write_many(src, kFiles, 11, [](std::size_t i) -> std::size_t { return i == 40 ? 9'000'000 : 1000 + 37 * i; });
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
      auto sink = std::make_shared<RefusedCommit>(std::make_shared<LocalSink>(out, "files-ahead-test-code"), name);
      Attempt failed = attempt(src, out, select, completed, offer, 0, sink);
      ASSERT_FALSE(failed.received);
      EXPECT_EQ(failed.received.error().text, "finalize: Permission denied");
      EXPECT_FALSE(failed.sent);
      // The refused file is neither saved nor noted, and leaves nothing
      // beside its name (a file of one chunk is written with no name until
      // it is committed); every file before it arrived.
      EXPECT_FALSE(fs::exists(out / "many" / name));
      EXPECT_FALSE(fs::exists(out / "many" / (name + ".zorva")));
      EXPECT_FALSE(fs::exists(out / "many" / (name + ".zorva-resume")));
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
        EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(p), bodies[static_cast<std::size_t>(i)]), "") << i;
        EXPECT_EQ(noted.count(static_cast<std::uint64_t>(i)), 1u) << "saved but not noted: " << i;
      }
      for (auto i : reported) EXPECT_EQ(noted.count(i), 1u) << "reported but not noted: " << i;

      // The next attempt (with the same sink, as the transfer's driver
      // keeps it) brings the rest, each file once under its own name.
      Attempt again = attempt(src, out, select, completed, offer, 0, sink);
      ASSERT_TRUE(again.received) << again.received.error().text;
      ASSERT_TRUE(again.sent) << again.sent.error().text;
      for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(out / "many" / fmt::format("f{:02}.bin", i)),
                                            bodies[static_cast<std::size_t>(i)]),
                  "")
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
