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

}  // namespace
}  // namespace zorva::core
