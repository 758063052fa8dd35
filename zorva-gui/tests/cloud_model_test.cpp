// The cloud page's pure rules: paths and names, the share forms, selection
// and clipboard rules, the reducer of job results, and placing a finished
// download on disk.
#include "cloud/cloud_jobs.hpp"
#include "cloud/cloud_model.hpp"
#include "format/format.hpp"
#include "i18n/i18n.hpp"
#include "i18n/net_failure_text.hpp"
#include "storage/storage_state.hpp"

#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include <fstream>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;

// The default size suits tests that ignore sizes. The fixed last field lets UploadNameCheck
// compare a whole ConflictEntry, where the same number has to come back.
cl::Entry file(std::string name, std::uint64_t size = 10) { return {std::move(name), size, false, 1'700'000'000}; }
// Size 0 and no last field, so a folder can be told from a file by more than its flag.
cl::Entry folder(std::string name) { return {std::move(name), 0, true, std::nullopt}; }

TEST(CloudNames, PathsAndCopyNames) {
  struct {
    // Trailing slashes of the folder are dropped and one is put between the parts: "docs//" and
    // "a" give "docs/a". A folder of slashes alone counts as the root and adds nothing, while a
    // leading slash before a real segment stays, as "/x/" gives "/x/a".
    std::string_view folder, name, want;
  } joins[] = {{"", "a", "a"}, {"docs", "a", "docs/a"}, {"docs//", "a", "docs/a"}, {"/", "a", "a"}, {"/x/", "a", "/x/a"}};
  for (auto& c : joins) EXPECT_EQ(join_remote_path(c.folder, c.name), c.want) << c.folder;
  struct {
    // The last segment that isn't empty, so "a/b//" gives "b". The root has no name in either
    // spelling and gives an empty one.
    std::string_view folder, want;
  } lasts[] = {{"", ""}, {"/", ""}, {"docs", "docs"}, {"docs/", "docs"}, {"a/b/c", "c"}, {"a/b//", "b"}, {"/x", "x"}};
  for (auto& c : lasts) EXPECT_EQ(remote_folder_name(c.folder), c.want) << c.folder;

  // Copy names and item counts hold translated words, so the language is fixed before they are
  // compared. The setting outlives the call, which is why the tests that switch to another
  // language put "en" back at their end.
  set_language("en");
  struct {
    std::string_view name;
    bool dir;
    std::uint64_t n;
    // The first copy carries no number, the later ones do: n = 1 gives "(copy)", n = 2 gives
    // "(copy 2)". In a file the mark goes before the last dot, so "archive.tar.gz" becomes
    // "archive.tar (copy).gz". The leading dot of ".env" starts no extension, and a folder's dots
    // mean nothing, so both get the mark at the end.
    std::string_view want;
  } copies[] = {{"a.txt", false, 1, "a (copy).txt"}, {"a.txt", false, 2, "a (copy 2).txt"},
                {".env", false, 1, ".env (copy)"},   {"photos", true, 3, "photos (copy 3)"},
                {"v1.2", true, 1, "v1.2 (copy)"},    {"archive.tar.gz", false, 1, "archive.tar (copy).gz"}};
  for (auto& c : copies) EXPECT_EQ(copy_name(c.name, c.dir, c.n), c.want) << c.name;

  EXPECT_EQ(items_label(3), "3 items");
}

TEST(CloudNames, KeepBoth) {
  zorva::test::TempDir dir;
  const fs::path dest = dir / "a.txt";

  EXPECT_EQ(keep_both_path(dest, false), dest);  // free
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // next line looks for it.
  std::ofstream(dest) << "x";
  EXPECT_EQ(keep_both_path(dest, false), dir / "a (1).txt");
  std::ofstream(dir / "a (1).txt") << "x";
  // The number counts up from 1 past the names already taken: with "a.txt" and "a (1).txt" on disk
  // the next free one is "a (2).txt".
  EXPECT_EQ(keep_both_path(dest, false), dir / "a (2).txt");
  fs::create_directories(dir / "v1.2");
  // With the folder flag set, ".2" is part of the name. Taken as an extension it would give "v1
  // (1).2".
  EXPECT_EQ(keep_both_path(dir / "v1.2", true), dir / "v1.2 (1)");
  std::ofstream(dir / ".env") << "x";
  EXPECT_EQ(keep_both_path(dir / ".env", false), dir / ".env (1)");
}

TEST(CloudShares, LimitsAndTexts) {
  set_language("en");
  struct {
    std::string_view text;
    bool ok;
    // A parsed blank is a success that holds nothing, which means unlimited. That differs from a
    // refused text, where there is no result at all, so ok and create are separate columns.
    std::optional<std::uint64_t> create;
  } limits[] = {{"", true, std::nullopt}, {"  ", true, std::nullopt}, {"5", true, 5},   {" +7 ", true, 7},
                {"0", false, {}},         {"+", false, {}},           {"-3", false, {}}, {"1e3", false, {}},
                {"99999999999999999999999", false, {}}};
  for (auto& c : limits) {
    auto r = parse_share_limit(c.text);
    // Stops the test on a mismatch, since the next lines read either the value or the error and
    // the other one doesn't exist.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.create) << c.text;
    } else {
      EXPECT_EQ(r.error(), "Enter a whole number greater than zero, or leave this blank.");
    }
  }
  // The edit form takes 0 (unlimited); blank keeps the current limit.
  EXPECT_EQ(*parse_edit_limit("0"), std::optional<std::uint64_t>(0));
  // The star takes off the success wrapper and leaves the inner optional. Its three states must
  // stay apart: empty keeps the limit, 0 lifts it, a larger number sets it.
  EXPECT_EQ(*parse_edit_limit(" "), std::nullopt);
  EXPECT_EQ(parse_edit_limit("x").error(), "Blank keeps the current limit; 0 means unlimited.");

  // No value means no complaint. Both bounds are inclusive: 100 characters of name and 255 of
  // message pass, and one more of either is refused below.
  EXPECT_EQ(validate_package_text(std::string(100, 'n'), std::string(255, 'm')), std::nullopt);
  // Counted in characters, after trimming.
  EXPECT_EQ(validate_package_text("  " + std::string(100, 'n') + "  ", ""), std::nullopt);
  // Each umlaut takes two bytes in UTF-8, so this name is 200 bytes long but 100 characters. A
  // check by size() would refuse it.
  std::string hundred_umlauts;
  for (int i = 0; i < 100; ++i) hundred_umlauts += "\u00E4";
  EXPECT_EQ(validate_package_text(hundred_umlauts, ""), std::nullopt);
  EXPECT_EQ(validate_package_text(std::string(101, 'n'), ""), "Package name is too long (max 100 characters).");
  EXPECT_EQ(validate_package_text("", std::string(256, 'm')), "Message is too long (max 255 characters).");

  // Encoding works on the UTF-8 bytes, so é becomes the two escapes %C3%A9. The & and = must be
  // escaped because a bare & in a mailto link would end the body and begin another field.
  EXPECT_EQ(mailto_encode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
  // The body: the name, the message when not blank, the link line, one
  // empty line apart.
  EXPECT_EQ(share_mailto("x", "  ", "http://h/s/t"),
            "mailto:?subject=Files%20shared%20with%20you%20via%20zorva%3A%20x&body=x%0A%0ADownload%20here%3A%20http%3A%2F%2Fh%2Fs%2Ft");
  // The message is trimmed before it goes in, so " hi~. " arrives as "hi~.", with ~ and . left
  // unescaped. Each curly quote is three bytes and so three escapes. The blank message above
  // leaves no gap: its name is followed by one empty line and then the link.
  EXPECT_EQ(share_mailto("Q\u201Cx\u201D", " hi~. ", "u"),
            "mailto:?subject=Files%20shared%20with%20you%20via%20zorva%3A%20Q%E2%80%9Cx%E2%80%9D"
            "&body=Q%E2%80%9Cx%E2%80%9D%0A%0Ahi~.%0A%0ADownload%20here%3A%20u");
}

// The share dialogs check the download limit while it is typed: a text that
// does not parse shows its error at once and keeps the button off, and the
// error goes as soon as the text parses again.
TEST(CloudShares, TheLimitFieldIsCheckedWhileTyping) {
  set_language("en");
  CloudPage page;
  page.share_target = ShareTarget{"a.txt", "a.txt", false};
  // The first flag marks the text as an error, the second is valid, which lets the button work.
  // With nothing typed the line shows the help and the form may be sent, because a blank limit is
  // a legal choice.
  const ShareFormLine help{"Blank means unlimited downloads.", false, true};
  EXPECT_EQ(create_share_line(page), help);
  for (const char* bad : {"0", "abc", "+", "-1", "99999999999999999999999"}) {
    page.share_limit = bad;
    // Stands for the keystroke: the text is stored first and the edit call then checks what the
    // page holds. Called before the assignment it would judge the previous text.
    share_limit_edited(page);
    EXPECT_EQ(create_share_line(page),
              (ShareFormLine{"Enter a whole number greater than zero, or leave this blank.", true, false}))
        << bad;
  }
  // The page still carries the error of the last bad text, so the first good one also shows that
  // the error is taken back. The final blank leaves the limit valid for the name check that
  // follows.
  for (const char* good : {"5", " +7 ", ""}) {
    page.share_limit = good;
    share_limit_edited(page);
    EXPECT_EQ(create_share_line(page), help) << good;
  }
  // The name check shows below the limit's and disables the button too.
  page.share_name = std::string(101, 'n');
  // The limit is blank here, so the name's error has the line to itself. 101 characters is one
  // over the bound.
  EXPECT_EQ(create_share_line(page), (ShareFormLine{"Package name is too long (max 100 characters).", true, false}));
  page.share_name.clear();
  // Not typed yet (a field set from elsewhere): the button stays off all the same.
  page.share_limit = "0";
  // No edit call was made for this "0", so valid has to come from the field's present text and not
  // from an error remembered while typing.
  EXPECT_FALSE(create_share_line(page).valid);

  cl::ShareInfo s;
  s.token = "t";
  page.editing_share = s;
  const ShareFormLine keep{"Blank keeps the current limit; 0 means unlimited.", false, true};
  // The edit form's help and its error use the same words. The two flags alone tell them apart, so
  // a comparison of the text would not notice a wrong state.
  EXPECT_EQ(edit_share_line(page), keep);
  page.edit_limit = "0";  // unlimited: fine here
  edit_limit_edited(page);
  EXPECT_EQ(edit_share_line(page), keep);
  page.edit_limit = "abc";
  edit_limit_edited(page);
  EXPECT_EQ(edit_share_line(page), (ShareFormLine{"Blank keeps the current limit; 0 means unlimited.", true, false}));
  page.edit_limit = "12";
  edit_limit_edited(page);
  EXPECT_EQ(edit_share_line(page), keep);
}

TEST(CloudShares, RequestBodies) {
  set_language("en");
  CloudPage page;
  page.share_target = ShareTarget{"docs/a.txt", "a.txt", false};
  // The expiry is the number of a choice, not a time: 3 is sent as 604800 seconds, which is 7 ×
  // 86400 or seven days. Choice 0 is sent as null.
  page.share_expiry = 3;
  // Fields left blank are sent as null and not left out, unlike in the update body, where a
  // missing field means no change.
  EXPECT_EQ(*share_create_body(page),
            R"({"path":"docs/a.txt","dir":false,"password":null,"expiresSecs":604800,"maxDownloads":null,"name":null,"message":null})");
  page.share_expiry = 0;
  // Password and name are trimmed before sending, so " pw " becomes "pw". The quotes in the
  // message come out escaped, as JSON needs.
  page.share_password = " pw ";
  page.share_limit = "3";
  page.share_name = " Pack ";
  page.share_message = "hi \"you\"";
  EXPECT_EQ(*share_create_body(page),
            R"({"path":"docs/a.txt","dir":false,"password":"pw","expiresSecs":null,"maxDownloads":3,"name":"Pack","message":"hi \"you\""})");
  page.share_limit = "0";
  // The builder checks the limit itself and gives no body for a refused one, so a request can't be
  // made from a bad form even when the typing check didn't run.
  EXPECT_FALSE(share_create_body(page));

  cl::ShareInfo s;
  s.token = "t";
  s.name = "Pack";
  s.has_password = true;
  page.editing_share = s;
  page.edit_name = "Pack";
  // Only differences from the share being edited are sent. The name equals the current one and the
  // other fields are untouched, which leaves an empty object.
  EXPECT_EQ(*share_update_body(page), "{}");
  struct {
    std::uint8_t expiry;
    std::string limit, password, name, message;
    bool remove;
    // The edit choices differ from those of the create form: 0 leaves the expiry out, 1 sends 0,
    // and 5 sends 2592000 seconds, which is 30 × 86400. A limit of "0" is sent while a blank one
    // is left out. The remove flag beats a typed password and sends an empty string.
    std::string want;
  } edits[] = {
      {1, "", "", "Pack", "", false, R"({"expiresSecs":0})"},
      {5, "0", "", "Pack", "", false, R"({"expiresSecs":2592000,"maxDownloads":0})"},
      {0, "", " new ", "Pack", "", false, R"({"password":"new"})"},
      {0, "", "typed", "Pack", "", true, R"({"password":""})"},
      {0, "", "", " Other ", "m", false, R"({"name":"Other","message":"m"})"},
  };
  // All six fields are set in each round, because the page is shared and a value left from the
  // round before would show up as another change.
  for (auto& e : edits) {
    page.edit_expiry = e.expiry;
    page.edit_limit = e.limit;
    page.edit_password = e.password;
    page.edit_name = e.name;
    page.edit_message = e.message;
    page.edit_remove_password = e.remove;
    EXPECT_EQ(*share_update_body(page), e.want);
  }
  cl::ShareInfo unnamed;
  // Without a name the share is called after the last segment of its path, trailing slashes
  // ignored. A name of spaces counts as none.
  unnamed.path = "docs/photos//";
  EXPECT_EQ(share_display_name(unnamed), "photos");
  unnamed.name = "  ";
  EXPECT_EQ(share_display_name(unnamed), "photos");
}

// Sets just the name and the folder flag, since the key and menu rules tested below depend on
// nothing else of an entry.
cl::Entry cloud_entry(std::string name, bool dir) {
  cl::Entry e;
  e.name = std::move(name);
  e.is_dir = dir;
  return e;
}

// The Files tab's keys, in their order of precedence.
TEST(CloudKeys, ShortcutsFollowTheirOrderAndAreHeldWhileBusy) {
  CloudPage page;
  page.entries = {cloud_entry("docs", true), cloud_entry("a.txt", false), cloud_entry("b.txt", false)};
  // Turns an action into text together with its payload, such as "Copy1" or "AskDelete2", so one
  // string compares both the kind and what it acts on. Kinds that the table doesn't expect come
  // out as "other" and fail with a readable value.
  const auto name_of = [](const std::optional<CloudAction>& a) -> std::string {
    if (!a) return "none";
    return std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          // The test must be if constexpr: v has a different type for each alternative, and a
          // plain if would have to compile v.indices for types that lack it.
          if constexpr (std::is_same_v<T, act::Copy>) return "Copy" + std::to_string(v.indices.size());
          else if constexpr (std::is_same_v<T, act::Cut>) return "Cut";
          else if constexpr (std::is_same_v<T, act::Paste>) return "Paste";
          else if constexpr (std::is_same_v<T, act::ClearSelection>) return "ClearSelection";
          else if constexpr (std::is_same_v<T, act::OpenFolder>) return "OpenFolder " + v.name;
          else if constexpr (std::is_same_v<T, act::AskDelete>) return "AskDelete" + std::to_string(v.indices.size());
          else if constexpr (std::is_same_v<T, act::StartRename>) return "StartRename " + std::to_string(v.index);
          else if constexpr (std::is_same_v<T, act::CancelRename>) return "CancelRename";
          else return "other";
        },
        *a);
  };
  // Several keys in one case show which wins. Copy beats cut, and with nothing selected both fall
  // through to paste. Enter opens a single selected folder and ends the search otherwise too: with
  // two rows selected, Enter and Delete together do nothing. An open rename lets Escape through,
  // to cancel it, and holds back copy and delete. F2 needs exactly one row, and that row a file.
  struct Case {
    std::set<std::size_t> selection;
    FilesKeys keys;
    bool busy, renaming, clipboard;
    const char* want;
  } cases[] = {
      {{1}, {.copy = true, .cut = true}, false, false, false, "Copy1"},
      {{}, {.copy = true, .cut = true, .paste = true}, false, false, true, "Paste"},
      {{}, {.paste = true}, true, false, true, "none"},
      {{}, {.paste = true}, false, false, false, "none"},
      {{1}, {.escape = true}, false, false, false, "ClearSelection"},
      {{}, {.escape = true}, false, false, false, "none"},
      {{1}, {.escape = true}, false, true, false, "CancelRename"},
      {{1}, {.copy = true, .del = true}, false, true, false, "none"},
      {{0}, {.enter = true, .del = true}, false, false, false, "OpenFolder docs"},
      {{1}, {.enter = true}, false, false, false, "none"},
      {{0, 1}, {.enter = true, .del = true}, false, false, false, "none"},
      {{0}, {.enter = true, .del = true}, true, false, false, "none"},
      {{0, 2}, {.del = true}, false, false, false, "AskDelete2"},
      {{1}, {.del = true}, true, false, false, "none"},
      {{2}, {.f2 = true}, false, false, false, "StartRename 2"},
      {{0}, {.f2 = true}, false, false, false, "none"},
      {{1, 2}, {.f2 = true}, false, false, false, "none"},
      {{1}, {.f2 = true}, true, false, false, "none"},
  };
  for (const auto& c : cases) {
    page.selection = c.selection;
    // Which row is being renamed doesn't matter here, only that a rename is open, so index 1
    // serves for those cases.
    page.rename_index = c.renaming ? std::optional<std::size_t>(1) : std::nullopt;
    // The page is shared by the cases, so the clipboard is emptied first. Otherwise the item from
    // the second case would let the fourth one paste.
    page.clipboard.clear();
    if (c.clipboard) page.clipboard.push_back({"x", "x", false});
    EXPECT_EQ(name_of(files_shortcut(page, c.keys, c.busy)), c.want) << c.want;
  }
}

