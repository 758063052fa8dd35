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

}  // namespace
}  // namespace zorva::core
