// The pins file: its key and format rules as pure tables, then the file
// itself in a fresh configuration root: where it lives, sealing while the
// profile key is held, a file that does not parse kept aside, and changes by
// several writers at once.
#include <zorva/tag/pins.hpp>

#include <zorva/core/keychain.hpp>
#include <zorva/core/process_state.hpp>
#include <zorva/core/profile_key.hpp>
#include <zorva/core/sealed_file.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace zorva::tag {
namespace {

namespace fs = std::filesystem;
using zorva::test::read_file;
using zorva::test::write_file;

// One leading "@" is not the limit: "@@X y" loses both and becomes "x y", although a space cannot
// be part of a normal tag. Lowering leaves non-ASCII bytes alone, so the accented capital in the
// last row keeps its case.
TEST(PinKey, NormalisedOrTrimmedAndLowered) {
  struct Case {
    std::string tag, key;
  } cases[] = {
      {"@Alice_1", "alice_1"}, {"bob", "bob"}, {"  Bad.Tag  ", "bad.tag"}, {"@@X y", "x y"}, {"\xc3\x89mile", "\xc3\x89mile"},
  };
  for (const auto& c : cases) EXPECT_EQ(pin_key(c.tag), c.key) << c.tag;
}

TEST(PinFileText, WrittenAndReadByTheRules) {
  PinFile f;
  // The values are pubkey, verified, first_seen and last_verified, in the order the file lists
  // them.
  f.pins["bob"] = Pin{"KEY", true, 10, 20};
  f.pins["amy"] = Pin{"K2", false, 5, 0};
  const std::string text = write_pin_file(f);
  EXPECT_EQ(text, R"({
  "version": 1,
  "pins": {
    "amy": {
      "pubkey": "K2",
      "verified": false,
      "first_seen": 5,
      "last_verified": 0
    },
    "bob": {
      "pubkey": "KEY",
      "verified": true,
      "first_seen": 10,
      "last_verified": 20
    }
  }
})");
  EXPECT_EQ(read_pin_file(text), f);
  // A missing pins member reads as no pins and an unknown member is skipped. The version is kept
  // as found, so 7 is written back as 7 and not turned into 1.
  EXPECT_EQ(read_pin_file(R"({"version":7,"extra":[1]})"), (PinFile{7, {}}));
  EXPECT_EQ(write_pin_file(PinFile{7, {}}), "{\n  \"version\": 7,\n  \"pins\": {}\n}");

  // Each text must fail as a whole, with no partial result. 4294967296 is one above the largest
  // u32, and 1.0 is refused although its value is whole. Unlike a chat in the preferences file, a
  // tag named twice is an error.
  for (std::string bad : {
           R"({"pins":{}})",                                                           // no version
           R"({"version":-1})", R"({"version":4294967296})", R"({"version":1.0})",   // not a u32
           R"({"version":1,"version":1})",                                           // named twice
           R"({"version":1,"pins":{"a":{"pubkey":"k","verified":true,"first_seen":1}}})",  // member missing
           R"({"version":1,"pins":{"a":{"pubkey":"k","verified":1,"first_seen":1,"last_verified":0}}})",
           R"({"version":1,"pins":{"a":{"pubkey":"k","verified":true,"first_seen":1,"last_verified":0},)"
           R"("a":{"pubkey":"k","verified":true,"first_seen":1,"last_verified":0}}})",
           "[1]", "", "{",
       })
    EXPECT_EQ(read_pin_file(bad), std::nullopt) << bad;
}

TEST(ApplyPin, TrustOnFirstUseAndConfirmation) {
  PinFile f;
  // The last argument is the time of the sighting. An unconfirmed first sighting stores it as
  // first_seen and leaves last_verified at 0; the confirmation at 200 then fills last_verified.
  apply_pin(f, "@Bob", "K1", false, 100);
  EXPECT_EQ(f.pins.at("bob"), (Pin{"K1", false, 100, 0}));
  apply_pin(f, "bob", "K1", true, 200);  // confirming keeps first_seen
  EXPECT_EQ(f.pins.at("bob"), (Pin{"K1", true, 100, 200}));
  apply_pin(f, "BOB", "K1", false, 300);  // seen again unconfirmed: unchanged
  EXPECT_EQ(f.pins.at("bob"), (Pin{"K1", true, 100, 200}));
  apply_pin(f, "bob", "K2", false, 400);  // another key replaces even a confirmed pin
  EXPECT_EQ(f.pins.at("bob"), (Pin{"K2", false, 400, 0}));
}

