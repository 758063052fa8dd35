// zorva_signal with its tag directory in PostgreSQL and sign-in required
// against the test OpenID Connect provider, and the helpers of the tests
// that run `zorva tag` as signed-in users against it.
#pragma once

#include <zorva/test/services.hpp>

#include "e2e_support.hpp"
#include "program_run.hpp"
#include "signed_in_root.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

namespace zorva::cli::testing {

using zorva::test::OidcProvider;

inline OidcProvider::Options provider_options() {
  OidcProvider::Options o;
  o.native = OidcProvider::Native{};
  o.users = {{"u-ann", "Ann", "ann@example.test", "premium"},
             {"u-bob", "Bob", "bob@example.test", "free"},
             {"u-cy", "Cy", "cy@example.test", "free"}};
  return o;
}

// zorva_signal with sign-in required against `idp` and a new database;
// `extra_env` adds to (or overrides) its environment.
class TagSignal {
 public:
  explicit TagSignal(const OidcProvider& idp, const std::map<std::string, std::string>& extra_env = {})
      : server_(idp, extra_env) {}
  std::string tag_url() const { return server_.http_base() + "/tag"; }
  std::string signal_url() const { return server_.ws_url(); }
  void stop() { server_.stop(); }
  void restart() { server_.restart(); }
  void restart_on_new_database() { server_.restart_on_new_database(); }
  int port() const { return server_.port(); }
  std::string output() const { return server_.output(); }

 private:
  zorva::test::SignInSignal server_;
};

inline std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> v;
  for (const auto& line : lines_of(out)) v.push_back(nlohmann::json::parse(line));
  return v;
}

// Runs `run_expr` once (a second run would repeat the command against the
// server) and checks that it succeeded with exactly `want_out`.
#define EXPECT_RUN(run_expr, want_out)                       \
  do {                                                       \
    const ProgramRun expect_run_ = (run_expr);               \
    EXPECT_EQ(expect_run_.status, 0) << expect_run_.err;     \
    EXPECT_EQ(expect_run_.out, want_out) << expect_run_.err; \
  } while (0)

// `root` pointed at the server and signed in as `sub`; the sign-in's own
// output shows when it fails.
inline void sign_in(SignedInRoot& root, const TagSignal& server, const std::string& sub) {
  root.set_env("ZORVA_TAG_URL", server.tag_url());
  Ended in = root.device_login(sub);
  ASSERT_EQ(in.status, std::optional<int>(0)) << in.output;
}

}  // namespace zorva::cli::testing
