/*
 * Runs reset_locked_profile on profile folders built by hand under the fixture's temporary root. A
 * profile counts as locked when an account is active, no profile key is held and its folder has a
 * .sealed marker. Tests activate the account themselves, and locked_profile supplies the other two
 * conditions. The marker is the last thing deleted, which is what lets an interrupted reset be
 * repeated.
 */
#include <zorva/core/profile_reset.hpp>
#include <zorva/core/sealed_file.hpp>
#include <zorva/core/settings_file.hpp>

#include "local_state/fixture.hpp"

namespace zorva::core::testing {
namespace {

namespace fs = std::filesystem;
using test::write_file;

using ProfileReset = LocalStateTest;

constexpr const char* kNotLocked = "the profile is not locked — nothing to reset";

// Alice's profile, sealed while her key was held, now without the key.
fs::path locked_profile(const fs::path& dir) {
  // The names fall into three groups: files the reset deletes and reports, notes.txt, which it
  // must leave alone, and the .tmp and .zvtmp leftovers, which it deletes without reporting.
  for (const char* name : {"gui_settings.json", "tag_pins.json", "secrets.json.enc", "profile.meta.json", "notes.txt",
                           "upload.tmp", "ledger.zvtmp"})
    write_file(dir / name, "x");
  write_file(dir / "diagnostics" / "ledger-1.zvq", "x");
  write_file(dir / ".sealed", "{}");
  install_profile_key(std::nullopt);
  return dir;
}

TEST_F(ProfileReset, RefusesUnlessTheProfileIsLockedAndTouchesNothing) {
  // Each row breaks exactly one of the three conditions for a locked profile.
  struct Case {
    const char* what;
    bool account, key, marker;
  } cases[] = {
      {"no account", false, false, true},
      {"key held", true, true, true},
      {"no seal marker", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set again in each round because the "no account" row clears it.
    set_active_account("alice");
    const fs::path dir = user_path("alice");
    write_file(dir / "gui_settings.json", "x");
    // The folder is shared by the rows: the marker left by "key held" would otherwise make the
    // profile of the last row count as locked.
    fs::remove(dir / ".sealed");
    if (c.marker) write_file(dir / ".sealed", "{}");
    if (c.key) unlock("alice");
    else install_profile_key(std::nullopt);
    if (!c.account) set_active_account(std::nullopt);
    auto r = reset_locked_profile();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, kNotLocked);
    EXPECT_TRUE(fs::exists(dir / "gui_settings.json"));
  }
}

TEST_F(ProfileReset, DeletesTheProfileInListOrderWithTheSealMarkerLast) {
  set_active_account("alice");
  const fs::path dir = locked_profile(user_path("alice"));
  ASSERT_TRUE(profile_is_locked());
  auto r = reset_locked_profile();
  ASSERT_TRUE(r) << r.error().text;
  // The diagnostics folder is reported as one entry, without the file inside it.
  EXPECT_EQ(*r, (std::vector<std::string>{"gui_settings.json", "tag_pins.json", "secrets.json.enc",
                                          "profile.meta.json", "diagnostics", ".sealed"}));
  for (const char* gone : {"gui_settings.json", "diagnostics", "upload.tmp", "ledger.zvtmp", ".sealed"})
    EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_FALSE(profile_is_locked());
  // With the marker gone the profile is no longer locked, so a second reset is refused.
  EXPECT_EQ(reset_locked_profile().error().text, kNotLocked);

  // Only the marker and the secrets store: the list's order, not the folder's.
  write_file(dir / "secrets.json.enc", "x");
  write_file(dir / ".sealed", "{}");
  EXPECT_EQ(*reset_locked_profile(), (std::vector<std::string>{"secrets.json.enc", ".sealed"}));
}

// The server the profile used stays named: the seal marker's, else the old
// metadata file's; a profile that named none gets no metadata file.
TEST_F(ProfileReset, TheFreshProfileKeepsTheServerItUsed) {
  set_active_account("alice");
  const fs::path dir = user_path("alice");
  // When both files name a server the marker wins, with the blanks around the address trimmed. An
  // empty string or a value that is not a string, such as 7, counts as naming none.
  struct Case {
    const char* marker;
    const char* meta;  // nullptr: none
    std::optional<std::string> kept;
  } cases[] = {
      {R"({"gen":2,"signal":" wss://hub.test/ws ","v":1})", R"({"signal":"wss://old.test/ws","v":1})",
       "wss://hub.test/ws"},
      {"{}", R"({"signal":" wss://old.test/ws","v":1})", "wss://old.test/ws"},
      {R"({"signal":""})", nullptr, std::nullopt},
      {"{}", R"({"signal":7})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    locked_profile(dir);
    write_file(dir / ".sealed", c.marker);
    // locked_profile has just written a metadata file, so it is removed to give the rows with
    // nullptr none at all.
    fs::remove(dir / "profile.meta.json");
    if (c.meta) write_file(dir / "profile.meta.json", c.meta);
    ASSERT_TRUE(reset_locked_profile());
    EXPECT_FALSE(fs::exists(dir / ".sealed"));
    if (!c.kept) {
      EXPECT_FALSE(fs::exists(dir / "profile.meta.json"));
      continue;
    }
    // The text is compared exactly: the new file holds the address and "v", and the marker's "gen"
    // is not carried over.
    EXPECT_EQ(test::read_file(dir / "profile.meta.json"), R"({"signal":")" + *c.kept + R"(","v":1})");
    EXPECT_EQ(read_profile_meta_signal(), *c.kept);
  }
}

// A reset stopped by a file it cannot delete reports it and keeps the
// marker, so the profile still counts as locked and a repeat finishes it.
TEST_F(ProfileReset, AResetThatFailsMidwayCompletesWhenRepeated) {
  set_active_account("alice");
  const fs::path dir = locked_profile(user_path("alice"));
  ProfileResetOps failing;
  // Fails for one file in the middle of the list and really deletes the others. Like fs::remove,
  // it reports through `ec` and returns false.
  failing.remove_file = [](const fs::path& p, std::error_code& ec) {
    if (p.filename() == "secrets.json.enc") {
      ec = std::make_error_code(std::errc::permission_denied);
      return false;
    }
    return fs::remove(p, ec);
  };
  auto first = reset_locked_profile(failing);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "remove " + (dir / "secrets.json.enc").string() + ": Permission denied");
  // The reset stops at the first failure: entries before secrets.json.enc are gone, later ones
  // untouched.
  EXPECT_FALSE(fs::exists(dir / "gui_settings.json"));
  EXPECT_TRUE(fs::exists(dir / "diagnostics"));  // not attempted
  ASSERT_TRUE(fs::exists(dir / ".sealed"));
  ASSERT_TRUE(profile_is_locked());

  auto again = reset_locked_profile();
  ASSERT_TRUE(again) << again.error().text;
  // Only what was still there is reported, so gui_settings.json and tag_pins.json, deleted by the
  // first attempt, are absent.
  EXPECT_EQ(*again, (std::vector<std::string>{"secrets.json.enc", "profile.meta.json", "diagnostics", ".sealed"}));
  EXPECT_FALSE(fs::exists(dir / ".sealed"));
}

}  // namespace
}  // namespace zorva::core::testing
