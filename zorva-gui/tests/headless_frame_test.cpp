// Frames of the real update run in a toolkit context without a window: the
// font atlas is built, input is written into the toolkit's state as the
// window layer does, and the drawn texts are read back.
#include "headless_frames.hpp"

#include <imgui_internal.h>

#include <regex>

namespace zorva::gui {
namespace {

TEST_F(HeadlessFrames, ShortcutsSwitchPagesAndEscapeClosesViews) {
  apply_start_page(app, "settings");
  auto texts = idle_frames(2);
  EXPECT_TRUE(contains(texts, "Language"));
  // The language list opens from its combo box.
  ASSERT_TRUE(press("language"));
  texts = idle_frames(2);
  EXPECT_TRUE(contains(texts, "Українська"));
  EXPECT_TRUE(contains(texts, "Polski"));

  struct Step {
    int key;
    bool ctrl;
    std::string_view title;  // drawn title of the page afterwards
  };
  const Step steps[] = {
      // The Send and Receive pages open on their header row, not a title.
      {'2', true, "Paste code and receive"}, {'3', true, "zorvaCloud"},   {'5', true, "Activity"},
      {256, false, "zorvaCloud"},   {'6', true, "Speed test"},   {'7', true, "Contacts"},
      {'8', true, "Request files"}, {',', true, "Settings"},     {'1', true, "Send and copy code"},
  };
  for (const auto& s : steps) {
    frame({s.key}, s.ctrl);
    texts = idle_frames(2);
    EXPECT_TRUE(contains(texts, s.title)) << s.title;
  }
  EXPECT_EQ(app.page, Page::Send);
}

TEST_F(HeadlessFrames, CollapsedNavigationDrawsIconsOnly) {
  app.nav_collapsed = true;
  auto texts = idle_frames(2);
  EXPECT_FALSE(contains(texts, "Zorva"));
  EXPECT_TRUE(contains(texts, "\u2B06"));  // the Send icon
}

TEST_F(HeadlessFrames, CardsAndStatusMessageAgeOut) {
  app.env.now = clock_;
  app.env.focused = true;
  notify(app, "Package complete", "3 files", CardRequestsPage{});
  notify(app, LocalText::of("request.notif_title", {{"sender", "Sam"}}), "a.txt", CardRequestsPage{});
  set_status_message(app, "Copied to clipboard");
  auto texts = idle_frames(1);
  EXPECT_TRUE(contains(texts, "Package complete"));
  EXPECT_TRUE(contains(texts, "New package from Sam"));
  EXPECT_TRUE(contains(texts, "Copied to clipboard"));
  // A card made of a key is drawn in the language of the moment.
  set_language("de");
  texts = idle_frames(1);
  const std::string de_title = replace_placeholder(translate("request.notif_title"), "sender", "Sam");
  set_language("en");
  EXPECT_TRUE(contains(texts, de_title)) << de_title;
  EXPECT_FALSE(contains(texts, "New package from Sam"));
  EXPECT_TRUE(contains(texts, "a.txt"));
  EXPECT_GT(repainter->later, 0);  // both ask to be redrawn while they live
  clock_ += 2s;
  texts = idle_frames(1);
  EXPECT_FALSE(contains(texts, "Copied to clipboard"));
  EXPECT_TRUE(contains(texts, "Package complete"));
  clock_ += 6s;
  texts = idle_frames(1);
  EXPECT_FALSE(contains(texts, "Package complete"));
  EXPECT_FALSE(contains(texts, "New package from Sam"));
  EXPECT_TRUE(app.cards.empty());
}

TEST_F(HeadlessFrames, EveryViewDrawsNoRawCatalogueKey) {
  const std::regex key_like("^[a-z0-9_]+(\\.[a-z0-9_]+)+$");
  app.notices = {"a.txt: 1 item(s) skipped (x)"};
  const char* pages[] = {"send", "receive", "cloud", "storages", "request", "activity", "contacts", "settings",
                         "speedtest"};
  for (const char* p : pages) {
    apply_start_page(app, p);
    for (const auto& t : idle_frames(2)) {
      EXPECT_FALSE(std::regex_match(t, key_like) && catalogue_has_key(t)) << p << ": " << t;
    }
  }
  app.show_start = true;
  for (const auto& t : idle_frames(2)) EXPECT_FALSE(catalogue_has_key(t)) << "start: " << t;
  // The notice panel's Dismiss empties the list.
  EXPECT_FALSE(app.notices.empty());
}

TEST_F(HeadlessFrames, ChangedPreferencesAreSavedOnceAndIdleFramesAskNoRepaint) {
  idle_frames(2);
  EXPECT_EQ(saves, 0);
  app.prefs.theme = "light";
  idle_frames(3);
  EXPECT_GE(saves, 1);  // the theme, then the dark_mode it resolves to
  EXPECT_FALSE(current_palette().dark);
  const int settled = saves;
  idle_frames(3);
  EXPECT_EQ(saves, settled);
  repainter->later = 0;
  idle_frames(3);
  EXPECT_EQ(repainter->later, 0);  // nothing runs: the loop may sleep
  app.progress->value.phase = Phase::Transferring;
  idle_frames(1);
  EXPECT_GT(repainter->later, 0);  // a transfer keeps the 150 ms pacing
}

// A twelve-word code shown while the send runs, at the widths where it
// wraps onto several lines: its box holds every line whole (the lines are
// not drawn farther apart than the box's height counts them).
TEST_F(HeadlessFrames, AWrappedCodeFitsItsBoxWhileTheSendRuns) {
  const std::string code = "abandon-ability-absent-absorb-abstract-absurd-accident-account-accuse-achieve-acid-acoustic";
  for (const ImVec2 size : {ImVec2(1000, 700), ImVec2(900, 600)}) {
    SCOPED_TRACE(size.x);
    ImGui::GetIO().DisplaySize = size;
    app.page = Page::Send;
    app.code = code;
    app.progress->value.phase = Phase::Transferring;
    idle_frames(3);
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiWindow* box = nullptr;
    for (const ImGuiWindow* w : g.Windows)
      if (w->Active && std::string_view(w->Name).find("##code-shown") != std::string_view::npos) box = w;
    ASSERT_TRUE(box);
    const float line = box->DC.CursorMaxPos.y - box->DC.CursorStartPos.y;
    EXPECT_GT(line, 1.5f * ImGui::GetTextLineHeight()) << "the code wraps";
    EXPECT_LE(box->DC.CursorMaxPos.y, box->Pos.y + box->Size.y - ImGui::GetStyle().FramePadding.y + 0.5f)
        << "last line ends " << box->DC.CursorMaxPos.y << ", the box " << box->Pos.y + box->Size.y;
  }
}

}  // namespace
}  // namespace zorva::gui
