// Bonded QUIC connection over three loopback subflows.
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <zorva/core/rt.hpp>
#include <zorva/transport/bonded_quic_conn.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/udp_socket.hpp>

namespace zt = zorva::transport;
namespace asio = boost::asio;

namespace {

std::string as_text(const zt::Bytes& b) { return std::string(b.begin(), b.end()); }
zt::ByteSpan span_of(const std::string& s) {
  return zt::ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

asio::awaitable<std::string> read_text(zt::PeerRecv& r) {
  std::string out;
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto n = co_await r.read(buf);
    if (!n || *n == 0) co_return out;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

asio::awaitable<void> send_text(zt::PeerSend& s, const std::string& text) {
  auto w = co_await zt::write_all(s, span_of(text));
  EXPECT_TRUE(w.has_value());
  auto f = co_await s.finish();
  EXPECT_TRUE(f.has_value());
}

// Three client connections to one server endpoint; both sides bonded.
struct Bond {
  zt::TlsIdentity cid = *zt::self_signed_cert(), sid = *zt::self_signed_cert();
  std::shared_ptr<zt::QuicEndpoint> server;
  std::vector<std::shared_ptr<zt::QuicEndpoint>> client_eps;
  std::vector<std::shared_ptr<zt::QuicConnection>> dial, listen;
  std::shared_ptr<zt::BondedQuicConn> dialer, listener;

  // Drops both bonded objects and waits until the listener's accept tasks
  // have let go of their connections (their cancellation runs on the
  // runtime, which must not be torn down before).
  asio::awaitable<void> teardown() {
    dialer.reset();
    listener.reset();
    asio::steady_timer t(co_await asio::this_coro::executor);
    auto busy = [&] {
      for (auto& c : listen)
        if (c.use_count() > 1) return true;
      return false;
    };
    for (int i = 0; i < 500 && busy(); ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
  }

  asio::awaitable<void> setup(zorva::rt::Runtime& rt, int n) {
    auto fd = zt::bind_udp_dual_stack(0);
    server = *zt::quic_endpoint_on(rt.context(), std::move(*fd),
                                   *zt::quic_server_config(sid, cid.fingerprint));
    auto to = *zt::SocketAddress::parse("127.0.0.1", server->local_address().port());
    auto ccfg = *zt::quic_client_config(cid, sid.fingerprint);
    for (int i = 0; i < n; ++i) {
      // One endpoint per subflow, as with one socket per interface.
      client_eps.push_back(*zt::quic_endpoint(rt.context(), std::nullopt));
      auto c = co_await client_eps.back()->connect(to, ccfg);
      EXPECT_TRUE(c.has_value());
      dial.push_back(*c);
      auto a = co_await server->accept();
      EXPECT_TRUE(a.has_value());
      listen.push_back(*a);
    }
    dialer = zt::bonded_dialer({dial[0]}, {client_eps[0]}, {"subflow0"});
    listener = zt::bonded_listener(rt.context(), {listen[0]}, {server});
    for (int i = 1; i < n; ++i) {
      dialer->add_subflow(dial[i], client_eps[i], "link" + std::to_string(i));
      listener->add_subflow(listen[i], server, "ignored");
    }
  }
};

}  // namespace

TEST(BondedQuic, PlacesStreamsAndSurvivesALostSubflow) {
  zorva::rt::Runtime rt(4);
  rt.block_on([&]() -> asio::awaitable<void> {
    Bond b;
    co_await b.setup(rt, 3);
    EXPECT_EQ(b.dialer->subflow_count(), 3u);
    EXPECT_EQ(b.listener->subflow_count(), 3u);
    EXPECT_EQ(b.listener->link_counters().size(), 0u);

    // A data stream opened on slot 1 before the control stream waits in the
    // listener's queue; the first accept still yields the control stream.
    auto early = co_await b.dialer->open_bi_on(1);
    EXPECT_TRUE(early.has_value());
    EXPECT_EQ(early->slot, 1u);
    co_await send_text(*early->send, "early");

    auto ctl = co_await b.dialer->open_bi_with_slot();
    EXPECT_TRUE(ctl.has_value());
    EXPECT_EQ(ctl->slot, 0u);
    co_await send_text(*ctl->send, "control");

    std::vector<std::size_t> slots;
    std::vector<zt::SlotStream> data;
    for (int i = 0; i < 4; ++i) {
      auto s = co_await b.dialer->open_bi_with_slot();
      EXPECT_TRUE(s.has_value());
      slots.push_back(s->slot);
      data.push_back(std::move(*s));
    }
    EXPECT_EQ(slots, (std::vector<std::size_t>{1, 2, 1, 2}));
    // 1000 bytes on a counted stream of slot 1.
    co_await send_text(*data[0].send, std::string(1000, 'x'));
    for (int i = 1; i < 4; ++i) co_await send_text(*data[i].send, "data" + std::to_string(i));
    // Unidirectional streams are not counted.
    auto uni = co_await b.dialer->open_uni();
    EXPECT_TRUE(uni.has_value());
    co_await send_text(**uni, std::string(500, 'u'));

    auto first = co_await b.listener->accept_bi();
    EXPECT_TRUE(first.has_value());
    auto first_text = co_await read_text(*first->recv);
    EXPECT_EQ(first_text, "control");
    // The early stream waited in the queue with the others (queue order
    // across subflows follows arrival).
    std::multiset<std::string> got;
    for (int i = 0; i < 5; ++i) {
      auto s = co_await b.listener->accept_bi();
      EXPECT_TRUE(s.has_value());
      if (s) {
        auto t = co_await read_text(*s->recv);
        got.insert(t);
      }
    }
    EXPECT_EQ(got, (std::multiset<std::string>{std::string(1000, 'x'), "data1", "data2", "data3",
                                               "early"}));
    auto ur = co_await b.listener->accept_uni();
    EXPECT_TRUE(ur.has_value());
    auto uni_text = co_await read_text(**ur);
    EXPECT_EQ(uni_text, std::string(500, 'u'));

    auto counts = b.dialer->link_counters();
    EXPECT_EQ(counts.size(), 3u);
    if (counts.size() == 3) {
      EXPECT_EQ(counts[0], (std::pair<std::string, std::uint64_t>{"subflow0", 0}));
      EXPECT_EQ(counts[1].first, "link1");
      EXPECT_EQ(counts[1].second, 1000u + 5 + 5);  // "early", 1000 bytes, "data2"
      EXPECT_EQ(counts[2].second, 5u + 5);         // "data1", "data3"
    }

    // Same keying material and fingerprints on both sides (control subflow).
    auto kd = b.dialer->export_keying_material();
    auto kl = b.listener->export_keying_material();
    EXPECT_TRUE(kd.has_value() && kl.has_value() && *kd == *kl);
    EXPECT_EQ(b.dialer->peer_fingerprint(), b.sid.fingerprint);
    EXPECT_EQ(b.dialer->quic_connection(), b.dial[0]);

    // Lose subflow 2: every data stream goes to slot 1 and still arrives.
    b.dial[2]->close(0, {});
    for (int i = 0; i < 3; ++i) {
      auto s = co_await b.dialer->open_bi_with_slot();
      EXPECT_TRUE(s.has_value());
      if (!s) co_return;
      EXPECT_EQ(s->slot, 1u);
      co_await send_text(*s->send, "after" + std::to_string(i));
      auto r = co_await b.listener->accept_bi();
      EXPECT_TRUE(r.has_value());
      std::string t;
      if (r) t = co_await read_text(*r->recv);
      EXPECT_EQ(t, "after" + std::to_string(i));
    }
    auto dead = co_await b.dialer->open_bi_on(2);
    EXPECT_FALSE(dead.has_value());
    if (!dead) EXPECT_EQ(dead.error().text, "subflow slot 2 is not live");
    auto beyond = co_await b.dialer->open_bi_on(5);
    EXPECT_FALSE(beyond.has_value());
    if (!beyond) EXPECT_EQ(beyond.error().text, "subflow slot 5 is not live");

    // Slot 1 gone too: data falls back to slot 0 (counted: it has a link).
    b.dial[1]->close(0, {});
    auto s0 = co_await b.dialer->open_bi_with_slot();
    EXPECT_TRUE(s0.has_value());
    if (s0) {
      EXPECT_EQ(s0->slot, 0u);
      co_await send_text(*s0->send, "zero");
      EXPECT_EQ(b.dialer->link_counters()[0].second, 4u);
    }
    auto r0 = co_await b.listener->accept_bi();
    EXPECT_TRUE(r0.has_value());
    std::string zero_text;
    if (r0) zero_text = co_await read_text(*r0->recv);
    EXPECT_EQ(zero_text, "zero");

    // A replacement takes the next slot.
    auto ccfg = *zt::quic_client_config(b.cid, b.sid.fingerprint);
    auto to = *zt::SocketAddress::parse("127.0.0.1", b.server->local_address().port());
    auto extra = co_await b.client_eps[0]->connect(to, ccfg);
    EXPECT_TRUE(extra.has_value());
    auto extra_l = co_await b.server->accept();
    if (extra_l) b.listen.push_back(*extra_l);
    b.dialer->add_subflow(*extra, b.client_eps[0], "replacement");
    b.listener->add_subflow(*extra_l, b.server, "");
    EXPECT_EQ(b.dialer->subflow_count(), 4u);
    auto s3 = co_await b.dialer->open_bi_with_slot();
    EXPECT_TRUE(s3.has_value());
    if (s3) EXPECT_EQ(s3->slot, 3u);

    // Every subflow ended: opens fail; closed() completes.
    b.dialer->close(0, {});
    auto none = co_await b.dialer->open_bi();
    EXPECT_FALSE(none.has_value());
    if (!none) EXPECT_EQ(none.error().text, "all bonded QUIC subflows are closed");
    co_await b.dialer->closed();
    co_await b.listener->closed();

    // After the control subflow ended, a new subflow is refused with "session ending".
    auto late = co_await b.client_eps[1]->connect(to, ccfg);
    EXPECT_TRUE(late.has_value());
    auto late_l = co_await b.server->accept();
    EXPECT_TRUE(late_l.has_value());
    if (late_l) b.listen.push_back(*late_l);
    b.listener->add_subflow(*late_l, b.server, "");
    EXPECT_EQ(b.listener->subflow_count(), 4u);
    co_await (*late)->closed();
    EXPECT_EQ((*late)->close_reason().value_or(""), "closed by peer: 0 (session ending)");
    // The listener's queues end once every subflow is gone.
    auto after = co_await b.listener->accept_bi();
    EXPECT_FALSE(after.has_value());
    if (!after) EXPECT_EQ(after.error().text, "all bonded QUIC subflows closed");
    co_await b.teardown();
  }());
}

TEST(BondedQuic, RoleErrorsAndEarlyControlLoss) {
  zorva::rt::Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    Bond b;
    co_await b.setup(rt, 1);
    // (each result is awaited into a local first: g++ 12 mishandles co_await
    // inside braced initialisers)
    std::vector<std::pair<std::string, std::string>> cases;
    auto text = [](const auto& r) { return r.has_value() ? std::string("ok") : r.error().text; };
    auto r1 = co_await b.listener->open_bi();
    cases.emplace_back(text(r1), "open_bi on a listener BondedQuicConn");
    auto r2 = co_await b.listener->open_bi_with_slot();
    cases.emplace_back(text(r2), "open_bi on a listener BondedQuicConn");
    auto r3 = co_await b.listener->open_bi_on(0);
    cases.emplace_back(text(r3), "open_bi_on on a listener BondedQuicConn");
    auto r4 = co_await b.listener->open_uni();
    cases.emplace_back(text(r4), "open_uni on a listener BondedQuicConn");
    auto r5 = co_await b.dialer->accept_bi();
    cases.emplace_back(text(r5), "accept_bi on a dialer BondedQuicConn");
    auto r6 = co_await b.dialer->accept_uni();
    cases.emplace_back(text(r6), "accept_uni on a dialer BondedQuicConn");
    for (auto& [got, want] : cases) EXPECT_EQ(got, want);
    EXPECT_EQ(b.dialer->subflow_count(), 1u);

    // open_bi_on(0) before any open_bi is an ordinary stream; the next
    // open_bi is still the control stream (both on slot 0 here).
    auto plain = co_await b.dialer->open_bi_on(0);
    EXPECT_TRUE(plain.has_value());
    EXPECT_EQ(plain->slot, 0u);

    // The control subflow ends before any bidirectional stream reached it.
    b.dial[0]->close(0, {});
    auto first = co_await b.listener->accept_bi();
    EXPECT_FALSE(first.has_value());
    if (!first) EXPECT_EQ(first.error().text, "control subflow closed before the control stream");
    auto second = co_await b.listener->accept_bi();
    EXPECT_FALSE(second.has_value());
    if (!second) EXPECT_EQ(second.error().text, "all bonded QUIC subflows closed");
    co_await b.teardown();
  }());
}

TEST(BondedQuic, DestroyingTheListenerCancelsItsTasksWithoutClosing) {
  zorva::rt::Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    Bond b;
    co_await b.setup(rt, 2);
    std::weak_ptr<zt::BondedQuicConn> weak = b.listener;
    b.listener.reset();
    EXPECT_TRUE(weak.expired());
    // The accept tasks let go of their connection handles once cancelled.
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && (b.listen[0].use_count() > 1 || b.listen[1].use_count() > 1); ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(b.listen[0].use_count(), 1);
    EXPECT_EQ(b.listen[1].use_count(), 1);
    // No close was sent: both connections still work.
    EXPECT_FALSE(b.listen[0]->close_reason().has_value());
    EXPECT_FALSE(b.dial[1]->close_reason().has_value());
    auto s = co_await b.dial[1]->open_bi();
    EXPECT_TRUE(s.has_value());
    if (s) co_await send_text(*s->send, "still here");
    auto r = co_await b.listen[1]->accept_bi();
    EXPECT_TRUE(r.has_value());
    std::string text;
    if (r) text = co_await read_text(*r->recv);
    EXPECT_EQ(text, "still here");
    co_await b.teardown();
  }());
}
