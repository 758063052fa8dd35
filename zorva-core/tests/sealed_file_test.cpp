#include <zorva/core/profile_key.hpp>
#include <zorva/core/seal_task.hpp>
#include <zorva/core/sealed_file.hpp>

#include "local_state/fixture.hpp"

#include <algorithm>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zorva::core::testing {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr const char* kLocked = "profile is locked — sign in (or reconnect) to unlock";

std::string read_ok(const fs::path& p) {
  auto r = read_protected(p);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  if (!r || !*r) return "<none>";
  return **r;
}

bool is_locked(const Protected<std::optional<std::string>>& r) { return !r && r.error().is_locked(); }

using ProfileKeyTest = LocalStateTest;
using SealedFiles = LocalStateTest;

TEST_F(ProfileKeyTest, DerivesFromTheDeviceSaltAndFollowsTheAccount) {
  unlock("alice");
  fs::path salt = root() / "device_salt";
  ASSERT_EQ(read_file(salt).size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(salt.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto first = profile_key();
  EXPECT_EQ(first->generation, 3u);

  install_profile_key(server_key("alice"));
  EXPECT_EQ(profile_key()->key, first->key);  // same salt, same server key

  fs::remove(salt);
  install_profile_key(server_key("alice"));
  ASSERT_TRUE(profile_key());
  EXPECT_NE(profile_key()->key, first->key);  // a new salt makes a new local key

  set_active_account("bob");
  EXPECT_FALSE(profile_key());
}

TEST_F(ProfileKeyTest, ProgramsStartingTogetherAgreeOnOneSalt) {
  set_active_account("alice");
  ASSERT_TRUE(config_root());
  ASSERT_FALSE(fs::exists(root() / "device_salt"));
  constexpr int kPrograms = 6;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kPrograms; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      install_profile_key(server_key("alice"));
      auto key = profile_key();
      std::array<std::uint8_t, 32> out{};
      if (key) out = key->key.bytes;  // zeros tell the parent it failed
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(fds[1]);
  std::vector<std::array<std::uint8_t, 32>> keys(kPrograms);
  for (auto& k : keys) {
    std::size_t got = 0;
    while (got < k.size()) {
      ssize_t n = ::read(fds[0], k.data() + got, k.size() - got);
      ASSERT_GT(n, 0);
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fds[0]);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  const std::array<std::uint8_t, 32> zero{};
  for (const auto& k : keys) {
    EXPECT_NE(k, zero);
    EXPECT_EQ(k, keys[0]);
  }
  install_profile_key(server_key("alice"));
  EXPECT_EQ(profile_key()->key.bytes, keys[0]);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"device_salt"}));  // no temporary file left
}

TEST_F(ProfileKeyTest, ANewSaltLocksWhatTheOldOneSealed) {
  unlock("alice");
  fs::path file = user_path("alice") / "gui_settings.json";
  ASSERT_TRUE(write_protected(file, "{}"));
  fs::remove(root() / "device_salt");
  install_profile_key(server_key("alice"));
  ASSERT_TRUE(profile_key());
  EXPECT_TRUE(is_locked(read_protected(file)));
}

