// Running the real zorvad for a test: a private network namespace for the
// test process (the embedded server's TCP relay binds the fixed port 8443,
// and the daemon's defaults are fixed ports too), a daemon with a fresh
// configuration root, home and temporary folder, and curl against it.
#pragma once

#include <zorva/core/keychain.hpp>
#include <zorva/core/stored_sign_in.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace zorva::webd::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorva::test::Process;
using zorva::test::TempDir;

// Moves this process, and every program it starts from now on, into a new
// network namespace whose only interface is loopback. Empty on success,
// otherwise why it could not (not root, namespaces refused).
inline std::string enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok ? std::string() : std::string("bringing lo up: ") + std::strerror(errno);
}

#define ZORVAD_PRIVATE_NETWORK()                                             \
  do {                                                                      \
    const std::string why_ = ::zorva::webd::testing::enter_private_network(); \
    if (!why_.empty()) GTEST_SKIP() << why_;                                 \
  } while (0)

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "(none)" : it->second;
  }
};

// One HTTP exchange through curl (`args` between the options and the URL),
// started and left running; `reply_of` waits for its answer.
inline Process start_curl(const std::vector<std::string>& args, const std::string& url,
                          std::chrono::seconds limit = 20s) {
  std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", std::to_string(limit.count()), "--noproxy", "*"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  return Process::spawn(argv);
}

inline Reply reply_of(Process& p, std::chrono::seconds limit = 30s) {
  p.wait(limit);
  p.drain(5s);
  Reply r;
  const std::string& out = p.output();
  auto end = out.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = out.substr(0, end);
  r.body = out.substr(end + 4);
  std::size_t line_end = head.find("\r\n");
  std::smatch m;
  std::string status_line = head.substr(0, line_end);
  if (std::regex_search(status_line, m, std::regex("^HTTP/[0-9.]+ ([0-9]{3})"))) r.status = std::stoi(m[1]);
  while (line_end != std::string::npos) {
    std::size_t next = head.find("\r\n", line_end + 2);
    std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace(name, value);
    }
    line_end = next;
  }
  return r;
}

inline Reply curl(const std::vector<std::string>& args, const std::string& url) {
  auto p = start_curl(args, url);
  return reply_of(p);
}

// A zorvad with folders of its own. `start` waits for the entry-point line.
class Daemon {
 public:
  Daemon() {
    fs::create_directories(home_.path());
    env_["ZORVA_CONFIG_ROOT"] = (dir_ / "config").string();
    env_["HOME"] = home_.path().string();
    env_["TMPDIR"] = tmp_.path().string();
    env_["ZORVA_STUN_URL"] = "stun:127.0.0.1:" + std::to_string(zorva::test::free_udp_port());
    env_["ZORVA_NAT64_DISCOVERY"] = "off";
    env_["BROWSER"] = "true";  // nothing opens a window
  }

  std::map<std::string, std::string>& env() { return env_; }
  // Runs the daemon through `wrapper` (for example "ip netns exec <ns>"),
  // which must end by executing it in its own process.
  void inside(std::vector<std::string> wrapper) { wrapper_ = std::move(wrapper); }
  fs::path config_root() const { return dir_ / "config"; }
  const fs::path& home() const { return home_.path(); }
  const fs::path& tmp() const { return tmp_.path(); }

  // Runs zorvad with `args` to its end (a refusal, the usage, a second start).
  zorva::test::CommandResult run(const std::vector<std::string>& args) const {
    auto p = spawn(args);
    auto status = p.wait(60s);
    p.drain(5s);
    return {status.value_or(-1), p.output()};
  }

  // Starts it and waits until it serves; false (with the output in `error`) when it did not.
  bool start(const std::vector<std::string>& args, std::string& error) {
    proc_.emplace(spawn(args));
    auto line = proc_->wait_for_line("zorvad: authorized entry point (carries this session's token): ", 60s);
    std::smatch m;
    if (!line || !std::regex_search(*line, m, std::regex("(http://([^/]+)/\\?token=(.*))$"))) {
      error = proc_->output();
      return false;
    }
    entry_url_ = m[1];
    addr_ = m[2];
    token_ = m[3];
    return true;
  }

  std::string output() { return proc_ ? proc_->output() : std::string(); }
  // The daemon's next line of output holding `needle` (lines before it are skipped).
  std::optional<std::string> wait_for_line(const std::string& needle, std::chrono::seconds limit) {
    return proc_ ? proc_->wait_for_line(needle, limit) : std::nullopt;
  }
  void stop() { proc_.reset(); }
  // Sends `sig` (SIGSTOP: a daemon that stands still, until SIGCONT).
  void signal(int sig) {
    if (proc_) proc_->signal(sig);
  }
  // Sends `sig` and waits for the end: the exit status (128 + the signal
  // when it ended by one), nothing when it outlived `limit`.
  std::optional<int> end_by(int sig, std::chrono::seconds limit) {
    if (!proc_) return std::nullopt;
    proc_->signal(sig);
    return proc_->wait(limit);
  }
  const std::string& token() const { return token_; }
  const std::string& entry_url() const { return entry_url_; }
  std::string url(const std::string& path) const { return "http://" + addr_ + path; }

