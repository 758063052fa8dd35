// The TURN client against a real coturn on loopback, with a plain UDP socket
// as the peer.

// GCC 12 reports the coroutine frames' sized operator delete as mismatched
// (a false positive of its allocation tracking).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <ctime>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <zorva/core/rt.hpp>
#include <zorva/test/support.hpp>
#include <zorva/turn/client.hpp>
#include <zorva/turn/stun.hpp>
#include <zorva/turn/turn_error.hpp>

using namespace zorva::turn;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using udp = asio::ip::udp;
using zorva::test::Coturn;

namespace {

// Fails the test and leaves the coroutine.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

#define CO_ASSERT_OK(r)                                       \
  do {                                                        \
    if (!(r)) {                                               \
      ADD_FAILURE() << #r << " failed: " << (r).error().text; \
      co_return;                                              \
    }                                                         \
  } while (0)

// Runs a test coroutine to its end (at most 20 s).
template <class F>
void run(F body) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.run_for(20s);
  ASSERT_TRUE(done) << "test timed out";
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TurnClientConfig config_for(const Coturn& turn, std::string user = "zorva", std::string pass = "zorva-test-pass") {
  TurnClientConfig c;
  c.turn_server_addr = "127.0.0.1:" + std::to_string(turn.port());
  c.username = std::move(user);
  c.password = std::move(pass);
  c.local_addr = "127.0.0.1:0";
  return c;
}

// A peer: a plain UDP socket on loopback.
struct Peer {
  udp::socket socket;
  explicit Peer(asio::any_io_executor ex, const std::string& ip = "127.0.0.1")
      : socket(ex, udp::endpoint(asio::ip::make_address(ip), 0)) {}
  Address address() const {
    auto ep = socket.local_endpoint();
    return *Address::parse(ep.address().to_string() + ":" + std::to_string(ep.port()));
  }
  // The next datagram and its source, or nothing within 5 s.
  asio::awaitable<std::optional<std::pair<std::string, std::string>>> receive() { return receive_for(5s); }
  asio::awaitable<std::optional<std::pair<std::string, std::string>>> receive_for(std::chrono::milliseconds d) {
    using namespace asio::experimental::awaitable_operators;
    std::string buf(4096, '\0');
    udp::endpoint from;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    auto recv = socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    auto timeout = t.async_wait(asio::as_tuple(asio::use_awaitable));
    auto either = std::move(recv) || std::move(timeout);
    auto r = co_await std::move(either);
    if (r.index() != 0) co_return std::nullopt;
    auto [ec, n] = std::get<0>(r);
    if (ec) co_return std::nullopt;
    buf.resize(n);
    co_return std::make_pair(buf, from.address().to_string() + ":" + std::to_string(from.port()));
  }
  asio::awaitable<void> send(const std::string& data, const Address& to) {
    udp::endpoint ep(asio::ip::make_address(to.ip_string()), to.port);
    auto op = socket.async_send_to(asio::buffer(data), ep, asio::use_awaitable);
    co_await std::move(op);
  }
};

// The next relayed datagram within 5 s.
asio::awaitable<std::optional<InboundPacket>> receive(RelayConnection& relay) {
  auto queue = relay.packets();
  auto r = co_await queue->recv_for(5s);
  co_return std::move(r.value);
}

std::string text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// One round trip relay -> peer -> relay; true when both arrived intact.
// (Arguments and operands are kept free of temporaries with destructors:
// GCC 12 mishandles those inside co_await expressions.)
asio::awaitable<bool> round_trip(RelayConnection& relay, Peer& peer, const char* tag) {
  std::string out = std::string("to-peer ") + tag;
  std::string in = std::string("to-client ") + tag;
  auto sent = co_await relay.send_to(bytes(out), peer.address());
  if (!sent) {
    ADD_FAILURE() << "send_to: " << sent.error().text;
    co_return false;
  }
  auto got = co_await peer.receive();
  if (!got || got->first != out || got->second != relay.local_addr().to_string()) {
    ADD_FAILURE() << "peer did not get " << tag;
    co_return false;
  }
  co_await peer.send(in, relay.local_addr());
  auto back = co_await receive(relay);
  if (!back || text(back->data) != in || back->from != peer.address()) {
    ADD_FAILURE() << "client did not get " << tag;
    co_return false;
  }
  co_return true;
}

}  // namespace

