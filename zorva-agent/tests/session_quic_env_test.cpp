// The QUIC phase's environment settings: the direct-upgrade switch and the
// listener's real-UDP port.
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

}  // namespace
}  // namespace zorva::agent::detail
