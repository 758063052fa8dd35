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
using zorva::test::Postgres;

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
  explicit TagSignal(const OidcProvider& idp, const std::map<std::string, std::string>& extra_env = {}) {
    const std::string db = Postgres::shared().create_database();
    std::map<std::string, std::string> env{{"ZORVA_LOG", "info"},
                                           {"ZORVA_OIDC_ISSUER", idp.issuer()},
                                           {"ZORVA_OIDC_JWKS", idp.jwks_url()},
                                           {"ZORVA_OIDC_AUDIENCE", idp.audience()},
                                           {"ZORVA_REQUIRE_AUTH", "1"},
                                           {"ZORVA_PG", Postgres::shared().url(db)}};
    for (const auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "ZORVA_VERSION_POLICY", "-u", "ZORVA_TRUST_PROXY",
                                     zorva::test::program("zorva_signal").string(), "-addr", "127.0.0.1:0"};
    proc_.emplace(Process::spawn(argv, Process::Options{env, std::nullopt, std::nullopt}));
    auto line = proc_->wait_for_line("zorva-signal listening on ", 20s);
    if (!line) throw std::runtime_error("no listening line: " + proc_->output());
    std::smatch m;
    if (!std::regex_search(*line, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+) ")))
      throw std::runtime_error(*line);
    port_ = std::stoi(m[1]);
    if (!proc_->wait_for_line("zorva-signal: auth ", 20s)) throw std::runtime_error(proc_->output());
  }
  std::string tag_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tag"; }
  std::string signal_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  void stop() { proc_.reset(); }

 private:
  std::optional<Process> proc_;
  int port_ = 0;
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