TEST(TurnClientNet, RelaysBothWaysAndSwitchesToChannelData) {
  Coturn turn;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cfg = config_for(turn);
    auto client = co_await TurnClient::create(ex, cfg);
    CO_ASSERT_OK(client);
    EXPECT_EQ(client->local_addr().ip_string(), "127.0.0.1");
    // Allocating goes through the server's 401 challenge.
    auto relay = co_await client->allocate();
    CO_ASSERT_OK(relay);
    EXPECT_EQ(relay->local_addr().ip_string(), "127.0.0.1");
    EXPECT_NE(relay->local_addr().port, 0);
    auto again = co_await client->allocate();
    CO_ASSERT(!again);
    EXPECT_EQ(again.error().text, "only one Allocate() caller is allowed");

    Peer peer(ex);
    CO_ASSERT(co_await round_trip(*relay, peer, "first"));
    auto st = co_await relay->stats();
    EXPECT_EQ(st.send_indications, 1u);
    EXPECT_EQ(st.data_indications_received + st.channel_data_received, 1u);

    // Once the channel is bound, both directions use ChannelData.
    for (int i = 0; i < 50 && (st.channel_data_sent == 0 || st.channel_data_received == 0); ++i) {
      std::string name = std::to_string(i);
      CO_ASSERT(co_await round_trip(*relay, peer, name.c_str()));
      st = co_await relay->stats();
      if (st.channel_data_sent == 0) co_await pause(20ms);
    }
    EXPECT_GT(st.channel_data_sent, 0u);
    EXPECT_GT(st.channel_data_received, 0u);
    // A payload that needs ChannelData padding arrives exactly.
    auto odd = std::string(1001, 'x');
    CO_ASSERT_OK(co_await relay->send_to(bytes(odd), peer.address()));
    auto got = co_await peer.receive();
    CO_ASSERT(got);
    EXPECT_EQ(got->first, odd);

    co_await client->close();
    co_await relay->close();
    auto after = co_await relay->recv_from();
    CO_ASSERT(!after);
    EXPECT_EQ(after.error().text, "already closed");
  });
}

// While another reader has the socket (the ICE link's, on its own
// descriptor), the client reads nothing but still writes: a datagram sent
// meanwhile reaches the peer, one relayed meanwhile waits in the socket and
// arrives once the client reads again; this goes on over more than one
// hand-over.
TEST(TurnClientNet, HandedOverClientStillWritesAndReadsAgainWhenTakenBack) {
  Coturn turn;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = co_await TurnClient::create(ex, config_for(turn));
    CO_ASSERT_OK(client);
    auto relay = co_await client->allocate();
    CO_ASSERT_OK(relay);
    Peer peer(ex);
    CO_ASSERT(co_await round_trip(*relay, peer, "before"));
    for (int round = 0; round < 2; ++round) {
      relay->hand_over_reading();
      co_await pause(20ms);
      const std::string out = "while handed over " + std::to_string(round);
      CO_ASSERT_OK(co_await relay->send_to(bytes(out), peer.address()));
      auto got = co_await peer.receive();
      CO_ASSERT(got);
      EXPECT_EQ(got->first, out);
      const std::string in = "held in the socket " + std::to_string(round);
      co_await peer.send(in, relay->local_addr());
      auto queue = relay->packets();
      auto early = co_await queue->recv_for(200ms);
      EXPECT_FALSE(early.value) << "read while handed over";
      relay->resume_reading();
      auto back = co_await receive(*relay);
      CO_ASSERT(back);
      EXPECT_EQ(text(back->data), in);
      const std::string tag = "after " + std::to_string(round);
      CO_ASSERT(co_await round_trip(*relay, peer, tag.c_str()));
    }
    co_await client->close();
    co_await relay->close();
  });
}

TEST(TurnClientNet, CredentialsAreChecked) {
  Coturn turn;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cfg = config_for(turn, "zorva", "wrong-password");
    auto client = co_await TurnClient::create(ex, cfg);
    CO_ASSERT_OK(client);
    auto relay = co_await client->allocate();
    CO_ASSERT(!relay);
    EXPECT_EQ(relay.error().text, "Allocate error response (error 401: Unauthorized)");
    EXPECT_EQ(TurnError::kind_of(relay.error()), TurnErrorKind::Other);
    co_await client->close();
  });
}

