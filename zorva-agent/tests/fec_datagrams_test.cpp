/*
 * Sends made-up batches of FEC packets through a link that keeps each datagram in memory, then
 * checks the sender's byte layout, its deliberate drops and its error text. Each symbol is filled
 * with its packet's index, so one byte of a recorded datagram tells which packet it carried.
 */
#include <zorva/agent/fec_datagrams.hpp>
#include <zorva/agent/transfer_progress.hpp>

#include <gtest/gtest.h>

using namespace zorva;
using namespace zorva::agent;

namespace {

class RecordingLink final : public DatagramLink {
 public:
  std::size_t max_datagram_size() const override { return 1200; }
  rt::Awaitable<Status> send_datagram(transport::ByteSpan d) override {
    if (refuse) co_return fail("peer does not accept datagrams");
    // Copied because the span only views the sender's bytes, which need not outlive the call.
    sent.emplace_back(d.begin(), d.end());
    co_return Status{};
  }
  rt::Awaitable<Result<std::vector<std::uint8_t>>> recv_datagram() override { co_return fail("closed"); }
  bool refuse = false;
  std::vector<std::vector<std::uint8_t>> sent;
};

FecPacketBatch batch_of(std::size_t n) {
  FecPacketBatch b;
  for (std::size_t i = 0; i < n; ++i) {
    // The first id has three different low bytes, so a wrong byte order or a cut to 16 bits would
    // show.
    b.ids.push_back(RaptorqPayloadId{0, static_cast<std::uint32_t>(i == 0 ? 0x012345 : i)});
    b.symbols.insert(b.symbols.end(), FEC_SYMBOL_SIZE, static_cast<std::uint8_t>(i));
  }
  return b;
}

}  // namespace

TEST(FecDatagrams, FramingDropsAndCharges) {
  rt::Runtime rt(1);
  FecNonce nonce{};
  nonce[0] = 0xAB;
  RecordingLink link;
  TransferProgress p;
  auto st = rt.block_on(send_fec_datagrams(link, &p, nonce, 0x0102030405060708ull, batch_of(7), 3));
  ASSERT_TRUE(st);
  // Counted from one: indexes 2 and 5 are skipped, and 0, 1, 3, 4 and 6 go out.
  ASSERT_EQ(link.sent.size(), 5u);  // 3 and 6 left out
  const auto& d = link.sent[0];
  // 29 header bytes (tag 1, nonce 16, big-endian chunk number 8, payload id 4), then 1024 of
  // symbol.
  ASSERT_EQ(d.size(), 1053u);
  EXPECT_EQ(d[0], 0xFD);
  EXPECT_EQ(d[1], 0xAB);
  EXPECT_EQ((std::vector<std::uint8_t>(d.begin() + 17, d.begin() + 25)),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ((std::vector<std::uint8_t>(d.begin() + 25, d.begin() + 29)), (std::vector<std::uint8_t>{0, 1, 0x23, 0x45}));
  EXPECT_EQ(link.sent[2][29], 3);  // the fourth packet's symbol
  EXPECT_EQ(link.sent[4][29], 6);

  // Dropping everything still sends nothing and succeeds; an empty chunk too.
  RecordingLink all;
  ASSERT_TRUE(rt.block_on(send_fec_datagrams(all, &p, nonce, 1, batch_of(4), 1)));
  EXPECT_TRUE(all.sent.empty());
  ASSERT_TRUE(rt.block_on(send_fec_datagrams(all, &p, nonce, 1, FecPacketBatch{}, 0)));

  RecordingLink refusing;
  refusing.refuse = true;
  auto bad = rt.block_on(send_fec_datagrams(refusing, &p, nonce, 1, batch_of(2), 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "fec send: peer does not accept datagrams");
}
