// The TURN client core against a scripted server: hand-built answers, virtual
// time.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "client/turn_core.hpp"

using namespace zorva::turn;
using namespace std::chrono_literals;

namespace {

const Address kServer = *Address::parse("127.0.0.1:3478");
const Address kPeer = *Address::parse("203.0.113.5:4000");
const Address kPeer2 = *Address::parse("203.0.113.5:4001");
const Address kRelayed = *Address::parse("127.0.0.1:50000");

std::vector<std::uint16_t> attr_types(const Message& m) {
  std::vector<std::uint16_t> out;
  for (const auto& a : m.attributes()) out.push_back(a.type);
  return out;
}

struct Harness {
  std::mt19937_64 rng{7};
  Instant now{};
  TurnCore core;
  std::vector<std::string> logs;

  explicit Harness(std::uint16_t rto = 0)
      : core(TurnCoreConfig{kServer, "zorva", "pass", "", rto, 120s, 300s,
                            [this](std::span<std::uint8_t> b) {
                              for (auto& x : b) x = static_cast<std::uint8_t>(rng());
                            }}) {}

  std::vector<std::uint8_t> key() const { return long_term_key("zorva", "zorva.test", "pass"); }

  // The next datagram the client sends, decoded as STUN.
  Message sent() {
    auto t = core.poll_transmit();
    EXPECT_TRUE(t.has_value());
    if (!t) return {};
    EXPECT_EQ(t->to, kServer);
    auto m = Message::decode(t->bytes);
    EXPECT_TRUE(m.has_value());
    return m ? *m : Message{};
  }
  bool nothing_sent() { return !core.poll_transmit().has_value(); }

  // An answer to `req` built by `fill`; integrity added with the test key.
  void answer(const Message& req, StunClass cls, const std::function<void(Message&)>& fill, bool mi = true,
              const Address& from = kServer) {
    Message r(MessageType{req.type().method, cls}, req.transaction_id());
    fill(r);
    if (mi) r.add_message_integrity(key());
    r.add_fingerprint();
    core.handle_datagram(r.raw(), from, now);
  }
  void error(const Message& req, int code, const char* reason, const char* nonce = nullptr) {
    answer(req, StunClass::ErrorResponse, [&](Message& r) {
      r.add_error_code(code, reason);
      if (nonce) r.add_text(attr::Nonce, nonce);
    });
  }

  std::vector<Event> events() {
    std::vector<Event> out;
    while (auto e = core.poll_event()) {
      if (auto* l = std::get_if<event::Log>(&*e)) {
        logs.push_back(l->line);
      } else {
        out.push_back(std::move(*e));
      }
    }
    return out;
  }

  void advance(std::chrono::milliseconds d) {
    now += d;
    core.handle_timeout(now);
  }

  // Sends to a peer whose permission is granted; returns the frame.
  std::vector<std::uint8_t> frame_now(const Address& peer, std::vector<std::uint8_t> data) {
    auto step = core.send_to(peer, data, now);
    EXPECT_TRUE(step.has_value());
    if (!step) return {};
    auto* f = std::get_if<SendFrame>(&*step);
    EXPECT_NE(f, nullptr);
    return f ? f->bytes : std::vector<std::uint8_t>{};
  }
};

// The server's 401 challenge to the first Allocate.
void challenge(Harness& h, const Message& first, const char* nonce = "nonce-1") {
  h.answer(first, StunClass::ErrorResponse, [&](Message& r) {
    r.add_error_code(401, "Unauthorized");
    r.add_text(attr::Realm, "zorva.test");
    r.add_text(attr::Nonce, nonce);
  }, false);
}

void allocate(Harness& h, std::uint32_t lifetime = 600) {
  ASSERT_TRUE(h.core.start_allocate(h.now));
  challenge(h, h.sent());
  Message second = h.sent();
  h.answer(second, StunClass::SuccessResponse, [&](Message& r) {
    r.add_xor_address(attr::XorRelayedAddress, kRelayed);
    r.add_u32(attr::Lifetime, lifetime);
  });
  auto ev = h.events();
  ASSERT_EQ(ev.size(), 1u);
  auto& done = std::get<event::AllocateFinished>(ev[0]);
  ASSERT_TRUE(done.result) << done.result.error().display();
}

// Grants the permission for `peer`'s IP through a first send; returns the
// ChannelBind request that the first send started.
Message grant(Harness& h, const Address& peer) {
  auto step = h.core.send_to(peer, std::vector<std::uint8_t>{1, 2, 3}, h.now);
  EXPECT_TRUE(step && std::holds_alternative<SendPending>(*step));
  Message cp = h.sent();
  EXPECT_EQ(cp.type().to_string(), "CreatePermission request");
  h.answer(cp, StunClass::SuccessResponse, [](Message&) {});
  auto ev = h.events();
  EXPECT_EQ(ev.size(), 1u);
  return h.sent();
}

std::string allocate_error(Harness& h) {
  auto ev = h.events();
  if (ev.size() != 1) return "<" + std::to_string(ev.size()) + " events>";
  auto& done = std::get<event::AllocateFinished>(ev[0]);
  return done.result ? "<ok>" : done.result.error().display();
}

}  // namespace

