// The stream router of the receiver: tagged data streams reach the file that
// registered their tag; a late stream of a file that has ended is closed at
// once instead of being parked (it would keep what it holds, such as an HTTPS
// data-connection permit, for the rest of the session).
#include <zorva/agent/receive_file.hpp>
#include <zorva/core/rt.hpp>

#include <gtest/gtest.h>

#include <cstring>

namespace zorva::agent {
namespace {

// A stream that starts with a 16-byte tag; notes when it is destroyed.
class TaggedRecv final : public transport::PeerRecv {
 public:
  TaggedRecv(std::uint8_t tag_byte, std::shared_ptr<int> closed) : closed_(std::move(closed)) { tag_.fill(tag_byte); }
  ~TaggedRecv() override { ++*closed_; }
  rt::Awaitable<Result<std::size_t>> read(transport::MutByteSpan buf) override {
    const std::size_t n = std::min(buf.size(), tag_.size() - pos_);
    std::memcpy(buf.data(), tag_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  transport::StreamTag tag_{};
  std::size_t pos_ = 0;
  std::shared_ptr<int> closed_;
};

transport::StreamTag tag_of(std::uint8_t b) {
  transport::StreamTag t;
  t.fill(b);
  return t;
}

TEST(StreamRouter, LateStreamsOfAnEndedFileAreClosedOthersParkedOrRouted) {
  rt::Runtime runtime(1, 1);
  auto router = std::make_shared<StreamRouter>();
  auto closed = std::make_shared<int>(0);
  runtime.block_on([&]() -> rt::Awaitable<void> {
    auto q = router->register_file_streams(tag_of(1));
    co_await router->route_incoming_stream(std::make_unique<TaggedRecv>(1, closed));
    EXPECT_TRUE(q->try_recv().has_value());  // routed to the file
    EXPECT_EQ(*closed, 1);                   // (and dropped here by the test)

    router->unregister_file_streams(tag_of(1));
    co_await router->route_incoming_stream(std::make_unique<TaggedRecv>(1, closed));
    EXPECT_EQ(*closed, 2);  // the ended file's late lane: closed at once
    EXPECT_EQ(router->parked_count(), 0u);

    co_await router->route_incoming_stream(std::make_unique<TaggedRecv>(2, closed));
    EXPECT_EQ(router->parked_count(), 1u);  // a file not registered yet: parked
    EXPECT_EQ(*closed, 2);
    router->unregister_file_streams(tag_of(2));
    EXPECT_EQ(router->parked_count(), 0u);
    EXPECT_EQ(*closed, 3);  // parked streams of an ended file are closed too

    // The same file asked for again takes its streams again.
    auto again = router->register_file_streams(tag_of(1));
    co_await router->route_incoming_stream(std::make_unique<TaggedRecv>(1, closed));
    EXPECT_TRUE(again->try_recv().has_value());
  }());
}

}  // namespace
}  // namespace zorva::agent
