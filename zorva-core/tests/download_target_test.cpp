#include <zorva/core/download_target.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace zorva::core {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Writes `bytes` to the target through a download file and commits it.
DownloadResult<SavedName> save(const DownloadTarget& t, const std::string& bytes) {
  auto f = DownloadFile::create(t, ".part-test", bytes.size());
  if (!f) return unexpected(f.error());
  if (auto st = (*f)->write_at(bytes.data(), bytes.size(), 0); !st) return unexpected(st.error());
  return (*f)->commit();
}

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(DownloadTarget, NoLinkBelowTheChosenFolderIsWrittenThrough) {
  test::TempDir tmp;
  const fs::path chosen = tmp.path() / "chosen", outside = tmp.path() / "outside";
  fs::create_directories(chosen);
  fs::create_directories(outside);
  write_file(outside / "kept.txt", "theirs");
  fs::create_directory_symlink(outside, chosen / "src");
  fs::create_symlink(outside / "kept.txt", chosen / "name.txt");
  fs::create_symlink(outside / "gone", chosen / "dangling");
  write_file(chosen / "plain", "a file");
  struct Case {
    DownloadTarget target;
    std::string text;  // the refusal, spelled out
  } cases[] = {
      {{chosen, "src/sub/a.txt"}, "refusing to follow a symlink in the destination: " + (chosen / "src").string()},
      {{chosen, "src/a.txt"}, "refusing to follow a symlink in the destination: " + (chosen / "src").string()},
      {{chosen, "name.txt"}, "refusing to follow a symlink in the destination: " + (chosen / "name.txt").string()},
      {chosen / "dangling", "refusing to follow a symlink in the destination: " + (chosen / "dangling").string()},
      {{chosen, "plain/a.txt"}, (chosen / "plain").string() + ": Not a directory"},
      {{chosen, "../outside/x"}, (chosen / "../outside/x").string() + ": Invalid argument"},
  };
  for (const auto& c : cases) {
    auto st = save(c.target, "downloaded");
    ASSERT_FALSE(st) << c.target.path();
    EXPECT_EQ(st.error().text(), c.text);
  }
  // Nothing arrived outside, and no temporary file stayed behind.
  EXPECT_EQ(entries(outside), 1u);
  EXPECT_EQ(read_file(outside / "kept.txt"), "theirs");
  EXPECT_EQ(entries(chosen), 4u);
}

TEST(DownloadTarget, FoldersAreMadeBelowAChosenFolderThatMayBeALink) {
  test::TempDir tmp;
  const fs::path real = tmp.path() / "real";
  fs::create_directories(real);
  // The chosen folder's own path is the user's: a link there is followed.
  fs::create_directory_symlink(real, tmp.path() / "mine");
  ASSERT_TRUE(save({tmp.path() / "mine", "a/b/c.txt"}, "deep"));
  EXPECT_EQ(read_file(real / "a/b/c.txt"), "deep");
  // A plain path guards only its last name, and makes a missing folder.
  ASSERT_TRUE(save(tmp.path() / "new" / "file.bin", "x"));
  EXPECT_EQ(read_file(tmp.path() / "new/file.bin"), "x");
  // What stood there when the download began is written over; with
  // nothing to write over, a numbered name beside it.
  ASSERT_TRUE(save(tmp.path() / "new" / "file.bin", "second"));
  EXPECT_EQ(read_file(tmp.path() / "new/file.bin"), "second");
  auto kept = save(DownloadTarget(tmp.path() / "new" / "file.bin").with(Overwrite::Nothing), "third");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->path, tmp.path() / "new" / "file (1).bin");
  EXPECT_TRUE(kept->numbered);
  EXPECT_EQ(kept->wanted, "file.bin");
  EXPECT_EQ(read_file(tmp.path() / "new/file.bin"), "second");
  EXPECT_EQ(read_file(tmp.path() / "new/file (1).bin"), "third");
  EXPECT_EQ(entries(tmp.path() / "new"), 2u);
  // A whole folder target makes every component.
  auto held = open_download_folder({tmp.path() / "mine", "x/y"}, true);
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_TRUE(fs::is_directory(real / "x/y"));
}

TEST(DownloadTarget, ALinkPlantedBeforeTheCommitIsNotReplacedOrFollowed) {
  test::TempDir tmp;
  write_file(tmp.path() / "theirs", "theirs");
  auto f = DownloadFile::create(tmp.path() / "file", ".part-test");
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->write_at("mine", 4, 0));
  fs::create_symlink(tmp.path() / "theirs", tmp.path() / "file");
  auto st = (*f)->commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "refusing to follow a symlink in the destination: " + (tmp.path() / "file").string());
  EXPECT_EQ(read_file(tmp.path() / "theirs"), "theirs");
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "file"));
  EXPECT_FALSE(fs::exists(tmp.path() / ".part-test"));
}

