// The cloud, Storages, Request files, contacts and settings pages of the
// real program under Xvfb at the least window (900 x 600) in Russian and at
// the default one (1280 x 940) in English, signed in against zorva_signal's
// cloud and tag services and the test identity provider, driven by real
// keyboard and pointer input (xdotool). At each look the program's "cuts"
// dump must be empty: no control drawn past its card, pane or window edge,
// no table header cut short, no button drawn over another. Escape closes
// the "•••" menus and the Account & usage window, Enter submits the
// add-contact field and a corrected folder name, the Storages path row
// keeps Refresh at its right end, and a tiny upload's notice carries no
// "0 Mbps".
#include "cloud/cloud_model.hpp"
#include "contacts_tab/contacts_tasks.hpp"
#include "format/text.hpp"
#include "request_tab/request_model.hpp"
#include "storage/storage_state.hpp"
#include "headless_frames.hpp"
#include "i18n/i18n.hpp"
#include "pages/pages.hpp"
#include "platform/images.hpp"
#include "signed_in_frames.hpp"
#include "ui/theme.hpp"
#include "ui/ui.hpp"
#include "window_fit.hpp"
#include "x_steps.hpp"
#include "xvfb_program.hpp"

#include <zorva/core/rt.hpp>
#include <zorva/tag/api.hpp>
#include <zorva/test/services.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
using zorva::test::OidcProvider;
using testing::WindowScreen;

OidcProvider::Options provider_options() {
  OidcProvider::Options o;
  o.native = OidcProvider::Native{};
  o.users = {{"u-ann", "Ann", "ann@example.test", "premium"}};
  o.clients = {{"u-bob", "bob-secret", "free", "Bob"}, {"u-cy", "cy-secret", "free", "Cy"}};
  return o;
}

// What one look at the window found: the frame's clickable items, texts and
// cuts, and its screenshot.
struct Look {
  std::string name;
  std::vector<testing::DrawnButton> buttons;
  std::vector<std::string> texts;
  std::vector<std::string> cuts;
  bool ok = false;

  bool drew(const std::string& text) const { return std::find(texts.begin(), texts.end(), text) != texts.end(); }
  bool drew_part(const std::string& part) const {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
  }
  std::optional<testing::DrawnButton> button(const std::string& text) const { return testing::find_button(buttons, text); }
  // The first item drawn with `text` (a toolbar's button before the empty
  // state's one of the same name).
  std::optional<testing::DrawnButton> first(const std::string& text) const {
    for (const auto& b : buttons)
      if (b.text == text) return b;
    return std::nullopt;
  }
  std::optional<testing::DrawnButton> button_starting(const std::string& part) const {
    for (const auto& b : buttons)
      if (b.text.rfind(part, 0) == 0) return b;
    return std::nullopt;
  }
};

class PagesFit : public SignedInFrames {
 protected:
  PagesFit() : SignedInFrames(provider_options(), "u-ann", "gc_fit") {
    fs::create_directories(dir_ / "local");
    fs::create_directories(dir_ / "downloads");
    std::ofstream(dir_ / "local" / "a.txt") << "hello cloud";
    std::ofstream(dir_ / "picker.sh") << "#!/bin/sh\necho " << (dir_ / "local" / "a.txt").string() << "\n";
    fs::permissions(dir_ / "picker.sh", fs::perms::owner_all);
    // One folder a test: the looks of different tests share names.
    artifacts_ = fs::path(ZORVA_BINARY_DIR) / "zorva-gui" / "test-artifacts" / "fit" /
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(artifacts_);
  }
  bool have_tools() { return zorva::test::have_program("Xvfb") && zorva::test::have_program("xdotool"); }
  void sign_in() {
    ASSERT_NO_FATAL_FAILURE(sign_in_here());
    idle_frames(3);
  }

