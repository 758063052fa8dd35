/*
 * Tests session helpers: decoding a peer's key and token, the in-process datagram link, the root
 * hash JSON member and the task that keeps a room open. The first three run directly on values;
 * the last needs a runtime and a loopback listener, whose tasks must be stopped before the test
 * returns.
 */
#include <zorva/agent/session_utils.hpp>
#include <zorva/core/base64.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace zorva::agent {
namespace {

namespace asio = boost::asio;

std::string b64_of(std::size_t n) {
  std::vector<std::uint8_t> v(n, 0xAB);
  return core::base64_encode(std::span<const std::uint8_t>(v));
}

TEST(SessionUtilsTest, PeerKeyMaterial) {
  auto key = decode_peer_epk(b64_of(32));
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[31], 0xAB);
  const std::string epk_err = "https: peer offer/answer missing/invalid SAS ephemeral key";
  std::string unpadded = b64_of(32);
  unpadded.pop_back();
  // Inputs of 31, 32 and 33 bytes all encode to 44 characters, so the text length cannot tell them
  // apart and the decoded size has to be checked. Removing the padding of a valid key must fail
  // too. The key has one error text for all of these, while the token below separates malformed
  // text from a wrong size.
  for (const std::string& bad : {b64_of(31), b64_of(33), unpadded, std::string(), std::string("!!!!")}) {
    auto r = decode_peer_epk(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, epk_err);
  }
  EXPECT_TRUE(decode_peer_token(b64_of(32)));
  auto malformed = decode_peer_token(unpadded);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().text, "https: peer sent a malformed token");
  auto short_token = decode_peer_token(b64_of(16));
  ASSERT_FALSE(short_token);
  EXPECT_EQ(short_token.error().text, "https: peer token is not 32 bytes");
}

TEST(SessionUtilsTest, DatagramLinkCopiesAndClosesWithItsReceiver) {
  auto link = make_datagram_link();
  std::vector<std::uint8_t> d{1, 2, 3};
  ASSERT_TRUE(link_send(link.sender, d));
  d[0] = 9;  // the link holds its own copy
  ASSERT_TRUE(link_send(link.sender, d));
  auto first = link.receiver.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(link.sender.receiver_alive());
  { DatagramLinkReceiver gone = std::move(link.receiver); }
  EXPECT_FALSE(link.sender.receiver_alive());
  for (int i = 0; i < 3; ++i) {
    auto r = link_send(link.sender, d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "link closed");
  }
  DatagramLinkSender never_linked;
  EXPECT_FALSE(link_send(never_linked, d));
}

TEST(SessionUtilsTest, RootHashMember) {
  std::array<std::uint8_t, 32> h{};
  // Bytes 0 to 31 show that small values keep their leading zero, as in 0a.
  for (std::size_t i = 0; i < 32; ++i) h[i] = static_cast<std::uint8_t>(i);
  json::Writer w;
  w.begin_object();
  write_root_hash_field(w, h);
  w.key("size").u64(5);
  w.end_object();
  EXPECT_EQ(w.str(), "{\"rootHash\":\"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\",\"size\":5}");
  json::Writer w2;
  w2.begin_object().key("name").string("a");
  write_root_hash_field(w2, h);
  w2.end_object();
  EXPECT_EQ(w2.str().substr(0, 23), "{\"name\":\"a\",\"rootHash\":");
}

// A hub that accepts and drops every connection: the keeper rejoins again and
// again, as long as it runs.
TEST(SessionUtilsTest, KeepRoomOpenRejoinsAfterFailures) {
  rt::Runtime rt(2);
  asio::ip::tcp::acceptor acceptor(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  auto accepts = std::make_shared<rt::Channel<int>>();
  // The lambda captures nothing and takes its state as parameters, because the closure is gone
  // before the coroutine finishes. The acceptor is passed by reference and has to outlive this
  // task.
  auto serve = rt::spawn(rt.executor(), [](asio::ip::tcp::acceptor& a, std::shared_ptr<rt::Channel<int>> n)
                                            -> rt::Awaitable<void> {
    for (int i = 0;; ++i) {
      auto [ec, sock] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      sock.close();
      n->try_send(i);
    }
  }(acceptor, accepts));
  auto keeper = rt::spawn(rt.executor(), keep_room_open("ws://127.0.0.1:" + std::to_string(port) + "/ws", "7-keep"));
  // Three accepts numbered 0, 1 and 2 make the result 2. If the keeper stops rejoining, the
  // 15-second wait ends and a lower number fails the test instead of hanging it.
  int seen = rt.block_on([](std::shared_ptr<rt::Channel<int>> n) -> rt::Awaitable<int> {
    int last = -1;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await n->recv_for(std::chrono::seconds(15));
      if (r.status != rt::RecvStatus::Ok) co_return last;
      last = *r.value;
    }
    co_return last;
  }(accepts));
  EXPECT_EQ(seen, 2);
  keeper.cancel();
  rt.block_on([](rt::Task& t) -> rt::Awaitable<void> { co_await t.join(); }(keeper));
  serve.cancel();
  // Waits for the accept loop to end while the acceptor it refers to still exists.
  rt.block_on([](rt::Task& t) -> rt::Awaitable<void> { co_await t.join(); }(serve));
}

}  // namespace
}  // namespace zorva::agent
