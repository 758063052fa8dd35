// The signalling client's pure parts: which hosts get the bearer token, the
// trusted-host list from the environment, header values, and the helpers
// that bound statistics and decode relayed data and commitments.
#include "client/address_order.hpp"

#include <zorva/core/json.hpp>
#include <zorva/signal/bearer.hpp>
#include <zorva/signal/server_state.hpp>

#include <gtest/gtest.h>

#include <zorva/test/support.hpp>

#include <cstdlib>

namespace zorva::signal {
namespace {

using zorva::test::EnvVar;

TEST(BearerPolicy, TrustedHostTable) {
  EnvVar env("ZORVA_SIGNAL_TRUSTED_HOSTS", " Hub.Example.org ,,\tother.example\xc2\xa0, ::ffff:127.0.0.1 ");
  auto builtin = builtin_signal_urls();
  set_builtin_signal_urls({"wss://signal.zorva.test/ws", "wss://backup.zorva.test/ws"});
  struct Case {
    const char* url;
    bool trusted;
  } cases[] = {
      // Loopback, with or without TLS.
      {"ws://localhost:8080/ws", true},
      {"ws://127.0.0.1:9000/ws", true},
      {"ws://127.1.2.3/ws", true},
      {"ws://[::1]:8080/ws", true},
      {"wss://[::1]:8443/ws", true},
      {"ws://LOCALHOST/ws", true},
      // An IPv4-mapped loopback literal is not loopback; listed, it is
      // trusted over wss only.
      {"ws://[::ffff:127.0.0.1]:8080/ws", false},
      {"wss://[::ffff:127.0.0.1]:8080/ws", true},
      // Built-in hosts: any port and path, any case, wss only, no subdomains.
      {"wss://signal.zorva.test:9443/other/path?x=1", true},
      {"wss://SIGNAL.Zorva.TEST/ws", true},
      {"wss://backup.zorva.test/ws", true},
      {"wss://a.signal.zorva.test/ws", false},
      {"ws://signal.zorva.test/ws", false},
      {"WSS://signal.zorva.test/ws", false},
      // Listed hosts: trimmed (also of a no-break space), case-folded.
      {"wss://hub.example.org/ws", true},
      {"wss://other.example/ws", true},
      {"wss://sub.hub.example.org/ws", false},
      {"ws://hub.example.org/ws", false},
      {"wss://evil.example/ws", false},
      // No host at all.
      {"wss:hub.example.org", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_trusted_signal_url(c.url), c.trusted) << c.url;
  set_builtin_signal_urls(builtin);
}

// The HTTP API of the same server (tag directory, storage) follows the
// dial's rule, https standing for wss and http for ws.
TEST(BearerPolicy, HttpAddressesOfTheServer) {
  EnvVar env("ZORVA_SIGNAL_TRUSTED_HOSTS", "hub.example.org");
  auto builtin = builtin_signal_urls();
  set_builtin_signal_urls({"wss://signal.zorva.test/ws"});
  struct Case {
    const char* url;
    bool trusted;
  } cases[] = {
      {"http://127.0.0.1:8080/tag", true},
      {"http://localhost/storage", true},
      {"https://[::1]:8443/tag", true},
      {"http://10.77.0.1:24300/tag", false},
      {"http://10.77.0.1:24300/storage", false},
      {"https://10.77.0.1:24300/storage", false},
      {"https://signal.zorva.test/tag", true},
      {"http://signal.zorva.test/tag", false},
      {"https://hub.example.org:9443/api/tag", true},
      {"http://hub.example.org/storage", false},
      {"https://sub.hub.example.org/storage", false},
      {"HTTPS://hub.example.org/storage", false},
      {"wss://hub.example.org/ws", true},
      {"ws://hub.example.org/ws", false},
      {"/tag", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_trusted_bearer_url(c.url), c.trusted) << c.url;
  set_builtin_signal_urls(builtin);
}

TEST(BearerPolicy, ListedHostsFromTheEnvironment) {
  {
    EnvVar env("ZORVA_SIGNAL_TRUSTED_HOSTS", "  A.example , b.EXAMPLE:443,wss://c.example,[::1],\xe3\x80\x80 d.example\n,");
    EXPECT_EQ(extra_trusted_signal_hosts(),
              (std::vector<std::string>{"a.example", "b.example:443", "wss://c.example", "[::1]", "d.example"}));
    // Entries with a port, a scheme or brackets never match.
    EXPECT_FALSE(is_trusted_signal_url("wss://b.example/ws"));
    EXPECT_FALSE(is_trusted_signal_url("wss://c.example/ws"));
  }
  {
    EnvVar env("ZORVA_SIGNAL_TRUSTED_HOSTS", "ok.example,\xff\xfe");
    EXPECT_TRUE(extra_trusted_signal_hosts().empty());
  }
  {
    EnvVar env("ZORVA_SIGNAL_TRUSTED_HOSTS", nullptr);
    EXPECT_TRUE(extra_trusted_signal_hosts().empty());
  }
}

TEST(BearerPolicy, HeaderValueFromTheSlot) {
  set_signal_bearer_token(std::nullopt);
  EXPECT_EQ(bearer_header_from_slot(), std::nullopt);
  set_signal_bearer_token("abc.def");
  EXPECT_EQ(bearer_header_from_slot(), "Bearer abc.def");
  set_signal_bearer_token("tab\tand \xc3\xa9");
  EXPECT_EQ(bearer_header_from_slot(), "Bearer tab\tand \xc3\xa9");
  for (const char* bad : {"line\nbreak", "cr\r", "del\x7f", "nul"}) {
    std::string t(bad);
    if (t == "nul") t = std::string("a\0b", 3);
    set_signal_bearer_token(t);
    EXPECT_EQ(bearer_header_from_slot(), std::nullopt) << bad;
  }
  set_signal_bearer_token(std::nullopt);
}

TEST(DialOrder, FamiliesAlternateIpv6First) {
  auto v6 = [](const std::string& a) { return a.find(':') != std::string::npos; };
  using L = std::vector<std::string>;
  struct Case {
    L in, out;
  } cases[] = {
      {{"192.0.2.1", "192.0.2.2", "2001:db8::3"}, {"2001:db8::3", "192.0.2.1", "192.0.2.2"}},
      {{"::1", "::2", "::3", "10.0.0.1"}, {"::1", "10.0.0.1", "::2", "::3"}},
      {{"10.0.0.1", "::1", "10.0.0.2", "::2"}, {"::1", "10.0.0.1", "::2", "10.0.0.2"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(interleave_families(c.in, v6), c.out);
}

TEST(ServerState, LabelsAndRungOutcomes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {std::string(24, 'a'), std::string(24, 'a')},
      {std::string(25, 'b'), std::string(24, 'b')},
      // A four-byte character at offset 22 does not fit: cut before it.
      {std::string(22, 'c') + "\xf0\x9f\x98\x80" + "zz", std::string(22, 'c')},
      // A two-byte character ending at 24 fits.
      {std::string(22, 'd') + "\xc3\xa9" + "zz", std::string(22, 'd') + "\xc3\xa9"},
      {"", ""},
  };
  for (auto c : cases) {
    truncate_label(c.in);
    EXPECT_EQ(c.in, c.out);
  }
  std::vector<RungOutcome> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({"rung" + std::to_string(i), 5'000'000'000ULL, std::string(30, 'e')});
  auto out = sanitize_rung_outcomes(nine);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[7].rung, "rung7");
  EXPECT_EQ(out[0].ms, 4294967295ULL);
  EXPECT_EQ(out[0].err, std::string(24, 'e'));
  EXPECT_TRUE(sanitize_rung_outcomes({}).empty());
}

TEST(ServerState, Base64FieldAndCommitPhase) {
  EXPECT_EQ(decode_b64_field(json::Value("AAEC")).value(), (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_TRUE(decode_b64_field(json::Value("")).value().empty());
  EXPECT_FALSE(decode_b64_field(json::Value("AA")).has_value());    // padding left out
  EXPECT_FALSE(decode_b64_field(json::Value("AB==")).has_value());  // non-zero trailing bits
  EXPECT_EQ(decode_b64_field(json::Value(5)).error().text, "invalid type: number, expected a string");
  EXPECT_EQ(decode_b64_field(json::Value(nullptr)).error().text, "invalid type: null, expected a string");
  EXPECT_FALSE(sas_commit_phase("", 9).has_value());
  auto p = sas_commit_phase("rekey", 7);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->phase, "rekey");
  EXPECT_EQ(p->epoch, 7u);
}

}  // namespace
}  // namespace zorva::signal