// The item menu: the order, the separators, which entries a folder and a
// file get, and what acts on the selection.
TEST(CloudMenu, EntriesInOrderForFoldersAndFiles) {
  set_language("en");
  CloudPage page;
  page.entries = {cloud_entry("docs", true), cloud_entry("a.txt", false), cloud_entry("b.txt", false)};
  // Separators become "--", so their places are compared along with the entries.
  const auto texts = [&](std::size_t i) {
    std::vector<std::string> out;
    for (const auto& m : item_menu_entries(page, i)) out.push_back(m.kind == MenuEntry::Kind::Separator ? "--" : m.text);
    return out;
  };
  // A folder gets two downloads and no Rename, a file one download and Rename. That agrees with
  // F2, which does nothing on a folder. Both menus have ten entries with the downloads starting at
  // position 5, which the lookups below rely on.
  EXPECT_EQ(texts(0), (std::vector<std::string>{"Copy", "Cut", "Move to\u2026", "Copy to\u2026", "--",
                                                "\u2B07 Download (ZIP)", "Download files one by one",
                                                "\U0001F517 Share", "--", "Delete"}));
  EXPECT_EQ(texts(1), (std::vector<std::string>{"Copy", "Cut", "Move to\u2026", "Copy to\u2026", "--",
                                                "\u2B07 Download", "\U0001F517 Share", "Rename", "--", "Delete"}));
  // Three selected, the menu on one of them: Delete names all three and acts
  // on them; Download stays with the clicked row. On a row outside the
  // selection everything is that row's.
  page.selection = {0, 1, 2};
  // The clicked row 1 is part of the selection, so Delete takes the indices 0, 1 and 2, while
  // Download at position 5 still carries index 1.
  auto m = item_menu_entries(page, 1);
  EXPECT_EQ(m.back().text, "Delete 3 items");
  EXPECT_TRUE(m.back().danger);
  EXPECT_EQ(std::get<act::AskDelete>(*m.back().action).indices, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(std::get<act::Download>(*m[5].action).index, 1u);
  page.selection = {0, 2};
  m = item_menu_entries(page, 1);
  EXPECT_EQ(m.back().text, "Delete");
  // Row 1 isn't in the selection {0, 2}, so the actions carry that row alone and the selected ones
  // are left out.
  EXPECT_EQ(std::get<act::Copy>(*m[0].action).indices, std::vector<std::size_t>{1});
  // Position 6 is the download of single files in a folder's menu. In a file's menu the same
  // position is Share, so the index holds for folders only.
  EXPECT_EQ(item_menu_entries(page, 0)[6].tip, "Download this folder recursively");
}

TEST(CloudCrumbs, RootSegmentsAndTheCurrentFolder) {
  set_language("en");
  // A crumb holds its text, the path it leads to and whether it is the current folder. The root is
  // there even for an empty path and is then the current one.
  EXPECT_EQ(breadcrumbs_of(""), (std::vector<Crumb>{{"Cloud", "", true}}));
  const std::vector<Crumb> abc{{"Cloud", "", false}, {"a", "a", false}, {"b", "a/b", false}, {"c", "a/b/c", true}};
  EXPECT_EQ(breadcrumbs_of("a/b/c"), abc);
  // Empty segments are skipped and each path is built up from the segments kept, so doubled,
  // trailing and leading slashes give the same crumbs. "/a/b/c" therefore leads to "a", not to
  // "/a".
  EXPECT_EQ(breadcrumbs_of("a//b/c/"), abc);
  EXPECT_EQ(breadcrumbs_of("/a/b/c"), abc);
}

TEST(CloudSelection, ClickRules) {
  CloudPage page;
  page.entries = {file("a"), file("b"), file("c"), file("d")};
  // The steps run in order on one page, so each starts from the selection and focus that the step
  // before left. Changing or moving one changes what the later ones should give.
  struct Step {
    std::size_t index;
    bool toggle, range;
    std::set<std::size_t> selection;
    std::optional<std::size_t> focus;
  };
  // Shift without focus selects just the row; Ctrl toggles and moves the focus.
  const Step steps[] = {{2, false, true, {2}, std::nullopt}, {1, false, false, {1}, 1},  {3, false, true, {1, 2, 3}, 1},
                        {2, true, false, {1, 3}, 2},        {0, true, true, {0, 1, 2, 3}, 2}, {9, false, false, {0, 1, 2, 3}, 2}};
  // A plain click on 1 selects it and sets the focus. Shift on 3 then takes 1 to 3 and leaves the
  // focus at 1, so a range can be drawn again from the same row. Ctrl on 2 removes it and moves
  // the focus there. Ctrl with Shift on 0 adds the range 0 to 2 to {1, 3}. Index 9 is past the
  // four entries and changes nothing.
  for (const Step& s : steps) {
    select_entry(page, s.index, s.toggle, s.range);
    EXPECT_EQ(page.selection, s.selection) << s.index;
    EXPECT_EQ(page.focus, s.focus) << s.index;
  }
}

TEST(CloudSelection, ClipboardAndMoveTargets) {
  set_language("en");
  CloudPage page;
  page.path = "docs";
  page.entries = {file("a.txt"), folder("img")};
  // Indices past the list are dropped. When none is left the call returns false and puts nothing
  // on the clipboard; below, 5 is dropped in the same way and two items remain.
  EXPECT_FALSE(set_clipboard(page, {7}, true));
  EXPECT_TRUE(page.clipboard.empty());
  ASSERT_TRUE(set_clipboard(page, {0, 1, 5}, true));
  EXPECT_EQ(page.notice, "2 item(s) cut — paste to move");
  // Items are kept by their full path, joined with the folder they were taken from, so they can
  // still be pasted after the page has moved to another folder.
  EXPECT_EQ(page.clipboard, (std::vector<ClipItem>{{"docs/a.txt", "a.txt", false}, {"docs/img", "img", true}}));
  EXPECT_TRUE(page.clipboard_cut);

  const std::vector<ClipItem> items = page.clipboard;
  struct {
    std::string dest;
    // A move into the folder the items already lie in is refused, a copy there is allowed. A
    // folder can't go below itself, not even as a copy. "docs/imgs" merely begins with the same
    // letters as "docs/img", so the comparison has to respect the segment border.
    bool move, want;
  } targets[] = {{"docs", true, false},   {"docs", false, true},     {"docs/img", true, false},
                 {"docs/img/x", false, false}, {"docs/imgs", true, true}, {"", true, true}};
  for (auto& t : targets) EXPECT_EQ(move_target_allowed(items, t.dest, t.move), t.want) << t.dest << t.move;
  // With nothing to place there is no allowed target, whatever the folder.
  EXPECT_FALSE(move_target_allowed({}, "x", false));
}

TEST(CloudSelection, LeavingTheFolderDropsHeldActions) {
  set_language("en");
  CloudPage page;
  page.entries = {file("a")};
  page.selection = {0};
  page.focus = 0;
  // The selection is made of row indices, which mean nothing in another folder, so it is cleared
  // even when no question was open. The notice is kept for questions that were really dropped.
  notify_pending_cancelled(page);
  EXPECT_TRUE(page.selection.empty());
  EXPECT_EQ(page.notice, std::nullopt);  // nothing was held
}

// Each dialog asks for the keyboard focus with its own value: 2 the download
// question, 3 the upload overwrite, 4 the delete confirmation, 6 the paste
// conflict. Leaving the folder drops the first three and their focus
// request; a paste conflict is not tied to the folder and keeps its own.
TEST(CloudSelection, DialogFocusValuesAndTheFolderChange) {
  set_language("en");
  zorva::test::TempDir dir;
  // This file makes both questions come up. The download finds its target name taken on disk, and
  // the upload carries the name of an entry the page already lists.
  std::ofstream(dir / "a") << "here";
  const std::string key = "ws://127.0.0.1:9/ws";
  struct Case {
    const char* dialog;
    std::function<void(CloudPage&)> open;
    std::uint8_t focus;
    // True for the questions tied to the folder. It decides both the focus and the notice expected
    // after the change.
    bool dropped;
  } cases[] = {
      {"download question", [&](CloudPage& p) { download_cloud_item(p, key, dir.path(), 0, false); }, 2, true},
      {"upload overwrite", [&](CloudPage& p) { cloud_upload_paths(p, key, {{(dir / "a").string(), false}}); }, 3,
       true},
      {"delete confirmation",
       [](CloudPage& p) {
         // The question and its focus value are set by hand here, so this case covers what leaving
         // the folder does with them and not how the dialog is opened.
         p.pending_delete = std::vector<cl::Entry>{file("a")};
         p.focus_target = 4;
       },
       4, true},
      {"paste conflict",
       [](CloudPage& p) {
         PasteOutcome o;
         o.conflict = PasteRequest{{{"a", "a", false}}, "dest", true};
         apply_paste_outcome(p, std::move(o));
       },
       6, false},
  };
  for (const auto& c : cases) {
    CloudPage page;
    page.entries = {file("a")};
    c.open(page);
    // Opening a question must not start the work: until it is answered no job exists.
    EXPECT_TRUE(page.jobs.empty()) << c.dialog;
    EXPECT_EQ(page.focus_target, c.focus) << c.dialog;
    notify_pending_cancelled(page);
    // A focus request left behind for a dropped dialog would name a dialog that is no longer
    // shown, so it is reset together with the question.
    EXPECT_EQ(page.focus_target, c.dropped ? kFocusNone : c.focus) << c.dialog;
    EXPECT_EQ(page.notice.has_value(), c.dropped) << c.dialog;
    EXPECT_FALSE(page.pending_download || page.upload_conflict || page.pending_delete) << c.dialog;
  }
}

TEST(CloudSelection, UploadNameCheck) {
  const std::vector<cl::Entry> there = {file("a.txt", 5), folder("img")};
  // Names are compared by the last path segment and without regard to the kind: the file "img" is
  // held because a folder of that name is there. "/l/new/" is free despite its trailing slash. The
  // free items can go ahead while the others wait for an answer.
  auto split = split_upload_items(there, {{"/l/a.txt", false}, {"/l/b.txt", false}, {"/l/img", false}, {"/l/new/", true}});
  EXPECT_EQ(split.free, (std::vector<UploadItem>{{"/l/b.txt", false}, {"/l/new/", true}}));
  ASSERT_TRUE(split.held);
  EXPECT_EQ(split.held->items, (std::vector<UploadItem>{{"/l/a.txt", false}, {"/l/img", false}}));
  // The size and the last field are those of the entry already in the cloud, so the question can
  // describe what would be overwritten.
  EXPECT_EQ(split.held->existing.front(), (ConflictEntry{"a.txt", 5, 1'700'000'000}));
}

// The error card's Retry asks again for what failed: a load (the status,
// the folder, the shared links) offers it; a change or a transfer that
// failed, or a name refused in its row, does not (Retry would only reload).
TEST(CloudReducer, OnlyAFailedLoadOffersRetry) {
  set_language("en");
  // Makes a fresh error for each case that needs one. As it converts to the result types of both
  // the status and the listing, one helper serves both.
  const auto net = [] { return unexpected(cl::CloudClientError::other("network: refused")); };
  const struct {
    const char* what;
    CloudMsg msg;
    bool reloads;
  } cases[] = {
      {"the status", msg::StatusLoaded{net()}, true},
      {"the folder", msg::FolderListed{net()}, true},
      {"the shared links", msg::SharesListed{unexpected(std::string("503: resting"))}, true},
      {"a rename", msg::OperationDone{true, LocalText("refused")}, false},
      {"an upload", msg::TransferFinished{1, true, LocalText("refused")}, false},
      {"a share", msg::ShareMade{unexpected(std::string("refused"))}, false},
      {"a revoke", msg::ShareRevoked{std::string("refused")}, false},
      {"a speed test", msg::SpeedTestDone{unexpected(std::string("refused"))}, false},
  };
  for (auto& c : cases) {
    CloudPage page;
    page.connected = true;
    // What an earlier failure left does not stay.
    show_error(page, LocalText("before"), !c.reloads);
    (void)apply_cloud_message(page, c.msg, CloudClock::now());
    ASSERT_TRUE(page.error) << c.what;
    // The flag was set to the opposite of the expected value before the message, so a reducer that
    // shows the error but leaves the flag alone fails here in either direction.
    EXPECT_EQ(page.error_reloads, c.reloads) << c.what;
  }
  CloudPage page;
  // A paste's outcome can be applied directly as well as through a message, and its error must not
  // offer the reload on this way either.
  apply_paste_outcome(page, PasteOutcome{.error = LocalText("refused")});
  ASSERT_TRUE(page.error);
  EXPECT_FALSE(page.error_reloads);
}

TEST(CloudReducer, StatusListingAndTransfers) {
  set_language("en");
  CloudPage page;
  // The time is passed into the reducer, so durations and attempt times can be compared exactly,
  // without waiting.
  const CloudTime t0 = CloudClock::now();
  page.status_busy = true;
  // Failures, then the first success asks for the shares exactly once.
  auto f = apply_cloud_message(page, msg::StatusLoaded{unexpected(cl::CloudClientError::other("network: refused"))}, t0);
  EXPECT_FALSE(f.shares);
  EXPECT_EQ(page.error, "network: refused");
  EXPECT_FALSE(page.connected);
  // The pause before the next attempt counts from the failed answer (a
  // request that waited long is not made again at once).
  page.last_status_attempt = t0 - std::chrono::minutes(1);
  // The attempt was recorded a minute ago and the failure arrives at t0, so the recorded time has
  // to move to t0.
  f = apply_cloud_message(page, msg::StatusLoaded{unexpected(cl::CloudClientError::other("network: stalled"))}, t0);
  EXPECT_EQ(page.last_status_attempt, t0);
  f = apply_cloud_message(page, msg::StatusLoaded{cl::CloudStatus{}}, t0);
  EXPECT_TRUE(f.shares);
  EXPECT_TRUE(page.connected);
  EXPECT_EQ(page.error, std::nullopt);
  // The shares are asked for on the change from not connected to connected. This second success
  // finds the page connected already and asks for nothing.
  f = apply_cloud_message(page, msg::StatusLoaded{cl::CloudStatus{}}, t0);
  EXPECT_FALSE(f.shares);
  // A missing sign-in is a state of its own and not an error: it sets signin_needed, ends the
  // connection and leaves the error empty.
  f = apply_cloud_message(page, msg::StatusLoaded{unexpected(cl::CloudClientError::not_signed_in("no account"))}, t0);
  EXPECT_TRUE(page.signin_needed);
  EXPECT_FALSE(page.connected);
  EXPECT_EQ(page.error, std::nullopt);

  // A listing in another order keeps the selected and focused names.
  page.entries = {file("a"), file("b"), file("c")};
  page.selection = {0, 2};
  page.focus = 2;
  page.rename_index = 2;
  page.listing_busy = true;
  // Indices are translated through the names. "a" and "c" were selected and now stand at 1 and 0,
  // and the focus on "c" goes from 2 to 0. "b" is gone. An open rename is closed even though its
  // row "c" is still listed.
  apply_cloud_message(page, msg::FolderListed{std::vector<cl::Entry>{file("c"), file("a")}}, t0);
  EXPECT_FALSE(page.listing_busy);
  EXPECT_EQ(page.selection, (std::set<std::size_t>{0, 1}));
  EXPECT_EQ(page.focus, 0u);
  EXPECT_EQ(page.rename_index, std::nullopt);

  // A transfer that ran 2 s and moved 4 MB shows its rate; a fast one does not.
  CloudJob slow;
  slow.id = 7;
  slow.started = t0;
  // 4'000'000 bytes in the 2 seconds between start and finish make 2e6 bytes a second, the rate
  // expected in the notice.
  slow.progress->set(4'000'000, 4'000'000);
  page.jobs.push_back(std::move(slow));
  CloudJob fast;
  fast.id = 8;
  // Starts at the moment it is reported finished, so its duration is zero and there is no rate to
  // show.
  fast.started = t0 + std::chrono::seconds(2);
  fast.progress->set(10, 10);
  page.jobs.push_back(std::move(fast));
  f = apply_cloud_message(page, msg::TransferFinished{7, false, "Uploaded a"}, t0 + std::chrono::seconds(2));
  EXPECT_TRUE(f.listing && f.status);
  EXPECT_EQ(page.notice, "Uploaded a · " + format_speed(2e6));
  // The finished job is found by its id and removed, and the other one stays. An id with no job,
  // such as 99 below, still shows its error.
  ASSERT_EQ(page.jobs.size(), 1u);
  f = apply_cloud_message(page, msg::TransferFinished{8, false, "Uploaded b"}, t0 + std::chrono::seconds(2));
  EXPECT_EQ(page.notice, "Uploaded b");
  f = apply_cloud_message(page, msg::TransferFinished{99, true, "upload: refused"}, t0);
  EXPECT_FALSE(f.listing);
  EXPECT_EQ(page.error, "upload: refused");
  // A job that failed in the network is named in the window's language,
  // also after the language changed.
  cl::CloudClientError gone = cl::CloudClientError::other("network: refused");
  // The kind of failure and the server decide the words from here on. The English text given to
  // other() is no longer what the page shows.
  gone.net = core::NetFailure::CannotConnect;
  gone.server = "cloud.test:443";
  apply_cloud_message(page, msg::TransferFinished{98, true, net_failure_text(gone)}, t0);
  EXPECT_EQ(page.error, "Cannot connect to cloud.test:443");
  set_language("de");
  // No message came in between: the stored error is put into words again when it is read, so the
  // switch alone changes it.
  EXPECT_EQ(page.error, "Keine Verbindung zu cloud.test:443 möglich");
  set_language("en");
}

// A notice is kept as its words' keys and values, rates as numbers: made in
// one language, it reads in the next one the window switches to, its rate
// in that language's unit (before, an upload's rate kept the unit it was
// made in, and a download's notice all of its words). The upload's rate,
// the saved download's words, the autotune's curve.
TEST(CloudReducer, NoticesFollowALanguageSwitch) {
  zorva::test::TempDir saved_dir;
  std::ofstream(saved_dir / ".a.partial") << "a";
  set_language("en");
  CloudPage page;
  const CloudTime t0 = CloudClock::now();
  CloudJob up;
  up.id = 1;
  up.started = t0;
  // 4'900'000 bytes in one second are 39.2 million bits, shown as 39 in each language with that
  // language's unit.
  up.progress->set(4'900'000, 4'900'000);
  page.jobs.push_back(std::move(up));
  apply_cloud_message(page, msg::TransferFinished{1, false, LocalText::of("s3.uploaded", {{"name", "big2.bin"}})},
                      t0 + std::chrono::seconds(1));
  ASSERT_TRUE(page.notice);
  // A copy made before the first switch. The texts below are read from these same three objects in
  // each language, so words fixed at creation would show.
  const LocalText uploaded = *page.notice;
  const LocalText downloaded = download_notice("a", saved_dir / "a", false, 0, {});
  // The curve is given in bytes a second and shown in bits: 2e6 × 8 reads 16 and 5e6 × 8 reads 40.
  const LocalText tuned = autotune_notice(4, {{1, 2e6}, {4, 5e6}});
  const std::string dir = (saved_dir / "a").string();
  const struct {
    const char* lang;
    std::string uploaded, downloaded, tuned;
  } cases[] = {
      {"en", "Uploaded big2.bin \u00B7 39 Mbps", "Saved a \u2192 " + dir, "Autotune \u2192 parallel 4 (1:16 Mbps  4:40 Mbps)"},
      {"de", "big2.bin hochgeladen \u00B7 39 Mbit/s", "a gespeichert \u2192 " + dir,
       "Automatische Abstimmung \u2192 parallel 4 (1:16 Mbit/s  4:40 Mbit/s)"},
      {"ru", "\u0417\u0430\u0433\u0440\u0443\u0436\u0435\u043D\u043E: big2.bin \u00B7 39 \u041C\u0431\u0438\u0442/\u0441",
       "\u0421\u043E\u0445\u0440\u0430\u043D\u0435\u043D\u043E: a \u2192 " + dir,
       "\u0410\u0432\u0442\u043E\u043D\u0430\u0441\u0442\u0440\u043E\u0439\u043A\u0430 \u2192 "
       "\u043F\u0430\u0440\u0430\u043B\u043B\u0435\u043B\u044C\u043D\u043E 4 (1:16 \u041C\u0431\u0438\u0442/\u0441  "
       "4:40 \u041C\u0431\u0438\u0442/\u0441)"},
      {"en", "Uploaded big2.bin \u00B7 39 Mbps", "Saved a \u2192 " + dir, "Autotune \u2192 parallel 4 (1:16 Mbps  4:40 Mbps)"},
  };
  // English comes first and again last, so a text that changed on a switch but couldn't change
  // back would be noticed.
  for (const auto& c : cases) {
    set_language(c.lang);
    EXPECT_EQ(uploaded.shown(), c.uploaded) << c.lang;
    EXPECT_EQ(downloaded.shown(), c.downloaded) << c.lang;
    EXPECT_EQ(tuned.shown(), c.tuned) << c.lang;
  }
  set_language("en");
}

// A failure of a local file or folder is said by its step and its system
// error number in the window's language, whatever its English text holds;
// a number no text says keeps the system's words.
TEST(CloudReducer, ALocalFailureIsSaidInTheWindowsLanguage) {
  using Step = LocalFault::Step;
  const struct {
    Step step;
    // Numbers with a text of their own are translated. EIO has none, so in the Russian case the
    // system's "Input/output error" stands after the translated step.
    int error;
    const char* lang;
    const char* want;
  } cases[] = {
      {Step::Create, ENOTDIR, "en", "Cannot create /d/a.txt: a file is where a folder should be"},
      {Step::Create, ENOTDIR, "ru", "Не удаётся создать /d/a.txt: на месте папки находится файл"},
      {Step::Write, ENOSPC, "de", "/d/a.txt kann nicht geschrieben werden: der Datenträger ist voll"},
      {Step::Read, EACCES, "uk", "Не вдається прочитати /d/a.txt: доступ заборонено"},
      {Step::Save, EEXIST, "en", "Cannot save /d/a.txt: something of that name is already there"},
      {Step::Create, ELOOP, "de", "/d/a.txt kann nicht angelegt werden: ein symbolischer Link steht im Weg"},
      {Step::Create, EROFS, "ru", "Не удаётся создать /d/a.txt: диск доступен только для чтения"},
      {Step::Create, EIO, "ru", "Не удаётся создать /d/a.txt: Input/output error"},
  };
  for (const auto& c : cases) {
    set_language(c.lang);
    // The English text speaks of a missing directory in each round, even for a full disk or a
    // denied access. The wanted words therefore can't come from it, but have to come from the
    // step, path and number in local.
    cl::CloudClientError e = cl::CloudClientError::other("create /d/a.txt: Not a directory", core::ErrorCode::Io);
    e.local = LocalFault{c.step, "/d/a.txt", c.error};
    EXPECT_EQ(net_failure_text(e), c.want);
    // The same through the core error of a storage integration.
    EXPECT_EQ(net_failure_text(cl::cloud_error(e), "store:9000"), c.want);
  }
  set_language("en");
  // With no local fault recorded there is nothing to translate from, and the English text is shown
  // unchanged.
  EXPECT_EQ(net_failure_text(cl::CloudClientError::other("create x: Not a directory", core::ErrorCode::Io)),
            "create x: Not a directory");
}

// Another account: nothing of the first stays on the page, and what its jobs
// still send never reaches it.
TEST(CloudReducer, AnotherAccountLeavesNothingOfTheFirst) {
  set_language("en");
  CloudPage page;
  page.path = "docs";
  page.entries = {file("a"), file("b")};
  page.selection = {1};
  page.focus = 1;
  cl::CloudStatus status;
  status.plan = "premium";
  page.status = status;
  page.shares.resize(2);
  page.error = "network: refused";
  page.notice = "Uploaded a";
  page.connected = true;
  page.status_busy = page.listing_busy = true;
  page.last_status_attempt = CloudClock::now();
  page.clipboard = {{"docs/a", "a", false}};
  page.pending_delete = std::vector<cl::Entry>{file("a")};
  page.share_name = "for bob";
  page.quic_uploads = true;
  CloudJob job;
  job.id = 3;
  page.jobs.push_back(std::move(job));
  // Keeps hold of the first account's channel, as its running jobs would, so that messages can be
  // sent on it after the reset.
  const auto old_channel = page.channel;

  reset_cloud_account(page);
  old_channel->send(msg::StatusLoaded{status});
  old_channel->send(msg::FolderListed{std::vector<cl::Entry>{file("a")}});
  // The reset gives the page a new channel. Emptying the old one would not be enough, since these
  // two messages are sent after the reset and would then reach the second account's page.
  EXPECT_TRUE(page.channel->take_all().empty());
  EXPECT_EQ(page.path, "");
  EXPECT_TRUE(page.entries.empty() && page.selection.empty() && page.shares.empty() && page.clipboard.empty() &&
              page.jobs.empty());
  EXPECT_FALSE(page.focus || page.status || page.error || page.notice || page.pending_delete ||
               page.last_status_attempt);
  EXPECT_FALSE(page.connected || page.any_busy());
  EXPECT_EQ(page.share_name, "");
  // The transport switch is the preferences', not the account's data.
  EXPECT_TRUE(page.quic_uploads);
}

TEST(CloudReducer, WhenAFinishedTransferShowsItsRateAndAPasteRefreshes) {
  const struct {
    std::uint64_t bytes;
    double seconds;
    // Empty when no rate is to be shown. Zero bytes, and a duration of zero or less, give none,
    // which also keeps the division from running on such a duration.
    std::optional<double> rate;
  } rates[] = {
      {4'000'000, 2, 2e6}, {100'000, 0.06, 100'000 / 0.06}, {10, 0.05, std::nullopt}, {10, 0, std::nullopt},
      {0, 2, std::nullopt}, {1, -1, std::nullopt},
      // A few bytes in a moment: their rate would read "0 Mbps".
      {11, 0.3, std::nullopt}, {60'000, 1, std::nullopt}, {70'000, 1, 70'000}, {11, 0.06, std::nullopt},
  };
  // Short transfers may show a rate if it is high enough: 100'000 bytes in 0.06 s do. 60'000 bytes
  // a second are 0.48 Mbps and would round to 0, so nothing is shown, while 70'000 are 0.56 and
  // round to 1.
  for (const auto& c : rates) EXPECT_EQ(shown_transfer_rate(c.bytes, c.seconds), c.rate) << c.bytes << " " << c.seconds;

  const PasteRequest rest{{{"a", "a", false}}, "dest", true};
  const struct {
    bool conflict;
    std::uint64_t pasted;
    bool refreshes;
  } pastes[] = {{false, 0, true}, {false, 2, true}, {true, 0, false}, {true, 1, true}};
  // The folder is left as it is in just one case: a conflict that stopped the paste before the
  // first item. With one item already pasted the listing is out of date even though the question
  // is still open.
  for (const auto& c : pastes) {
    PasteOutcome o;
    if (c.conflict) o.conflict = rest;
    o.pasted = c.pasted;
    EXPECT_EQ(paste_refreshes(o), c.refreshes) << c.conflict << " " << c.pasted;
  }
}

TEST(CloudReducer, OperationsSharesAndPastes) {
  set_language("en");
  CloudPage page;
  const CloudTime t0 = CloudClock::now();
  page.op_busy = true;
  auto f = apply_cloud_message(page, msg::OperationDone{false, "Created folder x"}, t0);
  EXPECT_FALSE(page.op_busy);
  EXPECT_TRUE(f.listing && f.status);
  EXPECT_EQ(page.notice, "Created folder x");
  page.op_busy = true;
  // For a revoke or an update the message carries an optional error, so an empty one is the
  // success.
  f = apply_cloud_message(page, msg::ShareRevoked{std::nullopt}, t0);
  EXPECT_TRUE(f.shares);
  EXPECT_EQ(page.notice, "Share revoked.");
  page.editing_share = cl::ShareInfo{};
  page.share_update_busy = true;
  // A failed update asks for no new list of shares, since nothing changed, but it closes the form
  // as a success would.
  f = apply_cloud_message(page, msg::ShareUpdated{std::string("409: gone")}, t0);
  EXPECT_FALSE(f.shares);
  EXPECT_EQ(page.editing_share, std::nullopt);  // closed in both cases
  EXPECT_EQ(page.error, "409: gone");
  f = apply_cloud_message(page, msg::ShareMade{cl::ShareCreated{"tok", "http://x/s/tok"}}, t0);
  EXPECT_TRUE(f.shares);
  EXPECT_EQ(page.share_created->url, "http://x/s/tok");

  // A finished move empties the cut clipboard; a conflict is held for the dialog.
  page.clipboard = {{"a", "a", false}};
  page.clipboard_cut = true;
  CloudJob j;
  j.id = 3;
  j.kind = JobKind::Paste;
  page.jobs.push_back(std::move(j));
  PasteOutcome conflict;
  conflict.conflict = PasteRequest{{{"a", "a", false}}, "dest", true};
  // The job is over although its paste isn't: job 3 goes and the rest of the request waits in
  // paste_conflict. Nothing had been pasted, so no listing is asked for.
  f = apply_cloud_message(page, msg::PasteFinished{3, conflict}, t0);
  EXPECT_TRUE(page.jobs.empty());
  EXPECT_TRUE(page.paste_conflict);
  EXPECT_FALSE(f.listing);
  PasteOutcome moved;
  // The outcome says itself that it was a move. That is what empties the clipboard, as the cut
  // paths no longer exist after it.
  moved.move = true;
  moved.pasted = moved.total = 2;
  f = apply_cloud_message(page, msg::PasteFinished{4, moved}, t0);
  EXPECT_TRUE(f.listing);
  EXPECT_EQ(page.notice, "Moved 2 item(s)");
  EXPECT_TRUE(page.clipboard.empty());
  PasteOutcome failed;
  failed.error = "409: exists";
  // A paste can fail part of the way. The error then says how far it got, here 1 of 3, so the user
  // knows that some items are already in place.
  failed.pasted = 1;
  failed.total = 3;
  apply_cloud_message(page, msg::PasteFinished{5, failed}, t0);
  EXPECT_EQ(page.error, "409: exists — 1 of 3 item(s) done");
}

TEST(CloudPlacing, TheNoticeNamesTheFileAsSavedAndWhatWasKeptBeside) {
  set_language("en");
  const fs::path dir = "/dl";
  // The path is used for its text alone, so no such folder has to exist. The count matters for a
  // folder's notice and is passed as 0 for a single file.
  EXPECT_EQ(download_notice("a.bin", dir / "a.bin", false, 0, {}), "Saved a.bin → /dl/a.bin");
  // Holds the path really written and the name that was wanted. The notice needs both, to say that
  // "a.bin" was kept and the download saved as "a (1).bin".
  const core::SavedName one{dir / "a (1).bin", "a.bin", true};
  EXPECT_EQ(download_notice("a.bin", one.path, false, 0, {one}),
            "Saved a.bin → /dl/a (1).bin a.bin appeared there meanwhile and was kept: saved as a (1).bin.");
  // With more than one such file the notice gives their number and spells out the first alone,
  // followed by an ellipsis, so a large folder can't make it endless.
  const core::SavedName two{dir / "f" / "x (1).txt", "x.txt", true};
  EXPECT_EQ(download_notice("f", dir / "f", true, 3, {two, one}),
            "Saved 3 object(s) from f/ → /dl/f 2 files appeared at their names meanwhile and were kept: these were "
            "saved under numbered names (x.txt as x (1).txt, …).");
  set_language("de");
  EXPECT_EQ(download_notice("a.bin", one.path, false, 0, {one}),
            "a.bin gespeichert → /dl/a (1).bin a.bin ist dort inzwischen entstanden und wurde behalten: gespeichert "
            "als a (1).bin.");
  set_language("en");
}

}  // namespace
}  // namespace zorva::gui

namespace zorva::gui {
namespace {

TEST(CloudPicker, OpensOnTheCurrentFolderAndFillsItsTree) {
  set_language("en");
  CloudPage page;
  page.path = "a/b";
  page.entries = {folder("c"), file("x.txt")};
  // Index 7 names no entry, so there is nothing to move. The picker stays closed and no folder is
  // to be listed.
  EXPECT_TRUE(open_picker(page, {7}, true).empty());
  EXPECT_FALSE(page.picker);
  // The result names the folders to list: the root, then each parent down to the current one, so
  // that the tree can be shown open along the whole path.
  EXPECT_EQ(open_picker(page, {0, 1}, true), (std::vector<std::string>{"", "a", "a/b"}));
  ASSERT_TRUE(page.picker);
  EXPECT_EQ(page.picker->picker_path, "a/b");
  EXPECT_EQ(page.focus_target, 7);
  EXPECT_EQ(picker_refusal(*page.picker), "Already in this folder.");
  page.picker->picker_path = "a/b/c/d";
  // The folder "a/b/c" is among the picked items, so a target below it is refused as a move into
  // itself. The parent "a" is fine.
  EXPECT_EQ(picker_refusal(*page.picker), "A folder cannot be moved into itself.");
  page.picker->picker_path = "a";
  EXPECT_EQ(picker_refusal(*page.picker), std::nullopt);

  const CloudTime t0 = CloudClock::now();
  // A key without a list marks a folder whose listing is not there yet. A key with a list, even an
  // empty one, is a folder already known.
  page.picker->picker_tree["a"] = std::nullopt;
  apply_cloud_message(page, msg::PickerFolderListed{"a", std::vector<cl::Entry>{folder("z"), file("f"), folder("b")}}, t0);
  // Files are left out and the folders sorted by name, whatever order the listing came in.
  EXPECT_EQ(page.picker->picker_tree["a"], (std::vector<std::string>{"b", "z"}));
  page.picker->picker_expanded.insert("q");
  apply_cloud_message(page, msg::PickerFolderListed{"q", unexpected(std::string("404: no such folder"))}, t0);
  // Looked up with count, because the index operator would add the key it is asked about. After a
  // failure both the tree entry and the open mark are gone, so the folder doesn't stay open with
  // nothing in it.
  EXPECT_EQ(page.picker->picker_tree.count("q"), 0u);
  EXPECT_EQ(page.picker->picker_expanded.count("q"), 0u);
  EXPECT_EQ(page.picker->picker_error, "404: no such folder");

  page.picker->picker_new_name = "m";
  page.picker->picker_mkdir_busy = true;
  apply_cloud_message(page, msg::PickerFolderMade{"a", "m", std::nullopt}, t0);
  EXPECT_FALSE(page.picker->picker_mkdir_busy);
  EXPECT_EQ(page.picker->picker_new_name, std::nullopt);
  // The new folder goes to its sorted place between "b" and "z", without another listing of "a".
  // It gets an empty list of its own, as a folder just made has no folders in it.
  EXPECT_EQ(page.picker->picker_tree["a"], (std::vector<std::string>{"b", "m", "z"}));
  EXPECT_EQ(page.picker->picker_tree["a/m"], std::vector<std::string>{});
  // A message for a closed picker is dropped.
  page.picker.reset();
  apply_cloud_message(page, msg::PickerFolderMade{"a", "n", std::string("x")}, t0);
  EXPECT_FALSE(page.picker);
}

TEST(CloudStatusBar, TransportLineAccountSummaryAndPlan) {
  CloudPage page;
  EXPECT_FALSE(transport_line(page));  // no client yet
  page.client = cl::CloudClient{};
  EXPECT_FALSE(transport_line(page));  // no request answered yet
  // The text is set through the client's protocol pointer. Until it is filled there is nothing to
  // tell, so a client alone gives no line.
  page.client->protocol->text = "HTTPS \u00B7 HTTP/2";
  EXPECT_EQ(transport_line(page), "Transport: HTTPS \u00B7 HTTP/2");
  page.quic_uploads = true;
  EXPECT_EQ(transport_line(page), "Transport: HTTPS \u00B7 HTTP/2  \u26A1 uploads: QUIC");

  cl::CloudStatus s;
  s.plan = "free";
  s.usage.bytes = 1'500'000;
  // Sizes count in steps of 1000, so 1'500'000 bytes read 1.5 MB. A storage limit that isn't set
  // reads as unlimited.
  EXPECT_EQ(account_summary_text(s), "Free \u00B7 1.5 MB / unlimited");
  s.limits.storage_bytes = 500'000'000;
  EXPECT_EQ(account_summary_text(s), "Free \u00B7 1.5 MB / 500.0 MB");
  EXPECT_EQ(plan_text("premium"), "Plan: PREMIUM");
  // The plan, the sizes and their decimal marks in the window's language.
  set_language("ru");
  s.plan = "premium";
  s.limits.storage_bytes = 1'100'000'000'000;
  s.usage.bytes = 3'000'000;
  EXPECT_EQ(account_summary_text(s), "Премиум \u00B7 3,0 МБ / 1,1 ТБ");
  set_language("en");
  // The largest unsigned value is twice what a signed 64-bit number can hold, plus one. It is cut
  // to INT64_MAX before it is written, so a huge cap can't turn negative.
  EXPECT_EQ(cap_text(~std::uint64_t{0}), size_text(static_cast<std::uint64_t>(INT64_MAX)));
}

}  // namespace
}  // namespace zorva::gui
