#include <zorva/agent/loopback_bench.hpp>

#include <gtest/gtest.h>

namespace zorva::agent {
namespace {

TEST(LoopbackBenchTest, MeasuresAPositiveRateAndEndsItsTasks) {
  rt::Runtime runtime(4);
  LoopbackBenchOptions opts;
  opts.warmup = std::chrono::milliseconds(100);
  opts.window = std::chrono::milliseconds(500);
  auto rate = runtime.block_on(loopback_bench(runtime.context(), opts));
  ASSERT_TRUE(rate) << rate.error().text;
  EXPECT_GT(*rate, 0.0);
  // A second run in the same process works as well (nothing left bound or running).
  auto again = runtime.block_on(loopback_bench(runtime.context(), opts));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_GT(*again, 0.0);
}

}  // namespace
}  // namespace zorva::agent
