/*
 * Runs decide_route over combinations of options and checks that each yields the expected route
 * plan or a refusal. The options, a receiver flag, a budget text and an interface resolver go in;
 * a route kind, a plan and notices come out, and a refusal also reaches the options' callback.
 * Further tests cover the helpers that map an earlier path to a rung, name a link and keep
 * diagnostics rows. Those rows are process-wide state, so the last test switches recording off
 * when it ends.
 */
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/route_choice.hpp>

#include <gtest/gtest.h>

namespace zorva::agent {
namespace {

using Kind = RouteDecision::Kind;
using P = Phase;
using std::chrono::milliseconds;

// One row holds a set of options and the decision expected from them. When error is set, the loop
// moves on before it reads kind, ws_relay, phases or label; for LAN rows it skips phases and
// label.
struct PolicyCase {
  const char* name;
  TransportMode transport;
  bool force_relay, force_turn, no_fallback, multiconnect, lan;
  Kind kind;
  bool ws_relay;
  std::vector<Phase> phases;
  const char* label;
  const char* error;  // nullptr when the decision succeeds
};

TEST(RouteChoiceTest, PolicyTable) {
  const auto A = TransportMode::Auto, Q = TransportMode::Quic, H = TransportMode::Https;
  const std::vector<Phase> all{P::Ice, P::HttpsDirect, P::HttpsRelay, P::WsRelay};
  const char* turn_err =
      "route policy 'TURN relay only' has no path on the HTTPS (TCP) transport — switch the transport "
      "setting to UDP, or pick another connection policy";
  const char* lan_turn_err =
      "route policy 'TURN relay only' has no path in LAN mode, which connects straight to the peer — leave LAN "
      "mode off, or pick another connection policy";
  // Rows that set several switches pin down which one wins. On Auto, relay beats TURN and TURN
  // beats no-fallback, so TURN with no-fallback leaves Ice alone. On HTTPS, TURN refuses even when
  // relay is set, and relay beats no-fallback, which leaves HttpsRelay and then WsRelay.
  const PolicyCase cases[] = {
      {"auto plain", A, false, false, false, false, false, Kind::Ladder, false, all, "auto", nullptr},
      {"auto relay", A, true, false, false, false, false, Kind::QuicOnce, true, {P::WsRelay}, "quic", nullptr},
      {"auto relay wins over turn", A, true, true, true, false, false, Kind::QuicOnce, true, {P::WsRelay}, "quic", nullptr},
      {"auto turn", A, false, true, false, false, false, Kind::Ladder, false, {P::Ice}, "auto", nullptr},
      {"auto turn wins over no-fallback", A, false, true, true, false, false, Kind::Ladder, false, {P::Ice}, "auto",
       nullptr},
      {"auto no-fallback", A, false, false, true, false, false, Kind::Ladder, false, {P::Ice, P::HttpsDirect}, "auto",
       nullptr},
      {"auto multiconnect", A, false, false, false, true, false, Kind::QuicOnce, false, {P::Ice}, "quic", nullptr},
      {"auto multiconnect turn", A, false, true, false, true, false, Kind::QuicOnce, false, {P::Ice}, "quic", nullptr},
      {"auto multiconnect no-fallback", A, false, false, true, true, false, Kind::QuicOnce, false, {P::Ice}, "quic", nullptr},
      {"auto multiconnect relay", A, true, false, false, true, false, Kind::QuicOnce, true, {P::WsRelay}, "quic", nullptr},
      {"quic", Q, false, false, false, false, false, Kind::QuicOnce, false, {P::Ice}, "quic", nullptr},
      {"quic turn", Q, false, true, true, false, false, Kind::QuicOnce, false, {P::Ice}, "quic", nullptr},
      {"quic relay", Q, true, false, false, false, false, Kind::QuicOnce, true, {P::WsRelay}, "quic", nullptr},
      {"https plain", H, false, false, false, false, false, Kind::Ladder, false,
       {P::HttpsDirect, P::HttpsRelay, P::WsRelay}, "https", nullptr},
      {"https turn", H, false, true, false, false, false, Kind::Ladder, false, {}, "", turn_err},
      {"https turn before relay", H, true, true, true, false, false, Kind::Ladder, false, {}, "", turn_err},
      {"https relay", H, true, false, false, false, false, Kind::Ladder, false, {P::HttpsRelay, P::WsRelay}, "https",
       nullptr},
      {"https relay before no-fallback", H, true, false, true, false, false, Kind::Ladder, false,
       {P::HttpsRelay, P::WsRelay}, "https", nullptr},
      {"https no-fallback", H, false, false, true, false, false, Kind::Ladder, false, {P::HttpsDirect}, "https",
       nullptr},
      {"lan ignores transport", H, true, false, true, true, true, Kind::Lan, false, {}, "", nullptr},
      // LAN mode connects straight to the peer, which a forced TURN relay
      // is there to prevent.
      {"lan with turn", H, true, true, true, true, true, Kind::Lan, false, {}, "", lan_turn_err},
      {"lan with turn on auto", A, false, true, false, false, true, Kind::Lan, false, {}, "", lan_turn_err},
  };
  for (const auto& c : cases) {
    RouteOptions o;
    o.transport = c.transport;
    o.force_relay = c.force_relay;
    o.force_turn = c.force_turn;
    o.no_fallback = c.no_fallback;
    o.multiconnect = c.multiconnect;
    o.lan = c.lan;
    // Declared inside the loop so that each row starts empty: a refused row must report exactly
    // one refusal, a successful one none.
    std::vector<RouteRefusal> told;
    o.on_refusal = [&](const RouteRefusal& r) { told.push_back(r); };
    auto d = decide_route(o, /*receiver=*/true, nullptr, [](const auto&) { return std::vector<SelectedInterface>{}; });
    if (c.error) {
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error().text, c.error) << c.name;
      // Refused for good, with no path whatever its text reads: no new
      // attempt changes the options.
      EXPECT_EQ(error_class(d.error()), ErrorCode::NoPath) << c.name;
      EXPECT_TRUE(marked_never_again(d.error())) << c.name;
      EXPECT_FALSE(is_retryable(d.error())) << c.name;
      // Compares pointers, not text. This works because the rows store the very pointers declared
      // above; a separate copy of the LAN text could be taken for the HTTPS refusal.
      const auto kind = c.error == lan_turn_err ? RouteRefusal::Kind::TurnOnlyInLan : RouteRefusal::Kind::TurnOnlyOnHttps;
      EXPECT_EQ(told, (std::vector<RouteRefusal>{{kind, {}}})) << c.name;
      continue;
    }
    EXPECT_TRUE(told.empty()) << c.name;
    ASSERT_TRUE(d) << c.name << ": " << d.error().text;
    EXPECT_EQ(d->kind, c.kind) << c.name;
    EXPECT_EQ(d->ws_relay, c.ws_relay) << c.name;
    if (c.kind != Kind::Lan) {
      EXPECT_EQ(d->plan.phases, c.phases) << c.name;
      EXPECT_EQ(d->plan.label, c.label) << c.name;
      // A forced QUIC transport's one phase, with this side's own relay
      // switches.
      EXPECT_EQ(d->plan.forced, c.kind == Kind::QuicOnce) << c.name;
    }
    // Only Auto has to replace its transport to bond, so "auto multiconnect relay" expects one
    // notice, while "lan ignores transport" also sets multiconnect and expects none. The size is
    // asserted first so that index 0 exists.
    bool notice = c.multiconnect && c.transport == A && !c.lan;
    ASSERT_EQ(d->notices.size(), notice ? 1u : 0u) << c.name;
    if (notice)
      EXPECT_EQ(d->notices[0], "[multiconnect] transport 'auto' can't choose a bonding mode; using QUIC\n");
  }
}

TEST(RouteChoiceTest, HttpsBudgets) {
  struct Case {
    const char* value;
    std::optional<milliseconds> budget;
  };
  // Surrounding blanks and one leading plus are accepted, so " 42 " gives 42 ms. Zero lifts the
  // budget, hence nullopt, while unset, negative or non-numeric text gives 8000 ms. The last value
  // is 2 to the power 64, one more than an unsigned 64-bit integer holds: wrapped, it would become
  // 0 and lift the budget, so the default must come back instead.
  const Case cases[] = {{nullptr, milliseconds(8000)}, {"0", std::nullopt},          {"+2500", milliseconds(2500)},
                        {" 42 ", milliseconds(42)},    {"-5", milliseconds(8000)},   {"abc", milliseconds(8000)},
                        {"++1", milliseconds(8000)},   {"", milliseconds(8000)},
                        {"18446744073709551616", milliseconds(8000)}};
  for (const auto& c : cases) {
    RouteOptions o;
    auto d = decide_route(o, false, c.value, nullptr);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->plan.https_budget, c.budget) << (c.value ? c.value : "(unset)");
    // With HTTPS forced, the budget stays at 5000 ms whatever the text says, even for "0".
    o.transport = TransportMode::Https;
    auto h = decide_route(o, false, c.value, nullptr);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->plan.https_budget, milliseconds(5000));
  }
}

