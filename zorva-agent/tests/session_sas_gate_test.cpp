/*
 * Tests the gate that decides whether a peer's SAS must be confirmed and, if so, asks an installed
 * handler. Each test sets the process-wide level, enforcement flag and handler, then sends
 * requests through a blocking helper and counts the handler's calls. Each also uses a pairing code
 * of its own, so a peer remembered in one test cannot answer for another.
 */
#include <zorva/agent/sas_gate.hpp>
#include <zorva/core/rt.hpp>

#include <gtest/gtest.h>

namespace zorva::agent {
namespace {

// Restores the process-wide gate settings after each test.
class SasGateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_sas_confirm_handler(nullptr);
    set_enforce_verification(false);
    set_security_level(SecurityLevel::Standard);
  }

  // Each call builds and destroys its own runtime, so whatever the gate remembers between two
  // calls has to live outside it.
  bool ask(SasConfirmRequest req) {
    rt::Runtime rt(1);
    return rt.block_on(await_sas_confirmation(std::move(req)));
  }

  static SasConfirmRequest request(std::string code, std::string fp, bool role, bool require = false) {
    SasConfirmRequest r;
    r.sas = "12345678";
    r.code = std::move(code);
    r.peer_fingerprint = std::move(fp);
    r.role = role;
    r.peer_require_verify = require;
    return r;
  }

  int calls_ = 0;
  bool answer_ = true;
  void install_counting_handler() {
    // The handler captures the fixture, so it must be removed before the fixture dies, which
    // TearDown does. It reads answer_ when called, so a test can change the answer without
    // installing it again.
    set_sas_confirm_handler([this](SasConfirmRequest r) -> boost::asio::awaitable<bool> {
      ++calls_;
      EXPECT_EQ(r.sas, "12345678");
      co_return answer_;
    });
  }
};

TEST_F(SasGateTest, WhenVerificationIsNeeded) {
  struct Case {
    bool enforce;
    SecurityLevel level;
    bool require;
    const char* code;
    bool needed;
  };
  using L = SecurityLevel;
  // Simple ignores the peer's wish to verify but not this side's enforcement. A code starting with
  // "t#" needs verification even there, while "t" alone and "T#x" do not.
  const Case cases[] = {
      {false, L::Simple, true, "7-apple-pear", false},   {false, L::Simple, false, "t#team", true},
      {true, L::Simple, false, "7-apple-pear", true},    {false, L::Standard, false, "7-apple-pear", false},
      {false, L::Standard, true, "7-apple-pear", true},  {false, L::Standard, false, "t#x", true},
      {false, L::Standard, false, "t", false},           {false, L::Paranoid, false, "7-apple-pear", true},
      {false, L::Simple, false, "t", false},             {false, L::Simple, false, "T#x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sas_verification_needed(c.enforce, c.level, c.require, c.code), c.needed) << c.code;
  EXPECT_TRUE(set_security_profile("paranoid"));
  EXPECT_EQ(security_level(), SecurityLevel::Paranoid);
  // An unknown profile name is refused and leaves the level as it was.
  EXPECT_FALSE(set_security_profile("strict"));
  EXPECT_EQ(security_level(), SecurityLevel::Paranoid);
}

TEST_F(SasGateTest, NotNeededPassesWithoutAsking) {
  set_security_level(SecurityLevel::Simple);
  install_counting_handler();
  EXPECT_TRUE(ask(request("9-plain-code", "fp-a", false, /*require=*/true)));
  EXPECT_EQ(calls_, 0);
}

TEST_F(SasGateTest, NoHandlerFailsClosed) {
  set_security_level(SecurityLevel::Paranoid);
  EXPECT_FALSE(ask(request("9-no-handler", "fp-a", false)));
}

TEST_F(SasGateTest, ConfirmedPeersAreRememberedPerRole) {
  set_security_level(SecurityLevel::Paranoid);
  install_counting_handler();
  EXPECT_TRUE(ask(request("9-remember", "fp-b", false)));
  EXPECT_EQ(calls_, 1);
  EXPECT_TRUE(ask(request("9-remember", "fp-b", false)));
  EXPECT_EQ(calls_, 1);
  // The other role with the same code still asks; so does another peer.
  EXPECT_TRUE(ask(request("9-remember", "fp-b", true)));
  EXPECT_EQ(calls_, 2);
  EXPECT_TRUE(ask(request("9-remember", "fp-c", false)));
  EXPECT_EQ(calls_, 3);
}

// A refusal is not remembered, so the second request asks again, and a later yes still gets
// through on the third call.
TEST_F(SasGateTest, RefusalLeavesNoTrace) {
  set_enforce_verification(true);
  set_security_level(SecurityLevel::Simple);
  install_counting_handler();
  answer_ = false;
  EXPECT_FALSE(ask(request("9-refused", "fp-d", true)));
  EXPECT_FALSE(ask(request("9-refused", "fp-d", true)));
  EXPECT_EQ(calls_, 2);
  answer_ = true;
  EXPECT_TRUE(ask(request("9-refused", "fp-d", true)));
  EXPECT_EQ(calls_, 3);
}

}  // namespace
}  // namespace zorva::agent
