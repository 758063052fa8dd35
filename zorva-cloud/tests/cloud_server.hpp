// zorva_signal for the cloud client's network tests: sign-in through the
// test identity provider, PostgreSQL, files in a local folder.
#pragma once

#include <zorva/cloud/client.hpp>
#include <zorva/test/services.hpp>
#include <zorva/test/support.hpp>

#include <atomic>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace zorva::cloud::testing {

using namespace std::chrono_literals;
using zorva::test::OidcProvider;
using zorva::test::TempDir;
namespace fs = std::filesystem;

// zorva_signal with sign-in and cloud storage in a local folder.
class CloudServer {
 public:
  explicit CloudServer(std::map<std::string, std::string> extra_env = {})
      : quic_line_(extra_env.count("ZORVA_CLOUD_QUIC_ADDR") != 0),
        idp_(OidcProvider::Options{{{"pat", "pat-secret", "premium", "Pat"}, {"bea", "bea-secret", "basic", "Bea"}}}),
        server_(idp_, with_store(dir_.path() / "zl_store", std::move(extra_env))) {
    base_ = server_.http_base() + "/storage";
    const std::string plane = "zorva-signal: cloud QUIC upload ENABLED on ";
    if (quic_line_ && server_.output().find(plane) == std::string::npos &&
        !server_.process().wait_for_line(plane, 30s))
      throw std::runtime_error("no cloud QUIC line: " + server_.output());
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
  zorva::test::SignInSignal server_;
  std::string base_;

  static std::map<std::string, std::string> with_store(const fs::path& store, std::map<std::string, std::string> env) {
    fs::create_directories(store);
    env.emplace("ZORVA_CLOUD_DIR", store.string());
    return env;
  }
};

}  // namespace zorva::cloud::testing
