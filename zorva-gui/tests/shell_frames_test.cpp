// The shell's pieces in frames of the real update without a window: the
// navigation's entries, badges and Start entry, the first-run dialog and
// the modal count, the update notice, the firewall chip and window, the
// Activity view's cards and the Contacts page's profile gate.
#include "cloud/cloud_model.hpp"
#include "contacts_tab/contacts_tasks.hpp"
#include "headless_frames.hpp"
#include "loopback_hub.hpp"
#include "request_tab/request_model.hpp"
#include "tag_ui/tag_state.hpp"

#include <zorva/signal/limits.hpp>
#include <zorva/test/support.hpp>

#include <imgui_internal.h>

namespace zorva::gui {
namespace {

std::size_t index_of(const std::vector<std::string>& texts, std::string_view s) {
  return static_cast<std::size_t>(std::find(texts.begin(), texts.end(), s) - texts.begin());
}

TEST_F(HeadlessFrames, NavigationOrderStartEntryAndBadges) {
  open_view(app, View::Start);
  auto texts = idle_frames(2);
  // The table's order: Start, Contacts; Send, Receive, Request files;
  // zorvaCloud, Storages; Activity, Speed test.
  const std::vector<std::string> order = {"Start", "Contacts", "Send", "Receive", "Request files", "zorvaCloud",
                                          "Storages", "Activity", "Speed test"};
  std::size_t last = 0;
  for (const auto& o : order) {
    const std::size_t at = index_of(texts, o);
    ASSERT_LT(at, texts.size()) << o;
    EXPECT_GE(at, last) << o;
    last = at;
  }
  // Switched off, the Start entry goes; the start page stays until left.
  app.prefs.show_start_page = false;
  texts = idle_frames(2);
  EXPECT_FALSE(contains(texts, "Start"));
  EXPECT_TRUE(contains(texts, "Welcome to zorva"));
  app.prefs.show_start_page = true;
  ASSERT_TRUE(press("Send", 205));
  EXPECT_FALSE(app.show_start);
  ASSERT_TRUE(press("Start", 205));
  EXPECT_TRUE(app.show_start);

  // Badges: 12 pending offers show "9+", a requests badge of 3 shows "3".
  ASSERT_TRUE(app.tag_ui);
  app.tag_ui->pending_offer_count = 12;
  ASSERT_TRUE(app.requests);
  app.requests->new_package_ids = {"a", "b", "c"};
  texts = idle_frames(2);
  EXPECT_TRUE(contains(texts, "9+"));
  EXPECT_TRUE(contains(texts, "3"));
  app.tag_ui->pending_offer_count = 0;
  app.requests->new_package_ids.clear();
  texts = idle_frames(2);
  EXPECT_FALSE(contains(texts, "9+"));
}

// Signed in, the Contacts page before the profile arrived shows one state at
// a time: while a fetch runs only whom it waits for (also after a failed
// one), once one failed its error beside Retry.
TEST_F(HeadlessFrames, TheContactsProfileGateShowsOneStateAtATime) {
  zorva::test::TempDir cfg;
  zorva::test::EnvVar root("ZORVA_CONFIG_ROOT", cfg.path().string());
  {
    std::lock_guard lk(app.account->mutex);
    app.account->value.display = "Ann";
    app.account->value.account_id = "u-ann";
  }
  // Nothing listens there: what the pages ask stays here (and fails at
  // once without a stored sign-in).
  app.signal_url = app.prefs.signal = "ws://127.0.0.1:1/ws";
  open_view(app, View::Contacts);
  idle_frames(3);
  ASSERT_TRUE(app.contacts_tab);
  ContactsTab& tab = *app.contacts_tab;
  // From here the page's fetches are the table's: what was asked before
  // answers into nothing, and no other fetch is due.
  ++tab.generation;
  tab.timing.profile_retry = std::chrono::hours(1);
  tab.profile_started_at = clock_;
  const std::string waiting = "waiting for 127.0.0.1:1\u2026";
  const std::string failed = "\u2715 the hub said no";
  struct Row {
    const char* what;
    bool loading, failed_before;
    bool shows_waiting, shows_error;
  };
  const Row rows[] = {
      {"the first fetch runs", true, false, true, false},
      {"a fetch after a failed one runs", true, true, true, false},
      {"the last fetch failed", false, true, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    tab.profile_loading = r.loading;
    if (r.failed_before)
      tab.profile_error = LocalText("the hub said no");
    else
      tab.profile_error.reset();
    const auto texts = idle_frames(2);
    EXPECT_EQ(contains(texts, waiting), r.shows_waiting) << ::testing::PrintToString(texts);
    EXPECT_EQ(contains(texts, failed), r.shows_error) << ::testing::PrintToString(texts);
    const auto retry =
        std::find_if(buttons.begin(), buttons.end(), [](const ui::LoggedButton& b) { return b.text == "Retry"; });
    EXPECT_EQ(retry != buttons.end(), r.shows_error);
    if (retry != buttons.end()) EXPECT_TRUE(retry->enabled);
  }
}

// The Activity view lists the cloud page's running uploads and downloads,
// each with its Cancel button, and a transfer leaves it when its result
// arrives, also while only the Activity view is drawn.
TEST_F(HeadlessFrames, ActivityListsCloudTransfersUntilTheyEnd) {
  app.prefs.signal = "ws://127.0.0.1:9/ws";  // the reloads after a cancel find nobody
  app.cloud_page = std::make_shared<CloudPage>();
  app.cloud_page->connected = true;
  struct Row {
    std::uint64_t id;
    const char* name;
    JobKind kind;
  } rows[] = {{7, "report.pdf", JobKind::Upload}, {8, "photos.zip", JobKind::Download}};
  for (const auto& r : rows) {
    CloudJob job;
    job.id = r.id;
    job.label = r.name;
    job.kind = r.kind;
    job.started = clock_;
    job.progress->set(0, 1 << 20);  // no rate yet: the rows keep their width
    app.cloud_page->jobs.push_back(std::move(job));
  }
  open_view(app, View::Activity);
  idle_frames(2);
  EXPECT_FALSE(contains(texts, translate("activity.empty_title")));
  EXPECT_TRUE(contains(texts, translate("cloud.title")));
  EXPECT_TRUE(contains(texts, "\u2B06 report.pdf"));
  EXPECT_TRUE(contains(texts, "\u2B07 photos.zip"));
  (void)ui::take_repaint_request();
  frame();
  const auto repaint = ui::take_repaint_request();
  EXPECT_TRUE(repaint && *repaint <= 0.15f) << "progress moves without input";

  // The last Cancel drawn is the download's.
  ASSERT_TRUE(press(translate("common.cancel")));
  ASSERT_EQ(app.cloud_page->jobs.size(), 1u);
  EXPECT_EQ(app.cloud_page->jobs.front().id, 7u);
  EXPECT_TRUE(app.show_activity);

  app.cloud_page->channel->send(CloudMsg{msg::TransferFinished{7, true, "upload failed"}});
  idle_frames(1);
  EXPECT_TRUE(app.cloud_page->jobs.empty());
  EXPECT_FALSE(contains(texts, "\u2B06 report.pdf"));
  EXPECT_TRUE(contains(texts, translate("activity.empty_title")));
}

// A notification card's text wraps before its close button and the card
// grows with it: a long Russian title keeps to the room beside the button
// (the layout record finds no text past it), and the next card starts below
// the whole of it, not one line further down.
TEST_F(HeadlessFrames, ANotificationCardsTextWrapsBeforeItsCloseButton) {
  set_language("ru");
  frame();  // the clock of the cards
  notify(app, LocalText::of("chat.contact_request_notif", {{"tag", "@anastasia_konstantinopolskaya"}}), {},
         CardOpenChat{"anastasia_konstantinopolskaya"});
  notify(app, LocalText("ok"), {}, CardActivity{});
  frame();
  frame();
  std::vector<ui::LoggedButton> closes;
  for (const auto& b : buttons)
    if (b.text == "\u2715" && b.x > 1280 - 322) closes.push_back(b);
  ASSERT_EQ(closes.size(), 2u);
  // Two lines of 15-point text at least, and the card's margins.
  EXPECT_GE(closes[1].y - closes[0].y, 2 * 15 + 18) << "the first card kept the height of one line";
  EXPECT_TRUE(cuts.empty()) << cuts.front().text;
  set_language("en");
}

TEST_F(HeadlessFrames, VpnBannerNamesTheFirstAdapterUntilDismissed) {
  services.list_addrs = [] {
    return std::vector<LocalAddr>{classify_local_addr("eth0", "192.0.2.7"), classify_local_addr("wg0", "10.8.0.2"),
                                  classify_local_addr("tailscale0", "100.64.0.3")};
  };
  open_view(app, View::Start);
  auto texts = idle_frames(2);
  EXPECT_TRUE(contains(texts, "VPN detected: wg0"));
  EXPECT_TRUE(contains(texts, "Traffic through a VPN may be slower and can prevent direct connections. "
                              "Disconnect it for the fastest transfers."));
  ASSERT_TRUE(press("Dismiss"));
  EXPECT_TRUE(app.vpn_banner_dismissed);
  texts = idle_frames(2);
  EXPECT_FALSE(contains(texts, "VPN detected: wg0"));
}

TEST_F(HeadlessFrames, FirstRunDialogOwnsTheKeysUntilAnswered) {
  answer_security_dialog = false;
  app.prefs.security_profile_choice.reset();
  open_view(app, View::Settings);
  auto texts = idle_frames(2);
  EXPECT_TRUE(contains(texts, "Choose your security level"));
  EXPECT_TRUE(app.modal_active);
  // Escape neither closes the dialog nor the view behind it.
  frame({256});
  texts = idle_frames(2);
  EXPECT_TRUE(app.show_settings);
  EXPECT_TRUE(contains(texts, "Choose your security level"));
  ASSERT_TRUE(press("Simple"));
  ASSERT_TRUE(press("Continue"));
  EXPECT_EQ(app.prefs.security_profile_choice, std::optional<std::uint8_t>(0));
  texts = idle_frames(2);
  EXPECT_FALSE(contains(texts, "Choose your security level"));
  EXPECT_FALSE(app.modal_active);
  frame({256});
  idle_frames(1);
  EXPECT_FALSE(app.show_settings);
  // A locked profile holds the dialog back.
  app.prefs.security_profile_choice.reset();
  app.profile_locked = true;
  texts = idle_frames(2);
  EXPECT_FALSE(contains(texts, "Choose your security level"));
  app.profile_locked = false;
  app.prefs.security_profile_choice = 1;
}

TEST_F(HeadlessFrames, UpdateNoticeWhileTheServerRefusesThisVersion) {
  set_transfer_mode(app, Page::Receive);
  auto texts = idle_frames(2);
  EXPECT_FALSE(contains(texts, "Update required"));
  signal::set_upgrade_advice(signal::SignalError{"", "upgradeRequired", "0.30.0", ""});
  texts = idle_frames(2);
  EXPECT_TRUE(contains(texts, "Update required"));
  EXPECT_TRUE(contains(texts, "Download update"));
  // An empty message: the catalogue's text, with "the latest version" for {min}.
  EXPECT_TRUE(contains(texts, "The server refused this Zorva version \u2014 update to the latest version or newer. "
                              "Open Settings \u2192 General and scroll to Update."))
      << testing::joined(texts);
  signal::set_upgrade_advice(signal::SignalError{"refused by the test", "upgradeRequired", "", "https://x.example/dl"});
  for (Page p : {Page::Cloud, Page::Requests}) {
    set_transfer_mode(app, p);
    texts = idle_frames(2);
    EXPECT_TRUE(contains(texts, "Update required")) << static_cast<int>(p);
    EXPECT_TRUE(contains(texts, "refused by the test"));
  }
  open_view(app, View::Contacts);
  texts = idle_frames(2);
  EXPECT_TRUE(contains(texts, "Update required"));
  signal::set_upgrade_advice(std::nullopt);
  texts = idle_frames(2);
  EXPECT_FALSE(contains(texts, "Update required"));
}

TEST_F(HeadlessFrames, FirewallChipBannerAndWindow) {
  {
    std::lock_guard lk(app.firewall->mutex);
    app.firewall->value = FirewallStatus{true, true, false, true, false, false, {}, {}};
  }
  open_view(app, View::Start);
  auto texts = idle_frames(2);
  EXPECT_TRUE(contains(texts, "\u26A0 The firewall is on \u2014 allow zorva to receive connections?"));
  EXPECT_TRUE(contains(texts, "Firewall: exception needed"));
  ASSERT_TRUE(press("Dismiss"));
  texts = idle_frames(2);
  EXPECT_FALSE(contains(texts, "\u26A0 The firewall is on \u2014 allow zorva to receive connections?"));
  // The chip stays and opens the window; its close button closes it.
  ASSERT_TRUE(press("Firewall: exception needed"));
  EXPECT_TRUE(app.show_firewall);
  texts = idle_frames(2);
  EXPECT_TRUE(contains(texts, "Firewall"));
  EXPECT_TRUE(contains(texts, "The firewall is ON"));
  EXPECT_TRUE(contains(texts, "zorva exception: not added"));
  ASSERT_TRUE(press("Close"));
  EXPECT_FALSE(app.show_firewall);
  // The status bar's shield (its tip's first line names it) opens it too.
  ASSERT_TRUE(press("\u26A0 The firewall is on \u2014 allow zorva to receive connections?"));
  EXPECT_TRUE(app.show_firewall);
  idle_frames(1);
  ASSERT_TRUE(press("Close"));
  // Ready: the chip turns green with its text, the shield stays (green) with
  // the outcome; off: nothing.
  {
    std::lock_guard lk(app.firewall->mutex);
    app.firewall->value.rule_present = true;
  }
  texts = idle_frames(2);
  EXPECT_TRUE(contains(texts, "Firewall: ready"));
  EXPECT_TRUE(press("Firewall exception added."));
  EXPECT_TRUE(app.show_firewall);
  idle_frames(1);
  ASSERT_TRUE(press("Close"));
  {
    std::lock_guard lk(app.firewall->mutex);
    app.firewall->value.enabled = false;
  }
  texts = idle_frames(2);
  EXPECT_FALSE(contains(texts, "Firewall: ready"));
  EXPECT_FALSE(contains(texts, "Firewall: exception needed"));
  EXPECT_FALSE(press("Firewall exception added."));
}

// Every pictograph the pages put in their labels is drawn with a glyph of
// the font set (through its stand-in where the font set has none), in the
// plain and the strong text: no missing-glyph box on a row.
TEST_F(HeadlessFrames, PictographsHaveGlyphs) {
  const char* pictographs[] = {"\U0001F4C1", "\U0001F4C4", "\U0001F517", "\U0001F4CB", "\U0001F465", "\U0001F4E5",
                               "\U0001F4E6", "\U0001F4CC", "\U0001F507", "\U0001F512", "\U0001F5BC", "\u2B06",
                               "\u2B07", "\u2601", "\u2302", "\u2195", "\u26A1", "\u2699", "\u26A0", "\u26D4",
                               "\u2713", "\u2715", "\u25BE", "\u25B8", "\u2022"};
  ImGui::GetIO().DeltaTime = 1.0f / 60;
  ImGui::NewFrame();
  ImGui::Begin("glyphs");
  for (const char* p : pictographs) {
    const std::string shown = ui::display_text(p);
    ASSERT_FALSE(shown.empty()) << p;
    unsigned int c = 0;
    ImTextCharFromUtf8(&c, shown.c_str(), shown.c_str() + shown.size());
    for (const auto& [size, family] : {std::pair{15.0f, ui::Family::Proportional}, std::pair{13.0f, ui::Family::Proportional},
                                       std::pair{15.0f, ui::Family::Bold}}) {
      ui::FontScope font(size, family);
      EXPECT_NE(ImGui::GetFont()->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
          << p << " as U+" << std::hex << c << " at " << size;
    }
  }
  ImGui::End();
  ImGui::Render();
}

// A chat message's quote is drawn in italics: a face of its own, not the
// body text's, with the body's letters.
TEST_F(HeadlessFrames, QuotesHaveAnItalicFace) {
  ImGui::GetIO().DeltaTime = 1.0f / 60;
  ImGui::NewFrame();
  ImGui::Begin("italic");
  ImFont* body = nullptr;
  {
    ui::FontScope font(12, ui::Family::Proportional);
    body = ImGui::GetFont();
  }
  {
    ui::FontScope font(12, ui::Family::Italic);
    EXPECT_NE(ImGui::GetFont(), body);
    EXPECT_NE(ImGui::GetFont()->FindGlyphNoFallback(static_cast<ImWchar>('q')), nullptr);
    EXPECT_NE(ImGui::GetFont()->FindGlyphNoFallback(static_cast<ImWchar>(0x00E9)), nullptr);
  }
  ImGui::End();
  ImGui::Render();
}

}  // namespace
}  // namespace zorva::gui
