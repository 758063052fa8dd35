// zorva_signal for the cloud client's network tests: sign-in through the
// test identity provider, PostgreSQL, files in a local folder.
#pragma once

#include <zorva/cloud/client.hpp>
#include <zorva/test/services.hpp>
#include <zorva/test/support.hpp>

#include <atomic>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

namespace zorva::cloud::testing {

using namespace std::chrono_literals;
using zorva::test::OidcProvider;
using zorva::test::Postgres;
using zorva::test::Process;
using zorva::test::TempDir;
namespace fs = std::filesystem;

// zorva_signal with sign-in and cloud storage in a local folder.
class CloudServer {
 public:
  explicit CloudServer(std::map<std::string, std::string> extra_env = {})
      : quic_line_(extra_env.count("ZORVA_CLOUD_QUIC_ADDR") != 0),
        idp_(OidcProvider::Options{{{"pat", "pat-secret", "premium", "Pat"}, {"bea", "bea-secret", "basic", "Bea"}}}) {
    fs::create_directories(dir_ / "zl_store");
    std::map<std::string, std::string> env = {
        {"ZORVA_LOG", "info"},
        {"ZORVA_REQUIRE_AUTH", "1"},
        {"ZORVA_OIDC_ISSUER", idp_.issuer()},
        {"ZORVA_OIDC_JWKS", idp_.jwks_url()},
        {"ZORVA_OIDC_AUDIENCE", idp_.audience()},
        {"ZORVA_PG", Postgres::shared().url(Postgres::shared().create_database())},
        {"ZORVA_CLOUD_DIR", (dir_ / "zl_store").string()},
    };
    for (auto& [k, v] : extra_env) env[k] = v;
    proc_.emplace(Process::spawn({"/usr/bin/env", "-u", "ZORVA_TRUST_PROXY", "-u", "ZORVA_VERSION_POLICY",
                                  zorva::test::program("zorva_signal").string(), "-addr", "127.0.0.1:0"},
                                 Process::Options{env, std::nullopt, std::nullopt}));
    auto line = proc_->wait_for_line("zorva-signal listening on ", 30s);
    std::smatch m;
    if (!line || !std::regex_search(*line, m, std::regex("listening on (127\\.0\\.0\\.1:[0-9]+) ")))
      throw std::runtime_error("no listening line: " + proc_->output());
    if (!proc_->wait_for_line("zorva-signal: auth ", 30s)) throw std::runtime_error(proc_->output());
    base_ = "http://" + std::string(m[1]) + "/storage";
    const std::string plane = "zorva-signal: cloud QUIC upload ENABLED on ";
    if (quic_line_ && proc_->output().find(plane) == std::string::npos && !proc_->wait_for_line(plane, 30s))
      throw std::runtime_error("no cloud QUIC line: " + proc_->output());
  }
  const std::string& base() const { return base_; }
  // A client signed in as `user`; `calls` counts the tokens it fetched.
  CloudClient client(const std::string& user, std::shared_ptr<std::atomic<int>> calls = nullptr,
                     int fail_after = -1) {
    CloudClient c = new_cloud_client(base_, CloudHttpMode::Http1);
    const std::string token = idp_.token(user);
    if (!calls) calls = std::make_shared<std::atomic<int>>(0);
    c.token = [token, calls, fail_after]() -> rt::Awaitable<Result<std::string>> {
      const int n = ++*calls;
      if (fail_after >= 0 && n > fail_after) co_return fail("session expired (test) — run `zorva login`");
      co_return token;
    };
    return c;
  }

 private:
  bool quic_line_;
  TempDir dir_;
  OidcProvider idp_;
  std::optional<Process> proc_;
  std::string base_;
};

}  // namespace zorva::cloud::testing
