// The ICE core driven by hand: two cores wired through an in-memory network
// with virtual time, and the candidate and URL text forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <functional>
#include <map>
#include <random>

#include <zorva/nat/ice_agent_core.hpp>

using namespace zorva::nat;
using zorva::turn::Address;
using namespace std::chrono_literals;

namespace {

zorva::turn::RandomFill seeded(unsigned seed) {
  auto gen = std::make_shared<std::mt19937>(seed);
  return [gen](std::span<std::uint8_t> out) {
    for (auto& b : out) b = std::uint8_t((*gen)());
  };
}

IceCoreConfig config(std::string ufrag, std::uint64_t tie) {
  IceCoreConfig c;
  c.local_ufrag = std::move(ufrag);
  c.local_pwd = "0123456789abcdefghijkl" + c.local_ufrag;
  c.tie_breaker = tie;
  return c;
}

Address addr(const char* text) { return *Address::parse(text); }

// Whether a datagram is a STUN message carrying USE-CANDIDATE (a nomination).
bool nominates(const std::vector<std::uint8_t>& d) {
  const auto m = zorva::turn::Message::decode(d);
  return m && m->has(zorva::turn::attr::UseCandidate);
}

// Two cores; each socket id maps to one address. Datagrams to an address
// nobody owns are lost (`drop` lets a test cut a path).
struct Net {
  IceAgentCore a{config("aaaa", 1), seeded(1)};
  IceAgentCore b{config("bbbb", 2), seeded(2)};
  std::map<SocketId, Address> a_socks, b_socks;
  IceTime now = IceTime{} + 1h;
  std::function<bool(const Address&)> drop = [](const Address&) { return false; };
  // Drops single datagrams by their bytes (none by default).
  std::function<bool(const std::vector<std::uint8_t>&)> drop_datagram;
  // Binding requests each core put on the wire (lost ones included).
  int a_requests = 0, b_requests = 0;
  std::vector<std::vector<std::uint8_t>> a_data, b_data;
  // One-way delay of every datagram (0: delivered at once).
  IceDuration delay{0};
  struct Flying {
    IceTime at;
    Address src, to;
    std::vector<std::uint8_t> data;
  };
  std::vector<Flying> wire;

  void arrive(const Address& src, const Address& to, const std::vector<std::uint8_t>& data) {
    for (auto [core, socks, out] : {std::tuple{&a, &a_socks, &a_data}, {&b, &b_socks, &b_data}})
      for (auto& [id, ad] : *socks)
        if (ad == to && core->handle_datagram(id, src, data, now) == Inbound::AppData) out->push_back(data);
  }
  void deliver(IceAgentCore& from_core, std::map<SocketId, Address>& from_socks) {
    while (auto t = from_core.poll_transmit()) {
      if (t->data.size() >= 2 && t->data[0] == 0 && t->data[1] == 1) ++(&from_core == &a ? a_requests : b_requests);
      if (drop(t->to) || (drop_datagram && drop_datagram(t->data))) continue;
      const Address src = from_socks.at(t->socket);
      if (delay > IceDuration{0})
        wire.push_back({now + delay, src, t->to, t->data});
      else
        arrive(src, t->to, t->data);
    }
  }
  void pump() {
    for (int i = 0; i < 4; ++i) {
      std::vector<Flying> due;
      std::erase_if(wire, [&](Flying& f) {
        if (f.at > now) return false;
        due.push_back(std::move(f));
        return true;
      });
      for (auto& f : due) arrive(f.src, f.to, f.data);
      deliver(a, a_socks);
      deliver(b, b_socks);
    }
  }
  // Advances virtual time to the next deadline or arrival (at most `step`).
  void step(IceDuration max = 50ms) {
    auto ta = a.poll_timeout(), tb = b.poll_timeout();
    IceTime next = now + max;
    if (ta && *ta < next) next = *ta;
    if (tb && *tb < next) next = *tb;
    for (const auto& f : wire) next = std::min(next, f.at);
    if (next > now) now = next;
    a.handle_timeout(now);
    b.handle_timeout(now);
    pump();
  }
  // One host candidate on each side, 10.0.0.1:1000 and 10.0.0.2:2000.
  void one_host_each() {
    a_socks = {{0, addr("10.0.0.1:1000")}};
    b_socks = {{0, addr("10.0.0.2:2000")}};
    a.add_host(0, a_socks[0], 65535);
    b.add_host(0, b_socks[0], 65535);
  }
  static std::vector<Candidate> locals(IceAgentCore& c) {
    std::vector<Candidate> out;
    while (auto e = c.poll_event())
      if (auto* l = std::get_if<ice_event::LocalCandidate>(&*e)) out.push_back(l->candidate);
    return out;
  }
  // Starts a (controlling) and b and hands each the other's candidates, in
  // their text form as signalling carries them.
  void start(const std::vector<Candidate>& la, const std::vector<Candidate>& lb) {
    a.start(true, "bbbb", b.local_pwd(), now);
    b.start(false, "aaaa", a.local_pwd(), now);
    for (auto& c : la) b.add_remote(*Candidate::parse(c.to_text()), now);
    for (auto& c : lb) a.add_remote(*Candidate::parse(c.to_text()), now);
  }
};

std::vector<IceState> states(IceAgentCore& c) {
  std::vector<IceState> out;
  while (auto e = c.poll_event())
    if (auto* s = std::get_if<ice_event::StateChanged>(&*e)) out.push_back(s->state);
  return out;
}

}  // namespace