TEST(RouteChoiceTest, HttpsBondingInterfaces) {
  RouteOptions o;
  o.transport = TransportMode::Https;
  o.multiconnect = true;
  o.interfaces = {*IpAddress::parse("192.0.2.1"), *IpAddress::parse("2001:db8::1")};
  int calls = 0;
  // Finds no usable interface and counts how often it is asked. The sending side must then fail
  // instead of going on unbonded, and the counter shows that a receiver with the same options
  // never asks.
  auto none = [&](const std::vector<IpAddress>&) { ++calls; return std::vector<SelectedInterface>{}; };
  auto d = decide_route(o, false, nullptr, none);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text,
            "multiconnect: none of the requested interfaces [192.0.2.1, 2001:db8::1] are usable local addresses "
            "right now — run `zorva interfaces` to see what's available");
  // The receiver bonds nothing and asks nothing.
  calls = 0;
  auto r = decide_route(o, true, nullptr, none);
  ASSERT_TRUE(r);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(r->plan.interfaces.empty());

  // The second entry has neither name nor index, which the notice prints as [?]. Its address was
  // not requested, so the plan follows the resolver's answer, not the requested list.
  auto two = [](const std::vector<IpAddress>&) {
    return std::vector<SelectedInterface>{{"eth0", 2, *IpAddress::parse("192.0.2.1")},
                                          {"", std::nullopt, *IpAddress::parse("198.51.100.1")}};
  };
  auto b = decide_route(o, false, nullptr, two);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->plan.interfaces.size(), 2u);
  ASSERT_EQ(b->notices.size(), 1u);
  EXPECT_EQ(b->notices[0], "[multiconnect] bonding 2 interfaces: 192.0.2.1 [eth0 if#2], 198.51.100.1 [?]\n");

  // A single link is enough to go on with a warning; only an empty answer was refused above.
  o.interfaces.clear();
  auto one = [](const std::vector<IpAddress>&) {
    return std::vector<SelectedInterface>{{"eth0", 2, *IpAddress::parse("192.0.2.1")}};
  };
  auto s = decide_route(o, false, nullptr, one);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->notices.size(), 1u);
  EXPECT_EQ(s->notices[0],
            "[multiconnect] only 1 usable interface(s) resolved — bonding needs ≥2 separate links to help; "
            "continuing on the available one(s)\n");
}

