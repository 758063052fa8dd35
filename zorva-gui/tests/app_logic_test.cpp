/*
 * Checks the app's decisions about pages, dialogs, cards, drops and notices by calling the
 * functions directly, without drawing a frame. The fixture tests build a GuiApp on a recording
 * platform with a fixed clock, change its fields, call one function and read back the fields or
 * the recorder. The other tests make their own GuiApp or pass plain values. Many tests run a table
 * of cases; where the rows share one app, each row starts from what the row before it left. The
 * window language and the engine's security level live outside the app object, so a test that
 * changes them sets them again before it ends.
 */
#include "main/app_logic.hpp"

#include "account/account.hpp"
#include "cloud/cloud_model.hpp"
#include "contacts_tab/chat_model.hpp"
#include "i18n/i18n.hpp"
#include "pages/pages.hpp"
#include "session/add_files.hpp"

#include <zorva/agent/hosted_files.hpp>
#include <zorva/agent/sas_gate.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace zorva::gui {
namespace {

using namespace std::chrono_literals;

// One object plays the repainter, the window and the notifier, so a test can count what the app
// asked of its platform. A delayed repaint counts like an immediate one and its delay is dropped;
// focus() leaves no trace, so no test here can check it.
struct Recorder final : Repainter, WindowControl, Notifier {
  int repaints = 0, attention = 0;
  std::vector<std::pair<std::string, std::string>> shown;
  std::vector<std::pair<float, float>> sizes, positions;
  void request_repaint() override { ++repaints; }
  void request_repaint_after(Millis) override { ++repaints; }
  void set_inner_size(float w, float h) override { sizes.push_back({w, h}); }
  void set_outer_position(float x, float y) override { positions.push_back({x, y}); }
  void request_attention() override { ++attention; }
  void focus() override {}
  void show(std::string t, std::string b) override { shown.push_back({t, b}); }
};

// The platform takes rec once as a shared pointer and twice as a raw one. Members are destroyed in
// reverse order, so rec must stay declared before app to outlive those raw pointers.
struct AppFixture : ::testing::Test {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  GuiApp app;
  AppFixture() {
    app.platform = Platform{rec, rec.get(), rec.get(), nullptr};
    // The clock stands still at 1000 s. Tests about age pass env.now plus an offset instead of
    // sleeping, so limits can be checked to the millisecond.
    app.env.now = SteadyTime{} + 1000s;
  }
};

TEST_F(AppFixture, PageSwitchesAndShortcuts) {
  // The code starts non-empty so that the switch to Receive below has something to clear.
  app.code = "keep";
  open_view(app, View::Settings);
  // The shortcut does two things: it selects the page and closes the Settings view that covered
  // it.
  apply_shortcuts(app, {.ctrl = true, .digit = 3});
  EXPECT_EQ(app.page, Page::Cloud);
  EXPECT_FALSE(app.show_settings);

  // Receive empties the code; Send fills an empty one.
  set_transfer_mode(app, Page::Receive);
  EXPECT_TRUE(app.code.empty());
  set_transfer_mode(app, Page::Send);
  EXPECT_FALSE(app.code.empty());

  // A running transfer keeps the code.
  app.progress->value.phase = Phase::Transferring;
  // The code is whatever the switch to Send filled in, so it is copied here. Outside a running
  // transfer the next switch to Receive would empty it.
  const std::string code = app.code;
  set_transfer_mode(app, Page::Receive);
  EXPECT_EQ(app.code, code);
  app.progress->value.phase = Phase::Idle;

  // The rows run in order on the same app. The last one, a digit without Ctrl, therefore expects
  // the Settings title that the Ctrl+comma row before it left.
  struct Case {
    ShortcutKeys keys;
    std::string_view title;
  };
  const Case cases[] = {
      {{.ctrl = true, .digit = 1}, "page.send_title"},  {{.ctrl = true, .digit = 2}, "page.receive_title"},
      {{.ctrl = true, .digit = 4}, "nav.connections"},  {{.ctrl = true, .digit = 5}, "nav.activity"},
      {{.ctrl = true, .digit = 6}, "speedtest.title"},  {{.ctrl = true, .digit = 7}, "nav.contacts"},
      {{.ctrl = true, .digit = 8}, "request.title"},    {{.ctrl = true, .comma = true}, "settings.title"},
      {{.ctrl = false, .digit = 1}, "settings.title"},  // no Ctrl: nothing
  };
  for (const auto& c : cases) {
    apply_shortcuts(app, c.keys);
    EXPECT_EQ(page_title_key_name(app), c.title);
  }

  // Escape closes the views, but not while a dialog owns the keyboard.
  app.modal_active = true;
  // modal_active is set by hand here, so the Escape rule is tested apart from the code that
  // computes the flag.
  apply_shortcuts(app, {.escape = true});
  EXPECT_TRUE(app.show_settings);
  app.modal_active = false;
  // The Escape that closes an open pop-up (a menu, the account or the
  // multiconnect pop-up) leaves the view open.
  apply_shortcuts(app, {.escape = true, .popup_open = true});
  EXPECT_TRUE(app.show_settings);
  apply_shortcuts(app, {.escape = true});
  EXPECT_FALSE(any_view_open(app));
  // Settings lay over the page and did not replace it: closing it uncovers Requests, chosen by the
  // Ctrl+8 row of the table.
  EXPECT_EQ(page_title_key_name(app), "request.title");
}

TEST_F(AppFixture, StartPageVariable) {
  // The value is matched without its outer spaces and in any letter case, as " Settings " shows. A
  // word that is not known, or an empty value, ends on the Send page.
  struct Case {
    const char* value;
    std::string_view title;
  };
  const Case cases[] = {{" Settings ", "settings.title"}, {"receive", "page.receive_title"},
                        {"s3", "nav.connections"},        {"storages", "nav.connections"},
                        {"speedtest-hardware", "speedtest.title"}, {"nonsense", "page.send_title"},
                        {"", "page.send_title"}};
  for (const auto& c : cases) {
    GuiApp a;
    a.show_start = true;
    apply_start_page(a, c.value);
    // The title is read with the start view off, so each row compares the page or view that was
    // chosen, whether or not the call itself closed the start view.
    a.show_start = false;
    EXPECT_EQ(page_title_key_name(a), c.title) << c.value;
  }
  // Both speed test values give the same title, so the table cannot tell them apart; the hardware
  // tab shows in this flag.
  GuiApp hw;
  apply_start_page(hw, "speedtest-hardware");
  EXPECT_TRUE(hw.show_hardware_tab);
}

TEST_F(AppFixture, CardsKeepFourAgeOutAndNotifyWhenUnfocused) {
  app.env.focused = true;
  // Five cards go into a list that holds four. The oldest, t0, falls out, and the rest stay in
  // order of arrival, from t1 at the front to t4 at the back.
  for (int i = 0; i < 5; ++i) notify(app, "t" + std::to_string(i), "", CardActivity{});
  ASSERT_EQ(app.cards.size(), 4u);
  EXPECT_EQ(app.cards.front().title, "t1");
  EXPECT_EQ(app.cards.back().title, "t4");
  // With the window focused the card is the whole notice: nothing goes to the system's
  // notifications and the window does not ask for attention.
  EXPECT_TRUE(rec->shown.empty());
  EXPECT_EQ(rec->attention, 0);

  app.env.focused = false;
  notify(app, "offer", "", CardReceivePage{});
  ASSERT_EQ(rec->shown.size(), 1u);
  EXPECT_EQ(rec->shown[0], (std::pair<std::string, std::string>{"offer", ""}));
  EXPECT_EQ(rec->attention, 1);

  // 7.9 s old stays, 8 s old goes.
  app.cards.clear();
  notify(app, "old", "", {});
  // The card was stamped with env.now, and the time to compare with is an argument. The limit
  // itself counts as expired: 7900 ms keeps the card, exactly 8000 ms removes it.
  expire_cards(app, app.env.now + 7900ms);
  EXPECT_EQ(app.cards.size(), 1u);
  expire_cards(app, app.env.now + 8s);
  EXPECT_TRUE(app.cards.empty());

  notify(app, "go", "", CardRequestsPage{});
  // A click uses the card up and follows the action stored with it, here the move to the Requests
  // page.
  click_card(app, 0);
  EXPECT_TRUE(app.cards.empty());
  EXPECT_EQ(app.page, Page::Requests);
}

// A card is put into words when drawn: a language change reaches it, the
// words that came from elsewhere (a file name) stay. An account change takes
// the last account's cards away.
TEST_F(AppFixture, CardsFollowTheLanguageAndGoWithTheAccount) {
  app.env.focused = true;
  // LocalText::of keeps the key and its arguments, not a finished sentence. That is why the same
  // card can be compared in three languages below without being made again.
  notify(app, LocalText::of("request.notif_title", {{"sender", "Sam"}}),
         LocalText::of("request.notif_body", {{"n", "2"}, {"size", "5 B"}}), CardRequestsPage{});
  // The title has a key but the body is a plain string, so one card covers both kinds: its title
  // changes with the language and its body does not.
  notify(app, LocalText::of("notif.offer", {{"tag", "@bob_1"}}), "report.bin  (204.8 KB)", CardReceivePage{});
  notify(app, LocalText::of("notif.connection"), {}, CardActivity{});
  ASSERT_EQ(app.cards.size(), 3u);
  EXPECT_EQ(app.cards[0].title, "New package from Sam");
  EXPECT_EQ(app.cards[0].body, "2 files, 5 B");
  EXPECT_TRUE(app.cards[2].body.empty());
  for (const char* lang : {"de", "pl"}) {
    SCOPED_TRACE(lang);
    set_language(lang);
    EXPECT_EQ(app.cards[0].title, replace_placeholder(translate("request.notif_title"), "sender", "Sam"));
    // The line above takes its expected text from the same catalogue, so it would also pass if the
    // language had not changed. This check proves that the shown words are no longer the English
    // ones.
    EXPECT_NE(app.cards[0].title.shown(), "New package from Sam");
    EXPECT_EQ(app.cards[0].body,
              replace_placeholder(replace_placeholder(translate("request.notif_body"), "n", "2"), "size", "5 B"));
    EXPECT_EQ(app.cards[1].title, replace_placeholder(translate("notif.offer"), "tag", "@bob_1"));
    EXPECT_EQ(app.cards[1].body, "report.bin  (204.8 KB)");
    EXPECT_EQ(app.cards[2].title, translate("notif.connection"));
    EXPECT_NE(app.cards[2].title.shown(), "Incoming connection request");
  }
  // The language is not part of the app, so it would stay in force for the tests that run after
  // this one.
  set_language("en");
  reset_account_pages(app);
  EXPECT_TRUE(app.cards.empty());
}

TEST_F(AppFixture, StatusMessageFades) {
  set_status_message(app, "Copied");
  // Each call asks for the opacity at an offset from the moment the message was set. Asking is not
  // a pure read: past the end it also clears the message, so the offsets must go upwards.
  const auto at = [&](std::chrono::milliseconds d) { return status_message_alpha(app, app.env.now + d); };
  EXPECT_FLOAT_EQ(*at(1400ms), 1.0f);
  // The values fit a straight fade over the last 400 ms: (1800 - 1600) / 400 = 0.5. At 1800 ms
  // there is still a value; one millisecond later there is none.
  EXPECT_NEAR(*at(1600ms), 0.5f, 1e-4);
  EXPECT_TRUE(at(1800ms).has_value());
  EXPECT_FALSE(at(1801ms).has_value());
  EXPECT_FALSE(app.status_message.has_value());
}

TEST_F(AppFixture, ConnectionNoticeOnlyWhileUnfocused) {
  app.env.focused = true;
  // Requests that arrive while the window is focused count as seen. The two counted here must not
  // raise a card later, when the focus is gone and the number is still 2.
  app.session_shared->value.connection_requests = 2;
  connection_notice(app);
  EXPECT_TRUE(app.cards.empty());
  app.env.focused = false;
  connection_notice(app);  // nothing new
  EXPECT_TRUE(app.cards.empty());
  // The step from 2 to 3 is what raises the card. The notice compares the counter with the value
  // it last saw, so that value has to be kept up to date in focused calls too.
  app.session_shared->value.connection_requests = 3;
  connection_notice(app);
  ASSERT_EQ(app.cards.size(), 1u);
  EXPECT_EQ(app.cards[0].title, "Incoming connection request");
}

TEST_F(AppFixture, WindowFit) {
  FrameEnv env;
  env.monitor_size = {1280, 720};
  // Outer minus inner size gives the window frame, 16 by 39. With it the fitted window takes 1256
  // + 16 = 1272 by 637 + 39 = 676, which leaves 8 and 44 free on the 1280 by 720 monitor.
  env.inner_size = {1600, 1000};
  env.outer_size = {1616, 1039};
  env.outer_pos = {100, 50};
  auto cmd = fit_window(env);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->inner_size, (std::pair<float, float>{1256, 637}));
  EXPECT_EQ(cmd->outer_pos, (std::pair<float, float>{0, 0}));