// What a download finds at its name when it ends, by what it may write
// over: only the very file that stood there when it began, unchanged, is
// written over; a file that appeared since (another download's, the
// user's), one put in place of the first, one changed in place, stays, and
// the download takes the next free numbered name.
TEST(DownloadTarget, ADownloadWritesOverAtMostWhatStoodAtItsNameWhenItBegan) {
  enum class Meanwhile { Nothing, Appears, Replaced, ChangedInPlace, Removed, NumberedTaken, Folder };
  struct Case {
    const char* name;
    bool stood;         // a file "old" stood at the name when it began
    Overwrite rule;
    Meanwhile meanwhile;
    const char* saved;  // the name the download took
    const char* left;   // what stays at "dup.bin"
  } cases[] = {
      {"nothing there", false, Overwrite::WhatStoodThere, Meanwhile::Nothing, "dup.bin", "new"},
      {"nothing there, nothing to write over", false, Overwrite::Nothing, Meanwhile::Nothing, "dup.bin", "new"},
      {"what stood there", true, Overwrite::WhatStoodThere, Meanwhile::Nothing, "dup.bin", "new"},
      {"what stood there, nothing to write over", true, Overwrite::Nothing, Meanwhile::Nothing, "dup (1).bin", "old"},
      {"a file appeared", false, Overwrite::WhatStoodThere, Meanwhile::Appears, "dup (1).bin", "user's"},
      {"the file was put in place of", true, Overwrite::WhatStoodThere, Meanwhile::Replaced, "dup (1).bin", "user's"},
      {"the file changed in place", true, Overwrite::WhatStoodThere, Meanwhile::ChangedInPlace, "dup (1).bin",
       "old and more"},
      {"the file went", true, Overwrite::WhatStoodThere, Meanwhile::Removed, "dup.bin", "new"},
      {"the numbered name is taken too", false, Overwrite::Nothing, Meanwhile::NumberedTaken, "dup (2).bin", "user's"},
      {"a folder appeared", false, Overwrite::WhatStoodThere, Meanwhile::Folder, "dup (1).bin", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path at = tmp.path() / "dup.bin";
    if (c.stood) write_file(at, "old");
    DownloadTarget target(at);
    target.overwrite = c.rule;
    auto f = DownloadFile::create(target, ".part-test", 3);
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE((*f)->write_at("new", 3, 0));
    switch (c.meanwhile) {
      case Meanwhile::Nothing: break;
      case Meanwhile::Appears: write_file(at, "user's"); break;
      case Meanwhile::Replaced:
        write_file(tmp.path() / "other", "user's");
        fs::rename(tmp.path() / "other", at);
        break;
      case Meanwhile::ChangedInPlace: {
        std::ofstream out(at, std::ios::app);
        out << " and more";
        break;
      }
      case Meanwhile::Removed: fs::remove(at); break;
      case Meanwhile::NumberedTaken:
        write_file(at, "user's");
        write_file(tmp.path() / "dup (1).bin", "user's too");
        break;
      case Meanwhile::Folder: fs::create_directory(at); break;
    }
    auto saved = (*f)->commit();
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->path, tmp.path() / c.saved);
    EXPECT_EQ(saved->numbered, std::string(c.saved) != "dup.bin");
    EXPECT_EQ(read_file(tmp.path() / c.saved), "new");
    if (c.meanwhile == Meanwhile::Folder)
      EXPECT_TRUE(fs::is_directory(at));
    else
      EXPECT_EQ(read_file(at), c.left);
    if (c.meanwhile == Meanwhile::NumberedTaken) EXPECT_EQ(read_file(tmp.path() / "dup (1).bin"), "user's too");
    EXPECT_FALSE(fs::exists(tmp.path() / ".part-test"));
  }
}

// Two downloads that start at one free name both end whole: the second
// takes the next name, however many start at once.
TEST(DownloadTarget, DownloadsThatPickOneNameEachKeepTheirOwnFile) {
  test::TempDir tmp;
  write_file(tmp.path() / "big.bin", "the user's");
  std::vector<std::unique_ptr<DownloadFile>> files;
  for (int i = 0; i < 3; ++i) {
    auto f = DownloadFile::create(DownloadTarget(tmp.path() / "big (1).bin").with(Overwrite::Nothing),
                                  ".part-" + std::to_string(i), 1);
    ASSERT_TRUE(f) << f.error().text();
    const char byte = static_cast<char>('a' + i);
    ASSERT_TRUE((*f)->write_at(&byte, 1, 0));
    files.push_back(std::move(*f));
  }
  std::vector<std::string> names;
  for (auto& f : files) {
    auto saved = f->commit();
    ASSERT_TRUE(saved) << saved.error().text();
    names.push_back(saved->path.filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"big (1).bin", "big (2).bin", "big (3).bin"}));
  EXPECT_EQ(read_file(tmp.path() / "big (1).bin"), "a");
  EXPECT_EQ(read_file(tmp.path() / "big (2).bin"), "b");
  EXPECT_EQ(read_file(tmp.path() / "big (3).bin"), "c");
  EXPECT_EQ(read_file(tmp.path() / "big.bin"), "the user's");
  EXPECT_EQ(entries(tmp.path()), 4u);
  struct Name {
    const char* name;
    bool folder;
    const char* numbered;
  } names_of[] = {{"a.tar.gz", false, "a.tar (3).gz"}, {".env", false, ".env (3)"}, {"end.", false, "end (3)."},
                  {"v1.2", true, "v1.2 (3)"},         {"..", false, ".. (3)"}};
  for (const auto& n : names_of) EXPECT_EQ(numbered_file_name(n.name, 3, n.folder), n.numbered) << n.name;
}

