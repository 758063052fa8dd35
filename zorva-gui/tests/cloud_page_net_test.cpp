// The cloud page against zorva_signal with its cloud storage (PostgreSQL and
// a local folder), signed in through the test identity provider by the
// Profile section's button: upload through the file picker, list, download
// with keep-both, folder operations and a share created and revoked, all
// through the page's own buttons.
#include "account/account.hpp"
#include "cloud/cloud_model.hpp"
#include "signed_in_frames.hpp"
#include "headless_frames.hpp"
#include "main/app_services.hpp"
#include "platform/images.hpp"
#include "xvfb_program.hpp"
#include "platform/runtime.hpp"

#include <zorva/core/keychain.hpp>
#include <zorva/core/process_state.hpp>
#include <zorva/test/services.hpp>
#include <zorva/test/support.hpp>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
using zorva::test::OidcProvider;

OidcProvider::Options provider_options() {
  OidcProvider::Options o;
  o.native = OidcProvider::Native{};
  o.users = {{"u-ann", "Ann", "ann@example.test", "premium"}};
  return o;
}

class CloudPageNet : public SignedInFrames {
 protected:
  CloudPageNet()
      : SignedInFrames(provider_options(), "u-ann", "gc_store"), picker_("ZORVA_PICKER_CMD", (dir_ / "picker.sh").string()) {
    fs::create_directories(dir_ / "local");
    fs::create_directories(dir_ / "downloads");
    std::ofstream(dir_ / "local" / "a.txt") << "hello cloud";
    fs::create_directories(dir_ / "local" / "tree" / "sub");
    std::ofstream(dir_ / "local" / "tree" / "one.txt") << "one";
    std::ofstream(dir_ / "local" / "tree" / "sub" / "two.txt") << "two!";
    // The dialog's stand-in: a.txt for files, the folder "tree" for folders.
    std::ofstream(dir_ / "picker.sh") << "#!/bin/sh\nif [ \"$1\" = folders ]; then echo " << (dir_ / "local" / "tree").string()
                                      << "; else echo " << (dir_ / "local" / "a.txt").string() << "; fi\n";
    fs::permissions(dir_ / "picker.sh", fs::perms::owner_all);
  }
  void SetUp() override {
    SignedInFrames::SetUp();
    app.prefs.cloud_dest_dir = (dir_ / "downloads").string();
  }

  // Frames until no request or transfer of the page is in flight (the
  // page's buttons are disabled until then).
  bool settle() {
    return wait_until([&] { return !page().any_busy() && page().jobs.empty(); });
  }
  bool press_idle(std::string_view text) { return settle() && press(text); }
  // Presses the `n`-th drawn button labelled `text` (0: the first; past the
  // end: the last).
  bool press_nth(std::string_view text, std::size_t n) {
    frame();
    std::vector<ui::LoggedButton> hits;
    for (const auto& b : buttons)
      if (b.text == text && b.enabled) hits.push_back(b);
    if (hits.empty()) return false;
    n = std::min(n, hits.size() - 1);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(hits[n].x, hits[n].y);
    frame();  // hovered first, as a pointer arrives: a text field being edited lets go
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    return true;
  }
  void sign_in() {
    ASSERT_NO_FATAL_FAILURE(sign_in_here());
    // The signed-in profile's settings load in the next frames; the server
    // stays the test's.
    idle_frames(3);
    app.signal_url = app.prefs.signal = signal_.url();
    app.prefs.cloud_dest_dir = (dir_ / "downloads").string();
    // This account does not receive by @tag: no claim dialog over the page.
    app.prefs.tag_enabled = false;
    app.show_settings = false;
    app.page = Page::Cloud;
  }
  CloudPage& page() { return *app.cloud_page; }

  zorva::test::EnvVar picker_;
};

