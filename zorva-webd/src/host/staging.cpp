#include "host/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <zorva/core/user_dirs.hpp>

namespace zorva::webd {

namespace fs = std::filesystem;

namespace {

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Result<fs::path> staging_root() {
  auto root = core::config_root();
  if (root) return *root / "webd-drop";
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && fs::path(run).is_absolute())
    return fs::path(run) / "zorva-webd-drop";
  return unexpected(root.error());
}

Result<fs::path> make_upload_folder(const fs::path& root, const std::string& name) {
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return fail(sys_text(errno));
  // Opened without following a link, then checked on the open folder
  // itself: what the checks saw is what the upload folder goes into.
  const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(root.string() + " is not a directory of this user");
    return fail(sys_text(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{dir};
  struct stat st {};
  if (::fstat(dir, &st) != 0) return fail(sys_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail(root.string() + " is not a directory of this user");
  if ((st.st_mode & 077) != 0 && ::fchmod(dir, 0700) != 0) return fail(sys_text(errno));
  if (::mkdirat(dir, name.c_str(), 0700) != 0) return fail(sys_text(errno));
  return root / name;
}

Status clear_staging_root(const fs::path& root) {
  std::error_code ec;
  fs::remove_all(root, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
  return {};
}

}  // namespace zorva::webd