TEST(TurnCoreAllocate, ChallengeThenAuthenticatedRequest) {
  Harness h;
  ASSERT_TRUE(h.core.start_allocate(h.now));
  Message first = h.sent();
  EXPECT_EQ(first.type().to_string(), "Allocate request");
  EXPECT_EQ(attr_types(first), (std::vector<std::uint16_t>{attr::RequestedTransport, attr::Fingerprint}));
  EXPECT_EQ(*first.get(attr::RequestedTransport), (std::vector<std::uint8_t>{17, 0, 0, 0}));
  EXPECT_TRUE(first.check_fingerprint());
  challenge(h, first, "nonce-A");

  Message second = h.sent();
  EXPECT_EQ(attr_types(second),
            (std::vector<std::uint16_t>{attr::RequestedTransport, attr::Username, attr::Realm, attr::Nonce,
                                        attr::MessageIntegrity, attr::Fingerprint}));
  EXPECT_EQ(*second.get_text(attr::Realm), "zorva.test");
  EXPECT_EQ(*second.get_text(attr::Nonce), "nonce-A");
  EXPECT_EQ(*second.get_text(attr::Username), "zorva");
  EXPECT_TRUE(second.check_integrity(h.key()));
  EXPECT_NE(second.transaction_id(), first.transaction_id());

  h.answer(second, StunClass::SuccessResponse, [&](Message& r) {
    r.add_xor_address(attr::XorRelayedAddress, kRelayed);
    r.add_xor_address(attr::XorMappedAddress, *Address::parse("198.51.100.1:1"));
    r.add_u32(attr::Lifetime, 601);
  });
  auto ev = h.events();
  ASSERT_EQ(ev.size(), 1u);
  auto& done = std::get<event::AllocateFinished>(ev[0]);
  ASSERT_TRUE(done.result);
  EXPECT_EQ(done.result->relayed, kRelayed);
  EXPECT_EQ(done.result->lifetime, 601s);
  // The allocation is refreshed after half of 601 s.
  h.advance(300499ms);
  EXPECT_TRUE(h.nothing_sent());
  h.advance(1ms);
  EXPECT_EQ(h.sent().type().to_string(), "Refresh request");
  EXPECT_EQ(h.core.start_allocate(h.now).error().display(), "only one Allocate() caller is allowed");
}

TEST(TurnCoreAllocate, Failures) {
  struct Case {
    const char* name;
    std::function<void(Harness&, const Message& first)> script;
    const char* error;
  };
  std::vector<Case> cases = {
      {"401 to the authenticated request",
       [](Harness& h, const Message& first) {
         challenge(h, first);
         h.error(h.sent(), 401, "Unauthorized");
       },
       "Allocate error response (error 401: Unauthorized)"},
      {"438 to the authenticated request is not retried",
       [](Harness& h, const Message& first) {
         challenge(h, first);
         h.error(h.sent(), 438, "Stale Nonce", "nonce-2");
       },
       "Allocate error response (error 438: Stale Nonce)"},
      {"error without ERROR-CODE",
       [](Harness& h, const Message& first) {
         challenge(h, first);
         h.answer(h.sent(), StunClass::ErrorResponse, [](Message&) {});
       },
       "Allocate error response"},
      {"challenge without NONCE",
       [](Harness& h, const Message& first) {
         h.answer(first, StunClass::SuccessResponse, [](Message& r) { r.add_text(attr::Realm, "x"); }, false);
       },
       "attribute not found"},
      {"success without LIFETIME",
       [](Harness& h, const Message& first) {
         challenge(h, first);
         h.answer(h.sent(), StunClass::SuccessResponse,
                  [](Message& r) { r.add_xor_address(attr::XorRelayedAddress, kRelayed); });
       },
       "attribute not found"},
      {"LIFETIME of 2 bytes",
       [](Harness& h, const Message& first) {
         challenge(h, first);
         h.answer(h.sent(), StunClass::SuccessResponse, [](Message& r) {
           r.add_xor_address(attr::XorRelayedAddress, kRelayed);
           std::uint8_t two[2] = {0, 1};
           r.add(attr::Lifetime, two);
         });
       },
       "attribute size is invalid"},
      {"closed while waiting", [](Harness& h, const Message&) { h.core.close(); }, "transaction closed"},
  };
  for (const auto& c : cases) {
    Harness h;
    ASSERT_TRUE(h.core.start_allocate(h.now));
    c.script(h, h.sent());
    EXPECT_EQ(allocate_error(h), c.error) << c.name;
    EXPECT_FALSE(h.core.relayed_address()) << c.name;
  }
}