TEST_F(CloudPageNet, UploadListDownloadFoldersAndShares) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_TRUE(wait_text("This folder is empty")) << page().error.value_or("") << " " << page().client_key;
  EXPECT_TRUE(page().connected);

  // The status bar names the cloud's transport and sums up the account; the
  // summary opens the account window.
  EXPECT_TRUE(wait_text("Transport: HTTP")) << page().client->label().value_or("no label");
  ASSERT_TRUE(wait_until([&] { return page().status.has_value(); }));
  ASSERT_TRUE(press(account_summary_text(*page().status)));
  EXPECT_TRUE(app.show_cloud_account);
  EXPECT_TRUE(wait_text(plan_text(page().status->plan)));
  EXPECT_TRUE(wait_text("Shared links (0)"));
  // No @tag claimed yet: the window offers the claim dialog.
  EXPECT_TRUE(wait_until([&] {
    return std::any_of(buttons.begin(), buttons.end(),
                       [](const ui::LoggedButton& b) { return b.text == "Choose your @tag\u2026" && b.enabled; });
  }));
  ASSERT_TRUE(press("Close"));
  EXPECT_FALSE(app.show_cloud_account);

  // Upload through the file picker.
  ASSERT_TRUE(press_idle("\u2B06 Upload file\u2026"));
  ASSERT_TRUE(wait_text("\u2713 Uploaded a.txt")) << page().error.value_or("");
  ASSERT_TRUE(wait_until([&] { return page().entries.size() == 1; }));
  EXPECT_EQ(page().entries[0].name, "a.txt");
  EXPECT_EQ(page().entries[0].size, 11u);

  // The same name again waits for the overwrite dialog.
  ASSERT_TRUE(press_idle("\u2B06 Upload file\u2026"));
  ASSERT_TRUE(wait_text("Overwrite existing files?"));
  ASSERT_TRUE(press("Overwrite"));
  ASSERT_TRUE(wait_text("\u2713 Uploaded a.txt"));

  // Download from the row menu; a second download keeps both.
  ASSERT_TRUE(settle());
  ASSERT_TRUE(press("\u2022\u2022\u2022"));
  ASSERT_TRUE(press("\u2B07 Download"));
  ASSERT_TRUE(wait_text("\u2713 Saved a.txt")) << page().error.value_or("");
  EXPECT_EQ(zorva::test::read_file(dir_ / "downloads" / "a.txt"), "hello cloud");
  ASSERT_TRUE(settle());
  ASSERT_TRUE(press("\u2022\u2022\u2022"));
  ASSERT_TRUE(press("\u2B07 Download"));
  ASSERT_TRUE(wait_text("An item already exists"));
  ASSERT_TRUE(press("Keep both"));
  ASSERT_TRUE(wait_text("\u2713 Saved a.txt")) << page().error.value_or("");
  EXPECT_EQ(zorva::test::read_file(dir_ / "downloads" / "a (1).txt"), "hello cloud");
  for (const auto& e : fs::directory_iterator(dir_ / "downloads"))
    EXPECT_EQ(e.path().filename().string().find(".zorva-"), std::string::npos) << e.path();

  // New folder, then the file is renamed and copied into it.
  ASSERT_TRUE(press_idle(ui::display_text("\U0001F4C1 New folder")));
  page().new_folder_name = "docs";  // before the field first shows
  idle_frames(2);
  frame({257});  // Enter in the field
  ASSERT_TRUE(wait_text("\u2713 Created folder docs")) << page().error.value_or("") << "/" << page().notice.value_or("") << "/" << page().new_folder_open << page().new_folder_name;
  ASSERT_TRUE(wait_until([&] { return page().entries.size() == 2; }));
  const std::size_t file_row = page().entries[0].name == "a.txt" ? 0 : 1;
  ASSERT_TRUE(settle());
  ASSERT_TRUE(press_nth("\u2022\u2022\u2022", file_row));
  ASSERT_TRUE(press("Rename"));
  page().rename_text = "b.txt";  // before the field first shows
  idle_frames(2);
  frame({257});  // Enter in the rename field
  ASSERT_TRUE(wait_text("\u2713 Renamed to b.txt")) << page().error.value_or("");
  ASSERT_TRUE(settle());
  ASSERT_TRUE(press_nth("\u2022\u2022\u2022", file_row));
  ASSERT_TRUE(press("Copy"));
  ASSERT_TRUE(wait_text("1 item(s) ready to paste"));
  const std::size_t folder_row = 1 - file_row;
  ASSERT_TRUE(settle());
  ASSERT_TRUE(press_nth("\u203A", folder_row));  // open docs
  ASSERT_TRUE(wait_text("This folder is empty"));
  EXPECT_EQ(page().path, "docs");
  ASSERT_TRUE(press_idle(ui::display_text("\U0001F4CB Paste")));
  ASSERT_TRUE(wait_text("\u2713 Copied 1 item(s)")) << page().error.value_or("");
  ASSERT_TRUE(wait_until([&] { return page().entries.size() == 1; }));
  EXPECT_EQ(page().entries[0].name, "b.txt");
  ASSERT_TRUE(press_idle("\u2B06 Up"));
  ASSERT_TRUE(wait_until([&] { return page().entries.size() == 2 && !page().listing_busy; }));
  EXPECT_EQ(page().path, "");

  // Share the file, list the link, revoke it.
  ASSERT_TRUE(settle());
  ASSERT_TRUE(press_nth("\u2022\u2022\u2022", file_row));
  ASSERT_TRUE(press(ui::display_text("\U0001F517 Share")));
  page().share_limit = "3";
  // Enter in the focused name field creates the link.
  idle_frames(2);
  frame({257});
  std::string seen;
  ASSERT_TRUE(wait_until([&] {
    if (page().error) seen = page().error->shown();
    return page().share_created.has_value();
  })) << seen << " busy=" << page().share_create_busy;
  ASSERT_TRUE(page().share_created);
  EXPECT_NE(page().share_created->url.find(page().share_created->token), std::string::npos);
  ASSERT_TRUE(press("Close"));
  ASSERT_TRUE(wait_text("Shared links (1)"));
  ASSERT_TRUE(press_idle("Shared links (1)"));
  ASSERT_TRUE(wait_text("0 / 3 downloads")) << page().error.value_or("");
  ASSERT_TRUE(settle());
  ASSERT_TRUE(press("\u2022\u2022\u2022"));
  ASSERT_TRUE(press("Revoke"));
  ASSERT_TRUE(wait_text("Revoke shared link?"));
  ASSERT_TRUE(press("Revoke"));
  ASSERT_TRUE(wait_text("\u2713 Share revoked.")) << page().error.value_or("");
  // Only a revoked link: the table head without rows, not the empty state;
  // "Show revoked" brings the row back, marked.
  ASSERT_TRUE(wait_until([&] { return page().shares.size() == 1 && page().shares[0].revoked; }));
  ASSERT_TRUE(wait_text("Shared item"));
  EXPECT_FALSE(contains(texts, "No share links yet."));
  EXPECT_TRUE(std::none_of(texts.begin(), texts.end(), [](const std::string& t) { return t.find("0 / 3 downloads") != std::string::npos; }));
  ASSERT_TRUE(press("Show revoked"));
  ASSERT_TRUE(wait_text(" \u00B7 revoked"));

  // Delete the folder after the confirmation.
  ASSERT_TRUE(press_idle("Files"));
  const std::size_t docs = page().entries[0].name == "docs" ? 0 : 1;
  ASSERT_TRUE(settle());
  ASSERT_TRUE(press_nth("\u2022\u2022\u2022", docs));
  ASSERT_TRUE(press("Delete"));
  ASSERT_TRUE(wait_text("The folder and everything inside it will be permanently deleted."));
  ASSERT_TRUE(press("Delete"));
  ASSERT_TRUE(wait_text("\u2713 Deleted docs")) << page().error.value_or("");
  ASSERT_TRUE(wait_until([&] { return page().entries.size() == 1 && !page().listing_busy; }));
  EXPECT_EQ(page().entries[0].name, "b.txt");
}