  env.inner_size = {800, 600};
  env.outer_size = {816, 639};
  env.outer_pos = {10, 10};
  // A window that already fits still gets a result, with both fields empty. No result at all means
  // something else: the monitor size could not be used, as in the last loop.
  cmd = fit_window(env);
  ASSERT_TRUE(cmd);
  EXPECT_FALSE(cmd->inner_size);
  EXPECT_FALSE(cmd->outer_pos);

  env.outer_pos = {-30, 10};
  // The axes are corrected separately: x goes from -30 to 0 while y keeps its 10.
  EXPECT_EQ(fit_window(env)->outer_pos, (std::pair<float, float>{0, 10}));

  // A size of zero and a monitor only 150 wide are both refused. In the second pair the height is
  // ample, so one axis that is too small is enough.
  for (auto m : {std::pair<float, float>{0, 0}, {150, 900}}) {
    env.monitor_size = m;
    EXPECT_FALSE(fit_window(env));
  }
}

TEST_F(AppFixture, LinkCountAndModalTest) {
  app.prefs.multiconnect = true;
  // Three addresses are picked but the one on docker0 does not count, which gives 2.
  app.prefs.selected_ifaces = {"192.168.1.2", "10.0.0.2", "10.9.9.9"};
  app.local_addrs = {classify_local_addr("eth0", "192.168.1.2"), classify_local_addr("wlan0", "10.0.0.2"),
                     classify_local_addr("docker0", "10.9.9.9")};
  EXPECT_EQ(status_link_count(app, TransferState{}), 2u);
  app.local_addrs.clear();
  // With no local address left to match the picks, the count is 1 and not 0.
  EXPECT_EQ(status_link_count(app, TransferState{}), 1u);
  // Once the transfer reports its own links, their number is shown instead of the one worked out
  // from the settings.
  TransferState with_links;
  with_links.links = {{"a"}, {"b"}, {"c"}};
  EXPECT_EQ(status_link_count(app, with_links), 3u);

  EXPECT_FALSE(classify_local_addr("lo", "127.0.0.1").usable);
  EXPECT_FALSE(classify_local_addr("eth0", "fe80::1").usable);
  EXPECT_TRUE(classify_local_addr("veth12", "10.1.1.1").is_virtual);

  // Without a choice the security dialog would already make the app modal, and the checks on the
  // code queue would prove nothing.
  app.prefs.security_profile_choice = 1;
  EXPECT_FALSE(compute_modal_active(app));
  app.session_shared->value.sas_queue.push_back(PendingSas{.code = "12345678", .role = "sending"});
  EXPECT_TRUE(compute_modal_active(app));
  app.session_shared->value.sas_queue.clear();
  app.prefs.security_profile_choice.reset();
  EXPECT_TRUE(compute_modal_active(app));  // first run: the security dialog asks
  // The lock wins over the missing choice: the same state that was modal one line earlier no
  // longer is.
  app.profile_locked = true;
  EXPECT_FALSE(compute_modal_active(app));
}