TEST(IceAgentCore, PairsConnectNominateAndCarryData) {
  Net n;
  n.a_socks = {{0, addr("10.0.0.1:1000")}, {1, addr("192.168.1.1:1001")}};
  n.b_socks = {{0, addr("10.0.0.2:2000")}};
  n.a.add_host(0, n.a_socks[0], 65535);
  n.a.add_host(1, n.a_socks[1], 65534);
  n.b.add_host(0, n.b_socks[0], 65535);
  // 192.168.1.1 cannot reach anyone: that pair fails, the other wins.
  n.drop = [](const Address& to) { return to == addr("192.168.1.1:1001"); };
  auto la = Net::locals(n.a), lb = Net::locals(n.b);
  ASSERT_EQ(la.size(), 2u);
  ASSERT_EQ(lb.size(), 1u);
  n.start(la, lb);
  for (int i = 0; i < 200 && !(n.a.selected() && n.b.selected()); ++i) n.step();
  ASSERT_TRUE(n.a.selected() && n.b.selected());
  EXPECT_EQ(n.a.selected()->remote.addr, addr("10.0.0.2:2000"));
  EXPECT_EQ(n.a.selected()->socket, 0u);
  EXPECT_EQ(n.b.selected()->remote.addr, addr("10.0.0.1:1000"));
  EXPECT_EQ(states(n.a), (std::vector{IceState::Checking, IceState::Connected}));
  EXPECT_EQ(states(n.b), (std::vector{IceState::Checking, IceState::Connected}));

  // Application data on the selected path is handed up; from elsewhere dropped.
  const std::vector<std::uint8_t> quic = {0xc0, 1, 2, 3};
  EXPECT_EQ(n.b.handle_datagram(0, addr("10.0.0.1:1000"), quic, n.now), Inbound::AppData);
  EXPECT_EQ(n.b.handle_datagram(0, addr("10.9.9.9:1000"), quic, n.now), Inbound::Dropped);

  // Keep-alives hold the pair for long after the disconnected timeout.
  for (int i = 0; i < 400; ++i) n.step(100ms);
  EXPECT_EQ(n.a.state(), IceState::Connected);
  EXPECT_EQ(n.b.state(), IceState::Connected);

  // The peer goes silent: disconnected after 5 s, failed after 13 s.
  n.drop = [](const Address&) { return true; };
  std::vector<IceState> seen;
  for (int i = 0; i < 300 && n.a.state() != IceState::Failed; ++i) {
    n.step(100ms);
    for (auto s : states(n.a)) seen.push_back(s);
  }
  EXPECT_EQ(seen, (std::vector{IceState::Disconnected, IceState::Failed}));
}

// The selected pair carries the least round trip of its answered checks, on
// both sides; checks answered only after a retransmission give none.
TEST(IceAgentCore, SelectedPairKnowsTheChecksRoundTrip) {
  struct Case {
    IceDuration one_way;
    std::optional<IceDuration> expected;
  } cases[] = {
      {0ms, 0ms},
      {40ms, 80ms},
      {150ms, std::nullopt},  // past the 200 ms retransmission time
  };
  for (const auto& c : cases) {
    Net n;
    n.delay = c.one_way;
    n.one_host_each();
    auto la = Net::locals(n.a), lb = Net::locals(n.b);
    n.start(la, lb);
    for (int i = 0; i < 400 && !(n.a.selected() && n.b.selected()); ++i) n.step();
    ASSERT_TRUE(n.a.selected() && n.b.selected()) << c.one_way.count();
    EXPECT_EQ(n.a.selected()->min_rtt, c.expected) << c.one_way.count();
    EXPECT_EQ(n.b.selected()->min_rtt, c.expected) << c.one_way.count();
  }
}