  // The script lines of a look named `name`: the frame's items, texts, cuts
  // and picture, then the window waits (sleeping as without the script)
  // until the test has acted and lets it go on.
  std::string look(const std::string& name) const {
    const std::string p = (dir_ / name).string();
    return "frames 3\ncuts " + p + ".cuts\nbuttons " + p + ".buttons\ntexts " + p + ".texts\nshot " + p +
           ".png\nidle 150000 " + p + ".go\nframes 2\n";
  }
  // Starts the program on `screen` with `script` on `page`.
  void start(const WindowScreen& screen, const std::string& page, const std::string& script,
             const std::map<std::string, std::string>& extra = {}) {
    screen_ = screen;
    std::vector<fs::path> places{dir_ / "cfg"};
    std::error_code ec;
    fs::create_directories(dir_ / "cfg", ec);
    for (const auto& e : fs::directory_iterator(dir_ / "cfg" / "users", ec))
      if (e.is_directory()) places.push_back(e.path());
    for (const auto& d : places)
      std::ofstream(d / "gui_settings.json")
          << R"({"security_profile": "standard", "theme": "light", "tag_enabled": )" << (extra.count("tag") ? "true" : "false")
          << R"(, "show_start_page": false, "signal": ")" << signal_.url() << R"(", "cloud_dest_dir": ")"
          << (dir_ / "downloads").string() << R"(", "s3_dest_dir": ")" << (dir_ / "downloads").string()
          << R"(", "language": ")" << screen.lang << "\"}";
    testing::place_window(dir_.path(), screen.width, screen.height);
    std::ofstream(dir_ / "script.txt") << script;
    auto o = testing::scripted_gui_options(dir_.path(), page);
    o.env["LANGUAGE"] = screen.lang;
    o.env["ZORVA_OIDC_ISSUER"] = idp_.issuer() + "/";
    o.env["ZORVA_CLOUD_URL"] = signal_.storage();
    if (extra.count("tag")) o.env["ZORVA_TAG_URL"] = signal_.http_base() + "/tag";
    gui_.emplace(testing::start_gui_on(x_, o, 280));
    win_ = x_.find_window("zorva");
    ASSERT_TRUE(win_) << gui_->output();
  }
  // The look `name` once the window wrote it; its picture kept under the
  // build's test artifacts.
  Look seen(const std::string& name) {
    Look l;
    l.name = name;
    if (!testing::wait_for_file(dir_ / (name + ".png"), std::chrono::seconds(150))) {
      ADD_FAILURE() << "look " << name << " not reached on " << screen_.name() << "\n" << gui_->output();
      return l;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    l.buttons = testing::read_buttons(dir_ / (name + ".buttons"));
    l.texts = testing::read_lines(dir_ / (name + ".texts"));
    l.cuts = testing::cut_lines(dir_ / (name + ".cuts"));
    l.ok = true;
    fs::copy_file(dir_ / (name + ".png"), artifacts_ / (screen_.name() + "-" + name + ".png"),
                  fs::copy_options::overwrite_existing);
    return l;
  }
  // Nothing of the look is drawn past its container.
  void expect_fits(const Look& l) {
    EXPECT_TRUE(l.cuts.empty()) << screen_.name() << " " << l.name << ": drawn past its container (x0 y0 x1 y1 edge text):\n"
                                << testing::joined_lines(l.cuts) << "see " << (artifacts_ / (screen_.name() + "-" + l.name + ".png"));
  }
  // Lets the window go on past look `name`.
  void go(const std::string& name) {
    std::ofstream(dir_ / (name + ".go")) << "go";
    EXPECT_TRUE(x_.wake(*win_));
  }
  void click(const testing::DrawnButton& b) {
    EXPECT_TRUE(x_.click(*win_, b.x, b.y));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  void key(const std::string& k) {
    EXPECT_TRUE(x_.xdotool("windowfocus --sync " + std::to_string(*win_) + " keydown " + k + " sleep 0.1 keyup " + k));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  void type(const std::string& text) {
    EXPECT_TRUE(testing::type_into(x_, *win_, text));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  void finish() {
    ASSERT_EQ(gui_->wait(std::chrono::seconds(120)).value_or(-1), 0) << gui_->output();
    gui_.reset();
    // The next run's looks start afresh.
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const auto ext = e.path().extension();
      if (ext == ".go" || ext == ".png" || ext == ".cuts" || ext == ".buttons" || ext == ".texts") fs::remove(e.path());
    }
  }

  testing::XDisplay x_;
  std::optional<zorva::test::Process> gui_;
  std::optional<unsigned long> win_;
  WindowScreen screen_;
  fs::path artifacts_;
};

// The pixel of `img` at window point (x, y).
std::array<int, 3> pixel(const RgbaImage& img, int x, int y) {
  const std::uint8_t* px = &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
  return {px[0], px[1], px[2]};
}
bool near(const std::array<int, 3>& a, const std::array<int, 3>& b, int tolerance = 12) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}
// Whether the first glyph drawn in the row band around window y `y`, from
// x `from` rightwards (before `to`), has ink inside its outline: a page with
// its lines does, the hollow box of a missing character does not. None when
// the band holds no ink (the row is scrolled out of its list).
std::optional<bool> glyph_has_inside(const RgbaImage& img, int from, int to, int y) {
  // Ink: any visible shade for the outline; a clear one inside it.
  const auto shade = [&](int x, int yy, int below) {
    if (x < 0 || yy < 0 || x >= img.width || yy >= img.height) return false;
    const auto p = pixel(img, x, yy);
    return p[0] + p[1] + p[2] < 3 * below;
  };
  const auto dark = [&](int x, int yy) { return shade(x, yy, 240); };
  int first = -1;
  for (int x = from; x < to && first < 0; ++x)
    for (int yy = y - 9; yy <= y + 9; ++yy)
      if (dark(x, yy)) {
        first = x;
        break;
      }
  if (first < 0) return std::nullopt;
  // The glyph's box: the dark pixels up to the first empty column after it.
  int x1 = first, y0 = y + 9, y1 = y - 9;
  for (int x = first; x < first + 16; ++x) {
    bool any = false;
    for (int yy = y - 9; yy <= y + 9; ++yy)
      if (dark(x, yy)) {
        any = true;
        y0 = std::min(y0, yy);
        y1 = std::max(y1, yy);
      }
    if (!any) break;
    x1 = x;
  }
  int inside = 0;
  for (int x = first + 2; x <= x1 - 2; ++x)
    for (int yy = y0 + 2; yy <= y1 - 2; ++yy) inside += shade(x, yy, 200);
  return inside >= 3;
}
// The darkest channel sum within `r` points of window point (x, y) sideways
// and 6 up and down: the ink of a button's caption.
int darkest(const RgbaImage& img, int x, int y, int r) {
  int least = 3 * 255;
  for (int yy = std::max(y - 6, 0); yy < std::min(y + 6, img.height); ++yy)
    for (int xx = std::max(x - r, 0); xx < std::min(x + r, img.width); ++xx) {
      const auto p = pixel(img, xx, yy);
      least = std::min(least, p[0] + p[1] + p[2]);
    }
  return least;
}
RgbaImage picture(const fs::path& png) {
  const std::string bytes = zorva::test::read_file(png);
  auto img = decode_image({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return img ? *img : RgbaImage{};
}

// The Cloud page with a tiny file: its notice has no "0 Mbps"; the toolbar
// with a selection, the "•••" menu (closed by Escape) and the Account &
// usage window (opened from the status bar, closed by Escape) fit.
TEST_F(PagesFit, CloudPageMenusAndTheAccountWindow) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_TRUE(x_.ok()) << x_.output();
  ASSERT_NO_FATAL_FAILURE(sign_in());
  for (const auto& screen : testing::fit_screens()) {
    SCOPED_TRACE(screen.name());
    const auto t = testing::catalogue_of(screen.lang);
    // A file of this run's own (the cloud keeps the one before).
    const std::string file = "a-" + screen.lang + ".txt";
    std::ofstream(dir_ / "local" / file) << "hello cloud";
    std::ofstream(dir_ / "picker.sh") << "#!/bin/sh\necho " << (dir_ / "local" / file).string() << "\n";
    const std::string uploaded = testing::text_of(t, "s3.uploaded", {{"name", file}});
    // (The size in the page's units: "11 B", "11 Б".)
    const std::string eleven = testing::text_of(t, "units.bytes", {{"n", "11"}});
    const std::string script = "wait 60000 " + testing::text_of(t, "cloud.files") + "\nframes 5\n" + look("empty") +
                               "wait 60000 " + uploaded + "\nwait 30000 " + eleven + "\n" + look("files") +
                               look("selected") + look("deleting") +
                               look("dialog-closed") + look("menu") + look("escaped") +
                               look("account") + look("account-closed") + look("receive") + look("elsewhere") +
                               look("elsewhere-closed") + "idle 300\nclose\n";
    ASSERT_NO_FATAL_FAILURE(start(screen, "cloud", script));
    const Look empty = seen("empty");
    expect_fits(empty);
    const auto upload = empty.first(testing::text_of(t, "s3.upload_file"));
    ASSERT_TRUE(upload);
    click(*upload);
    go("empty");
    const Look files = seen("files");
    expect_fits(files);
    // The notice came above the toolbar without moving it: its line was kept.
    const auto upload_after = files.first(testing::text_of(t, "s3.upload_file"));
    ASSERT_TRUE(upload_after);
    EXPECT_EQ(upload_after->y, upload->y) << "the notice moved the toolbar";
    // 11 bytes in a moment: no rate that reads zero.
    EXPECT_TRUE(files.drew("\u2713 " + uploaded)) << testing::joined_lines(files.texts);
    EXPECT_FALSE(files.drew_part(uploaded + " \u00B7 ")) << testing::joined_lines(files.texts);
    const auto row = files.button(ui::display_text("\U0001F4C4 " + file));
    ASSERT_TRUE(row) << testing::joined_lines(files.texts);
    click(*row);
    go("files");

    const Look selected = seen("selected");
    EXPECT_TRUE(selected.drew(testing::text_of(t, "cloud.selected_n", {{"n", "1"}})));
    expect_fits(selected);
    const auto menu_button = selected.button("\u2022\u2022\u2022");
    ASSERT_TRUE(menu_button);
    key("Delete");
    go("selected");

    // Under the delete dialog the page is faded; Paste, with nothing to
    // paste, still reads fainter than Upload beside it.
    const Look deleting = seen("deleting");
    {
      const auto up = deleting.first("(disabled) " + testing::text_of(t, "s3.upload_file"));
      const auto paste = deleting.first("(disabled) " + testing::text_of(t, "cloud.paste"));
      ASSERT_TRUE(up && paste) << testing::joined_lines(deleting.texts);
      const RgbaImage img = picture(dir_ / "deleting.png");
      EXPECT_GT(darkest(img, paste->x, paste->y, 24), darkest(img, up->x, up->y, 24) + 12)
          << "the unavailable Paste looks as available as Upload under the dialog; see "
          << (artifacts_ / (screen.name() + "-deleting.png"));
    }
    key("Escape");
    go("deleting");
    const Look dialog_closed = seen("dialog-closed");
    EXPECT_FALSE(dialog_closed.button(testing::text_of(t, "cloud.paste"))) << "Paste is available with nothing cut or copied";
    click(*menu_button);
    go("dialog-closed");

    const std::string share = testing::text_of(t, "cloud.share");
    const Look menu = seen("menu");
    EXPECT_TRUE(menu.drew(share)) << testing::joined_lines(menu.texts);
    expect_fits(menu);
    key("Escape");
    go("menu");

    const Look escaped = seen("escaped");
    EXPECT_FALSE(escaped.drew(share)) << "Escape left the menu open";
    const auto summary = escaped.button_starting(testing::text_of(t, "plan.name_premium") + " \u00B7 ");
    ASSERT_TRUE(summary) << "no account summary in the status bar";
    click(*summary);
    go("escaped");

    // The window's title, and its plan line, which only the window draws
    // (the title is the summary's hover text as well).
    const std::string title = testing::text_of(t, "cloud.account_title");
    const std::string plan =
        testing::text_of(t, "cloud.plan_line", {{"plan", to_upper_unicode(testing::text_of(t, "plan.name_premium"))}});
    const Look account = seen("account");
    EXPECT_TRUE(account.drew(title)) << testing::joined_lines(account.texts);
    EXPECT_TRUE(account.drew(plan)) << testing::joined_lines(account.texts);
    expect_fits(account);
    key("Escape");
    go("account");

    const Look closed = seen("account-closed");
    EXPECT_FALSE(closed.drew(plan)) << "Escape left the Account & usage window open";
    key("ctrl+2");
    go("account-closed");

    // On another page the status bar's summary opens the window too.
    const Look receive = seen("receive");
    const auto elsewhere = receive.button_starting(testing::text_of(t, "plan.name_premium") + " \u00B7 ");
    if (screen.width >= 1280) ASSERT_TRUE(elsewhere) << "no account summary on the Receive page";
    if (elsewhere) click(*elsewhere);
    go("receive");
    const Look window = seen("elsewhere");
    if (elsewhere) {
      EXPECT_TRUE(window.drew(plan)) << "the summary's click on the Receive page showed no window";
      expect_fits(window);
      key("Escape");
    }
    go("elsewhere");
    const Look gone = seen("elsewhere-closed");
    EXPECT_FALSE(gone.drew(plan));
    go("elsewhere-closed");
    ASSERT_NO_FATAL_FAILURE(finish());
  }
}


// The editor filled for a local-folder integration and saved, by the
// window's texts in its language.
std::string local_integration(const std::map<std::string, std::string>& t, const std::string& folder) {
  using testing::text_of;
  return "frames 3\npress " + text_of(t, "s3.new_integration_button") + "\nframes 2\ntype Local\n"
         "press field:" + text_of(t, "s3.provider") + " *\nframes 2\npress " + text_of(t, "s3.provider_local") + "\nframes 2\n"
         "press field:" + text_of(t, "s3.folder_path") + " *\ntype " + folder + "\nframes 2\n";
}


// The Storages page with a local folder: the selected row's fill takes in
// its badge; the path row lays Up and Refresh from its right end, Refresh
// last; the new-folder row opens by the list; after a refused name Enter
// keeps the field, so the corrected name typed next is created; Escape
// closes the row menu; nothing is drawn past its pane.
TEST_F(PagesFit, StoragesBrowserRowsAndKeys) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_TRUE(x_.ok()) << x_.output();
  int icons_seen = 0;  // the file row's icon on screen (the least window may scroll it away)
  for (const auto& screen : testing::fit_screens()) {
    SCOPED_TRACE(screen.name());
    using testing::text_of;
    const auto t = testing::catalogue_of(screen.lang);
    const fs::path store = dir_ / ("store-" + screen.lang);
    const std::string folder_button = text_of(t, "s3.new_folder");
    const std::string script =
        local_integration(t, store.string()) + look("editor") + "press " + text_of(t, "common.save") + "\nwait 30000 " +
        text_of(t, "s3.integration_saved") + "\n" + look("list") + "wait 30000 " + text_of(t, "s3.empty") + "\n" +
        look("empty") + "wait 30000 " + text_of(t, "s3.uploaded", {{"name", "a.txt"}}) + "\npress " + folder_button +
        "\nframes 2\ntype docs\npress " + text_of(t, "common.create") + "\nwait 30000 " +
        text_of(t, "s3.folder_created", {{"name", "docs"}}) + "\n" + look("browser") + look("new-row") + look("refused") + look("created") + look("row-menu") + look("menu-closed") +
        look("inside") + "idle 300\nclose\n";
    ASSERT_NO_FATAL_FAILURE(start(screen, "storages", script));

    const Look editor = seen("editor");
    expect_fits(editor);
    go("editor");
    const Look list = seen("list");
    expect_fits(list);
    {
      // The selection's fill lies under the badge too: just above the badge
      // (its square starts 4 points below the row's top) the fill's colour.
      const auto row = list.button("Local");
      ASSERT_TRUE(row) << testing::joined_lines(list.texts);
      const RgbaImage img = picture(dir_ / "list.png");
      ASSERT_GT(img.width, row->x);
      std::optional<int> badge;
      for (int x = 0; x < row->x && !badge; ++x)
        if (near(pixel(img, x, row->y), {0x64, 0x74, 0x8b}, 20)) badge = x;
      ASSERT_TRUE(badge) << "no badge in the selected row";
      const int top = row->y - 19;
      EXPECT_TRUE(near(pixel(img, *badge + 4, top), pixel(img, row->x, top), 6))
          << "the selected row's fill leaves out its badge";
    }
    const auto connect = list.button(text_of(t, "common.connect"));
    ASSERT_TRUE(connect);
    click(*connect);
    go("list");
    const Look empty = seen("empty");
    expect_fits(empty);
    const auto upload = empty.first(text_of(t, "s3.upload_file"));
    ASSERT_TRUE(upload);
    click(*upload);
    go("empty");

    const Look browser = seen("browser");
    expect_fits(browser);
    const auto new_folder = browser.first(folder_button);
    ASSERT_TRUE(new_folder);
    click(*new_folder);
    go("browser");

    // The new-folder row opens right under the list, with the keyboard in
    // its field: a name with a slash, Enter.
    const Look row = seen("new-row");
    expect_fits(row);
    const auto field = row.button("field:New folder");
    const auto last = row.button("actions:a.txt");
    ASSERT_TRUE(field && last) << testing::joined_lines(row.texts);
    EXPECT_LT(field->y - last->y, 90) << "the new-folder row is far from the list";
    type("x/y");
    key("Return");
    go("new-row");

    // Refused; the field keeps the keyboard: the name corrected and Enter.
    const Look refused = seen("refused");
    EXPECT_TRUE(refused.drew("\u2715 " + text_of(t, "s3.err_object_name_characters"))) << testing::joined_lines(refused.texts);
    EXPECT_TRUE(refused.drew("x/y"));
    expect_fits(refused);
    key("BackSpace");
    key("BackSpace");
    key("BackSpace");
    type("ok");
    key("Return");
    go("refused");

    const Look created = seen("created");
    EXPECT_TRUE(created.drew_part(text_of(t, "s3.folder_created", {{"name", "ok"}}))) << testing::joined_lines(created.texts);
    EXPECT_TRUE(fs::is_directory(store / "ok")) << "the corrected name went nowhere";
    // The file's row begins with the page glyph: ink inside its outline,
    // not the hollow box of a character the font lacks.
    EXPECT_TRUE(created.drew(ui::display_text("\U0001F4C4 a.txt"))) << testing::joined_lines(created.texts);
    if (const auto file_row = created.button("actions:a.txt")) {
      const auto inside = glyph_has_inside(picture(dir_ / "created.png"), 230, file_row->x - 40, file_row->y - 6);
      if (inside) ++icons_seen;
      EXPECT_TRUE(inside.value_or(true))
          << "the file row's icon is a hollow box; see " << (artifacts_ / (screen.name() + "-created.png"));
    }
    // The first row's menu (the least window shows the list's first rows).
    const auto actions = created.button("actions:docs");
    ASSERT_TRUE(actions);
    click(*actions);
    go("created");

    const std::string download = text_of(t, "s3.download_folder");
    const Look menu = seen("row-menu");
    EXPECT_TRUE(menu.drew(download)) << testing::joined_lines(menu.texts);
    expect_fits(menu);
    key("Escape");
    go("row-menu");

    const Look closed = seen("menu-closed");
    EXPECT_FALSE(closed.drew(download)) << "Escape left the row menu open";
    const auto docs = closed.button(ui::display_text("\U0001F4C1 docs"));
    ASSERT_TRUE(docs);
    click(*docs);
    go("menu-closed");

    // In docs/: Up and Refresh at the row's right end, Refresh last.
    const Look inside = seen("inside");
    expect_fits(inside);
    const auto refresh = inside.button("\u27F3");
    const auto up = inside.button(text_of(t, "s3.nav_up"));
    ASSERT_TRUE(refresh && up) << testing::joined_lines(inside.texts);
    EXPECT_GT(refresh->x, up->x);
    EXPECT_LT(std::abs(refresh->y - up->y), 4);
    EXPECT_GT(refresh->x, screen.width - 60) << "Refresh is not at the path row's right end";
    EXPECT_GT(up->x, screen.width - 180) << "Up is not beside Refresh";
    go("inside");
    ASSERT_NO_FATAL_FAILURE(finish());
  }
  EXPECT_GT(icons_seen, 0) << "the file row was on no screen";
}


// The editor filled for an S3-compatible integration at `endpoint`, by
// the window's texts in its language.
std::string s3_integration(const std::map<std::string, std::string>& t, const std::string& name,
                           const std::string& endpoint) {
  using testing::text_of;
  return "frames 3\npress " + text_of(t, "s3.new_integration_button") + "\nframes 2\ntype " + name + "\n"
         "press field:" + text_of(t, "s3.provider") + " *\nframes 2\npress MinIO\nframes 2\n"
         "press field:" + text_of(t, "s3.endpoint") + " *\ntype " + endpoint + "\n"
         "press field:" + text_of(t, "s3.bucket") + " *\ntype bkt\n"
         "press field:" + text_of(t, "s3.access_key") + " *\ntype KEY\n"
         "press field:" + text_of(t, "s3.secret_key") + " *\ntype SECRET\nframes 2\n";
}

// Signed out, at the least window in German and in Russian, clicked with
// the real pointer: the account chip says "Nicht angemeldet" and "Вход не
// выполнен" whole; the speed test's server menu shows the built-in server
// whole and in the window's language; on the Storages page a Connect to an
// address where nothing listens says at once that it cannot connect (no
// "Connected." before it, no wait through the client's retries), and after
// a Disconnect of a local folder the notice line no longer says
// "Connected.". At every look the layout record is empty: nothing drawn
// past its container, no text shortened without its whole on hover.
TEST_F(PagesFit, TheShellSpeedTestAndStoragesSayWholeAndTrueTexts) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_TRUE(x_.ok()) << x_.output();
  for (const WindowScreen screen : {WindowScreen{900, 600, "de"}, WindowScreen{900, 600, "ru"}}) {
    SCOPED_TRACE(screen.name());
    using testing::text_of;
    const auto t = testing::catalogue_of(screen.lang);
    const std::string nowhere = "127.0.0.1:" + std::to_string(zorva::test::free_tcp_port());
    const std::string refused = text_of(t, "neterr.cannot_connect", {{"server", nowhere}});
    const std::string connected = text_of(t, "s3.connected");
    const std::string saved = text_of(t, "s3.integration_saved");
    const fs::path store = dir_ / ("shell-store-" + screen.lang);
    const std::string script =
        "frames 5\n" + look("receive") + look("speedtest") + s3_integration(t, "Nowhere", "https://" + nowhere) +
        look("editor") +
        "press " + text_of(t, "common.save") + "\nwait 30000 " + saved + "\nframes 3\n" + look("nowhere") +
        "wait 20000 " + refused + "\nframes 3\n" + look("refused") + local_integration(t, store.string()) + "press " +
        text_of(t, "common.save") + "\nwait 30000 " + saved + "\nframes 3\n" + look("local") + "wait 30000 " +
        connected + "\nframes 3\n" + look("connected") + look("disconnected") + "idle 300\nclose\n";
    ASSERT_NO_FATAL_FAILURE(start(screen, "receive", script));

    // The shell and the Receive page: the chip's words whole.
    const Look receive = seen("receive");
    EXPECT_TRUE(receive.drew(text_of(t, "settings.not_signed_in"))) << testing::joined_lines(receive.texts);
    expect_fits(receive);
    const auto speed = receive.button(text_of(t, "nav.speedtest"));
    ASSERT_TRUE(speed) << testing::joined_lines(receive.texts);
    click(*speed);
    go("receive");

    // The built-in server in the window's language, whole in its menu.
    const Look speedtest = seen("speedtest");
    const std::string server = "127.0.0.1:8080 \u2014 " + text_of(t, "speedtest.local_server");
    EXPECT_TRUE(speedtest.button(server)) << testing::joined_lines(speedtest.texts);
    EXPECT_FALSE(speedtest.drew_part("local zorva server"));
    expect_fits(speedtest);
    const auto storages = speedtest.button(text_of(t, "nav.connections"));
    ASSERT_TRUE(storages);
    click(*storages);
    go("speedtest");

    // The editor filled: the wheel brings its Save into view.
    const Look editor = seen("editor");
    expect_fits(editor);
    const auto name_field = editor.button("field:" + text_of(t, "s3.name") + " *");
    ASSERT_TRUE(name_field) << testing::joined_lines(editor.texts);
    EXPECT_TRUE(x_.xdotool("mousemove --window " + std::to_string(*win_) + " " + std::to_string(name_field->x - 150) +
                           " " + std::to_string(name_field->y + 100) + " click --repeat 10 --delay 40 5"));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    go("editor");

    // Nothing listens at the integration's address: the failure is said
    // at once, and the page never claimed a connection.
    const Look nowhere_look = seen("nowhere");
    expect_fits(nowhere_look);
    const auto connect = nowhere_look.button(text_of(t, "common.connect"));
    ASSERT_TRUE(connect) << testing::joined_lines(nowhere_look.texts);
    const auto pressed = std::chrono::steady_clock::now();
    click(*connect);
    go("nowhere");
    const Look refused_look = seen("refused");
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(15))
        << "the refused connection was not said at once";
    EXPECT_TRUE(refused_look.drew("\u2715 " + refused)) << testing::joined_lines(refused_look.texts);
    EXPECT_FALSE(refused_look.drew(connected)) << testing::joined_lines(refused_look.texts);
    EXPECT_TRUE(refused_look.button(text_of(t, "common.connect"))) << "the page still tries to connect";
    expect_fits(refused_look);
    go("refused");

    // A local folder: connected, then disconnected with the pointer.
    const Look local = seen("local");
    const auto connect_local = local.button(text_of(t, "common.connect"));
    ASSERT_TRUE(connect_local) << testing::joined_lines(local.texts);
    click(*connect_local);
    go("local");
    const Look on = seen("connected");
    EXPECT_TRUE(on.drew(connected)) << testing::joined_lines(on.texts);
    expect_fits(on);
    const auto disconnect = on.button(text_of(t, "common.disconnect"));
    ASSERT_TRUE(disconnect) << testing::joined_lines(on.texts);
    click(*disconnect);
    go("connected");
    const Look off = seen("disconnected");
    EXPECT_TRUE(off.drew(text_of(t, "s3.connection_not_active"))) << testing::joined_lines(off.texts);
    EXPECT_FALSE(off.drew(connected)) << "the notice still says the connection holds:\n" << testing::joined_lines(off.texts);
    expect_fits(off);
    go("disconnected");
    ASSERT_NO_FATAL_FAILURE(finish());
  }
}

