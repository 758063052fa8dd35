// A folder on a FUSE file system, for receives and downloads onto one: a
// bind mount of a folder of its own through bindfs, as a user's FUSE mount
// (an sshfs or cloud folder, a phone) is. Such a file system makes no files
// of no name (O_TMPFILE), renames without RENAME_NOREPLACE and answers
// ioctls through its daemon.
#pragma once

#include <zorva/test/support.hpp>

#include <string>

namespace zorva::test {

// Needs root or a user allowed to mount through FUSE, /dev/fuse and bindfs;
// `why_not` says what was missing. Unmounted (fusermount -u, lazily when
// busy) when dropped.
class FuseFolder {
 public:
  FuseFolder();
  ~FuseFolder();
  FuseFolder(const FuseFolder&) = delete;
  FuseFolder& operator=(const FuseFolder&) = delete;
  bool ready() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }
  // The mounted folder, and the folder below it that it shows.
  const fs::path& path() const { return mount_; }
  const fs::path& source() const { return backing_; }
  // A folder at `at`, made afresh, that a program is told to write into:
  // with `on_fuse`, a link to the mounted folder's "saved" (links in a
  // chosen folder's own path are followed), else a plain folder.
  void place_folder(const fs::path& at, bool on_fuse) const;

 private:
  TempDir dir_;
  fs::path backing_, mount_;
  std::string why_not_;
  bool mounted_ = false;
};

}  // namespace zorva::test
