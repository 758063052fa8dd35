#include <zorva/transport/bbr3_controller.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace zt = zorva::transport;
using namespace std::chrono_literals;
using zt::Bbr3Phase;

namespace {

zt::Bbr3Time ms(double v) {
  return std::chrono::duration_cast<zt::Bbr3Time>(std::chrono::duration<double, std::milli>(v));
}

// A controller that has measured `bw` bytes/s over `rtt` and sits in `phase`.
zt::Bbr3Controller measured(Bbr3Phase phase, std::uint64_t bw, zt::Bbr3Time rtt) {
  zt::Bbr3Controller c(1200);
  auto& s = c.mutable_state();
  s.phase = phase;
  s.bw_current = bw;
  s.min_rtt = rtt;
  s.min_rtt_stamp = ms(0);
  return c;
}

}  // namespace

TEST(Bbr3Controller, StartupWindowGrowsByAckedBytesToTheGainTarget) {
  zt::Bbr3Controller c = zt::Bbr3Factory{}.build(1200);
  EXPECT_EQ(c.window(), 38400u);
  EXPECT_EQ(c.initial_window(), 38400u);
  EXPECT_EQ(c.metrics().ssthresh, std::nullopt);
  c.on_sent(ms(0), 1200, 1);
  // No RTT sample yet: target = 38,400 × 2.77 = 106,368, approached in steps of the acked bytes.
  c.on_ack(ms(1), 30000, false, std::nullopt);
  EXPECT_EQ(c.window(), 68400u);
  c.on_ack(ms(2), 30000, false, std::nullopt);
  EXPECT_EQ(c.window(), 98400u);
  c.on_ack(ms(3), 30000, false, std::nullopt);
  EXPECT_EQ(c.window(), 106368u);
  // A copy is independent.
  zt::Bbr3Controller copy = c;
  copy.on_congestion_event(ms(4), true, 1200);
  EXPECT_EQ(copy.window(), 4800u);
  EXPECT_EQ(c.window(), 106368u);
}

TEST(Bbr3Controller, LowerTargetCutsAtOnceAndTheFloorHolds) {
  // BDP = 0.01 s × 1,000,000 B/s = 10,000; the ProbeBwDown target is 0.9 × BDP = 9,000.
  auto c = measured(Bbr3Phase::ProbeBwDown, 1'000'000, 10ms);
  c.mutable_state().cwnd = 200'000;
  c.on_ack(ms(1), 1200, false, 10ms);
  EXPECT_EQ(c.window(), 9000u);
  // A cap below the floor still leaves 4 × MTU.
  c.mutable_state().inflight_hi = 1000;
  EXPECT_EQ(c.window(), 4800u);
  c.on_mtu_update(1500);
  EXPECT_EQ(c.window(), 6000u);
  EXPECT_EQ(c.metrics().congestion_window, 6000u);
  EXPECT_EQ(c.metrics().pacing_rate_bps, 8'000'000u);
}