// Every section of the settings fits, the German unit rows too; the speed
// limit's field tells what it does while the pointer rests on it.
TEST_F(PagesFit, SettingsSectionsAndTheSpeedLimitHint) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_TRUE(x_.ok()) << x_.output();
  ASSERT_NO_FATAL_FAILURE(sign_in());
  static constexpr const char* kSections[] = {"settings.sec_general", "settings.sec_profile", "settings.sec_branding",
                                              "settings.sec_connection", "settings.sec_security", "settings.sec_update",
                                              "settings.sec_help"};
  auto screens = testing::fit_screens();
  screens.push_back({900, 600, "de"});
  for (const auto& screen : screens) {
    SCOPED_TRACE(screen.name());
    using testing::text_of;
    const auto t = testing::catalogue_of(screen.lang);
    std::string script = "frames 5\n";
    for (const char* key : kSections) script += look(key);
    script += look("connection-again") + look("scrolled") + look("hover") + "idle 300\nclose\n";
    ASSERT_NO_FATAL_FAILURE(start(screen, "settings", script));
    // Each section in turn, by a click on the next one in the list.
    for (std::size_t i = 0; i < std::size(kSections); ++i) {
      const Look l = seen(kSections[i]);
      expect_fits(l);
      const char* next = i + 1 < std::size(kSections) ? kSections[i + 1] : "settings.sec_connection";
      const auto b = l.button(text_of(t, next));
      ASSERT_TRUE(b) << next << [&] {
        std::string all;
        for (const auto& d : l.buttons) all += "  " + std::to_string(d.x) + " " + std::to_string(d.y) + " " + d.text + "\n";
        return "\n" + all;
      }();
      click(*b);
      go(kSections[i]);
    }
    // The section scrolled down with the wheel to its speed limit, the
    // pointer resting on the field: its hover text shows.
    const Look connection = seen("connection-again");
    ASSERT_TRUE(connection.button("field:speed-limit")) << "no speed limit field in the Connection section";
    EXPECT_TRUE(connection.drew(text_of(t, "settings.cipher_auto"))) << testing::joined_lines(connection.texts);
    const auto section = connection.button(text_of(t, "settings.sec_connection"));
    ASSERT_TRUE(section);
    EXPECT_TRUE(x_.xdotool("mousemove --window " + std::to_string(*win_) + " " + std::to_string(section->x + 300) + " " +
                           std::to_string(section->y) + " click --repeat 12 --delay 40 5"));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    go("connection-again");
    const Look scrolled = seen("scrolled");
    const auto field = scrolled.button("field:speed-limit");
    ASSERT_TRUE(field);
    // The unit, the cipher's "Auto" and the compression level in the
    // window's language (the level's box as wide as its words need).
    EXPECT_TRUE(scrolled.drew("0 " + text_of(t, "settings.speed_limit_unit"))) << testing::joined_lines(scrolled.texts);
    EXPECT_TRUE(scrolled.drew(text_of(t, "common.default"))) << testing::joined_lines(scrolled.texts);
    EXPECT_FALSE(scrolled.drew_part("Mbit/s") && screen.lang == "ru");
    expect_fits(scrolled);
    EXPECT_LT(field->y, screen.height - 60) << "the wheel did not bring the speed limit into view";
    EXPECT_TRUE(x_.xdotool("mousemove --window " + std::to_string(*win_) + " " + std::to_string(field->x) + " " +
                           std::to_string(field->y)));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    go("scrolled");
    const Look hover = seen("hover");
    EXPECT_TRUE(hover.drew(text_of(t, "settings.speed_limit_tip"))) << testing::joined_lines(hover.texts);
    expect_fits(hover);
    go("hover");
    ASSERT_NO_FATAL_FAILURE(finish());
  }
}

