// The QUIC phase's environment settings: the direct-upgrade switch, the
// listener's real-UDP port and the STUN server.
#include "session/quic_subflows.hpp"

#include <zorva/agent/quic_session.hpp>
#include <zorva/test/support.hpp>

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

// Without ZORVA_STUN_URL the STUN server is port 3478 on the signalling
// server's host, never a third party's.
TEST(QuicPhaseEnv, StunServerDefaultsToTheSignallingHost) {
  struct Case {
    const char* signal_url;
    const char* stun;
  } cases[] = {
      {"ws://127.0.0.1:8080/ws", "stun:127.0.0.1:3478"},
      {"wss://hub.example.test/ws", "stun:hub.example.test:3478"},
      {"wss://user:pw@hub.example.test:443/ws?x=1", "stun:hub.example.test:3478"},
      {"ws://[::1]:8080/ws", "stun:[::1]:3478"},
      {"ws://[2001:db8::5]/ws", "stun:[2001:db8::5]:3478"},
      {"hub.example.test:9000", "stun:hub.example.test:3478"},
      {"", "stun:127.0.0.1:3478"},
      {"ws:///ws", "stun:127.0.0.1:3478"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_stun_url(c.signal_url), c.stun) << c.signal_url;
  {
    zorva::test::EnvVar unset("ZORVA_STUN_URL", nullptr);
    EXPECT_EQ(stun_url_from_env("ws://10.1.2.3:8080/ws"), "stun:10.1.2.3:3478");
  }
  {
    zorva::test::EnvVar blank("ZORVA_STUN_URL", "  ");
    EXPECT_EQ(stun_url_from_env("ws://10.1.2.3:8080/ws"), "stun:10.1.2.3:3478");
  }
  zorva::test::EnvVar set("ZORVA_STUN_URL", " stun:127.0.0.1:3999 ");
  EXPECT_EQ(stun_url_from_env("ws://10.1.2.3:8080/ws"), "stun:127.0.0.1:3999");
}

}  // namespace
}  // namespace zorva::agent::detail