// A server that stops answering, before the challenge or after it: the
// Allocate fails with the retransmission time-out ("ErrAllRetransmissionsFailed",
// a space and the request's transaction key), not with a missing attribute.
TEST(TurnCoreAllocate, SilentServerFailsWithTheRetransmissionTimeOut) {
  for (bool challenged : {false, true}) {
    Harness h;
    ASSERT_TRUE(h.core.start_allocate(h.now));
    Message request = h.sent();
    if (challenged) {
      challenge(h, request);
      request = h.sent();
    }
    for (int i = 0; i < 10; ++i) h.advance(2s);
    while (h.core.poll_transmit()) {
    }
    EXPECT_EQ(allocate_error(h), "ErrAllRetransmissionsFailed " + transaction_key(request.transaction_id()))
        << challenged;
    EXPECT_FALSE(h.core.relayed_address());
  }
}

TEST(TurnCoreTransactions, RetransmissionScheduleAndGiveUp) {
  struct Case {
    std::uint16_t rto;
    std::vector<int> sends_ms;
    int give_up_ms;
  } cases[] = {
      {0, {0, 200, 600, 1400, 3000, 4600, 6200}, 7800},
      {1000, {0, 1000, 2600, 4200, 5800, 7400, 9000}, 10600},
      {2000, {0, 2000, 3600, 5200, 6800, 8400, 10000}, 11600},
  };
  for (const auto& c : cases) {
    Harness h(c.rto);
    Instant start = h.now;
    ASSERT_TRUE(h.core.start_allocate(h.now));
    std::vector<int> sends;
    std::optional<TransactionId> id;
    int give_up = -1;
    for (int guard = 0; guard < 100 && give_up < 0; ++guard) {
      while (auto t = h.core.poll_transmit()) {
        auto m = Message::decode(t->bytes);
        ASSERT_TRUE(m);
        if (id) {
          EXPECT_EQ(m->transaction_id(), *id);  // re-sent unchanged
        }
        id = m->transaction_id();
        sends.push_back(static_cast<int>((h.now - start) / 1ms));
      }
      if (!h.core.poll_event().has_value()) {
        auto d = h.core.poll_timeout();
        ASSERT_TRUE(d);
        h.now = *d;
        h.core.handle_timeout(h.now);
      } else {
        give_up = static_cast<int>((h.now - start) / 1ms);
      }
    }
    EXPECT_EQ(sends, c.sends_ms) << c.rto;
    EXPECT_EQ(give_up, c.give_up_ms) << c.rto;
    EXPECT_EQ(h.core.open_transactions(), 0u);
  }
}

TEST(TurnCoreTransactions, AnswersMatchOnlyFromTheServerAndByKey) {
  Harness h;
  ASSERT_TRUE(h.core.start_allocate(h.now));
  Message first = h.sent();
  // The right answer from another address is ignored.
  h.answer(first, StunClass::ErrorResponse, [](Message& r) {
    r.add_error_code(401, "Unauthorized");
    r.add_text(attr::Realm, "evil");
    r.add_text(attr::Nonce, "evil");
  }, false, *Address::parse("127.0.0.1:3479"));
  // An answer for another transaction is ignored.
  Message other(MessageType{method::Allocate, StunClass::Request}, TransactionId{9});
  challenge(h, other);
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(h.core.open_transactions(), 1u);
  challenge(h, first);
  Message second = h.sent();
  EXPECT_EQ(*second.get_text(attr::Realm), "zorva.test");
  // A success carrying a wrong MESSAGE-INTEGRITY is ignored; the request
  // stays open.
  Message forged(MessageType{method::Allocate, StunClass::SuccessResponse}, second.transaction_id());
  forged.add_xor_address(attr::XorRelayedAddress, kPeer);
  forged.add_u32(attr::Lifetime, 600);
  forged.add_message_integrity(long_term_key("zorva", "zorva.test", "guess"));
  h.core.handle_datagram(forged.raw(), kServer, h.now);
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(h.core.open_transactions(), 1u);
}

