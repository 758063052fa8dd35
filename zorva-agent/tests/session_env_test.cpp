/*
 * Pins down how the agent turns local interfaces and ZORVA_ environment variables into addresses,
 * TURN servers, ports and test switches. Interface tests pass a fixed table to the _from
 * functions, so results don't depend on the machine, apart from one loopback check. Environment
 * tests set a variable, call the reader and compare. Most do this through scoped EnvVar objects,
 * while the last test calls setenv and unsetenv itself because it changes one variable many times.
 * The environment belongs to the whole process, so each value must be gone before the next case
 * starts.
 */
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/core/turn_credentials.hpp>

#include <gtest/gtest.h>

#include <zorva/test/support.hpp>

#include <cstdlib>

namespace zorva::agent {
namespace {

// Sets an environment variable for one test and restores it afterwards.
using zorva::test::EnvVar;

// Dereferences the parse result unchecked, so pass only valid address literals.
IpAddress ip(const char* t) { return *IpAddress::parse(t); }

// Order matters here: wlan0 stands before eth1, so a result with eth1 first shows that IPv4 was
// put ahead of IPv6 and table order was not simply kept.
std::vector<InterfaceAddress> sample_interfaces() {
  return {
      {"lo", 1, ip("127.0.0.1")},
      {"lo", 1, ip("::1")},
      {"eth0", 2, ip("192.0.2.10")},
      {"eth0", 2, ip("2001:db8::10")},
      {"eth0", 2, ip("fe80::1")},
      {"wlan0", 3, ip("2001:db8::20")},
      {"docker0", 4, ip("172.17.0.1")},
      {"eth1", 5, ip("198.51.100.7")},
  };
}

TEST(SessionEnvTest, UsableAddressesSkipLoopbackLinkLocalAndVirtual) {
  auto usable = usable_local_addresses_from(sample_interfaces());
  // Vector equality checks order too: both IPv4 addresses come first, then the IPv6 ones, each
  // group in table order.
  std::vector<IpAddress> want{ip("192.0.2.10"), ip("198.51.100.7"), ip("2001:db8::10"), ip("2001:db8::20")};
  EXPECT_EQ(usable, want);
  // Only virtual adapters: the second pass keeps them.
  std::vector<InterfaceAddress> only_virtual{{"lo", 1, ip("127.0.0.1")}, {"vEthernet (WSL)", 9, ip("172.20.0.1")}};
  EXPECT_EQ(usable_local_addresses_from(only_virtual), std::vector<IpAddress>{ip("172.20.0.1")});
  // An absent interface list gives an empty result, not a failure.
  EXPECT_TRUE(usable_local_addresses_from(std::nullopt).empty());
  EXPECT_TRUE(is_virtual_adapter("br-1234"));
  EXPECT_TRUE(is_virtual_adapter("VirtualBox Host-Only vboxnet0"));
  EXPECT_FALSE(is_virtual_adapter("enp3s0"));
}

TEST(SessionEnvTest, SelectInterfaces) {
  auto ifs = sample_interfaces();
  // No request: eth0 contributes only IPv4; wlan0 (IPv6 only) its IPv6.
  auto all = select_interfaces_from({}, ifs);
  // ASSERT, because the indexing below would run past the end of a shorter vector.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (SelectedInterface{"eth0", 2, ip("192.0.2.10")}));
  EXPECT_EQ(all[1], (SelectedInterface{"eth1", 5, ip("198.51.100.7")}));
  EXPECT_EQ(all[2], (SelectedInterface{"wlan0", 3, ip("2001:db8::20")}));
  // The same address twice is selected once; order follows the request.
  auto twice = select_interfaces_from({ip("198.51.100.7"), ip("192.0.2.10"), ip("198.51.100.7")}, ifs);
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0].name, "eth1");
  EXPECT_EQ(twice[1].name, "eth0");
  // A requested address that no interface holds selects nothing; it does not fall back to the
  // automatic choice.
  EXPECT_TRUE(select_interfaces_from({ip("203.0.113.1")}, ifs).empty());
  EXPECT_TRUE(select_interfaces_from({ip("192.0.2.10")}, std::nullopt).empty());
  // An empty name prints as "?", and a missing index drops the "if#" part.
  EXPECT_EQ(describe_interfaces({{"eth0", 2, ip("192.0.2.10")}, {"", std::nullopt, ip("2001:db8::1")}}),
            "eth0 [192.0.2.10 if#2], ? [2001:db8::1]");
  // The real machine always has loopback at least.
  EXPECT_EQ(select_interfaces({ip("127.0.0.1")}).size(), 1u);
}

