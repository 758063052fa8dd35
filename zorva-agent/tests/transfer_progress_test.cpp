#include <zorva/agent/transfer_progress.hpp>

#include <gtest/gtest.h>

using namespace zorva::agent;
using namespace std::chrono;

TEST(TransferProgress, NoticesAreDeduplicatedAndTaken) {
  TransferProgress p;
  p.add_notices({"A", "B", "A"});
  p.add_notices({"B", "C"});
  EXPECT_EQ(p.take_notices(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(p.take_notices().empty());
}

TEST(TransferProgress, ResetKeepsMovedBytesAndNotices) {
  TransferProgress p;
  p.add_notices({"kept"});
  p.set_file_name("f");
  p.add_done(1, 100);
  p.read_ns += 5;
  p.finished_transfers += 1;
  p.reset_progress();
  EXPECT_EQ(p.done_bytes.load(), 0u);
  EXPECT_EQ(p.done_chunks.load(), 0u);
  EXPECT_EQ(p.read_ns.load(), 0u);
  EXPECT_EQ(p.file_name(), "");
  EXPECT_EQ(p.moved_bytes.load(), 100u);
  EXPECT_EQ(p.finished_transfers.load(), 1u);
  EXPECT_EQ(p.take_notices(), std::vector<std::string>{"kept"});
}

TEST(TransferProgress, ReceiverWriteRateIsClamped) {
  TransferProgress p;
  p.set_receiver_write_bps(std::int64_t(1) << 41);
  EXPECT_EQ(p.receiver_write_bps.load(), 1099511627776u);
  p.set_receiver_write_bps(-5);
  EXPECT_EQ(p.receiver_write_bps.load(), 0u);
}

// The bucket starts empty and fills only while a request waits: each
// request waits for its bytes' time at the limit (several together share
// it), and idle time earns nothing, so no second carries more than the
// limit, a first one and one after a pause included.
TEST(TransferProgress, BucketFillsOnlyWhileARequestWaits) {
  struct Step {
    const char* what;
    double at_s;  // after the limit was set
    char who;     // requests 'a' and 'b' (each asks again until granted)
    std::uint64_t bytes;
    double wait_s;  // what the bucket answers
  };
  const Step steps[] = {
      {"a fresh limit: the first request waits its own second", 0.0, 'a', 1048576, 1.0},
      {"asked again when due: granted", 1.0, 'a', 1048576, 0.0},
      {"the next one right away: its own second", 1.0, 'a', 1048576, 1.0},
      {"a second request beside it: behind it", 1.5, 'b', 1048576, 0.5},
      {"b asks again: a's bytes are not there yet", 2.0, 'b', 1048576, 0.0},
      {"a asks again: b took them; another second", 2.0, 'a', 1048576, 1.0},
      {"a granted", 3.0, 'a', 1048576, 0.0},
      {"after ten idle seconds: nothing was earned", 13.0, 'a', 1048576, 1.0},
      {"a late wake-up keeps what its wait earned", 14.3, 'a', 1048576, 0.0},
      {"larger than a second's worth: all of its time", 14.3, 'b', 4194304, 3.9},
      {"granted when due", 18.2, 'b', 4194304, 0.0},
  };
  BandwidthBucket bucket;
  bucket.set_limit(1048576);
  const auto start = steady_clock::now();
  bool waiting[2] = {false, false};
  for (const auto& s : steps) {
    const auto at = start + duration_cast<zorva::rt::Duration>(duration<double>(s.at_s));
    EXPECT_NEAR(duration<double>(bucket.try_take(s.bytes, at, waiting[s.who - 'a'])).count(), s.wait_s, 0.01) << s.what;
    EXPECT_EQ(waiting[s.who - 'a'], s.wait_s > 0) << s.what;
  }
  // A new rate keeps what the bucket holds; 0 is unlimited, and lets a
  // waiting request go.
  BandwidthBucket slow;
  slow.set_limit(1000);
  const auto t1 = steady_clock::now();
  bool w = false;
  EXPECT_NEAR(duration<double>(slow.try_take(1000, t1, w)).count(), 1.0, 0.01);
  slow.set_limit(1'000'000);
  EXPECT_EQ(slow.try_take(1000, t1 + milliseconds(2), w), zorva::rt::Duration::zero());
  slow.set_limit(0);
  EXPECT_EQ(slow.try_take(1 << 30, t1, w), zorva::rt::Duration::zero());
  EXPECT_FALSE(w);
  // A request that gives up (its link went) leaves only the slack of what
  // its wait gathered, however long it waited.
  BandwidthBucket left;
  left.set_limit(1048576);
  const auto t2 = steady_clock::now();
  bool gone = false, next = false;
  (void)left.try_take(4194304, t2, gone);
  left.give_up(t2 + seconds(3));
  EXPECT_NEAR(duration<double>(left.try_take(1048576, t2 + seconds(10), next)).count(), 0.9, 0.01);
  // The record's own bucket is the same, unlimited until a limit is set.
  TransferProgress p;
  bool pw = false;
  EXPECT_EQ(p.try_take(1 << 30, steady_clock::now(), pw), zorva::rt::Duration::zero());
  p.set_bandwidth_limit(1048576);
  EXPECT_NEAR(duration<double>(p.try_take(1048576, steady_clock::now(), pw)).count(), 1.0, 0.01);
}