// Each agent has a loopback and another host address. Between two machines
// (loopback datagrams never cross, 50 ms each way) the pair of the other
// addresses is nominated at its first answered check, well before the wait
// for a better pair would run out; on one machine, where both pairs work, it
// is chosen too.
TEST(IceAgentCore, LoopbackPairsNeverHoldUpTheNomination) {
  for (const bool one_machine : {false, true}) {
    Net n;
    n.delay = one_machine ? 0ms : 50ms;
    n.a_socks = {{0, addr("127.0.0.1:1000")}, {1, addr("10.0.0.1:1001")}};
    n.b_socks = {{0, addr("127.0.0.1:2000")}, {1, addr("10.0.0.2:2001")}};
    for (auto [core, socks] : {std::pair{&n.a, &n.a_socks}, {&n.b, &n.b_socks}})
      for (auto& [id, ad] : *socks) core->add_host(id, ad, host_local_preference(ad, id));
    if (!one_machine) n.drop = [](const Address& to) { return to.is_loopback(); };
    auto la = Net::locals(n.a), lb = Net::locals(n.b);
    ASSERT_EQ(la.size(), 2u);
    EXPECT_GT(la[1].priority, la[0].priority);
    n.start(la, lb);
    const IceTime start = n.now;
    for (int i = 0; i < 400 && !(n.a.selected() && n.b.selected()); ++i) n.step(10ms);
    ASSERT_TRUE(n.a.selected() && n.b.selected()) << one_machine;
    EXPECT_EQ(n.a.selected()->remote.addr, addr("10.0.0.2:2001")) << one_machine;
    EXPECT_EQ(n.b.selected()->remote.addr, addr("10.0.0.1:1001")) << one_machine;
    // A round trip and a half (the check, then the nomination's way to the
    // peer) and the checks' pacing.
    EXPECT_LT(n.now - start, IceCoreConfig{}.nomination_wait) << one_machine;
  }
}

// The controlling side is connected once its check is answered, a round trip
// before the nomination's answer, and what it sends right then reaches the
// peer's reader: after the nomination on the same path, or, when the
// nomination is lost, because the peer's own check of the pair has been
// answered too. The peer selects the pair when a nomination gets through.
TEST(IceAgentCore, ControllingSideSendsBeforeTheNominationIsAnswered) {
  for (const bool lose_first_nomination : {false, true}) {
    Net n;
    n.delay = 50ms;
    n.one_host_each();
    int lost = 0;
    if (lose_first_nomination)
      n.drop_datagram = [&lost](const std::vector<std::uint8_t>& d) { return nominates(d) && lost++ < 1; };
    auto la = Net::locals(n.a), lb = Net::locals(n.b);
    n.start(la, lb);
    const IceTime start = n.now;
    for (int i = 0; i < 400 && !n.a.selected(); ++i) n.step(5ms);
    ASSERT_TRUE(n.a.selected()) << lose_first_nomination;
    // One round trip of 100 ms and the checks' pacing; the nomination's
    // answer would come 100 ms later.
    EXPECT_LT(n.now - start, 150ms) << lose_first_nomination;
    EXPECT_FALSE(n.b.selected()) << lose_first_nomination;

    const std::vector<std::uint8_t> quic = {0xc0, 1, 2, 3};
    n.wire.push_back({n.now + n.delay, n.a_socks[0], n.b_socks[0], quic});
    for (int i = 0; i < 20 && n.b_data.empty(); ++i) n.step(5ms);
    ASSERT_EQ(n.b_data.size(), 1u) << lose_first_nomination;
    EXPECT_EQ(n.b_data[0], quic);
    EXPECT_EQ(n.b.selected().has_value(), !lose_first_nomination);
    for (int i = 0; i < 400 && !n.b.selected(); ++i) n.step(10ms);
    ASSERT_TRUE(n.b.selected()) << lose_first_nomination;
    EXPECT_EQ(n.b.selected()->remote.addr, addr("10.0.0.1:1000"));
    EXPECT_EQ(states(n.a), (std::vector{IceState::Checking, IceState::Connected}));
  }
}

