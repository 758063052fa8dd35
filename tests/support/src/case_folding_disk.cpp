/*
 * Makes an exFAT image, attaches it to a loop device and mounts it through FUSE, which gives a
 * test a folder where Probe.TXT and probe.txt are one file. The first step that fails leaves its
 * reason in why_not_ and ends the constructor. The members loop_ and mounted_ record how far it
 * came, and the destructor undoes just those steps, last one first.
 */
#include <zorva/test/case_folding_disk.hpp>

#include <unistd.h>

#include <fstream>
#include <system_error>

namespace zorva::test {

CaseFoldingDisk::CaseFoldingDisk(std::uint64_t bytes) : mount_(dir_.path() / "disk") {
  if (::geteuid() != 0) {
    why_not_ = "a case-folding disk needs root (mount)";
    return;
  }
  for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup"})
    if (!have_program(tool)) {
      why_not_ = std::string("a case-folding disk needs ") + tool + " (exfatprogs, exfat-fuse)";
      return;
    }
  const fs::path image = dir_.path() / "disk.img";
  std::error_code ec;
  { std::ofstream(image.string()); }
  fs::resize_file(image, bytes, ec);
  fs::create_directories(mount_, ec);
  if (ec || run_command("mkfs.exfat '" + image.string() + "' >/dev/null 2>&1").status != 0) {
    why_not_ = "mkfs.exfat failed";
    return;
  }
  CommandResult loop = run_command("losetup -f --show '" + image.string() + "' 2>/dev/null");
  while (!loop.out.empty() && (loop.out.back() == '\n' || loop.out.back() == ' ')) loop.out.pop_back();
  if (loop.status != 0 || loop.out.empty()) {
    why_not_ = "no free loop device";
    return;
  }
  // Kept before the mount is tried, so that the destructor frees the device even when the mount
  // fails.
  loop_ = loop.out;
  if (run_command("mount.exfat-fuse '" + loop_ + "' '" + mount_.string() + "' >/dev/null 2>&1").status != 0) {
    why_not_ = "mount.exfat-fuse failed (no /dev/fuse?)";
    return;
  }
  mounted_ = true;
  // The disk must fold case, or the tests that need it prove nothing.
  write_file(mount_ / "Probe.TXT", "x");
  if (!fs::exists(mount_ / "probe.txt")) why_not_ = "the exFAT disk does not fold case";
  fs::remove(mount_ / "Probe.TXT", ec);
}

CaseFoldingDisk::~CaseFoldingDisk() {
  if (mounted_) {
    // The FUSE daemon ends with its mount; a busy mount is let go lazily.
    if (run_command("umount '" + mount_.string() + "' 2>/dev/null").status != 0)
      (void)run_command("umount -l '" + mount_.string() + "' 2>/dev/null");
  }
  // The device can be let go only after the unmount, since the file system uses it until then.
  if (!loop_.empty()) (void)run_command("losetup -d '" + loop_ + "' 2>/dev/null");
}

}  // namespace zorva::test
