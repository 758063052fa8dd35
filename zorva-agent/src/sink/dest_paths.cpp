/*
 * Builds folders below a destination and guards what is opened or removed there. Paths are split
 * and checked name by name, then made one component at a time with links refused. Files are known
 * by device, inode and birth time instead of by name, so a removal can first check that the name
 * still leads to the file meant. Failures come back as a Status or Result with the errno where
 * there is one; the identity functions return nullopt.
 */
#include <zorva/agent/dest_paths.hpp>
#include <zorva/agent/names.hpp>

#include <zorva/core/integrity.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorva::agent {
namespace fs = std::filesystem;

namespace {
std::string errno_text(int e) { return std::strerror(e); }
}  // namespace

// One refused name refuses the whole path; nothing is repaired or skipped. "a/b/c.txt" gives three
// parts, and a path over 4096 bytes gives none.
std::optional<std::vector<std::string>> split_rel_path(std::string_view path) {
  if (path.empty() || path.size() > 4096) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view piece = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (!is_safe_file_name(piece)) return std::nullopt;
    parts.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

Result<fs::path> ensure_dir_chain(const fs::path& base, const std::vector<std::string>& components,
                                  bool include_last) {
  auto chain = ZORVA_TRY(ensure_dir_chain_noting(base, components, include_last));
  return std::move(chain.path);
}

// The returned path includes the last component even when `include_last` is false; it is then
// neither examined nor made. made_last tells whether this call created the deepest folder, which
// lets a caller treat that folder as empty before it.
Result<DirChain> ensure_dir_chain_noting(const fs::path& base, const std::vector<std::string>& components,
                                         bool include_last) {
  // `base` is made only when its chain needs it: when no component is
  // examined, or the first one cannot be made for want of it.
  bool made_base = false;
  auto make_base = [&]() -> Status {
    std::error_code ec;
    made_base = fs::create_directories(base, ec);
    if (ec) return fail("create dest dir: " + ec.message(), ec.value());
    return {};
  };
  // For {"a", "b", "f.txt"} this is 2 without the last component and 3 with it. At 0 there is
  // nothing to examine, so just the base is made.
  const std::size_t folders = include_last ? components.size() : (components.empty() ? 0 : components.size() - 1);
  if (folders == 0) {
    ZORVA_TRY(make_base());
    fs::path path = base;
    for (const auto& comp : components) path /= comp;
    return DirChain{std::move(path), made_base};
  }
  bool made = false;  // this call's mkdir made the component just examined
  fs::path path = base;
  // Judges one examined component: continue (folder) or fail.
  auto judge = [](const struct stat& st, const std::string& comp) -> Status {
    if (S_ISLNK(st.st_mode))
      return fail("bad_manifest: " + std::string(texts::kRefusedLink) + comp);
    if (S_ISDIR(st.st_mode)) return {};
    return fail("bad_manifest: " + std::string(texts::kNotAFolder) + comp);
  };
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string& comp = components[i];
    path /= comp;
    // Reached when the last component is left out: `path` already carries its name, and `made`
    // still speaks of the folder before it.
    if (i == folders) return DirChain{std::move(path), made};
    made = false;
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and let a link to a folder pass as a
    // folder.
    if (::lstat(path.c_str(), &st) == 0) {
      ZORVA_TRY(judge(st, comp));
      continue;
    }
    if (::mkdir(path.c_str(), 0777) == 0) {
      made = true;
      continue;
    }
    int e = errno;
    // At the first component ENOENT means the base is missing. Later ones have a parent this loop
    // has just found or made, so there it is a real error.
    if (e == ENOENT && i == 0) {
      ZORVA_TRY(make_base());
      if (::mkdir(path.c_str(), 0777) == 0) {
        made = true;
        continue;
      }
      e = errno;
    }
    if (e != EEXIST) return fail(std::string(texts::kCreateDir) + path.string() + ": " + errno_text(e), e);
    // Another task created it in between: judge what won the race.
    if (::lstat(path.c_str(), &st) != 0) {
      e = errno;
      return fail(std::string(texts::kStatDir) + path.string() + ": " + errno_text(e), e);
    }
    ZORVA_TRY(judge(st, comp));
  }
  return DirChain{std::move(path), made};
}

