#include "i18n/i18n.hpp"
#include "main/app_logic.hpp"
#include "main/settings_map.hpp"

#include <zorva/core/settings_file.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;

// The save guards with an in-memory file (none until the first write).
struct FakeStore {
  std::optional<std::string> account;
  std::optional<std::uint32_t> key;
  std::optional<core::AppSettings> file;
  std::vector<core::AppSettings> writes;
  std::optional<Error> fail_with;
  SaveEnv env() {
    SaveEnv e;
    e.active_account = [this] { return account; };
    e.profile_key_version = [this] { return key; };
    e.update = [this](const core::SettingsChange& change, const core::AppSettings& whole) -> Result<core::AppSettings> {
      if (fail_with) return unexpected(*fail_with);
      auto next = file ? core::apply_settings_change(*file, change) : Result<core::AppSettings>(whole);
      if (!next) return next;
      file = *next;
      writes.push_back(*next);
      return next;
    };
    return e;
  }
};

TEST(SettingsTest, AutosaveWritesChangesOnceAndOnlyForTheAccountRead) {
  GuiApp app;
  app.prefs = default_prefs("/tmp/zorva-gui-test-downloads");
  core::AppSettings stored;
  stored.theme = "light";
  reload_settings(app, stored, std::nullopt, std::nullopt);
  EXPECT_EQ(app.prefs.theme, "light");

  FakeStore store;
  const SaveEnv env = store.env();
  EXPECT_FALSE(save_gui_settings(app, env));  // reading never writes
  EXPECT_TRUE(store.writes.empty());

  app.prefs.theme = "dark";
  EXPECT_TRUE(save_gui_settings(app, env));
  ASSERT_EQ(store.writes.size(), 1u);
  EXPECT_EQ(store.writes[0].theme, "dark");
  EXPECT_FALSE(save_gui_settings(app, env));  // unchanged since
  EXPECT_EQ(store.writes.size(), 1u);

  // Another account became active, or a profile key appeared: the settings
  // read for this state never land in that file.
  app.prefs.show_start_page = !app.prefs.show_start_page;
  store.account = "acct-b";
  EXPECT_FALSE(save_gui_settings(app, env));
  store.account.reset();
  store.key = 3;
  EXPECT_FALSE(save_gui_settings(app, env));
  store.key.reset();
  EXPECT_TRUE(save_gui_settings(app, env));
  EXPECT_EQ(store.writes.size(), 2u);
}

TEST(SettingsTest, FailedSaveIsReportedAndNotRetriedUntilAChange) {
  GuiApp app;
  app.prefs = default_prefs("/tmp/zorva-gui-test-downloads");
  reload_settings(app, core::AppSettings{}, std::nullopt, std::nullopt);
  FakeStore store;
  store.fail_with = Error("write gui_settings.json: No space left on device",
                          static_cast<int>(core::SettingsUpdateFailure::Unwritable));
  const SaveEnv env = store.env();
  app.prefs.dark_mode = !app.prefs.dark_mode;
  EXPECT_TRUE(save_gui_settings(app, env));
  ASSERT_EQ(app.notices.size(), 1u);
  EXPECT_EQ(app.notices[0], "Could not save settings: write gui_settings.json: No space left on device");
  EXPECT_FALSE(save_gui_settings(app, env));
  EXPECT_TRUE(store.writes.empty());
  EXPECT_EQ(app.notices.size(), 1u);
  // Put into words when drawn: in the language of the moment, the error as
  // it came.
  set_language("de");
  EXPECT_EQ(app.notices[0], replace_placeholder(translate("notices.settings_save_failed"), "error",
                                                "write gui_settings.json: No space left on device"));
  EXPECT_EQ(app.notices[0].shown().find("Could not save settings"), std::string::npos);
  set_language("en");
}

