#include <zorva/core/file_lock.hpp>
#include <zorva/core/sealed_file.hpp>
#include <zorva/core/settings_file.hpp>

#include "local_state/fixture.hpp"

#include <sys/stat.h>

namespace zorva::core::testing {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class SettingsFile : public LocalStateTest {
 protected:
  // Machine-default locations inside the test's own folders.
  SettingsLocations locations() const {
    SettingsLocations l;
    l.machine_dir = machine_;
    l.exe_dir = exe_dir_;
    l.program_dirs = {programs_.string()};
    return l;
  }
  void SetUp() override {
    LocalStateTest::SetUp();
    fs::create_directories(machine_);
    fs::create_directories(exe_dir_);
  }
  test::TempDir tmp_;  // first: the paths below are inside it
  fs::path machine_ = tmp_.path() / "etc" / "zorva";
  fs::path programs_ = tmp_.path() / "opt";
  fs::path exe_dir_ = programs_ / "zorva" / "bin";
};

std::string json_of(const AppSettings& s) { return settings_to_json(s); }

TEST_F(SettingsFile, SourcesInOrder) {
  // Nothing anywhere: the upgraded all-absent record.
  EXPECT_EQ(json_of(load_settings(locations())), R"({"settings_rev":1})");
  EXPECT_FALSE(read_user_settings()->has_value());

  // Defaults beside an installed executable, upgraded.
  write_file(exe_dir_ / "defaults.json", R"({"language": "de", "cloud_http_mode": "auto"})");
  EXPECT_EQ(json_of(load_settings(locations())), R"({"settings_rev":1,"language":"de"})");
  // ... but not beside one outside the program directories.
  auto outside = locations();
  outside.program_dirs = {(tmp_.path() / "elsewhere").string()};
  EXPECT_EQ(json_of(load_settings(outside)), R"({"settings_rev":1})");

  // The machine-wide file wins over the executable's; an unparsable one is skipped.
  write_file(machine_ / "defaults.json", "{\"language\": ");
  EXPECT_EQ(json_of(load_settings(locations())), R"({"settings_rev":1,"language":"de"})");
  write_file(machine_ / "defaults.json", R"([3, "fr"])");
  EXPECT_EQ(json_of(load_settings(locations())), R"({"settings_rev":3,"language":"fr"})");

  // Once the account has a settings file it is the only source.
  set_active_account("alice");
  write_file(user_path("alice") / "gui_settings.json", R"({"theme": "dark"})");
  EXPECT_EQ(json_of(load_settings(locations())), R"({"settings_rev":1,"theme":"dark"})");
  // Unparsable content reads as the all-absent record, without the defaults.
  for (std::string bad : {"", "  \n", "\xef\xbb\xbf{}", "{} {}", "{\"theme\": 1}"}) {
    write_file(user_path("alice") / "gui_settings.json", bad);
    EXPECT_EQ(json_of(load_settings(locations())), R"({"settings_rev":1})") << bad;
    auto r = read_user_settings();
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(json_of(**r), R"({"settings_rev":1})");
  }
}

TEST_F(SettingsFile, SaveWritesThePrettyFileAndTheProfileSignal) {
  set_active_account("alice");
  fs::path dir = user_path("alice");
  AppSettings s;
  s.settings_rev = 1;
  s.theme = "dark";
  s.selected_ifaces = std::vector<std::string>{"10.0.0.2"};
  ASSERT_TRUE(save_settings(s));
  EXPECT_EQ(read_file(dir / "gui_settings.json"),
            "{\n  \"settings_rev\": 1,\n  \"selected_ifaces\": [\n    \"10.0.0.2\"\n  ],\n"
            "  \"theme\": \"dark\"\n}");
  // No signal, or an empty one: the profile file is left alone.
  EXPECT_FALSE(fs::exists(dir / "profile.meta.json"));
  s.signal = "";
  ASSERT_TRUE(save_settings(s));
  EXPECT_FALSE(fs::exists(dir / "profile.meta.json"));

  s.signal = "ws://127.0.0.1:9/ws";
  ASSERT_TRUE(save_settings(s));
  EXPECT_EQ(read_file(dir / "profile.meta.json"), R"({"signal":"ws://127.0.0.1:9/ws","v":1})");
  EXPECT_EQ(load_settings(locations()), s);

  // The empty record is "{}".
  ASSERT_TRUE(save_settings(AppSettings{}));
  EXPECT_EQ(read_file(dir / "gui_settings.json"), "{}");
  EXPECT_EQ(read_file(dir / "profile.meta.json"), R"({"signal":"ws://127.0.0.1:9/ws","v":1})");

  // Without an active account nothing is recorded, though the root is a user dir.
  set_active_account(std::nullopt);
  ASSERT_TRUE(write_profile_meta("ws://x"));
  EXPECT_FALSE(fs::exists(root() / "profile.meta.json"));
  s.signal = "ws://y";
  ASSERT_TRUE(save_settings(s));
  EXPECT_TRUE(fs::exists(root() / "gui_settings.json"));
  EXPECT_FALSE(fs::exists(root() / "profile.meta.json"));
}

// Every program saves through here: a file that does not read as a record is
// kept beside itself, once, before the first save replaces it; a readable or
// missing file is simply written.
TEST_F(SettingsFile, AnUnreadableFileIsKeptBeforeASaveReplacesIt) {
  set_active_account("alice");
  const fs::path dir = user_path("alice");
  const std::string bad = R"({"theme": "light", "security_profile": "paranoid", "relay": "yes"})";
  write_file(dir / "gui_settings.json", bad);
  auto copies = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with("gui_settings.json.unreadable-")) out.push_back(e.path());
    return out;
  };
  AppSettings s;
  s.theme = "dark";
  ASSERT_TRUE(save_settings(s));
  auto kept = copies();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), bad);
  EXPECT_EQ(load_settings(locations()).theme, std::optional<std::string>("dark"));
  // The new file reads: later saves keep nothing more.
  s.theme = "light";
  ASSERT_TRUE(save_settings(s));
  EXPECT_EQ(copies().size(), 1u);
  // A second bad file within the same second gets a name of its own.
  write_file(dir / "gui_settings.json", "{\"theme\": 1}");
  auto again = keep_unreadable_settings();
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->file, dir / "gui_settings.json");
  EXPECT_NE((*again)->error, "");
  EXPECT_FALSE(fs::exists(dir / "gui_settings.json"));
  EXPECT_EQ(copies().size(), 2u);
  EXPECT_EQ(read_file((*again)->copy), "{\"theme\": 1}");
  // Nothing to keep when the file is missing.
  auto none = keep_unreadable_settings();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(SettingsFile, ALockedProfileKeepsTheStrictestValuesAndRefusesToSave) {
  unlock("alice");
  AppSettings s;
  s.share_usage = true;
  s.enforce_verification = false;
  s.security_profile = "simple";
  ASSERT_TRUE(save_settings(s));
  std::string sealed = read_file(user_path("alice") / "gui_settings.json");
  EXPECT_EQ(sealed.substr(0, 4), "ZVQ1");
  AppSettings with_rev = s;
  with_rev.settings_rev = 1;
  EXPECT_EQ(load_settings(locations()), with_rev);

  install_profile_key(std::nullopt);
  auto r = read_user_settings();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_locked());
  EXPECT_EQ(json_of(load_settings(locations())),
            R"({"share_usage":false,"share_diagnostics":false,"enforce_verification":true})");
  auto saved = save_settings(AppSettings{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, "profile is locked — sign in (or reconnect) to unlock");
  EXPECT_EQ(read_file(user_path("alice") / "gui_settings.json"), sealed);
}