TEST(RouteChoiceTest, FirstRungAndLabels) {
  // Having no earlier path gives 4, which is not the same as a recorded path of kind 0: that one
  // counts like direct QUIC and gives 0.
  EXPECT_EQ(first_rung(std::nullopt), 4);
  EXPECT_EQ(first_rung(PreviousPath{kPathQuic, false}), 0);
  EXPECT_EQ(first_rung(PreviousPath{kPathHttps, false}), 1);
  EXPECT_EQ(first_rung(PreviousPath{kPathHttps, true}), 2);
  EXPECT_EQ(first_rung(PreviousPath{kPathQuic, true}), 3);  // TURN counts as relayed
  EXPECT_EQ(first_rung(PreviousPath{0, false}), 0);

  // One link is changed step by step, so each label depends on the assignments before it. Direct
  // QUIC gets the v6 suffix, relayed HTTPS does not. At the end relayed is still true, so turn has
  // to take precedence over it to give quic-turn instead of ws-relay.
  PeerLink l;
  l.path_kind = kPathQuic;
  l.path_family = kFamilyV6;
  EXPECT_EQ(transport_label(l), "quic-direct-v6");
  l.path_family = kFamilyV4;
  EXPECT_EQ(transport_label(l), "quic-direct");
  l.path_kind = kPathHttps;
  EXPECT_EQ(transport_label(l), "https-direct");
  l.relayed = true;
  l.path_family = kFamilyV6;
  EXPECT_EQ(transport_label(l), "https-relay");
  l.path_kind = kPathQuic;
  EXPECT_EQ(transport_label(l), "ws-relay");
  l.turn = true;
  EXPECT_EQ(transport_label(l), "quic-turn");

  EXPECT_EQ(phase_display_name(Phase::HttpsRelay), "the HTTPS rendezvous relay");
  EXPECT_EQ(phase_from_rung_name("https-relay"), Phase::HttpsRelay);
  EXPECT_EQ(phase_from_rung_name("lan"), std::nullopt);
}

TEST(RouteChoiceTest, DiagnosticsBufferKeepsNewest2048) {
  PeerLink l;
  l.role = true;
  l.rungs = {{"ice", 12, "Timeout"}, {"https", 3, ""}};
  auto row = make_connect_row(l, 77, "wifi");
  EXPECT_EQ(row.role, "receiver");
  EXPECT_EQ(row.transport, "quic-direct");
  EXPECT_EQ(row.subflows, 1u);
  EXPECT_EQ(row.rungs.size(), 2u);

  set_diagnostics_enabled(false);
  record_connect_row(row);
  EXPECT_TRUE(diagnostics_rows().empty());
  set_diagnostics_enabled(true);
  // Records one row more than the buffer holds, numbered 0 to 2048 through ts. Row 0 must be
  // pushed out, which leaves 2048 rows, oldest first.
  for (std::uint64_t i = 0; i < 2049; ++i) {
    row.ts = i;
    record_connect_row(row);
  }
  auto rows = diagnostics_rows();
  ASSERT_EQ(rows.size(), 2048u);
  EXPECT_EQ(rows.front().ts, 1u);
  EXPECT_EQ(rows.back().ts, 2048u);
  // Switching off also empties the buffer, so no rows remain for later tests.
  set_diagnostics_enabled(false);
  EXPECT_TRUE(diagnostics_rows().empty());
}

}  // namespace
}  // namespace zorva::agent