// The first two nominations are lost, so the third goes after the wait for a
// better pair has run out: the agent's next deadline is then the
// retransmission's, not the wait's end, which would be due again at every
// step until the answer came.
TEST(IceAgentCore, NominationInFlightAfterTheWaitLeavesNoDeadlineBehind) {
  Net n;
  n.delay = 50ms;
  n.one_host_each();
  int lost = 0;
  n.drop_datagram = [&lost](const std::vector<std::uint8_t>& d) { return nominates(d) && lost++ < 2; };
  auto la = Net::locals(n.a), lb = Net::locals(n.b);
  n.start(la, lb);
  int still = 0;
  for (int i = 0; i < 400 && !(n.a.selected() && n.b.selected()); ++i) {
    const IceTime before = n.now;
    n.step(10ms);
    still = n.now == before ? still + 1 : 0;
    ASSERT_LT(still, 3) << "no time passes between steps";
  }
  ASSERT_TRUE(n.a.selected() && n.b.selected());
  EXPECT_EQ(lost, 3);  // two lost, the third went through
}

// A check lost before the path opened (a TURN server drops what comes before
// the peer's permission) goes again as soon as the peer's nomination shows
// the path works, not after the 200 ms retransmission time; with nothing
// lost, no check goes twice.
TEST(IceAgentCore, CheckLostBeforeThePathOpenedGoesAgainOnTheNomination) {
  for (const bool lose : {false, true}) {
    Net n;
    n.one_host_each();
    // The controlled side's first datagram toward the controlling one (its
    // check) is lost.
    bool lost = !lose;
    n.drop = [&lost](const Address& to) {
      if (lost || to != addr("10.0.0.1:1000")) return false;
      lost = true;
      return true;
    };
    auto la = Net::locals(n.a), lb = Net::locals(n.b);
    n.start(la, lb);
    const IceTime start = n.now;
    for (int i = 0; i < 400 && !(n.a.selected() && n.b.selected()); ++i) n.step(10ms);
    ASSERT_TRUE(n.a.selected() && n.b.selected()) << lose;
    EXPECT_TRUE(lost);
    EXPECT_LT(n.now - start, IceDuration(50ms)) << lose;
    EXPECT_EQ(n.b_requests, lose ? 2 : 1);
    EXPECT_EQ(n.a_requests, 2);  // its check and the nomination
  }
}

// The controlled side learns the pair the controlling one checks first just
// after its own first check went out (candidates trickle in one by one), so
// that pair waits for the next pacing slot. The peer's nomination of it
// sends its check at once: the controlled side selects it about a round trip
// after the controlling side, on a short path as on a long one, and sends
// no more checks than it would have.
TEST(IceAgentCore, NominationOfAWaitingPairIsCheckedAtOnce) {
  for (const IceDuration delay : {IceDuration(1ms), IceDuration(5ms)}) {
    Net n;
    n.delay = delay;
    n.a_socks = {{0, addr("10.0.0.1:1000")}, {1, addr("10.0.0.3:1001")}};
    n.b_socks = {{0, addr("10.0.0.2:2000")}};
    n.a.add_host(0, n.a_socks[0], 100);
    n.a.add_host(1, n.a_socks[1], 65535);
    n.b.add_host(0, n.b_socks[0], 65535);
    auto la = Net::locals(n.a), lb = Net::locals(n.b);
    ASSERT_EQ(la.size(), 2u);
    ASSERT_GT(la[1].priority, la[0].priority);
    n.a.start(true, "bbbb", n.b.local_pwd(), n.now);
    n.b.start(false, "aaaa", n.a.local_pwd(), n.now);
    for (auto& c : lb) n.a.add_remote(*Candidate::parse(c.to_text()), n.now);
    // b's first check goes to a's lesser candidate; the better one comes next.
    n.b.add_remote(*Candidate::parse(la[0].to_text()), n.now);
    n.b.handle_timeout(n.now);
    n.pump();
    n.b.add_remote(*Candidate::parse(la[1].to_text()), n.now);
    std::optional<IceTime> a_at, b_at;
    for (int i = 0; i < 400 && !(a_at && b_at); ++i) {
      n.step(1ms);
      if (!a_at && n.a.selected()) a_at = n.now;
      if (!b_at && n.b.selected()) b_at = n.now;
    }
    ASSERT_TRUE(a_at && b_at) << delay.count();
    EXPECT_EQ(n.a.selected()->local.addr, addr("10.0.0.3:1001"));
    EXPECT_EQ(n.b.selected()->remote.addr, addr("10.0.0.3:1001"));
    // The nomination's way, the check and its answer: three one-way delays
    // (the pacing interval is 20 ms).
    EXPECT_LE(*b_at - *a_at, 3 * delay + 1ms) << delay.count();
    EXPECT_LE(n.b_requests, 2) << delay.count();
  }
}