// A folder goes up file by file and comes back one by one and as a ZIP.
TEST_F(CloudPageNet, FolderUploadAndFolderDownloads) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_TRUE(wait_text("This folder is empty")) << page().error.value_or("");
  ASSERT_TRUE(press_idle("\u2B06 Upload folder\u2026"));
  ASSERT_TRUE(wait_text("\u2713 Uploaded 2 file(s) from tree/")) << page().error.value_or("");
  ASSERT_TRUE(wait_until([&] { return page().entries.size() == 1 && page().entries[0].is_dir; }));
  EXPECT_EQ(page().entries[0].name, "tree");

  ASSERT_TRUE(settle());
  ASSERT_TRUE(press("\u2022\u2022\u2022"));
  ASSERT_TRUE(press("Download files one by one"));
  ASSERT_TRUE(wait_text("\u2713 Saved 2 object(s) from tree/")) << page().error.value_or("");
  EXPECT_EQ(zorva::test::read_file(dir_ / "downloads" / "tree" / "one.txt"), "one");
  EXPECT_EQ(zorva::test::read_file(dir_ / "downloads" / "tree" / "sub" / "two.txt"), "two!");

  ASSERT_TRUE(settle());
  ASSERT_TRUE(press("\u2022\u2022\u2022"));
  ASSERT_TRUE(press("\u2B07 Download (ZIP)"));
  ASSERT_TRUE(wait_text("\u2713 Saved tree.zip")) << page().error.value_or("");
  const std::string zip = zorva::test::read_file(dir_ / "downloads" / "tree.zip");
  ASSERT_GT(zip.size(), 4u);
  EXPECT_EQ(zip.substr(0, 4), std::string("PK\x03\x04", 4));

  // A second one-by-one download replaces the folder's files after
  // consent; a file of the user's made in it meanwhile stays.
  ASSERT_TRUE(settle());
  ASSERT_TRUE(press("\u2022\u2022\u2022"));
  ASSERT_TRUE(press("Download files one by one"));
  ASSERT_TRUE(wait_text("An item already exists"));
  std::ofstream(dir_ / "downloads" / "tree" / "stale.txt") << "old";
  ASSERT_TRUE(press("Replace"));
  ASSERT_TRUE(wait_text("\u2713 Saved 2 object(s) from tree/")) << page().error.value_or("");
  EXPECT_EQ(zorva::test::read_file(dir_ / "downloads" / "tree" / "stale.txt"), "old");
  EXPECT_EQ(zorva::test::read_file(dir_ / "downloads" / "tree" / "one.txt"), "one");
  for (const auto& e : fs::directory_iterator(dir_ / "downloads"))
    EXPECT_EQ(e.path().filename().string().find(".zorva-"), std::string::npos) << e.path();

  // Move the folder through the picker into a folder made there.
  ASSERT_TRUE(settle());
  ASSERT_TRUE(press("\u2022\u2022\u2022"));
  ASSERT_TRUE(press("Move to\u2026"));
  ASSERT_TRUE(wait_text("Move \u201Ctree\u201D to\u2026"));
  ASSERT_TRUE(wait_text("Already in this folder."));
  ASSERT_TRUE(press(ui::display_text("\U0001F4C1 New folder")));
  page().picker->picker_new_name = "dest";  // before the field first shows
  idle_frames(2);
  frame({257});
  ASSERT_TRUE(wait_until([&] { return page().picker && page().picker->picker_tree.count("dest"); }))
      << (page().picker ? page().picker->picker_error.value_or("") : "closed");
  ASSERT_TRUE(press(ui::display_text("\U0001F4C1 dest")));
  EXPECT_EQ(page().picker->picker_path, "dest");
  // Not into itself.
  ASSERT_TRUE(press(ui::display_text("\U0001F4C1 tree")));
  ASSERT_TRUE(wait_text("A folder cannot be moved into itself."));
  ASSERT_TRUE(press(ui::display_text("\U0001F4C1 dest")));
  ASSERT_TRUE(press("Move here"));
  EXPECT_FALSE(page().picker);
  ASSERT_TRUE(wait_text("\u2713 Moved 1 item(s)")) << page().error.value_or("");
  ASSERT_TRUE(wait_until([&] { return page().entries.size() == 1 && page().entries[0].name == "dest" && !page().listing_busy; }));
}