TEST(OrderedPins, MostRecentlyVerifiedFirstThenByTag) {
  PinFile f;
  f.pins["c"] = Pin{"k", true, 1, 300};
  f.pins["a"] = Pin{"k", true, 1, 100};
  f.pins["b"] = Pin{"k", false, 1, 0};
  f.pins["z"] = Pin{"k", false, 1, 0};
  f.pins["y"] = Pin{"k", false, 1, 0};
  std::vector<std::string> order;
  // c (300) comes before a (100); b, y and z share last_verified 0 and fall back to tag order,
  // although z was added before y.
  for (const auto& [tag, pin] : ordered_pins(f)) order.push_back(tag);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b", "y", "z"}));
}

// A fresh configuration root and process state per test; credentials in the
// root's file store.
class PinsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZORVA_CONFIG_ROOT", (tmp_.path() / "config").c_str(), 1);
    ::unsetenv("ZORVA_TAG_PINS_PATH");
    // The variables are settled before the reset, and the backend is chosen after it, so that the
    // reset does not undo the choice.
    core::reset_process_state_for_testing();
    core::set_credential_backend(core::make_file_backend());
  }
  // The reset comes first, while the variable still names this test's directory.
  void TearDown() override {
    core::reset_process_state_for_testing();
    ::unsetenv("ZORVA_CONFIG_ROOT");
    ::unsetenv("ZORVA_TAG_PINS_PATH");
  }
  // Builds the expected directory without asking pins_file_path(), so the two can be compared.
  fs::path user(const std::string& account) const {
    return tmp_.path() / "config" / "users" / core::account_dir_name(account);
  }
  // Makes the account active and then installs a key naming the same account. Calling it again
  // gives the same key bytes, which is how a test unlocks a file sealed earlier. A failed ASSERT
  // here leaves this helper, not the calling test.
  static void unlock(const std::string& account) {
    core::set_active_account(account);
    core::ServerProfileKey k;
    k.key.bytes.fill(9);
    k.generation = 2;
    k.account = account;
    core::install_profile_key(k);
    ASSERT_TRUE(core::profile_key());
  }
  test::TempDir tmp_;
};

TEST_F(PinsFile, LivesInTheUserDirectoryOrWhereTheVariableSays) {
  // With no active account the file sits directly in the configuration root.
  EXPECT_EQ(pins_file_path(), tmp_.path() / "config" / "tag_pins.json");
  core::set_active_account("alice");
  EXPECT_EQ(pins_file_path(), user("alice") / "tag_pins.json");
  ::setenv("ZORVA_TAG_PINS_PATH", "   ", 1);
  // A value made of blanks counts as unset. In the next case the blanks around a real path are
  // trimmed off.
  EXPECT_EQ(pins_file_path(), user("alice") / "tag_pins.json");
  ::setenv("ZORVA_TAG_PINS_PATH", (" " + (tmp_.path() / "p.json").string() + "\t").c_str(), 1);
  EXPECT_EQ(pins_file_path(), tmp_.path() / "p.json");
}

TEST_F(PinsFile, ChangesAreSealedWhileTheKeyIsHeldAndRefusedWhileLocked) {
  unlock("alice");
  ASSERT_TRUE(pin_tag_key("@Bob", "KEYB", true));
  const fs::path file = user("alice") / "tag_pins.json";
  EXPECT_EQ(read_file(file).substr(0, 4), "ZVQ1");
  ASSERT_TRUE(get_pin("bob"));
  EXPECT_TRUE(get_pin("bob")->verified);

  // Locked: nothing is read, nothing changes, the sealed file stays as it is.
  ASSERT_TRUE(core::write_seal_marker(2, std::string_view("ws://x/ws")));
  // The marker carries generation 2, the same as the key from unlock(), and is written while that
  // key is still held.
  core::install_profile_key(std::nullopt);
  const std::string sealed = read_file(file);
  // get_pin and list_pins show a locked profile as having no pins; load_pins is the call that
  // tells a caller why.
  EXPECT_EQ(get_pin("bob"), std::nullopt);
  EXPECT_FALSE(load_pins());
  EXPECT_EQ(load_pins().error().text, "profile is locked — sign in (or reconnect) to unlock");
  EXPECT_FALSE(pin_tag_key("carol", "KEYC", false));
  EXPECT_FALSE(forget_pin("bob"));
  EXPECT_TRUE(list_pins().empty());
  EXPECT_EQ(read_file(file), sealed);

  unlock("alice");
  // One pin after unlocking proves both refusals: carol was not added and bob was not forgotten.
  EXPECT_EQ(list_pins().size(), 1u);
}

