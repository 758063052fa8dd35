// Shared test support: temporary folders, free ports, child programs and real
// servers (coturn here; PostgreSQL and the npm services in services.hpp)
// started on loopback for the length of a test.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorva::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable (nullptr: unsets it) for the object's
// lifetime, then restores what was there before.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  EnvVar(const char* name, const std::string& value) : EnvVar(name, value.c_str()) {}
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh folder under the system temporary folder, removed with its content
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// Ports the kernel reports free on 127.0.0.1 right now.
std::uint16_t free_tcp_port();
std::uint16_t free_udp_port();

// 127.0.0.1:`port`.
sockaddr_in loopback_address(std::uint16_t port);
// Binds the socket `fd` to 127.0.0.1 on a port the kernel picks: that port,
// or 0 when it could not.
std::uint16_t bind_loopback(int fd);

// Reads or writes a whole file (throws on failure; tests only).
std::string read_file(const fs::path& p);
void write_file(const fs::path& p, std::string_view bytes);
// Deterministic pseudo-random bytes.
std::string random_bytes(std::size_t n, std::uint64_t seed = 1);
// How `got` differs from `want`, for bytes too many to print: their sizes
// and the first byte where they part; empty when they are the same.
// EXPECT_EQ(bytes_differ(read_file(p), big), "").
std::string bytes_differ(std::string_view got, std::string_view want);

// Runs a command and returns its exit status and standard output.
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult run_command(const std::string& shell_command);

// Path of a program built in this build tree (for example "zorva_signal").
fs::path program(const std::string& name);

// A process group a test started without Process (its leader's id): the
// watcher of Process ends it too once the test program is gone. Told ended
// before its leader is reaped.
void watch_process_group(int group);
void process_group_ended(int group);

// A child process with its standard output and error joined into one pipe,
// in a process group of its own. The destructor ends the child and what it
// started in that group (by the group's id) if it still runs; once the child
// ended, what it left in its group is ended too. A watcher ends every group
// still running when the test program is gone, however it ended.
class Process {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // added to the inherited environment
    std::optional<fs::path> cwd;
    std::optional<std::string> stdin_data;   // written then closed; default: /dev/null
  };
  static Process spawn(const std::vector<std::string>& argv, const Options& opts);
  static Process spawn(const std::vector<std::string>& argv) { return spawn(argv, Options{}); }

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  int pid() const { return pid_; }
  // Next line of output (without the line feed), or nothing at the timeout or end.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);
  // Reads lines until one contains `needle`; returns that line.
  std::optional<std::string> wait_for_line(const std::string& needle,
                                           std::chrono::milliseconds timeout = 10s);
  // Everything read so far, including lines handed out by read_line.
  const std::string& output() const { return all_; }
  // Waits for the end and returns the exit status (128+signal when killed),
  // or nothing at the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = 30s);
  // Reads remaining output until the child closes it (or the timeout).
  void drain(std::chrono::milliseconds timeout = 10s);
  void signal(int sig);
  void kill();

 private:
  Process() = default;
  bool fill(std::chrono::milliseconds timeout);
  void reap();  // ends what is left of the ended child's group, then reaps it
  int pid_ = -1;
  int fd_ = -1;
  std::string buf_;
  std::string all_;
  std::optional<int> status_;
};

// `argv` run with its standard input read from a named pipe made at `fifo`,
// which is opened for writing into `answer` once the program holds it (-1
// when that took more than 20 s): the test answers the program's questions
// there.
Process spawn_answering(const std::vector<std::string>& argv, const Process::Options& opts,
                        const std::filesystem::path& fifo, int& answer);

// coturn on 127.0.0.1 with a test user and, optionally, a REST secret.
class Coturn {
 public:
  struct Options {
    std::string user = "zorva";
    std::string password = "zorva-test-pass";
    std::string realm = "zorva.test";
    std::optional<std::string> auth_secret;  // --use-auth-secret instead of the user
    std::vector<std::string> extra_args;     // e.g. "--stale-nonce=2"
    std::uint16_t relay_ports = 100;         // how many relay ports it may bind (--min-port..--max-port)
  };
  explicit Coturn(const Options& opts);
  Coturn() : Coturn(Options{}) {}
  ~Coturn();
  std::uint16_t port() const { return port_; }
  std::string stun_url() const { return "stun:127.0.0.1:" + std::to_string(port_); }
  std::string turn_url() const { return "turn:127.0.0.1:" + std::to_string(port_); }
  int pid() const;
  // The relay ports, first and last.
  std::pair<std::uint16_t, std::uint16_t> relay_range() const { return relay_range_; }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::pair<std::uint16_t, std::uint16_t> relay_range_{};
  std::optional<Process> proc_;
};

// A UDP server on 127.0.0.1 that reads every datagram and answers none: a
// TURN (or STUN) server that does not answer.
class SilentUdp {
 public:
  SilentUdp();
  ~SilentUdp();
  SilentUdp(const SilentUdp&) = delete;
  SilentUdp& operator=(const SilentUdp&) = delete;
  std::uint16_t port() const { return port_; }
  std::string turn_url() const { return "turn:127.0.0.1:" + std::to_string(port_); }
  // Datagrams read so far.
  std::size_t datagrams() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// True when a command of that name is on PATH.
bool have_program(const std::string& name);

}  // namespace zorva::test