// The speed test measures the lanes, shows its figures and stores the
// steering record the next uploads read; forgetting it removes it again.
TEST_F(CloudPageNet, TheSpeedTestStoresAndForgetsItsSteeringRecord) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_TRUE(wait_text("This folder is empty")) << page().error.value_or("");
  ASSERT_TRUE(press_idle("\u26A1 Speedtest"));
  ASSERT_TRUE(wait_until([&] { return page().speedtest_result || page().error; }, 6000)) << "no result";
  ASSERT_TRUE(page().speedtest_result) << page().error.value_or("");
  EXPECT_GT(page().speedtest_result->single_up_bps, 0);
  EXPECT_GT(page().speedtest_result->parallel_down_bps, 0);
  ASSERT_TRUE(wait_text("Download"));
  const std::string base = page().client->base_url;
  const auto stored = cl::saved_speedtest(base);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->single_up_bps, page().speedtest_result->single_up_bps);
  ASSERT_TRUE(press("OK"));
  ASSERT_TRUE(wait_until([&] { return page().speedtest_record.has_value(); }));
  // The record steers: the transport block offers to forget it.
  ASSERT_TRUE(press("Advanced"));
  ASSERT_TRUE(wait_text("Measured "));
  ASSERT_TRUE(press_idle("Forget measurement"));
  ASSERT_TRUE(wait_until([&] { return !page().speedtest_record.has_value(); }));
  EXPECT_FALSE(cl::saved_speedtest(base));
  // The scratch folder is gone from the account's storage.
  frame();
  EXPECT_TRUE(page().entries.empty());
}

