// The Settings page in frames of the real update: each row, clicked, writes
// its key of the settings record; the Connection section locks while a
// transfer runs; `apply_settings` clamps what it reads.
#include "headless_frames.hpp"
#include "format/format.hpp"
#include "format/text.hpp"
#include "main/settings_map.hpp"
#include "pages/pages.hpp"
#include "tag_ui/tag_state.hpp"

#include <zorva/agent/diagnostics_ledger.hpp>
#include <zorva/agent/sas_gate.hpp>
#include <zorva/agent/usage_session.hpp>
#include <zorva/core/firewall.hpp>
#include <zorva/test/support.hpp>

#include <filesystem>
#include <functional>
#include <optional>

namespace zorva::gui {
namespace {

// Drives the Settings page through headless frames and checks the outcome in four places: the live
// app state, the record built from it, the texts and buttons drawn, and files on disk. The fixture
// opens the page and resets the unit choices and the enforcement flag, which are kept outside
// `app` and would carry over from test to test. Tests change state, run frames so the page can
// react, and only then read what was drawn. The ApplySettings tests at the end draw nothing: they
// hand a record to `apply_settings` and check the preferences and the engine's switches.
class SettingsPage : public HeadlessFrames {
 protected:
  void SetUp() override {
    HeadlessFrames::SetUp();
    open_view(app, View::Settings);
    set_enforce_verification_flag(false);
    speed_units_choice().store(0);
    storage_units_choice().store(0);
  }
  void TearDown() override {
    // One row of the table test switches to German; the literal English texts other tests expect
    // need the language put back, even after a test that stopped early.
    set_language("en");
    speed_units_choice().store(0);
    storage_units_choice().store(0);
    set_enforce_verification_flag(false);
    HeadlessFrames::TearDown();
  }
  // Clicks the items labelled `steps` in turn (catalogue keys or plain
  // texts), each in the frames `press` takes.
  void click(const std::vector<std::string>& steps) {
    for (const auto& s : steps) {
      // A step with a dot and no space counts as a catalogue key: "settings.theme_dark_opt" is
      // translated, while "route", "Deutsch" and "ChaCha20-Poly1305" are pressed as written. The
      // lookup happens at the click, so it follows the language set at that moment.
      const std::string text = s.find('.') != std::string::npos && s.find(' ') == std::string::npos ? translate(s) : s;
      // A fatal assertion in a helper leaves only the helper: the remaining steps are skipped, but
      // the calling test goes on to its own checks.
      ASSERT_TRUE(press(text)) << "no item " << text;
    }
  }
};

TEST_F(SettingsPage, EveryRowWritesItsKey) {
  using S = core::AppSettings;
  // `section` is clicked first, then `clicks` in order; `check` gets the record as it stands
  // afterwards. A toggle is expected at the opposite of its default, so a click that does nothing
  // fails the row.
  struct Row {
    const char* section;
    std::vector<std::string> clicks;
    std::function<void(const S&)> check;
  };
  const std::vector<Row> rows = {
      {"settings.sec_general", {"settings.theme_dark_opt"}, [](const S& s) { EXPECT_EQ(s.theme, "dark"); }},
      {"settings.sec_general", {"settings.speed_mbs"}, [](const S& s) { EXPECT_EQ(s.speed_units, "mbs"); }},
      {"settings.sec_general", {"settings.storage_gb"}, [](const S& s) { EXPECT_EQ(s.storage_units, "gb"); }},
      {"settings.sec_general", {"settings.resume_on_start"}, [](const S& s) { EXPECT_EQ(s.resume_on_start, true); }},
      {"settings.sec_general", {"start.show_startup_page"}, [](const S& s) { EXPECT_EQ(s.show_start_page, false); }},
      {"settings.sec_profile", {"tag-enabled"}, [](const S& s) { EXPECT_EQ(s.tag_enabled, false); }},
      {"settings.sec_connection", {"route", "settings.route_relay"}, [](const S& s) {
         // The route is one choice on the page but three flags in the record, so choosing one has
         // to clear the others as well as set its own.
         EXPECT_EQ(s.relay, true);
         EXPECT_EQ(s.no_fallback, false);
         EXPECT_EQ(s.force_turn, false);
       }},
      {"settings.sec_connection", {"route", "settings.route_turn"}, [](const S& s) {
         EXPECT_EQ(s.force_turn, true);
         EXPECT_EQ(s.relay, false);
       }},
      {"settings.sec_connection", {"route", "settings.route_direct"}, [](const S& s) { EXPECT_EQ(s.no_fallback, true); }},
      {"settings.sec_connection", {"transport", "settings.transport_https"},
       [](const S& s) { EXPECT_EQ(s.transport, "https"); }},
      {"settings.sec_connection", {"cipher", "ChaCha20-Poly1305"}, [](const S& s) { EXPECT_EQ(s.cipher, "chacha20"); }},
      {"settings.sec_connection", {"settings.allow_fanout"}, [](const S& s) { EXPECT_EQ(s.allow_fanout, true); }},
      // Bonding on while the transport is automatic pins it to QUIC.
      {"settings.sec_connection", {"settings.multiconnect"}, [](const S& s) {
         EXPECT_EQ(s.multiconnect, true);
         EXPECT_EQ(s.transport, "quic");
       }},
      {"settings.sec_connection", {"compress", "codec", "lz4", "level", "common.max"}, [](const S& s) {
         // One chain of clicks changes two keys; the label chosen for the level is translated, the
         // stored text "max" is not.
         EXPECT_EQ(s.compress_codec, "lz4");
         EXPECT_EQ(s.compress_level, "max");
       }},
      {"settings.sec_security", {"security.paranoid"},
       [](const S& s) { EXPECT_EQ(s.security_profile, "paranoid"); }},
      {"settings.sec_security", {"settings.enforce_verification"},
       [](const S& s) { EXPECT_EQ(s.enforce_verification, true); }},
      {"settings.sec_security", {"settings.share_usage"}, [](const S& s) { EXPECT_EQ(s.share_usage, false); }},
      {"settings.sec_security", {"settings.share_diagnostics"},
       [](const S& s) { EXPECT_EQ(s.share_diagnostics, false); }},
      {"settings.sec_security", {"settings.diagnostics"},
       [](const S& s) { EXPECT_EQ(s.diagnostics_enabled, false); }},
      {"settings.sec_update", {"settings.auto_update"}, [](const S& s) { EXPECT_EQ(s.auto_update, true); }},
      {"settings.sec_general", {"language", "Deutsch"}, [](const S& s) { EXPECT_EQ(s.language, "de"); }},
  };
  // Every row starts from the same state, so rows can be added or reordered without one depending
  // on the clicks of another.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.section + (" / " + row.clicks.front()));
    set_language("en");
    // Replaces all preferences, undoing the row before. The enforcement flag and the two unit
    // choices are not part of them and need their own resets below.
    app.prefs = default_prefs("/tmp");
    app.prefs.security_profile_choice = 1;
    set_enforce_verification_flag(false);
    speed_units_choice().store(0);
    storage_units_choice().store(0);
    // Makes the reset state the one last saved, so that resetting does not itself look like a
    // change waiting to be written.
    app.last_settings_json = settings_snapshot(app);
    click({row.section});
    // Read after the section is open, so that only a save caused by the row's own clicks can raise
    // the count.
    const int before = saves;
    click(row.clicks);
    idle_frames(2);
    // The record is built from the app's present state, not read from a file; the save count below
    // covers the writing.
    row.check(snapshot_record(app));
    EXPECT_GT(saves, before);  // the frame update wrote the change
  }
}

// Start at login and "Send with Zorva" are the desktop's entries in the
// test's own folders: written at the click, removed at the next; an entry
// installed for the whole machine stays and the note says so.
TEST_F(SettingsPage, StartAtLoginAndTheFileManagerEntry) {
  // Declared before the variables that point into it, so it is destroyed after them.
  zorva::test::TempDir tmp;
  // The XDG variables decide where desktop entries live: the first two are the user's own folders,
  // the third the machine-wide ones. With all three inside the temporary folder, the entries on
  // the machine running the test are neither read nor changed.
  zorva::test::EnvVar config("XDG_CONFIG_HOME", (tmp / "config").string());
  zorva::test::EnvVar data("XDG_DATA_HOME", (tmp / "data").string());
  zorva::test::EnvVar data_dirs("XDG_DATA_DIRS", (tmp / "sys").string());
  click({"settings.sec_general"});
  idle_frames(1);
  // Drawing the section has looked the entries up: the state is now a definite "off", which
  // differs from an empty optional, where nothing has been looked up yet.
  EXPECT_EQ(app.autostart_state, std::optional<bool>(false));
  EXPECT_EQ(app.shell_menu_state, std::optional<bool>(false));
  const auto autostart = tmp / "config" / "autostart" / "zorva.desktop";
  const auto entry = tmp / "data" / "applications" / "zorva-send.desktop";
  click({"settings.autostart"});
  EXPECT_TRUE(std::filesystem::exists(autostart));
  // The program path is written in quotes, so a path containing a space stays one argument when
  // the desktop reads the entry.
  EXPECT_NE(zorva::test::read_file(autostart).find("Exec=\"" + *core::current_program_path() + "\""), std::string::npos);
  EXPECT_EQ(app.autostart_state, std::optional<bool>(true));
  click({"settings.shell_menu"});
  EXPECT_NE(zorva::test::read_file(entry).find("MimeType=application/octet-stream;inode/directory;"), std::string::npos);
  EXPECT_EQ(app.shell_menu_state, std::optional<bool>(true));
  // The same two items again, now switched on, so each click removes what the earlier one wrote.
  click({"settings.autostart", "settings.shell_menu"});
  EXPECT_FALSE(std::filesystem::exists(autostart));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(app.autostart_state, std::optional<bool>(false));
  EXPECT_EQ(app.shell_menu_state, std::optional<bool>(false));
  EXPECT_TRUE(app.notices.empty());

  // Installed for all users: switching it off keeps it and says why.
  std::filesystem::create_directories(tmp / "sys" / "applications");
  zorva::test::write_file(tmp / "sys" / "applications" / "zorva-send.desktop", "[Desktop Entry]\nType=Application\n");
  // Forgets the looked-up state so that the next frame looks again. The "off" left by the clicks
  // above would otherwise hide the entry just placed in the machine-wide folder.
  app.shell_menu_state.reset();
  idle_frames(1);
  EXPECT_EQ(app.shell_menu_state, std::optional<bool>(true));
  click({"settings.shell_menu"});
  // The box shows what is installed, not what was clicked: the machine-wide entry is still there,
  // so it stays on.
  EXPECT_EQ(app.shell_menu_state, std::optional<bool>(true));
  ASSERT_EQ(app.notices.size(), 1u);
  EXPECT_EQ(app.notices[0], "The menu item was installed for all users, so it stays until you remove it with the installer.");

  // A folder that cannot be made: one notice naming it, the box stays off.
  app.notices.clear();
  std::filesystem::remove_all(tmp / "config" / "autostart");
  // A plain file at the folder's path makes creating the folder fail whatever rights the test runs
  // with, which taking away write permission would not do for root.
  zorva::test::write_file(tmp / "config" / "autostart", "not a folder");
  click({"settings.autostart"});
  EXPECT_EQ(app.autostart_state, std::optional<bool>(false));
  ASSERT_EQ(app.notices.size(), 1u);
  // Only the path is compared, since the rest of the text may carry the system's own error
  // wording.
  EXPECT_NE(app.notices[0].shown().find((tmp / "config" / "autostart").string()), std::string::npos) << app.notices[0];
}

// Two rules that grey out controls without changing the values behind them: a running transfer for
// the Connection section, and the Paranoid profile for the verification switch.
TEST_F(SettingsPage, ConnectionLocksWhileATransferRunsAndParanoidForcesTheCheck) {
  click({"settings.sec_connection"});
  idle_frames(1);
  EXPECT_FALSE(contains(texts, translate("settings.locked_during_transfer")));
  EXPECT_TRUE(std::any_of(buttons.begin(), buttons.end(), [](const auto& b) { return b.text == "route"; }));
  {
    // The progress value is shared and guarded by its mutex. The braces release the lock before
    // the next frames, since drawing on this same thread could not take it a second time.
    std::lock_guard lk(app.progress->mutex);
    app.progress->value.phase = Phase::Transferring;
  }
  idle_frames(2);
  EXPECT_TRUE(contains(texts, translate("settings.locked_during_transfer")));
  // An item passes when it is drawn disabled and also when it is not drawn at all; what must not
  // exist is an enabled button of that name.
  for (const char* item : {"route", "transport", "cipher", "compress"})
    EXPECT_FALSE(std::any_of(buttons.begin(), buttons.end(), [&](const auto& b) { return b.text == item && b.enabled; }))
        << item;
  {
    std::lock_guard lk(app.progress->mutex);
    app.progress->value.phase = Phase::Idle;
  }
  idle_frames(2);
  EXPECT_FALSE(contains(texts, translate("settings.locked_during_transfer")));

  // Paranoid shows the check forced on and greyed out; the switch itself
  // keeps its value and shows again at Standard.
  click({"settings.sec_security", "security.paranoid"});
  idle_frames(1);
  EXPECT_TRUE(contains(texts, translate("settings.enforce_verification_locked")));
  EXPECT_FALSE(std::any_of(buttons.begin(), buttons.end(),
                           [](const auto& b) { return b.text == translate("settings.enforce_verification") && b.enabled; }));
  // The forced check is display only: the stored flag is still false under Paranoid, so going back
  // to Standard brings back the user's own choice instead of a leftover "on".
  EXPECT_FALSE(enforce_verification_flag());
  // The engine's level follows the click at once, without a restart or a separate apply step.
  EXPECT_EQ(agent::security_level(), agent::SecurityLevel::Paranoid);
  click({"security.standard"});
  idle_frames(1);
  EXPECT_TRUE(contains(texts, translate("settings.enforce_verification_note")));
  EXPECT_EQ(agent::security_level(), agent::SecurityLevel::Standard);
}

// The server field is a draft until Enter or a click beside it: no key typed
// reaches the server the account's requests use. Only an address the hub
// dial takes (ws or wss, a host, a port from 1 to 65535) is applied, trimmed;
// another is refused with the text under the field (naming a port that is
// none), the server staying.
TEST_F(SettingsPage, TheServerAddressAppliesWhenTheFieldIsLeftAndOnlyWhenItParses) {
  // ImGui finds the A of its select-all shortcut through this map; without the entry, the shortcut
  // below would select nothing and the typing would be added to the old address.
  ImGui::GetIO().KeyMap[ImGuiKey_A] = 'A';
  // The stored preference and the address in use start out equal, as the loop compares both with
  // the same `before`.
  app.signal_url = app.prefs.signal = "ws://127.0.0.1:24301/ws";
  click({"settings.sec_connection"});
  // An empty `applied` means the address must be refused. `bad_port` is the port text the refusal
  // has to quote; without it the general refusal is expected.
  struct Case {
    std::string typed;
    bool by_enter;
    std::optional<std::string> applied;
    std::optional<std::string> bad_port = std::nullopt;
  } cases[] = {
      {"ws://127.0.0.1:272990/ws", true, std::nullopt, "272990"},
      {"ws://127.0.0.1:0/ws", false, std::nullopt, "0"},
      {"ws://127.0.0.1:86537/ws", true, std::nullopt, "86537"},
      {"wss://[::1]:100000/ws", false, std::nullopt, "100000"},
      {"ws://127.0.0.1:22999:22001/ws", true, std::nullopt, "22999:22001"},
      // A colon without a port, and a second "@" (the port check and the
      // dial would read two servers).
      {"ws://127.0.0.1:/ws", true, std::nullopt},
      {"ws://a@127.0.0.1:26501@b:26502/ws", false, std::nullopt},
      {"https://hub.example/ws", true, std::nullopt},
      {"ws:///ws", true, std::nullopt},
      {" ", true, std::nullopt},
      {"  ws://127.0.0.1:2729/ws ", true, "ws://127.0.0.1:2729/ws"},
      {"wss://hub.example/ws", false, "wss://hub.example/ws"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::string before = app.prefs.signal;
    ASSERT_TRUE(press("field:signal"));
    frame({'A'}, true);  // all of it selected: the typing replaces it
    for (const char ch : c.typed) {
      // The cast keeps a byte above 127 from turning negative and then into a huge character code.
      // One character per frame lets the checks below see every intermediate draft.
      ImGui::GetIO().AddInputCharacter(static_cast<unsigned char>(ch));
      frame();
      ASSERT_EQ(app.prefs.signal, before);
      ASSERT_EQ(app.signal_url, before);
    }
    if (c.by_enter) {
      frame({257});
    } else {
      ImGuiIO& io = ImGui::GetIO();
      io.MousePos = ImVec2(1250, 500);  // beside the section, on nothing
      // ImGui sees a click as a change between frames: the button is down for this one frame and
      // its release is seen in the idle frames that follow.
      io.MouseDown[0] = true;
      frame();
      io.MouseDown[0] = false;
    }
    idle_frames(2);
    // Both wordings end with the address still in use, so a refusal also shows that the old server
    // was kept.
    const std::string refusal =
        c.bad_port ? "Not applied: " + *c.bad_port + " is not a port number (1 to 65535). Still in use: " + before
                   : "Not applied: this is not a server address (ws:// or wss://, a host, a port up to 65535). Still "
                     "in use: " + before;
    if (c.applied) {
      EXPECT_EQ(app.prefs.signal, *c.applied);
      EXPECT_EQ(app.signal_url, *c.applied);
      EXPECT_EQ(snapshot_record(app).signal, *c.applied);
      // Accepted cases carry no `bad_port`, so this looks for the general refusal; it must not be
      // left over from the refused case before.
      EXPECT_FALSE(contains(texts, refusal));
    } else {
      EXPECT_EQ(app.prefs.signal, before);
      EXPECT_EQ(app.signal_url, before);
      EXPECT_TRUE(contains(texts, refusal));
    }
  }
}

TEST_F(SettingsPage, SectionsAndTheirFixedTexts) {
  struct Case {
    const char* section;
    std::vector<std::string> shown;
  } cases[] = {
      {"settings.sec_branding", {translate("brand.intro"), translate("brand.signin"), translate("settings.sign_in")}},
      {"settings.sec_help", {translate("settings.help_body"), "zorva 0.28.1", translate("app.tagline")}},
      {"settings.sec_update", {translate("settings.check_now"), "zorva 0.28.1"}},
      {"settings.sec_profile", {"\u26A0 " + translate("settings.not_signed_in"), translate("settings.sign_in")}},
  };
  for (const auto& c : cases) {
    click({c.section});
    idle_frames(1);
    // The expected texts were translated when the table was built, so the language must not change
    // between there and here.
    for (const auto& t : c.shown) EXPECT_TRUE(contains(texts, t)) << c.section << ": " << t;
  }
  // The section survives leaving and re-entering the page.
  open_view(app, View::Activity);
  idle_frames(1);
  open_view(app, View::Settings);
  idle_frames(1);
  // Profile is the last section the loop opened, so it is the one to be found again; reordering
  // the table changes this expectation.
  EXPECT_EQ(app.settings_section, static_cast<std::uint8_t>(SettingsSection::Profile));
}

// The About lines name the congestion controller the program's connections
// run: CUBIC unless ZORVA_CC chooses another.
TEST_F(SettingsPage, AboutNamesTheCongestionControllerInUse) {
  struct Case {
    const char* cc;  // ZORVA_CC, nullptr: unset
    const char* shown;
  } cases[] = {
      {nullptr, "C++20 \u00b7 QUIC with CUBIC congestion control \u00b7 BLAKE3 integrity \u00b7 TLS 1.3 \u00b7 "
       "out-of-band SAS"},
      {"bbr", "C++20 \u00b7 QUIC with BBR congestion control \u00b7 BLAKE3 integrity \u00b7 TLS 1.3 \u00b7 "
       "out-of-band SAS"},
      {"bbr3", "C++20 \u00b7 QUIC with BBRv3 congestion control \u00b7 BLAKE3 integrity \u00b7 TLS 1.3 \u00b7 "
       "out-of-band SAS"},
      {"cubic", "C++20 \u00b7 QUIC with CUBIC congestion control \u00b7 BLAKE3 integrity \u00b7 TLS 1.3 \u00b7 "
       "out-of-band SAS"},
  };
  // Opened once, before the loop: the variable changes while the section stays open, so the line
  // has to be worked out anew as it is drawn. A name remembered from the first case would fail at
  // "bbr".
  click({"settings.sec_help"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cc ? c.cc : "unset");
    // `setenv` takes no null value, so the unset case needs its own call. The 1 below lets a later
    // case overwrite the one before.
    if (c.cc)
      ::setenv("ZORVA_CC", c.cc, 1);
    else
      ::unsetenv("ZORVA_CC");
    idle_frames(1);
    EXPECT_TRUE(contains(texts, c.shown)) << ::testing::PrintToString(texts);
  }
  ::unsetenv("ZORVA_CC");
}

// The tag lines of the Profile section: once the tag service has answered,
// the way to a claim is a button beside "No tag claimed yet."; a claimed tag
// is named, with a note while its inbox is offline and receiving is on.
TEST_F(SettingsPage, ProfileTagLinesFollowTheClaimAndTheInbox) {
  {
    // Signs an account in by filling the shared value directly, under its lock, without any
    // request to a server.
    std::lock_guard lk(app.account->mutex);
    app.account->value.display = "Ann";
    app.account->value.account_id = "u-ann";
  }
  auto tags = std::make_shared<tag_ui::TagUiState>();
  // The same id as the account above, tying this tag state to the signed-in user.
  tags->account_key = "u-ann";
  tags->profile_loaded = true;
  tags->claim_dismissed = true;  // no claim dialog of its own
  // The app and the test share one object, so later writes through `tags` are seen by the next
  // frame, and a click on the page can be read back here.
  app.tag_ui = tags;
  app.prefs.tag_enabled = true;
  click({"settings.sec_profile"});
  idle_frames(1);
  // Returns a copy, so a button found in one frame can still be compared after later frames have
  // changed the log. An empty result means no button with that text.
  auto button = [&](const std::string& text) {
    auto it = std::find_if(buttons.begin(), buttons.end(), [&](const ui::LoggedButton& b) { return b.text == text; });
    return it == buttons.end() ? std::optional<ui::LoggedButton>() : std::optional<ui::LoggedButton>(*it);
  };
  EXPECT_TRUE(contains(texts, translate("tag.settings_unclaimed")));
  const auto sign_out = button(translate("settings.sign_out"));
  const auto choose = button(translate("tag.choose_menu"));
  ASSERT_TRUE(sign_out && choose);
  // Under the label, the button would start near the left edge of the content like "Sign out";
  // being over 100 pixels further right shows that it shares the label's line.
  EXPECT_GT(choose->x, sign_out->x + 100) << "beside the label, not under it";
  ASSERT_TRUE(press(translate("tag.choose_menu")));
  // The click only raises a request in the tag state; this test does not follow it into a dialog.
  EXPECT_TRUE(tags->claim_requested);

  tags->claim_requested = false;
  // Stored without the "@", which the page adds: "ann_1" is shown as "@ann_1".
  tags->claimed_tag = "ann_1";
  const std::string offline = translate("tag.inbox_offline");
  // The note needs both conditions: receiving on and the inbox offline. With receiving off, an
  // offline inbox is expected and goes unmentioned.
  struct Case {
    bool receiving;
    bool online;
    bool note;
  } cases[] = {{true, false, true}, {true, true, false}, {false, false, false}};
  for (const auto& c : cases) {
    app.prefs.tag_enabled = c.receiving;
    tags->inbox_online = c.online;
    idle_frames(1);
    EXPECT_TRUE(contains(texts, fill(translate("tag.settings_current"), "{tag}", "@ann_1")));
    EXPECT_FALSE(button(translate("tag.choose_menu")));
    EXPECT_EQ(contains(texts, offline), c.note) << c.receiving << c.online;
  }
  app.tag_ui.reset();
}

// The status bar's network path opens the transport quick switch; a choice
// is in the settings at once, and a running transfer disables the choices.
TEST_F(SettingsPage, TransportQuickSwitch) {
  // Starts on another page to show that the quick switch works without the Settings page being
  // open.
  open_view(app, View::Activity);
  app.show_connection = true;  // as a click on the path does
  frame();
  EXPECT_TRUE(contains(texts, fill(translate("net.current"), "{path}", translate("statusbar.net_idle"))));
  ASSERT_TRUE(press(translate("settings.transport_https")));
  EXPECT_EQ(snapshot_record(app).transport, "https");
  ASSERT_TRUE(press(translate("common.ok")));
  EXPECT_FALSE(app.show_connection);
  {
    std::lock_guard lk(app.progress->mutex);
    app.progress->value.phase = Phase::Transferring;
  }
  app.show_connection = true;
  frame();
  EXPECT_TRUE(contains(texts, translate("settings.applies_next_transfer")));
  // `press` reports false because the choice is disabled, and the next line shows that the click
  // did not get through either: the index is still the one set by the HTTPS click above.
  EXPECT_FALSE(press(translate("settings.transport_quic")));
  EXPECT_EQ(app.prefs.transport, 2);
  frame({256});  // Escape
  EXPECT_FALSE(app.show_connection);
}

// Counts outside their range move to the nearest end: parallelism 1 to 32, streams 1 to 16,
// seconds 1 to 20, so 3600 becomes 20 while 7 stays. Unknown texts select a default. Case matters
// for the transport, where "QUIC" is unknown, but not for the cloud mode, where "HTTP1" is
// accepted.
TEST(ApplySettings, CountsAreClampedAndUnknownTextsIgnored) {
  struct Case {
    const char* what;
    std::function<void(core::AppSettings&)> set;
    std::function<void(const Prefs&)> check;
  } cases[] = {
      {"parallelism 0", [](auto& s) { s.s3_parallelism = 0; }, [](const Prefs& p) { EXPECT_EQ(p.s3_parallelism, 1u); }},
      {"parallelism 1000", [](auto& s) { s.s3_parallelism = 1000; },
       [](const Prefs& p) { EXPECT_EQ(p.s3_parallelism, 32u); }},
      {"streams 0", [](auto& s) { s.speedtest_streams = 0; },
       [](const Prefs& p) { EXPECT_EQ(p.speedtest_streams, 1u); }},
      {"streams 99", [](auto& s) { s.speedtest_streams = 99; },
       [](const Prefs& p) { EXPECT_EQ(p.speedtest_streams, 16u); }},
      {"seconds 0", [](auto& s) { s.speedtest_secs = 0; }, [](const Prefs& p) { EXPECT_EQ(p.speedtest_secs, 1u); }},
      {"seconds 3600", [](auto& s) { s.speedtest_secs = 3600; },
       [](const Prefs& p) { EXPECT_EQ(p.speedtest_secs, 20u); }},
      {"seconds in range", [](auto& s) { s.speedtest_secs = 7; },
       [](const Prefs& p) { EXPECT_EQ(p.speedtest_secs, 7u); }},
      {"unknown transport", [](auto& s) { s.transport = "QUIC"; }, [](const Prefs& p) { EXPECT_EQ(p.transport, 0); }},
      {"known cipher", [](auto& s) { s.cipher = "aes256"; }, [](const Prefs& p) { EXPECT_EQ(p.cipher, 2); }},
      {"empty signal kept", [](auto& s) { s.signal = ""; },
       [](const Prefs& p) { EXPECT_EQ(p.signal, std::string(core::kDefaultSignalUrl)); }},
      {"empty out_dir kept", [](auto& s) { s.out_dir = ""; }, [](const Prefs& p) { EXPECT_EQ(p.out_dir, "/dl"); }},
      {"codec off keeps the remembered one", [](auto& s) { s.compress_codec = "off"; },
       [](const Prefs& p) {
         // Off is index 0, while the codec remembered beside it stays at its default 1, so turning
         // compression off does not lose which codec was chosen.
         EXPECT_EQ(p.compress_codec, 0);
         EXPECT_EQ(p.compress_remembered, 1);
       }},
      {"cloud mode, any case", [](auto& s) { s.cloud_http_mode = "HTTP1"; },
       [](const Prefs& p) { EXPECT_EQ(p.cloud_http_mode, 2); }},
      {"unknown level", [](auto& s) { s.compress_level = "ultra"; },
       [](const Prefs& p) { EXPECT_EQ(p.compress_level, 1); }},
      {"theme from dark_mode", [](auto& s) { s.dark_mode = false; }, [](const Prefs& p) { EXPECT_EQ(p.theme, "light"); }},
  };
  for (const auto& c : cases) {
    // A new app and an otherwise empty record for each case, so a check can only see the effect of
    // the one field set.
    GuiApp app;
    // The folder given here is what the empty `out_dir` case expects to find unchanged.
    app.prefs = default_prefs("/dl");
    core::AppSettings s;
    c.set(s);
    apply_settings(app, s);
    SCOPED_TRACE(c.what);
    c.check(app.prefs);
  }
  // The language belongs to the whole process, and these tests have no fixture to put it back.
  set_language("en");
}


// The privacy choices of a settings file hold for the engine from the start:
// usage reports, the diagnostics in them and the local ledger.
TEST(ApplySettings, PrivacyChoicesReachTheEngine) {
  // An empty optional stands for a key the settings file does not have, which is different from a
  // stored false. The `want_` fields are what the engine must report afterwards.
  struct Case {
    const char* what;
    std::optional<bool> usage, diagnostics, ledger;
    bool want_usage, want_diagnostics, want_ledger;
  } cases[] = {
      {"nothing stored", {}, {}, {}, true, true, true},
      {"usage off", false, {}, {}, false, true, true},
      {"diagnostics off", {}, false, {}, true, false, true},
      {"ledger off", {}, {}, false, true, true, false},
      {"all off", false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each switch is first set to the opposite of what is wanted, so a value that was already
    // right cannot pass by chance. With nothing stored, all three start off and must come back on:
    // a missing key is applied as "on", not skipped.
    agent::set_usage_sharing(!c.want_usage);
    agent::set_diagnostics_sharing(!c.want_diagnostics);
    agent::set_diagnostics_enabled(!c.want_ledger);
    GuiApp app;
    app.prefs = default_prefs("/dl");
    core::AppSettings s;
    s.share_usage = c.usage;
    s.share_diagnostics = c.diagnostics;
    s.diagnostics_enabled = c.ledger;
    apply_settings(app, s);
    EXPECT_EQ(agent::usage_sharing(), c.want_usage);
    EXPECT_EQ(agent::diagnostics_sharing(), c.want_diagnostics);
    EXPECT_EQ(agent::diagnostics_enabled(), c.want_ledger);
  }
  // The switches belong to the whole process; they are left on, the state that an empty record
  // gives.
  agent::set_usage_sharing(true);
  agent::set_diagnostics_sharing(true);
  agent::set_diagnostics_enabled(true);
  set_language("en");
}

}  // namespace
}  // namespace zorva::gui
