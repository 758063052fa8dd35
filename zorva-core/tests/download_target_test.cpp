#include <zorva/core/download_target.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace zorva::core {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Writes `bytes` to the target through a download file and commits it.
DownloadResult<void> save(const DownloadTarget& t, const std::string& bytes, bool replace = true) {
  auto f = DownloadFile::create(t, ".part-test", bytes.size());
  if (!f) return unexpected(f.error());
  if (auto st = (*f)->write_at(bytes.data(), bytes.size(), 0); !st) return st;
  return (*f)->commit(replace);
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
  // Replace keeps the old content until the commit; no-replace keeps it.
  ASSERT_TRUE(save(tmp.path() / "new" / "file.bin", "second"));
  EXPECT_EQ(read_file(tmp.path() / "new/file.bin"), "second");
  auto kept = save(tmp.path() / "new" / "file.bin", "third", false);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().error, EEXIST);
  EXPECT_EQ(read_file(tmp.path() / "new/file.bin"), "second");
  EXPECT_EQ(entries(tmp.path() / "new"), 1u);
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

TEST(DownloadTarget, ClaimedNamesAreTakenOnceAndGoWhenUnused) {
  test::TempDir tmp;
  write_file(tmp.path() / "big.bin", "x");
  auto a = claim_free_name(tmp.path() / "big.bin");
  auto b = claim_free_name(tmp.path() / "big.bin");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->path(), tmp.path() / "big (1).bin");
  EXPECT_EQ(b->path(), tmp.path() / "big (2).bin");
  // The first download finishes onto its name; the second is dropped.
  ASSERT_TRUE(save(a->path(), "first"));
  a->keep();
  { auto gone = std::move(*b); }
  EXPECT_EQ(read_file(tmp.path() / "big (1).bin"), "first");
  EXPECT_FALSE(fs::exists(tmp.path() / "big (2).bin"));
  // A name whose folder holds a link is refused like a download.
  fs::create_directory_symlink(tmp.path(), tmp.path() / "loop");
  auto c = claim_free_name({tmp.path(), "loop/big.bin"});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().link());
  struct Name {
    const char* name;
    bool folder;
    const char* numbered;
  } names[] = {{"a.tar.gz", false, "a.tar (3).gz"}, {".env", false, ".env (3)"}, {"end.", false, "end (3)."},
               {"v1.2", true, "v1.2 (3)"},         {"..", false, ".. (3)"}};
  for (const auto& n : names) EXPECT_EQ(numbered_file_name(n.name, 3, n.folder), n.numbered) << n.name;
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
