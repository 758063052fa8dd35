/*
 * Runs the web-seed phase against an in-memory seed, with a fake worker standing in for the
 * network. The fixture builds the data, its manifest, chunk hashes, partial file and journal, and
 * the worker takes chunk numbers from the shared queue, checks them and commits them. Results come
 * back through the shared outcome and count, which the phase turns into a number of chunks or an
 * error text. The set of ejected seeds outlives a single run, so a test can run twice and see what
 * the first run left behind.
 */
#include <zorva/agent/webseed_phase.hpp>

#include <zorva/core/integrity.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace zorva::agent {
namespace {
using namespace std::chrono_literals;
using zorva::test::TempDir;

constexpr std::int64_t kChunk = 65536;

struct Seed {
  std::string data;
  std::set<std::uint64_t> bad;         // chunks served with wrong bytes
  // Unset means the worker goes on until the queue is empty; 0 reports the deadline before any
  // chunk is pulled.
  std::optional<std::uint64_t> stop_after;  // then report the deadline
};

// A fake range puller: verifies each chunk against the CV layer and commits it.
rt::Awaitable<void> fake_worker(std::shared_ptr<const Seed> seed, WebSeedWorkerArgs w) {
  for (;;) {
    if (w.shared->stop) co_return;
    std::uint64_t i = 0;
    {
      // The emptiness test, the deadline test and the pop share one lock, so no two workers can
      // take the same chunk.
      std::lock_guard lk(w.shared->queue_m);
      if (w.shared->queue.empty()) co_return;
      if (seed->stop_after && w.shared->pulled >= *seed->stop_after) {
        // Taken while queue_m is held; nothing in this worker locks the two in the opposite order,
        // which could deadlock.
        std::lock_guard ol(w.shared->outcome_m);
        w.shared->outcome = {WebSeedOutcome::Kind::DeadlineReached, ""};
        co_return;
      }
      i = w.shared->queue.front();
      w.shared->queue.pop_front();
    }
    const auto off = i * static_cast<std::uint64_t>(kChunk);
    // A copy, so the flipped bit below leaves the seed's data, and the hashes made from it,
    // intact.
    std::string bytes = seed->data.substr(off, kChunk);
    if (seed->bad.count(i)) bytes[0] ^= 1;
    auto span = core::as_bytes(bytes);
    // The hash depends on the chunk's position as well as its bytes, so the offset here must match
    // the one used in the fixture: chunk 2 starts at 131072.
    if (!core::verify_chunk_cv(span, off, (*w.cv_layer)[i])) {
      std::lock_guard ol(w.shared->outcome_m);
      w.shared->outcome = {WebSeedOutcome::Kind::Failed, "web-seed served chunk " + std::to_string(i) +
                                                             " failing its authenticated hash \xE2\x80\x94 ejecting seed"};
      // Tells other workers to quit before their next chunk; the deadline path leaves this flag
      // alone.
      w.shared->stop = true;
      co_return;
    }
    if (!commit_webseed_chunk(*w.partial, static_cast<std::int64_t>(i), span, *w.journal)) co_return;
    // Counted after the commit, so a chunk that was refused or not written is left out of the
    // total.
    ++w.shared->pulled;
  }
}

struct PhaseFixture {
  // Declared first and so destroyed last, after the fixture has let go of its file and journal.
  TempDir dir;
  signal::FileManifest m;
  std::shared_ptr<Seed> seed = std::make_shared<Seed>();
  std::shared_ptr<std::vector<core::Hash>> cvs = std::make_shared<std::vector<core::Hash>>();
  std::shared_ptr<PartialFile> partial;
  std::shared_ptr<ResumeJournal> journal;
  std::shared_ptr<EjectedSeeds> ejected = std::make_shared<EjectedSeeds>();

