// zorva_signal for the desktop tests of the account pages: sign-in through
// the test identity provider on a fresh PostgreSQL database, with the
// local-folder cloud backend when a store is given, listening on an
// ephemeral loopback port; stopped with the object.
#pragma once

#include <zorva/test/services.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zorva::gui {

class SignalServer {
 public:
  explicit SignalServer(const zorva::test::OidcProvider& idp,
                        const std::optional<std::filesystem::path>& cloud_store = std::nullopt)
      : server_(idp, settings(cloud_store)) {}
  // The signalling URL the clients are given; the server's HTTP base; the
  // storage API's base (served only with a cloud store).
  std::string url() const { return server_.ws_url(); }
  std::string http_base() const { return server_.http_base(); }
  std::string storage() const { return server_.http_base() + "/storage"; }
  std::string output() const { return server_.output(); }
  // The server gone (its port closed), and back on the same port with the
  // same database.
  void stop() { server_.stop(); }
  void restart() { server_.restart(); }
  // Back on the same port with a new empty database: a new profile key.
  void restart_on_new_database() { server_.restart_on_new_database(); }
  // The server's log read up to now (what it wrote before is passed over);
  // then whether a line holding `needle` comes within `limit`.
  void skip_log() {
    while (server_.process().read_line(std::chrono::milliseconds(200))) {
    }
  }
  bool log_shows(const std::string& needle, std::chrono::milliseconds limit) {
    return server_.process().wait_for_line(needle, limit).has_value();
  }
  // Sends `sig` to the server (SIGSTOP: a hub that holds every request,
  // until SIGCONT).
  void signal(int sig) { server_.process().signal(sig); }

 private:
  static std::map<std::string, std::string> settings(const std::optional<std::filesystem::path>& cloud_store) {
    if (!cloud_store) return {};
    std::filesystem::create_directories(*cloud_store);
    return {{"ZORVA_CLOUD_DIR", cloud_store->string()}};
  }
  zorva::test::SignInSignal server_;
};

}  // namespace zorva::gui
