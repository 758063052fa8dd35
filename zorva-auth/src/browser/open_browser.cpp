/*
 * Turns the BROWSER setting into a list of argument vectors and starts the first one whose program
 * can be found and spawned. No shell is involved: words are split at spaces only, so quotes have
 * no effect and the URL stays within a single argument. Each candidate that is missing or fails to
 * spawn gives way to the next. The child is cut off from this process's descriptors and session,
 * and a detached thread collects its exit status.
 */
#include <zorva/auth/browser.hpp>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace zorva::auth {

namespace {

// Empty pieces are dropped: "a::b" split at ":" gives "a" and "b".
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == sep) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// A directory can carry the execute bit too, hence the test for a regular file; stat follows
// symbolic links, so a link to a program counts.
bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path, looked up on PATH unless it names a path itself.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return executable(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  // The fixed list serves only when PATH is unset.
  for (const auto& dir : split(path ? path : "/usr/local/bin:/usr/bin:/bin", ':')) {
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
  }
  return {};
}

}  // namespace

std::vector<std::vector<std::string>> browser_commands(const char* browser_variable, const std::string& url) {
  std::vector<std::vector<std::string>> out;
  if (browser_variable != nullptr) {
    for (const auto& entry : split(browser_variable, ':')) {
      std::vector<std::string> words = split(entry, ' ');
      // An entry of spaces alone has no words; skipping it guarantees that open_in_browser finds a
      // words[0].
      if (words.empty()) continue;
      bool placed = false;
      for (auto& w : words) {
        std::string expanded;
        // One pass from left to right: "%%s" becomes a literal "%s" and does not count as a place
        // for the URL. Inserted URL text is not scanned again, so its own "%" escapes survive.
        for (std::size_t i = 0; i < w.size(); ++i) {
          if (w[i] == '%' && i + 1 < w.size() && w[i + 1] == 's') {
            expanded += url;
            placed = true;
            ++i;
          } else if (w[i] == '%' && i + 1 < w.size() && w[i + 1] == '%') {
            expanded += '%';
            ++i;
          } else {
            expanded += w[i];
          }
        }
        w = std::move(expanded);
      }
      if (!placed) words.push_back(url);
      out.push_back(std::move(words));
    }
  }
  out.push_back({"xdg-open", url});
  return out;
}

bool open_in_browser(const std::string& url) {
  for (auto& words : browser_commands(std::getenv("BROWSER"), url)) {
    const std::string program = find_program(words[0]);
    if (program.empty()) continue;
    std::vector<char*> argv;
    // argv points into the strings of words, which must stay unchanged until posix_spawn has
    // returned.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing of ours (the redirect listener included) stays open in it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // In a session of its own the browser does not get the terminal's Ctrl-C meant for this
    // program.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself; the next command then gets its turn.
    if (rc != 0) continue;
    // Without waitpid the ended child would remain a zombie. The pid is captured by value because
    // the thread outlives this call.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return true;
  }
  return false;
}

}  // namespace zorva::auth