// The integration editor chosen for Azure with "Allow http://" ticked, then
// for Amazon S3, and the Receive page's empty code field: the options
// column, the plain-HTTP warning, the endpoint's and the code's hints are
// drawn whole in the window's language (German at the least window too).
TEST_F(PagesFit, TheIntegrationEditorAndTheCodeHintFit) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_TRUE(x_.ok()) << x_.output();
  auto screens = testing::fit_screens();
  screens.push_back({900, 600, "de"});
  for (const auto& screen : screens) {
    SCOPED_TRACE(screen.name());
    using testing::text_of;
    const auto t = testing::catalogue_of(screen.lang);
    const std::string script = "frames 3\npress " + text_of(t, "s3.new_integration_button") + "\nframes 3\n" +
                               look("editor") + look("providers") + look("azure") + look("ticked") + look("s3-list") +
                               look("s3") + look("receive") + "idle 300\nclose\n";
    ASSERT_NO_FATAL_FAILURE(start(screen, "storages", script));
    const std::string provider_field = "field:" + text_of(t, "s3.provider") + " *";
    const Look editor = seen("editor");
    expect_fits(editor);
    const auto combo = editor.button(provider_field);
    ASSERT_TRUE(combo) << testing::joined_lines(editor.texts);
    click(*combo);
    go("editor");

    const Look providers = seen("providers");
    const auto azure = providers.button("Azure Blob Storage");
    ASSERT_TRUE(azure) << testing::joined_lines(providers.texts);
    click(*azure);
    go("providers");

    const std::string allow = text_of(t, "s3.allow_http");
    const std::string hint = text_of(t, "s3.endpoint_hint_aws");
    const Look chosen = seen("azure");
    expect_fits(chosen);
    EXPECT_TRUE(chosen.drew(hint)) << "the endpoint's hint is not drawn whole:\n" << testing::joined_lines(chosen.texts);
    const auto box = chosen.button(allow);
    ASSERT_TRUE(box) << testing::joined_lines(chosen.texts);
    click(*box);
    go("azure");

    const Look ticked = seen("ticked");
    expect_fits(ticked);
    EXPECT_TRUE(ticked.drew(text_of(t, "s3.http_warning"))) << "the box did not tick:\n" << testing::joined_lines(ticked.texts);
    const auto again = ticked.button(provider_field);
    ASSERT_TRUE(again);
    click(*again);
    go("ticked");

    const Look list = seen("s3-list");
    const auto s3 = list.button("Amazon S3");
    ASSERT_TRUE(s3) << testing::joined_lines(list.texts);
    click(*s3);
    go("s3-list");

    // Amazon S3 has the third option, the integrity check.
    const Look s3_form = seen("s3");
    expect_fits(s3_form);
    EXPECT_TRUE(s3_form.button(text_of(t, "s3.checksum"))) << testing::joined_lines(s3_form.texts);
    key("ctrl+2");
    go("s3");

    const Look receive = seen("receive");
    expect_fits(receive);
    EXPECT_TRUE(receive.drew(text_of(t, "form.code_min", {{"n", "26"}}))) << testing::joined_lines(receive.texts);
    go("receive");
    ASSERT_NO_FATAL_FAILURE(finish());
  }
}