TEST(TurnClientNet, SilentServerGivesUpAfterTheRetransmissions) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer silent(ex);  // reads nothing, answers nothing
    TurnClientConfig cfg;
    cfg.turn_server_addr = silent.address().to_string();
    cfg.username = "zorva";
    cfg.password = "x";
    cfg.local_addr = "127.0.0.1:0";
    cfg.rto_ms = 20;  // waits of 20, 40, 80, 160, 320, 640 and 1280 ms
    auto client = co_await TurnClient::create(ex, cfg);
    CO_ASSERT_OK(client);
    auto start = std::chrono::steady_clock::now();
    auto relay = co_await client->allocate();
    auto took = std::chrono::steady_clock::now() - start;
    CO_ASSERT(!relay);
    // The time-out itself, not the attributes an empty answer lacks.
    EXPECT_EQ(relay.error().text.rfind("ErrAllRetransmissionsFailed ", 0), 0u) << relay.error().text;
    EXPECT_EQ(relay.error().text.size(), std::string("ErrAllRetransmissionsFailed ").size() + 16)
        << "the name, a space and the transaction key (16 characters): " << relay.error().text;
    EXPECT_GE(took, 2500ms);
    // Exactly 7 copies of the one request reached the server.
    int copies = 0;
    while (auto got = co_await silent.receive_for(200ms)) {
      auto m = Message::decode(bytes(got->first));
      EXPECT_TRUE(m && m->type().to_string() == "Allocate request");
      ++copies;
    }
    EXPECT_EQ(copies, 7);
    co_await client->close();
  });
}

TEST(TurnClientNet, RestCredentialsFromASharedSecret) {
  Coturn::Options opts;
  opts.auth_secret = "zorva-shared-secret";
  Coturn turn(opts);
  // Time-limited credentials: user "<expiry>:<name>", password
  // base64(HMAC-SHA1(secret, user)).
  std::string user = std::to_string(std::time(nullptr) + 3600) + ":zorva";
  unsigned char mac[20];
  unsigned len = 0;
  HMAC(EVP_sha1(), opts.auth_secret->data(), static_cast<int>(opts.auth_secret->size()),
       reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &len);
  std::string pass(32, '\0');
  pass.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(pass.data()), mac, 20));
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cfg = config_for(turn, user, pass);
    auto client = co_await TurnClient::create(ex, cfg);
    CO_ASSERT_OK(client);
    auto relay = co_await client->allocate();
    CO_ASSERT_OK(relay);
    Peer peer(ex);
    EXPECT_TRUE(co_await round_trip(*relay, peer, "rest"));
    co_await client->close();
  });
}

TEST(TurnClientNet, StaleNonceIsRenewedAndRetried) {
  Coturn::Options opts;
  opts.extra_args = {"--stale-nonce=2"};
  Coturn turn(opts);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cfg = config_for(turn);
    auto client = co_await TurnClient::create(ex, cfg);
    CO_ASSERT_OK(client);
    auto relay = co_await client->allocate();
    CO_ASSERT_OK(relay);
    co_await pause(3000ms);  // the nonce's lifetime is 2 s
    Peer peer(ex);
    // The CreatePermission is answered 438; the retry with the new nonce works.
    CO_ASSERT(co_await round_trip(*relay, peer, "after-stale"));
    auto st = co_await relay->stats();
    EXPECT_GE(st.stale_nonces, 1u);
    co_await client->close();
  });
}

TEST(TurnClientNet, ForbiddenPeerIsRefusedAndTheClientGoesOn) {
  Coturn::Options opts;
  opts.extra_args = {"--denied-peer-ip=127.0.0.2"};
  Coturn turn(opts);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cfg = config_for(turn);
    auto client = co_await TurnClient::create(ex, cfg);
    CO_ASSERT_OK(client);
    auto relay = co_await client->allocate();
    CO_ASSERT_OK(relay);
    auto denied = co_await relay->send_to(bytes("x"), *Address::parse("127.0.0.2:9"));
    CO_ASSERT(!denied);
    EXPECT_EQ(denied.error().text, "CreatePermission error response (error 403: Forbidden IP)");
    Peer peer(ex);
    EXPECT_TRUE(co_await round_trip(*relay, peer, "allowed"));
    co_await client->close();
  });
}

