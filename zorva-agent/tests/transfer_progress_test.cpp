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

TEST(TransferProgress, BucketArithmetic) {
  TransferProgress p;
  const auto t0 = steady_clock::now();
  EXPECT_EQ(p.try_take(1 << 30, t0), zorva::rt::Duration::zero());  // unlimited
  p.set_bandwidth_limit(1048576);
  EXPECT_EQ(p.try_take(1048576, t0), zorva::rt::Duration::zero());  // a full bucket
  auto wait = p.try_take(1048576, t0);
  EXPECT_NEAR(duration<double>(wait).count(), 1.0, 0.01);
  EXPECT_EQ(p.try_take(1048576, t0 + seconds(1)), zorva::rt::Duration::zero());
  // A request larger than a second's worth: about three more seconds, then it passes.
  TransferProgress q;
  q.set_bandwidth_limit(1048576);
  const auto t1 = steady_clock::now();
  wait = q.try_take(4194304, t1);
  EXPECT_NEAR(duration<double>(wait).count(), 3.0, 0.01);
  EXPECT_EQ(q.try_take(4194304, t1 + wait + milliseconds(1)), zorva::rt::Duration::zero());
  q.set_bandwidth_limit(0);
  EXPECT_EQ(q.try_take(1 << 30, t1), zorva::rt::Duration::zero());
}