TEST(TurnCoreSend, PermissionThenSendIndicationsThenChannelData) {
  Harness h;
  allocate(h);
  auto step = h.core.send_to(kPeer, std::vector<std::uint8_t>{1, 2, 3, 4, 5}, h.now);
  ASSERT_TRUE(step);
  auto pending = std::get<SendPending>(*step);
  Message cp = h.sent();
  EXPECT_EQ(cp.type().to_string(), "CreatePermission request");
  EXPECT_EQ(attr_types(cp), (std::vector<std::uint16_t>{attr::XorPeerAddress, attr::Username, attr::Realm,
                                                          attr::Nonce, attr::MessageIntegrity, attr::Fingerprint}));
  EXPECT_EQ(*cp.get_xor_address(attr::XorPeerAddress), kPeer);
  EXPECT_TRUE(cp.check_integrity(h.key()));
  // A second datagram to the same IP waits for the same CreatePermission.
  auto step2 = h.core.send_to(kPeer2, std::vector<std::uint8_t>{9}, h.now);
  ASSERT_TRUE(step2 && std::holds_alternative<SendPending>(*step2));
  EXPECT_TRUE(h.nothing_sent());

  h.answer(cp, StunClass::SuccessResponse, [](Message&) {});
  auto ev = h.events();
  ASSERT_EQ(ev.size(), 2u);
  auto& ready = std::get<event::SendReady>(ev[0]);
  EXPECT_EQ(ready.id, pending.id);
  ASSERT_TRUE(ready.frame);
  auto ind = Message::decode(*ready.frame);
  ASSERT_TRUE(ind);
  EXPECT_EQ(ind->type().to_string(), "Send indication");
  EXPECT_EQ(attr_types(*ind), (std::vector<std::uint16_t>{attr::Data, attr::XorPeerAddress, attr::Fingerprint}));
  EXPECT_EQ(*ind->get(attr::Data), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(*ind->get_xor_address(attr::XorPeerAddress), kPeer);

  // Each peer address got its own channel, numbered in sequence.
  Message bind1 = h.sent();
  Message bind2 = h.sent();
  EXPECT_EQ(bind1.type().to_string(), "ChannelBind request");
  EXPECT_EQ(attr_types(bind1),
            (std::vector<std::uint16_t>{attr::XorPeerAddress, attr::ChannelNumber, attr::Username, attr::Realm,
                                        attr::Nonce, attr::MessageIntegrity, attr::Fingerprint}));
  EXPECT_EQ(*bind1.get(attr::ChannelNumber), (std::vector<std::uint8_t>{0x40, 0x00, 0, 0}));
  EXPECT_EQ(*bind2.get(attr::ChannelNumber), (std::vector<std::uint8_t>{0x40, 0x01, 0, 0}));
  EXPECT_EQ(*bind2.get_xor_address(attr::XorPeerAddress), kPeer2);
  EXPECT_TRUE(h.nothing_sent());

  // While the bind is in flight: Send indications, no new CreatePermission.
  auto f = h.frame_now(kPeer, {7});
  EXPECT_TRUE(Message::looks_like_stun(f));
  EXPECT_TRUE(h.nothing_sent());

  h.answer(bind1, StunClass::SuccessResponse, [](Message&) {});
  EXPECT_EQ(h.frame_now(kPeer, {1, 2, 3, 4, 5}),
            (std::vector<std::uint8_t>{0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0}));
  EXPECT_EQ(h.frame_now(kPeer, {1, 2, 3, 4}).size(), 8u);
  // A failed bind leaves the peer on Send indications for good.
  h.error(bind2, 438, "Stale Nonce", "n2");
  EXPECT_EQ(h.core.bindings().find(kPeer2)->state, BindingState::Failed);
  EXPECT_TRUE(Message::looks_like_stun(h.frame_now(kPeer2, {1})));
  EXPECT_TRUE(h.nothing_sent());
}

TEST(TurnCoreSend, CreatePermissionOutcomes) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> script;  // answers the CreatePermission(s)
    const char* error;                    // nullptr: the datagram goes out
    int requests;
  };
  std::vector<Case> cases = {
      {"438 then success uses the new nonce",
       [](Harness& h) {
         h.error(h.sent(), 438, "Stale Nonce", "nonce-2");
         Message again = h.sent();
         EXPECT_EQ(*again.get_text(attr::Nonce), "nonce-2");
         h.answer(again, StunClass::SuccessResponse, [](Message&) {});
       },
       nullptr, 2},
      {"three 438 answers",
       [](Harness& h) {
         for (int i = 0; i < 3; ++i) h.error(h.sent(), 438, "Stale Nonce", "nonce-x");
       },
       "try again", 3},
      {"403",
       [](Harness& h) { h.error(h.sent(), 403, "Forbidden IP"); },
       "CreatePermission error response (error 403: Forbidden IP)", 1},
      {"no answer at all",
       [](Harness& h) {
         Message m = h.sent();
         for (int i = 0; i < 10; ++i) h.advance(2s);
         while (h.core.poll_transmit()) {
         }
         (void)m;
       },
       "ErrAllRetransmissionsFailed", 1},
      {"client closed while waiting", [](Harness& h) { (void)h.sent(); h.core.close(); }, "transaction closed", 1},
  };
  for (const auto& c : cases) {
    Harness h;
    allocate(h);
    auto step = h.core.send_to(kPeer, std::vector<std::uint8_t>{1}, h.now);
    ASSERT_TRUE(step && std::holds_alternative<SendPending>(*step)) << c.name;
    c.script(h);
    auto ev = h.events();
    ASSERT_EQ(ev.size(), 1u) << c.name;
    auto& ready = std::get<event::SendReady>(ev[0]);
    if (!c.error) {
      EXPECT_TRUE(ready.frame) << c.name;
      EXPECT_TRUE(h.core.permission_granted(kPeer)) << c.name;
    } else {
      ASSERT_FALSE(ready.frame) << c.name;
      EXPECT_EQ(ready.frame.error().display().substr(0, std::string(c.error).size()), c.error) << c.name;
      EXPECT_FALSE(h.core.permission_granted(kPeer)) << c.name;
    }
  }
}

