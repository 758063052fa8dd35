#include <zorva/test/support.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace zorva::test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zorva-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::uint16_t bind_loopback(int fd) {
  sockaddr_in a = loopback_address(0);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  return ntohs(a.sin_port);
}

static std::uint16_t free_port(int type) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const std::uint16_t port = bind_loopback(fd);
  ::close(fd);
  if (port == 0) throw std::runtime_error("bind failed");
  return port;
}

std::uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }
std::uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  for (; i < n; ++i) s[i] = static_cast<char>(rng());
  return s;
}

std::string bytes_differ(std::string_view got, std::string_view want) {
  if (got == want) return {};
  const auto parted = std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()), want.begin());
  return std::to_string(got.size()) + " bytes where " + std::to_string(want.size()) +
         " were wanted, the first difference at byte " + std::to_string(parted.first - got.begin());
}

CommandResult run_command(const std::string& cmd) {
  CommandResult r;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = ::pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

fs::path program(const std::string& name) {
  for (const char* sub : {"bin", "zorva-signal-server", "zorva-cli", "zorva-webd", "zorva-gui", "."}) {
    fs::path p = fs::path(ZORVA_BINARY_DIR) / sub / name;
    if (fs::exists(p)) return p;
  }
  return fs::path(ZORVA_BINARY_DIR) / "bin" / name;
}

bool have_program(const std::string& name) {
  return run_command("command -v " + name + " >/dev/null 2>&1").status == 0;
}

namespace {

// The process groups of the children this program started and has not
// reaped, told to a watcher that ends what is left of them once the program
// is gone, however it ended: a sanitizer's report ends it without running a
// destructor, a test's time-out with SIGKILL. The watcher is a shell of a
// session of its own (a signal to this program's group or its children
// does not reach it) reading this program's end of a socket pair, which no
// other program holds: when the program ends, however, the watcher reads
// the end of its input. Nothing is told once the watcher could not start.
class GroupWatch {
 public:
  static GroupWatch& instance() {
    // Never destroyed: children may be ended by other static objects.
    static GroupWatch* watch = new GroupWatch();
    return *watch;
  }
  void started(pid_t group) { tell('+', group); }
  // Before the group's leader is reaped (its id stays reserved until then).
  void ended(pid_t group) { tell('-', group); }

 private:
  GroupWatch() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    static const char* const kScript =
        "groups=\n"
        "while read -r line; do\n"
        "  case \"$line\" in\n"
        "    +*) groups=\"$groups ${line#+}\" ;;\n"
        "    -*) kept=; for g in $groups; do [ \"$g\" = \"${line#-}\" ] || kept=\"$kept $g\"; done; groups=$kept ;;\n"
        "  esac\n"
        "done\n"
        "for g in $groups; do kill -s KILL -- \"-$g\" 2>/dev/null; done\n";
    const pid_t middle = ::fork();
    if (middle == 0) {
      // Only calls that are safe after a fork of a program with threads.
      ::setsid();
      if (::fork() == 0) {
        ::dup2(ends[1], 0);
        const int nul = ::open("/dev/null", O_RDWR);
        ::dup2(nul, 1);
        ::dup2(nul, 2);
        ::close_range(3, ~0U, 0);
        ::execl("/bin/sh", "sh", "-c", kScript, static_cast<char*>(nullptr));
      }
      _exit(0);
    }
    ::close(ends[1]);
    if (middle < 0) {
      ::close(ends[0]);
      return;
    }
    int st = 0;
    ::waitpid(middle, &st, 0);
    fd_ = ends[0];
  }
  void tell(char what, pid_t group) {
    if (fd_ < 0 || group <= 0) return;
    const std::string line = what + std::to_string(group) + "\n";
    std::lock_guard lk(m_);
    // A watcher that went away takes no line and raises no SIGPIPE here.
    (void)::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  std::mutex m_;
};

}  // namespace

void watch_process_group(int group) { GroupWatch::instance().started(group); }
void process_group_ended(int group) { GroupWatch::instance().ended(group); }

Process Process::spawn(const std::vector<std::string>& argv, const Options& opts) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int in[2] = {-1, -1};
  if (opts.stdin_data && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && opts.env.count(kv.substr(0, eq))) continue;
    envs.push_back(kv);
  }
  for (auto& [k, v] : opts.env) envs.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  GroupWatch& watch = GroupWatch::instance();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A group of its own, so that what it starts ends with it.
    ::setpgid(0, 0);
    if (opts.stdin_data) {
      ::dup2(in[0], 0);
    } else {
      int nul = ::open("/dev/null", O_RDONLY);
      ::dup2(nul, 0);
    }
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (opts.cwd && ::chdir(opts.cwd->c_str()) != 0) _exit(126);
    ::execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  // Both sides set the group: whichever runs first, it exists before it is
  // told to the watcher or signalled.
  ::setpgid(pid, pid);
  watch.started(pid);
  ::close(out[1]);
  Process p;
  p.pid_ = pid;
  p.fd_ = out[0];
  if (opts.stdin_data) {
    ::close(in[0]);
    std::string data = *opts.stdin_data;
    int wfd = in[1];
    // Feed standard input from a thread so a large input cannot block us.
    std::thread([wfd, data] {
      std::size_t off = 0;
      while (off < data.size()) {
        ssize_t n = ::write(wfd, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(wfd);
    }).detach();
  }
  return p;
}

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    kill();
    pid_ = std::exchange(o.pid_, -1);
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    all_ = std::move(o.all_);
    status_ = o.status_;
  }
  return *this;
}

