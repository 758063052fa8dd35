// The SAS confirmation handler that the run-wide block installs, asked
// through the engine's confirmation gate.
#include <gtest/gtest.h>

#include <cstdio>

#include <zorva/agent/sas_gate.hpp>
#include <zorva/cli/dispatch.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/test/support.hpp>

namespace zorva::cli {
namespace {

bool ask(rt::Runtime& rt, agent::SasConfirmRequest req) {
  return rt.block_on(agent::await_sas_confirmation(std::move(req)));
}

agent::SasConfirmRequest tag_room_request(std::string sas) {
  agent::SasConfirmRequest req;
  req.sas = std::move(sas);
  req.peer_fingerprint = "fp-" + req.sas;
  req.code = "t#" + std::string(30, 'R');  // a tag room always asks the handler
  return req;
}

TEST(SasHandler, YesConfirmsWhenThePostureAllows) {
  rt::Runtime rt(1);
  Cli cli;
  cli.assume_yes = true;
  apply_run_wide_block(cli);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ask(rt, tag_room_request("11112222")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[sas] 11112222 auto-confirmed (--yes)\n");
}

TEST(SasHandler, ParanoidPromptsAndReadsTheAnswer) {
  rt::Runtime rt(1);
  zorva::test::TempDir dir;
  Cli cli;
  cli.assume_yes = true;
  cli.security_profile = SecurityProfile::Paranoid;
  apply_run_wide_block(cli);
  struct Case {
    const char* input;
    bool accepted;
  } cases[] = {{"  YES \n", true}, {"n\n", false}, {"", false}};
  int n = 0;
  for (const auto& c : cases) {
    auto input = dir / ("answer" + std::to_string(n));
    zorva::test::write_file(input, c.input);
    ASSERT_TRUE(std::freopen(input.c_str(), "r", stdin));
    std::cin.clear();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ask(rt, tag_room_request("3333444" + std::to_string(n++))), c.accepted) << c.input;
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("verification is REQUIRED for this session (this side's security profile requires "
                       "verification); --yes does not apply."),
              std::string::npos);
    EXPECT_NE(err.find("  Do the codes match? [y/N] "), std::string::npos);
    EXPECT_NE(err.find(c.accepted ? "  ✓ Security code confirmed — starting transfer.\n"
                                  : "  ✗ Security code not confirmed — aborting the transfer.\n"),
              std::string::npos);
  }
  ASSERT_TRUE(std::freopen("/dev/null", "r", stdin));
  std::cin.clear();
}

}  // namespace
}  // namespace zorva::cli