TEST_F(PinsFile, AFileThatDoesNotParseIsKeptAsideBeforeANewPinIsWritten) {
  core::set_active_account("alice");
  const fs::path file = user("alice") / "tag_pins.json";
  // The text breaks off inside the word true, like a write that was cut short.
  const std::string damaged = R"({"version":1,"pins":{"bob":{"pubkey":"KEYB","verified":tr)";
  fs::create_directories(file.parent_path());
  write_file(file, damaged);
  EXPECT_TRUE(list_pins().empty());
  // Damage is not an error to the loader: it succeeds with a default PinFile, whereas a locked
  // profile fails.
  EXPECT_EQ(load_pins().value(), PinFile{});

  // Forgetting changes nothing, so nothing is written or moved.
  ASSERT_TRUE(forget_pin("bob"));
  EXPECT_EQ(read_file(file), damaged);

  ASSERT_TRUE(pin_tag_key("carol", "KEYC", false));
  std::vector<fs::path> aside;
  // The test matches the name up to "unreadable-" and accepts whatever follows. Exactly one match
  // is required before aside[0] is read.
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with("tag_pins.json.unreadable-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), damaged);
  EXPECT_EQ(list_pins().size(), 1u);
  EXPECT_EQ(get_pin("carol")->pubkey, "KEYC");

  // A readable file is simply rewritten.
  ASSERT_TRUE(pin_tag_key("dave", "KEYD", true));
  EXPECT_EQ(list_pins().size(), 2u);
  std::size_t files = 0;
  // A second copy set aside by the rewrite for dave would make this four.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++files;
  EXPECT_EQ(files, 3u);  // the pins, their lock file, the one kept aside
}

TEST_F(PinsFile, ForgetRewritesOnlyWhenAPinWasRemoved) {
  core::set_active_account("alice");
  ASSERT_TRUE(pin_tag_key("bob", "KEYB", false));
  const fs::path file = user("alice") / "tag_pins.json";
  // The write time is compared as well as the text, because rewriting identical bytes would leave
  // the text equal.
  const auto before = fs::last_write_time(file);
  const std::string text = read_file(file);
  ASSERT_TRUE(forget_pin("nobody"));
  EXPECT_EQ(read_file(file), text);
  EXPECT_EQ(fs::last_write_time(file), before);
  ASSERT_TRUE(forget_pin("@BOB"));
  EXPECT_EQ(get_pin("bob"), std::nullopt);
}

// Writers in other processes and threads at once: every pin survives.
TEST_F(PinsFile, ConcurrentWritersLoseNoPin) {
  ::setenv("ZORVA_TAG_PINS_PATH", (tmp_.path() / "shared_pins.json").c_str(), 1);
  // 4 processes with 4 threads and 10 pins each give 160 different tags, from p0_t0_0 to p3_t3_9,
  // so no writer replaces another's pin.
  constexpr int kProcs = 4, kThreads = 4, kEach = 10;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    // The parent forks before this test starts any thread; the threads are created in the
    // children.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([p, t] {
          // The result is dropped because a child cannot report a test failure to the parent. A
          // failed write shows up as a missing pin in the final count.
          for (int i = 0; i < kEach; ++i)
            (void)pin_tag_key("p" + std::to_string(p) + "_t" + std::to_string(t) + "_" + std::to_string(i), "K",
                              false);
        });
      // The threads must finish before _exit ends the process. _exit skips destructors and the
      // fixture's teardown, so a child does not remove the temporary directory the others are
      // still using.
      for (auto& th : threads) th.join();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Both checks are needed: the exit status has meaning only if the child ended by exiting and
    // not by a signal.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  EXPECT_EQ(list_pins().size(), static_cast<std::size_t>(kProcs * kThreads * kEach));
}

}  // namespace
}  // namespace zorva::tag
