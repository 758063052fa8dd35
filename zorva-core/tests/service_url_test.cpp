#include <zorva/core/service_url.hpp>

#include <gtest/gtest.h>

namespace zorva::core {
namespace {

// What a waiting line names: the host and port of the address given.
TEST(ServerLabel, TheHostAndPortOfTheAddress) {
  struct Case {
    const char* url;
    const char* label;
  } cases[] = {
      {"ws://127.0.0.1:8080/ws", "127.0.0.1:8080"},
      {"https://hub.example.net/tag", "hub.example.net"},
      {"http://user:secret@127.0.0.1:9000/bucket?x=1#f", "127.0.0.1:9000"},
      {" wss://[2001:db8::1]:443/ws ", "[2001:db8::1]:443"},
      {"127.0.0.1:27299", "127.0.0.1:27299"},
      {"http://", "http://"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(server_label(c.url), c.label) << c.url;
}

// Where an address writes its port: after the host's colon, before the
// path, query or fragment; an IPv6 literal's colons and a user's are not it.
TEST(WrittenPort, TheTextAfterTheHostsColon) {
  struct Case {
    const char* address;
    std::optional<std::string_view> port;
  } cases[] = {
      {"ws://127.0.0.1:86537/ws", "86537"},
      {"wss://hub.example/ws?next=h:1#a:2", std::nullopt},
      {"http://user:secret@[2001:db8::1]:+80/x", "+80"},
      {"ws://[::1]/ws", std::nullopt},
      {"ws://127.0.0.1:/ws", ""},
      {"stun:127.0.0.1:3478", "3478"},
      {"127.0.0.1:08080", "08080"},
      {"ws://127.0.0.1:22999:22001/ws", "22999:22001"},
      {"http://u:p@[::1]:1:2/x", "1:2"},
  };
  for (const auto& c : cases) EXPECT_EQ(written_port(c.address), c.port) << c.address;
}

// A URL whose server no dial can reach as written is refused in the port
// check's words: an empty port (which a dial would take for 80), 0, a port
// past 65535, two ports; and user information with a second "@", where the
// port check and a URL parser would read two different servers.
TEST(UrlPortRefusal, WhatNoDialCanUse) {
  struct Case {
    const char* url;
    std::optional<std::string> refusal;
  } cases[] = {
      {"ws://127.0.0.1:8080/ws", std::nullopt},
      {"wss://hub.example/ws", std::nullopt},
      {"http://user:pw@[::1]:9000/tag", std::nullopt},
      {"ws://127.0.0.1:/ws", "the port is not a number from 1 to 65535"},
      {"http://127.0.0.1:0/storage", "port 0 is not a number from 1 to 65535"},
      {"ws://[::1]:/ws", "the port is not a number from 1 to 65535"},
      {"ws://127.0.0.1:86537/ws", "port 86537 is not a number from 1 to 65535"},
      {"ws://127.0.0.1:1:2/ws", "port 1:2 is not a number from 1 to 65535"},
      {"ws://a@127.0.0.1:26501@b:26502/ws",
       "the address holds more than one \"@\" before its host (write an \"@\" of a user name or password as %40)"},
      {"ws://u:p@ss@hub.example:8080/ws",
       "the address holds more than one \"@\" before its host (write an \"@\" of a user name or password as %40)"},
      {"ws://hub.example/ws?to=a@b@c", std::nullopt},
      {"ws:/ws", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_port_refusal(c.url), c.refusal) << c.url;
}

// A socket address's port as a dial reads it: everything after the host's
// colon, so that two ports stay two and no host holds a colon.
TEST(SocketPortText, EverythingAfterTheHost) {
  struct Case {
    const char* address;
    std::optional<std::string_view> port;
  } cases[] = {
      {"127.0.0.1:8443", "8443"},
      {"127.0.0.1:21001:21002", "21001:21002"},
      {"[::1]:8443", "8443"},
      {"[::1]:1:2", "1:2"},
      {"[::1]", std::nullopt},
      {"relay.example", std::nullopt},
      {"relay.example:", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(socket_port_text(c.address), c.port) << c.address;
}

// A bracketed host is closed and followed by its port alone, and no host
// holds a bracket of its own; anything else goes on to the port checks.
TEST(SocketHostRefusal, BracketsLeftOpenFollowedByMoreOrInsideAHost) {
  const std::string open = "the IPv6 address opens \"[\" and no \"]\" closes it";
  const std::string after = "only \":\" and the port may follow the \"]\" of an IPv6 address";
  const std::string inside =
      "the host holds a \"[\" or \"]\" of its own (only a whole IPv6 address is written in brackets, as in [::1]:443)";
  struct Case {
    const char* address;
    std::optional<std::string> refusal;
  } cases[] = {
      {"[::1]:8443", std::nullopt},     {"[::1]", std::nullopt},  {"127.0.0.1:80", std::nullopt},
      {"relay.example:", std::nullopt}, {"relay.example", std::nullopt}, {"h:1:[2]", std::nullopt},
      {"[::1:26031", open},             {"[", open},              {"[::1]8443", after},
      {"[::1]x:80", after},             {"[::1]]:80", after},     {"127.0.0[x]1:30", inside},
      {"127.0.0.1]:30", inside},        {"host[", inside},        {"[::1[]:30", inside},
  };
  for (const auto& c : cases) EXPECT_EQ(socket_host_refusal(c.address), c.refusal) << c.address;
}

// The host a resolver is handed, read as the port is: inside the brackets,
// else before the first colon; never "[:" of "[::1]" split at its last one.
TEST(SocketHostText, InsideTheBracketsOrBeforeTheFirstColon) {
  struct Case {
    const char* address;
    std::string_view host;
  } cases[] = {
      {"[::1]", "::1"},         {"[::1]:8443", "::1"},          {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"127.0.0.1:80", "127.0.0.1"}, {"relay.example", "relay.example"}, {"h:1:2", "h"},
      {":80", ""},              {"[]:80", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(socket_host_text(c.address), c.host) << c.address;
}

// What the system resolver would read as a number modulo 65536 is refused
// first; a port and a service name go on to it.
TEST(ResolverPortRefusal, NumbersThatAreNoPort) {
  struct Case {
    const char* port;
    std::optional<std::string> refusal;
  } cases[] = {
      {"8443", std::nullopt},
      {"https", std::nullopt},
      {"", std::nullopt},
      {"86537", "port 86537 is not a number from 1 to 65535"},
      {"-65456", "port -65456 is not a number from 1 to 65535"},
      {" 0", "the port is not a number from 1 to 65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolver_port_refusal(c.port), c.refusal) << c.port;
}

}  // namespace
}  // namespace zorva::core
