// Ends behind: with files ahead agreed, a small file's end (sync, check,
// commit, Done) runs while the next files arrive. The rules of which frames
// wait, when the next file may start and how many files a job opens ahead,
// and the turns that keep every file's frames in the files' order on one
// control stream. (Whole sessions whose files end behind:
// files_ahead_test.cpp.)
#include <zorva/agent/receive_rules.hpp>

#include <gtest/gtest.h>

#include "support/memory_link.hpp"

namespace zorva::agent {
namespace {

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

TEST(EndsBehind, HowManyFilesAJobOpensAhead) {
  const OpenAheadLimits limits{8, 4};
  struct Case {
    const char* name;
    std::size_t current, next_untaken, count;
    bool job_running;
    std::size_t opens;
  } cases[] = {
      {"the first file: the next eight", 0, 0, 100, false, 8},
      {"nothing taken beyond it yet", 10, 11, 100, false, 8},
      {"taken before its turn came: from the next one", 10, 3, 100, false, 8},
      {"three taken: five more", 10, 14, 100, false, 5},
      {"four taken: enough", 10, 15, 100, false, 0},
      {"all eight taken", 10, 19, 100, false, 0},
      {"a job runs already", 10, 11, 100, true, 0},
      {"near the end: the files left", 95, 96, 100, false, 4},
      {"the last file", 99, 100, 100, false, 0},
      {"one file in all", 0, 0, 1, false, 0},
      {"no files", 0, 0, 0, false, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(files_to_open_ahead(c.current, c.next_untaken, c.count, c.job_running, limits), c.opens) << c.name;
  EXPECT_EQ(files_to_open_ahead(0, 0, 4000, false), 8u);
  EXPECT_EQ(files_to_open_ahead(0, 4, 4000, false), 5u);
  EXPECT_EQ(files_to_open_ahead(0, 5, 4000, false), 0u);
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

// The frames of one message as the peer read it, (kind, body) in order.
Frames frames_of(const transport::Bytes& m) {
  Frames out;
  for (std::size_t at = 0; at + transport::FRAME_HEADER_LEN <= m.size();) {
    const std::size_t n = (std::size_t{m[at + 1]} << 24) | (std::size_t{m[at + 2]} << 16) |
                          (std::size_t{m[at + 3]} << 8) | std::size_t{m[at + 4]};
    const auto* body = reinterpret_cast<const char*>(m.data()) + at + transport::FRAME_HEADER_LEN;
    out.emplace_back(m[at], std::string(body, n));
    at += transport::FRAME_HEADER_LEN + n;
  }
  return out;
}

TEST(EndsBehind, ATurnsLastFrameLeavesInOneWriteWithTheFramesHeldAfterIt) {
  rt::Runtime rt(2);
  auto pair = test::make_memory_link_pair();
  auto got = std::make_shared<std::vector<Frames>>();
  rt.block_on([](std::shared_ptr<transport::PeerConn> a, std::shared_ptr<transport::PeerConn> b,
                 std::shared_ptr<std::vector<Frames>> got) -> rt::Awaitable<void> {
    auto out = co_await a->open_bi();
    auto in = co_await b->accept_bi();
    if (!out || !in) co_return;
    auto channel = std::make_shared<ControlChannel>(std::move(out->send));
    auto turns = std::make_shared<ControlTurns>(*channel);
    auto f0 = turns->channel(0), f1 = turns->channel(1), f2 = turns->channel(2), f3 = turns->channel(3);
    // Files 1 and 2 write while file 0 ends; file 2 ends before file 1.
    (void)co_await f1->write(2, "resume 1");
    (void)co_await f2->write(2, "resume 2");
    EXPECT_TRUE(co_await f2->write_last(4, "done 2"));
    EXPECT_EQ(turns->current(), 0u);
    (void)co_await f0->write(2, "resume 0");
    EXPECT_TRUE(co_await f0->write_last(4, "done 0"));  // file 1's frames follow it
    EXPECT_EQ(turns->current(), 1u);
    EXPECT_TRUE(co_await f1->write_last(4, "done 1"));  // then file 2's, which ended before
    EXPECT_EQ(turns->current(), 3u);
    EXPECT_TRUE(co_await f3->write_last(4, "done 3"));
    EXPECT_EQ(turns->current(), 4u);
    (void)co_await channel->write_last(3, "no turns");  // the channel itself: a plain write
    co_await channel->finish();
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto n = co_await in->recv->read(transport::MutByteSpan(buf.data(), buf.size()));
      if (!n || *n == 0) break;
      got->push_back(frames_of(transport::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n))));
    }
  }(pair.a, pair.b, got));
  // One message per write.
  const std::vector<Frames> want = {{{2, "resume 0"}},
                                    {{4, "done 0"}, {2, "resume 1"}},
                                    {{4, "done 1"}, {2, "resume 2"}, {4, "done 2"}},
                                    {{4, "done 3"}},
                                    {{3, "no turns"}}};
  EXPECT_EQ(*got, want);
}

}  // namespace
}  // namespace zorva::agent