TEST(SessionEnvTest, TurnConfig) {
  {
    // A null value means unset. The braces end each EnvVar's life before the next case sets the
    // same variable.
    EnvVar url("ZORVA_TURN_URL", nullptr);
    EXPECT_FALSE(turn_config_from_env());
  }
  {
    EnvVar url("ZORVA_TURN_URL", "  \t ");
    EXPECT_FALSE(turn_config_from_env());
  }
  {
    // Splitting at commas gives three pieces; the blank middle one is dropped and the others are
    // trimmed, leaving two servers.
    EnvVar url("ZORVA_TURN_URL", " turn:a.example:3478 , , turns:b.example:5349 ");
    EnvVar secret("ZORVA_TURN_SECRET", nullptr);
    // Unlike the URLs, the user name keeps its blanks, as the expected " alice " shows.
    EnvVar user("ZORVA_TURN_USER", " alice ");
    EnvVar pass("ZORVA_TURN_PASS", "pw");
    auto t = turn_config_from_env();
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 2u);
    EXPECT_EQ((*t)[0], (TurnServer{"turn:a.example:3478", " alice ", "pw"}));
    EXPECT_EQ((*t)[1], (TurnServer{"turns:b.example:5349", " alice ", "pw"}));
  }
  {
    EnvVar url("ZORVA_TURN_URL", "turn:a.example:3478");
    // A secret takes precedence over the user and password set below, and is trimmed before use.
    EnvVar secret("ZORVA_TURN_SECRET", " s3cret ");
    EnvVar user("ZORVA_TURN_USER", "alice");
    EnvVar pass("ZORVA_TURN_PASS", "pw");
    // Clock readings on both sides of the call bound the expiry. With 1000 before and 1001 after,
    // it must lie from 4600 to 4601.
    auto before = core::unix_now_secs();
    auto t = turn_config_from_env();
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 1u);
    // stoull stops at the first non-digit, so this needs only a user name that begins with the
    // expiry time.
    auto expiry = std::stoull((*t)[0].username);
    EXPECT_GE(expiry, before + 3600);
    EXPECT_LE(expiry, core::unix_now_secs() + 3600);
    // Subtracting the 3600 second lifetime recovers the issue time, so the same password can be
    // computed again without a fixed clock.
    EXPECT_EQ((*t)[0].credential, core::turn_rest_credential("s3cret", 3600, expiry - 3600).password);
  }
}

TEST(SessionEnvTest, RelayAddress) {
  {
    EnvVar r("ZORVA_RELAY_TCP", nullptr);
    // Only the host survives: scheme, port and path go, and 8443 is appended. An IPv6 host keeps
    // its brackets, so its own colons aren't mistaken for a port separator.
    EXPECT_EQ(relay_tcp_addr("wss://hub.example:443/ws"), "hub.example:8443");
    EXPECT_EQ(relay_tcp_addr("https://hub.example/ws"), "hub.example:8443");
    EXPECT_EQ(relay_tcp_addr("hub.example:9000/x"), "hub.example:8443");
    EXPECT_EQ(relay_tcp_addr("ws://127.0.0.1:8080"), "127.0.0.1:8443");
    EXPECT_EQ(relay_tcp_addr("ws://[::1]:8080/ws"), "[::1]:8443");
    EXPECT_EQ(relay_tcp_addr("ws://[::1]/ws"), "[::1]:8443");
  }
  // The override is trimmed and used with its own port, and the hub URL is then ignored.
  EnvVar r("ZORVA_RELAY_TCP", "  127.0.0.1:5555 ");
  EXPECT_EQ(relay_tcp_addr("wss://hub.example/ws"), "127.0.0.1:5555");
}