  explicit PhaseFixture(std::int64_t chunks) {
    seed->data.resize(static_cast<std::size_t>(chunks * kChunk));
    // The shifted term makes chunks differ: i * 13 alone repeats every 256 bytes, but chunk 0
    // starts with 0 and chunk 1 with 16.
    for (std::size_t i = 0; i < seed->data.size(); ++i) seed->data[i] = static_cast<char>(i * 13 + (i >> 12));
    m.name = "w.bin";
    // A whole number of chunks, so there is no short last chunk. The manifest must be complete
    // before the partial file and the journal are created from it.
    m.size = chunks * kChunk;
    m.chunk_size = kChunk;
    m.chunk_count = chunks;
    m.root_hash = core::blake3_hash(seed->data);
    for (std::int64_t i = 0; i < chunks; ++i)
      cvs->push_back(core::chunk_cv(core::as_bytes(std::string_view(seed->data).substr(i * kChunk, kChunk)),
                                    static_cast<std::uint64_t>(i * kChunk)));
    auto f = core::OsFile::open_write(dir / "w.bin.zorva");
    partial = std::make_shared<PartialFile>(PartialFile{std::shared_ptr<core::RandomAccessFile>(std::move(*f)), m});
    journal = ResumeJournal::open(dir / "w.bin.zorva-resume", m);
  }
  // Each call gets a new runtime but reuses the journal, partial file and ejected set. The worker
  // shares the seed too, so a test may change it between runs.
  Expected<std::uint64_t, std::string> run() {
    rt::Runtime rt(2);
    WebSeedServices services;
    auto s = std::shared_ptr<const Seed>(seed);
    services.worker = [s](WebSeedWorkerArgs w) { return fake_worker(s, std::move(w)); };
    WebSeedPhaseArgs a{"https://seed.test/w.bin", m, cvs, partial, journal, ejected, services};
    return rt.block_on(run_webseed_phase(std::move(a)));
  }
};

TEST(WebSeedPhase, DeadlineRulesAndText) {
  const PullDeadlineSetting automatic{};
  // The automatic results fit a quarter second per unit, held between 30 and 300: 40 would give 10
  // and is raised to 30, 400 gives 100, 4000 would give 1000 and is cut to 300. The largest input
  // must not wrap round.
  EXPECT_EQ(webseed_pull_duration(automatic, 40), 30s);
  EXPECT_EQ(webseed_pull_duration(automatic, 400), 100s);
  EXPECT_EQ(webseed_pull_duration(automatic, 4000), 300s);
  EXPECT_EQ(webseed_pull_duration(automatic, ~std::uint64_t{0}), 300s);
  EXPECT_EQ(webseed_pull_duration({PullDeadlineSetting::Kind::None, 0}, 40), std::nullopt);
  EXPECT_EQ(format_pull_deadline(30s), "30s");
  EXPECT_EQ(format_pull_deadline(30250ms), "30.25s");
  EXPECT_EQ(format_pull_deadline(300s), "300s");
  struct Env {
    const char* v;
    PullDeadlineSetting::Kind kind;
    std::uint64_t secs;
  } envs[] = {{" 12 ", PullDeadlineSetting::Kind::Seconds, 12},
              {"0", PullDeadlineSetting::Kind::None, 0},
              {"-3", PullDeadlineSetting::Kind::Automatic, 0},
              {"abc", PullDeadlineSetting::Kind::Automatic, 0}};
  // Spaces round a number are ignored and 0 switches the deadline off, while a negative or
  // non-numeric value falls back to the automatic rule.
  for (const auto& e : envs) {
    ::setenv("ZORVA_WEBSEED_PULL_SECS", e.v, 1);
    auto s = webseed_pull_deadline();
    EXPECT_EQ(s.kind, e.kind) << e.v;
    EXPECT_EQ(s.seconds, e.secs) << e.v;
  }
  ::unsetenv("ZORVA_WEBSEED_PULL_SECS");
  // Unlike the seconds above, this value is not trimmed, so " 1" leaves the switch off.
  for (auto [v, on] : {std::pair{"1", true}, {"TRUE", true}, {" 1", false}, {"yes", false}}) {
    ::setenv("ZORVA_WEBSEED_ALLOW_LOCAL", v, 1);
    EXPECT_EQ(webseed_allow_local(), on) << v;
  }
  ::unsetenv("ZORVA_WEBSEED_ALLOW_LOCAL");
}

TEST(WebSeedPhase, PullsMissingChunksAndSkipsHeldOnes) {
  PhaseFixture fx(6);
  // One of six chunks is held beforehand, which leaves five to pull.
  ASSERT_TRUE(fx.journal->mark_chunk_done(2));
  auto r = fx.run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 5u);
  EXPECT_TRUE(fx.journal->all_done());
  EXPECT_FALSE(fx.ejected->contains("https://seed.test/w.bin"));
  EXPECT_TRUE(std::filesystem::exists(fx.dir / "w.bin.zorva-resume"));  // flushed after the pull
}

TEST(WebSeedPhase, BadChunkFailsAndEjects) {
  PhaseFixture fx(4);
  fx.seed->bad = {0};
  auto r = fx.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "web-seed served chunk 0 failing its authenticated hash \xE2\x80\x94 ejecting seed; skipping this seed for "
            "the rest of the transfer");
  EXPECT_TRUE(fx.ejected->contains("https://seed.test/w.bin"));
  // An ejected seed is skipped silently afterwards.
  fx.seed->bad.clear();
  // Chunk 0 is still missing and would now verify, so the zero below comes from the ejection and
  // not from a full journal.
  auto again = fx.run();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST(WebSeedPhase, DeadlineEjectsOnlyWhenNothingCame) {
  PhaseFixture none(4);
  // The fake worker reports the deadline at once, so the 30s in the message is never waited for.
  none.seed->stop_after = 0;
  testing::internal::CaptureStderr();
  auto r = none.run();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(none.ejected->contains("https://seed.test/w.bin"));
  EXPECT_EQ(err,
            "[receiver] web-seed: pull deadline (30s) reached after 0/4 chunk(s) \xE2\x80\x94 proceeding; the sender "
            "delivers the rest (ZORVA_WEBSEED_PULL_SECS); skipping this seed for the rest of the transfer\n");

  PhaseFixture some(4);
  some.seed->stop_after = 2;
  auto r2 = some.run();
  ASSERT_TRUE(r2);
  // A lower bound, since another worker may already have taken a chunk when the count reaches 2.
  EXPECT_GE(*r2, 2u);
  EXPECT_FALSE(some.ejected->contains("https://seed.test/w.bin"));
}

TEST(WebSeedPhase, CvLayerLengthAndHostRefusal) {
  PhaseFixture fx(3);
  // Leaves two hashes for three chunks.
  fx.cvs->pop_back();
  auto r = fx.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "web-seed: cv layer length does not match the manifest");

  // A fresh fixture with its hash layer whole, so that the host check is what refuses the seed.
  // Unlike a bad chunk, this refusal does not eject it.
  PhaseFixture host(3);
  rt::Runtime rt(1);
  WebSeedServices services;
  services.check_seed_host = [](const std::string&) { return Status(fail("web-seed: scheme not allowed")); };
  WebSeedPhaseArgs a{"http://seed.test/w.bin", host.m, host.cvs, host.partial, host.journal, host.ejected, services};
  auto refused = rt.block_on(run_webseed_phase(std::move(a)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "web-seed: scheme not allowed");
  EXPECT_FALSE(host.ejected->contains("http://seed.test/w.bin"));
}

}  // namespace
}  // namespace zorva::agent