TEST(TurnCoreRefresh, AllocationRefreshStaleNonceAndLifetime) {
  Harness h;
  allocate(h, 600);
  h.advance(299s);
  EXPECT_TRUE(h.nothing_sent());
  h.advance(1s);
  Message r1 = h.sent();
  EXPECT_EQ(r1.type().to_string(), "Refresh request");
  EXPECT_EQ(attr_types(r1), (std::vector<std::uint16_t>{attr::Lifetime, attr::Username, attr::Realm, attr::Nonce,
                                                          attr::MessageIntegrity, attr::Fingerprint}));
  EXPECT_EQ(*r1.get_u32(attr::Lifetime), 600u);
  h.error(r1, 438, "Stale Nonce", "nonce-2");
  Message r2 = h.sent();
  EXPECT_EQ(*r2.get_text(attr::Nonce), "nonce-2");
  h.answer(r2, StunClass::SuccessResponse, [](Message& r) { r.add_u32(attr::Lifetime, 1200); });
  EXPECT_EQ(h.core.lifetime(), 1200s);
  // The period stays 300 s; the next Refresh asks for 1200 s.
  h.advance(300s);
  Message r3 = h.sent();
  EXPECT_EQ(*r3.get_u32(attr::Lifetime), 1200u);
  EXPECT_TRUE(h.logs.empty());

  // Two failing ticks in a row log once; a success re-arms the log.
  h.error(r3, 403, "Forbidden");
  h.advance(300s);
  h.error(h.sent(), 403, "Forbidden");
  h.events();
  ASSERT_EQ(h.logs.size(), 1u);
  EXPECT_EQ(h.logs[0], "[turn] allocation refresh failed: Refresh error response (error 403: Forbidden)");
  h.advance(300s);
  h.answer(h.sent(), StunClass::SuccessResponse, [](Message& r) { r.add_u32(attr::Lifetime, 600); });
  h.advance(300s);
  h.error(h.sent(), 438, "Stale Nonce", "a");
  h.error(h.sent(), 438, "Stale Nonce", "b");
  h.error(h.sent(), 438, "Stale Nonce", "c");
  EXPECT_TRUE(h.nothing_sent());
  h.events();
  ASSERT_EQ(h.logs.size(), 2u);
  EXPECT_EQ(h.logs[1], "[turn] allocation refresh failed: try again");
}

