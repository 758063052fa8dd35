/*
 * Runs child processes and the file chooser built on them against small shell scripts written into
 * temporary folders. EnvVar objects held for a block (PATH, ZORVA_PICKER_CMD, Z_EXIT) decide which
 * script is found and how it ends. Building the dialog's command line and parsing its output are
 * checked separately, then run_native_picker is tested with both joined.
 */
#include <zorva/core/child_process.hpp>
#include <zorva/core/native_picker.hpp>

#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>


namespace zorva::core {
namespace {

namespace fs = std::filesystem;
using zorva::test::EnvVar;
using zorva::test::TempDir;
using zorva::test::write_file;

// A shell script at `dir/name`, made executable.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  // The "#!/bin/sh" line lets the kernel start the file directly, so callers can run it like any
  // binary.
  write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(ChildProcess, CapturesOutputAndExitStatusWithoutAShell) {
  TempDir d;
  // The brackets show where each argument begins and ends: a split "a b" would print as [a][b].
  // Exit status 3 shows that a program which ran and failed is still a result, not an error.
  const auto echo = script(d.path(), "echo-args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\nexit 3\n");
  // Quotes, blanks and "$" reach the program as they are: no shell between.
  auto r = run_capture({echo.string(), "a b", "$HOME", "'q'"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->out, "[a b][$HOME]['q']");
  EXPECT_EQ(r->exit_code, 3);

  // A program that cannot be found gives an error instead, with its name at the front.
  auto missing = run_capture({"zorva-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "zorva-no-such-program: not found");
}

TEST(ChildProcess, ProgramsAreFoundOnPathOnly) {
  TempDir d;
  script(d.path(), "zorva-probe", "exit 0\n");
  {
    // The search has to get past a folder that does not exist and the empty entry between the two
    // colons to reach the third one.
    EnvVar path("PATH", ("/nonexistent::" + d.path().string()).c_str());
    EXPECT_EQ(find_program("zorva-probe"), (d.path() / "zorva-probe").string());
  }
  EnvVar path("PATH", "/nonexistent");
  EXPECT_FALSE(find_program("zorva-probe"));
  // A name containing a slash is taken as a path, so it is found although PATH no longer leads
  // there.
  EXPECT_EQ(find_program((d.path() / "zorva-probe").string()), (d.path() / "zorva-probe").string());
  EXPECT_FALSE(find_program(d.path().string()));  // a folder is no program
}

TEST(NativePicker, DialogCommandLines) {
  // Null and the empty string both select zenity; any other value replaces it and gets one word,
  // "files" or "folders". The newline separator makes several choices arrive one per line, the
  // form picked_entries reads.
  EXPECT_EQ(picker_command(false, nullptr),
            (std::vector<std::string>{"zenity", "--file-selection", "--multiple", "--separator=\n",
                                      "--title=zorva - choose file(s) to send"}));
  EXPECT_EQ(picker_command(true, ""),
            (std::vector<std::string>{"zenity", "--file-selection", "--directory", "--title=zorva - choose a folder"}));
  EXPECT_EQ(picker_command(true, "/t/pick"), (std::vector<std::string>{"/t/pick", "folders"}));
  EXPECT_EQ(picker_command(false, "/t/pick"), (std::vector<std::string>{"/t/pick", "files"}));
}

TEST(NativePicker, OutputLinesBecomeEntriesTheFileSystemConfirms) {
  TempDir d;
  write_file(d / "a.txt", "hello");
  write_file(d / "b c.bin", std::string(1000, 'x'));
  write_file(d / "a\xff.txt", "not valid UTF-8 in its name");
  fs::create_directory(d / "dir");
  fs::create_symlink(d / "dir", d / "link");
  const std::string a = (d / "a.txt").string(), b = (d / "b c.bin").string();
  const std::string dir = (d / "dir").string(), link = (d / "link").string();
  // A folder's size depends on the file system, so the expected value is read here rather than
  // written down.
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  const auto dir_size = static_cast<std::uint64_t>(st.st_size);
  // In the third row the blanks and the carriage return around a path are trimmed and empty lines
  // skipped, while the blank inside "b c.bin" stays and the last line needs no newline. A path
  // that is gone is dropped without failing the others.
  struct Case {
    std::string out;
    std::vector<PickedEntry> want;
  } cases[] = {
      {"", {}},
      {a + "\n" + b + "\n", {{a, "a.txt", 5, false}, {b, "b c.bin", 1000, false}}},
      {"  " + b + "  \r\n\r\n\n" + a, {{b, "b c.bin", 1000, false}, {a, "a.txt", 5, false}}},
      {(d / "gone").string() + "\n" + a + "\n", {{a, "a.txt", 5, false}}},
      {link + "\n", {{link, "link", dir_size, true}}},  // links followed
      {(d / "a\xff.txt").string() + "\n" + a, {{a, "a.txt", 5, false}}},  // mangled by decoding: dropped
  };
  for (const auto& c : cases) EXPECT_EQ(picked_entries(c.out), c.want) << c.out;
  auto dirs = picked_entries(dir + "/\n");
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(dirs[0].is_dir);
  EXPECT_EQ(dirs[0].name, "");  // ends with a separator
}

TEST(NativePicker, SeamAndZenityOutcomes) {
  TempDir d;
  write_file(d / "f1", "1");
  write_file(d / "f2", "22");
  const std::string f1 = (d / "f1").string(), f2 = (d / "f2").string();
  // Takes the dialog's place and answers by the word picker_command passes. The doubled backslash
  // leaves \n for the shell's printf to turn into a line break.
  const auto seam = script(d.path(), "pick",
                           "if [ \"$1\" = folders ]; then echo '" + d.path().string() + "'; else printf '" + f1 +
                               "\\n" + f2 + "\\n'; fi\n");
  {
    EnvVar cmd("ZORVA_PICKER_CMD", seam.string().c_str());
    auto files = run_native_picker(false);
    ASSERT_TRUE(files) << files.error().text;
    EXPECT_EQ(*files, (std::vector<PickedEntry>{{f1, "f1", 1, false}, {f2, "f2", 2, false}}));
    auto folders = run_native_picker(true);
    ASSERT_TRUE(folders);
    ASSERT_EQ(folders->size(), 1u);
    EXPECT_TRUE((*folders)[0].is_dir);
  }
  EnvVar cmd("ZORVA_PICKER_CMD", nullptr);
  TempDir bin;
  {
    // PATH holds just an empty folder, so a zenity installed on the machine cannot be picked up.
    EnvVar path("PATH", bin.path().string().c_str());
    auto none = run_native_picker(false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "zenity not found — install the zenity package to choose files and folders");
  }
  // A cancelled zenity exits 1, whatever it printed; otherwise its output counts.
  script(bin.path(), "zenity", "echo '" + f1 + "'\n[ \"$Z_EXIT\" = 1 ] && exit 1\nexit 0\n");
  // The temporary folder comes first, so the script wins over an installed zenity.
  EnvVar path("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str());
  {
    // The script has printed f1 by the time it exits 1, yet the result is a success with no
    // entries.
    EnvVar exit_code("Z_EXIT", "1");
    auto cancelled = run_native_picker(false);
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->empty());
  }
  auto picked = run_native_picker(false);
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, (std::vector<PickedEntry>{{f1, "f1", 1, false}}));
}

}  // namespace
}  // namespace zorva::core
