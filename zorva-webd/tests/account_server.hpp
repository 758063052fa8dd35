// zorva_signal with sign-in required against a test OpenID Connect provider,
// keeping its tag directory (and with it the profile keys) in a new
// PostgreSQL database; and the provider's options with the one user "Ann".
#pragma once

#include "daemon_fixture.hpp"

#include <zorva/test/services.hpp>

#include <regex>
#include <stdexcept>

namespace zorva::webd::testing {

inline zorva::test::OidcProvider::Options provider_options() {
  zorva::test::OidcProvider::Options o;
  o.native = zorva::test::OidcProvider::Native{};
  o.users = {{"u-ann", "Ann", "ann@example.test", "premium"}};
  return o;
}

// Entered before the servers of the fixture start, so that they and the
// daemon share a loopback of their own.
struct InPrivateNetwork {
  std::string why_not = enter_private_network();
};

// zorva_signal with sign-in required against `idp` and a new database
// (`extra_env` adds settings, such as the cloud store's folder).
class AccountServer {
 public:
  explicit AccountServer(const zorva::test::OidcProvider& idp, std::map<std::string, std::string> extra_env = {}) {
    const std::string db = zorva::test::Postgres::shared().create_database();
    Process::Options o;
    o.env = {{"ZORVA_OIDC_ISSUER", idp.issuer()}, {"ZORVA_OIDC_JWKS", idp.jwks_url()},
             {"ZORVA_OIDC_AUDIENCE", idp.audience()}, {"ZORVA_REQUIRE_AUTH", "1"},
             {"ZORVA_PG", zorva::test::Postgres::shared().url(db)}};
    o.env.insert(extra_env.begin(), extra_env.end());
    proc_.emplace(Process::spawn({"/usr/bin/env", "-u", "ZORVA_VERSION_POLICY", "-u", "ZORVA_TRUST_PROXY",
                                  zorva::test::program("zorva_signal").string(), "-addr", "127.0.0.1:0"},
                                 o));
    auto line = proc_->wait_for_line("zorva-signal listening on ", 30s);
    std::smatch m;
    if (!line || !std::regex_search(*line, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+) ")))
      throw std::runtime_error("no listening line: " + proc_->output());
    port_ = std::stoi(m[1]);
    if (!proc_->wait_for_line("zorva-signal: auth ", 30s)) throw std::runtime_error(proc_->output());
  }
  std::string signal_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  void stop() { proc_.reset(); }

 private:
  std::optional<Process> proc_;
  int port_ = 0;
};

// A POST from the page, left running (a sign-in waits for its approval).
inline Process start_post(const Daemon& d, const std::string& path, const std::string& body, const std::string& csrf) {
  return start_curl({"-X", "POST", "-H", "content-type: application/json", "--data-binary", body, "-H",
                     "x-zorva-csrf: " + csrf, "-H", "x-zorva-token: " + d.token()},
                    d.url(path), 150s);
}

// Waits for the device-code instructions on the daemon's console and
// approves the code as `sub` at the provider.
inline void approve_device_code(Daemon& d, const std::string& sub) {
  auto uri = d.wait_for_line("  http", 90s);
  auto code = d.wait_for_line("and enter the code:  ", 30s);
  ASSERT_TRUE(uri && code) << d.output();
  ASSERT_TRUE(d.wait_for_line("Waiting for approval", 30s)) << d.output();
  zorva::test::OidcBrowser browser;
  browser.approve_device(uri->substr(uri->find("http")), code->substr(code->find("code:  ") + 7), sub);
}

}  // namespace zorva::webd::testing
