// Runs the built `zorva` with its own configuration root, extra environment
// and standard input, collecting standard output and error apart.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <zorva/test/support.hpp>

namespace zorva::cli::testing {

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

// With `until`, the program is killed once its standard error holds that text
// (a transfer that would go on connecting).
inline ProgramRun run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                       const std::optional<std::string>& input = std::nullopt,
                       const std::optional<std::string>& until = std::nullopt) {
  std::string prog = zorva::test::program("zorva").string();
  std::vector<std::string> words{prog};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> all_env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all_env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  all_env.erase("ZORVA_CODE");
  // Nothing a run looks up on its own leaves the machine.
  all_env.emplace("ZORVA_NAT64_DISCOVERY", "off");
  for (const auto& [k, v] : env) all_env[k] = v;
  std::vector<std::string> env_words;
  for (const auto& [k, v] : all_env) env_words.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);

  int out[2], err[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  // A group of its own, which ends with this test program however it ends.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc == 0) zorva::test::watch_process_group(pid);
  close(out[1]);
  close(err[1]);
  close(in[0]);
  ProgramRun r;
  if (rc != 0) return r;
  if (input) {
    ssize_t ignored = write(in[1], input->data(), input->size());
    (void)ignored;
  }
  close(in[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, 20000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
    if (until && r.err.find(*until) != std::string::npos) {
      kill(pid, SIGKILL);
      break;
    }
  }
  siginfo_t ended{};
  (void)waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT);
  zorva::test::process_group_ended(pid);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// The lines of a text (without line ends).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// A program run with a fresh configuration root of its own.
class ProgramEnv {
 public:
  ProgramRun run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
          const std::optional<std::string>& input = std::nullopt) const {
    env["ZORVA_CONFIG_ROOT"] = root_.path().string();
    env["HOME"] = root_.path().string();
    return run_program(args, env, input);
  }
  // Runs until standard error holds `marker`, then kills the program.
  ProgramRun run_until(const std::vector<std::string>& args, const std::string& marker,
                       std::map<std::string, std::string> env = {},
                       const std::optional<std::string>& input = std::nullopt) const {
    env["ZORVA_CONFIG_ROOT"] = root_.path().string();
    env["HOME"] = root_.path().string();
    return run_program(args, env, input, marker);
  }
  const zorva::test::TempDir& root() const { return root_; }

 private:
  zorva::test::TempDir root_;
};

}  // namespace zorva::cli::testing