// The Request files page with a portal: the table's headers and its row's
// controls fit, and Escape closes the row's "•••" menu.
TEST_F(PagesFit, RequestPortalTableAndItsMenu) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_TRUE(x_.ok()) << x_.output();
  ASSERT_NO_FATAL_FAILURE(sign_in());
  for (const auto& screen : testing::fit_screens()) {
    SCOPED_TRACE(screen.name());
    using testing::text_of;
    const auto t = testing::catalogue_of(screen.lang);
    const std::string name = "Invoices " + screen.lang;
    // The cloud's root as the cloud page names it, in the window's language.
    const std::string root = text_of(t, "cloud.root") + "/";
    const std::string script = "wait 60000 " + text_of(t, "request.new_portal") + "\nframes 3\npress " +
                               text_of(t, "request.new_portal") + "\nframes 3\ntype " + name +
                               "\nframes 2\npress \u2026\nwait 30000 " + root + "\nframes 3\n" + look("picker") +
                               "press " + text_of(t, "request.create") + "\nwait 60000 " + name + "\nframes 5\n" +
                               look("portals") + look("portal-menu") + look("portal-menu-closed") + "idle 300\nclose\n";
    ASSERT_NO_FATAL_FAILURE(start(screen, "request", script));
    const Look picker = seen("picker");
    EXPECT_TRUE(picker.drew(root)) << testing::joined_lines(picker.texts);
    expect_fits(picker);
    key("Escape");
    go("picker");
    const Look portals = seen("portals");
    expect_fits(portals);
    std::optional<testing::DrawnButton> menu;
    for (const auto& b : portals.buttons)
      if (b.text == "\u2022\u2022\u2022" && (!menu || b.y > menu->y)) menu = b;
    ASSERT_TRUE(menu) << "no row menu in the portal table";
    click(*menu);
    go("portals");
    const std::string edit = text_of(t, "common.edit");
    const Look open = seen("portal-menu");
    EXPECT_TRUE(open.drew(edit)) << testing::joined_lines(open.texts);
    expect_fits(open);
    key("Escape");
    go("portal-menu");
    const Look closed = seen("portal-menu-closed");
    EXPECT_FALSE(closed.drew(edit)) << "Escape left the portal's menu open";
    go("portal-menu-closed");
    ASSERT_NO_FATAL_FAILURE(finish());
  }
}

// The hub is away when the window opens the Request files page: the page
// says why it has nothing; once the hub is back the page loads on its own,
// and the error of that moment goes with the list loaded. A click on New
// portal then opens the editor.
TEST_F(PagesFit, ARequestErrorOfAnAbsentHubGoesOnceTheListLoads) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_TRUE(x_.ok()) << x_.output();
  ASSERT_NO_FATAL_FAILURE(sign_in());
  using testing::text_of;
  const testing::WindowScreen screen{900, 600, "ru"};
  const auto t = testing::catalogue_of(screen.lang);
  const std::string retry = text_of(t, "request.retry");
  signal_.stop();
  const std::string script = "wait 60000 " + retry + "\nframes 3\n" + look("away") + "wait 90000 " +
                             text_of(t, "request.empty_title") + "\nframes 5\n" + look("back") + look("editor") +
                             "idle 300\nclose\n";
  ASSERT_NO_FATAL_FAILURE(start(screen, "request", script));
  const Look away = seen("away");
  ASSERT_TRUE(away.button(retry)) << testing::joined_lines(away.texts);
  EXPECT_TRUE(away.drew_part("\u2715 ")) << testing::joined_lines(away.texts);
  signal_.restart();
  go("away");
  const Look back = seen("back");
  EXPECT_FALSE(back.button(retry)) << "the error of the absent hub stayed:\n" << testing::joined_lines(back.texts);
  EXPECT_FALSE(back.drew_part("\u2715 ")) << testing::joined_lines(back.texts);
  expect_fits(back);
  const auto create = back.first(text_of(t, "request.new_portal"));
  ASSERT_TRUE(create) << testing::joined_lines(back.texts);
  click(*create);
  go("back");
  const Look editor = seen("editor");
  // The editor, its Create off until the portal has a name.
  EXPECT_TRUE(editor.drew(text_of(t, "request.create"))) << testing::joined_lines(editor.texts);
  expect_fits(editor);
  go("editor");
  ASSERT_NO_FATAL_FAILURE(finish());
}

// An upload's notice on the Cloud page, then another language chosen in
// the settings with the pointer: back on the Cloud page the notice reads in
// that language, not in the one it was made in.
TEST_F(PagesFit, ACloudNoticeFollowsTheWindowsLanguage) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_TRUE(x_.ok()) << x_.output();
  ASSERT_NO_FATAL_FAILURE(sign_in());
  using testing::text_of;
  const testing::WindowScreen screen{1280, 940, "en"};
  const auto en = testing::catalogue_of("en"), pl = testing::catalogue_of("pl");
  const std::string uploaded_en = text_of(en, "s3.uploaded", {{"name", "a.txt"}});
  const std::string uploaded_pl = text_of(pl, "s3.uploaded", {{"name", "a.txt"}});
  const std::string script = "wait 60000 " + text_of(en, "cloud.files") + "\nframes 5\n" + look("empty") + "wait 60000 " +
                             uploaded_en + "\nframes 3\n" + look("files") + look("settings") + look("languages") +
                             look("polish") + look("cloud-pl") + "idle 300\nclose\n";
  ASSERT_NO_FATAL_FAILURE(start(screen, "cloud", script));
  const auto step = [&](const char* name, const std::string& item) {
    const Look l = seen(name);
    const auto b = l.button(item);
    ASSERT_TRUE(b) << item << "\n" << testing::joined_lines(l.texts);
    click(*b);
    go(name);
  };
  ASSERT_NO_FATAL_FAILURE(step("empty", text_of(en, "s3.upload_file")));
  {
    const Look files = seen("files");
    EXPECT_TRUE(files.drew("\u2713 " + uploaded_en)) << testing::joined_lines(files.texts);
  }
  // "files" is looked at again by the step: the same files, the nav's Settings.
  ASSERT_NO_FATAL_FAILURE(step("files", text_of(en, "settings.title")));
  ASSERT_NO_FATAL_FAILURE(step("settings", "language"));
  ASSERT_NO_FATAL_FAILURE(step("languages", "Polski"));
  ASSERT_NO_FATAL_FAILURE(step("polish", "zorvaCloud"));
  const Look cloud = seen("cloud-pl");
  EXPECT_TRUE(cloud.drew("\u2713 " + uploaded_pl)) << testing::joined_lines(cloud.texts);
  EXPECT_FALSE(cloud.drew_part(uploaded_en)) << testing::joined_lines(cloud.texts);
  expect_fits(cloud);
  go("cloud-pl");
  ASSERT_NO_FATAL_FAILURE(finish());
}

// The cloud speed test against a server without a QUIC plane, QUIC uploads
// switched on by a click: the QUIC card says "not available" in the
// window's language, not a rate of 0; the result window fits.
TEST_F(PagesFit, TheCloudSpeedTestWithoutAQuicPlaneSaysNotAvailable) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_TRUE(x_.ok()) << x_.output();
  ASSERT_NO_FATAL_FAILURE(sign_in());
  using testing::text_of;
  const testing::WindowScreen screen{900, 600, "ru"};
  const auto t = testing::catalogue_of(screen.lang);
  const std::string script = "wait 60000 " + text_of(t, "cloud.files") + "\nframes 5\n" + look("page") + look("quic") +
                             "wait 180000 " + text_of(t, "cloud.st_download") + "\nframes 5\n" + look("result") +
                             "idle 300\nclose\n";
  ASSERT_NO_FATAL_FAILURE(start(screen, "cloud", script));
  const Look page = seen("page");
  const auto toggle = page.button(text_of(t, "cloud.quic_toggle"));
  ASSERT_TRUE(toggle) << testing::joined_lines(page.texts);
  click(*toggle);
  go("page");
  const Look quic = seen("quic");
  const auto run = quic.button(text_of(t, "cloud.speedtest"));
  ASSERT_TRUE(run) << testing::joined_lines(quic.texts);
  click(*run);
  go("quic");
  const Look result = seen("result");
  // The QUIC card, from its title to its "1 connection": no rate in it.
  const auto& drawn = result.texts;
  const auto title = std::find(drawn.begin(), drawn.end(), text_of(t, "cloud.st_quic"));
  ASSERT_NE(title, drawn.end()) << testing::joined_lines(drawn);
  const auto card_end = std::find(title, drawn.end(), text_of(t, "cloud.st_one_conn"));
  ASSERT_NE(card_end, drawn.end()) << testing::joined_lines(drawn);
  EXPECT_NE(std::find(title, card_end, text_of(t, "cloud.st_not_available")), card_end) << testing::joined_lines(drawn);
  EXPECT_TRUE(std::none_of(title, card_end, [](const std::string& l) { return l.ends_with("bps"); }))
      << testing::joined_lines(drawn);
  expect_fits(result);
  go("result");
  ASSERT_NO_FATAL_FAILURE(finish());
}

// A second account: the tag client with its own bearer token.
rt::Awaitable<Result<std::string>> fixed_token(std::string token) { co_return token; }
struct Peer {
  explicit Peer(const std::string& signal_url, std::string token) {
    tag::TagClientOptions o;
    o.token = [token] { return fixed_token(token); };
    client = tag::new_tag_client(signal_url, std::move(o));
  }
  template <class T>
  T run(rt::Awaitable<T> call) {
    return rt_.block_on(std::move(call));
  }
  tag::TagClient client;
  rt::Runtime rt_{1};
};
std::string key_text(char c) { return std::string(43, c) + "="; }

// The pixels of `img` within `r` points of window point (x, y) horizontally
// and 6 vertically that are near colour `c`.
int pixels_near(const RgbaImage& img, int x, int y, int r, const std::array<int, 3>& c) {
  int n = 0;
  for (int yy = std::max(y - 6, 0); yy < std::min(y + 6, img.height); ++yy)
    for (int xx = std::max(x - r, 0); xx < std::min(x + r, img.width); ++xx) n += near(pixel(img, xx, yy), c, 40);
  return n;
}

