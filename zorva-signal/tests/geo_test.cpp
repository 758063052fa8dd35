// The `/geo` helpers: the server's HTTP base of a signalling URL (and when
// the bearer token may go there), and the place name of a reply.
#include <zorva/signal/bearer.hpp>
#include <zorva/signal/geo.hpp>

#include <gtest/gtest.h>

#include <zorva/test/support.hpp>

namespace zorva::signal {
namespace {

using zorva::test::EnvVar;

TEST(SignalGeo, HttpBaseOfASignallingUrl) {
  const struct {
    std::string url, base;
  } bases[] = {
      {"  wss://sig.example/ws/  ", "https://sig.example"},
      {"ws://sig.example/ws/ws", "http://sig.example/ws"},
      {"WSS://sig.example/ws", "WSS://sig.example"},
      {"ws://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"ws://localhost/ws/", "http://localhost"},
  };
  for (const auto& b : bases) EXPECT_EQ(signal_http_base(b.url), b.base) << b.url;
}

TEST(SignalGeo, OnlyATrustedServerGetsABase) {
  EnvVar env("ZORVA_SIGNAL_TRUSTED_HOSTS", "  Hub.Example.ORG ,");
  auto builtin = builtin_signal_urls();
  set_builtin_signal_urls({"wss://signal.zorva.test/ws"});
  const struct {
    std::string url;
    std::optional<std::string> base;
  } cases[] = {
      {"ws://127.0.0.1:8080/ws", "http://127.0.0.1:8080"},
      {"ws://localhost/ws/", "http://localhost"},
      {"wss://[::1]:8443/ws", "https://[::1]:8443"},
      {"  wss://signal.zorva.test/ws ", "https://signal.zorva.test"},
      // Listed with blanks and capitals, written in lower case in the URL.
      {"wss://hub.example.org/ws", "https://hub.example.org"},
      // A secure host neither built in nor listed: no base, no token.
      {"wss://elsewhere.example/ws", std::nullopt},
      // A trusted host that is not local, over plain ws.
      {"ws://signal.zorva.test/ws", std::nullopt},
      {"ws://hub.example.org/ws", std::nullopt},
      // Loopback under a scheme whose base is no HTTP address.
      {"WSS://localhost/ws", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(trusted_signal_http_base(c.url), c.base) << c.url;
  set_builtin_signal_urls(builtin);
}

TEST(SignalGeo, PlaceOfAReply) {
  const struct {
    std::string body;
    std::optional<std::string> want;
  } geos[] = {
      {R"({"city":"Lund","country":"Sweden"})", "Lund, Sweden"},
      {R"({"country":"Sweden"})", "Sweden"},
      {R"({"city":"Lund"})", std::nullopt},
      {R"({"city":3,"country":"Sweden"})", "Sweden"},
      {R"({"country":7})", std::nullopt},
      {R"({"error":"bad token"})", std::nullopt},
      {"[1]", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& g : geos) EXPECT_EQ(place_of_geo_reply(g.body), g.want) << g.body;
}

}  // namespace
}  // namespace zorva::signal
