/*
 * Gives a test a FUSE folder, by mounting a backing folder elsewhere with bindfs, and can put a
 * chosen path on it or on the ordinary disk. A failed setup is told through why_not_.
 */
#include <zorva/test/fuse_folder.hpp>

#include <sys/statfs.h>

#include <system_error>

namespace zorva::test {

FuseFolder::FuseFolder() : backing_(dir_.path() / "backing"), mount_(dir_.path() / "mnt") {
  for (const char* tool : {"bindfs", "fusermount"})
    if (!have_program(tool)) {
      why_not_ = std::string("a FUSE folder needs ") + tool + " (bindfs, fuse3)";
      return;
    }
  std::error_code ec;
  fs::create_directories(backing_, ec);
  fs::create_directories(mount_, ec);
  if (ec || run_command("bindfs '" + backing_.string() + "' '" + mount_.string() + "' >/dev/null 2>&1").status != 0) {
    why_not_ = "bindfs failed (no /dev/fuse?)";
    return;
  }
  mounted_ = true;
  // The folder must be FUSE's, or the tests that need it prove nothing.
  constexpr long kFuseMagic = 0x65735546;
  struct statfs st {};
  if (::statfs(mount_.c_str(), &st) != 0 || static_cast<long>(st.f_type) != kFuseMagic)
    why_not_ = "the bindfs folder is not on FUSE";
}

FuseFolder::~FuseFolder() {
  if (!mounted_) return;
  if (run_command("fusermount -u '" + mount_.string() + "' 2>/dev/null").status != 0)
    (void)run_command("fusermount -u -z '" + mount_.string() + "' 2>/dev/null");
}

// On FUSE, `at` becomes a symlink to the folder "saved" in the mount. Removing `at` again drops
// only the link, so files in "saved" outlive a second call, while a plain folder starts empty.
void FuseFolder::place_folder(const fs::path& at, bool on_fuse) const {
  fs::remove_all(at);
  if (!on_fuse) {
    fs::create_directories(at);
    return;
  }
  fs::create_directories(mount_ / "saved");
  fs::create_directory_symlink(mount_ / "saved", at);
}

}  // namespace zorva::test
