// Where a download writes on the local disk, and how it gets there without
// writing through a symbolic link it did not make.
//
// A target is a folder the user chose (taken as it is: links in its own path
// are the user's) and the file's path below it. Each folder below the chosen
// one is opened from the one above with O_NOFOLLOW (made when missing), the
// temporary file is created in the last of them with O_EXCL|O_NOFOLLOW and
// renamed onto the file's name inside that same folder. A link found on the
// way, at the file's own name included, is refused with
// "refusing to follow a symlink in the destination: <path>", so nothing is
// ever written outside the chosen folder. A download writes over at most
// the file that stood at its name when it began, and only while it is still
// that very file: anything else found at the name when it ends (another
// download's file, one the user made meanwhile) stays, and the download
// takes the next free numbered name beside it. All calls block.
#pragma once

#include <zorva/core/result.hpp>

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::core {

class StandingFile;

// What a download may write over at its name when it ends.
enum class Overwrite : std::uint8_t {
  // Nothing: a name taken then gives the next free "stem (n).ext".
  Nothing,
  // The file that stood at the name when the download began (a regular
  // file, held open from then on), while it is still that very file: the
  // same inode and birth time, its size and time of change as they were.
  // Anything else there is kept, as with Nothing.
  WhatStoodThere,
};

struct DownloadTarget {
  std::filesystem::path folder;  // the chosen folder
  std::filesystem::path below;   // relative path of the file (or folder) inside it
  Overwrite overwrite = Overwrite::WhatStoodThere;
  // What stood at the file's name when the download began, when its caller
  // looked before it created the file (`standing_file`); DownloadFile::create
  // looks itself when this is empty.
  std::shared_ptr<const StandingFile> stood;

  DownloadTarget() = default;
  DownloadTarget(std::filesystem::path chosen, std::filesystem::path inside)
      : folder(std::move(chosen)), below(std::move(inside)) {}
  // A whole path: its parent is the chosen folder, only its last name is
  // guarded.
  DownloadTarget(const std::filesystem::path& file);
  DownloadTarget(const std::string& file) : DownloadTarget(std::filesystem::path(file)) {}
  DownloadTarget(const char* file) : DownloadTarget(std::filesystem::path(file)) {}

  std::filesystem::path path() const { return below.empty() ? folder : folder / below; }
  // The target one level further down (`below` / `name`), with the same
  // overwrite rule (what stood at this target's name is not that one's).
  DownloadTarget operator/(const std::filesystem::path& name) const {
    DownloadTarget out(folder, below.empty() ? name : below / name);
    out.overwrite = overwrite;
    return out;
  }
  // The same target with the rule `rule`.
  DownloadTarget with(Overwrite rule) const {
    DownloadTarget out = *this;
    out.overwrite = rule;
    return out;
  }
};

// The file that stood at a download's name when it began, held open without
// following a link (so that its inode stays its own, on a FUSE file system
// too), with what it was then; or nothing (no regular file stood there).
class StandingFile {
 public:
  StandingFile() = default;
  ~StandingFile();
  StandingFile(const StandingFile&) = delete;
  StandingFile& operator=(const StandingFile&) = delete;

  bool empty() const { return fd_ < 0; }
  // Whether `name` in the open folder `dir` (not following a link) is still
  // this file, unchanged: false when it is empty.
  bool is_at(int dir, const std::string& name) const;

 private:
  friend std::shared_ptr<const StandingFile> standing_at(int dir, const std::string& name);
  int fd_ = -1;
  std::uint64_t dev_ = 0, ino_ = 0, size_ = 0;
  std::int64_t mtime_s_ = 0, mtime_ns_ = 0, btime_s_ = 0, btime_ns_ = 0;
};

// What stands at `name` in the open folder `dir` now (never null; empty
// when no regular file stands there or it cannot be opened).
std::shared_ptr<const StandingFile> standing_at(int dir, const std::string& name);

// What stands at the target's file name now, for a download that begins
// (its folders are opened, and made, as open_download_folder does): never
// null; empty when nothing can be found there.
std::shared_ptr<const StandingFile> standing_file(const DownloadTarget& target);

// Where a download's file went: `path` (its folder and the name it took)
// and whether that name is a numbered one because the target's own name was
// taken when it ended (`wanted` is the target's name then).
struct SavedName {
  std::filesystem::path path;
  std::string wanted;
  bool numbered = false;
};

// Why a step failed: `path` names the item, `error` is the errno value
// (ELOOP for a link refused).
struct DownloadFailure {
  enum class Step { Folder, Create, Allocate, Write, Flush, Rename };
  Step step = Step::Folder;
  std::filesystem::path path;
  int error = 0;

  bool link() const { return error == ELOOP; }
  // "refusing to follow a symlink in the destination: <path>" for a link,
  // else the system's text of `error`.
  std::string reason() const;
  // The text of a link refusal as it is; otherwise "<path>: <reason>".
  std::string text() const;
  // The same as the fault of a local failure: Folder and Create a create,
  // Allocate, Write and Flush a write, Rename a save.
  LocalFault fault() const;
};

template <class T>
using DownloadResult = Expected<T, DownloadFailure>;

// An open folder below a chosen folder.
class DownloadFolder {
 public:
  DownloadFolder() = default;
  DownloadFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  DownloadFolder(DownloadFolder&& o) noexcept;
  DownloadFolder& operator=(DownloadFolder&& o) noexcept;
  DownloadFolder(const DownloadFolder&) = delete;
  DownloadFolder& operator=(const DownloadFolder&) = delete;
  ~DownloadFolder();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Opens the chosen folder (made with its parents when missing) and walks
// `components` folders of `below` from it, making the missing ones with mode
// 0777 before the umask. `whole`: every component of `below` (the target is
// a folder); otherwise all but the last (the target is a file). Failures:
// Step::Folder with the item that is a link (ELOOP), not a folder
// (ENOTDIR), or could not be opened or made.
DownloadResult<DownloadFolder> open_download_folder(const DownloadTarget& target, bool whole = false);

// A download's temporary file beside its target: written at offsets by any
// number of threads, then flushed and renamed onto the target's name in the
// folder it was created in. Dropped without `commit`, it removes itself.
class DownloadFile {
 public:
  // Opens the target's folder (as open_download_folder), refuses a link
  // already at the target's name, notes what stands at the name (the
  // target's `stood` when it has it), and creates `temp_name` (one name, no
  // "/") there with O_CREAT|O_EXCL|O_NOFOLLOW and `mode`, at `size` bytes
  // (Step::Allocate when that length cannot be set).
  static DownloadResult<std::unique_ptr<DownloadFile>> create(const DownloadTarget& target,
                                                              const std::string& temp_name,
                                                              std::uint64_t size = 0, mode_t mode = 0666);
  ~DownloadFile();
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Writes all of `len` bytes at `offset` (Step::Write with the temporary
  // path on failure).
  DownloadResult<void> write_at(const char* buf, std::size_t len, std::uint64_t offset) const;
  // fsync (Step::Flush), then the rename onto the target's name inside the
  // same folder (Step::Rename): a link that appeared at the name meanwhile
  // is refused. The file at the name is written over only as the target's
  // `overwrite` allows (the one that stood there, exchanged atomically and
  // checked once it is out, else checked just before a plain rename where
  // the file system cannot exchange); any other name taken gives the next
  // free "stem (n).ext" for n in 1..9999 (renameat2 RENAME_NOREPLACE, a
  // hard link where the file system lacks it; EEXIST when all are taken).
  DownloadResult<SavedName> commit();
  // Removes the temporary file now.
  void discard();

  const std::filesystem::path& temp_path() const { return temp_path_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  DownloadFile() = default;
  DownloadFolder folder_;
  int fd_ = -1;
  std::string temp_name_, name_;
  std::filesystem::path temp_path_, path_;
  Overwrite overwrite_ = Overwrite::Nothing;
  std::shared_ptr<const StandingFile> stood_;
  bool done_ = true;  // nothing of this object's own to remove (yet, or any more)
};

// "stem (n).ext" for `name` (a leading dot starts no extension; a folder
// keeps its whole name as the stem).
std::string numbered_file_name(std::string_view name, std::uint64_t n, bool folder = false);

// Whether the file system of the folder `folder` names takes two names that
// differ only in case for one (vfat, exFAT, a case-folding ext4 folder):
// the folder is opened as open_download_folder(folder, true) does (made
// when missing), an empty probe file is made there under a lower-case name
// and looked for under the same name in upper case, then removed. False
// when it cannot be told (the folder cannot be opened or written).
bool folds_case(const DownloadTarget& folder);

// A name as a file system that folds case compares it: each character of
// well-formed UTF-8 in lower case (the C.UTF-8 tables), every other byte as
// it is.
std::string folded_name(std::string_view name);

// The local paths of one download of many files below one folder, no two of
// them one file: each wanted path (relative, in the download's order) is
// kept unless an earlier file of the download takes it or a folder of the
// download has its name; such a file goes to the first "stem (n).ext"
// beside it (numbered_file_name, n from 1) that no file or folder of the
// download takes, as a receiver saves a file whose name is taken. With
// `folds_case`, names that differ only in case are one name. Pure.
std::vector<std::filesystem::path> distinct_download_paths(const std::vector<std::filesystem::path>& wanted,
                                                           bool folds_case);

}  // namespace zorva::core
