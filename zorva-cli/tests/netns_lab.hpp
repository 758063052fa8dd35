// Network namespaces for end-to-end runs: named "zy_<tag>_<pid>", joined by
// veth pairs, each with nftables counters, removed (with every process still
// inside) when the lab goes away. Needs root, `ip netns` and `nft`.
#pragma once

#include <zorva/test/support.hpp>

#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace zorva::cli::testing {

class NetnsLab {
 public:
  // Why the lab cannot run here, or nothing when it can.
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "needs root (network namespaces and nftables)";
    if (!zorva::test::have_program("ip") || !zorva::test::have_program("nft"))
      return "needs the ip (iproute2) and nft (nftables) programs";
    const std::string probe = "zy_probe_" + std::to_string(::getpid());
    const auto r = zorva::test::run_command("ip netns add " + probe + " 2>&1 && ip netns exec " + probe +
                                            " nft list ruleset 2>&1; s=$?; ip netns del " + probe + " 2>/dev/null; exit $s");
    if (r.status != 0) return "ip netns or nft refused here: " + r.out;
    return std::nullopt;
  }

  explicit NetnsLab(std::string tag) : tag_(std::move(tag)) {}
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;
  ~NetnsLab() {
    for (const auto& ns : spaces_) {
      // Anything a failed test left running inside ends with its namespace.
      (void)zorva::test::run_command("for p in $(ip netns pids " + ns + " 2>/dev/null); do kill -9 $p; done; ip netns del " +
                                     ns + " 2>/dev/null");
    }
  }

  // A new namespace with loopback up and reverse-path filtering off (the
  // tests route asymmetrically on purpose); its full name.
  std::string add(const std::string& name) {
    const std::string ns = "zy_" + tag_ + name + "_" + std::to_string(::getpid());
    spaces_.push_back(ns);
    must("ip netns add " + ns);
    must(in(ns, "ip link set lo up"));
    must(in(ns, "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0"));
    return ns;
  }

  // A veth pair `a_dev` (in `a`, address a_ip/24) to `b_dev` (in `b`, b_ip/24).
  void link(const std::string& a, const std::string& a_dev, const std::string& a_ip, const std::string& b,
            const std::string& b_dev, const std::string& b_ip) {
    must("ip link add " + a_dev + " netns " + a + " type veth peer name " + b_dev + " netns " + b);
    must(in(a, "ip addr add " + a_ip + "/24 dev " + a_dev + " && ip link set " + a_dev + " up"));
    must(in(b, "ip addr add " + b_ip + "/24 dev " + b_dev + " && ip link set " + b_dev + " up"));
  }

  // Runs a shell command inside `ns`; its output (the test fails on a
  // non-zero status).
  std::string sh(const std::string& ns, const std::string& cmd) { return must(in(ns, cmd)); }

  // The command words that run a program inside `ns`.
  static std::vector<std::string> wrap(const std::string& ns) { return {"ip", "netns", "exec", ns}; }

  // The packets and bytes of a named nft counter.
  struct Count {
    std::uint64_t packets = 0, bytes = 0;
  };
  Count counter(const std::string& ns, const std::string& table, const std::string& name) {
    const std::string out = sh(ns, "nft list counter inet " + table + " " + name);
    std::smatch m;
    Count c;
    if (std::regex_search(out, m, std::regex("packets ([0-9]+) bytes ([0-9]+)"))) {
      c.packets = std::stoull(m[1]);
      c.bytes = std::stoull(m[2]);
    }
    return c;
  }

  const std::string& error() const { return error_; }

 private:
  static std::string in(const std::string& ns, const std::string& cmd) {
    std::string q = "'";
    for (char c : cmd) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "ip netns exec " + ns + " sh -c " + q + "'";
  }
  std::string must(const std::string& cmd) {
    const auto r = zorva::test::run_command(cmd + " 2>&1");
    if (r.status != 0 && error_.empty()) error_ = cmd + " failed (" + std::to_string(r.status) + "): " + r.out;
    return r.out;
  }

  std::string tag_;
  std::vector<std::string> spaces_;
  std::string error_;
};

}  // namespace zorva::cli::testing
