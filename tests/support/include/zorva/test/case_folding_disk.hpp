// A folder on a disk that folds case, for tests of downloads whose names
// differ only in case.
#pragma once

#include <zorva/test/support.hpp>

#include <cstdint>
#include <string>

namespace zorva::test {

// A folder on a file system that folds case, as vfat, exFAT and Windows
// disks do: exFAT through FUSE on a loop device over a small disk image of
// its own. Needs root, a free loop device, /dev/fuse, mkfs.exfat
// (exfatprogs) and mount.exfat-fuse (exfat-fuse); `why_not` says what was
// missing. Unmounted and the loop device given back when dropped.
class CaseFoldingDisk {
 public:
  // `bytes`: the disk image's size (what the disk can hold, a little less).
  explicit CaseFoldingDisk(std::uint64_t bytes = 32u << 20);
  ~CaseFoldingDisk();
  CaseFoldingDisk(const CaseFoldingDisk&) = delete;
  CaseFoldingDisk& operator=(const CaseFoldingDisk&) = delete;
  bool ready() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }
  const fs::path& path() const { return mount_; }

 private:
  TempDir dir_;
  fs::path mount_;
  std::string loop_, why_not_;
  bool mounted_ = false;
};

}  // namespace zorva::test
