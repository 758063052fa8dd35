// The real signalling server on loopback for the session tests, the
// environment that keeps every engine in this process and in child programs
// on this machine, and the byte check of a received file.
#pragma once

#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <csignal>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>

namespace zorva::gui::testing {

namespace fs = std::filesystem;
using zorva::test::Process;
using namespace std::chrono_literals;

class LoopbackHub {
 public:
  // `env`: added to the server's environment (a version policy, say).
  explicit LoopbackHub(const std::map<std::string, std::string>& env = {}) {
    const auto prog = zorva::test::program("zorva_signal");
    Process::Options o;
    o.env = env;
    proc_.emplace(Process::spawn({prog.string(), "-addr", "127.0.0.1:0", "-enable-relay", "-relay-tcp-addr",
                                  "127.0.0.1:0", "-relay-bytes-per-sec", "1000000000"},
                                 o));
    const std::regex port_re("listening on 127\\.0\\.0\\.1:([0-9]+)");
    std::smatch m;
    auto line = proc_->wait_for_line("zorva-signal listening on ", 20s);
    if (line && std::regex_search(*line, m, port_re)) port_ = std::stoi(m[1]);
    line = proc_->wait_for_line("TCP rendezvous relay listening on ", 20s);
    if (line && std::regex_search(*line, m, port_re)) relay_port_ = std::stoi(m[1]);
  }
  bool ok() const { return port_ != 0 && relay_port_ != 0; }
  std::string output() const { return proc_->output(); }
  // Ends the hub and returns all it wrote, its log to the end included.
  std::string stop() {
    proc_->signal(SIGTERM);
    proc_->drain(20s);
    (void)proc_->wait(20s);
    return proc_->output();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  // What a program (or this process) needs so that no query leaves the
  // machine: the hub's TCP relay, a silent loopback STUN port, no NAT64
  // discovery.
  std::map<std::string, std::string> env() const {
    return {{"ZORVA_RELAY_TCP", "127.0.0.1:" + std::to_string(relay_port_)},
            {"ZORVA_STUN_URL", "stun:127.0.0.1:" + std::to_string(zorva::test::free_udp_port())},
            {"ZORVA_NAT64_DISCOVERY", "off"}};
  }

 private:
  std::optional<Process> proc_;
  int port_ = 0, relay_port_ = 0;
};

template <class T>
inline std::string joined(const std::vector<T>& texts) {
  std::ostringstream out;
  for (const auto& t : texts) out << t << " | ";
  return out.str();
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `size` pseudo-random bytes (no compressible runs) written to `p`.
inline std::string write_random_file(const fs::path& p, std::size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  std::ofstream(p, std::ios::binary) << data;
  return data;
}

}  // namespace zorva::gui::testing