TEST_F(AppFixture, NoticesKeepTheNewestFiftyAndStaleTagCodes) {
  std::vector<LocalText> many;
  // Sixty go in at once and fifty stay, so n0 to n9 are dropped from the front and n10 becomes the
  // oldest.
  for (int i = 0; i < 60; ++i) many.push_back("n" + std::to_string(i));
  append_notices(app, many);
  ASSERT_EQ(app.notices.size(), 50u);
  EXPECT_EQ(app.notices.front(), "n10");

  app.page = Page::Receive;
  app.code = "t#alice";
  // The flag alone decides here: with true the tag code stays as it is, with false the same code
  // on the same page is emptied.
  reset_stale_tag_code(app, true);
  EXPECT_EQ(app.code, "t#alice");
  reset_stale_tag_code(app, false);
  EXPECT_EQ(app.code, "");
}

TEST(AppLogicTest, DroppedPathsJoinTheSendListOnTheSendPageOnly) {
  // The dropped paths are real files in a temporary directory, because the send list is filled
  // from what is on disk.
  zorva::test::TempDir t;
  std::ofstream(t.path() / "a") << "a";
  std::ofstream(t.path() / "b") << "bb";
  const std::string a = (t.path() / "a").string(), b = (t.path() / "b").string();
  struct Case {
    const char* what;
    Page page;
    bool start_view;
    std::vector<std::string> dropped;
    std::vector<std::string> want_names;
    bool start_after;
  };
  const Case cases[] = {
      // Files are not de-duplicated: a file dropped twice is listed twice.
      {"send page", Page::Send, false, {a, b, a}, {"a", "b", "a"}, false},
      {"send page under the start view", Page::Send, true, {a}, {"a"}, false},
      {"nothing with a path keeps the start view", Page::Send, true, {""}, {}, true},
      {"receive page ignores drops", Page::Receive, true, {a}, {}, true},
  };
  for (const auto& c : cases) {
    GuiApp app;
    app.page = c.page;
    app.show_start = c.start_view;
    take_dropped_paths(app, c.dropped);
    std::vector<std::string> names;
    // The list may not exist when no drop was accepted. Without this test the rows that expect no
    // names could read through a null pointer.
    if (app.send_list)
      for (const auto& e : app.send_list->snapshot()) names.push_back(e.name);
    EXPECT_EQ(names, c.want_names) << c.what;
    EXPECT_EQ(app.show_start, c.start_after) << c.what;
    EXPECT_EQ(app.page, c.page) << c.what;
  }
}