// The real program under Xvfb with the stored sign-in of the test's own
// sign-in: the page connects, uploads through the picker, lists the file and
// downloads it, driven through the program's scripted input; the window is
// written to a PNG by the program's screenshot hook.
TEST_F(CloudPageNet, TheProgramUploadsListsAndDownloadsUnderXvfb) {
  if (!zorva::test::have_program("xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  std::ofstream(dir_ / "cfg" / "gui_settings.json")
      << R"({"security_profile": "standard", "theme": "dark", "signal": ")" << signal_.url() << R"(", "cloud_dest_dir": ")"
      << (dir_ / "downloads").string() << R"("})";
  // The signed-in account's profile holds no security level yet: the
  // first-run dialog asks first.
  std::ofstream(dir_ / "script.txt")
      << "press Continue\n"
         "wait 60000 This folder is empty\n"
         "press \u2B06 Upload file\u2026\n"
         "wait 60000 Uploaded a.txt\n"
         "wait 30000 11 B\n"
         "frames 3\nshot listed.png\ntexts listed.txt\n"
         "press \u2022\u2022\u2022\n"
         "press \u2B07 Download\n"
         "wait 60000 Saved a.txt\n"
         "frames 2\ntexts saved.txt\n"
         "press \u2022\u2022\u2022\n"
         "press Copy to\u2026\n"
         "wait 30000 Copy here\n"
         "frames 3\nshot picker.png\ntexts picker.txt\n"
         "press Cancel\nframes 2\nclose\n";
  auto o = testing::scripted_gui_options(dir_.path(), "cloud");
  o.env["ZORVA_OIDC_ISSUER"] = idp_.issuer() + "/";
  o.env["ZORVA_CLOUD_URL"] = signal_.storage();
  auto p = testing::start_gui_under_xvfb(o);
  const auto rc = p.wait(210s);
  ASSERT_EQ(rc.value_or(-1), 0) << p.output();
  const std::string listed = zorva::test::read_file(dir_ / "listed.txt");
  for (const char* want : {"a.txt", "11 B", "Name", "Size", "Modified", "Shared links (0)"})
    EXPECT_NE(listed.find(want), std::string::npos) << want << "\n" << listed;
  const std::string png = zorva::test::read_file(dir_ / "listed.png");
  auto img = decode_image({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 1280);
  const std::string saved = zorva::test::read_file(dir_ / "saved.txt");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(saved, m, std::regex("Saved a\\.txt → ([^\n]*a\\.txt)"))) << saved;
  EXPECT_EQ(zorva::test::read_file(std::string(m[1])), "hello cloud");
  const std::string picker = zorva::test::read_file(dir_ / "picker.txt");
  for (const char* want : {"Copy \u201Ca.txt\u201D to\u2026", "Cloud", "Copy here"})
    EXPECT_NE(picker.find(want), std::string::npos) << want << "\n" << picker;
  if (const char* keep = std::getenv("ZORVA_TEST_KEEP_SHOTS"))
    for (const char* shot : {"listed.png", "picker.png"})
      fs::copy_file(dir_ / shot, fs::path(keep) / (std::string("cloud_") + shot), fs::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace zorva::gui
