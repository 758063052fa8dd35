// The page shell in headless chromium against the real daemon.
#include "daemon_fixture.hpp"

#include <zorva/test/services.hpp>

namespace zorva::webd::testing {
namespace {

TEST(DaemonBrowser, TheEntryUrlOpensTheRailInEnglishAndGerman) {
  if (!fs::exists("/usr/lib/chromium/chromium") && !zorva::test::have_program("chromium"))
    GTEST_SKIP() << "chromium is not installed (scripts/setup.sh)";
  if (!fs::exists(zorva::test::services_dir() / "node_modules" / "playwright-core"))
    GTEST_SKIP() << "tests/services has no playwright-core (scripts/setup.sh)";
  ZORVAD_PRIVATE_NETWORK();
  Daemon d;
  std::string error;
  ASSERT_TRUE(d.start({"--no-open"}, error)) << error;

  // Screenshots stay beside the build for a look afterwards.
  const fs::path shots = fs::path(ZORVA_BINARY_DIR) / "test-shots" / "zorvad";
  fs::create_directories(shots);
  Process::Options o;
  o.env["ZORVA_SERVICES_DIR"] = zorva::test::services_dir().string();
  o.env["HOME"] = d.home().string();
  o.env["TMPDIR"] = d.tmp().string();
  auto node = Process::spawn({zorva::test::node_program(),
                              (fs::path(ZORVA_WEBD_SOURCE_DIR) / "tests" / "browser" / "shell.mjs").string(),
                              d.entry_url(), shots.string()},
                             o);
  auto status = node.wait(120s);
  node.drain(5s);
  EXPECT_EQ(status, std::optional<int>(0)) << node.output();
  EXPECT_NE(node.output().find("ok\n"), std::string::npos) << node.output();
}

}  // namespace
}  // namespace zorva::webd::testing