// Each acknowledgement samples the bandwidth on its own: the lower of the
// latest send's rate (its bytes over the time since the send before it) and
// its own rate (its bytes over the time since the acknowledgement before
// it); the estimate is the highest sample that was neither 0 nor unbounded,
// from acknowledgements that were not application-limited.
TEST(Bbr3Controller, EachAckSamplesTheLowerOfTheSendAndAckRates) {
  struct Event {
    bool ack;
    zt::Bbr3Time at;
    std::uint64_t bytes;
    bool app_limited = false;
  };
  auto send = [](zt::Bbr3Time at, std::uint64_t bytes) { return Event{false, at, bytes}; };
  auto ack = [](zt::Bbr3Time at, std::uint64_t bytes, bool app_limited = false) {
    return Event{true, at, bytes, app_limited};
  };
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 62;
  struct Case {
    const char* name;
    std::vector<Event> trace;
    std::uint64_t bw;
  };
  const Case cases[] = {
      {"one send: no send rate, no sample", {send(0ms, 1200), ack(10ms, 1200), ack(11ms, 1200)}, 0},
      {"the first ack has none before it: no sample", {send(0ms, 1000), send(1ms, 1000), ack(10ms, 5000)}, 0},
      {"the ack rate is the lower", {send(0ms, 1000), send(1ms, 1000), ack(10ms, 1000), ack(12ms, 1000)}, 500'000},
      {"the send rate is the lower", {send(0ms, 1000), send(4ms, 1000), ack(10ms, 2000), ack(11ms, 2000)}, 250'000},
      // The latest send alone sets the send rate, not the sends since the
      // acknowledged ones.
      {"the latest send's rate",
       {send(0ms, 1000), send(1ms, 1000), send(9ms, 4000), ack(10ms, 1000), ack(10500us, 3000)},
       500'000},
      {"two acks at one instant: ack rate 0, no sample",
       {send(0ms, 1000), send(1ms, 1000), ack(10ms, 1000), ack(10ms, 1000)}, 0},
      {"two sends at one instant: the send rate is unbounded, the ack rate counts",
       {send(0ms, 1000), send(0ms, 1000), ack(5ms, 1000), ack(6ms, 3000)}, 3'000'000},
      // Acknowledgements close together sample high ack rates; the send rate
      // caps them, and the highest sample stays when a lower one follows.
      {"compressed acks capped by the send rate, the highest kept",
       {send(0ms, 1000), send(1ms, 1000), ack(10ms, 1000), ack(10100us, 1000), ack(10200us, 1000), ack(14ms, 1000)},
       1'000'000},
      {"a lower later sample keeps the higher",
       {send(0ms, 1000), send(1ms, 1000), ack(10ms, 1000), ack(11ms, 1000), send(12ms, 1000), send(22ms, 1000),
        ack(30ms, 1000), ack(40ms, 1000)},
       1'000'000},
      {"application-limited acks never raise it",
       {send(0ms, 1000), send(1ms, 1000), ack(10ms, 1000), ack(11ms, 1000, true), ack(12ms, 50'000, true)}, 0},
      {"a limited ack between two counted ones",
       {send(0ms, 1000), send(1ms, 1000), ack(10ms, 1000), ack(10500us, 1000, true), ack(11ms, 400)}, 800'000},
      // Both rates beyond 64 bits saturate: the largest value is no sample.
      {"both rates saturate: no sample",
       {send(0ms, kHuge), send(1ns, kHuge), ack(10ms, kHuge), ack(10ms + 1ns, kHuge)}, 0},
      {"a saturated send rate leaves the ack rate",
       {send(0ms, kHuge), send(1ns, kHuge), ack(10ms, 1000), ack(11ms, 2000)}, 2'000'000},
  };
  for (const auto& k : cases) {
    zt::Bbr3Controller c(1200);
    std::uint64_t pn = 0;
    for (const auto& e : k.trace) {
      if (e.ack)
        c.on_ack(e.at, e.bytes, e.app_limited, 10ms);
      else
        c.on_sent(e.at, e.bytes, ++pn);
    }
    // Within a byte per second: the rates are doubles, truncated.
    EXPECT_NEAR(static_cast<double>(c.state().bw_current), static_cast<double>(k.bw), 1.0) << k.name;
    EXPECT_EQ(c.bandwidth(), c.state().bw_current) << k.name;
  }
  // The sampler's own inputs: the latest two sends and acknowledgements.
  zt::Bbr3Controller c(1200);
  c.on_sent(ms(0), 1000, 1);
  c.on_sent(ms(2), 3000, 2);
  c.on_ack(ms(5), 1000, false, std::nullopt);
  c.on_ack(ms(7), 1000, false, std::nullopt);
  const auto& s = c.state();
  EXPECT_EQ(s.total_sent, 4000u);
  EXPECT_EQ(s.prev_total_sent, 1000u);
  EXPECT_EQ(s.prev_sent, ms(0));
  EXPECT_EQ(s.last_sent, ms(2));
  EXPECT_EQ(s.prev_ack, ms(5));
  EXPECT_EQ(s.last_ack, ms(7));
  // 1.5 MB/s sent, 0.5 MB/s acked.
  EXPECT_NEAR(static_cast<double>(zt::bbr3_bandwidth_sample(s, ms(7), 1000)), 500'000.0, 1.0);
  EXPECT_EQ(zt::bbr3_bandwidth_sample(s, ms(5), 1000), 0u);        // no ack before `now`
}

TEST(Bbr3Controller, StartupExitsAfterThreeRoundsWithoutGrowth) {
  auto c = measured(Bbr3Phase::Startup, 1'000'000, 10ms);
  std::uint64_t pn = 0;
  auto round = [&](int i) {
    c.on_sent(ms(10 * i), 1200, ++pn);
    c.on_end_acks(ms(10 * i + 5), 0, pn);
  };
  round(0);  // growth from 0 to 1 MB/s
  EXPECT_EQ(c.state().full_bw, 1'000'000u);
  round(1);
  round(2);
  EXPECT_EQ(c.state().phase, Bbr3Phase::Startup);
  round(3);  // third round without 25 % growth
  EXPECT_EQ(c.state().full_bw_count, 3u);
  EXPECT_EQ(c.state().phase, Bbr3Phase::Drain);
  // Drain ends once in-flight is at most one BDP (10,000 bytes).
  c.on_sent(ms(50), 1200, ++pn);
  c.on_end_acks(ms(55), 20'000, pn);
  EXPECT_EQ(c.state().phase, Bbr3Phase::Drain);
  c.on_sent(ms(60), 1200, ++pn);
  c.on_end_acks(ms(65), 10'000, pn);
  EXPECT_EQ(c.state().phase, Bbr3Phase::ProbeBwDown);
  EXPECT_EQ(c.state().next_probe, ms(65) + 2500ms);
  EXPECT_EQ(c.state().bw_previous, 1'000'000u);
  EXPECT_EQ(c.state().bw_current, 0u);
}

TEST(Bbr3Controller, LossyRoundEndsTheProbeAndCapsInflight) {
  struct Case {
    std::optional<std::uint64_t> cap_before;
    std::uint64_t want_cap;
  };
  // BDP = 100,000 bytes (10 MB/s × 10 ms).
  const Case cases[] = {
      {std::nullopt, 140'000},  // 0.7 × 2 × BDP
      {300'000, 210'000},       // 0.7 × previous cap
      {110'000, 100'000},       // not below BDP
  };
  for (const auto& k : cases) {
    auto c = measured(Bbr3Phase::ProbeBwUp, 10'000'000, 10ms);
    c.mutable_state().inflight_hi = k.cap_before;
    c.on_sent(ms(1), 1200, 1);
    c.on_ack(ms(2), 97'000, false, 10ms);
    c.on_congestion_event(ms(2), false, 3'000);  // 3 % of the round's bytes
    c.on_end_acks(ms(3), 50'000, 1);
    EXPECT_EQ(c.state().inflight_hi, k.want_cap);
    EXPECT_EQ(c.state().phase, Bbr3Phase::ProbeBwDown);
    EXPECT_FALSE(c.state().loss_in_round);
  }
  // Without loss the probe lasts four rounds and raises the cap to 1.25 × BDP.
  auto c = measured(Bbr3Phase::ProbeBwUp, 10'000'000, 10ms);
  c.mutable_state().inflight_hi = 50'000;
  for (std::uint64_t r = 1; r <= 4; ++r) {
    c.on_sent(ms(r), 1200, r);
    c.on_end_acks(ms(r), 0, r);
  }
  EXPECT_EQ(c.state().phase, Bbr3Phase::ProbeBwDown);
  EXPECT_EQ(c.state().inflight_hi, 125'000u);
}

TEST(Bbr3Controller, PersistentCongestionRestartsStartup) {
  auto c = measured(Bbr3Phase::ProbeBwCruise, 10'000'000, 10ms);
  c.mutable_state().inflight_hi = 90'000;
  c.mutable_state().cwnd = 500'000;
  c.on_congestion_event(ms(5), true, 10'000);
  EXPECT_EQ(c.state().phase, Bbr3Phase::Startup);
  EXPECT_EQ(c.window(), 4800u);
  EXPECT_EQ(c.state().inflight_hi, std::nullopt);
  EXPECT_EQ(c.state().full_bw, 0u);
}

TEST(Bbr3Controller, ProbeRttLastsAtLeast200ms) {
  struct Case {
    zt::Bbr3Time rtt, want;
  };
  for (auto k : {Case{50ms, 200ms}, Case{300ms, 300ms}}) {
    auto c = measured(Bbr3Phase::ProbeBwCruise, 1'000'000, k.rtt);
    // Exactly 5 s since the last new minimum is not enough; more is.
    c.on_ack(ms(5000), 1200, false, k.rtt);
    EXPECT_EQ(c.state().phase, Bbr3Phase::ProbeBwCruise);
    c.on_ack(ms(5001), 1200, false, k.rtt);
    EXPECT_EQ(c.state().phase, Bbr3Phase::ProbeRtt);
    EXPECT_EQ(c.state().probe_rtt_end, ms(5001) + k.want);
    // The cruise gain is replaced by 0.5.
    c.on_ack(ms(5002), 1200, false, k.rtt);
    EXPECT_LE(c.state().cwnd,
              std::max<std::uint64_t>(4800, static_cast<std::uint64_t>(*c.bdp() * 0.5)));
    c.on_sent(ms(5003), 1200, 9);
    c.on_end_acks(ms(5001) + k.want, 0, 9);
    EXPECT_EQ(c.state().phase, Bbr3Phase::ProbeBwDown);
    EXPECT_EQ(c.state().min_rtt_stamp, ms(5001) + k.want);
    EXPECT_EQ(c.state().probe_rtt_end, std::nullopt);
  }
  // A stamp in the future counts as no time at all.
  auto c = measured(Bbr3Phase::ProbeBwCruise, 1'000'000, 10ms);
  c.mutable_state().min_rtt_stamp = ms(10'000);
  c.on_ack(ms(100), 1200, false, 10ms);
  EXPECT_EQ(c.state().phase, Bbr3Phase::ProbeBwCruise);
}