TEST(IceAgentCore, PeerReflexiveRemoteAndTriggeredChecks) {
  // b only learns of a through a's checks (no candidate of a was trickled).
  Net n;
  n.one_host_each();
  auto lb = Net::locals(n.b);
  n.a.start(false, "bbbb", n.b.local_pwd(), n.now);
  n.b.start(true, "aaaa", n.a.local_pwd(), n.now);
  n.a.add_remote(lb[0], n.now);
  for (int i = 0; i < 200 && !(n.a.selected() && n.b.selected()); ++i) n.step();
  ASSERT_TRUE(n.a.selected() && n.b.selected());
  EXPECT_EQ(n.b.selected()->remote.kind, CandidateKind::PeerReflexive);
  EXPECT_EQ(n.b.selected()->remote.addr, addr("10.0.0.1:1000"));
}

// A relay-only side (a: one TURN allocation, whose relayed address its
// datagrams come from) and a side with a host candidate (b), which learns
// a's address from a's check unless a's candidate was signalled first. The
// signalled candidate names a peer-reflexive address whenever it comes, with
// its own priority; a signalled name is never changed, and a candidate of
// another address stays apart.
TEST(IceAgentCore, SignalledCandidateNamesAPeerReflexiveAddress) {
  enum class When { BeforeTheCheck, AfterTheCheck, AfterTheChoice };
  struct Told {
    CandidateKind kind;
    const char* addr;
  };
  struct Case {
    const char* name;
    When when;
    std::vector<Told> told;       // what b is told of a, in this order
    CandidateKind kind;           // of b's selected remote candidate in the end
    std::size_t remotes;          // b's remote candidates in the end
  };
  const char* relayed = "198.51.100.7:5000";
  const Case cases[] = {
      {"relay first", When::BeforeTheCheck, {{CandidateKind::Relayed, relayed}}, CandidateKind::Relayed, 1},
      {"relay after the check", When::AfterTheCheck, {{CandidateKind::Relayed, relayed}}, CandidateKind::Relayed, 1},
      {"relay after the choice", When::AfterTheChoice, {{CandidateKind::Relayed, relayed}}, CandidateKind::Relayed, 1},
      {"host after the check", When::AfterTheCheck, {{CandidateKind::Host, relayed}}, CandidateKind::Host, 1},
      {"host, then relay of the address", When::BeforeTheCheck,
       {{CandidateKind::Host, relayed}, {CandidateKind::Relayed, relayed}}, CandidateKind::Host, 1},
      {"another address after the choice", When::AfterTheChoice, {{CandidateKind::Relayed, "198.51.100.7:5001"}},
       CandidateKind::PeerReflexive, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Net n;
    n.delay = 5ms;
    n.a_socks = {{7, addr(relayed)}};
    n.b_socks = {{0, addr("10.0.0.2:2000")}};
    n.a.add_relay(7, addr(relayed), addr("10.0.0.1:1000"), 65535);
    n.b.add_host(0, n.b_socks[0], 65535);
    Net::locals(n.a);
    const auto lb = Net::locals(n.b);
    n.a.start(true, "bbbb", n.b.local_pwd(), n.now);
    n.b.start(false, "aaaa", n.a.local_pwd(), n.now);
    n.a.add_remote(lb[0], n.now);
    std::vector<Candidate> told;
    for (const auto& t : c.told) {
      Candidate k;
      k.kind = t.kind;
      k.addr = addr(t.addr);
      k.priority = candidate_priority(t.kind, 65535);
      k.foundation = t.kind == CandidateKind::Host ? "19" : "37";
      if (t.kind == CandidateKind::Relayed) k.related = addr("0.0.0.0:9");
      told.push_back(*Candidate::parse(k.to_text()));
    }
    const auto tell = [&] {
      for (const auto& k : told) n.b.add_remote(k, n.now);
    };
    if (c.when == When::BeforeTheCheck) tell();
    if (c.when == When::AfterTheCheck) {
      for (int i = 0; i < 200 && n.b.remote_candidates().empty(); ++i) n.step();
      ASSERT_EQ(n.b.remote_candidates().size(), 1u);
      EXPECT_EQ(n.b.remote_candidates()[0].kind, CandidateKind::PeerReflexive);
      ASSERT_FALSE(n.b.selected());
      tell();
    }
    for (int i = 0; i < 200 && !(n.a.selected() && n.b.selected()); ++i) n.step();
    ASSERT_TRUE(n.a.selected() && n.b.selected());
    if (c.when == When::AfterTheChoice) {
      EXPECT_EQ(n.b.selected()->remote.kind, CandidateKind::PeerReflexive);
      tell();
    }
    const auto sel = n.b.selected();
    EXPECT_EQ(sel->remote.addr, addr(relayed));
    EXPECT_EQ(sel->remote.kind, c.kind);
    EXPECT_EQ(n.b.remote_candidates().size(), c.remotes);
    if (c.kind != CandidateKind::PeerReflexive) EXPECT_EQ(sel->remote, told[0]);
    // The pair goes on carrying data and consent checks.
    const std::vector<std::uint8_t> quic = {0xc0, 1, 2, 3};
    EXPECT_EQ(n.b.handle_datagram(0, addr(relayed), quic, n.now), Inbound::AppData);
    for (int i = 0; i < 100; ++i) n.step(100ms);
    EXPECT_EQ(n.a.state(), IceState::Connected);
    EXPECT_EQ(n.b.state(), IceState::Connected);
  }
}

TEST(IceAgentCore, LocalCandidateAddedAfterTheStartIsChecked) {
  // A TURN allocation that completes after the checks began.
  Net n;
  n.a_socks = {{7, addr("10.0.0.1:1000")}};
  n.b_socks = {{0, addr("10.0.0.2:2000")}};
  n.b.add_host(0, n.b_socks[0], 65535);
  auto lb = Net::locals(n.b);
  n.a.start(true, "bbbb", n.b.local_pwd(), n.now);
  n.b.start(false, "aaaa", n.a.local_pwd(), n.now);
  n.a.add_remote(lb[0], n.now);
  for (int i = 0; i < 20; ++i) n.step(100ms);
  EXPECT_FALSE(n.a.selected());
  n.a.add_relay(7, n.a_socks[7], addr("192.0.2.9:5000"), 65535);
  for (int i = 0; i < 200 && !(n.a.selected() && n.b.selected()); ++i) n.step();
  ASSERT_TRUE(n.a.selected() && n.b.selected());
  EXPECT_EQ(n.a.selected()->local.kind, CandidateKind::Relayed);
  EXPECT_EQ(n.a.selected()->socket, 7u);
}

// A process held for a while (stopped, then continued) reads what sat in its
// socket meanwhile before its timers run: datagrams read once the failed
// timeout has passed since the pair was last heard from keep nothing alive,
// and the agent fails at once; read within it, they hold the pair as any.
TEST(IceAgentCore, DatagramsReadAfterTheFailedTimeoutDoNotKeepThePair) {
  for (const auto held : {20s, 8s}) {
    Net n;
    n.one_host_each();
    auto la = Net::locals(n.a), lb = Net::locals(n.b);
    n.start(la, lb);
    for (int i = 0; i < 200 && !(n.a.selected() && n.b.selected()); ++i) n.step();
    ASSERT_TRUE(n.a.selected() && n.b.selected());
    for (int i = 0; i < 20; ++i) n.step(100ms);
    (void)states(n.a);
    // Data b sent at that moment waits in a's socket while a is held.
    const std::vector<std::vector<std::uint8_t>> waiting{{0xc0, 1, 2, 3}, {0x40, 4, 5}};
    n.now += held;
    std::vector<Inbound> read;
    for (const auto& d : waiting) read.push_back(n.a.handle_datagram(0, addr("10.0.0.2:2000"), d, n.now));
    if (held == 20s) {
      EXPECT_EQ(n.a.state(), IceState::Failed) << held.count();
      EXPECT_EQ(states(n.a), (std::vector{IceState::Failed}));
      EXPECT_EQ(read.back(), Inbound::Dropped);
      EXPECT_FALSE(n.a.poll_timeout()) << "nothing is left to do";
    } else {
      EXPECT_EQ(read.back(), Inbound::AppData);
      n.a.handle_timeout(n.now);
      EXPECT_EQ(n.a.state(), IceState::Connected);
      EXPECT_TRUE(states(n.a).empty());
    }
  }
}

TEST(IceAgentCore, FailsWhenNothingAnswers) {
  Net n;
  n.a_socks = {{0, addr("10.0.0.1:1000")}};
  n.a.add_host(0, n.a_socks[0], 65535);
  n.a.start(true, "bbbb", "remote-password-000000000", n.now);
  n.a.add_remote(*Candidate::parse("candidate:1 1 udp 2130706431 10.0.0.99 9 typ host"), n.now);
  (void)states(n.a);
  for (int i = 0; i < 400 && n.a.state() != IceState::Failed; ++i) n.step(100ms);
  EXPECT_EQ(n.a.state(), IceState::Failed);
  EXPECT_FALSE(n.a.selected());
}

TEST(IceAgentCore, ClosedAgentSendsNothing) {
  Net n;
  n.a_socks = {{0, addr("10.0.0.1:1000")}};
  n.a.add_host(0, n.a_socks[0], 65535);
  n.a.start(true, "bbbb", "remote-password-000000000", n.now);
  n.a.close();
  while (n.a.poll_transmit()) {
  }
  n.a.gather_reflexive(0, addr("10.0.0.53:3478"), n.now);
  n.a.add_remote(*Candidate::parse("candidate:1 1 udp 2130706431 10.0.0.99 9 typ host"), n.now);
  n.now += 5s;
  n.a.handle_timeout(n.now);
  EXPECT_FALSE(n.a.poll_transmit());
  EXPECT_FALSE(n.a.gathering());
}

TEST(IceAgentCore, WrongPasswordIsNeverAnswered) {
  Net n;
  n.one_host_each();
  auto lb = Net::locals(n.b);
  n.a.start(true, "bbbb", "not-the-password-of-b-at-all", n.now);
  n.b.start(false, "aaaa", n.a.local_pwd(), n.now);
  n.a.add_remote(lb[0], n.now);
  for (int i = 0; i < 100; ++i) n.step();
  EXPECT_FALSE(n.a.selected());
  EXPECT_FALSE(n.b.selected());
}

// Both ends must join the same two allocations in each lane: the dialer's
// local list is the listener's remote one, the selected pair is left out,
// only relays of the selected relays' IPs count, in address order.
TEST(IceRelayLanes, BothSidesPairTheSameAllocations) {
  const auto relay = [](const char* a) {
    Candidate c;
    c.kind = CandidateKind::Relayed;
    c.addr = addr(a);
    return c;
  };
  const auto host = [](const char* a) {
    Candidate c;
    c.addr = addr(a);
    return c;
  };
  // Dialer's relays (one on another server), listener's relays (one
  // trickled twice, a host candidate), both in arrival order.
  const std::vector<Candidate> dialer = {relay("10.0.0.1:5003"), relay("10.0.0.1:5001"), relay("10.0.0.9:7000"),
                                         relay("10.0.0.1:5002"), relay("10.0.0.1:5000")};
  const std::vector<Candidate> listener = {relay("10.0.0.1:6002"), host("192.168.1.5:4000"), relay("10.0.0.1:6000"),
                                           relay("10.0.0.1:6001"), relay("10.0.0.1:6002")};
  SelectedPair at_dialer{dialer[1], listener[3], 0, std::nullopt};    // 5001 - 6001
  SelectedPair at_listener{listener[3], dialer[1], 0, std::nullopt};  // the same pair
  const auto d = relay_lane_pairs(at_dialer, dialer, listener);
  const auto l = relay_lane_pairs(at_listener, listener, dialer);
  // 5000-6000 and 5002-6002; 5003 has no partner, 10.0.0.9 is another server.
  ASSERT_EQ(d.size(), 2u);
  ASSERT_EQ(l.size(), 2u);
  const std::pair<const char*, const char*> want[] = {{"10.0.0.1:5000", "10.0.0.1:6000"},
                                                      {"10.0.0.1:5002", "10.0.0.1:6002"}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(dialer[d[i].first].addr, addr(want[i].first)) << i;
    EXPECT_EQ(listener[d[i].second].addr, addr(want[i].second)) << i;
    EXPECT_EQ(listener[l[i].first].addr, addr(want[i].second)) << i;
    EXPECT_EQ(dialer[l[i].second].addr, addr(want[i].first)) << i;
  }
  // No lanes unless both ends of the selected pair are relayed, nor against
  // a peer with one allocation.
  EXPECT_TRUE(relay_lane_pairs(SelectedPair{dialer[1], host("192.168.1.5:4000"), 0, std::nullopt}, dialer, listener)
                  .empty());
  EXPECT_TRUE(relay_lane_pairs(at_dialer, dialer, std::vector<Candidate>{listener[3]}).empty());
}

TEST(IceCandidate, TextFormRoundTripsAndRefusals) {
  Candidate c;
  c.foundation = "3";
  c.priority = candidate_priority(CandidateKind::Relayed, 65535);
  c.kind = CandidateKind::Relayed;
  c.addr = addr("[2001:db8::5]:3478");
  c.related = addr("192.0.2.1:5000");
  EXPECT_EQ(c.to_text(), "candidate:3 1 udp 16777215 2001:db8::5 3478 typ relay raddr 192.0.2.1 rport 5000");
  EXPECT_EQ(*Candidate::parse(c.to_text()), c);
  EXPECT_EQ(candidate_priority(CandidateKind::Host, 65535), 2130706431u);

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"word", "invalid candidate text"},
      {"candidate:1 1 tcp 1 10.0.0.1 9 typ host tcptype active", "unsupported candidate transport"},
      {"candidate:1 1 udp 1 host.local 9 typ host", "invalid candidate text"},
      {"candidate:1 1 udp 1 10.0.0.1 70000 typ host", "invalid candidate text"},
      {"candidate:1 1 udp 1 10.0.0.1 9 typ weird", "invalid candidate text"},
      {"a=candidate:1 1 UDP 7 10.0.0.1 9 typ srflx raddr 0.0.0.0 rport 0 generation 0", nullptr},
  };
  for (const auto& k : cases) {
    auto r = Candidate::parse(k.text);
    if (k.error) {
      ASSERT_FALSE(r) << k.text;
      EXPECT_EQ(r.error().text, k.error) << k.text;
    } else {
      ASSERT_TRUE(r) << k.text;
      EXPECT_EQ(r->kind, CandidateKind::ServerReflexive);
    }
  }
}