// The file the user chose to replace, looked at when the question was
// asked: replaced while it is that file, kept once another stands there.
TEST(DownloadTarget, TheFileLookedAtBeforeIsTheOneWrittenOver) {
  test::TempDir tmp;
  const fs::path at = tmp.path() / "report.pdf";
  write_file(at, "asked about");
  DownloadTarget target(at);
  target.stood = standing_file(target);
  ASSERT_FALSE(target.stood->empty());
  // The user's program saves the file anew (a new file renamed over it)
  // between the question and the start.
  write_file(tmp.path() / ".report.pdf.tmp", "saved again");
  fs::rename(tmp.path() / ".report.pdf.tmp", at);
  auto saved = save(target, "downloaded");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->path, tmp.path() / "report (1).pdf");
  EXPECT_EQ(read_file(at), "saved again");
  // Looked at again, it is the one written over.
  target.stood = standing_file(target);
  saved = save(target, "downloaded");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->path, at);
  EXPECT_EQ(read_file(at), "downloaded");
  EXPECT_EQ(entries(tmp.path()), 2u);
}

// One download of many files never writes two of them to one path: the
// first keeps its name, the others take numbered names beside it that no
// file or folder of the download holds; case counts only where the disk
// folds it.
TEST(DownloadTarget, FilesOfOneDownloadGetPathsOfTheirOwn) {
  struct Case {
    std::vector<fs::path> wanted;
    bool folds;
    std::vector<std::string> got;
  } cases[] = {
      {{"a.txt", "a.txt", "a.txt"}, false, {"a.txt", "a (1).txt", "a (2).txt"}},
      {{"a.txt", "a (1).txt", "a.txt"}, false, {"a.txt", "a (1).txt", "a (2).txt"}},
      {{"d/x", "d"}, false, {"d/x", "d (1)"}},
      {{"d", "d (1)/y", "d/x"}, false, {"d (2)", "d (1)/y", "d/x"}},
      {{"Read.me", "read.ME", "READ.me"}, false, {"Read.me", "read.ME", "READ.me"}},
      {{"Read.me", "read.ME", "READ.me"}, true, {"Read.me", "read (1).ME", "READ (2).me"}},
      {{"A/x", "a/x", "a/y"}, true, {"A/x", "a/x (1)", "a/y"}},
      {{"\xd0\x9a\xd0\xb8\xd1\x97\xd0\xb2", "\xd0\xba\xd0\xb8\xd1\x97\xd0\xb2"}, true,
       {"\xd0\x9a\xd0\xb8\xd1\x97\xd0\xb2", "\xd0\xba\xd0\xb8\xd1\x97\xd0\xb2 (1)"}},
      {{".env", ".env"}, false, {".env", ".env (1)"}},
      {{}, false, {}},
  };
  for (const auto& c : cases) {
    const auto got = distinct_download_paths(c.wanted, c.folds);
    std::vector<std::string> names;
    for (const auto& p : got) names.push_back(p.generic_string());
    EXPECT_EQ(names, c.got) << (c.wanted.empty() ? std::string() : c.wanted[0].string()) << " folds " << c.folds;
  }
  EXPECT_EQ(folded_name("\xc3\x89MILE \xd0\x9a\xd0\x98\xd0\x87\xd0\x92.TXT"),
            "\xc3\xa9mile \xd0\xba\xd0\xb8\xd1\x97\xd0\xb2.txt");
  EXPECT_EQ(folded_name("CAF\xc9\xff"), "caf\xc9\xff") << "bytes that are no UTF-8 stay as they are";

  // This disk keeps case apart; the probe leaves nothing behind and makes
  // the folder it is asked about.
  test::TempDir tmp;
  EXPECT_FALSE(folds_case({tmp.path(), "new/below"}));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "new" / "below"));
  EXPECT_TRUE(fs::is_empty(tmp.path() / "new" / "below"));
  fs::create_directory_symlink(tmp.path(), tmp.path() / "loop");
  EXPECT_FALSE(folds_case({tmp.path(), "loop"})) << "a link below the chosen folder is not probed";
}

}  // namespace
}  // namespace zorva::core
