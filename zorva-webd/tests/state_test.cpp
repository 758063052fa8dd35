/*
 * Tests the rule that the daemon saves only into folders the user picked, using real directories
 * and symlinks. A PathSet holds the picked folders; the tests cover looking a path up in it,
 * creating a destination below it, choosing the default folders admitted at start, and checking a
 * settings change against it. Each test builds its own TempDir and set, so they can run in any
 * order. The root is made canonical first, so that a link in the temporary path itself cannot
 * change the expected results.
 */
#include "main/handlers.hpp"
#include "main/state.hpp"

#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

namespace zorva::webd {
namespace {

namespace fs = std::filesystem;
using zorva::test::TempDir;

// What counts is where a path leads, not how it is spelled: alias/sub passes because alias
// resolves to the picked folder, while picked/escape fails because it resolves to sibling. Dot
// segments are refused even where the path would stay inside, as in P/./sub.
TEST(PickedFolders, ADestinationMustLieInOrBelowAPickedFolder) {
  TempDir d;
  const fs::path root = fs::canonical(d.path());
  fs::create_directories(root / "picked" / "sub");
  fs::create_directories(root / "sibling");
  fs::create_symlink(root / "sibling", root / "picked" / "escape");
  fs::create_symlink(root / "picked", root / "alias");
  PathSet picked;
  picked.insert(root / "picked");
  const std::string P = (root / "picked").string();
  struct Case {
    std::string folder;
    bool ok;
  } cases[] = {
      {P, true},
      {P + "/", true},
      {P + "/sub", true},
      {P + "/new/deeper", true},  // not there yet: its nearest existing folder decides
      {(root / "alias" / "sub").string(), true},
      {(root / "sibling").string(), false},
      {P + "/escape", false},  // a link out of the picked folder leads elsewhere
      {P + "/escape/new", false},
      {P + "/new/../../x", false},  // the textual walk would pass this on P
      {P + "/./sub", false},
      {P + "/..", false},
      {"picked/sub", false},  // relative to whatever the daemon's folder is
      {"", false},
      {"/", false},
  };
  for (const auto& c : cases) {
    auto r = require_picked_folder(picked, c.folder);
    EXPECT_EQ(r.has_value(), c.ok) << c.folder;
    // The error is the folder exactly as given, with no sentence around it, so the empty folder
    // gives an empty text.
    if (!r) EXPECT_EQ(r.error().text, c.folder);
  }
  // With "/" picked, every absolute folder lies below it. This guards the edge case where a prefix
  // test that appends a separator would look for "//" and match nothing.
  PathSet everything;
  everything.insert("/");
  EXPECT_TRUE(require_picked_folder(everything, (root / "sibling" / "new").string()));
}

// Blanks around the folder are trimmed before it is made. Refusals come in two kinds: a path
// outside the picked folder, or with dot segments, gives the bare folder text and leaves
// not_a_folder false; a path inside it that is blocked by a file or a dangling link sets
// not_a_folder.
TEST(PickedFolders, DestinationsAreMadeInsideThePickedFolderOnly) {
  TempDir d;
  const fs::path root = fs::canonical(d.path());
  const fs::path P = root / "picked";
  fs::create_directories(P);
  zorva::test::write_file(P / "file.txt", "x");
  // Neither the target nor its parent exists, so creating folders through this link would make
  // root/outside; the check after the loop looks for exactly that.
  fs::create_symlink(root / "outside" / "not-yet", P / "dangling");  // leads out once it exists
  PathSet picked;
  picked.insert(P);
  struct Case {
    std::string folder;
    std::optional<fs::path> made;  // nothing: refused
    std::string refusal = {};      // the refusal's text: the folder text and `why`
    bool not_a_folder = false;
  } cases[] = {
      {P.string(), P},
      {(P / "new" / "deeper").string(), P / "new" / "deeper"},
      {"  " + (P / "trimmed").string() + " \t", P / "trimmed"},
      {(P / "dangling" / "x").string(), std::nullopt, ": not a folder", true},
      {(P / "dangling").string(), std::nullopt, ": not a folder", true},
      // A picked folder that a file took the place of.
      {(P / "file.txt").string(), std::nullopt, ": not a folder", true},
      {(root / "outside").string(), std::nullopt},
      {(P / "a" / ".." / "b").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = make_destination_folder(picked, c.folder);
    if (c.made) {
      ASSERT_TRUE(r) << c.folder << ": " << r.error().error.text;
      EXPECT_EQ(*r, *c.made);
      EXPECT_TRUE(fs::is_directory(*c.made));
    } else {
      // Fatal, because r.error() may be read only when r holds no path.
      ASSERT_FALSE(r) << c.folder;
      EXPECT_EQ(r.error().error.text, c.folder + c.refusal);
      EXPECT_EQ(r.error().not_a_folder, c.not_a_folder) << c.folder;
    }
  }
  EXPECT_FALSE(fs::exists(root / "outside"));  // nothing was made through the link
  // Here the obstacle is a parent of the new folder, not the folder itself. The text then comes
  // from the failed creation, with the system's wording for ENOTDIR, and not_a_folder must still
  // be set.
  auto under_file = make_destination_folder(picked, (P / "file.txt" / "x").string());
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().error.text, "create " + (P / "file.txt" / "x").string() + ": Not a directory");
  EXPECT_TRUE(under_file.error().not_a_folder);
}

// Of the nine folders given, three are admitted. Home, its parent, "/", the blank texts and the
// missing folder are dropped without an error.
TEST(PickedFolders, StartUpAdmitsTheDefaultFoldersButNeverHomeOrAbove) {
  TempDir d;
  const fs::path root = fs::canonical(d.path());
  const fs::path home = root / "home" / "ann";
  fs::create_directories(home / "Downloads");
  fs::create_directories(root / "data");
  const auto admitted = admitted_default_folders(
      {(home / "Downloads").string(), "  " + (root / "data").string() + "\t", home.string(), (root / "home").string(),
       "/", "", "   ", (root / "missing").string(), (home / "Downloads" / ".." / "Downloads").string()},
      home);
  // Input order is kept and duplicates stay: Downloads/../Downloads resolves to home/Downloads and
  // appears a second time. Dot segments are thus resolved here, whereas require_picked_folder
  // refuses them.
  EXPECT_EQ(admitted, (std::vector<fs::path>{home / "Downloads", root / "data", home / "Downloads"}));
  // Without a home folder the home test is left out.
  EXPECT_EQ(admitted_default_folders({home.string()}, std::nullopt), std::vector<fs::path>{home});
}

// Only a changed folder needs to be picked. The saved out_dir passes although it was never picked,
// because patched and current agree on it; picked/in passes without existing, since it lies below
// a picked folder.
TEST(PickedFolders, ASettingsPatchMovesASavedFolderOnlyToAPickedOne) {
  TempDir d;
  const fs::path root = fs::canonical(d.path());
  fs::create_directories(root / "picked");
  fs::create_directories(root / "other");
  PathSet picked;
  picked.insert(root / "picked");
  core::AppSettings current;
  current.out_dir = (root / "other").string();  // saved earlier, never picked in this run
  struct Case {
    std::optional<std::string> out_dir, cloud_dest_dir, s3_dest_dir;
    std::string error;
  } cases[] = {
      {current.out_dir, std::nullopt, std::nullopt, ""},
      {(root / "picked" / "in").string(), std::nullopt, std::nullopt, ""},
      {current.out_dir, (root / "picked").string(), std::nullopt, ""},
      {"/etc", std::nullopt, std::nullopt, "refusing to save into a folder not chosen via the file picker: /etc"},
      {current.out_dir, std::nullopt, (root / "other" / "x").string(),
       "refusing to save into a folder not chosen via the file picker: " + (root / "other" / "x").string()},
      {current.out_dir, "relative", std::nullopt,
       "refusing to save into a folder not chosen via the file picker: relative"},
  };
  for (const auto& c : cases) {
    core::AppSettings patched = current;
    // All three fields are overwritten, and nullopt clears one instead of keeping the saved value.
    // A case about another field therefore repeats current.out_dir to leave it unchanged.
    patched.out_dir = c.out_dir;
    patched.cloud_dest_dir = c.cloud_dest_dir;
    patched.s3_dest_dir = c.s3_dest_dir;
    auto r = check_destination_folders(current, patched, picked);
    // Success is mapped to an empty string, so one comparison covers both accepted and refused
    // cases.
    EXPECT_EQ(r.has_value() ? std::string() : r.error().text, c.error) << c.out_dir.value_or("");
  }
}

}  // namespace
}  // namespace zorva::webd
