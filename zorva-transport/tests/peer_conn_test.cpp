/*
 * Tests the behaviour a connection inherits from PeerConn when it supplies only the basic
 * operations, and the byte accounting of CountedSend. The first test drives the inherited slot
 * calls through an in-memory connection that counts its opens. The second wraps memory senders
 * that accept short writes or fail, then compares the shared counter with what they accepted.
 */
#include <zorva/transport/peer_conn.hpp>

#include <gtest/gtest.h>

#include <thread>

#include "mem_stream.hpp"

using namespace zorva;
using namespace zorva::transport;
using namespace zorva::transport::testing;

namespace {

// A connection that only knows how to open memory streams: the defaults of
// the interface are what is under test.
class MemConn final : public PeerConn {
 public:
  asio::awaitable<Result<BiStream>> open_bi() override {
    // Lets the test prove that both slot-aware calls end up here.
    ++opened;
    co_return BiStream{std::make_unique<MemSend>(), std::make_unique<MemRecv>(Bytes{})};
  }
  asio::awaitable<Result<BiStream>> accept_bi() override { co_return fail("no"); }
  asio::awaitable<Result<std::unique_ptr<PeerSend>>> open_uni() override { co_return fail("no"); }
  asio::awaitable<Result<std::unique_ptr<PeerRecv>>> accept_uni() override { co_return fail("no"); }
  asio::awaitable<void> closed() override { co_return; }
  void close(std::uint32_t, ByteSpan) override {}
  std::optional<std::string> peer_fingerprint() const override { return std::nullopt; }
  Result<std::array<std::uint8_t, 32>> export_keying_material() override {
    return std::array<std::uint8_t, 32>{};
  }
  int opened = 0;
};

}  // namespace

TEST(PeerConnDefaults, SlotsCountersAndLanes) {
  MemConn c;
  // Slot 7 is requested, yet the default reports slot 0.
  auto s = run(c.open_bi_on(7));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->slot, 0u);
  auto w = run(c.open_bi_with_slot());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->slot, 0u);
  EXPECT_EQ(c.opened, 2);
  EXPECT_EQ(c.subflow_count(), 1u);
  EXPECT_TRUE(c.link_counters().empty());
  EXPECT_EQ(c.quic_connection(), nullptr);
  c.warm_lanes(100);
}

TEST(CountedSend, CountsOnlyAcceptedBytes) {
  auto counter = make_link_counter();
  {
    auto inner = std::make_unique<MemSend>(600);
    // Stays usable after the move because cs owns the sender until this block ends.
    auto* raw = inner.get();
    CountedSend cs(std::move(inner), counter);
    EXPECT_FALSE(cs.is_write_vectored());
    const Bytes a(1000, 1), b(500, 2), c(10, 3);
    const ByteSpan three[] = {a, b, c};
    // MemSend takes the first non-empty span and caps it at 600, so min(1000, 600) is counted, not
    // the 1510 offered.
    auto n = run(cs.write_vectored(three));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 600u);  // a short write of the first buffer only
    EXPECT_EQ(counter->load(), 600u);
    const ByteSpan empties[] = {ByteSpan{}, ByteSpan{}};
    n = run(cs.write_vectored(empties));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(raw->writes, 2u);  // one empty write
    raw->fail_with = "broken pipe";
    n = run(cs.write(a));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text, "broken pipe");
    EXPECT_EQ(counter->load(), 600u);
    ASSERT_TRUE(run(cs.finish()));
    EXPECT_TRUE(raw->finished);
  }
  // Two halves of one link writing from two threads.
  counter->store(0);
  // Each thread has its own sender and io_context; only the counter is shared. At 7 bytes per
  // write, 1000 bytes take 143 writes, the last carrying 6.
  auto writer = [&] {
    CountedSend cs(std::make_unique<MemSend>(7), counter);
    const Bytes data(1000, 9);
    ASSERT_TRUE(run(write_all(cs, data)));
  };
  std::thread t1(writer), t2(writer);
  t1.join();
  t2.join();
  // Read after both joins; a lost increment would leave less than 2 * 1000.
  EXPECT_EQ(counter->load(), 2000u);
}