// What the hint over a drag says: the Send page under any view; the Cloud
// page only uncovered and while it takes a drop (then its folder's name);
// nothing elsewhere. A drop the Cloud page would not take is ignored.
TEST(AppLogicTest, TheDragHintNamesWhatADropDoesAndOnlyWhereItIsTaken) {
  set_language("en");
  // Each value is one state of the Cloud page. None makes no page object at all, Ready is
  // connected with nothing in the way, and each of the others adds a single obstacle to Ready, so
  // a failing row points at its cause.
  enum class Cloud { None, Ready, Listing, Dialog, Shares };
  struct Case {
    const char* what;
    Page page;
    bool settings;
    Cloud cloud;
    // The hint names the last part of this path: "photos/2024" gives "2024". When nothing follows
    // the last slash, or the path is empty, it says "Cloud".
    const char* folder;
    std::optional<std::string> want;
  };
  const std::string send = "Drop files or folders to add them";
  const Case cases[] = {
      {"send page", Page::Send, false, Cloud::None, "", send},
      {"send page under the settings", Page::Send, true, Cloud::None, "", send},
      {"receive page", Page::Receive, false, Cloud::Ready, "", std::nullopt},
      {"requests page", Page::Requests, false, Cloud::Ready, "", std::nullopt},
      {"cloud folder", Page::Cloud, false, Cloud::Ready, "photos/2024", "Drop to upload into \u201c2024\u201d"},
      {"cloud root", Page::Cloud, false, Cloud::Ready, "", "Drop to upload into \u201cCloud\u201d"},
      {"cloud folder text ending in a slash", Page::Cloud, false, Cloud::Ready, "photos/", "Drop to upload into \u201cCloud\u201d"},
      {"cloud under the settings", Page::Cloud, true, Cloud::Ready, "a", std::nullopt},
      {"cloud page never shown", Page::Cloud, false, Cloud::None, "", std::nullopt},
      {"cloud listing", Page::Cloud, false, Cloud::Listing, "a", std::nullopt},
      {"cloud asking to delete", Page::Cloud, false, Cloud::Dialog, "a", std::nullopt},
      {"cloud shares tab", Page::Cloud, false, Cloud::Shares, "a", std::nullopt},
  };
  for (const auto& c : cases) {
    GuiApp app;
    app.page = c.page;
    app.show_settings = c.settings;
    if (c.cloud != Cloud::None) {
      app.cloud_page = std::make_shared<CloudPage>();
      app.cloud_page->connected = true;
      app.cloud_page->path = c.folder;
      app.cloud_page->listing_busy = c.cloud == Cloud::Listing;
      if (c.cloud == Cloud::Dialog) app.cloud_page->pending_delete.emplace();
      app.cloud_page->shares_tab = c.cloud == Cloud::Shares;
    }
    EXPECT_EQ(drop_hint_text(app), c.want) << c.what;
    // The rest concerns drops on the Cloud page, and the pointer is null in the None row.
    if (c.page != Page::Cloud || !app.cloud_page) continue;
    take_dropped_paths(app, {"/tmp/x"});
    // Hint and drop must agree: a path is taken exactly in the rows where a hint was shown.
    EXPECT_EQ(app.cloud_page->dropped.size(), c.want ? 1u : 0u) << c.what;
  }
}