// The Contacts page: a request arriving from another tag is answered on
// its indented row, the chat's composer and its "⋮" menu fit (Remove
// contact in the error colour, Escape closes the menu); in the add field
// Enter submits: a tag that breaks the rule gets the rule's hint in the
// window's language; a good one that the service refuses is never said to
// be sent: until the answer the line under the field waits for the service,
// and then the page names the refusal alone.
TEST_F(PagesFit, ContactsAddRowAnswerRowAndChatMenu) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_TRUE(x_.ok()) << x_.output();
  ASSERT_NO_FATAL_FAILURE(sign_in());
  {
    rt::Runtime r(1);
    auto claimed = r.block_on(tag::claim_tag(tag::new_tag_client(signal_.url()), "ann_1", key_text('A')));
    ASSERT_TRUE(claimed) << tag::tag_error_message(claimed.error());
  }
  const std::vector<std::pair<std::string, std::string>> askers = {{"u-bob", "bob_1"}, {"u-cy", "cy_1"}};
  const auto screens = testing::fit_screens();
  for (std::size_t run = 0; run < screens.size(); ++run) {
    const auto& screen = screens[run];
    SCOPED_TRACE(screen.name());
    using testing::text_of;
    const auto t = testing::catalogue_of(screen.lang);
    const std::string asker = askers[run].second;
    Peer peer(signal_.url(), idp_.token(askers[run].first));
    ASSERT_TRUE(peer.run(tag::claim_tag(peer.client, asker, key_text(static_cast<char>('B' + run)))));
    ASSERT_TRUE(peer.run(tag::request_contact(peer.client, "ann_1")));
    const std::string accept = text_of(t, "chat.accept");
    const std::string script = "wait 60000 @" + asker + "\nwait 30000 " + text_of(t, "chat.pending_in") + "\n" +
                               look("pending") + "wait 30000 \u25CB @" + asker + "\nframes 3\n" + look("trusted") +
                               look("chat") + look("chat-menu") + look("menu-closed") + look("hint") + look("sent") +
                               "idle 2000\n" + look("refused") + "idle 300\nclose\n";
    ASSERT_NO_FATAL_FAILURE(start(screen, "contacts", script, {{"tag", "on"}}));

    const Look pending = seen("pending");
    expect_fits(pending);
    const auto accept_button = pending.button(accept);
    ASSERT_TRUE(accept_button) << testing::joined_lines(pending.texts);
    click(*accept_button);
    go("pending");

    const Look trusted = seen("trusted");
    std::optional<testing::DrawnButton> row;
    for (const auto& b : trusted.buttons)
      if (b.text.find("@" + asker) != std::string::npos) row = b;
    ASSERT_TRUE(row) << testing::joined_lines(trusted.texts);
    click(*row);
    go("trusted");

    // The open chat: the composer and its Send keep inside the pane.
    const Look chat = seen("chat");
    expect_fits(chat);
    // Send (disabled while the field is empty) on the composer's line.
    const auto composer = chat.button("field:composer");
    const auto send = chat.button("(disabled) " + text_of(t, "chat.send"));
    ASSERT_TRUE(send && composer) << testing::joined_lines(chat.texts);
    EXPECT_LT(std::abs(send->y - composer->y), 4);
    const auto more = chat.button("\u22EE");
    ASSERT_TRUE(more);
    click(*more);
    go("chat");

    const std::string remove = text_of(t, "chat.remove");
    const Look menu = seen("chat-menu");
    expect_fits(menu);
    const auto remove_item = menu.button(remove);
    ASSERT_TRUE(remove_item) << testing::joined_lines(menu.texts);
    EXPECT_GE(pixels_near(picture(dir_ / "chat-menu.png"), remove_item->x, remove_item->y, 100, {0xC4, 0x2B, 0x1C}), 12)
        << "\"" << remove << "\" is not in the error colour";
    key("Escape");
    go("chat-menu");

    // Escape closed the menu; a tag with two at signs typed into the add
    // field and Enter.
    const Look closed = seen("menu-closed");
    EXPECT_FALSE(closed.drew(remove)) << "Escape left the menu open";
    const auto field = closed.button("field:add-contact");
    const auto plus = closed.button("(disabled) +");
    ASSERT_TRUE(field) << testing::joined_lines(closed.texts);
    ASSERT_TRUE(plus) << "no \"+\" button";
    EXPECT_LT(std::abs(plus->y - field->y), 4) << "the \"+\" is not beside the field";
    EXPECT_GT(plus->x, field->x);
    click(*field);
    type("@@alice");
    key("Return");
    go("menu-closed");

    const Look hint = seen("hint");
    EXPECT_TRUE(hint.drew(text_of(t, "tag.format_hint"))) << testing::joined_lines(hint.texts);
    EXPECT_TRUE(hint.drew("@@alice")) << "the field keeps what was typed";
    expect_fits(hint);
    // A tag nobody has, with a capital and blanks: sent with Enter.
    for (int i = 0; i < 7; ++i) key("BackSpace");
    type(" @Nobody_9 ");
    key("Return");
    go("hint");

    const std::string sent_text = text_of(t, "chat.add_sent", {{"tag", "@nobody_9"}});
    const std::string waiting = text_of(t, "common.waiting_for");
    const std::string waiting_head = waiting.substr(0, waiting.find("{server}"));
    const Look sent = seen("sent");
    EXPECT_FALSE(sent.drew(sent_text)) << "sent before the service answered:\n" << testing::joined_lines(sent.texts);
    EXPECT_FALSE(sent.drew_part("Nobody_9")) << "the field was not emptied";
    go("sent");

    // The service refused it: the page says so, and nothing says that the
    // request went, nor that it still waits.
    const Look refused = seen("refused");
    EXPECT_TRUE(refused.drew_part("@nobody_9: " + text_of(t, "contacts.not_found"))) << testing::joined_lines(refused.texts);
    EXPECT_FALSE(refused.drew(sent_text)) << testing::joined_lines(refused.texts);
    EXPECT_FALSE(refused.drew_part(waiting_head)) << testing::joined_lines(refused.texts);
    expect_fits(refused);
    go("refused");
    ASSERT_NO_FATAL_FAILURE(finish());
  }
}

// A contact request from a tag of 29 letters arrives live while the window
// shows the Send page, at both screens (the least window in Russian, the
// default one in English): its notification card at the top right wraps its
// text before the close button. The layout record finds no text past its
// card and none that runs under the button; on the screen, the strip
// between the text and the button holds no ink while the title's second
// line does. The close button, clicked with the real pointer where it is
// drawn, takes the card away without opening the chat.
TEST_F(PagesFit, ANotificationCardsTextWrapsBeforeItsCloseButton) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_TRUE(x_.ok()) << x_.output();
  ASSERT_NO_FATAL_FAILURE(sign_in());
  // The headless window leaves the tag alone: the window under test is the
  // one whose inbox takes the request live.
  app.prefs.tag_enabled = false;
  idle_frames(3);
  {
    rt::Runtime r(1);
    auto claimed = r.block_on(tag::claim_tag(tag::new_tag_client(signal_.url()), "ann_1", key_text('A')));
    ASSERT_TRUE(claimed) << tag::tag_error_message(claimed.error());
  }
  const std::vector<std::pair<std::string, std::string>> askers = {{"u-bob", "anastasia_konstantinopolskaya"},
                                                                   {"u-cy", "konstantin_vasilyevich_petrov"}};
  const auto screens = testing::fit_screens();
  for (std::size_t run = 0; run < screens.size(); ++run) {
    const auto& screen = screens[run];
    SCOPED_TRACE(screen.name());
    const auto t = testing::catalogue_of(screen.lang);
    const std::string asker = askers[run].second;
    const std::string title = testing::text_of(t, "chat.contact_request_notif", {{"tag", "@" + asker}});
    Peer peer(signal_.url(), idp_.token(askers[run].first));
    ASSERT_TRUE(peer.run(tag::claim_tag(peer.client, asker, key_text(static_cast<char>('B' + run)))));
    signal_.skip_log();
    const std::string script = "wait 90000 " + title + "\n" + look("card") + look("closed") + "close\n";
    ASSERT_NO_FATAL_FAILURE(start(screen, "send", script, {{"tag", "on"}}));
    // The request is made once the window's inbox is subscribed, so that it
    // arrives live (a replayed one raises no card).
    ASSERT_TRUE(signal_.log_shows("\"tag_sub\"", std::chrono::seconds(90))) << gui_->output();
    ASSERT_TRUE(peer.run(tag::request_contact(peer.client, "ann_1")));

    const Look card = seen("card");
    ASSERT_TRUE(card.ok);
    const auto shown_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(card.drew(title)) << testing::joined_lines(card.texts);
    expect_fits(card);
    std::optional<testing::DrawnButton> close;
    for (const auto& b : card.buttons)
      if (b.text == "\u2715" && b.x > screen.width - 322 && b.y < 46 + 60) close = b;
    ASSERT_TRUE(close) << "no close button at the card's top right";
    // The screen: the strip just left of the close button, along the
    // title's first line, is the card's own colour; the title goes on in a
    // second line below it.
    const RgbaImage img = picture(dir_ / "card.png");
    ASSERT_GT(img.width, close->x);
    const auto ink = [&](int x0, int x1, int y0, int y1) {
      int n = 0;
      for (int y = std::max(y0, 0); y < std::min(y1, img.height); ++y)
        for (int x = std::max(x0, 0); x < std::min(x1, img.width); ++x) {
          const auto px = pixel(img, x, y);
          n += px[0] + px[1] + px[2] < 3 * 160;
        }
      return n;
    };
    // The button is 2 x 12 points of padding around its glyph wide, and 8
    // points of spacing part it from the text.
    const int button_left = close->x - 16;
    EXPECT_EQ(ink(button_left - 6, button_left - 1, close->y - 8, close->y + 8), 0)
        << "the title runs on under the close button; see " << (artifacts_ / (screen.name() + "-card.png"));
    EXPECT_GT(ink(button_left - 200, button_left - 8, close->y + 14, close->y + 30), 0)
        << "the title has no second line; see " << (artifacts_ / (screen.name() + "-card.png"));

    click(*close);
    go("card");
    // The frames after the click no longer show the card, long before it
    // would have gone by itself (8 s after it came).
    const Look closed = seen("closed");
    EXPECT_LT(std::chrono::steady_clock::now() - shown_at, std::chrono::seconds(6))
        << "too late to tell the close button's work from the card's own end";
    EXPECT_FALSE(closed.drew(title)) << testing::joined_lines(closed.texts);
    EXPECT_FALSE(closed.button("field:add-contact")) << "the click on the close button opened the chat";
    go("closed");
    ASSERT_NO_FATAL_FAILURE(finish());
  }
}