TEST(SessionEnvTest, AdvertisedAddresses) {
  std::vector<IpAddress> usable{ip("192.0.2.10"), ip("2001:db8::10")};
  {
    EnvVar a("ZORVA_ADVERTISE_IP", "192.0.2.1, host.example");
    EXPECT_EQ(advertise_addrs_from(4433, usable), "192.0.2.1:4433,host.example:4433");
  }
  {
    // Empty items vanish, and an IPv6 address gets brackets before the port is added.
    EnvVar a("ZORVA_ADVERTISE_IP", "2001:db8::5,,");
    EXPECT_EQ(advertise_addrs_from(1, usable), "[2001:db8::5]:1");
  }
  {
    // A list with nothing but blanks and commas counts as unset, so the usable addresses are
    // advertised, or loopback if there are none.
    EnvVar a("ZORVA_ADVERTISE_IP", " , ");
    EXPECT_EQ(advertise_addrs_from(80, usable), "192.0.2.10:80,[2001:db8::10]:80");
    EXPECT_EQ(advertise_addrs_from(80, {}), "127.0.0.1:80");
  }
}

// Unset or blank: any free port. A value that is no port is refused with a
// text naming it, never taken for any free port.
TEST(SessionEnvTest, HttpsPort) {
  struct Case {
    const char* value;
    std::optional<std::uint16_t> port;  // nothing: refused
    const char* why = "";
  };
  // Range checks must come before narrowing to 16 bits: 65536 would wrap to 0, which means any
  // free port, and 70000 to 4464. The refusal repeats a value made of signs and digits, but not
  // one with other characters, such as "80a".
  const Case cases[] = {
      {nullptr, 0},
      {" ", 0},
      {"+8080", 8080},
      {" 443 ", 443},
      {"65535", 65535},
      {"0", 0},
      {"65536", std::nullopt, "port 65536 is not a number from 1 to 65535"},
      {"70000", std::nullopt, "port 70000 is not a number from 1 to 65535"},
      {"99999999999999999999", std::nullopt, "port 99999999999999999999 is not a number from 1 to 65535"},
      {"-1", std::nullopt, "port -1 is not a number from 1 to 65535"},
      {"+", std::nullopt, "port + is not a number from 1 to 65535"},
      {"-", std::nullopt, "port - is not a number from 1 to 65535"},
      {"++80", std::nullopt, "port ++80 is not a number from 1 to 65535"},
      {"80a", std::nullopt, "the port is not a number from 1 to 65535"},
      {"quic-timeout", std::nullopt, "the port is not a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EnvVar p("ZORVA_HTTPS_PORT", c.value);
    auto r = https_port_from_env();
    // Tests whether a port is expected, not its value, so an expected 0 still takes this branch.
    if (c.port) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, *c.port);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text,
              std::string("ZORVA_HTTPS_PORT: ") + c.why + " (unset it, or set 0, to listen on any free port)");
    // A setting refused, whatever it reads.
    EXPECT_EQ(error_class(r.error()), ErrorCode::Unknown);
    // Trying again cannot help while the setting stays the same, so the error must be marked as
    // final.
    EXPECT_TRUE(marked_never_again(r.error()));
    EXPECT_FALSE(is_retryable(r.error()));
  }
  EXPECT_EQ(wrap_bind_error(Error("Address already in use")).text,
            "https: cannot bind a listener: Address already in use");
}

TEST(SessionEnvTest, AddressFacts) {
  // An IPv4-mapped address is IPv4 in IPv6 notation and doesn't count, while IPv6 loopback does.
  EXPECT_FALSE(is_real_ipv6(ip("::ffff:192.0.2.1")));
  EXPECT_TRUE(is_real_ipv6(ip("2001:db8::1")));
  EXPECT_TRUE(is_real_ipv6(ip("::1")));
  EXPECT_FALSE(is_real_ipv6(ip("192.0.2.1")));
  auto dest = transport::SocketAddress::parse("127.0.0.1", 9);
  ASSERT_TRUE(dest);
  auto local = local_addr_toward(*dest);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->to_string(), "127.0.0.1");
}

