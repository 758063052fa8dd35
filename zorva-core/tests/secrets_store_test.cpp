#include <zorva/core/secrets_store.hpp>

#include "local_state/fixture.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zorva::core::testing {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr const char* kLocked = "profile is locked — sign in (or reconnect) to unlock";

using SecretsStore = LocalStateTest;

// The plaintext of the sealed secrets file, read back through the sealed layer.
std::string plaintext(const fs::path& file) {
  auto r = read_protected(file);
  return r && *r ? **r : "<unreadable>";
}

TEST_F(SecretsStore, SetGetRemoveKeepOneSealedSortedFile) {
  unlock("alice");
  fs::path file = user_path("alice") / "secrets.json.enc";
  EXPECT_EQ(*secrets_path(), file);
  EXPECT_EQ(get_secret("tag:ed25519-seed").value(), std::nullopt);

  ASSERT_TRUE(set_secret("s3:b", "two"));
  ASSERT_TRUE(set_secret("s3:a", "one \"quoted\""));
  ASSERT_TRUE(set_secret("s3:b", "three"));
  EXPECT_EQ(get_secret("s3:a").value(), "one \"quoted\"");
  EXPECT_EQ(get_secret("s3:b").value(), "three");
  EXPECT_EQ(read_file(file).substr(0, 4), "ZVQ1");
  EXPECT_EQ(plaintext(file), "{\n  \"s3:a\": \"one \\\"quoted\\\"\",\n  \"s3:b\": \"three\"\n}");
  EXPECT_FALSE(fs::exists(user_path("alice") / "secrets.lock"));

  // Removing an absent name writes nothing.
  std::string before = read_file(file);
  ASSERT_TRUE(remove_secret("absent"));
  EXPECT_EQ(read_file(file), before);

  ASSERT_TRUE(remove_secret("s3:a"));
  ASSERT_TRUE(remove_secret("s3:b"));
  EXPECT_EQ(plaintext(file), "{}");
  EXPECT_TRUE(load_secrets()->empty());
}

TEST_F(SecretsStore, LockedWithoutKeyOrAccount) {
  EXPECT_EQ(secrets_path().value(), std::nullopt);
  set_active_account("alice");
  auto get = get_secret("x");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().text(), kLocked);
  auto set = set_secret("x", "y");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), kLocked);
  auto rm = remove_secret("x");
  ASSERT_FALSE(rm);
  EXPECT_TRUE(rm.error().is_locked());
  EXPECT_FALSE(fs::exists(user_path("alice") / "secrets.lock"));
  EXPECT_FALSE(fs::exists(user_path("alice") / "secrets.json.enc"));
}

TEST_F(SecretsStore, UnreadablePlaintextIsReportedWithTheReaderText) {
  unlock("alice");
  fs::path file = user_path("alice") / "secrets.json.enc";
  struct Case {
    const char* plaintext;
    const char* error;
  } cases[] = {
      {R"({"a": 5})", "secrets: invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"a": "b"} x)", "secrets: trailing characters at line 1 column 12"},
      {R"(["a"])", "secrets: invalid type: sequence, expected a map at line 1 column 0"},
      {"{", "secrets: EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_protected(file, c.plaintext));
    auto r = get_secret("a");
    ASSERT_FALSE(r) << c.plaintext;
    EXPECT_EQ(r.error().text(), c.error);
    // A change would lose the unreadable content: refused as well.
    auto w = set_secret("a", "c");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), c.error);
  }
  // White space around the object and repeated names are accepted (last wins).
  ASSERT_TRUE(write_protected(file, " \n{\"a\": \"1\", \"a\": \"2\"}\n "));
  EXPECT_EQ(get_secret("a").value(), "2");
}

TEST_F(SecretsStore, LockNestsAndOnlyTheOutermostReleaseRemovesTheFile) {
  unlock("alice");
  fs::path lock = user_path("alice") / "secrets.lock";
  auto outer = acquire_secrets_lock();
  ASSERT_TRUE(outer);
  EXPECT_TRUE(*outer);
  EXPECT_TRUE(fs::exists(lock));
  auto inner = acquire_secrets_lock();
  ASSERT_TRUE(inner);
  EXPECT_FALSE(*inner);
  ASSERT_TRUE(set_secret("k", "v"));  // joins the held lock
  release_secrets_lock(*inner);
  EXPECT_TRUE(fs::exists(lock));
  release_secrets_lock(*outer);
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(SecretsStore, LeftoverLockFileIsTakenAtOnce) {
  unlock("alice");
  // A lock file left by a program that ended holds no lock any more.
  write_file(user_path("alice") / "secrets.lock", "");
  set_secrets_lock_timeout(std::chrono::milliseconds(0));
  ASSERT_TRUE(set_secret("k", "v"));
  EXPECT_FALSE(fs::exists(user_path("alice") / "secrets.lock"));
}

TEST_F(SecretsStore, ChangeFailsWhileAnotherProgramHoldsTheLock) {
  unlock("alice");
  ASSERT_TRUE(set_secret("k", "v1"));
  fs::path lock = user_path("alice") / "secrets.lock";
  // Another program: a child that takes the flock and waits for our word.
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    int ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    char c = ok ? 'y' : 'n';
    (void)!::write(from_child[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(from_child[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  set_secrets_lock_timeout(std::chrono::milliseconds(200));
  auto r = set_secret("k", "v2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "secrets lock busy — another zorva program is changing the secrets; try again");
  EXPECT_EQ(get_secret("k").value(), "v1");  // readers take no lock
  EXPECT_TRUE(fs::exists(lock));             // another program's lock file is left alone

  (void)!::write(to_child[1], "x", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  set_secrets_lock_timeout(std::chrono::milliseconds(5000));
  ASSERT_TRUE(set_secret("k", "v2"));  // the lock died with its holder
  EXPECT_EQ(get_secret("k").value(), "v2");
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
}

TEST_F(SecretsStore, TwoProcessesChangingOneAccountLoseNoEntry) {
  unlock("alice");
  constexpr int kEach = 40;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int failures = 0;
    for (int i = 0; i < kEach; ++i) {
      if (!set_secret("child:" + std::to_string(i), "c" + std::to_string(i))) ++failures;
    }
    ::_exit(failures == 0 ? 0 : 1);
  }
  int failures = 0;
  for (int i = 0; i < kEach; ++i) {
    if (!set_secret("parent:" + std::to_string(i), "p" + std::to_string(i))) ++failures;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(failures, 0);
  auto all = load_secrets();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u * kEach);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(all->at("child:" + std::to_string(i)), "c" + std::to_string(i));
    EXPECT_EQ(all->at("parent:" + std::to_string(i)), "p" + std::to_string(i));
  }
}

}  // namespace
}  // namespace zorva::core::testing
