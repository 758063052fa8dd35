#include <gtest/gtest.h>

#include <zorva/core/turn_credentials.hpp>

namespace zorva::core {
namespace {

// Expected passwords computed with Python's hmac module
// (base64(hmac.new(key, msg, sha1).digest())).
TEST(TurnCredentials, RestSchemeVectors) {
  struct Case {
    std::string secret;
    std::uint64_t ttl, now;
    const char* user;
    const char* pass;
  } cases[] = {
      {"zorva-secret", 3600, 1700000000, "1700003600", "icWQ+ZKg8CS7J22rTk0EB4KzmDI="},
      // A key longer than the SHA-1 block is hashed first.
      {std::string(100, 'k'), 0, 42, "42", "Rz2DYg1bEqrFrUZJl/Awu2OH0U0="},
  };
  for (const auto& c : cases) {
    auto cred = turn_rest_credential(c.secret, c.ttl, c.now);
    EXPECT_EQ(cred.username, c.user);
    EXPECT_EQ(cred.password, c.pass);
    EXPECT_EQ(cred.password.size(), 28u);
  }
  EXPECT_GT(unix_now_secs(), 1700000000u);
}

}  // namespace
}  // namespace zorva::core
