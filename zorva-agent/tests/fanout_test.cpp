#include "support/memory_link.hpp"

#include <zorva/agent/fanout.hpp>
#include <zorva/core/proto.hpp>

#include <gtest/gtest.h>

using namespace zorva;
using namespace zorva::agent;

TEST(Fanout, ReceiversAreNamedByDigestAndAnnounced) {
  rt::Runtime rt(2);
  auto hosted = HostedFiles::create();
  auto announcements = std::make_shared<FanoutAnnouncements>(0);
  auto link = test::make_memory_link_pair(1);
  ChooseRoute route = [link](std::string code) -> rt::Awaitable<Result<FanoutPeerSession>> {
    if (code == "bad-code-1") co_return fail("no route");
    FanoutPeerSession s;
    s.link = link.a;
    s.sas_peer_material = {1, 2, 3};
    co_return s;
  };
  testing::internal::CaptureStderr();
  for (const char* code : {"bad-code-1", "good-code-2"}) {
    FanoutReceiverArgs a;
    a.code = code;
    a.choose_route = route;
    a.announcements = announcements;
    a.hosted = hosted;
    a.bandwidth_limit = 1000;
    rt.block_on(fanout_receiver_session(a));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const auto d1 = core::hash_hex(core::blake3_hash(std::string_view("bad-code-1")));
  const auto d2 = core::hash_hex(core::blake3_hash(std::string_view("good-code-2")));
  EXPECT_NE(err.find("[fanout] receiver session " + d1 + " failed to connect: no route\n"), std::string::npos) << err;
  // Without a SAS confirmation step the host session refuses.
  EXPECT_NE(err.find("[fanout] receiver session " + d2 + " ended: aborted send: no SAS confirmation handler"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("bad-code-1"), std::string::npos);
  EXPECT_EQ(err.find("good-code-2"), std::string::npos);
  auto ann = announcements->try_recv();
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->code, "good-code-2");
  EXPECT_EQ(ann->sas_peer_material, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(ann->link, link.a);
  EXPECT_FALSE(announcements->try_recv());
}

// The receivers of one host wait on the host's one bucket: what one of them
// takes, the other cannot take too, so together they send at the limit.
TEST(Fanout, ReceiversShareTheHostsBandwidthBucket) {
  rt::Runtime rt(2);
  auto hosted = HostedFiles::create();
  auto announcements = std::make_shared<FanoutAnnouncements>(0);
  auto link = test::make_memory_link_pair(1);
  ChooseRoute route = [link](std::string) -> rt::Awaitable<Result<FanoutPeerSession>> {
    FanoutPeerSession s;
    s.link = link.a;
    co_return s;
  };
  auto bucket = std::make_shared<BandwidthBucket>();
  bucket->set_limit(1'000'000);
  testing::internal::CaptureStderr();
  for (const char* code : {"receiver-one", "receiver-two"}) {
    FanoutReceiverArgs a;
    a.code = code;
    a.choose_route = route;
    a.announcements = announcements;
    a.hosted = hosted;
    a.bandwidth_limit = 1'000'000;
    a.bandwidth = bucket;
    rt.block_on(fanout_receiver_session(a));
  }
  (void)testing::internal::GetCapturedStderr();
  auto one = announcements->try_recv();
  auto two = announcements->try_recv();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->progress->bandwidth_bucket(), bucket);
  EXPECT_EQ(two->progress->bandwidth_bucket(), bucket);
  const auto now = rt::SteadyClock::now();
  // The limit starts again at `now`: the time the sessions took to start
  // would earn the bucket up to its slack.
  bucket->set_limit(0);
  bucket->set_limit(1'000'000, now);
  // What one receiver takes, the other cannot take too: the bucket, empty
  // at first, fills for whoever waits, in the order they came.
  const auto seconds_of = [](rt::Duration d) { return std::chrono::duration<double>(d).count(); };
  const auto later = now + std::chrono::seconds(1);
  BandwidthTicket one_waits, two_waits;
  EXPECT_NEAR(seconds_of(one->progress->try_take(1'000'000, now, one_waits)), 1.0, 0.01);
  EXPECT_NEAR(seconds_of(two->progress->try_take(500'000, now, two_waits)), 1.5, 0.01);
  EXPECT_NEAR(seconds_of(two->progress->try_take(500'000, later, two_waits)), 0.5, 0.01);
  EXPECT_EQ(one->progress->try_take(1'000'000, later, one_waits), rt::Duration::zero());
  EXPECT_EQ(two->progress->try_take(500'000, later + std::chrono::milliseconds(500), two_waits), rt::Duration::zero());
  EXPECT_NEAR(seconds_of(one->progress->try_take(1'000'000, later + std::chrono::milliseconds(500), one_waits)), 1.0,
              0.01);
  // Each receiver is a share of its own, however many lanes ask for it: a
  // second lane of the first stands behind the other's lane, which came
  // after it.
  const auto again = later + std::chrono::seconds(20);
  one->progress->bandwidth_bucket()->give_up(one_waits, again);
  BandwidthTicket one_first, one_second, two_first;
  EXPECT_NEAR(seconds_of(one->progress->try_take(1'000'000, again, one_first)), 0.9, 0.01);
  EXPECT_NEAR(seconds_of(one->progress->try_take(1'000'000, again, one_second)), 1.9, 0.01);
  EXPECT_NEAR(seconds_of(two->progress->try_take(1'000'000, again, two_first)), 1.9, 0.01);
  EXPECT_NEAR(seconds_of(one->progress->try_take(1'000'000, again, one_second)), 2.9, 0.01);

  // Without the host's bucket each receiver has a bucket of its own.
  FanoutReceiverArgs alone;
  alone.code = "receiver-three";
  alone.choose_route = route;
  alone.announcements = announcements;
  alone.hosted = hosted;
  alone.bandwidth_limit = 1'000'000;
  testing::internal::CaptureStderr();
  rt.block_on(fanout_receiver_session(alone));
  (void)testing::internal::GetCapturedStderr();
  auto three = announcements->try_recv();
  ASSERT_TRUE(three);
  EXPECT_NE(three->progress->bandwidth_bucket(), bucket);
  BandwidthTicket own_waits;
  EXPECT_NEAR(seconds_of(three->progress->try_take(1'000'000, rt::SteadyClock::now(), own_waits)), 1.0, 0.01);
}