TEST_F(ProfileKeyTest, RefusedInstallsEmptyTheCacheWithTheirMessage) {
  unlock("alice");
  ::testing::internal::CaptureStderr();
  install_profile_key(server_key("bob"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zorva: profile key for a no-longer-active account — discarded\n");
  EXPECT_FALSE(profile_key());

  for (std::size_t len : {31u, 33u}) {
    fs::remove(root() / "device_salt");
    unlock("alice");
    std::string bad(len, 'x');
    write_file(root() / "device_salt", bad);
    ::testing::internal::CaptureStderr();
    install_profile_key(server_key("alice"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "zorva: device_salt is corrupt (" + std::to_string(len) + " bytes)\n");
    EXPECT_FALSE(profile_key());
    EXPECT_EQ(read_file(root() / "device_salt"), bad);  // not replaced
  }

  fs::remove(root() / "device_salt");
  fs::create_directory(root() / "device_salt");
  ::testing::internal::CaptureStderr();
  install_profile_key(server_key("alice"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zorva: device_salt unreadable (Is a directory) — profile stays locked\n");
  EXPECT_FALSE(profile_key());

  set_active_account(std::nullopt);
  ::testing::internal::CaptureStderr();
  install_profile_key(server_key("alice"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zorva: profile key for a no-longer-active account — discarded\n");
}

TEST_F(SealedFiles, PlainUnlockedAndLockedModes) {
  set_active_account("alice");
  fs::path file = user_path("alice") / "gui_settings.json";

  // Plain: no marker, no key.
  ASSERT_TRUE(write_protected(file, "{\"a\":1}"));
  EXPECT_EQ(read_file(file), "{\"a\":1}");
  EXPECT_EQ(read_ok(file), "{\"a\":1}");
  EXPECT_EQ(read_ok(user_path("alice") / "missing.json"), "<none>");
  EXPECT_FALSE(seal_marker_exists());

  // Unlocked: plain files still read; the first write seals and marks.
  unlock("alice", 7, 9);
  EXPECT_EQ(read_ok(file), "{\"a\":1}");
  ASSERT_TRUE(write_protected(file, "{\"a\":2}"));
  std::string sealed = read_file(file);
  ASSERT_EQ(sealed.size(), 7u + 48u);
  EXPECT_EQ(sealed.substr(0, 8), std::string("ZVQ1\x09\0\0\0", 8));
  EXPECT_EQ(read_file(user_path("alice") / ".sealed"), R"({"gen":9,"signal":"","v":1})");
  EXPECT_EQ(read_ok(file), "{\"a\":2}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Two writes of the same text differ (fresh nonce).
  ASSERT_TRUE(write_protected(file, "{\"a\":2}"));
  EXPECT_NE(read_file(file), sealed);

  // Locked: marker present, key gone; sealed and plain files both refused.
  fs::path plain = user_path("alice") / "tag_pins.json";
  write_file(plain, "[]");
  install_profile_key(std::nullopt);
  EXPECT_TRUE(is_locked(read_protected(file)));
  EXPECT_TRUE(is_locked(read_protected(plain)));
  auto w = write_protected(user_path("alice") / "new.json", "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), kLocked);
  EXPECT_FALSE(fs::exists(user_path("alice") / "new.json"));

  // Unlocked again with the same key: readable again.
  install_profile_key(server_key("alice", 7, 9));
  EXPECT_EQ(read_ok(file), "{\"a\":2}");
  // A different server key cannot open it, and cannot replace it.
  install_profile_key(server_key("alice", 8, 10));
  EXPECT_TRUE(is_locked(read_protected(file)));
  std::string before = read_file(file);
  EXPECT_FALSE(write_protected(file, "overwrite"));
  EXPECT_EQ(read_file(file), before);
}

TEST_F(SealedFiles, DamagedSealedFilesReadAsLockedAndLoseNothingElse) {
  unlock("alice");
  fs::path file = user_path("alice") / "s3_profiles.json";
  fs::path other = user_path("alice") / "chat_prefs.json";
  ASSERT_TRUE(write_protected(file, "secret profile data"));
  ASSERT_TRUE(write_protected(other, "other data"));
  const std::string good = read_file(file);
  const std::string other_bytes = read_file(other);

  // Generation bytes, nonce, ciphertext and tag: one flipped bit each.
  for (std::size_t at : std::vector<std::size_t>{4, 7, 8, 31, 32, 40, good.size() - 16, good.size() - 1}) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    write_file(file, bad);
    auto r = read_protected(file);
    ASSERT_TRUE(is_locked(r)) << "byte " << at;
    EXPECT_EQ(r.error().text(), kLocked);
    // The damaged file is not replaced blindly.
    EXPECT_FALSE(write_protected(file, "new")) << "byte " << at;
    EXPECT_EQ(read_file(file), bad);
  }
  EXPECT_EQ(read_file(other), other_bytes);
  EXPECT_EQ(read_ok(other), "other data");

  // A changed magic makes it a plain file.
  std::string magic = good;
  magic[3] = '2';
  write_file(file, magic);
  EXPECT_EQ(read_ok(file), magic);

  // Too short for the format.
  for (std::size_t len : {4u, 31u, 32u, 47u}) {
    write_file(file, good.substr(0, len));
    EXPECT_TRUE(is_locked(read_protected(file))) << len;
  }
  // "ZVQ" alone is plain.
  write_file(file, "ZVQ");
  EXPECT_EQ(read_ok(file), "ZVQ");

  // Empty plaintext: 48 bytes that read as empty.
  ASSERT_TRUE(write_protected(file, ""));
  EXPECT_EQ(read_file(file).size(), 48u);
  EXPECT_EQ(read_ok(file), "");
}

// Whether a key opens the profile is told by the files sealed already: one
// that opens is enough, one that does not tells nothing while another opens
// (it may be damaged), and a profile without its seal marker or without a
// well-formed sealed file opens with every key. A key that opens nothing
// sealed is refused by the seal task before it is installed: the key held
// before stays, and not a byte on disk changes.
TEST_F(SealedFiles, AKeyThatOpensNoSealedFileIsNeverInstalled) {
  unlock("alice", 7, 1);
  const fs::path dir = user_path("alice");
  ASSERT_TRUE(write_protected(dir / "gui_settings.json", R"({"language":"de"})"));
  ASSERT_TRUE(write_protected(dir / "secrets.json.enc", "{}"));
  ASSERT_TRUE(write_protected(dir / "tag_pins.json", "[]"));
  const std::string settings = read_file(dir / "gui_settings.json");
  const auto local = [](std::uint8_t fill) { return *local_profile_key(server_key("alice", fill, 1)); };
  EXPECT_EQ(profile_key_fit(local(7)), KeyFit::Opens);
  EXPECT_EQ(profile_key_fit(local(8)), KeyFit::DoesNotOpen);

  // One damaged file among files that open: the right key still opens.
  std::string flipped = settings;
  flipped.back() = static_cast<char>(flipped.back() ^ 0x01);
  write_file(dir / "gui_settings.json", flipped);
  EXPECT_EQ(profile_key_fit(local(7)), KeyFit::Opens);
  EXPECT_EQ(profile_key_fit(local(8)), KeyFit::DoesNotOpen);

  // Nothing left that could tell: files too short to be sealed, plain ones.
  const test::TempDir kept;
  for (const char* name : {"gui_settings.json", "secrets.json.enc", "tag_pins.json"})
    fs::copy_file(dir / name, kept.path() / name);
  write_file(dir / "gui_settings.json", settings.substr(0, 47));
  write_file(dir / "secrets.json.enc", "{}");
  fs::remove(dir / "tag_pins.json");
  EXPECT_EQ(profile_key_fit(local(8)), KeyFit::Opens);
  for (const char* name : {"gui_settings.json", "secrets.json.enc", "tag_pins.json"})
    fs::copy_file(kept.path() / name, dir / name, fs::copy_options::overwrite_existing);
  write_file(dir / "gui_settings.json", settings);

  // Without the seal marker the files tell nothing either.
  const std::string marker = read_file(dir / ".sealed");
  fs::remove(dir / ".sealed");
  EXPECT_EQ(profile_key_fit(local(8)), KeyFit::Opens);
  write_file(dir / ".sealed", marker);

  // The seal task with a key that opens nothing: refused, nothing written.
  std::vector<std::string> warnings;
  SealTaskOptions options;
  options.warn = [&](std::string_view line) { warnings.emplace_back(line); };
  const auto listing = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = read_file(e.path());
    return files;
  };
  const auto before = listing();
  const ServerProfileKey other = server_key("alice", 8, 1);
  auto refused = run_seal_task("alice", "ws://127.0.0.1:9/ws", other.key, 1, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "the profile key does not open this profile's sealed files");
  EXPECT_EQ(refused.error().code, static_cast<int>(SealTaskFailure::KeyDoesNotOpen));
  EXPECT_EQ(listing(), before);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(read_ok(dir / "gui_settings.json"), R"({"language":"de"})");  // the key held before stays

  install_profile_key(std::nullopt);
  ASSERT_FALSE(run_seal_task("alice", "ws://127.0.0.1:9/ws", other.key, 1, options));
  EXPECT_FALSE(profile_key());
  EXPECT_EQ(listing(), before);
  // The key that sealed them is taken.
  ASSERT_TRUE(run_seal_task("alice", "ws://127.0.0.1:9/ws", server_key("alice", 7, 1).key, 1, options));
  EXPECT_EQ(read_ok(dir / "gui_settings.json"), R"({"language":"de"})");
}

TEST_F(SealedFiles, TheKeyIsBoundToThePathInsideTheUserDir) {
  unlock("alice");
  fs::path dir = user_path("alice");
  fs::create_directories(dir / "Sub");
  fs::create_directories(dir / "sub");
  ASSERT_TRUE(write_protected(dir / "Sub" / "Pins.json", "pins"));
  std::string sealed = read_file(dir / "Sub" / "Pins.json");

  write_file(dir / "sub" / "pins.JSON", sealed);  // differs only in ASCII case
  EXPECT_EQ(read_ok(dir / "sub" / "pins.JSON"), "pins");
  write_file(dir / "Sub" / "other.json", sealed);  // another name
  EXPECT_TRUE(is_locked(read_protected(dir / "Sub" / "other.json")));

  // Outside the user directory a sealed file is returned raw and not replaced.
  fs::path outside = root() / "outside.json";
  write_file(outside, sealed);
  EXPECT_EQ(read_ok(outside), sealed);
  EXPECT_FALSE(write_protected(outside, "x"));
  EXPECT_EQ(read_file(outside), sealed);
  // Plain files outside are written plain even with the key held.
  ASSERT_TRUE(write_protected(root() / "webd-token", "tok"));
  EXPECT_EQ(read_file(root() / "webd-token"), "tok");

  auto key = profile_key();
  EXPECT_TRUE(file_key(dir / "a.json", key->key));
  EXPECT_FALSE(file_key(outside, key->key));
  EXPECT_EQ(file_key(dir / "A.json", key->key)->bytes, file_key(dir / "a.json", key->key)->bytes);
}

TEST_F(SealedFiles, NoActiveAccountMeansPlainEverywhere) {
  ASSERT_TRUE(config_root());
  fs::path file = root() / "gui_settings.json";
  ASSERT_TRUE(write_protected(file, "plain"));
  EXPECT_EQ(read_file(file), "plain");
  // A sealed file cannot be replaced by anyone who cannot open it.
  write_file(file, std::string("ZVQ1\x01\0\0\0", 8) + std::string(48, 'x'));
  auto w = write_protected(file, "y");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is_locked());
}

TEST_F(SealedFiles, SealMarkerKeepsItsSignalAndReadsStrictly) {
  unlock("alice", 7, 4);
  auto marker = user_path("alice") / ".sealed";
  ASSERT_TRUE(write_seal_marker(4, "wss://signal.example/ws"));
  EXPECT_EQ(read_file(marker), R"({"gen":4,"signal":"wss://signal.example/ws","v":1})");
  ASSERT_TRUE(write_seal_marker(5, std::nullopt));
  EXPECT_EQ(read_file(marker), R"({"gen":5,"signal":"wss://signal.example/ws","v":1})");
  EXPECT_EQ(read_seal_marker(), "wss://signal.example/ws");

  struct Case {
    std::string content;
    std::optional<std::string> signal;
  } cases[] = {
      {R"({"signal":"  ws://a  "})", "ws://a"},
      {"{\"signal\":\"ws://a\"} \n\t", "ws://a"},
      {R"({"signal":" \t "})", std::nullopt},
      {R"({"signal":5})", std::nullopt},
      {R"({"signal":"ws://a"} x)", std::nullopt},
      {R"(["ws://a"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(marker, c.content);
    EXPECT_EQ(read_seal_marker(), c.signal) << c.content;
  }
  fs::remove(marker);
  EXPECT_EQ(read_seal_marker(), std::nullopt);

  // Without a user directory there is no marker to write.
  write_file(root() / "users" / "blocked", "");
  set_active_account("blocked");
  auto w = write_seal_marker(1, std::nullopt);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "no profile dir");
}

TEST_F(SealedFiles, WriteFailuresNameTheFile) {
  set_active_account("alice");
  fs::path dir = user_path("alice") / "gone";
  fs::create_directories(dir);
  fs::path target = dir / "f.json";
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  if (::geteuid() == 0) {
    // Root ignores the mode; make the rename fail instead: a folder is the target.
    ::chmod(dir.c_str(), 0700);
    fs::create_directories(target / "x");
    auto w = write_protected(target, "data");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "rename " + target.string() + ": Is a directory");
  } else {
    auto w = write_protected(target, "data");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text().rfind("write " + target.string() + ".zvtmp.", 0), 0u) << w.error().text();
    ::chmod(dir.c_str(), 0700);
  }
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "f.json");
}

}  // namespace
}  // namespace zorva::core::testing
