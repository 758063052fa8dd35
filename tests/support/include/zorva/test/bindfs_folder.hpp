// A folder on a FUSE file system: bindfs over a folder of its own, for tests
// of what a program writes, renames and removes where the kernel hands each
// call to a user-space file system (no O_TMPFILE, renameat2 flags as the
// file system takes them).
#pragma once

#include <zorva/test/support.hpp>

#include <string>

namespace zorva::test {

// `path()` shows what `source()` holds through bindfs. Needs root (or
// /dev/fuse for the user) and bindfs; `why_not` says what was missing.
// Unmounted (fusermount -u, lazily when busy) when dropped.
class BindfsFolder {
 public:
  BindfsFolder();
  ~BindfsFolder();
  BindfsFolder(const BindfsFolder&) = delete;
  BindfsFolder& operator=(const BindfsFolder&) = delete;
  bool ready() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }
  const fs::path& path() const { return mount_; }
  const fs::path& source() const { return source_; }

 private:
  TempDir dir_;
  fs::path source_, mount_;
  std::string why_not_;
  bool mounted_ = false;
};

}  // namespace zorva::test