// Signed in, at the least window in German and in Russian, clicked with
// the real pointer: a pending offer from a tag of 32 letters with a long
// file name keeps Decline and Accept inside its card (its words cut before
// them show whole on hover); on the Cloud page the share dialog shows its
// download limit's hint whole, the table of shared links keeps its last
// column and its "•••" inside the card (no sideways scroll), and the edit
// dialog's limit hint is whole too. At every look the layout record is
// empty.
TEST_F(PagesFit, ATagOfferAndTheSharedLinksKeepTheirTextsWhole) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_TRUE(x_.ok()) << x_.output();
  ASSERT_NO_FATAL_FAILURE(sign_in());
  app.prefs.tag_enabled = false;
  idle_frames(3);
  const std::string sender = "konstantin_vasilyevich_petrov_42";
  const std::string long_name = "Jahresabschlussbericht_der_Geschaeftsfuehrung_2024_endgueltig.pdf";
  {
    rt::Runtime r(1);
    auto claimed = r.block_on(tag::claim_tag(tag::new_tag_client(signal_.url()), "ann_1", key_text('A')));
    ASSERT_TRUE(claimed) << tag::tag_error_message(claimed.error());
  }
  Peer bob(signal_.url(), idp_.token("u-bob"));
  ASSERT_TRUE(bob.run(tag::claim_tag(bob.client, sender, key_text('B'))));
  {
    auto offered = bob.run(tag::create_offer(bob.client, "ann_1", {{long_name, 123456789}}, 123456789));
    ASSERT_TRUE(offered) << tag::tag_error_message(offered.error());
  }
  for (const WindowScreen screen : {WindowScreen{900, 600, "de"}, WindowScreen{900, 600, "ru"}}) {
    SCOPED_TRACE(screen.name());
    using testing::text_of;
    const auto t = testing::catalogue_of(screen.lang);
    const std::string file = "share-" + screen.lang + ".txt";
    std::ofstream(dir_ / "local" / file) << "to be shared";
    std::ofstream(dir_ / "picker.sh") << "#!/bin/sh\necho " << (dir_ / "local" / file).string() << "\n";
    const std::string script = "wait 60000 @" + sender + "\nframes 3\n" + look("offer") + "wait 60000 " +
                               text_of(t, "cloud.files") + "\nframes 5\n" + look("cloud") + "wait 60000 " +
                               text_of(t, "s3.uploaded", {{"name", file}}) + "\nframes 3\n" + look("files") +
                               look("selected") + look("menu") + look("share") + "wait 30000 " +
                               text_of(t, "cloud.share_created") + "\nframes 3\n" + look("created") + look("closed") +
                               "wait 30000 " + text_of(t, "cloud.column_actions") + "\nframes 3\n" + look("shares") + look("share-menu") + look("edit") + "idle 300\nclose\n";
    ASSERT_NO_FATAL_FAILURE(start(screen, "receive", script, {{"tag", "on"}}));

    const Look offer = seen("offer");
    expect_fits(offer);
    const auto accept = offer.button(text_of(t, "offer.accept"));
    const auto decline = offer.button(text_of(t, "offer.decline"));
    ASSERT_TRUE(accept && decline) << testing::joined_lines(offer.texts);
    EXPECT_LT(accept->x, screen.width - 20) << "Accept runs past the card";
    EXPECT_GT(accept->x, decline->x);
    EXPECT_TRUE(offer.drew(text_of(t, "offer.unknown_sender"))) << testing::joined_lines(offer.texts);
    const auto cloud = offer.button(text_of(t, "cloud.title"));
    ASSERT_TRUE(cloud);
    click(*cloud);
    go("offer");

    const auto step = [&](const char* name, const std::string& item) {
      const Look l = seen(name);
      expect_fits(l);
      const auto b = l.first(item);
      ASSERT_TRUE(b) << item << "\n" << testing::joined_lines(l.texts);
      click(*b);
      go(name);
    };
    ASSERT_NO_FATAL_FAILURE(step("cloud", text_of(t, "s3.upload_file")));
    ASSERT_NO_FATAL_FAILURE(step("files", ui::display_text("\U0001F4C4 " + file)));
    {
      // The toolbar's menu of the selection.
      const Look selected = seen("selected");
      expect_fits(selected);
      const auto more = selected.button("\u2022\u2022\u2022");
      ASSERT_TRUE(more) << testing::joined_lines(selected.texts);
      click(*more);
      go("selected");
    }
    ASSERT_NO_FATAL_FAILURE(step("menu", text_of(t, "cloud.share")));
    // The share dialog: the download limit's hint whole.
    {
      const Look share = seen("share");
      EXPECT_TRUE(share.drew(text_of(t, "cloud.unlimited"))) << testing::joined_lines(share.texts);
      expect_fits(share);
      const auto create = share.button(text_of(t, "cloud.share_create"));
      ASSERT_TRUE(create) << testing::joined_lines(share.texts);
      click(*create);
      go("share");
    }
    ASSERT_NO_FATAL_FAILURE(step("created", text_of(t, "common.close")));
    {
      // The tab of the links, whatever count it shows yet.
      const std::string links = t.at("cloud.shared_links_count");
      const Look closed = seen("closed");
      expect_fits(closed);
      const auto tab = closed.button_starting(ui::display_text(links.substr(0, links.find("{n}"))));
      ASSERT_TRUE(tab) << testing::joined_lines(closed.texts);
      click(*tab);
      go("closed");
    }
    // The table of links: its last column and the row's "•••" inside.
    {
      const Look shares = seen("shares");
      expect_fits(shares);
      EXPECT_TRUE(shares.drew(text_of(t, "cloud.column_actions"))) << testing::joined_lines(shares.texts);
      std::optional<testing::DrawnButton> more;
      for (const auto& b : shares.buttons)
        if (b.text == "\u2022\u2022\u2022") more = b;
      ASSERT_TRUE(more) << testing::joined_lines(shares.texts);
      EXPECT_LT(more->x, screen.width - 20) << "the row's menu lies past the card";
      click(*more);
      go("shares");
    }
    ASSERT_NO_FATAL_FAILURE(step("share-menu", text_of(t, "cloud.edit_share")));
    const Look edit = seen("edit");
    EXPECT_TRUE(edit.drew(text_of(t, "cloud.keep_current"))) << testing::joined_lines(edit.texts);
    expect_fits(edit);
    key("Escape");
    go("edit");
    ASSERT_NO_FATAL_FAILURE(finish());
  }
}

// A contact request sent from the add row: its confirmation stays under
// the field while the request waits, and goes once the contact accepted it
// (before, it stayed until the window was started again). The tag typed
// with the real keyboard, the chat opened with the real pointer.
TEST_F(PagesFit, ARequestSentLineGoesOnceTheContactAccepts) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_TRUE(x_.ok()) << x_.output();
  ASSERT_NO_FATAL_FAILURE(sign_in());
  {
    rt::Runtime r(1);
    auto claimed = r.block_on(tag::claim_tag(tag::new_tag_client(signal_.url()), "ann_1", key_text('A')));
    ASSERT_TRUE(claimed) << tag::tag_error_message(claimed.error());
  }
  Peer cy(signal_.url(), idp_.token("u-cy"));
  ASSERT_TRUE(cy.run(tag::claim_tag(cy.client, "cy_1", key_text('C'))));
  using testing::text_of;
  const WindowScreen screen{900, 600, "de"};
  const auto t = testing::catalogue_of(screen.lang);
  const std::string sent = text_of(t, "chat.add_sent", {{"tag", "@cy_1"}});
  const std::string script = "wait 60000 " + text_of(t, "chat.add_placeholder") + "\nframes 3\n" + look("empty") +
                             "wait 30000 " + sent + "\nframes 3\n" + look("sent") + "wait 60000 \u25CB @cy_1\nframes 5\n" +
                             look("accepted") + look("chat") + "idle 300\nclose\n";
  ASSERT_NO_FATAL_FAILURE(start(screen, "contacts", script, {{"tag", "on"}}));
  const Look empty = seen("empty");
  const auto field = empty.button("field:add-contact");
  ASSERT_TRUE(field) << testing::joined_lines(empty.texts);
  click(*field);
  type("@cy_1");
  key("Return");
  go("empty");

  const Look waiting = seen("sent");
  EXPECT_TRUE(waiting.drew(sent)) << testing::joined_lines(waiting.texts);
  ASSERT_TRUE(cy.run(tag::accept_contact(cy.client, "ann_1")));
  go("sent");

  const Look accepted = seen("accepted");
  EXPECT_FALSE(accepted.drew(sent)) << "the request was answered, its line stayed:\n" << testing::joined_lines(accepted.texts);
  std::optional<testing::DrawnButton> row;
  for (const auto& b : accepted.buttons)
    if (b.text.find("@cy_1") != std::string::npos) row = b;
  ASSERT_TRUE(row) << testing::joined_lines(accepted.texts);
  click(*row);
  go("accepted");
  const Look chat = seen("chat");
  EXPECT_TRUE(chat.button("field:composer")) << testing::joined_lines(chat.texts);
  EXPECT_FALSE(chat.drew(sent)) << testing::joined_lines(chat.texts);
  go("chat");
  ASSERT_NO_FATAL_FAILURE(finish());
}

