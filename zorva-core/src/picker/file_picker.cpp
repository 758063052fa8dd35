/*
 * Asks the user for files or a folder through an external dialog program and returns the chosen
 * paths. pick_paths builds the argument list, run_capture starts the program and gathers its
 * standard output and wait status, and split_picker_output cuts that text into paths. A cancelled
 * dialog comes back as an empty list, while a failed start or other bad ending comes back as an
 * error.
 */
#include <zorva/core/file_picker.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace zorva::core {
namespace {

struct Run {
  int status = 0;
  std::string out;
};

// Runs `argv[0]` (looked up on PATH) with its output in a pipe; no shell.
Result<Run> run_capture(const std::vector<std::string>& args) {
  int fds[2];
  // Both ends are close-on-exec, so the child keeps only the copy that dup2 makes as its
  // descriptor 1.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string(kPickerFailed) + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn call
  // returns.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    if (rc == ENOENT && args[0] == "zenity") return fail(std::string(kPickerNoZenity));
    return fail(std::string(kPickerFailed) + args[0] + ": " + std::strerror(rc));
  }
  Run run;
  char buf[4096];
  // End of file arrives only because the parent has closed its own write end. Output is drained
  // before waiting, since a child blocked on a full pipe would never exit.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      run.out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

}  // namespace

std::vector<std::string> zenity_arguments(const PickRequest& r) {
  std::vector<std::string> a = {"--file-selection"};
  if (r.kind == PickKind::Folder) {
    a.push_back("--directory");
  } else if (r.multiple) {
    a.push_back("--multiple");
    a.push_back("--separator=\n");
  }
  if (!r.title.empty()) a.push_back("--title=" + r.title);
  return a;
}

std::vector<std::string> split_picker_output(std::string_view out) {
  std::vector<std::string> paths;
  while (!out.empty()) {
    const auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) paths.emplace_back(line);
    // Text without a final newline still yields its last line: "a\r\n\nb" gives "a", skips the
    // empty line, then gives "b" and stops here.
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return paths;
}

Result<std::vector<std::string>> pick_paths(const PickRequest& request) {
  std::vector<std::string> args;
  // The value is taken whole as the program name, not split into words. Title and multiple choice
  // are not passed to it.
  if (const char* cmd = std::getenv("ZORVA_PICKER_CMD"); cmd && *cmd) {
    args = {cmd, request.kind == PickKind::Folder ? "folders" : "files"};
  } else {
    args = zenity_arguments(request);
    args.insert(args.begin(), "zenity");
  }
  auto run = run_capture(args);
  if (!run) return fail(run.error().text);
  // Must come before the general non-zero test below, which would turn a cancel into an error.
  if (WIFEXITED(run->status) && WEXITSTATUS(run->status) == 1) return std::vector<std::string>{};
  // Death by a signal is reported as 128 plus its number, so signal 9 reads as exit status 137.
  if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0)
    return fail(std::string(kPickerFailed) + "exit status " +
                std::to_string(WIFEXITED(run->status) ? WEXITSTATUS(run->status) : 128 + WTERMSIG(run->status)));
  auto paths = split_picker_output(run->out);
  if (request.kind == PickKind::Folder && paths.size() > 1) paths.resize(1);
  return paths;
}

}  // namespace zorva::core