TEST(QueueStepTest, AdvancesOnlyWhenTheCurrentTransferMovedItsData) {
  // The four inputs are whether a queue runs, the current transfer's phase, whether its data has
  // moved, and whether the queue is empty. The last one matters only when a step is due: it turns
  // StartNext into Complete.
  struct Case {
    bool active;
    Phase phase;
    bool moved;
    bool empty;
    QueueStep want;
  };
  const Case cases[] = {
      {false, Phase::Transferring, true, false, QueueStep::None},
      {true, Phase::Connecting, true, false, QueueStep::None},
      {true, Phase::Transferring, false, false, QueueStep::None},  // still moving data
      {true, Phase::Transferring, false, true, QueueStep::None},   // the last one still moving
      {true, Phase::Failed, true, false, QueueStep::None},         // a failure waits for the user
      {true, Phase::Transferring, true, false, QueueStep::StartNext},
      {true, Phase::Transferring, true, true, QueueStep::Complete},
      // A send ends by itself once its receiver took the files and left.
      {true, Phase::Done, true, false, QueueStep::StartNext},
      {true, Phase::Done, true, true, QueueStep::Complete},
      {true, Phase::Done, false, false, QueueStep::None},  // stopped before its data moved
  };
  // The rows have no names, so a failure prints the four inputs run together, with the phase as
  // its number.
  for (const auto& c : cases)
    EXPECT_EQ(queue_step(c.active, c.phase, c.moved, c.empty), c.want)
        << c.active << static_cast<int>(c.phase) << c.moved << c.empty;
}