TEST(TurnClientNet, RefreshesKeepTheAllocationPastItsLifetime) {
  Coturn::Options opts;
  opts.extra_args = {"--max-allocate-lifetime=4"};
  Coturn turn(opts);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cfg = config_for(turn);
    cfg.permission_refresh = 1s;
    auto client = co_await TurnClient::create(ex, cfg);
    CO_ASSERT_OK(client);
    auto relay = co_await client->allocate();
    CO_ASSERT_OK(relay);
    Peer peer(ex);
    CO_ASSERT(co_await round_trip(*relay, peer, "before"));
    co_await pause(6500ms);  // past the 4 s lifetime: refreshed every 2 s
    auto st = co_await relay->stats();
    EXPECT_GE(st.allocation_refreshes, 2u);
    EXPECT_GE(st.permission_refreshes, 2u);
    EXPECT_TRUE(co_await round_trip(*relay, peer, "after"));
    co_await client->close();
  });
}

TEST(TurnClientNet, CloseEndsTheAllocationSoTheSameAddressCanAllocateAgain) {
  Coturn turn;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer peer(ex);
    std::string local;
    {
      auto cfg = config_for(turn);
    auto client = co_await TurnClient::create(ex, cfg);
      CO_ASSERT_OK(client);
      local = client->local_addr().to_string();
      auto relay = co_await client->allocate();
      CO_ASSERT_OK(relay);
      CO_ASSERT(co_await round_trip(*relay, peer, "one"));
      co_await client->close();
      auto closed = co_await client->allocate();
      CO_ASSERT(!closed);
      EXPECT_EQ(closed.error().text, "transaction closed");
      co_await relay->close();  // Refresh with LIFETIME 0
    }
    // The same local address again. The server drops the allocation shortly
    // after the Refresh; until it has, it answers 437 (allocation mismatch,
    // no challenge). Had the allocation survived, it would answer 437 for
    // its whole 10-minute lifetime.
    auto cfg = config_for(turn);
    cfg.local_addr = local;
    zorva::Result<TurnClient> client = zorva::fail("not bound");
    for (int i = 0; i < 100 && !client; ++i) {
      client = co_await TurnClient::create(ex, cfg);  // the old socket closes once its handles are gone
      if (!client) co_await pause(10ms);
    }
    CO_ASSERT_OK(client);
    zorva::Result<RelayConnection> relay = zorva::fail("no attempt");
    int attempts = 0;
    for (; attempts < 100 && !relay; ++attempts) {
      relay = co_await client->allocate();
      if (!relay) {
        // The 437 carries no challenge; a server busy dropping the old
        // allocation may also let a request go unanswered.
        const std::string& text = relay.error().text;
        EXPECT_TRUE(text == "attribute not found" || text.rfind("ErrAllRetransmissionsFailed ", 0) == 0) << text;
        co_await pause(50ms);
      }
    }
    CO_ASSERT_OK(relay);
    EXPECT_TRUE(co_await round_trip(*relay, peer, "two"));
    co_await client->close();
  });
}

// The relay's close waits until the server has ended the allocation: once it
// returns true the user's quota (one allocation) is free again, also when the
// server found the nonce stale and asked for the Refresh again.
TEST(TurnClientNet, CloseReturnsOnceTheServerHasEndedTheAllocation) {
  Coturn::Options opts;
  opts.extra_args = {"--user-quota=1", "--stale-nonce=1"};
  Coturn turn(opts);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto first = co_await TurnClient::create(ex, config_for(turn));
    CO_ASSERT_OK(first);
    auto relay = co_await first->allocate();
    CO_ASSERT_OK(relay);
    // The quota is taken while the allocation lives.
    auto second = co_await TurnClient::create(ex, config_for(turn));
    CO_ASSERT_OK(second);
    auto refused = co_await second->allocate();
    CO_ASSERT(!refused);
    EXPECT_NE(refused.error().text.find("(error 486"), std::string::npos) << refused.error().text;
    co_await second->close();
    // The nonce goes stale.
    co_await pause(2500ms);
    EXPECT_TRUE(co_await relay->close());
    const auto st = co_await relay->stats();
    EXPECT_EQ(st.allocations_released, 1u);
    EXPECT_GE(st.stale_nonces, 1u);
    co_await first->close();
    // Once more: nothing is held, nothing is answered.
    EXPECT_FALSE(co_await relay->close(200ms));
    // coturn frees the quota a moment after its answer; a held allocation
    // would keep it for its whole 10-minute lifetime.
    std::optional<TurnClient> third;
    zorva::Result<RelayConnection> again = zorva::fail("no attempt");
    for (int attempt = 0; attempt < 20 && !again; ++attempt) {
      if (third) co_await third->close();
      if (attempt > 0) co_await pause(100ms);
      auto made = co_await TurnClient::create(ex, config_for(turn));
      CO_ASSERT_OK(made);
      third = *made;
      again = co_await third->allocate();
    }
    CO_ASSERT_OK(again);
    EXPECT_TRUE(co_await again->close());
    co_await third->close();
  });
}

