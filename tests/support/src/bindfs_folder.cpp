/*
 * Mounts one temporary folder over another with bindfs, so that a test gets a folder on a real
 * FUSE file system. A missing tool or device is not thrown but left as a reason in why_not_.
 */
#include <zorva/test/bindfs_folder.hpp>

#include <sys/statfs.h>
#include <unistd.h>

#include <system_error>

namespace zorva::test {

BindfsFolder::BindfsFolder() : source_(dir_.path() / "src"), mount_(dir_.path() / "mnt") {
  if (!have_program("bindfs")) {
    why_not_ = "a FUSE folder needs bindfs";
    return;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why_not_ = "a FUSE folder needs /dev/fuse";
    return;
  }
  std::error_code ec;
  fs::create_directories(source_, ec);
  fs::create_directories(mount_, ec);
  if (ec || run_command("bindfs '" + source_.string() + "' '" + mount_.string() + "' >/dev/null 2>&1").status != 0) {
    why_not_ = "bindfs failed";
    return;
  }
  // Set before the file system is checked, so that the destructor also unmounts a mount that fails
  // the check.
  mounted_ = true;
  // FUSE_SUPER_MAGIC: the tests that need it would prove nothing on the
  // folder below.
  struct statfs sf {};
  if (::statfs(mount_.c_str(), &sf) != 0 || sf.f_type != 0x65735546) why_not_ = "bindfs mounted no FUSE folder";
}

BindfsFolder::~BindfsFolder() {
  if (!mounted_) return;
  if (run_command("fusermount -u '" + mount_.string() + "' 2>/dev/null").status != 0)
    (void)run_command("fusermount -u -z '" + mount_.string() + "' 2>/dev/null");
}

}  // namespace zorva::test