TEST(UnreadChatCountTest, MutedPeersAreLeftOut) {
  ChatState chats;
  chats.conversations["ann"].unread = 3;
  chats.conversations["bob"].unread = 2;
  chats.conversations["cat"].unread = 0;
  chats.prefs["ann"].muted = true;
  chats.prefs["bob"].pinned = true;  // an entry that is not muted counts
  // The result is a sum of messages, not a number of chats. With ann muted only bob's 2 remain;
  // without the mute it is 3 + 2 + 0 = 5. cat has no preferences entry, which must not get in the
  // way.
  EXPECT_EQ(unread_chat_count(chats), 2u);
  chats.prefs["ann"].muted = false;
  EXPECT_EQ(unread_chat_count(chats), 5u);
}

TEST_F(AppFixture, SecurityDialogGateAndCommit) {
  // A new app has no stored choice, and that absence is what makes the dialog due.
  EXPECT_TRUE(security_dialog_due(app));
  EXPECT_TRUE(compute_modal_active(app));
  app.profile_locked = true;  // a locked profile's settings hold the choice
  EXPECT_FALSE(security_dialog_due(app));
  app.profile_locked = false;
  // One commit has to reach four places: the stored choice, the app's current level, the level
  // preselected in the dialog, and the engine's own setting. The checks below read each of them,
  // since a missed one would leave them disagreeing.
  commit_security_level(app, 2);
  EXPECT_FALSE(security_dialog_due(app));
  EXPECT_FALSE(compute_modal_active(app));
  EXPECT_EQ(app.prefs.security_profile_choice, std::optional<std::uint8_t>(2));
  EXPECT_EQ(app.security_profile, 2);
  EXPECT_EQ(app.pending_security_level, 2);
  EXPECT_EQ(agent::security_level(), agent::SecurityLevel::Paranoid);
  // The engine's level is not part of this app and would outlast the test, so the strictest level
  // is taken off again.
  commit_security_level(app, 1);
  const auto options = security_level_options();
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0].label, "Simple");
  EXPECT_EQ(options[2].level, 2);
}