TEST(TurnClientNet, ConcurrentSendersOnSeveralThreads) {
  Coturn turn;
  asio::io_context io;
  auto ex = io.get_executor();
  std::optional<TurnClient> client;
  std::optional<RelayConnection> relay;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto cfg = config_for(turn);
    auto c = co_await TurnClient::create(ex, cfg);
    CO_ASSERT_OK(c);
    client = *c;
    auto r = co_await client->allocate();
    CO_ASSERT_OK(r);
    relay = *r;
  }, [&](std::exception_ptr) { io.stop(); });
  io.run_for(10s);
  ASSERT_TRUE(relay);
  io.restart();

  // Four peers, each fed by its own task, with four threads running them;
  // each peer echoes what it gets and the echoes are counted on the relay.
  constexpr int kPeers = 4, kEach = 40;
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(std::make_unique<Peer>(asio::make_strand(io)));
  std::atomic<int> echoed{0}, failures{0};
  for (int p = 0; p < kPeers; ++p) {
    asio::co_spawn(peers[p]->socket.get_executor(), [&, p]() -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        auto got = co_await peers[p]->receive();
        if (!got) co_return;
        co_await peers[p]->send(got->first, relay->local_addr());
      }
    }, asio::detached);
    asio::co_spawn(asio::make_strand(io), [&, p]() -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        std::string msg = std::to_string(p) + ":" + std::to_string(i);
        auto sent = co_await relay->send_to(bytes(msg), peers[p]->address());
        if (!sent) ++failures;
        co_await pause(2ms);  // paced, so that no socket buffer on the way overflows
      }
    }, asio::detached);
  }
  asio::co_spawn(asio::make_strand(io), [&]() -> asio::awaitable<void> {
    while (echoed < kPeers * kEach) {
      auto got = co_await receive(*relay);
      if (!got) break;
      ++echoed;
    }
    co_await client->close();
  }, [&](std::exception_ptr) { io.stop(); });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run_for(15s); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(echoed, kPeers * kEach);
}

TEST(TurnClientNet, StrayDatagramsDoNotEndTheClient) {
  Coturn turn;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cfg = config_for(turn);
    auto client = co_await TurnClient::create(ex, cfg);
    CO_ASSERT_OK(client);
    auto relay = co_await client->allocate();
    CO_ASSERT_OK(relay);
    Peer peer(ex);
    CO_ASSERT(co_await round_trip(*relay, peer, "before"));

    // Another address sends junk, a forged Data indication and a STUN request
    // straight to the client's socket.
    Peer stranger(ex);
    Message data(MessageType{method::Data, StunClass::Indication}, TransactionId{1});
    data.add_xor_address(attr::XorPeerAddress, peer.address());
    data.add_text(attr::Data, "forged");
    data.add_fingerprint();
    Message request(MessageType{method::Binding, StunClass::Request}, TransactionId{2});
    request.add_fingerprint();
    for (const auto& raw : {std::string("junk"), std::string(data.raw().begin(), data.raw().end()),
                            std::string(request.raw().begin(), request.raw().end())})
      co_await stranger.send(raw, client->local_addr());

    CO_ASSERT(co_await round_trip(*relay, peer, "after"));
    auto st = co_await client->stats();
    EXPECT_EQ(st.dropped_datagrams, 3u);
    co_await client->close();
  });
}
