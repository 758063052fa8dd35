/*
 * Checks the file picker from the arguments built for zenity, through splitting its output, to
 * what pick_paths returns. A shell script takes the dialog's place, steered by environment
 * variables that belong to the whole process, so the steps that set and clear them must keep their
 * order.
 */
#include <zorva/core/file_picker.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace zorva::core {
namespace {

namespace fs = std::filesystem;

TEST(FilePickerTest, ArgumentsAndOutput) {
  EXPECT_EQ(zenity_arguments({PickKind::Files, "Add files", true}),
            (std::vector<std::string>{"--file-selection", "--multiple", "--separator=\n", "--title=Add files"}));
  // A folder request drops --multiple even when the flag is true, and an empty title adds no
  // --title.
  EXPECT_EQ(zenity_arguments({PickKind::Folder, "", true}),
            (std::vector<std::string>{"--file-selection", "--directory"}));
  // Blank lines and a trailing carriage return are dropped, spaces inside a path stay, and the
  // last path needs no newline.
  EXPECT_EQ(split_picker_output("/a b/c.txt\n\n/d\r\n/e"), (std::vector<std::string>{"/a b/c.txt", "/d", "/e"}));
  EXPECT_TRUE(split_picker_output("").empty());
}

// The test seam stands in for the dialog: its output, a cancel (exit 1) and
// a failure (any other status).
TEST(FilePickerTest, CommandSeam) {
  const fs::path dir = fs::temp_directory_path() / ("zgui_picker_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path prog = dir / "pick.sh";
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before it is run.
  std::ofstream(prog) << "#!/bin/sh\ncase \"$1\" in\n files) printf '/x/one\\n/x/two\\n' ;;\n"
                         " folders) [ -n \"$ZGUI_CANCEL\" ] && exit 1; [ -n \"$ZGUI_FAIL\" ] && exit 3;"
                         " printf '/x/dir\\n/x/other\\n' ;;\nesac\n";
  fs::permissions(prog, fs::perms::owner_all);
  ::setenv("ZORVA_PICKER_CMD", prog.c_str(), 1);
  auto files = pick_paths({PickKind::Files, "t", true});
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::string>{"/x/one", "/x/two"}));
  auto folder = pick_paths({PickKind::Folder, "t", false});
  ASSERT_TRUE(folder);
  // The script prints two folders, but a request for a single one keeps only the first.
  EXPECT_EQ(*folder, (std::vector<std::string>{"/x/dir"}));
  ::setenv("ZGUI_CANCEL", "1", 1);
  auto cancelled = pick_paths({PickKind::Folder, "t", false});
  // A cancel is a success with an empty list, so callers must test for emptiness apart from
  // failure.
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->empty());
  ::unsetenv("ZGUI_CANCEL");
  ::setenv("ZGUI_FAIL", "1", 1);
  auto failed = pick_paths({PickKind::Folder, "t", false});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "file dialog failed: exit status 3");
  ::unsetenv("ZGUI_FAIL");
  ::setenv("ZORVA_PICKER_CMD", (dir / "missing").c_str(), 1);
  auto missing = pick_paths({PickKind::Files, "t", true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text.substr(0, 19), "file dialog failed:");
  ::unsetenv("ZORVA_PICKER_CMD");
  // Without zenity on PATH the picker says so.
  const char* old_path = std::getenv("PATH");
  // Copied, because the setenv below may invalidate the pointer from getenv.
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", dir.c_str(), 1);
  // PATH is restored before the assertions, since a failed ASSERT leaves the test at once.
  auto no_zenity = pick_paths({PickKind::Files, "t", true});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(no_zenity);
  EXPECT_EQ(no_zenity.error().text, "no file dialog available: zenity is not installed");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zorva::core