  Reply get(const std::string& path, std::vector<std::string> extra = {}) const {
    extra.insert(extra.end(), {"-H", "x-zorva-token: " + token_});
    return curl(extra, url(path));
  }

 private:
  Process spawn(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = wrapper_;
    argv.push_back(zorva::test::program("zorvad").string());
    argv.insert(argv.end(), args.begin(), args.end());
    Process::Options o;
    o.env = env_;
    return Process::spawn(argv, o);
  }

  TempDir dir_, home_, tmp_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> wrapper_;
  std::optional<Process> proc_;
  std::string entry_url_, addr_, token_;
};

// The page's CSRF token.
inline std::string csrf_of(const Daemon& d) {
  return nlohmann::json::parse(d.get("/api/csrf").body)["csrf"].get<std::string>();
}

// A JSON POST, with the CSRF header unless `csrf` is empty.
inline Reply post(const Daemon& d, const std::string& path, const std::string& body, const std::string& csrf) {
  std::vector<std::string> args{"-X", "POST", "-H", "content-type: application/json", "--data-binary", body};
  if (!csrf.empty()) args.insert(args.end(), {"-H", "x-zorva-csrf: " + csrf});
  return d.get(path, args);
}

// Makes `d`'s next start find a signed-in account "ann" (subject
// "locked-user") whose profile is sealed while the daemon holds no key, with
// `settings` as its settings file. Returns the account's user folder; empty
// when the credential store refused the sign-in.
inline fs::path seal_profile(Daemon& d, const std::string& settings) {
  const fs::path user = d.config_root() / "users" / core::account_dir_name("locked-user");
  {
    zorva::test::EnvVar cfg("ZORVA_CONFIG_ROOT", d.config_root().string().c_str());
    zorva::test::EnvVar bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    core::Stored s;
    s.refresh_token = "r";
    s.subject = "locked-user";
    s.username = "ann";
    s.issuer = "http://127.0.0.1:1";
    s.client_id = "zorva";
    if (!core::token_store_set("tokens", core::write_stored_sign_in(s))) return {};
    fs::create_directories(user);
    zorva::test::write_file(user / ".sealed", "");
    zorva::test::write_file(user / "gui_settings.json", settings);
  }
  d.env()["DBUS_SESSION_BUS_ADDRESS"] = "";
  return user;
}

// The peer links between daemons on this namespace's loopback: every
// packet that leaves on a port other than the pages' (7777, 7778) and the
// hub's (8080) is counted by the kernel, after `cut` has had its say, so the
// count is the bytes the links really carried; `cut` drops those packets
// (a network that goes away) until `restore`, and `reset` ends their TCP
// connections at once (what their buffers held is gone with them). Needs nft
// and ss, and a namespace of the test's own; the tables go with the object.
class LoopbackLinks {
 public:
  LoopbackLinks() {
    ok_ = nft("add table inet zorva_links") && nft("add counter inet zorva_links carried") &&
          nft("add chain inet zorva_links out '{ type filter hook output priority 10; }'") &&
          nft("add rule inet zorva_links out " + std::string(kPeerPackets) + " counter name carried");
  }
  ~LoopbackLinks() {
    restore();
    (void)nft("delete table inet zorva_links");
  }
  LoopbackLinks(const LoopbackLinks&) = delete;
  LoopbackLinks& operator=(const LoopbackLinks&) = delete;
  bool ok() const { return ok_; }
  // The bytes counted so far; nothing when nft could not say.
  std::optional<std::uint64_t> carried() const {
    const auto r = zorva::test::run_command("nft -j list counter inet zorva_links carried 2>/dev/null");
    std::smatch m;
    if (r.status != 0 || !std::regex_search(r.out, m, std::regex("\"bytes\": *([0-9]+)"))) return std::nullopt;
    return std::stoull(m[1]);
  }
  bool cut() {
    cut_ = nft("add table inet zorva_cut") &&
           nft("add chain inet zorva_cut out '{ type filter hook output priority 0; }'") &&
           nft("add rule inet zorva_cut out " + std::string(kPeerPackets) + " drop");
    return cut_;
  }
  void restore() {
    if (cut_) (void)nft("delete table inet zorva_cut");
    cut_ = false;
  }
  bool reset() {
    return zorva::test::run_command("ss -K -t state established '( not sport = :7777 and not sport = :7778 and "
                                    "not sport = :8080 and not dport = :7777 and not dport = :7778 and "
                                    "not dport = :8080 )' >/dev/null 2>&1")
               .status == 0;
  }

 private:
  static constexpr const char* kPeerPackets =
      "meta l4proto { tcp, udp } th sport != { 7777, 7778, 8080 } th dport != { 7777, 7778, 8080 }";
  static bool nft(const std::string& args) { return zorva::test::run_command("nft " + args + " 2>&1").status == 0; }
  bool ok_ = false;
  bool cut_ = false;
};

// An executable shell script `dir/name`.
inline fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  zorva::test::write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

}  // namespace zorva::webd::testing