TEST(NoticeTextsTest, SkippedItemsAndFailedPaths) {
  using agent::LeftOutReason;
  struct Case {
    std::string path;
    // The text names the last part of the path, the full count and at most the first two entries.
    // Three entries give two names and 3 - 2 = 1 as "+1 more". Both slash styles are cut, and a
    // path without any is used whole.
    std::vector<agent::Notice> items;
    std::string want;
  };
  const Case cases[] = {
      {"/home/u/Photos", {agent::left_out_notice("Photos/a", LeftOutReason::Symlink)},
       "Photos: 1 item(s) skipped (Photos/a (symlink))"},
      {"/home/u/Photos",
       {agent::left_out_notice("Photos/a", LeftOutReason::Symlink),
        agent::left_out_notice("Photos/b", LeftOutReason::PathTooLong)},
       "Photos: 2 item(s) skipped (Photos/a (symlink), Photos/b (path too long))"},
      {"C:\\Users\\u\\Docs",
       {agent::left_out_notice("Docs/x", LeftOutReason::Symlink), agent::left_out_notice("Docs/y", LeftOutReason::Symlink),
        agent::left_out_notice("Docs/z", LeftOutReason::Symlink)},
       "Docs: 3 item(s) skipped (Docs/x (symlink), Docs/y (symlink), \u2026+1 more)"},
      {"plain", {agent::left_out_notice("plain/q", LeftOutReason::UnusableName)},
       "plain: 1 item(s) skipped (plain/q (name not usable on the receiver))"},
      // A notice the catalogue has no form of keeps its own words.
      {"/d/Dir", {agent::Notice("Dir/x (something new)")}, "Dir: 1 item(s) skipped (Dir/x (something new))"},
  };
  for (const auto& c : cases) EXPECT_EQ(skipped_notice(c.path, c.items), c.want) << c.path;
  // Unlike the skipped notice, this one keeps the whole path and adds the error exactly as it was
  // given, even though the error repeats the path.
  EXPECT_EQ(add_failed_notice("/x/gone", "/x/gone: No such file or directory"),
            "Couldn't add /x/gone: /x/gone: No such file or directory");
}

