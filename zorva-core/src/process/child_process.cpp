/*
 * Finds programs and runs them without a shell, collecting what they print. run_capture resolves
 * the name with find_program, starts the child through spawn with a pipe as its standard output,
 * reads to the end and then waits for the exit code. Standard input and standard error of the
 * child are tied to /dev/null.
 */
#include <zorva/core/child_process.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zorva::core {

namespace {

bool executable_file(const std::string& path) {
  struct stat st {};
  // Folders often carry execute permission too, hence the test for a regular file.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void wait_for(pid_t pid, int* status) {
  // A signal can interrupt the wait; without the retry the child would stay unreaped and its
  // status unknown.
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

struct Spawned {
  pid_t pid = -1;
  int error = 0;
};

// `out_fd` >= 0 becomes the child's standard output; otherwise /dev/null.
Spawned spawn(const std::string& program, const std::vector<std::string>& argv, int out_fd) {
  // posix_spawn wants non-const pointers, so they point into this copy, which lives until the call
  // has returned.
  std::vector<std::string> args = argv;
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order they are added. `out_fd` must become
  // descriptor 1 before the last action closes everything from 3 up.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // None of the caller's sockets or files (listeners included) stays open in
  // the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  Spawned s;
  // `program` is the resolved path and no second search takes place; the child still sees argv[0]
  // as the caller wrote it.
  s.error = ::posix_spawn(&s.pid, program.c_str(), &actions, &attr, av.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return s;
}

}  // namespace

std::optional<std::string> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is a path already and is not looked up in PATH.
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return executable_file(p) ? std::optional<std::string>(p) : std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry is the current folder, which a program started on the
    // user's behalf never searches.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (executable_file(candidate)) return candidate;
    }
    // The last entry has no colon after it. For "/a::/b" the loop tries "/a", passes over the
    // empty entry, tries "/b" and ends here.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<ChildResult> run_capture(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("start: no program");
  auto program = find_program(argv[0]);
  if (!program) return fail(argv[0] + ": not found");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("start " + argv[0] + ": " + std::strerror(errno));
  Spawned s = spawn(*program, argv, fds[1]);
  ::close(fds[1]);
  if (s.error != 0) {
    ::close(fds[0]);
    return fail("start " + argv[0] + ": " + std::strerror(s.error));
  }
  ChildResult r;
  char buf[8192];
  // Reading goes on until the child's end of the pipe is closed, and only then is the child waited
  // for; the other order could hang on a full pipe.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  wait_for(s.pid, &status);
  // A child killed by a signal gives -1, which no normal exit code (0 to 255) can equal.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace zorva::core
