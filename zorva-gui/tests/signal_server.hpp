// zorva_signal for the desktop tests of the account pages: sign-in through
// the test identity provider on a fresh PostgreSQL database, with the
// local-folder cloud backend when a store is given, listening on an
// ephemeral loopback port; stopped with the object.
#pragma once

#include <zorva/test/services.hpp>
#include <zorva/test/support.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

namespace zorva::gui {

class SignalServer {
 public:
  explicit SignalServer(const zorva::test::OidcProvider& idp,
                        const std::optional<std::filesystem::path>& cloud_store = std::nullopt) {
    using namespace std::chrono_literals;
    std::map<std::string, std::string> env = {
        {"ZORVA_LOG", "info"},
        {"ZORVA_REQUIRE_AUTH", "1"},
        {"ZORVA_OIDC_ISSUER", idp.issuer()},
        {"ZORVA_OIDC_JWKS", idp.jwks_url()},
        {"ZORVA_OIDC_AUDIENCE", idp.audience()},
        {"ZORVA_PG", zorva::test::Postgres::shared().url(zorva::test::Postgres::shared().create_database())},
    };
    if (cloud_store) {
      std::filesystem::create_directories(*cloud_store);
      env["ZORVA_CLOUD_DIR"] = cloud_store->string();
    }
    proc_.emplace(zorva::test::Process::spawn(
        {"/usr/bin/env", "-u", "ZORVA_TRUST_PROXY", "-u", "ZORVA_VERSION_POLICY",
         zorva::test::program("zorva_signal").string(), "-addr", "127.0.0.1:0"},
        zorva::test::Process::Options{env, std::nullopt, std::nullopt}));
    auto line = proc_->wait_for_line("zorva-signal listening on ", 30s);
    std::smatch m;
    if (!line || !std::regex_search(*line, m, std::regex("listening on (127\\.0\\.0\\.1:[0-9]+) ")))
      throw std::runtime_error("no listening line: " + proc_->output());
    if (!proc_->wait_for_line("zorva-signal: auth ", 30s)) throw std::runtime_error(proc_->output());
    url_ = "ws://" + std::string(m[1]) + "/ws";
    http_ = "http://" + std::string(m[1]);
  }
  // The signalling URL the clients are given; the server's HTTP base; the
  // storage API's base (served only with a cloud store).
  const std::string& url() const { return url_; }
  const std::string& http_base() const { return http_; }
  std::string storage() const { return http_ + "/storage"; }
  std::string output() const { return proc_->output(); }

 private:
  std::optional<zorva::test::Process> proc_;
  std::string url_, http_;
};

}  // namespace zorva::gui
