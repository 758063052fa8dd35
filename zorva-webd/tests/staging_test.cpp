// The staging root of dropped files: made private, and refused when what
// stands there is not a folder of this user.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <zorva/test/support.hpp>

#include "host/staging.hpp"

using namespace zorva;
using namespace zorva::webd;
namespace fs = std::filesystem;

namespace {

// The type and permission bits, without following a link.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & (S_IFMT | 07777) : 0;
}

}  // namespace

TEST(Staging, TheRootIsAPrivateFolderOfThisUserOrNothingIsStaged) {
  test::TempDir area;
  const fs::path elsewhere = area / "elsewhere";
  fs::create_directories(elsewhere);
  const struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    const char* error;  // empty: the upload folder is made
    bool needs_root;
  } cases[] = {
      {"missing", [](const fs::path&) {}, "", false},
      {"open to all", [](const fs::path& r) { fs::create_directory(r); ::chmod(r.c_str(), 0777); }, "", false},
      {"a link to a folder", [&](const fs::path& r) { fs::create_directory_symlink(elsewhere, r); },
       " is not a directory of this user", false},
      {"a file", [](const fs::path& r) { test::write_file(r, "x"); }, " is not a directory of this user", false},
      {"another user's",
       [](const fs::path& r) {
         fs::create_directory(r);
         ::chown(r.c_str(), 65534, 65534);
         ::chmod(r.c_str(), 0777);
       },
       " is not a directory of this user", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    const fs::path root = area / ("root" + std::to_string(n++));
    c.prepare(root);
    auto made = make_upload_folder(root, "0123456789abcdef");
    if (*c.error == '\0') {
      ASSERT_TRUE(made) << c.what << ": " << made.error().text;
      EXPECT_EQ(*made, root / "0123456789abcdef") << c.what;
      EXPECT_EQ(mode_of(root), S_IFDIR | 0700) << c.what;
      EXPECT_EQ(mode_of(*made), S_IFDIR | 0700) << c.what;
      // A second upload folder of the same name is never shared.
      EXPECT_FALSE(make_upload_folder(root, "0123456789abcdef")) << c.what;
    } else {
      ASSERT_FALSE(made) << c.what;
      EXPECT_EQ(made.error().text, root.string() + c.error) << c.what;
      EXPECT_TRUE(fs::is_empty(elsewhere)) << c.what;
    }
  }
  // The start's clear takes a link away, not what it names.
  const fs::path linked = area / "linked";
  fs::create_directory_symlink(elsewhere, linked);
  test::write_file(elsewhere / "keep.bin", "k");
  EXPECT_TRUE(clear_staging_root(linked));
  EXPECT_FALSE(fs::exists(fs::symlink_status(linked)));
  EXPECT_EQ(test::read_file(elsewhere / "keep.bin"), "k");
  EXPECT_TRUE(clear_staging_root(area / "never-there"));
}
