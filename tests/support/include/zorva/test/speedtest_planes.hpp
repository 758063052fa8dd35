// zorva_signal with its HTTP API, the speed test's TCP+TLS plane and its
// QUIC plane on loopback ports the kernel picks; ended by its process id.
#pragma once

#include <zorva/test/support.hpp>

#include <chrono>
#include <optional>
#include <regex>
#include <string>

namespace zorva::test {

class SpeedTestPlanes {
 public:
  SpeedTestPlanes() {
    using namespace std::chrono_literals;
    Process::Options o;
    o.env = {{"ZORVA_SPEEDTEST_TCP_ADDR", "127.0.0.1:0"}, {"ZORVA_CLOUD_QUIC_ADDR", "127.0.0.1:0"}};
    proc_.emplace(Process::spawn({program("zorva_signal").string(), "-addr", "127.0.0.1:0"}, o));
    // The banner lines may come in any order.
    std::smatch m;
    bool tcp = false, quic = false;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!(tcp && quic && port_) && std::chrono::steady_clock::now() < until) {
      auto line = proc_->read_line(1s);
      if (!line) continue;
      tcp = tcp || line->find("speedtest TCP listener on ") != std::string::npos;
      quic = quic || line->find("cloud QUIC upload ENABLED") != std::string::npos;
      if (std::regex_search(*line, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) port_ = std::stoi(m[1]);
    }
    if (!(tcp && quic)) port_ = 0;
  }
  // Both planes and the HTTP API came up.
  bool ok() const { return port_ != 0; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string signal_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  std::string output() const { return proc_->output(); }

 private:
  std::optional<Process> proc_;
  int port_ = 0;
};

}  // namespace zorva::test