TEST(TurnCoreRefresh, PermissionRefreshCoversEveryIpWithPortZero) {
  Harness h;
  allocate(h, 6000);
  for (const auto& peer : {kPeer, *Address::parse("198.51.100.7:9")})
    h.answer(grant(h, peer), StunClass::SuccessResponse, [](Message&) {});
  h.advance(120s);
  Message cp = h.sent();
  EXPECT_EQ(cp.type().to_string(), "CreatePermission request");
  std::vector<std::string> peers;
  for (const auto& a : cp.attributes())
    if (a.type == attr::XorPeerAddress) {
      Message one(cp.type(), cp.transaction_id());
      one.add(attr::XorPeerAddress, a.value);
      peers.push_back(one.get_xor_address(attr::XorPeerAddress)->to_string());
    }
  EXPECT_EQ(peers, (std::vector<std::string>{"198.51.100.7:0", "203.0.113.5:0"}));
  // An unanswered refresh is logged; the next one comes 120 s after it ends.
  for (int i = 0; i < 8; ++i) h.advance(1600ms);
  while (h.core.poll_transmit()) {
  }
  h.events();
  ASSERT_EQ(h.logs.size(), 1u);
  EXPECT_EQ(h.logs[0].rfind("[turn] permission refresh failed: ErrAllRetransmissionsFailed ", 0), 0u);
  h.advance(120s);
  EXPECT_EQ(h.sent().type().to_string(), "CreatePermission request");
}

TEST(TurnCoreRefresh, ChannelRebindAfterThreeHundredSeconds) {
  Harness h;
  allocate(h, 6000);
  Message bind = grant(h, kPeer);
  h.answer(bind, StunClass::SuccessResponse, [](Message&) {});
  h.now += 300s;
  h.frame_now(kPeer, {1});
  EXPECT_TRUE(h.nothing_sent());  // exactly 300 s: no rebind
  h.now += 1ms;
  auto f = h.frame_now(kPeer, {1});
  EXPECT_EQ(f[0], 0x40);  // still ChannelData
  Message rebind = h.sent();
  EXPECT_EQ(*rebind.get(attr::ChannelNumber), (std::vector<std::uint8_t>{0x40, 0x00, 0, 0}));
  EXPECT_EQ(h.core.bindings().find(kPeer)->state, BindingState::Refreshing);
  EXPECT_EQ(h.frame_now(kPeer, {1})[0], 0x40);
  h.answer(rebind, StunClass::SuccessResponse, [](Message&) {});
  EXPECT_EQ(h.core.bindings().find(kPeer)->state, BindingState::Bound);
  EXPECT_EQ(h.core.bindings().find(kPeer)->refreshed_at, h.now);
}

TEST(TurnCoreRefresh, NothingInFlightHoldsUpDataToAGrantedPeer) {
  Harness h;
  allocate(h, 600);
  h.answer(grant(h, kPeer), StunClass::SuccessResponse, [](Message&) {});
  h.advance(300s);
  Message refresh = h.sent();  // the allocation refresh, left unanswered
  EXPECT_EQ(refresh.type().to_string(), "Refresh request");
  // A CreatePermission for another IP, also unanswered.
  auto other = h.core.send_to(*Address::parse("198.51.100.9:1"), std::vector<std::uint8_t>{1}, h.now);
  ASSERT_TRUE(other && std::holds_alternative<SendPending>(*other));
  (void)h.sent();
  // Data to the granted peer goes out at once, and its answer comes in.
  EXPECT_EQ(h.frame_now(kPeer, {1, 2, 3, 4}).size(), 8u);
  h.core.handle_datagram(encode_channel_data(0x4000, std::vector<std::uint8_t>{5}), kServer, h.now);
  auto ev = h.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<event::Relayed>(ev[0]).data, (std::vector<std::uint8_t>{5}));
}

TEST(TurnCoreBindings, NumbersWrapAndSkipThoseInUse) {
  BindingTable t;
  Instant now{};
  t.set_next_number(0x7FFF);
  EXPECT_EQ(t.create(kPeer, now).number, 0x7FFF);
  EXPECT_EQ(t.create(kPeer2, now).number, 0x4000);
  t.set_next_number(0x7FFF);
  EXPECT_EQ(t.create(*Address::parse("10.0.0.1:1"), now).number, 0x4001);
  EXPECT_EQ(t.peer_of(0x4000), kPeer2);
  t.remove(kPeer2);
  EXPECT_FALSE(t.peer_of(0x4000));
}

