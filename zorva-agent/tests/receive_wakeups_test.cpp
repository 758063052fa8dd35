// How the receive loop and its readers learn that a file stopped or that the
// link went away: stop hooks and the session's link-loss watch.
#include "fake_peer_conn.hpp"

#include <zorva/agent/receive_file.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace zorva::agent {
namespace {

using namespace std::chrono_literals;

TEST(FileStop, HooksRunOnceAtTheStopAndLateOnesAtOnce) {
  FileReceiveShared f;
  int before = 0, after = 0;
  f.on_stop([&] { ++before; });
  EXPECT_EQ(before, 0);
  EXPECT_FALSE(f.stop_signal.get());
  f.lose_link("connection lost: link closed");
  EXPECT_EQ(before, 1);
  EXPECT_TRUE(f.stop_signal.get());
  f.on_stop([&] { ++after; });
  EXPECT_EQ(after, 1);
  // Raised again (a failure reported after the loss): no hook runs twice.
  f.report({"io_error", "write chunk 0: disk full"});
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(f.lost_link(), "connection lost: link closed");
  EXPECT_EQ(f.take_fatal(), (ChunkFailure{"io_error", "write chunk 0: disk full"}));
}

TEST(LinkLossWatch, TellsSubscribersOnceAndLateOnesAtOnce) {
  rt::Runtime rt(2);
  // A link that reports itself closed at once.
  auto link = std::make_shared<test::CountingPeerConn>(1, transport::LinkCounts{});
  auto watch = LinkLossWatch::start(rt.executor(), link, nullptr);
  auto told = std::make_shared<rt::OneShot<std::string>>();
  std::atomic<int> calls{0};
  auto first = watch->subscribe([&calls, told](const Error& why) {
    ++calls;
    told->set(why.text);
  });
  auto why = rt.block_on(told->wait_for(5s));
  ASSERT_TRUE(why.ok());
  EXPECT_EQ(*why.value, "connection lost: link closed");

  std::string late;
  auto second = watch->subscribe([&late](const Error& w) { late = w.text; });
  EXPECT_EQ(late, "connection lost: link closed");  // before subscribe returned
  EXPECT_EQ(calls.load(), 1);

  // Without anything to watch, nothing is ever told.
  auto quiet = LinkLossWatch::start(rt.executor(), nullptr, nullptr);
  bool never = false;
  auto sub = quiet->subscribe([&never](const Error&) { never = true; });
  rt.block_on(rt::sleep_for(20ms));
  EXPECT_FALSE(never);
}

}  // namespace
}  // namespace zorva::agent