// A window writes only what it changed since it read the file, over the
// file as it is then: a change another program made meanwhile stays. A
// write that cannot be kept is said once for its cause, and the changes
// since the last write go together once writes are kept again.
TEST(SettingsTest, AWindowWritesWhatItChangedAndSaysWhenItCannotBeKept) {
  set_language("en");
  GuiApp app;
  app.prefs = default_prefs("/tmp/zorva-gui-test-downloads");
  FakeStore store;
  store.file = core::parse_settings(R"({"settings_rev":1,"theme":"light","speed_units":"mbps"})").value();
  reload_settings(app, *store.file, std::nullopt, std::nullopt);
  const SaveEnv env = store.env();
  // Another window on the same profile chose MB/s.
  store.file->speed_units = "mbs";
  app.prefs.theme = "dark";
  ASSERT_TRUE(save_gui_settings(app, env));
  EXPECT_EQ(store.file->theme, "dark");
  EXPECT_EQ(store.file->speed_units, "mbs") << "the other window's change was undone";

  // The key this window holds no longer opens the profile: said once, in
  // the window's language, however many changes follow.
  const Error stale("the profile key held here no longer opens this profile — another program started it over",
                    static_cast<int>(core::SettingsUpdateFailure::KeyDoesNotOpen));
  store.fail_with = stale;
  app.prefs.gen_words = !app.prefs.gen_words;
  EXPECT_TRUE(save_gui_settings(app, env));
  EXPECT_FALSE(save_gui_settings(app, env));  // not again while nothing changes
  app.prefs.relay = !app.prefs.relay;
  EXPECT_TRUE(save_gui_settings(app, env));
  ASSERT_EQ(app.notices.size(), 1u);
  EXPECT_EQ(app.notices[0], "This change cannot be kept: another zorva program started this profile over, and the key "
                            "this window holds no longer opens it. Close zorva and open it again to use the profile as "
                            "it is now.");
  ASSERT_TRUE(app.settings_not_kept);  // said over the settings too
  EXPECT_EQ(*app.settings_not_kept, app.notices[0].shown());
  set_language("ru");
  EXPECT_EQ(app.notices[0].shown().rfind("Это изменение нельзя сохранить", 0), 0u) << app.notices[0].shown();
  set_language("en");
  // Kept again: both changes go in one write.
  store.fail_with.reset();
  const auto writes = store.writes.size();
  app.prefs.show_start_page = !app.prefs.show_start_page;
  ASSERT_TRUE(save_gui_settings(app, env));
  EXPECT_EQ(store.writes.size(), writes + 1);
  EXPECT_EQ(store.file->gen_words, app.prefs.gen_words);
  EXPECT_EQ(store.file->relay, app.prefs.relay);
  EXPECT_EQ(store.file->show_start_page, app.prefs.show_start_page);
  EXPECT_EQ(store.file->speed_units, "mbs");
  EXPECT_FALSE(app.settings_not_kept);
  // Other failures say the error as it came.
  EXPECT_EQ(settings_not_kept_notice(Error("rename x: denied", static_cast<int>(core::SettingsUpdateFailure::Unwritable))),
            "Could not save settings: rename x: denied");
}

// A settings file with one wrongly typed member reads as no record (the
// defaults), but is never lost: the first save keeps it beside itself and
// tells the user once where it is.
TEST(SettingsTest, UnreadableFileIsKeptBeforeTheFirstSaveOverIt) {
  set_language("en");
  zorva::test::TempDir t;
  zorva::test::EnvVar root("ZORVA_CONFIG_ROOT", t.path().string());
  const std::string bad = R"({"theme": "light", "security_profile": "paranoid", "relay": "yes"})";
  std::ofstream(t.path() / "gui_settings.json") << bad;
  GuiApp app;
  app.prefs = default_prefs("/tmp/zorva-gui-test-downloads");
  reload_settings(app, core::load_settings(), std::nullopt, std::nullopt);
  EXPECT_EQ(app.prefs.theme, "auto") << "the file reads as no record";
  const SaveEnv env = system_save_env();
  app.prefs.gen_words = true;
  EXPECT_TRUE(save_gui_settings(app, env));
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(t.path()))
    if (e.path().filename().string().rfind("gui_settings.json.unreadable-", 0) == 0) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(zorva::test::read_file(copies[0]), bad);
  ASSERT_EQ(app.notices.size(), 1u);
  EXPECT_EQ(app.notices[0], (t.path() / "gui_settings.json").string() +
                                " could not be read (invalid type: string \"yes\", expected a boolean at line 1 column 65)."
                                " It was kept as " + copies[0].string() + " before the settings were saved again.");
  // The new file reads; later saves keep nothing more.
  EXPECT_TRUE(core::parse_settings(zorva::test::read_file(t.path() / "gui_settings.json")));
  app.prefs.gen_words = false;
  EXPECT_TRUE(save_gui_settings(app, env));
  EXPECT_EQ(app.notices.size(), 1u);
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(t.path()))
    n += e.path().filename().string().rfind("gui_settings.json.unreadable-", 0) == 0;
  EXPECT_EQ(n, 1u);
}

TEST(I18nTest, LookupsFallbacksAndLanguages) {
  set_language("en");
  EXPECT_EQ(translate("common.dismiss"), "Dismiss");
  EXPECT_EQ(translate("no.such.key"), "no.such.key");
  EXPECT_EQ(t_or("no.such.key", "Fallback"), "Fallback");
  EXPECT_EQ(t_fmt("notices.add_failed", "", {{"path", "a.txt"}, {"error", "denied"}}), "Couldn't add a.txt: denied");
  set_language("pl");
  EXPECT_EQ(current_language(), "pl");
  EXPECT_NE(translate("common.dismiss"), "Dismiss");
  set_language("xx");  // unsupported: unchanged
  EXPECT_EQ(current_language(), "pl");
  set_language("en");
  for (const char* c : {"en", "de", "es", "fr", "it", "pl", "sv", "uk", "ru"}) EXPECT_TRUE(is_supported_language(c));
  for (const char* c : {"EN", "pt", "", "auto"}) EXPECT_FALSE(is_supported_language(c));
  EXPECT_EQ(auto_language("uk_UA.UTF-8"), "uk");
  EXPECT_EQ(auto_language("pt-BR"), "en");
  EXPECT_EQ(auto_language(std::nullopt), "en");
}

}  // namespace
}  // namespace zorva::gui