// The engine's notices in the window's language, also when the language
// changes after they came: the entries left out, a hosted file that changed
// (sizes in the window's units) or went.
TEST(NoticeTextsTest, EngineNoticesFollowTheWindowsLanguage) {
  using agent::LeftOutReason;
  // The message ends in "..." on purpose: it matches none of the expected texts, so a pass means
  // the sentence was built from the kind, the name and the two sizes.
  agent::Notice changed("a.bin changed while it was sent (2.0 MB, was 1.0 MB): ...");
  changed.kind = agent::Notice::Kind::SourceChanged;
  changed.name = "a.bin";
  // Sizes are in bytes and shown in decimal units: 2,000,000 becomes "2.0 MB", or "2,0 MB" with
  // the German comma.
  changed.size = 2'000'000;
  changed.was = 1'000'000;
  // This message equals the English text expected below, so it is the German row that shows the
  // sentence is rebuilt and not copied.
  agent::Notice gone("g.bin is gone since the transfer started: the receiver does not get it");
  gone.kind = agent::Notice::Kind::SourceGone;
  gone.name = "g.bin";
  // Built once, before any language is set, and compared in each round below. The other notices
  // are turned into text anew in every round.
  const LocalText skipped = skipped_notice("/d/Dir", {agent::left_out_notice("Dir/p", LeftOutReason::NamedPipe),
                                                      agent::left_out_notice("Dir/l", LeftOutReason::Symlink),
                                                      agent::left_out_notice("Dir/m", LeftOutReason::Symlink)});
  const struct {
    std::string lang;
    // An empty text means that the row does not check that notice; the Russian row leaves out
    // changed and gone.
    std::string skipped, changed, gone, plain;
  } cases[] = {
      {"en", "Dir: 3 item(s) skipped (Dir/p (named pipe), Dir/l (symlink), \u2026+1 more)",
       "a.bin changed while it was sent (2.0 MB, was 1.0 MB): sending it stopped; the receiver gets it as it is now if "
       "it asks for it again",
       "g.bin is gone since the transfer started: the receiver does not get it", "open /x: Permission denied"},
      {"de", "Dir: 3 Element(e) \u00FCbersprungen (Dir/p (benannte Pipe), Dir/l (symbolischer Link), \u2026+1 weitere)",
       "a.bin hat sich beim Senden ge\u00E4ndert (2,0 MB, vorher 1,0 MB): das Senden wurde beendet; der Empf\u00E4nger "
       "erh\u00E4lt die Datei im jetzigen Stand, wenn er sie erneut anfordert",
       "g.bin ist seit Beginn der \u00DCbertragung nicht mehr vorhanden: der Empf\u00E4nger erh\u00E4lt die Datei nicht",
       "open /x: Permission denied"},
      {"ru",
       "Dir: \u043F\u0440\u043E\u043F\u0443\u0449\u0435\u043D\u043E \u044D\u043B\u0435\u043C\u0435\u043D"
       "\u0442\u043E\u0432: 3 (Dir/p (\u0438\u043C\u0435\u043D\u043E\u0432\u0430\u043D\u043D\u044B\u0439 "
       "\u043A\u0430\u043D\u0430\u043B), Dir/l (\u0441\u0438\u043C\u0432\u043E\u043B\u0438\u0447\u0435\u0441"
       "\u043A\u0430\u044F \u0441\u0441\u044B\u043B\u043A\u0430), \u2026\u0438 \u0435\u0449\u0451 1)",
       "", "", "open /x: Permission denied"},
  };
  for (const auto& c : cases) {
    set_language(c.lang);
    EXPECT_EQ(skipped, c.skipped) << c.lang;
    if (!c.changed.empty()) EXPECT_EQ(notice_text(changed), c.changed) << c.lang;
    if (!c.gone.empty()) EXPECT_EQ(notice_text(gone), c.gone) << c.lang;
    // A notice with no kind set has only its own words, so the system's error text stays the same
    // in every language.
    EXPECT_EQ(notice_text(agent::Notice("open /x: Permission denied")), c.plain) << c.lang;
  }
  set_language("en");
}

}  // namespace
}  // namespace zorva::gui