TEST(TurnCoreInbound, StrayAndMalformedDatagramsAreDroppedAndTheClientGoesOn) {
  Harness h;
  allocate(h);
  Message bind = grant(h, kPeer);
  h.answer(bind, StunClass::SuccessResponse, [](Message&) {});
  auto data_indication = [&](std::size_t n) {
    Message d(MessageType{method::Data, StunClass::Indication}, TransactionId{3});
    d.add_xor_address(attr::XorPeerAddress, kPeer);
    d.add(attr::Data, std::vector<std::uint8_t>(n, 0xAB));
    d.add_fingerprint();
    return d.raw();
  };
  Address stranger = *Address::parse("127.0.0.1:9999");
  std::vector<std::uint8_t> junk = {1, 2, 3};
  auto bad_fp = data_indication(10);
  bad_fp.back() ^= 1;
  Message request(MessageType{method::Binding, StunClass::Request}, TransactionId{4});
  Message no_peer(MessageType{method::Data, StunClass::Indication}, TransactionId{5});
  no_peer.add(attr::Data, junk);
  std::vector<std::uint8_t> truncated = data_indication(10);
  truncated.resize(truncated.size() - 4);
  std::vector<std::uint8_t> unbound = {0x40, 0x07, 0x00, 0x00};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Address from;
  } drops[] = {
      {"data indication from another address", data_indication(10), stranger},
      {"ChannelData from another address", encode_channel_data(0x4000, junk), stranger},
      {"junk from the server", junk, kServer},
      {"bad fingerprint", bad_fp, kServer},
      {"STUN request", request.raw(), kServer},
      {"data indication without XOR-PEER-ADDRESS", no_peer.raw(), kServer},
      {"truncated STUN", truncated, kServer},
      {"ChannelData on an unbound channel", unbound, kServer},
      {"payload over the limit", data_indication(kMaxRelayedPayload + 1), kServer},
  };
  for (const auto& c : drops) {
    h.core.handle_datagram(c.bytes, c.from, h.now);
    EXPECT_TRUE(h.events().empty()) << c.name;
  }
  h.core.handle_datagram(data_indication(kMaxRelayedPayload), kServer, h.now);
  h.core.handle_datagram(encode_channel_data(0x4000, junk), kServer, h.now);
  auto ev = h.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(std::get<event::Relayed>(ev[0]).data.size(), kMaxRelayedPayload);
  EXPECT_EQ(std::get<event::Relayed>(ev[1]).from, kPeer);
  EXPECT_EQ(std::get<event::Relayed>(ev[1]).data, junk);
}

TEST(TurnCoreClose, RelayCloseSendsRefreshZeroAndClientCloseEndsWaiters) {
  Harness h;
  allocate(h);
  auto step = h.core.send_to(kPeer, std::vector<std::uint8_t>{1}, h.now);
  ASSERT_TRUE(step);
  (void)h.sent();  // CreatePermission, unanswered
  h.core.close();
  auto ev = h.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<event::SendReady>(ev[0]).frame.error().display(), "transaction closed");
  EXPECT_EQ(h.core.send_to(kPeer, std::vector<std::uint8_t>{1}, h.now).error().display(), "transaction closed");
  EXPECT_EQ(h.core.start_allocate(h.now).error().display(), "transaction closed");
  // The relay's close still asks the server to drop the allocation, twice if
  // called twice.
  for (int i = 0; i < 2; ++i) {
    h.core.close_relay(h.now);
    Message r = h.sent();
    EXPECT_EQ(r.type().to_string(), "Refresh request");
    EXPECT_EQ(*r.get_u32(attr::Lifetime), 0u);
  }
  EXPECT_FALSE(h.core.poll_timeout());
}

