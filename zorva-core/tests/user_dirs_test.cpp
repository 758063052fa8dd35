/*
 * Checks where configuration, per-account state and downloads live, using real temporary
 * directories and comparing paths, permission bits and error texts. Environment variables and the
 * active account steer the results, so guards restore the variables at the end of each scope while
 * tests switch accounts step by step. The order inside a test matters: later checks rely on
 * directories, files or keys that earlier calls left behind.
 */
#include <zorva/core/user_dirs.hpp>

#include "local_state/fixture.hpp"

#include <sys/stat.h>

namespace zorva::core::testing {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Sets an environment variable for one scope (nullptr unsets it).
class EnvGuard {
 public:
  // Keeps the name pointer without copying it, so the name must outlive the guard; the literals
  // used here do. The value may be a temporary, since setenv copies it.
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv may invalidate what getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~EnvGuard() {
    // A variable that was unset is unset again rather than left empty, a difference some of these
    // lookups react to.
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Returns just the permission bits. After a failed stat the zeroed struct gives 0, so the caller's
// comparison fails too.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

using UserDirs = LocalStateTest;

TEST_F(UserDirs, ConfigRootComesFromTheEnvironmentAndIsPrivate) {
  auto r = config_root();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, root());
  EXPECT_EQ(mode_of(root()), 0700u);

  test::TempDir other;
  {
    // An empty ZORVA_CONFIG_ROOT counts as unset.
    EnvGuard a("ZORVA_CONFIG_ROOT", "");
    // The XDG directory gets "zorva" appended and wins over HOME, which is tried last with
    // ".config/zorva".
    EnvGuard b("XDG_CONFIG_HOME", (other.path() / "xdg").c_str());
    EXPECT_EQ(*config_root(), other.path() / "xdg" / "zorva");
  }
  {
    EnvGuard a("ZORVA_CONFIG_ROOT", nullptr);
    EnvGuard b("XDG_CONFIG_HOME", nullptr);
    EnvGuard c("HOME", (other.path() / "home").c_str());
    EXPECT_EQ(*config_root(), other.path() / "home" / ".config" / "zorva");
    // The lookup just above created the intermediate ".config" as well, and it must be as private
    // as the root.
    EXPECT_EQ(mode_of(other.path() / "home" / ".config"), 0700u);
  }
  {
    EnvGuard a("ZORVA_CONFIG_ROOT", nullptr);
    EnvGuard b("XDG_CONFIG_HOME", nullptr);
    EnvGuard c("HOME", nullptr);
    EXPECT_EQ(config_root().error().text, "cannot locate a config directory for this platform");
  }
  {
    // A regular file in the middle of the path makes directory creation fail whatever the user's
    // permissions.
    write_file(other / "file", "x");
    EnvGuard a("ZORVA_CONFIG_ROOT", (other.path() / "file" / "root").c_str());
    EXPECT_EQ(config_root().error().text, "create config dir: Not a directory");
  }
}

// The boundary is 64 characters: 64 are kept, 65 are hashed. A leading dot also forces the hash,
// so "." cannot become a directory name.
TEST(AccountDirName, KeepsSafeNamesAndHashesTheRest) {
  const std::string max64(64, 'a');
  struct Case {
    std::string id;
    bool kept;
  } cases[] = {
      {max64, true},
      {"Alice.Bob_9-x", true},
      {"a", true},
      {max64 + "a", false},
      {".hidden", false},
      {".", false},
      {"user@example.com", false},
      {"two words", false},
      {"j\xC3\xBCrgen", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string name = account_dir_name(c.id);
    if (c.kept) {
      EXPECT_EQ(name, c.id);
    } else {
      // 16 hash bytes give 32 hexadecimal digits.
      EXPECT_EQ(name.size(), 32u) << c.id;
      EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << c.id;
    }
  }
  // First 16 bytes of SHA-256("user@example.com").
  EXPECT_EQ(account_dir_name("user@example.com"), "b4c9a289323b21a01c3e940f150eb9b8");
  EXPECT_EQ(seed_item_name("alice"), "ed25519-seed.alice");
}

TEST_F(UserDirs, ActiveAccountIsTrimmedAndChangesDropTheProfileKey) {
  EXPECT_EQ(active_account(), std::nullopt);
  set_active_account("  alice \n");
  EXPECT_EQ(active_account(), "alice");

  // Installed after the account is set, since a change of account would drop it.
  install_profile_key(server_key("alice"));
  ASSERT_TRUE(profile_key());
  set_active_account("alice");  // the same account keeps the key
  EXPECT_TRUE(profile_key());

  set_active_account("\xE2\x80\x83 ");  // only (Unicode) white space: no account
  EXPECT_EQ(active_account(), std::nullopt);
  EXPECT_FALSE(profile_key());
  // Switching back does not bring the key back: the switch emptied the cache.
  set_active_account("alice");
  EXPECT_FALSE(profile_key());
}

TEST_F(UserDirs, UserDirFollowsTheActiveAccount) {
  // With no active account the root itself serves as the user directory, and the seal marker sits
  // directly in it.
  EXPECT_EQ(*user_dir(), root());
  EXPECT_EQ(*seal_marker_path(), root() / ".sealed");
  EXPECT_FALSE(seal_marker_exists());
  EXPECT_FALSE(under_user_dir(root() / "x"));  // no account: nothing is inside

  set_active_account("bob@example.com");
  fs::path dir = root() / "users" / account_dir_name("bob@example.com");
  // This call also creates the directory, which the mode check and the later create_directory
  // need; the latter makes no missing parents.
  EXPECT_EQ(*user_dir(), dir);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(*seal_marker_path(), dir / ".sealed");
  fs::create_directory(dir / ".sealed");  // an entry of any kind counts
  EXPECT_TRUE(seal_marker_exists());

  EXPECT_TRUE(under_user_dir(dir / "a" / "b.json"));
  EXPECT_TRUE(under_user_dir(dir));
  EXPECT_FALSE(under_user_dir(root() / "users" / "other" / "b.json"));
  // Shares the directory's text as a prefix but is a sibling, so a plain string comparison would
  // wrongly accept it.
  EXPECT_FALSE(under_user_dir(fs::path(dir.string() + "x") / "b.json"));
  EXPECT_FALSE(under_user_dir("relative/b.json"));

  // "blocker" is a name kept unhashed, so this file sits exactly where the account's directory
  // would go.
  write_file(root() / "users" / "blocker", "");
  set_active_account("blocker");
  EXPECT_EQ(user_dir().error().text, "create user state dir: Not a directory");
  // The marker helpers report a failed directory as no path and no marker, not as an error.
  EXPECT_EQ(seal_marker_path(), std::nullopt);
  EXPECT_FALSE(seal_marker_exists());
}

TEST_F(UserDirs, AdoptFileNeverOverwritesAndReportsOnlyRealFailures) {
  fs::path a = root() / "a", b = root() / "b";
  write_file(a, "old");
  write_file(b, "new");
  adopt_file(a, b);
  EXPECT_EQ(read_file(b), "new");
  EXPECT_EQ(read_file(a), "old");

  // With the destination gone, the same call now moves the file and the source disappears.
  fs::remove(b);
  adopt_file(a, b);
  EXPECT_EQ(read_file(b), "old");
  EXPECT_FALSE(fs::exists(a));

  ::testing::internal::CaptureStderr();
  adopt_file(root() / "missing", root() / "c");  // silent
  write_file(root() / "plainfile", "");
  // The earlier move took this file away, so it is written again to give the failing move a
  // source.
  write_file(a, "again");
  adopt_file(a, root() / "plainfile" / "x");
  // Comparing the whole captured text also proves that the missing source printed nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zorva: adopt: move " + a.string() + ": Not a directory\n");
}

TEST_F(UserDirs, DefaultDownloadDir) {
  test::TempDir home;
  {
    // Unlike an empty ZORVA_CONFIG_ROOT, an empty USERPROFILE counts as set: the result is empty
    // and HOME is not used instead.
    EnvGuard a("USERPROFILE", "");
    EnvGuard b("HOME", home.path().c_str());
    EXPECT_EQ(default_download_dir(), "");
  }
  {
    EnvGuard a("USERPROFILE", nullptr);
    EnvGuard b("HOME", home.path().c_str());
    EXPECT_EQ(default_download_dir(), (home.path() / "Downloads").string());
    // The lookup creates the directory, as nothing here made it beforehand.
    EXPECT_TRUE(fs::is_directory(home.path() / "Downloads"));
  }
  {
    EnvGuard a("USERPROFILE", nullptr);
    EnvGuard b("HOME", nullptr);
    EXPECT_EQ(default_download_dir(), "");
  }
}

}  // namespace
}  // namespace zorva::core::testing
