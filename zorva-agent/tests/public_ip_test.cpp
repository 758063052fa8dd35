// What an echo service's answer must look like to become this machine's
// public address.
#include <zorva/agent/public_ip.hpp>

#include <gtest/gtest.h>

namespace zorva::agent {
namespace {

TEST(PublicIp, EchoedAddressTable) {
  const struct {
    std::string body;
    std::optional<std::string> want;
  } echoes[] = {
      {" 203.0.113.7\n", "203.0.113.7"}, {"2001:db8::1", "2001:db8::1"}, {"<html>hi</html>", std::nullopt},
      {"", std::nullopt},                 {"203.0.113.7 extra", std::nullopt}, {"1.2.3", std::nullopt},
      {"203.0.113.7\n198.51.100.1", std::nullopt},
  };
  for (const auto& e : echoes) EXPECT_EQ(echoed_address(e.body), e.want) << e.body;
}

}  // namespace
}  // namespace zorva::agent