// The close's Refresh with LIFETIME 0 is a transaction whose end is told
// (Released): answered, answered after the server's new nonce was taken
// over (a stale nonce would otherwise leave the allocation held), given up
// after its retransmissions, or closed with the client.
TEST(TurnCoreClose, TheReleaseEndsOnceAnsweredGivenUpOrClosed) {
  struct Case {
    const char* name;
    // What meets the first Refresh; the events that follow.
    std::function<std::vector<Event>(Harness&, const Message&)> server;
    bool answered;
    std::uint64_t released;  // stats
  };
  const auto success = [](Harness& h, const Message& r) {
    h.answer(r, StunClass::SuccessResponse, [](Message& m) { m.add_u32(attr::Lifetime, 0); });
    return h.events();
  };
  const Case cases[] = {
      {"answered", success, true, 1},
      {"an error answer ends it too",
       [](Harness& h, const Message& r) {
         h.error(r, 437, "Allocation Mismatch");
         return h.events();
       },
       true, 1},
      {"stale nonce, then answered",
       [&](Harness& h, const Message& r) {
         h.error(r, 438, "Stale Nonce", "nonce-2");
         EXPECT_TRUE(h.events().empty());
         Message again = h.sent();
         EXPECT_EQ(again.type().to_string(), "Refresh request");
         EXPECT_EQ(*again.get_u32(attr::Lifetime), 0u);
         EXPECT_EQ(*again.get_text(attr::Nonce), "nonce-2");
         return success(h, again);
       },
       true, 1},
      {"never answered",
       [](Harness& h, const Message&) {
         std::vector<Event> ev;
         for (int i = 0; i < 100 && ev.empty(); ++i) {
           h.advance(1s);
           ev = h.events();
         }
         EXPECT_EQ(h.core.stats().unanswered_requests, 1u);
         return ev;
       },
       false, 0},
      {"client closed meanwhile",
       [](Harness& h, const Message&) {
         h.core.close();
         return h.events();
       },
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    allocate(h);
    ASSERT_TRUE(h.core.close_relay(h.now));
    Message r = h.sent();
    ASSERT_EQ(r.type().to_string(), "Refresh request");
    EXPECT_EQ(*r.get_u32(attr::Lifetime), 0u);
    EXPECT_TRUE(h.events().empty());
    const std::vector<Event> ev = c.server(h, r);
    ASSERT_EQ(ev.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<event::Released>(ev[0]));
    EXPECT_EQ(std::get<event::Released>(ev[0]).answered, c.answered);
    EXPECT_EQ(h.core.stats().allocations_released, c.released);
    EXPECT_EQ(h.core.open_transactions(), 0u);
  }
  // Nothing allocated: nothing to give back.
  Harness none;
  EXPECT_FALSE(none.core.close_relay(none.now));
  EXPECT_TRUE(none.nothing_sent());
}

TEST(TurnErrors, DisplayAndDebugTexts) {
  struct Case {
    TurnError e;
    const char* display;
    const char* debug;
  } cases[] = {
      {TurnError(TurnErrorKind::ErrAllRetransmissionsFailed), "all retransmissions failed",
       "ErrAllRetransmissionsFailed"},
      {TurnError(TurnErrorKind::ErrOneAllocateOnly), "only one Allocate() caller is allowed", "ErrOneAllocateOnly"},
      {TurnError(TurnErrorKind::ErrInvalidChannelNumber), "channel number not in [0x4000, 0x7FFF]",
       "ErrInvalidChannelNumber"},
      {TurnError(TurnErrorKind::ErrBadChannelDataLength), "channelData length != len(Data)",
       "ErrBadChannelDataLength"},
      {TurnError(TurnErrorKind::ErrTryAgain), "try again", "ErrTryAgain"},
      {TurnError(TurnErrorKind::ErrShortBuffer), "too short buffer", "ErrShortBuffer"},
      {TurnError(TurnErrorKind::ErrUnexpectedResponse), "unexpected response type", "ErrUnexpectedResponse"},
      {TurnError::other("abc"), "abc", "Other(\"abc\")"},
      {TurnError::stun(zorva::Error("attribute not found")), "attribute not found", "Stun(attribute not found)"},
      {TurnError::util(std::string("x")), "x", "Util(x)"},
      {TurnError::parse_ip(Address::parse("abc").error()), "parse addr: invalid socket address syntax",
       "ParseIp(invalid socket address syntax)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
    auto err = c.e.to_error();
    EXPECT_EQ(err.text, c.display);
    EXPECT_EQ(TurnError::kind_of(err), c.e.kind());
  }
  EXPECT_EQ(static_cast<int>(TurnErrorKind::Other), 79);
  EXPECT_EQ(static_cast<int>(TurnErrorKind::ErrTransactionClosed), 35);
  EXPECT_EQ(Address::parse("127.0.0.1").error().text, "invalid socket address syntax");
  EXPECT_EQ(Address::parse("[::1]:5")->to_string(), "[::1]:5");
}
