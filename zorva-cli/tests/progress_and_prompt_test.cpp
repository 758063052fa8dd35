// The pure pieces of a transfer's terminal output: the progress line and its
// JSON events, and the security-code prompt and its answers.
#include <gtest/gtest.h>

#include <chrono>

#include <zorva/cli/json_events.hpp>
#include <zorva/cli/progress_meter.hpp>
#include <zorva/cli/sas_prompt.hpp>

namespace zorva::cli {
namespace {

using namespace std::chrono_literals;

TEST(SizeText, BinaryUnitsWithOneDecimal) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KB"},
               {1536, "1.5 KB"},     {3145728, "3.0 MB"},       {1073741824, "1.0 GB"},
               {1099511627776ull, "1.0 TB"}, {1125899906842624ull, "1.0 PB"},
               {1152921504606846976ull, "1024.0 PB"}};
  for (const auto& c : cases) EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

TEST(EtaText, HoursMinutesSeconds) {
  EXPECT_EQ(eta_text(3725), "1:02:05");
  EXPECT_EQ(eta_text(65), "1:05");
  EXPECT_EQ(eta_text(5), "0:05");
  EXPECT_EQ(eta_text(5.99), "0:05");
  EXPECT_EQ(eta_text(std::numeric_limits<double>::infinity()), "—");
  EXPECT_EQ(eta_text(std::nan("")), "—");
}

TEST(ProgressLine, PercentSizesRateAndEta) {
  EXPECT_EQ(format_progress_line("Sending", 1536, 3145728, 0, std::nullopt),
            "Sending:   0% (1.5 KB / 3.0 MB) · 0 B/s");
  EXPECT_EQ(format_progress_line("Receiving", 50, 100, 2048.9, 65.0),
            "Receiving:  50% (50 B / 100 B) · 2.0 KB/s · ETA 1:05");
  EXPECT_EQ(format_progress_line("x", 5, 0, -3, std::nullopt), "x:   0% (5 B / 0 B) · 0 B/s");
  // The percentage must not overflow on huge counts.
  EXPECT_EQ(format_progress_line("x", UINT64_MAX, UINT64_MAX, 0, std::nullopt).substr(0, 8), "x: 100% ");
}

TEST(ProgressLine, LongFileNamesKeepTheirEnd) {
  std::string forty = "abcdefghij0123456789ABCDEFGHIJ0123456789";
  EXPECT_EQ(short_file_name(forty), "…" + forty.substr(9));
  EXPECT_EQ(short_file_name(forty.substr(0, 32)), forty.substr(0, 32));
  // Characters, not bytes: 33 two-byte letters keep the last 31 of them.
  std::string umlauts;
  for (int i = 0; i < 33; ++i) umlauts += "ä";
  EXPECT_EQ(short_file_name(umlauts), "…" + umlauts.substr(4));
  ProgressSample s{1, 0, 100, 50, forty, std::string("network")};
  EXPECT_EQ(meter_line("Sending", s, 10.0),
            "Sending:  50% (50 B / 100 B) · 10 B/s · ETA 0:05 · …" + forty.substr(9) + " · network");
  // A file that arrives under a numbered name says it after its own.
  ProgressSample numbered{1, 0, 100, 50, "set/g1.bin", std::nullopt, "g1 (1).bin"};
  EXPECT_EQ(meter_line("Receiving", numbered, 10.0),
            "Receiving:  50% (50 B / 100 B) · 10 B/s · ETA 0:05 · set/g1.bin as g1 (1).bin");
}

TEST(RateSmoother, SmoothsAndNeverGoesNegative) {
  auto t0 = std::chrono::steady_clock::time_point{};
  RateSmoother r(t0);
  EXPECT_DOUBLE_EQ(r.sample(100, t0 + 1s), 100.0);
  EXPECT_DOUBLE_EQ(r.sample(300, t0 + 2s), 130.0);
  // A new attempt resets the counter: no progress, not a negative rate.
  EXPECT_DOUBLE_EQ(r.sample(0, t0 + 3s), 91.0);
  // No time passed: the sample is skipped.
  EXPECT_DOUBLE_EQ(r.sample(1000, t0 + 3s), 91.0);
}

TEST(ProgressEvents, MembersInKeyOrder) {
  ProgressSample s{10, 4, 4096, 1024, "a.bin", std::nullopt};
  EXPECT_EQ(event_line(progress_event(s, 512.5, 1500ms + 999us)),
            "{\"bottleneck\":null,\"bytes\":1024,\"bytesPerSec\":512.5,\"doneChunks\":4,\"elapsedMs\":1500,"
            "\"event\":\"progress\",\"file\":\"a.bin\",\"totalBytes\":4096,\"totalChunks\":10}");
  s.bottleneck = "dest-disk";
  EXPECT_EQ(event_line(progress_event(s, std::numeric_limits<double>::infinity(), 0ms)),
            "{\"bottleneck\":\"dest-disk\",\"bytes\":1024,\"bytesPerSec\":null,\"doneChunks\":4,\"elapsedMs\":0,"
            "\"event\":\"progress\",\"file\":\"a.bin\",\"totalBytes\":4096,\"totalChunks\":10}");
  // A stalled rate that decayed to almost nothing is 0.
  EXPECT_EQ(progress_event(s, 5e-324, 0ms)["bytesPerSec"], 0.0);
  EXPECT_EQ(progress_event(s, 0.99, 0ms)["bytesPerSec"], 0.0);
  EXPECT_EQ(progress_event(s, 1.0, 0ms)["bytesPerSec"], 1.0);
  EXPECT_EQ(event_line(file_event("d/x.txt")), "{\"event\":\"file\",\"name\":\"d/x.txt\"}");
  EXPECT_EQ(event_line(error_event("Timeout", "read \"x\"\nlate", true)),
            "{\"event\":\"error\",\"kind\":\"Timeout\",\"message\":\"read \\\"x\\\"\\nlate\",\"transient\":true}");
}

TEST(StoragePrinter, DrawsOnlyWhenThePercentageMoves) {
  StorageProgressPrinter p("Uploading");
  auto now = std::chrono::steady_clock::now() + 1s;
  EXPECT_TRUE(p.report_line(5, 100, now));
  EXPECT_FALSE(p.report_line(5, 100, now));
  EXPECT_TRUE(p.report_line(6, 100, now));
  EXPECT_TRUE(p.report_line(100, 100, now));
  EXPECT_TRUE(p.report_line(100, 100, now));
}

// A resumed transfer first reports what it found in place, or tells it
// apart: that makes no rate. Until the verb confirms the transfer, the
// meter stays below 100 %.
TEST(StoragePrinter, CountsOnlyThisRunAndHoldsBackTheEnd) {
  StorageProgressPrinter p("Uploading");
  const auto t = std::chrono::steady_clock::now() + 1s;
  EXPECT_EQ(p.report_line(90, 100, t), "Uploading:  90% (90 B / 100 B) · 0 B/s · ETA —");
  EXPECT_EQ(p.report_line(95, 100, t + 1s), "Uploading:  95% (95 B / 100 B) · 5 B/s · ETA 0:01");
  EXPECT_EQ(p.report_line(100, 100, t + 2s), "Uploading:  99% (100 B / 100 B) · 5 B/s · ETA 0:00");
  p.finish();
  EXPECT_EQ(p.report_line(100, 100, t + 2s), "Uploading: 100% (100 B / 100 B) · 5 B/s · ETA 0:00");

  // Done in one report: counted from the start.
  RunRate once(t);
  once.note(4096, 4096, t + 2s);
  EXPECT_EQ(once.moved(4096), 4096u);
  EXPECT_DOUBLE_EQ(once.rate(4096, t + 2s), 2048.0);
  // Bytes earlier runs stored, told before the first report: they take the
  // baseline's place, not add to it.
  RunRate resumed(t);
  resumed.hold(90, t + 1s);
  resumed.note(90, 100, t + 1s);
  EXPECT_EQ(resumed.moved(100), 10u);
  EXPECT_DOUBLE_EQ(resumed.rate(100, t + 3s), 5.0);
  // A folder whose second file of 100 bytes resumes with 60 stored: the
  // first file's 100 bytes and the second's last 40 count.
  RunRate folder(t);
  folder.note(0, 200, t);
  folder.note(100, 200, t + 1s);
  folder.hold(60, t + 1s);
  folder.note(160, 200, t + 1s);
  EXPECT_EQ(folder.moved(200), 140u);
  EXPECT_DOUBLE_EQ(folder.rate(200, t + 2s), 70.0);
  EXPECT_EQ(shown_percent(0, 0, false), 0u);
  EXPECT_EQ(shown_percent(7, 7, false), 99u);
  EXPECT_EQ(shown_percent(7, 7, true), 100u);
}

TEST(SasPrompt, AnswersThatConfirm) {
  for (const char* yes : {"y", "Y", "YES", "yes", "  yes  ", "\tY\n"}) EXPECT_TRUE(sas_answer_accepts(yes)) << yes;
  for (const char* no : {"ye", "n", "yes please", "", "   ", "yess"}) EXPECT_FALSE(sas_answer_accepts(no)) << no;
}

TEST(SasPrompt, FramedText) {
  SasQuestion q{"12345678", "CODE", true, true, false};
  EXPECT_EQ(sas_prompt_text(q),
            "\n"
            "  ┌─ Verify the security code ──────────────────────────────\n"
            "  │  Security code (SAS):  12345678\n"
            "  │  You are receiving (via a relay).\n"
            "  │  Compare this code with the other person OUT OF BAND\n"
            "  │  (a call or message). It must be IDENTICAL on both sides.\n"
            "  │  If the codes differ, someone is relaying your transfer\n"
            "  │  (man-in-the-middle) — answer 'n'.\n"
            "  └─────────────────────────────────────────────────────────\n"
            "  Do the codes match? [y/N] ");
  q.receiving = false;
  q.relayed = false;
  std::string t = sas_prompt_text(q, std::string("alice"), true);
  EXPECT_NE(t.find("  │  You are sending.\n  │  Peer: @alice\n  │  You have never verified @alice before."),
            std::string::npos);
}

TEST(SasPrompt, WhenYesApplies) {
  SasQuestion q{"87654321", "CODE", false, false, false};
  struct Case {
    SecurityProfile profile;
    bool require, peer_requires;
    SasDecision::Kind kind;
    const char* preface;
  } cases[] = {
      {SecurityProfile::Standard, false, false, SasDecision::Kind::AutoConfirm,
       "[sas] 87654321 auto-confirmed (--yes)\n"},
      {SecurityProfile::Simple, false, true, SasDecision::Kind::Prompt,
       "[sas] 87654321 — verification is REQUIRED for this session (the peer requires verification); --yes does "
       "not apply. Compare the code with the other side out of band and answer.\n"},
      {SecurityProfile::Paranoid, false, false, SasDecision::Kind::Prompt,
       "[sas] 87654321 — verification is REQUIRED for this session (this side's security profile requires "
       "verification); --yes does not apply. Compare the code with the other side out of band and answer.\n"},
      {SecurityProfile::Standard, true, true, SasDecision::Kind::Prompt,
       "[sas] 87654321 — verification is REQUIRED for this session (the peer requires verification); --yes does "
       "not apply. Compare the code with the other side out of band and answer.\n"},
  };
  for (const auto& c : cases) {
    q.peer_requires_verification = c.peer_requires;
    SasDecision d = decide_sas({c.profile, c.require, true}, q);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.preface, c.preface);
  }
  // Without --yes: always the prompt, with nothing before it.
  SasDecision d = decide_sas({SecurityProfile::Simple, false, false}, q);
  EXPECT_EQ(d.kind, SasDecision::Kind::Prompt);
  EXPECT_EQ(d.preface, "");
}