// The length test uses the longest side suffix, not the one given, so all side names of a
// destination take the same branch. Names that fit are joined as plain strings; longer ones go to
// core::side_path.
std::string side_name(const std::string& path, std::string_view suffix) {
  const auto slash = path.rfind('/');
  const std::size_t name = slash == std::string::npos ? path.size() : path.size() - slash - 1;
  if (name > core::kMaxFileNameBytes - core::kLongestSideSuffix) return core::side_path(path, suffix).string();
  std::string out;
  out.reserve(path.size() + suffix.size());
  out += path;
  out += suffix;
  return out;
}

// Passes when nothing is there or lstat fails: it refuses a link that was seen and makes no
// promise that the path exists.
Status refuse_symlink(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail(std::string(texts::kRefusedLink) + path.string(), EINVAL);
  return {};
}

// Null means no special kind, which covers regular files, folders and links.
const char* special_entry_kind(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO: return "named pipe";
    case S_IFSOCK: return "socket";
    case S_IFCHR:
    case S_IFBLK: return "device file";
    default: return nullptr;
  }
}

namespace {
// The refusal of a named pipe, socket or device at `path` (not followed),
// and of a link there when `links`.
Status refuse_entry(const fs::path& path, bool links) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (links && S_ISLNK(st.st_mode)) return fail(std::string(texts::kRefusedLink) + path.string(), EINVAL);
  if (const char* kind = special_entry_kind(st.st_mode))
    return fail(std::string("refusing to open a ") + kind + std::string(texts::kInTheDestination) + path.string(),
                EINVAL);
  return {};
}
}  // namespace

Status refuse_special_entry(const fs::path& path) { return refuse_entry(path, false); }

Status refuse_link_or_special_entry(const fs::path& path) { return refuse_entry(path, true); }

namespace {
// Nullopt unless statx reports a regular file with an inode number. The mask is checked because a
// file system may leave fields unfilled; a missing birth time is tolerated and leaves born_ns as
// it was.
std::optional<FileIdentity> identity_from(int dirfd, const char* path, int flags) {
  struct statx sx {};
  if (::statx(dirfd, path, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
  if ((sx.stx_mask & STATX_TYPE) == 0 || !S_ISREG(sx.stx_mode) || (sx.stx_mask & STATX_INO) == 0) return std::nullopt;
  FileIdentity id;
  // Packs both halves of the device number into one value: major 8, minor 1 gives 0x800000001.
  id.dev = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  id.ino = sx.stx_ino;
  if (sx.stx_mask & STATX_BTIME)
    id.born_ns = static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
  return id;
}
}  // namespace

// The birth time tells apart two files that got the same inode number one after the other. The
// generation is left out because identity_at, which has no descriptor, never reads it.
bool same_inode(const FileIdentity& a, const FileIdentity& b) {
  return a.dev == b.dev && a.ino == b.ino && a.born_ns == b.born_ns;
}

// The empty path with AT_EMPTY_PATH describes the open file itself, whatever its name leads to
// now.
std::optional<FileIdentity> identity_of(int fd, bool generation) {
  auto id = identity_from(fd, "", AT_EMPTY_PATH);
  if (id && generation) {
    // FS_IOC_GETVERSION is _IOR('v', 1, long): FUSE copies the request's
    // whole size (8 bytes) out, even when the call fails, so the argument
    // must be a long whatever ext4 writes into it. File systems without
    // generations (tmpfs among them) do not answer.
    long g = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &g) == 0) id->generation = static_cast<std::uint32_t>(g);
  }
  return id;
}

// A link at the path is not followed, and as it is no regular file it gives nullopt.
std::optional<FileIdentity> identity_at(const std::string& path) {
  return identity_from(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

// False covers a missing file, a different one and a failed unlink alike; true means this call
// removed the name.
bool unlink_if_same(const std::string& path, const FileIdentity& id) {
  const auto now = identity_at(path);
  return now && same_inode(*now, id) && ::unlink(path.c_str()) == 0;
}

// A file already gone counts as success, so repeating the removal is harmless.
Status remove_if_exists(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  int e = errno;
  return fail(errno_text(e), e);
}

}  // namespace zorva::agent