// Without a cloud status the Account & usage window has nothing to show:
// its open flag goes, and no window says "connecting".
TEST_F(HeadlessFrames, TheAccountWindowWithoutACloudStatusClosesItsFlag) {
  set_transfer_mode(app, Page::Cloud);
  idle_frames(3);
  ASSERT_TRUE(app.cloud_page);
  ASSERT_FALSE(app.cloud_page->status);
  app.show_cloud_account = true;
  idle_frames(2);
  EXPECT_FALSE(app.show_cloud_account);
  EXPECT_FALSE(contains(texts, "Account & usage"));
  EXPECT_FALSE(contains(texts, "connecting to your cloud\u2026"));
  EXPECT_FALSE(app.modal_active) << "the page stays usable";
}

// The chat's transfer card, frames of the real update at both screens: while
// a transfer with the open chat's peer runs, its "Open activity" and its
// progress bar keep inside the card. (A transfer long enough to look at
// under a window is not needed for the card's layout: the card is drawn
// from the transfer's shared state alone.)
TEST_F(PagesFit, TheChatTransferCardKeepsItsControlsInside) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  app.signal_url = app.prefs.signal = signal_.url();
  {
    rt::Runtime r(1);
    auto claimed = r.block_on(tag::claim_tag(tag::new_tag_client(signal_.url()), "ann_1", key_text('A')));
    ASSERT_TRUE(claimed) << tag::tag_error_message(claimed.error());
  }
  Peer bob(signal_.url(), idp_.token("u-bob"));
  ASSERT_TRUE(bob.run(tag::claim_tag(bob.client, "bob_1", key_text('B'))));
  ASSERT_TRUE(bob.run(tag::request_contact(bob.client, "ann_1")));
  open_view(app, View::Contacts);
  ASSERT_TRUE(wait_text(translate("chat.pending_in")));
  ASSERT_TRUE(press(translate("chat.accept")));
  ASSERT_TRUE(wait_until([&] {
    if (!app.contacts_tab) return false;
    for (const auto& c : app.contacts_tab->contacts)
      if (c.tag == "bob_1" && c.state == tag::ContactState::Trusted) return true;
    return false;
  }));
  app.contacts_tab->chat.selected = "bob_1";
  {
    std::lock_guard lk(app.progress->mutex);
    app.progress->value.phase = Phase::Transferring;
  }
  {
    std::lock_guard lk(app.session_peer->mutex);
    app.session_peer->value = SessionPeer{"bob_1", true};
  }
  for (const auto& screen : testing::fit_screens()) {
    SCOPED_TRACE(screen.name());
    set_language(screen.lang);
    ImGui::GetIO().DisplaySize = ImVec2(static_cast<float>(screen.width), static_cast<float>(screen.height));
    const auto t = testing::catalogue_of(screen.lang);
    ASSERT_TRUE(wait_text(testing::text_of(t, "chat.transfer_active")));
    idle_frames(3);
    const std::string open = testing::text_of(t, "activity.open");
    EXPECT_TRUE(std::any_of(buttons.begin(), buttons.end(), [&](const ui::LoggedButton& b) { return b.text == open; }));
    std::string all;
    for (const auto& c : cuts)
      all += "  " + std::to_string(static_cast<int>(c.x0)) + " " + std::to_string(static_cast<int>(c.x1)) + " edge " +
             std::to_string(static_cast<int>(c.edge)) + " " + c.text + "\n";
    EXPECT_TRUE(cuts.empty()) << "drawn past its container:\n" << all;
  }
  {
    std::lock_guard lk(app.progress->mutex);
    app.progress->value.phase = Phase::Idle;
  }
}

// Frames of the real update in all nine languages at the least window, at
// 1100 x 700 and at the default one: the signed-in pages with their content (a file selected in the cloud, the
// integration editor, a portal, a trusted contact's chat) and every
// settings section draw nothing past its container.
TEST_F(PagesFit, EveryPageFitsInEveryLanguageAtThreeSizes) {
  zorva::test::EnvVar picker("ZORVA_PICKER_CMD", (dir_ / "picker.sh").string());
  ASSERT_NO_FATAL_FAILURE(sign_in());
  app.signal_url = app.prefs.signal = signal_.url();
  const auto drawn = [&] {
    std::string all;
    for (const auto& b : buttons) all += "  " + b.text + (b.enabled ? "" : " (disabled)") + "\n";
    return all;
  };
  // A trusted contact with its chat open.
  {
    rt::Runtime r(1);
    auto claimed = r.block_on(tag::claim_tag(tag::new_tag_client(signal_.url()), "ann_1", key_text('A')));
    ASSERT_TRUE(claimed) << tag::tag_error_message(claimed.error());
  }
  Peer bob(signal_.url(), idp_.token("u-bob"));
  ASSERT_TRUE(bob.run(tag::claim_tag(bob.client, "bob_1", key_text('B'))));
  ASSERT_TRUE(bob.run(tag::request_contact(bob.client, "ann_1")));
  open_view(app, View::Contacts);
  ASSERT_TRUE(wait_text("Wants to connect:"));
  ASSERT_TRUE(press("Accept"));
  ASSERT_TRUE(wait_text("\u25CB @bob_1"));
  app.contacts_tab->chat.selected = "bob_1";
  // A file in the cloud, selected.
  app.show_contacts = false;
  set_transfer_mode(app, Page::Cloud);
  ASSERT_TRUE(wait_text("This folder is empty"));
  ASSERT_TRUE(press(ui::display_text("\u2B06 Upload file\u2026")));
  ASSERT_TRUE(wait_text("Uploaded a.txt"));
  ASSERT_TRUE(wait_text("11 B"));
  ASSERT_TRUE(press(ui::display_text("\U0001F4C4 a.txt")));
  // The integration editor, for a local folder (the connected browser is
  // for the window test to look at).
  set_transfer_mode(app, Page::Connections);
  ASSERT_TRUE(press("+ New integration")) << drawn();
  ASSERT_TRUE(app.storage_state && app.storage_state->form);
  app.storage_state->form->provider_id = "local-mount";
  app.storage_state->form->endpoint.clear();
  // A portal.
  set_transfer_mode(app, Page::Requests);
  ASSERT_TRUE(wait_text("Create your first portal"));
  ASSERT_TRUE(press("New portal")) << drawn();
  ASSERT_TRUE(app.requests);
  // The name field holds the keyboard (and its own copy of the text) once
  // the editor opens: it lets go before the name is written.
  ImGui::ClearActiveID();
  app.requests->editor.name = "Invoices of the month";
  idle_frames(1);
  ASSERT_TRUE(press("Create portal")) << drawn();
  ASSERT_TRUE(wait_text("Portal created")) << testing::joined_lines(texts);

  struct View_ {
    const char* name;
    std::function<void()> open;
  };
  // The editor for each kind of store: its options column (ticked, the
  // plain-HTTP warning shows too), the endpoint's hint while it is empty.
  const auto editor_for = [&](const char* provider) {
    return [&, provider] {
      set_transfer_mode(app, Page::Connections);
      auto& f = *app.storage_state->form;
      f.provider_id = provider;
      f.endpoint.clear();
      f.allow_http = std::string_view(provider) == "azure-blob";
    };
  };
  const std::vector<View_> views = {
      {"cloud", [&] { set_transfer_mode(app, Page::Cloud); }},
      {"storages", [&] { set_transfer_mode(app, Page::Connections); }},
      {"editor-s3", editor_for("amazon-s3")},
      {"editor-minio", editor_for("minio")},
      {"editor-azure", editor_for("azure-blob")},
      {"editor-gcs", editor_for("google-cloud")},
      {"editor-local", editor_for("local-mount")},
      {"requests", [&] { set_transfer_mode(app, Page::Requests); }},
      {"contacts", [&] { open_view(app, View::Contacts); }},
      {"receive", [&] {
         set_transfer_mode(app, Page::Receive);
         app.code.clear();
       }},
      {"send", [&] { set_transfer_mode(app, Page::Send); }},
  };
  std::string report;
  // The window's spacing and padding, as the program sets them at start.
  apply_base_style(ImGui::GetStyle());
  // The least window, the one where German's Send still ran past the
  // composer, and the default one.
  for (const ImVec2 size : {ImVec2(900, 600), ImVec2(1100, 700), ImVec2(1280, 940)}) {
    ImGui::GetIO().DisplaySize = size;
    const std::string at = std::to_string(static_cast<int>(size.x)) + "x" + std::to_string(static_cast<int>(size.y));
    for (const auto& lang : kLanguages) {
      set_language(lang.code);
      const auto look_at = [&](const std::string& what) {
        idle_frames(12);
        for (const auto& c : cuts)
          report += "  " + at + " " + std::string(lang.code) + " " + what + ": " + std::to_string(static_cast<int>(c.x0)) +
                    ".." + std::to_string(static_cast<int>(c.x1)) + " past " + std::to_string(static_cast<int>(c.edge)) +
                    " " + c.text + "\n";
      };
      for (const auto& v : views) {
        app.show_settings = app.show_contacts = app.show_activity = false;
        v.open();
        look_at(v.name);
      }
      for (std::uint8_t section = 0; section < std::size(kSettingsSections); ++section) {
        open_view(app, View::Settings);
        app.settings_section = section;
        look_at(std::string(kSettingsSections[section]));
      }
      app.show_settings = false;
    }
  }
  set_language("en");
  EXPECT_TRUE(report.empty()) << "drawn past its container (x0..x1 past edge, text):\n" << report;
}

}  // namespace
}  // namespace zorva::gui