// The server of the account's own requests: the settings' first, then the
// files of a profile whose settings name none or are sealed out of reach
// (the seal marker, then profile.meta.json), the built-in default last.
TEST_F(SettingsFile, TheAccountsServerComesFromItsOwnFilesBeforeTheDefault) {
  EXPECT_EQ(named_account_signal_url(load_settings(locations())), std::nullopt);  // no account
  EXPECT_EQ(account_signal_url(load_settings(locations())), "ws://127.0.0.1:8080/ws");
  unlock("alice");
  const fs::path dir = user_path("alice");
  AppSettings s;
  s.signal = " ws://127.0.0.1:24301/ws ";
  ASSERT_TRUE(save_settings(s));  // sealed, and recorded in profile.meta.json
  write_file(dir / ".sealed", R"({"gen":1,"signal":"ws://127.0.0.1:24302/ws","v":1})");
  EXPECT_EQ(account_signal_url(load_settings(locations())), "ws://127.0.0.1:24301/ws");
  // Locked: the settings read as nothing, the marker names the server.
  install_profile_key(std::nullopt);
  EXPECT_EQ(account_signal_url(load_settings(locations())), "ws://127.0.0.1:24302/ws");
  // A marker without one: the metadata file's, trimmed.
  write_file(dir / ".sealed", R"({"gen":1,"signal":"  ","v":1})");
  EXPECT_EQ(read_profile_meta_signal(), " ws://127.0.0.1:24301/ws ");
  EXPECT_EQ(account_signal_url(load_settings(locations())), "ws://127.0.0.1:24301/ws");
  for (const std::string meta : {R"({"signal":" "})", R"({"signal":7})", "[]", "{"}) {
    write_file(dir / "profile.meta.json", meta);
    EXPECT_EQ(named_account_signal_url(load_settings(locations())), std::nullopt) << meta;
    EXPECT_EQ(account_signal_url(load_settings(locations())), "ws://127.0.0.1:8080/ws") << meta;
  }
  // Whatever the files say, settings that name a server decide.
  AppSettings named;
  named.signal = "wss://hub.test/ws";
  EXPECT_EQ(account_signal_url(named), "wss://hub.test/ws");
}

TEST_F(SettingsFile, AFailedWriteIsReported) {
  set_active_account("alice");
  fs::path target = user_path("alice") / "gui_settings.json";
  fs::create_directories(target / "in-the-way");
  auto saved = save_settings(AppSettings{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text.rfind("rename " + target.string() + ": ", 0), 0u) << saved.error().text;
  // Unreadable for another reason than absence: an error, and the strict record.
  auto r = read_user_settings();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is_locked());
  EXPECT_EQ(r.error().text().rfind("read " + target.string() + ": ", 0), 0u) << r.error().text();
  EXPECT_EQ(load_settings(locations()), locked_profile_settings());
}

TEST_F(SettingsFile, MachineDefaultsAreReadPlain) {
  EXPECT_FALSE(read_machine_defaults(machine_).has_value());
  write_file(machine_ / "defaults.json", "ZVQ1\x01\0\0\0garbage");
  EXPECT_FALSE(read_machine_defaults(machine_).has_value());
  write_file(machine_ / "defaults.json", "{\n  \"cloud_http_mode\": \"auto\"\n}");
  auto d = read_machine_defaults(machine_);
  ASSERT_TRUE(d.has_value());
  // Not upgraded by the reader itself.
  EXPECT_EQ(json_of(*d), R"({"cloud_http_mode":"auto"})");
}

TEST(SettingsLocationsTest, InstallLocationTest) {
  EXPECT_EQ(fold_dir_text("c:/PROGRAM FILES/"), "c:\\program files");
  EXPECT_EQ(fold_dir_text("C:\\Program Files\\Zorva\\\\"), "c:\\program files\\zorva");
  EXPECT_EQ(fold_dir_text("/usr/\xc3\x89tc"), "\\usr\\\xc3\x89tc");
  struct Case {
    std::string dir;
    std::vector<std::string> program_dirs;
    bool ok;
  } cases[] = {
      {"C:\\Program Files\\zorva\\bin", {"c:/PROGRAM FILES/"}, true},
      {"C:\\Program Files", {"c:/PROGRAM FILES/"}, false},
      {"C:\\Program Files Extra", {"c:/PROGRAM FILES/"}, false},
      {"C:\\Program Files (x86)\\zorva", {"", "C:\\Program Files", "C:\\Program Files (x86)"}, true},
      {"C:\\Users\\me\\Downloads", {"C:\\Program Files"}, false},
      {"/usr/bin", {"/usr", "/opt"}, true},
      {"/opt/zorva/bin", {"/usr", "/opt"}, true},
      {"/usr", {"/usr", "/opt"}, false},
      {"/usrlocal/bin", {"/usr"}, false},
      {"/home/me/build", {"/usr", "/opt"}, false},
      {"/usr/bin", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(install_location_ok(c.dir, c.program_dirs), c.ok) << c.dir;

  auto sys = system_settings_locations();
  EXPECT_EQ(sys.machine_dir, fs::path("/etc/zorva"));
  ASSERT_TRUE(sys.exe_dir.has_value());
  EXPECT_TRUE(fs::exists(*sys.exe_dir / "zorva_core_tests"));
}

// A change is the members that differ, set or removed; made over another
// record it leaves that record's other members as they are.
TEST(SettingsChangeTest, WhatDiffersIsSetOrRemovedAndMadeOverAnotherRecord) {
  const auto record = [](std::string_view text) { return parse_settings(text).value(); };
  struct Case {
    const char* what;
    std::string before, after, other;
    std::string set;  // the change's members to set, as JSON
    std::vector<std::string> unset;
    std::string made;  // the change made over `other`
  } cases[] = {
      {"nothing changed", R"({"theme":"dark"})", R"({"theme":"dark"})", R"({"theme":"light"})", "{}", {},
       R"({"theme":"light"})"},
      {"one member changed", R"({"theme":"light","speed_units":"mbps"})", R"({"theme":"dark","speed_units":"mbps"})",
       R"({"theme":"light","speed_units":"mbs"})", R"({"theme":"dark"})", {}, R"({"theme":"dark","speed_units":"mbs"})"},
      {"a new member", R"({"theme":"dark"})", R"({"theme":"dark","relay":true})", R"({"language":"de"})",
       R"({"relay":true})", {}, R"({"language":"de","relay":true})"},
      {"a member gone", R"({"security_profile":"paranoid","theme":"dark"})", R"({"theme":"dark"})",
       R"({"security_profile":"paranoid","language":"de"})", "{}", {"security_profile"}, R"({"language":"de"})"},
      {"a list is replaced whole", R"({"selected_ifaces":["a","b"]})", R"({"selected_ifaces":["a"]})",
       R"({"selected_ifaces":["a","b","c"]})", R"({"selected_ifaces":["a"]})", {}, R"({"selected_ifaces":["a"]})"},
      {"a nested value is replaced whole", R"({"hw_bench":{"mib":1,"dir":"/a"}})", R"({"hw_bench":{"mib":2,"dir":"/a"}})",
       R"({"hw_bench":{"mib":9,"when_ms":5}})", R"({"hw_bench":{"dir":"/a","mib":2}})", {},
       R"({"hw_bench":{"dir":"/a","mib":2}})"},
  };
  for (const auto& c : cases) {
    const SettingsChange change = settings_change(record(c.before), record(c.after));
    EXPECT_EQ(change.set, json::parse(c.set).value()) << c.what;
    EXPECT_EQ(change.unset, c.unset) << c.what;
    EXPECT_EQ(change.empty(), c.set == "{}" && c.unset.empty()) << c.what;
    auto made = apply_settings_change(record(c.other), change);
    ASSERT_TRUE(made) << c.what << ": " << made.error().text;
    EXPECT_EQ(json_of(*made), json_of(record(c.made))) << c.what;
  }
  // A value of the wrong form is the reader's refusal.
  SettingsChange bad;
  bad.set["relay"] = "yes";
  auto refused = apply_settings_change(AppSettings{}, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "invalid type: string \"yes\", expected a boolean");
}

// Two programs that read the same settings each write what they changed,
// over the file as it is then: neither undoes the other's change.
TEST_F(SettingsFile, EachWriterKeepsTheOthersChanges) {
  set_active_account("alice");
  const fs::path file = user_path("alice") / "gui_settings.json";
  write_file(file, R"({"theme": "light", "speed_units": "mbps"})");
  const AppSettings read_by_both = **read_user_settings();
  const auto writes = [&](const AppSettings& after) {
    const SettingsChange change = settings_change(read_by_both, after);
    return update_settings([&](const AppSettings& current, bool stored) {
      EXPECT_TRUE(stored);
      return apply_settings_change(current, change);
    });
  };
  AppSettings one = read_by_both, two = read_by_both;
  one.speed_units = "mbs";
  two.theme = "dark";
  ASSERT_TRUE(writes(one));
  auto both = writes(two);
  ASSERT_TRUE(both) << both.error().text;
  EXPECT_EQ(json_of(**read_user_settings()), R"({"settings_rev":1,"theme":"dark","speed_units":"mbs"})");
  EXPECT_EQ(json_of(*both), R"({"settings_rev":1,"theme":"dark","speed_units":"mbs"})");

  // An edit that refuses writes nothing and says why.
  const std::string before = read_file(file);
  auto refused = update_settings([](const AppSettings&, bool) -> Result<AppSettings> { return fail("no"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, static_cast<int>(SettingsUpdateFailure::Refused));
  EXPECT_EQ(read_file(file), before);
  // While another program holds the lock, nothing is read or written.
  {
    auto held = lock_file(user_path("alice") / "gui_settings.lock", std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    set_settings_lock_timeout(std::chrono::milliseconds(200));
    auto waited = writes(one);
    set_settings_lock_timeout(std::chrono::seconds(10));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().code, static_cast<int>(SettingsUpdateFailure::Unreadable));
    EXPECT_NE(waited.error().text.find("is held by another zorva program"), std::string::npos) << waited.error().text;
  }
  EXPECT_EQ(read_file(file), before);
}

// Without a file the edit is told so (and with `only_existing` nothing is
// written); a sealed profile without its key, or with a key that no longer
// opens it (another program started it over), is neither read nor written.
TEST_F(SettingsFile, AnUpdateWritesNothingItCouldNotKeep) {
  set_active_account("alice");
  const fs::path dir = user_path("alice");
  const auto set_theme = [](const AppSettings& current, bool) -> Result<AppSettings> {
    AppSettings s = current;
    s.theme = "dark";
    return s;
  };
  auto none = update_settings(set_theme, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, static_cast<int>(SettingsUpdateFailure::NoFile));
  EXPECT_FALSE(fs::exists(dir / "gui_settings.json"));
  bool told = true;
  ASSERT_TRUE(update_settings([&](const AppSettings& current, bool stored) {
    told = stored;
    return set_theme(current, stored);
  }));
  EXPECT_FALSE(told);
  EXPECT_EQ(parse_settings(read_file(dir / "gui_settings.json"))->theme, "dark");

  // Started over by another program with a new key; this one still holds the old.
  unlock("alice", 8, 1);
  ASSERT_TRUE(write_seal_marker(1, "ws://127.0.0.1:1/ws"));
  ASSERT_TRUE(write_protected(dir / "secrets.json.enc", "{}"));
  ASSERT_TRUE(write_protected(dir / "gui_settings.json", R"({"theme": "light"})"));
  const std::string sealed = read_file(dir / "gui_settings.json");
  unlock("alice", 7, 1);
  auto stale = update_settings(set_theme);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, static_cast<int>(SettingsUpdateFailure::KeyDoesNotOpen));
  EXPECT_EQ(stale.error().text, "the profile key held here no longer opens this profile — another program started it over");
  EXPECT_EQ(read_file(dir / "gui_settings.json"), sealed);
  // The same profile and no key at all: locked.
  install_profile_key(std::nullopt);
  auto locked = update_settings(set_theme);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code, static_cast<int>(SettingsUpdateFailure::Locked));
  EXPECT_EQ(read_file(dir / "gui_settings.json"), sealed);
  // With the profile's own key the change is made.
  unlock("alice", 8, 1);
  ASSERT_TRUE(update_settings(set_theme));
  EXPECT_EQ((*read_user_settings())->theme, "dark");
}

}  // namespace
}  // namespace zorva::core::testing
