// The record a lane measurement gives.
#include <gtest/gtest.h>

#include <zorva/cloud/speedtest.hpp>

namespace zorva::cloud {
namespace {

TEST(SpeedtestRecord, RatesComeFromBytesAndSeconds) {
  LaneMeasurement m;
  m.protocol = "HTTP · HTTP/1.1 [http1]";
  m.single_up_bytes = 8u << 20;
  m.single_up_secs = 2;
  m.lane_bytes = 3u << 20;
  m.parallel_up_secs = 4;
  // The odd byte is dropped from `mb` but still counts in the rate: 8388609 bytes / 0.5 s gives
  // 16777218.
  m.single_bytes = (8u << 20) + 1;  // whole MiB, rounded down
  m.single_down_secs = 0.5;
  m.parallel_down_secs = 1;
  const SpeedtestRecord r = speedtest_record(m, 4);
  EXPECT_EQ(r.mb, 8u);
  EXPECT_EQ(r.parallel, 4u);
  EXPECT_DOUBLE_EQ(r.single_up_bps, 4194304.0);
  EXPECT_DOUBLE_EQ(r.parallel_up_bps, 3145728.0);  // 4 lanes × 3 MiB / 4 s
  EXPECT_DOUBLE_EQ(r.single_down_bps, 16777218.0);
  // `lane_bytes` is per lane and serves both directions: 4 × 3145728 bytes / 1 s.
  EXPECT_DOUBLE_EQ(r.parallel_down_bps, 12582912.0);
  EXPECT_EQ(r.protocol, m.protocol);
  // An unmeasured QUIC upload stays absent, distinct from a rate of zero.
  EXPECT_EQ(r.quic_up_bps, std::nullopt);
  EXPECT_EQ(r.at, 0);
}

}  // namespace
}  // namespace zorva::cloud