TEST(SessionEnvTest, EnvValuesThatAreNotTextCountAsUnset) {
  // The bytes FF and FE never occur in valid UTF-8, so this non-blank override is ignored and the
  // address comes from the URL.
  EnvVar r("ZORVA_RELAY_TCP", "\xff\xfe:1");
  EXPECT_EQ(relay_tcp_addr("wss://hub.example/ws"), "hub.example:8443");
}

}  // namespace
}  // namespace zorva::agent

namespace zorva::agent {
namespace {

// Only a value that means a seam arms it: unset, blank, a word or a number
// out of range leave it off and say nothing; the first time a process arms
// one it says so once, naming it.
TEST(SessionEnvTest, OnlyANumberArmsATestSeamAndOnlyAnArmedOneWarns) {
  // The warning appears once per process and name, so nothing may arm this name before the second
  // capture below.
  const char* name = "ZORVA_TEST_SETTING_OF_THIS_TEST";
  ::unsetenv(name);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(test_number(name, 0), std::nullopt);
  // The 19-digit number fits in 64 bits and is still refused. The last literal is split so that
  // the hex escape doesn't swallow the 1; its no-break space is not trimmed as a blank.
  for (const char* off : {"", "  ", "\t", "abc", "one", "1x", "x1", "0x10", "1.5", "1e3", "--1", "+", "- 1", "1 2",
                          "1234567890123456789", "\xc2\xa0""1"}) {
    ::setenv(name, off, 1);
    EXPECT_EQ(test_number(name, 0), std::nullopt) << "'" << off << "'";
  }
  ::setenv(name, "0", 1);
  EXPECT_EQ(test_number(name, 1), std::nullopt) << "below the least";
  ::setenv(name, "2", 1);
  EXPECT_EQ(test_number(name, 1, 1), std::nullopt) << "above the most";
  ::setenv(name, "-3", 1);
  EXPECT_EQ(test_number(name, 0), std::nullopt);
  // Ends the first capture, as GoogleTest allows only one stderr capture at a time.
  const std::string quiet = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet, "") << "a seam that is off says nothing";

  ::testing::internal::CaptureStderr();
  ::setenv(name, " +7 ", 1);
  EXPECT_EQ(test_number(name, 0), 7);
  ::setenv(name, "0", 1);
  EXPECT_EQ(test_number(name, 0), 0);
  ::setenv(name, "-3", 1);
  EXPECT_EQ(test_number(name, -5), -3);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ::unsetenv(name);
  // Three calls armed the seam, but the whole output equals a single warning.
  EXPECT_EQ(said, test_setting_warning(name));
  EXPECT_EQ(test_setting_warning("ZORVA_TEST_PEER_FAULT"),
            "warning: ZORVA_TEST_PEER_FAULT is set: a test setting that breaks transfers on purpose \xe2\x80\x94 "
            "unset it for real transfers\n");

  // The word seam: exact values only; "corrupt-chunk:" needs a number.
  struct Fault {
    const char* value;
    PeerFault fault;
    // Zero is expected both for plain "corrupt-chunk" and for no fault, so the chunk means
    // something only together with the fault.
    std::uint64_t chunk;
  } faults[] = {{"withhold-catalog", PeerFault::WithholdCatalog, 0}, {"corrupt-chunk", PeerFault::CorruptChunk, 0},
                {"corrupt-chunk:3", PeerFault::CorruptChunk, 3},     {"corrupt-chunk:", PeerFault::None, 0},
                {"corrupt-chunk:x", PeerFault::None, 0},             {"corrupt-chunk: 3", PeerFault::None, 0},
                {"bad-select", PeerFault::BadSelect, 0},             {" bad-select", PeerFault::None, 0},
                {"", PeerFault::None, 0}};
  for (const auto& f : faults) {
    ::setenv("ZORVA_TEST_PEER_FAULT", f.value, 1);
    // Each pass expects the new value, so the setting must be read afresh on every call. Blanks
    // are not trimmed here, unlike in the number seam.
    EXPECT_EQ(peer_fault_setting(), f.fault) << f.value;
    EXPECT_EQ(corrupt_chunk_setting(), f.chunk) << f.value;
  }
  ::unsetenv("ZORVA_TEST_PEER_FAULT");
}

}  // namespace
}  // namespace zorva::agent
