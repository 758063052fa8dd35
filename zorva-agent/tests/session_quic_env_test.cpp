// The QUIC phase's environment settings: the direct-upgrade switch, the
// listener's real-UDP port, the number of upgrade subflows and their
// congestion controller.
#include "session/quic_subflows.hpp"

#include <gtest/gtest.h>

namespace zorva::agent::detail {
namespace {

TEST(QuicPhaseEnv, DirectUpgradeIsOffOnlyForFalseOffOrZero) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {
      {nullptr, true}, {"", true},   {"no", true},       {"1", true},    {"OFF", false},
      {"off", false},  {"0", false}, {" false ", false}, {"FaLsE", false}, {" 0\t", false},
  };
  for (const auto& c : cases) EXPECT_EQ(direct_upgrade_from(c.value), c.on) << (c.value ? c.value : "(unset)");
}

TEST(QuicPhaseEnv, MulticonnectPortReadsAnUnsigned16BitNumber) {
  struct Case {
    const char* value;
    std::uint16_t port;
  } cases[] = {
      {nullptr, 0}, {"", 0},        {"4000", 4000}, {"+4000", 4000}, {" 4001 ", 4001},
      {"-1", 0},    {"65536", 0},   {"70000", 0},   {"abc", 0},      {"65535", 65535},
  };
  for (const auto& c : cases) EXPECT_EQ(mc_udp_port_from(c.value), c.port) << (c.value ? c.value : "(unset)");
}

TEST(QuicPhaseEnv, UpgradeSubflowsAreOneToTheListenersSockets) {
  struct Case {
    const char* value;
    std::size_t n;
  } cases[] = {
      {nullptr, 4}, {"", 4}, {"1", 1}, {" 2 ", 2}, {"4", 4}, {"5", 4}, {"0", 4}, {"12", 4}, {"x", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(upgrade_subflows_from(c.value), c.n) << (c.value ? c.value : "(unset)");
}

TEST(QuicPhaseEnv, SubflowControllerFollowsTheSettingElseThePathsRoundTrip) {
  using CC = transport::CongestionControl;
  constexpr std::uint64_t kMs = 1'000'000;
  struct Case {
    const char* cc;
    std::uint64_t min_rtt_ns;
    CC expected;
  } cases[] = {
      {nullptr, 300'000, CC::Cubic},    // loopback
      {nullptr, 9 * kMs, CC::Cubic},    // a LAN or a near path
      {nullptr, 10 * kMs, CC::Bbr},     // a long path
      {nullptr, 100 * kMs, CC::Bbr},
      {nullptr, UINT64_MAX, CC::Cubic}, // no sample yet
      {nullptr, 0, CC::Cubic},
      {"", 100 * kMs, CC::Bbr},         // empty counts as unset
      {"cubic", 100 * kMs, CC::Cubic},  // the setting wins
      {"bbr", 300'000, CC::Bbr},
      {" bbr3 ", 300'000, CC::Bbr3},
      {"BBR", 100 * kMs, CC::Cubic},    // anything else is CUBIC, as congestion_from reads it
  };
  for (const auto& c : cases)
    EXPECT_EQ(subflow_congestion(c.cc, c.min_rtt_ns), c.expected)
        << (c.cc ? c.cc : "(unset)") << " at " << c.min_rtt_ns << " ns";
}

}  // namespace
}  // namespace zorva::agent::detail
