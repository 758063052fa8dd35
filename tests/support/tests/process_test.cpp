// What a test program starts ends with it, however the program ends: an
// ordinary failure (its destructors run), an end without destructors (as a
// sanitizer's report ends it) or SIGKILL (as a test's time-out ends it). The
// test runs this same program in the role of such a test program, which
// starts a child that starts a grandchild in its group, a second child, and
// a third in a group of its own started without Process.
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace zorva::test {
namespace {

constexpr const char* kRole = "ZORVA_TEST_PROCESS_ROLE";

// The command line of a process that still runs (a zombie has ended), or
// nothing.
std::optional<std::string> running_command(int pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::string stat, cmdline;
  try {
    stat = read_file(proc / "stat");
    cmdline = read_file(proc / "cmdline");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return std::nullopt;
  for (char& c : cmdline)
    if (c == '\0') c = ' ';
  return cmdline;
}

// Whether `pid` runs `command` within a few seconds (a child runs the
// program of its parent until its exec).
bool comes_to_run(int pid, const std::string& command) {
  for (int i = 0; i < 200; ++i) {
    if (running_command(pid) == command) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

constexpr const char* kChild = "sh -c sleep 3601 & echo $$ $!; wait ";

// The role: starts the processes (the last one in a group of its own
// without Process, told to the watcher), says their ids once they run, then
// ends as told.
void play_test_program(const std::string& role) {
  auto child = Process::spawn({"sh", "-c", "sleep 3601 & echo $$ $!; wait"});
  auto second = Process::spawn({"sleep", "3602"});
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string sleep = "sleep", seconds = "3603";
  char* argv[] = {sleep.data(), seconds.data(), nullptr};
  pid_t third = -1;
  ASSERT_EQ(posix_spawnp(&third, "sleep", nullptr, &attr, argv, environ), 0);
  posix_spawnattr_destroy(&attr);
  watch_process_group(third);
  const auto ids = child.read_line(20s);
  ASSERT_TRUE(ids) << child.output();
  int pid = 0, grandchild = 0;
  std::istringstream(*ids) >> pid >> grandchild;
  ASSERT_TRUE(comes_to_run(pid, kChild) && comes_to_run(grandchild, "sleep 3601 ") &&
              comes_to_run(second.pid(), "sleep 3602 ") && comes_to_run(third, "sleep 3603 "));
  std::printf("started %s %d %d\n", ids->c_str(), second.pid(), third);
  std::fflush(stdout);
  if (role == "exit") std::_Exit(1);
  if (role == "kill") std::this_thread::sleep_for(600s);
  ADD_FAILURE() << "the role of a failed test";
}

TEST(ProcessEnd, NothingATestProgramStartedOutlivesIt) {
  if (const char* role = std::getenv(kRole)) return play_test_program(role);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  struct Case {
    const char* what;
    const char* role;
  };
  for (const Case c : {Case{"a failed test", "fail"}, Case{"an end without destructors", "exit"},
                       Case{"SIGKILL", "kill"}}) {
    SCOPED_TRACE(c.what);
    Process::Options o;
    o.env[kRole] = c.role;
    auto program = Process::spawn({self, "--gtest_filter=ProcessEnd.NothingATestProgramStartedOutlivesIt"}, o);
    const auto line = program.wait_for_line("started ", 30s);
    ASSERT_TRUE(line) << program.output();
    std::istringstream in(line->substr(line->find("started ") + 8));
    int child = 0, grandchild = 0, second = 0, third = 0;
    in >> child >> grandchild >> second >> third;
    ASSERT_TRUE(child > 0 && grandchild > 0 && second > 0 && third > 0) << *line;
    const std::pair<int, std::string> started[] = {
        {child, kChild}, {grandchild, "sleep 3601 "}, {second, "sleep 3602 "}, {third, "sleep 3603 "}};
    // Only the program, as a time-out's kill reaches it.
    if (std::string(c.role) == "kill") program.signal(SIGKILL);
    EXPECT_TRUE(program.wait(60s)) << program.output();
    for (const auto& [pid, command] : started) {
      bool gone = false;
      for (int i = 0; i < 100 && !gone; ++i) {
        gone = running_command(pid) != command;
        if (!gone) std::this_thread::sleep_for(100ms);
      }
      EXPECT_TRUE(gone) << pid << " (" << command << ") still runs";
      // Left running by a fault here: this test started it, and ends it.
      if (!gone) ::kill(pid, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace zorva::test
