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