TEST(SasPrompt, VerificationNeedAndProfileWords) {
  EXPECT_FALSE(verification_required({SecurityProfile::Simple, false, false}, true));
  EXPECT_TRUE(verification_required({SecurityProfile::Standard, false, false}, true));
  EXPECT_FALSE(verification_required({SecurityProfile::Standard, false, false}, false));
  EXPECT_TRUE(verification_required({SecurityProfile::Paranoid, false, false}, false));
  EXPECT_TRUE(verification_required({SecurityProfile::Simple, true, false}, false));
  EXPECT_EQ(parse_security_profile("paranoid"), SecurityProfile::Paranoid);
  EXPECT_EQ(parse_security_profile("Paranoid"), std::nullopt);
  EXPECT_EQ(parse_security_profile(" simple"), std::nullopt);
}

}  // namespace
}  // namespace zorva::cli

#include "run/live_meter.hpp"

namespace zorva::cli {
namespace {

TEST(LiveMeter, TicksFromTheProgressRecord) {
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  MeterState m("Receiving", t0);
  agent::TransferProgress p;
  // Nothing while the total chunk count is 0.
  EXPECT_FALSE(m.tick(sample_progress(p), t0 + 200ms));
  p.total_chunks = 4;
  p.total_bytes = 4096;
  p.add_done(1, 1024);
  p.set_file_name("a.txt");
  auto first = m.tick(sample_progress(p), t0 + 1s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->file_event);
  EXPECT_EQ(event_line(*first->file_event), "{\"event\":\"file\",\"name\":\"a.txt\"}");
  EXPECT_EQ(first->line, "Receiving:  25% (1.0 KB / 4.0 KB) · 1.0 KB/s · ETA 0:03 · a.txt");
  EXPECT_EQ(first->progress_event["elapsedMs"], 1000);
  EXPECT_EQ(first->progress_event["bytesPerSec"], 1024.0);
  // The same file again: no second file event; an empty name: none either.
  auto second = m.tick(sample_progress(p), t0 + 2s);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->file_event);
  p.set_file_name("");
  EXPECT_FALSE(m.tick(sample_progress(p), t0 + 3s)->file_event);
  p.set_file_name("b.txt");
  EXPECT_TRUE(m.tick(sample_progress(p), t0 + 4s)->file_event);
}

// A link lost mid-file and the next one: the record is reset for the new
// attempt and counts what the journal holds, which may lag behind a chunk
// the lost link brought; the file's bytes shown never fall meanwhile, and
// they count on from there. Another file starts from its own counts.
TEST(LiveMeter, AFilesCountsNeverFall) {
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  MeterState m("Receiving", t0);
  agent::TransferProgress p;
  const auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  p.total_chunks = 12;
  p.total_bytes = 48'000'000;
  p.set_file_name("f.bin");
  p.add_done(5, 5 * 4'194'304);
  auto before = m.tick(sample_progress(p), at(1));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->progress_event["bytes"], 5 * 4'194'304);
  p.link_down();
  EXPECT_FALSE(m.tick(sample_progress(p), at(2)));
  p.reset_progress();
  p.total_chunks = 12;
  p.total_bytes = 48'000'000;
  p.set_file_name("f.bin");
  // The next link's hello, before its resume is counted; then the journal's
  // four chunks.
  for (int chunks : {0, 4}) {
    p.done_chunks = static_cast<std::uint64_t>(chunks);
    p.done_bytes = static_cast<std::uint64_t>(chunks) * 4'194'304;
    auto after = m.tick(sample_progress(p), at(3 + chunks));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->progress_event["bytes"], 5 * 4'194'304) << chunks;
    EXPECT_EQ(after->progress_event["doneChunks"], 5) << chunks;
  }
  p.add_done(2, 2 * 4'194'304);
  EXPECT_EQ(m.tick(sample_progress(p), at(9))->progress_event["bytes"], 6 * 4'194'304);
  p.reset_progress();
  p.total_chunks = 1;
  p.total_bytes = 10;
  p.set_file_name("g.txt");
  EXPECT_EQ(m.tick(sample_progress(p), at(10))->progress_event["bytes"], 0);
}

}  // namespace
}  // namespace zorva::cli
