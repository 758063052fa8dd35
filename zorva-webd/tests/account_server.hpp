// zorva_signal with sign-in required against a test OpenID Connect provider,
// keeping its tag directory (and with it the profile keys) in a new
// PostgreSQL database; and the provider's options with the one user "Ann".
#pragma once

#include "daemon_fixture.hpp"

#include <zorva/test/services.hpp>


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
  explicit AccountServer(const zorva::test::OidcProvider& idp, const std::map<std::string, std::string>& extra_env = {})
      : server_(idp, extra_env) {}
  std::string signal_url() const { return server_.ws_url(); }
  // Its PostgreSQL database (in the test program's shared cluster).
  const std::string& database() const { return server_.database(); }
  void stop() { server_.stop(); }
  // The server's process (SIGSTOP: a hub that holds every request).
  Process& process() { return server_.process(); }
  // Back on the same port with the same database.
  void restart() { server_.restart(); }
  // Back on the same port with a new empty database.
  void restart_on_new_database() { server_.restart_on_new_database(); }

 private:
  zorva::test::SignInSignal server_;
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