Process::~Process() { kill(); }

bool Process::fill(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (r <= 0) return false;
  char buf[8192];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n <= 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  buf_.append(buf, static_cast<std::size_t>(n));
  all_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> Process::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd_ < 0) {
      if (fd_ < 0 && !buf_.empty()) {
        std::string line = std::move(buf_);
        buf_.clear();
        return line;
      }
      return std::nullopt;
    }
    fill(left);
  }
}

std::optional<std::string> Process::wait_for_line(const std::string& needle,
                                                  std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
}

void Process::drain(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    fill(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      reap();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Keep the pipe flowing so a chatty child cannot block on a full pipe.
    if (!fill(20ms)) std::this_thread::sleep_for(5ms);
  }
}

void Process::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

void Process::reap() {
  // What the child left running in its group goes with it.
  ::kill(-pid_, SIGKILL);
  GroupWatch::instance().ended(pid_);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  pid_ = -1;
}

void Process::kill() {
  if (pid_ > 0) {
    // The child and whatever it started in its group.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap();
    status_ = 128 + SIGKILL;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

struct SilentUdp::State {
  int fd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> read{0};
  std::thread reader;
};

SilentUdp::SilentUdp() : state_(std::make_shared<State>()) {
  state_->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  port_ = bind_loopback(state_->fd);
  if (port_ == 0) throw std::runtime_error("SilentUdp: cannot bind a UDP socket on 127.0.0.1");
  state_->reader = std::thread([st = state_.get()] {
    char buf[65536];
    while (!st->stopping) {
      pollfd p{st->fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      if (::recv(st->fd, buf, sizeof buf, 0) >= 0) ++st->read;
    }
  });
}

SilentUdp::~SilentUdp() {
  state_->stopping = true;
  if (state_->reader.joinable()) state_->reader.join();
  if (state_->fd >= 0) ::close(state_->fd);
}

std::size_t SilentUdp::datagrams() const { return state_->read.load(); }

// STUN Binding request (RFC 5389) sent until coturn answers.
static bool stun_answers(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  unsigned char req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  for (int i = 8; i < 20; ++i) req[i] = static_cast<unsigned char>(i);
  ::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLIN, 0};
  bool ok = ::poll(&p, 1, 100) == 1;
  ::close(fd);
  return ok;
}

Coturn::Coturn(const Options& o) {
  // The port is free when picked but may be taken by another test before
  // coturn binds it; coturn then retries that bind for ever, so a start
  // that does not answer is given up and tried again on another port.
  std::string last_output;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_udp_port();
    std::uint16_t lo = static_cast<std::uint16_t>(40000 + (port_ % 200) * 100);
    relay_range_ = {lo, static_cast<std::uint16_t>(lo + std::clamp<std::uint16_t>(o.relay_ports, 1, 100) - 1)};
    std::vector<std::string> argv = {
        "turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
        "--listening-port=" + std::to_string(port_),
        "--min-port=" + std::to_string(lo), "--max-port=" + std::to_string(relay_range_.second),
        "--realm=" + o.realm, "--fingerprint", "--allow-loopback-peers",
        "--cli-password=zorva-test-cli", "--no-cli", "--no-tls", "--no-dtls", "--no-tcp-relay",
        "--pidfile=" + (dir_.path() / "turn.pid").string(), "--log-file=stdout", "--simple-log",
        "--userdb=" + (dir_.path() / "turn.db").string()};
    if (o.auth_secret) {
      argv.push_back("--use-auth-secret");
      argv.push_back("--static-auth-secret=" + *o.auth_secret);
    } else {
      argv.push_back("--lt-cred-mech");
      argv.push_back("--user=" + o.user + ":" + o.password);
    }
    for (auto& a : o.extra_args) argv.push_back(a);
    proc_.emplace(Process::spawn(argv));
    // Up to 15 s: on a machine busy with a whole parallel test run, coturn
    // can take seconds to come up.
    for (int i = 0; i < 100; ++i) {
      if (stun_answers(port_)) return;
      proc_->drain(0ms);
      std::this_thread::sleep_for(50ms);
    }
    proc_->drain(100ms);
    last_output = proc_->output();
    proc_->kill();
    proc_.reset();
  }
  throw std::runtime_error("coturn did not answer on port " + std::to_string(port_) + ": " + last_output);
}

int Coturn::pid() const { return proc_ ? proc_->pid() : -1; }

Coturn::~Coturn() {
  if (proc_) proc_->kill();
}

Process spawn_answering(const std::vector<std::string>& argv, const Process::Options& opts,
                        const std::filesystem::path& fifo, int& answer) {
  answer = -1;
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo.string() + ": " + std::strerror(errno));
  std::vector<std::string> shell{"sh", "-c", "exec \"$0\" \"$@\" < '" + fifo.string() + "'"};
  shell.insert(shell.end(), argv.begin(), argv.end());
  Process p = Process::spawn(shell, opts);
  for (int i = 0; i < 200 && answer < 0; ++i) {
    answer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (answer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return p;
}

}  // namespace zorva::test