TEST(IceUrl, ParsesStunAndTurnForms) {
  struct Case {
    const char* url;
    const char* host_port;  // or the error text
    bool ok;
  } cases[] = {
      {"stun:127.0.0.1:3478", "127.0.0.1:3478", true},
      {"stun:signal.example", "signal.example:3478", true},
      {"turn:[::1]:5349?transport=udp", "[::1]:5349", true},
      {"turns:host:5349", "unknown ICE server URL scheme", false},
      {"http://host", "unknown ICE server URL scheme", false},
      {"stun:", "missing host in ICE server URL", false},
      {"stun:host:", "invalid port in ICE server URL", false},
      {"stun:host:99999", "invalid port in ICE server URL: port 99999 is not a number from 1 to 65535", false},
      {"turn:127.0.0.1:86537?transport=udp",
       "invalid port in ICE server URL: port 86537 is not a number from 1 to 65535", false},
      {"stun:[::1]:0", "invalid port in ICE server URL: port 0 is not a number from 1 to 65535", false},
      {"stun:host:+3478", "invalid port in ICE server URL: port +3478 is not a number from 1 to 65535", false},
      {"stun:host:03478", "host:3478", true},
      {"stun:127.0.0.1:22999:22001",
       "invalid port in ICE server URL: port 22999:22001 is not a number from 1 to 65535", false},
      {"stun:2001:db8::1", "missing host in ICE server URL", false},
      {"stun:127.0.0[x]1:3478", "missing host in ICE server URL", false},
      {"stun:[::1[]:3478", "missing host in ICE server URL", false},
      {"turn:host:3478?transport=tcp", "only UDP ICE servers are supported", false},
  };
  for (const auto& k : cases) {
    auto r = parse_ice_url(k.url);
    ASSERT_EQ(r.has_value(), k.ok) << k.url;
    EXPECT_EQ(k.ok ? r->host_port() : r.error().text, k.host_port) << k.url;
  }
}
